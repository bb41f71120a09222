#!/usr/bin/env bash
# Runs the demo (scripts/run.sh) as a new user without a display would, in
# a fresh Wine prefix, and checks from outside what it did (check.py): the
# real OpenVPN server's log shows the client connecting, Quillmoor's tray
# icon turned green and its balloon named the address the server assigned,
# the status window showed OpenVPN's log and "Connected", the screenshot
# shows the green icon, and nothing the demo started is left running.
#
# Usage: tests/demo/run.sh RESULTS.xml
# Writes JUnit-style results to RESULTS.xml. Where the demo says that no
# real OpenVPN server can be started here, every case is skipped with its
# reason.
#
# Environment:
#   QM_DEMO_TEST_WORK   folder for the run's files (default build/demo-test-run)
#   QM_DEMO_TIMEOUT     limit of the demo in seconds (default 300)
#   QM_KEEP_PREFIX=1    keep the Wine prefix
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../../scripts/lib.sh source-path=SCRIPTDIR
source "$HERE/../../scripts/lib.sh"

(($# == 1)) || qm_die "usage: $0 RESULTS.xml"
XML=$1
[[ $XML == /* ]] || XML="$PWD/$XML"
mkdir -p "$(dirname "$XML")" || exit 1
rm -f "$XML"

WORK="${QM_DEMO_TEST_WORK:-$QM_BUILD/demo-test-run}"
LIMIT=${QM_DEMO_TIMEOUT:-300}
rm -rf "$WORK"
mkdir -p "$WORK" || exit 1

rc=0
# No display: the demo starts its own X server and takes the picture.
env -u DISPLAY QM_SKIP_SETUP=1 QM_DEMO_PREFIX="$WORK/prefix" QM_DEMO_WORK="$WORK/run" \
  QM_DEMO_SCREENSHOT="$WORK/demo-screenshot.png" \
  timeout -k 10 "$LIMIT" bash "$QM_ROOT/scripts/run.sh" >"$WORK/run.log" 2>&1 </dev/null || rc=$?
cat "$WORK/run.log"

python3 "$HERE/check.py" --xml "$XML" --work "$WORK" --exit-code "$rc" --limit "$LIMIT"
check_rc=$?
qm_kill_prefix "$WORK/prefix"
[[ ${QM_KEEP_PREFIX:-0} == 1 ]] || rm -rf "$WORK/prefix"
exit "$check_rc"
