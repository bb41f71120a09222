#!/usr/bin/env bash
# Runs quillmoor.exe against the real OpenVPN (README.md beside this file):
# starts the Linux agent (OpenVPN servers in a private network namespace),
# then the Windows test program under Wine in a fresh prefix on a private
# X server, and stops all of it on every way out.
#
# Usage: tests/real_openvpn/run.sh RESULTS.xml [GTEST ARGS...]
# Writes GoogleTest's XML results to RESULTS.xml; exits with the test
# program's exit code. Where this machine cannot run the test (no network
# namespaces, no openvpn), it says so on a "skipped:" line and runs the
# test program with every case skipped (its exit code and results stand);
# only without the test program does it write one skipped case itself and
# exit 0.
#
# Environment:
#   QM_WIN_BUILD              the Windows build tree (default build/win)
#   QM_REAL_OPENVPN_TIMEOUT   limit of the test program in seconds (default 600)
#   QM_REAL_OPENVPN_WORK      folder for the run's files (default build/real-openvpn-run)
#   QM_KEEP_PREFIX=1          keep the Wine prefix and the agent's files
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../../scripts/lib.sh source-path=SCRIPTDIR
source "$HERE/../../scripts/lib.sh"
# shellcheck source=agent.sh source-path=SCRIPTDIR
source "$HERE/agent.sh"

(($# >= 1)) || qm_die "usage: $0 RESULTS.xml [GTEST ARGS...]"
XML=$1
shift
GTEST_ARGS=("$@")
[[ $XML == /* ]] || XML="$PWD/$XML"
mkdir -p "$(dirname "$XML")" || exit 1
rm -f "$XML"

LIMIT=${QM_REAL_OPENVPN_TIMEOUT:-600}
WIN="${QM_WIN_BUILD:-$QM_BUILD/win}"
PROGRAM_EXE="$WIN/src/quillmoor.exe"
RELAY_EXE="$WIN/tests/real_openvpn/qm_openvpn_relay.exe"
TEST_EXE="$WIN/tests/real_openvpn/quillmoor_real_openvpn_e2e.exe"
WORK="${QM_REAL_OPENVPN_WORK:-$QM_BUILD/real-openvpn-run}"

cleanup() {
  qm_stop_all
  qm_agent_stop
  if [[ ${QM_KEEP_PREFIX:-0} != 1 ]]; then
    rm -rf "$WORK/prefix" "$WORK/agent/pki"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Runs the test program with its results in $XML and these arguments.
run_tests() {
  local rc=0 log="$WORK/test.log"
  qm_start_xvfb || return 1
  qm_fresh_prefix "$WORK/prefix" || return 1
  # Unmanaged windows: without a window manager Wine otherwise waits about
  # 2 s for every window that is hidden or destroyed.
  qm_wine -t 60 -o "$WORK/reg.log" reg add 'HKCU\Software\Wine\X11 Driver' \
    /v Managed /t REG_SZ /d N /f || return 1
  QM_EXE="$(qm_winpath "$PROGRAM_EXE")" QM_RELAY_EXE="$(qm_winpath "$RELAY_EXE")" \
    qm_wine -t "$LIMIT" -o "$log" -C "$WORK" "$TEST_EXE" \
    --gtest_output="xml:$(qm_winpath "$XML")" "$@" || rc=$?
  cat "$log"
  return "$rc"
}

# The test program, where it is there, names its cases as skipped; its
# exit code and its results stand, so that a run that fails, crashes or
# writes nothing in skip mode is a failure like any other.
skip() { # REASON
  printf 'skipped: %s\n' "$1"
  rm -rf "$WORK"
  mkdir -p "$WORK"
  if [[ -f $TEST_EXE && -f $PROGRAM_EXE && -f $RELAY_EXE ]]; then
    local rc=0
    QM_REAL_OPENVPN_SKIP="$1" run_tests "${GTEST_ARGS[@]}" || rc=$?
    exit "$rc"
  fi
  # No test program to ask for its cases: one case stands for them all.
  cat >"$XML" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="1" failures="0" disabled="0" errors="0" name="AllTests">
  <testsuite name="RealOpenVpn" tests="1" failures="0" disabled="0" skipped="1" errors="0">
    <testcase name="AgainstTheRealOpenVpn" status="run" result="skipped" classname="RealOpenVpn">
      <skipped message="$1"/>
    </testcase>
  </testsuite>
</testsuites>
EOF
  exit 0
}

if problem="$(qm_agent_namespace_problem)" || problem="$(qm_agent_openvpn_problem)"; then
  skip "$problem"
fi

for f in "$PROGRAM_EXE" "$RELAY_EXE" "$TEST_EXE"; do
  [[ -f $f ]] || qm_die "missing $f (build the win tree first)"
done

rm -rf "$WORK"
mkdir -p "$WORK/records" || exit 1
# The agent ends itself some time after the test program's own limit.
qm_agent_start "$WORK" --records "$WORK/records" --lifetime $((LIMIT + 180)) \
  --wine-prefix "$WORK/prefix" || exit 1
QM_AGENT_RECORDS="$(qm_winpath "$WORK/records")"
QM_AGENT_PKI="$(qm_winpath "$WORK/agent/pki")"
export QM_RELAY_PORT QM_AGENT_RECORDS QM_AGENT_PKI

rc=0
run_tests "${GTEST_ARGS[@]}" || rc=$?
printf '=== the agent:\n'
cat "$WORK/agent.log"
exit "$rc"
