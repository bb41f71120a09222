#!/usr/bin/env bash
# Runs Quillmoor under Wine on this machine, connected to a real OpenVPN
# server that runs here too.
# Usage: scripts/run.sh [--stand-in] [QUILLMOOR OPTIONS...]
#
# The demo lives in its own Wine prefix, <cache>/demo-prefix, made once from
# the template: HKLM\Software\OpenVPN points at C:\Program Files\OpenVPN,
# whose config\demo.ovpn is the demo's configuration.
#
# By default the OpenVPN is Debian's real one: the agent of the real-OpenVPN
# tests (tests/real_openvpn) makes throwaway keys and starts an OpenVPN
# server, in a network namespace of its own where one can be made, else on
# a free port of the loopback address; bin\openvpn.exe is the relay that
# hands Quillmoor's OpenVPN runs to the agent, which runs the client openvpn
# with the configuration that demo.ovpn shows. Quillmoor connects demo.ovpn
# at once (unless the options name connections of their own). Where the
# server cannot be started, and with --stand-in, bin\openvpn.exe is the test
# stand-in instead (tests/peer), which plays a scripted OpenVPN run.
#
# With a working $DISPLAY Quillmoor runs there until it exits; then the
# server and everything else is stopped. Without one it runs on a private
# X server, on Wine's desktop with its taskbar: once connected, the tray
# menu is opened, a screenshot of the desktop is saved and everything is
# stopped again (with the stand-in: a screenshot once its first window is
# up, or after 15 s).
#
# Environment: QM_DEMO_PREFIX (another Wine prefix, made when missing),
# QM_DEMO_WORK (the folder of the run's files, default build/demo-run),
# QM_DEMO_SCREENSHOT (the screenshot, default build/demo-screenshot.png).
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=../tests/real_openvpn/agent.sh source-path=SCRIPTDIR
source "$QM_ROOT/tests/real_openvpn/agent.sh"

stand_in=0
if [[ ${1:-} == --stand-in ]]; then
  stand_in=1
  shift
fi

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh"
fi
QM_SKIP_SETUP=1 QM_TARGETS="quillmoor qm_peer qm_openvpn_relay qm_probe qm_demo_shot" \
  "$QM_ROOT/scripts/build.sh" win

WIN="$QM_BUILD/win"
PROGRAM_EXE="$WIN/src/quillmoor.exe"
PEER_EXE="$WIN/tests/peer/qm_peer.exe"
RELAY_EXE="$WIN/tests/real_openvpn/qm_openvpn_relay.exe"
SHOT_EXE="$WIN/tests/screenshots/qm_demo_shot.exe"
for f in "$PROGRAM_EXE" "$PEER_EXE" "$RELAY_EXE" "$SHOT_EXE"; do
  [[ -f $f ]] || qm_die "the build made no $f"
done

