#!/usr/bin/env bash
# Runs every test of Quillmoor on this machine, from nothing: set-up, the
# three builds, then the suites
#   native  unit tests, host build with AddressSanitizer and UBSan (ctest)
#   tsan    unit tests, host build with ThreadSanitizer (ctest)
#   fuzz    the fuzz targets of the parsers, a few seconds each on their
#           corpus (scripts/fuzz.sh)
#   win     the same unit tests as a Windows program, under Wine
#   win32   tests of the Win32 layer in one process, under Wine
#   e2e     end-to-end tests under Wine on a private X server; they drive
#           quillmoor.exe with the stand-in OpenVPN qm_peer.exe
#   installer  the release built twice to the same bytes, and its setup
#           program installed, upgraded and uninstalled under Wine
#   e2e-win64  the start-up, connection and script tests again in a 64-bit
#           prefix, with OpenVPN's key only in the 64-bit registry view
#   e2e-dpi150  the DPI test at 150 %, with a screenshot in the results
#   soak    one minute of fifty connections printing while the tray is used
#           (scripts/soak.sh --minutes 1)
#   real-openvpn  end-to-end tests against Debian's OpenVPN, through a relay
#   demo    scripts/run.sh without a display in a fresh prefix, checked from
#           outside: the real OpenVPN server saw the client, the icon turned
#           green, nothing is left running (tests/demo)
# and closes with one line "tests: N passed, N failed[, N skipped]" over all
# of them. A suite that cannot run (its tree did not build, it crashed or
# timed out before writing its results) or ran no test case counts as one
# failure. Exit status
# 0 only when nothing failed.
#
# Environment:
#   QM_SKIP_SETUP=1   do not run scripts/setup.sh
#   QM_E2E_FILTER     --gtest_filter for the end-to-end suite (and the
#                     64-bit lane, instead of its own choice of tests)
#   QM_REPEAT=N       run the end-to-end suite N times, each in a new prefix
#   QM_E2E_TIMEOUT    limit of one end-to-end run in seconds (default 1200)
#   QM_UNIT_TIMEOUT   limit of the Windows unit-test run in seconds (default 600)
#   QM_KEEP_PREFIX=1  keep the Wine prefixes of the runs in build/test-run
set -uo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RESULTS="$QM_BUILD/test-results"
RUNS="$QM_BUILD/test-run"
TOTAL_PASSED=0
TOTAL_FAILED=0
TOTAL_SKIPPED=0

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

# Prints "PASSED FAILED SKIPPED" over the test cases of JUnit-style XML
# files (ctest's and GoogleTest's); fails when a file cannot be read.
count_xml() {
  python3 - "$@" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for path in sys.argv[1:]:
    for case in ET.parse(path).getroot().iter("testcase"):
        tags = {child.tag for child in case}
        status = case.get("status", "")
        result = case.get("result", "")
        if "failure" in tags or "error" in tags or status == "fail":
            failed += 1
        elif ("skipped" in tags or status in ("notrun", "disabled")
              or result in ("skipped", "suppressed")):
            skipped += 1
        else:
            passed += 1
print(passed, failed, skipped)
EOF
}

format_counts() { # PASSED FAILED SKIPPED
  local line="$1 passed, $2 failed"
  (($3 == 0)) || line+=", $3 skipped"
  printf '%s' "$line"
}

# record SUITE PASSED FAILED SKIPPED [NOTE] — adds a suite's counts to the
# totals and prints its result line.
record() {
  local suite=$1 p=$2 f=$3 s=$4 note=${5:-}
  TOTAL_PASSED=$((TOTAL_PASSED + p))
  TOTAL_FAILED=$((TOTAL_FAILED + f))
  TOTAL_SKIPPED=$((TOTAL_SKIPPED + s))
  printf '=== result of %s: %s%s\n\n' "$suite" "$(format_counts "$p" "$f" "$s")" "${note:+ ($note)}"
}

