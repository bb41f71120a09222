#!/usr/bin/env bash
# Takes the README's pictures of the real program under Wine, on a private
# X server in a fresh prefix, into docs/screenshots: the tray menu with one
# and with several configurations, the status window with a live log, the
# passphrase, user-name and challenge prompts, the About box and, given the setup
# program, its first page (tests/screenshots sets each scene up).
# Usage: scripts/screenshots.sh [SETUP_EXE]    (scripts/package.sh runs it)
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

setup_exe="${1:-}"
OUT="$QM_ROOT/docs/screenshots"

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh"
fi
QM_SKIP_SETUP=1 QM_TARGETS="quillmoor qm_peer qm_probe quillmoor_screenshots" "$QM_ROOT/scripts/build.sh" win
WIN="$QM_BUILD/win"
DRIVER="$WIN/tests/screenshots/quillmoor_screenshots.exe"

trap 'qm_stop_all; [[ -n ${shots:-} ]] && kill "$shots" 2>/dev/null; true' EXIT
trap 'exit 130' INT TERM HUP

# A private X server always: the same screen, with nothing else on it.
qm_start_xvfb || qm_die "no X server for the screenshots"
qm_fresh_prefix "$QM_BUILD/screenshots-prefix" || qm_die "no Wine prefix"
work="$QM_BUILD/screenshots"
rm -rf "$work"
mkdir -p "$work"

bash "$QM_ROOT/scripts/shot_server.sh" "$work" 300 &
shots=$!
QM_EXE="$(qm_winpath "$WIN/src/quillmoor.exe")"
QM_PEER_EXE="$(qm_winpath "$WIN/tests/peer/qm_peer.exe")"
QM_SHOTS_DIR="$(qm_winpath "$work")"
export QM_EXE QM_PEER_EXE QM_SHOTS_DIR
if [[ -n $setup_exe ]]; then
  QM_SETUP_EXE="$(qm_winpath "$(realpath "$setup_exe")")"
  export QM_SETUP_EXE
fi
rc=0
qm_wine -t 280 -o "$work/driver.log" -C "$work" "$DRIVER" || rc=$?
((rc == 0)) || {
  cat "$work/driver.log"
  qm_die "the screenshots were not all taken"
}

mkdir -p "$OUT"
cp "$work"/*.png "$OUT"/
qm_ok "screenshots in docs/screenshots: $(cd "$work" && ls -- *.png | tr '\n' ' ')"