WORK="${QM_DEMO_WORK:-$QM_BUILD/demo-run}"
SHOT="${QM_DEMO_SCREENSHOT:-$QM_BUILD/demo-screenshot.png}"
LOG="$WORK/quillmoor.log"
shot_server=""
cleanup() {
  qm_stop_all
  qm_agent_stop
  if [[ -n $shot_server ]]; then
    kill "$shot_server" 2>/dev/null || true
    wait "$shot_server" 2>/dev/null || true
  fi
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The display: the caller's, or a private X server with Wine's desktop.
headless=1
if qm_display_works "${DISPLAY:-}"; then
  headless=0
fi

# The real server: why not, or how.
agent_options=(--servers main)
if ((headless)); then
  agent_options+=(--lifetime 600)
else
  # As long as the user keeps the demo up (half a day at most).
  agent_options+=(--lifetime 43200 --session-limit 43200)
fi
if ((!stand_in)); then
  if problem="$(qm_agent_openvpn_problem)"; then
    qm_info "cannot start a real OpenVPN server here: $problem; the demo uses the test stand-in instead"
    stand_in=1
  elif problem="$(qm_agent_namespace_problem)"; then
    if ((EUID != 0)); then
      qm_info "cannot start a real OpenVPN server here: $problem, nor a tun device for it on the loopback" \
        "address; the demo uses the test stand-in instead"
      stand_in=1
    else
      qm_info "$problem: the OpenVPN server runs on the loopback address"
      agent_options+=(--loopback)
    fi
  fi
fi

rm -rf "$WORK"
mkdir -p "$WORK"
if ((!stand_in)); then
  qm_info "starting a real OpenVPN server with throwaway keys in $WORK/agent"
  if qm_agent_start "$WORK" "${agent_options[@]}"; then
    qm_ok "OpenVPN server up ($(grep -o 'server main up on port [0-9]*' "$WORK/agent.log" || true))"
  else
    qm_info "the real OpenVPN server did not start (its log is above); the demo uses the test stand-in instead"
    stand_in=1
  fi
fi

PREFIX="${QM_DEMO_PREFIX:-$QM_CACHE/demo-prefix}"
if [[ ! -f $PREFIX/system.reg ]]; then
  qm_info "installing the demo prefix in $PREFIX"
  rm -rf "$PREFIX" "$PREFIX.new"
  qm_copy_template "$PREFIX.new"
  mv -T "$PREFIX.new" "$PREFIX"
fi
qm_use_prefix "$PREFIX"

OPENVPN_DIR="$PREFIX/drive_c/Program Files/OpenVPN"
CONFIG="$OPENVPN_DIR/config/demo.ovpn"
mkdir -p "$OPENVPN_DIR/bin" "$OPENVPN_DIR/config" "$OPENVPN_DIR/log"
rm -f "$OPENVPN_DIR/bin/openvpn.scenario" "$OPENVPN_DIR/bin/qm_relay_port.txt"
if ((stand_in)); then
  cp "$PEER_EXE" "$OPENVPN_DIR/bin/openvpn.exe"
  # The peer reads what to play from openvpn.scenario beside it; without the
  # file it plays its built-in run.
  if [[ -f $QM_ROOT/tests/peer/demo.scenario ]]; then
    cp "$QM_ROOT/tests/peer/demo.scenario" "$OPENVPN_DIR/bin/openvpn.scenario"
  fi
  printf '%s\r\n' \
    "# Sample configuration for the Quillmoor demo." \
    "client" \
    "dev tun" \
    "proto udp" \
    "remote vpn.example.com 1194" \
    "resolv-retry infinite" \
    "nobind" \
    "persist-key" \
    "persist-tun" \
    "verb 3" >"$CONFIG"
else
  cp "$RELAY_EXE" "$OPENVPN_DIR/bin/openvpn.exe"
  printf '%s\r\n' "$QM_RELAY_PORT" >"$OPENVPN_DIR/bin/qm_relay_port.txt"
  # What the client openvpn runs, keys and all: what Quillmoor's "Edit
  # Config" shows is what connects.
  pki="$WORK/agent/pki"
  {
    printf '%s\r\n' "# The Quillmoor demo: a client of the OpenVPN server that scripts/run.sh" \
      "# started on this machine, with throwaway keys made for this run."
    sed 's/$/\r/' "$pki/client-demo.conf"
  } >"$CONFIG"
  cp "$pki/ca.crt" "$pki/client.crt" "$pki/client.key" "$OPENVPN_DIR/config/"
fi

# OpenVPN's install folder; for the real demo without a display, Wine's
# desktop (1024 x 768) with its taskbar, where the tray icon shows.
desktop=$((headless && !stand_in))
REG="$WORK/demo.reg"
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\OpenVPN]\n@="C:\\\\Program Files\\\\OpenVPN"\n\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n'
  if ((desktop)); then
    printf '"Desktop"="Quillmoor"\n\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Quillmoor"="1024x768"\n\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops\\Quillmoor]\n"EnableShell"=dword:00000001\n'
  else
    printf '"Desktop"=-\n'
  fi
} >"$REG"
qm_wine -t 60 -o "$WORK/regedit.log" regedit /s "$(qm_winpath "$REG")" ||
  qm_die "could not write the demo's settings into the registry ($(cat "$WORK/regedit.log"))"