# record_xml SUITE EXIT_CODE XML — the counts from a results file; a
# missing or unreadable file, a file without a single test case (a filter
# that matched nothing), or a non-zero exit with no failed case in the
# file, adds one failure for the suite itself.
record_xml() {
  local suite=$1 rc=$2 xml=$3 counts p f s
  if [[ -s $xml ]] && counts="$(count_xml "$xml" 2>/dev/null)"; then
    read -r p f s <<<"$counts"
    if ((p + f + s == 0)); then
      record "$suite" 0 1 0 "no test case ran: exit code $rc"
    elif ((rc != 0 && f == 0)); then
      record "$suite" "$p" 1 "$s" "exited with code $rc"
    else
      record "$suite" "$p" "$f" "$s"
    fi
  else
    record "$suite" 0 1 0 "no results: exit code $rc"
  fi
}

banner() { printf '=== %s\n' "$*"; }

run_ctest() { # SUITE TREE [WRAPPER...]
  local suite=$1 dir="$QM_BUILD/$2"
  shift 2
  banner "$suite"
  local xml="$RESULTS/$suite.xml" rc=0
  "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    --timeout 600 -j"$(qm_jobs)" --output-junit "$xml" </dev/null || rc=$?
  record_xml "$suite" "$rc" "$xml"
}

# run_wine_gtest SUITE TIMEOUT EXE [ARGS...] — a GoogleTest program under
# Wine in a new prefix, its output in a file that is shown afterwards.
run_wine_gtest() {
  local suite=$1 secs=$2 exe=$3
  shift 3
  banner "$suite"
  local prefix="$RUNS/$suite-prefix" xml="$RESULTS/$suite.xml" log="$RESULTS/$suite.log"
  if ! qm_fresh_prefix "$prefix"; then
    record "$suite" 0 1 0 "no Wine prefix"
    return
  fi
  # QM_LOGPIXELS: the prefix's DPI (96 is 100 %), set before anything runs.
  if [[ -n ${QM_LOGPIXELS:-} ]] && ! { qm_wine -t 60 -o "$log" reg add 'HKCU\Control Panel\Desktop' \
    /v LogPixels /t REG_DWORD /d "$QM_LOGPIXELS" /f && WINEPREFIX="$prefix" wineserver -w; }; then
    record "$suite" 0 1 0 "cannot set the prefix's DPI"
    return
  fi
  local rc=0
  qm_wine -t "$secs" -o "$log" -C "$RUNS" "$exe" \
    --gtest_output="xml:$(qm_winpath "$xml")" "$@" || rc=$?
  cat "$log"
  qm_kill_prefix "$prefix"
  [[ ${QM_KEEP_PREFIX:-0} == 1 ]] || rm -rf "$prefix"
  if ((rc == 124)); then
    record "$suite" 0 1 0 "killed after $secs s"
  else
    record_xml "$suite" "$rc" "$xml"
  fi
}

finish() {
  qm_stop_all
  printf 'tests: %s\n' "$(format_counts "$TOTAL_PASSED" "$TOTAL_FAILED" "$TOTAL_SKIPPED")"
  ((TOTAL_FAILED == 0))
  exit $?
}

repeat=${QM_REPEAT:-1}
[[ $repeat =~ ^[1-9][0-9]*$ ]] || qm_die "QM_REPEAT must be a positive number"

rm -rf "$RESULTS" "$RUNS"
mkdir -p "$RESULTS" "$RUNS"

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  banner "set-up"
  if ! "$QM_ROOT/scripts/setup.sh"; then
    record "set-up" 0 1 0 "nothing could be built"
    finish
  fi
fi

# built[X] is 1 when what suite X needs has been built.
declare -A built
for tree in native tsan win; do
  banner "build $tree"
  if QM_SKIP_SETUP=1 "$QM_ROOT/scripts/build.sh" "$tree"; then
    built[$tree]=1
  else
    built[$tree]=0
  fi
done
built[e2e]=${built[win]}
if ((!built[win])); then
  # The failed build counts once; each Windows suite still runs when its
  # own programs build.
  record "build win" 0 1 0 "see the compiler's messages above"
  banner "build win: the unit tests alone"
  QM_SKIP_SETUP=1 QM_TARGETS="quillmoor_unit_tests" "$QM_ROOT/scripts/build.sh" win &&
    built[win]=1
  banner "build win: the end-to-end tests alone"
  QM_SKIP_SETUP=1 QM_TARGETS="quillmoor qm_peer qm_probe qm_recorder quillmoor_e2e qm_openvpn_relay quillmoor_real_openvpn_e2e" "$QM_ROOT/scripts/build.sh" win &&
    built[e2e]=1
