# shellcheck shell=bash disable=SC2034  # its variables are for the scripts that source it
# Shared helpers of the build, test and demo scripts; sourced, never run.
#
# Wine runs here follow three rules:
#  - every run is bounded by `timeout`, and a run that times out takes the
#    rest of its prefix (wineserver and all) down with it;
#  - the output of a wine process goes to a file, never to a pipe: the
#    prefix's background services inherit the handles and would hold a
#    pipe open long after the program itself has ended;
#  - each test run gets its own prefix, a copy of the template that
#    setup.sh prepares once.

QM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -z ${HOME:-} ]]; then
  HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
  export HOME
fi
QM_CACHE="${QM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmoor}"
QM_OPENSSL_DIR="$QM_CACHE/openssl-mingw3"
QM_WINE_TEMPLATE="$QM_CACHE/wine-template"
QM_WINE_TEMPLATE64="$QM_CACHE/wine64-template"
QM_STAMP_NAME=".quillmoor-stamp"
QM_BUILD="$QM_ROOT/build"
# No Mono or Gecko install prompts, and no menu entries or file
# associations written into the user's desktop for the prefix's programs.
QM_DLL_OVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Prefixes whose wineservers qm_stop_all ends, and the private X server.
QM_PREFIXES=()
QM_XVFB_PID=""
QM_XVFB_DIR=""

qm_ok() { printf 'ok: %s\n' "$*"; }
qm_info() { printf '%s\n' "$*"; }
qm_err() { printf 'error: %s\n' "$*" >&2; }
qm_die() {
  qm_err "$@"
  exit 1
}

