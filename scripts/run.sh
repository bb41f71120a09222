#!/usr/bin/env bash
# Runs Quillmoor under Wine on this machine, with a demo OpenVPN install.
# Usage: scripts/run.sh [QUILLMOOR OPTIONS...]   e.g. scripts/run.sh --connect demo.ovpn
#
# The demo lives in its own Wine prefix, <cache>/demo-prefix, made once from
# the template: HKLM\Software\OpenVPN points at C:\Program Files\OpenVPN,
# whose bin\openvpn.exe is the test peer (a stand-in that plays a scripted
# OpenVPN run) and whose config\demo.ovpn is a sample configuration.
#
# With a working $DISPLAY Quillmoor runs there until it exits. Without one
# it starts on a private X server, a screenshot is saved once its first
# window is up (or after 15 s), and everything is stopped again.
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh"
fi
QM_SKIP_SETUP=1 QM_TARGETS="quillmoor qm_peer" "$QM_ROOT/scripts/build.sh" win

PROGRAM_EXE="$QM_BUILD/win/src/quillmoor.exe"
PEER_EXE="$QM_BUILD/win/tests/peer/qm_peer.exe"
[[ -f $PROGRAM_EXE ]] || qm_die "the build made no $PROGRAM_EXE"
[[ -f $PEER_EXE ]] || qm_die "the build made no $PEER_EXE"

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

PREFIX="$QM_CACHE/demo-prefix"
if [[ ! -f $PREFIX/system.reg ]]; then
  qm_info "installing the demo prefix in $PREFIX"
  rm -rf "$PREFIX" "$PREFIX.new"
  qm_copy_template "$PREFIX.new"
  mv -T "$PREFIX.new" "$PREFIX"
fi
qm_use_prefix "$PREFIX"

OPENVPN_DIR="$PREFIX/drive_c/Program Files/OpenVPN"
mkdir -p "$OPENVPN_DIR/bin" "$OPENVPN_DIR/config" "$OPENVPN_DIR/log"
cp "$PEER_EXE" "$OPENVPN_DIR/bin/openvpn.exe"
# The peer reads what to play from openvpn.scenario beside it; without the
# file it plays its built-in run.
if [[ -f $QM_ROOT/tests/peer/demo.scenario ]]; then
  cp "$QM_ROOT/tests/peer/demo.scenario" "$OPENVPN_DIR/bin/openvpn.scenario"
fi
if [[ ! -f $OPENVPN_DIR/config/demo.ovpn ]]; then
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
    "verb 3" >"$OPENVPN_DIR/config/demo.ovpn"
fi
qm_wine -t 60 reg add 'HKLM\Software\OpenVPN' /ve /d 'C:\Program Files\OpenVPN' /f >/dev/null ||
  qm_die "could not record the OpenVPN install folder in the registry"
qm_ok "demo OpenVPN install in C:\\Program Files\\OpenVPN of $PREFIX"

LOG="$QM_BUILD/demo-quillmoor.log"

if qm_display_works "${DISPLAY:-}"; then
  qm_info "starting Quillmoor on $DISPLAY; it runs until you choose Exit in its tray menu"
  rc=0
  qm_wine -t 0 -o "$LOG" -C "$OPENVPN_DIR" "$PROGRAM_EXE" "$@" || rc=$?
  cat "$LOG"
  qm_info "Quillmoor ended with exit code $rc"
  exit "$rc"
fi

# No display of our own: a private X server and a screenshot.
qm_start_xvfb || qm_die "no X server for the demo"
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

SHOT="$QM_BUILD/demo-screenshot.png"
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