fi
echo

if ((built[native])); then
  run_ctest native native
else
  record native 0 1 0 "the native tree did not build"
fi

if ((built[tsan])); then
  # ThreadSanitizer cannot map its shadow memory when the kernel
  # randomises addresses with more than 28 bits; its tests then run with
  # randomisation off.
  tsan_wrap=()
  if (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) > 28)) &&
    setarch "$(uname -m)" -R true 2>/dev/null; then
    tsan_wrap=(setarch "$(uname -m)" -R)
  fi
  run_ctest tsan tsan "${tsan_wrap[@]}"
else
  record tsan 0 1 0 "the tsan tree did not build"
fi

# Each fuzz target runs its seeds (the regression cases among them) and
# then fuzzes for a few seconds, so that a regression in a parser shows.
banner fuzz
rc=0
QM_SKIP_SETUP=1 QM_FUZZ_XML="$RESULTS/fuzz.xml" bash "$QM_ROOT/scripts/fuzz.sh" all 3 || rc=$?
record_xml fuzz "$rc" "$RESULTS/fuzz.xml"

WIN="$QM_BUILD/win"
UNIT_EXE="$WIN/tests/unit/quillmoor_unit_tests.exe"
WIN32_EXE="$WIN/tests/win32/quillmoor_win32_tests.exe"
E2E_EXE="$WIN/tests/e2e/quillmoor_e2e.exe"
PROGRAM_EXE="$WIN/src/quillmoor.exe"
PEER_EXE="$WIN/tests/peer/qm_peer.exe"

if ((built[win] || built[e2e])) && ! qm_start_xvfb; then
  record "Windows suites" 0 1 0 "no X server"
  built[win]=0
  built[e2e]=0
fi

if ((built[win])) && [[ -f $UNIT_EXE ]]; then
  run_wine_gtest win "${QM_UNIT_TIMEOUT:-600}" "$UNIT_EXE"
elif ((built[win])); then
  record win 0 1 0 "no quillmoor_unit_tests.exe"
else
  record win 0 1 0 "quillmoor_unit_tests.exe did not build"
fi

if ((built[win])) && [[ -f $WIN32_EXE ]]; then
  run_wine_gtest win32 "${QM_UNIT_TIMEOUT:-600}" "$WIN32_EXE"
else
  record win32 0 1 0 "quillmoor_win32_tests.exe did not build"
fi

# The end-to-end tests' programs run as a user's would: where this script
# runs as root, without the two capabilities with which root reads and lists
# any file whatever its mode, so that a folder a test makes unlistable
# (chmod 000) cannot be listed by the program. A `wine` in front of the real
# one drops them for the run.
e2e_path=$PATH
if ((EUID == 0)) && setpriv --bounding-set -dac_override,-dac_read_search true 2>/dev/null; then
  mkdir -p "$RUNS/user-wine"
  printf '#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search -- "%s" "$@"\n' \
    "$(command -v wine)" >"$RUNS/user-wine/wine"
  chmod +x "$RUNS/user-wine/wine"
  e2e_path="$RUNS/user-wine:$PATH"
fi

if ((built[e2e])) && [[ -f $E2E_EXE && -f $PROGRAM_EXE && -f $PEER_EXE ]]; then
  QM_EXE="$(qm_winpath "$PROGRAM_EXE")"
  QM_PEER_EXE="$(qm_winpath "$PEER_EXE")"
  export QM_EXE QM_PEER_EXE
  e2e_args=()
  [[ -z ${QM_E2E_FILTER:-} ]] || e2e_args+=("--gtest_filter=$QM_E2E_FILTER")
  for ((i = 1; i <= repeat; i++)); do
    suite=e2e
    ((repeat == 1)) || suite="e2e-run$i"
    PATH="$e2e_path" run_wine_gtest "$suite" "${QM_E2E_TIMEOUT:-1200}" "$E2E_EXE" "${e2e_args[@]}"
  done