qm_ok "demo OpenVPN install in C:\\Program Files\\OpenVPN of $PREFIX ($(
  ((stand_in)) && echo "the test stand-in" || echo "the real OpenVPN through the relay"))"

if ((!headless)); then
  # The demo connection comes up at once, unless the options name their own.
  program_args=("$@")
  if ((!stand_in)) && [[ " $* " != *" --connect "* ]]; then
    program_args=(--connect demo.ovpn "$@")
  fi
  qm_info "starting Quillmoor on $DISPLAY; it runs until you choose Exit in its tray menu"
  rc=0
  qm_wine -t 0 -o "$LOG" -C "$OPENVPN_DIR" "$PROGRAM_EXE" "${program_args[@]}" || rc=$?
  cat "$LOG"
  qm_info "Quillmoor ended with exit code $rc"
  exit "$rc"
fi

qm_start_xvfb || qm_die "no X server for the demo"
mkdir -p "$(dirname "$SHOT")"

if ((!stand_in)); then
  qm_info "starting Quillmoor on a private X server ($DISPLAY)"
  bash "$QM_ROOT/scripts/shot_server.sh" "$WORK/shots" 300 &
  shot_server=$!
  qm_wine -t 300 -o "$LOG" -C "$OPENVPN_DIR" "$PROGRAM_EXE" "$@" &
  # It connects the demo itself, once it watches the tray.
  rc=0
  QM_SHOTS_DIR="$(qm_winpath "$WORK/shots")" qm_wine -t 150 -o "$WORK/demo-shot.log" -C "$WORK" \
    "$SHOT_EXE" "$(qm_winpath "$WORK/report.txt")" demo demo-screenshot || rc=$?
  if [[ -f $WORK/shots/demo-screenshot.png ]]; then
    cp "$WORK/shots/demo-screenshot.png" "$SHOT"
  fi
  if ((rc == 0)); then
    qm_ok "$(grep -m1 '^status ' "$WORK/report.txt" | cut -d' ' -f2-)"
    qm_ok "the balloon: $(grep -m1 '^balloon ' "$WORK/report.txt" | cut -d' ' -f2-)"
    qm_ok "screenshot saved in $SHOT"
  else
    cat "$WORK/demo-shot.log" "$LOG"
    qm_err "the demo did not get connected (exit code $rc); the agent's log: $WORK/agent.log"
  fi
  exit "$rc"
fi

# The stand-in without a display: a screenshot once a window is up.
qm_info "starting Quillmoor on a private X server ($DISPLAY)"
qm_wine -t 120 -o "$LOG" -C "$OPENVPN_DIR" "$PROGRAM_EXE" "$@" &
program_job=$!

# A viewable window of quillmoor.exe (other than Wine's input-method
# window), or Wine's stand-in notification area, which appears once a
# program adds its tray icon.
quillmoor_window_shown() {
  local id
  for id in $(xwininfo -display "$DISPLAY" -root -tree 2>/dev/null |
    grep -E '\("quillmoor\.exe"|"Wine System Tray"' | grep -v '"Default IME"' |
    awk '{ print $1 }'); do
    xwininfo -display "$DISPLAY" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
window_or_exit() { quillmoor_window_shown || qm_gone "$program_job"; }

if qm_poll 15 window_or_exit && quillmoor_window_shown; then
  qm_ok "a Quillmoor window is up"
  # Give it a moment to paint before the picture is taken.
  sleep 1
elif qm_gone "$program_job"; then
  rc=0
  wait "$program_job" || rc=$?
  qm_info "Quillmoor ended with exit code $rc before it showed a window"
else
  qm_info "no Quillmoor window within 15 s (the tray icon may be all there is)"
fi

if import -display "$DISPLAY" -window root "$SHOT"; then
  qm_ok "screenshot saved in $SHOT"
else
  qm_err "the screenshot failed"
fi

qm_stop_all
wait "$program_job" 2>/dev/null || true
if [[ -s $LOG ]]; then
  qm_info "Quillmoor's output:"
  cat "$LOG"
fi