# Parallel jobs of builds and test runs: QM_JOBS, else every core.
qm_jobs() { echo "${QM_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# qm_poll SECONDS COMMAND... — runs COMMAND every 0.2 s until it succeeds;
# fails once SECONDS have passed without success.
qm_poll() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# The content of a done-stamp: what the cached item was made with, so a
# changed recipe or a new Wine makes it again.
qm_stamp_matches() { # FILE EXPECTED
  [[ -f $1 ]] && [[ "$(cat "$1")" == "$2" ]]
}

# QM_WINEARCH picks the kind of prefix: win32 (the default) or win64, a
# 64-bit prefix where this 32-bit program runs under WOW64 with the registry
# views and System32 redirection of a 64-bit Windows. New prefixes copy that
# kind's template, and qm_wine runs with that WINEARCH.
qm_arch() { printf '%s' "${QM_WINEARCH:-win32}"; }

qm_template_dir() {
  if [[ $(qm_arch) == win64 ]]; then
    printf '%s' "$QM_WINE_TEMPLATE64"
  else
    printf '%s' "$QM_WINE_TEMPLATE"
  fi
}

qm_template_ready() {
  qm_stamp_matches "$(qm_template_dir)/$QM_STAMP_NAME" "$(qm_template_recipe)"
}

qm_template_recipe() {
  if [[ $(qm_arch) == win64 ]]; then
    printf 'wine64-template 1\n%s\n' "$(wine --version 2>/dev/null)"
  else
    printf 'wine-template 2\n%s\n' "$(wine --version 2>/dev/null)"
  fi
}

# qm_copy_template DIR — DIR becomes a copy of the template prefix.
qm_copy_template() {
  local dir=$1
  qm_template_ready || {
    qm_err "the $(qm_arch) Wine template prefix is missing; run scripts/setup.sh"
    return 1
  }
  mkdir -p "$(dirname "$dir")" || return 1
  cp -a "$(qm_template_dir)" "$dir" || return 1
  rm -f "$dir/$QM_STAMP_NAME"
}

# qm_use_prefix DIR — later qm_wine runs use DIR, and qm_stop_all ends it.
qm_use_prefix() {
  export WINEPREFIX="$1"
  local p
  for p in "${QM_PREFIXES[@]}"; do
    [[ $p == "$1" ]] && return 0
  done
  QM_PREFIXES+=("$1")
}

# qm_fresh_prefix DIR — a new prefix at DIR (whatever was there is removed),
# made the current one.
qm_fresh_prefix() {
  local dir=$1
  if [[ -d $dir ]]; then
    qm_kill_prefix "$dir"
    rm -rf "$dir" || return 1
  fi
  qm_copy_template "$dir" || return 1
  qm_use_prefix "$dir"
}

# qm_kill_prefix DIR — ends every Wine process of that prefix.
qm_kill_prefix() {
  [[ -d $1 ]] || return 0
  WINEPREFIX="$1" timeout -k 5 20 wineserver -k >/dev/null 2>&1 </dev/null || true
}

# qm_winpath UNIXPATH — the Windows name of an absolute Unix path, through
# the Z: drive that maps the Unix root in every prefix of ours. (Computed
# here: `winepath -w` in a command substitution would run a wine process
# on the end of a pipe.)
qm_winpath() {
  local p=$1
  [[ $p == /* ]] || p="$PWD/$p"
  p="${p//\//\\}"
  printf 'Z:%s\n' "$p"
}

# qm_wine [-t SECONDS] [-o FILE] [-C DIR] PROGRAM [ARGS...]
# Runs PROGRAM under Wine in $WINEPREFIX, with its output in FILE (or in a
# temporary file that is shown afterwards), killed after SECONDS (default
# $QM_WINE_TIMEOUT or 600; 0 means no limit). Returns the program's exit
# code, or 124 when it timed out.
qm_wine() {
  local secs=${QM_WINE_TIMEOUT:-600} out="" dir="."
  while (($#)); do
    case $1 in
    -t) secs=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    -C) dir=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
  done
  if [[ -z ${WINEPREFIX:-} ]]; then
    qm_err "qm_wine: no WINEPREFIX (call qm_fresh_prefix first)"
    return 2
  fi
  local show=0
  if [[ -z $out ]]; then
    out="$(mktemp "${TMPDIR:-/tmp}/qm-wine.XXXXXX")" || return 2
    show=1
  fi
  local rc=0 pid
  # Started in the background and waited for, so that a signal to this
  # script runs its traps at once instead of after the program's end.
  (
    cd "$dir" &&
      exec env WINEDEBUG=-all WINEDLLOVERRIDES="$QM_DLL_OVERRIDES" WINEARCH="$(qm_arch)" \
        timeout -k 10 "$secs" wine "$@"
  ) >"$out" 2>&1 </dev/null &
  pid=$!
  wait "$pid" || rc=$?
  if ((rc == 124 || rc == 137)); then
    qm_err "timed out after ${secs} s: wine $*"
    qm_kill_prefix "$WINEPREFIX"
    rc=124
  fi
  if ((show)); then
    cat "$out"
    rm -f "$out"
  fi
  return "$rc"
}

# qm_prefix_processes PREFIX PROGRAM [COMMAND-LINE-PATTERN] — the Linux
# processes of that Wine prefix whose command line runs the given Windows
# program (a pattern of its path), or begins with the given pattern.
qm_prefix_processes() {
  local prefix=$1 pid
  for pid in $(pgrep -f "${3:-^[A-Z]:.*\\\\$2}"); do
    # (A process that ended meanwhile has no environ: quietly skipped.)
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$prefix" && echo "$pid"
  done
}

# qm_bench_setup NAME — what the benchmark scripts share: quillmoor.exe,
# the peer and qm_bench.exe built; QM_EXE and QM_PEER_EXE exported; WIN (the
# Windows tree), BENCH (qm_bench.exe) and RUN (build/NAME, made) set; and a
# private X server.
qm_bench_setup() {
  QM_TARGETS="quillmoor qm_peer qm_bench" bash "$QM_ROOT/scripts/build.sh" win >/dev/null || qm_die "the build failed"
  WIN="$QM_BUILD/win"
  BENCH="$WIN/tests/bench/qm_bench.exe"
  export QM_EXE QM_PEER_EXE
  QM_EXE="$(qm_winpath "$WIN/src/quillmoor.exe")"
  QM_PEER_EXE="$(qm_winpath "$WIN/tests/peer/qm_peer.exe")"
  RUN="$QM_BUILD/$1"
  mkdir -p "$RUN"
  qm_start_xvfb || qm_die "no X server"
}

# qm_prefix_temp PREFIX — the Unix path of the prefix user's %TEMP%.
qm_prefix_temp() {
  local temp="$1/drive_c/users/${USER:-root}/Temp"
  [[ -d $temp ]] || temp="$(find "$1/drive_c/users" -maxdepth 2 -name Temp | head -n 1)"
  printf '%s' "$temp"
}

# qm_private_mb PID — private (anonymous) memory of a Linux process, in MB.
# (Under Wine the memory figures of another process are not reliable from
# the Windows side.)
qm_private_mb() { awk '/^RssAnon:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }

qm_display_works() { # DISPLAY
  [[ -n $1 ]] && timeout 5 xdpyinfo -display "$1" >/dev/null 2>&1 </dev/null
}

# qm_start_xvfb — starts a private X server on a free display (Xvfb picks
# the number itself and tells it through a file), exports DISPLAY and waits
# until the server takes connections.
qm_start_xvfb() {
  [[ -z $QM_XVFB_PID ]] || return 0
  QM_XVFB_DIR="$(mktemp -d "${TMPDIR:-/tmp}/qm-xvfb.XXXXXX")" || return 1
  local numfile="$QM_XVFB_DIR/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 \
    3>"$numfile" >"$QM_XVFB_DIR/xvfb.log" 2>&1 </dev/null &
  QM_XVFB_PID=$!
  local deadline=$((SECONDS + 30)) num=""
  while ((SECONDS < deadline)); do
    if ! kill -0 "$QM_XVFB_PID" 2>/dev/null; then
      qm_err "Xvfb did not start:"
      cat "$QM_XVFB_DIR/xvfb.log" >&2
      QM_XVFB_PID=""
      return 1
    fi
    num="$(tr -dc '0-9' <"$numfile")"
    if [[ -n $num ]] && qm_display_works ":$num"; then
      export DISPLAY=":$num"
      return 0
    fi
    sleep 0.2
  done
  qm_err "Xvfb took no connections within 30 s"
  qm_stop_xvfb
  return 1
}

qm_stop_xvfb() {
  [[ -n $QM_XVFB_PID ]] || return 0
  kill "$QM_XVFB_PID" 2>/dev/null
  qm_poll 5 qm_gone "$QM_XVFB_PID" || kill -9 "$QM_XVFB_PID" 2>/dev/null
  wait "$QM_XVFB_PID" 2>/dev/null
  QM_XVFB_PID=""
  [[ -n $QM_XVFB_DIR ]] && rm -rf "$QM_XVFB_DIR"
  QM_XVFB_DIR=""
}

qm_gone() { ! kill -0 "$1" 2>/dev/null; }

# qm_stop_all — ends the Wine processes of every prefix used here and the
# private X server. Quiet, safe to call twice; meant for a trap on EXIT.
qm_stop_all() {
  local p
  for p in "${QM_PREFIXES[@]}"; do
    qm_kill_prefix "$p"
  done
  qm_stop_xvfb
}