elif ((built[e2e])); then
  record e2e 0 1 0 "quillmoor.exe, qm_peer.exe or quillmoor_e2e.exe is missing"
else
  record e2e 0 1 0 "its programs did not build"
fi

# The release: built twice to the same bytes, and its setup program
# installed, upgraded and uninstalled under Wine.
INSTALLER_RUN="$QM_ROOT/tests/installer/run.sh"
if [[ -f $INSTALLER_RUN ]]; then
  banner "release and installer"
  rc=0
  QM_SKIP_SETUP=1 bash "$INSTALLER_RUN" "$RESULTS" || rc=$?
  record_xml installer "$rc" "$RESULTS/installer.xml"
fi

# The 64-bit lane: what most users have, a 64-bit Windows with the 64-bit
# OpenVPN, whose installer writes HKLM\Software\OpenVPN in the 64-bit view
# only. The harness writes that key the same way there (QM_E2E_HKLM_VIEW).
# The start-up tests (with those of OpenVPN's key), the connection tests and
# the script tests: about two minutes.
E2E64_FILTER="Startup*:SecondInstance*:Cases/Startup*:Cases/SecondInstance*:Cases/InstallKey*:InstallFolder/*:Connection*:Script*"
if ((built[e2e])) && [[ -f $E2E_EXE && -f $PROGRAM_EXE && -f $PEER_EXE ]]; then
  export QM_WINEARCH=win64 QM_E2E_HKLM_VIEW=64
  run_wine_gtest e2e-win64 "${QM_E2E_TIMEOUT:-1200}" "$E2E_EXE" \
    "--gtest_filter=${QM_E2E_FILTER:-$E2E64_FILTER}"
  unset QM_WINEARCH QM_E2E_HKLM_VIEW
else
  record e2e-win64 0 1 0 "its programs did not build"
fi

# At 150 % (the prefix's LogPixels 144): the tray, the status window and a
# prompt whole, and a screenshot of them in the results.
if ((built[e2e])) && [[ -f $E2E_EXE && -f $PROGRAM_EXE && -f $PEER_EXE ]]; then
  QM_SCREENSHOT_DIR="$(qm_winpath "$RESULTS")" QM_LOGPIXELS=144 \
    run_wine_gtest e2e-dpi150 600 "$E2E_EXE" "--gtest_filter=Dpi*"
else
  record e2e-dpi150 0 1 0 "its programs did not build"
fi

# One minute of the soak (scripts/soak.sh): fifty connections printing while
# the tray is used. A crash or a fault (a lost line, handles that grow, an
# Exit that leaves something running) is one failure; its times and memory
# are figures only.
if ((built[e2e])); then
  banner soak
  rc=0
  QM_SKIP_SETUP=1 bash "$QM_ROOT/scripts/soak.sh" --minutes 1 || rc=$?
  if ((rc == 0)); then
    record soak 1 0 0
  else
    record soak 0 1 0 "exit code $rc; its figures are above"
  fi
else
  record soak 0 1 0 "its programs did not build"
fi

# The real OpenVPN from Debian's package as the peer, where this machine can
# make network namespaces (the script says why when it skips).
REAL_RUN="$QM_ROOT/tests/real_openvpn/run.sh"
if [[ -f $REAL_RUN ]]; then
  banner "real-openvpn"
  rc=0
  bash "$REAL_RUN" "$RESULTS/real-openvpn.xml" || rc=$?
  record_xml real-openvpn "$rc" "$RESULTS/real-openvpn.xml"
fi

# The first command of a new user: the demo against a real OpenVPN server,
# run headless (it skips, saying why, where no server can be started here).
DEMO_RUN="$QM_ROOT/tests/demo/run.sh"
if ((built[e2e])) && [[ -f $DEMO_RUN ]]; then
  banner demo
  rc=0
  QM_DEMO_TEST_WORK="$RUNS/demo" bash "$DEMO_RUN" "$RESULTS/demo.xml" || rc=$?
  record_xml demo "$rc" "$RESULTS/demo.xml"
elif [[ -f $DEMO_RUN ]]; then
  record demo 0 1 0 "its programs did not build"
fi

finish
