#!/usr/bin/env bash
# The release's tests, for scripts/test.sh:
#   Release.TwoBuildsInTwoFoldersGiveTheSameBytes
#             scripts/check-reproducible.sh: the release built from two
#             copies of the sources, compared byte for byte;
#   Installer*  quillmoor_installer_e2e.exe under Wine in a fresh prefix,
#             against the setup program of that release.
# Usage: tests/installer/run.sh RESULTS_FOLDER
# Writes RESULTS_FOLDER/installer.xml (JUnit, both together) and keeps a
# picture of the setup's first page there (installer-welcome.png). Needs
# the win tree built (scripts/build.sh win).
set -uo pipefail
# shellcheck source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

RESULTS="${1:?usage: run.sh RESULTS_FOLDER}"
mkdir -p "$RESULTS"
XML="$RESULTS/installer.xml"
WORK="$QM_BUILD/reproducible"
TEST_EXE="$QM_BUILD/win/tests/installer/quillmoor_installer_e2e.exe"
PEER_EXE="$QM_BUILD/win/tests/peer/qm_peer.exe"
PREFIX="$QM_BUILD/test-run/installer-prefix"
GTEST_XML="$RESULTS/installer-gtest.xml"
REPRO_LOG="$RESULTS/reproducible.log"

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

rm -f "$XML" "$GTEST_XML"

banner() { printf '=== %s\n' "$*"; }

banner "release: two builds in two folders"
repro_rc=0
timeout -k 10 900 bash "$QM_ROOT/scripts/check-reproducible.sh" "$WORK" >"$REPRO_LOG" 2>&1 </dev/null ||
  repro_rc=$?
cat "$REPRO_LOG"

dist="$WORK/first/dist"
setup_exe="$(compgen -G "$dist/quillmoor-*-setup.exe" | head -n 1)"
gtest_rc=0
if [[ -z $setup_exe || ! -f $TEST_EXE || ! -f $PEER_EXE ]]; then
  qm_err "no setup program or no quillmoor_installer_e2e.exe: the installer tests cannot run"
  gtest_rc=1
else
  banner "installer under Wine"
  if ! qm_display_works "${DISPLAY:-}"; then
    qm_start_xvfb || qm_die "no X server"
  fi
  qm_fresh_prefix "$PREFIX" || qm_die "no Wine prefix"
  QM_EXE="$(qm_winpath "$dist/quillmoor.exe")"
  QM_SETUP_EXE="$(qm_winpath "$setup_exe")"
  QM_PEER_EXE="$(qm_winpath "$PEER_EXE")"
  QM_SHOTS_DIR="$(qm_winpath "$RESULTS")"
  # A folder that is a link to another one, which the setup must refuse to
  # install into (Wine 8 cannot make one from inside: its
  # CreateSymbolicLink does nothing; a Unix link shows as a reparse point).
  mkdir -p "$PREFIX/drive_c/Link target"
  ln -sfn "$PREFIX/drive_c/Link target" "$PREFIX/drive_c/Linked folder"
  QM_LINKED_FOLDER='C:\Linked folder'
  export QM_EXE QM_SETUP_EXE QM_PEER_EXE QM_SHOTS_DIR QM_LINKED_FOLDER
  bash "$QM_ROOT/scripts/shot_server.sh" "$RESULTS" 330 &
  shots=$!
  log="$RESULTS/installer.log"
  qm_wine -t 300 -o "$log" -C "$QM_BUILD/test-run" "$TEST_EXE" \
    --gtest_output="xml:$(qm_winpath "$GTEST_XML")" || gtest_rc=$?
  kill "$shots" 2>/dev/null
  wait "$shots" 2>/dev/null
  cat "$log"
  qm_kill_prefix "$PREFIX"
  [[ ${QM_KEEP_PREFIX:-0} == 1 ]] || rm -rf "$PREFIX"
fi

# One JUnit file: the reproducibility case, then the cases of the Wine run
# (a run that left no file counts as one failure of its own).
python3 - "$XML" "$repro_rc" "$REPRO_LOG" "$GTEST_XML" "$gtest_rc" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET

out, repro_rc, repro_log, gtest_xml, gtest_rc = sys.argv[1:]
root = ET.Element("testsuites")
release = ET.SubElement(root, "testsuite", name="Release", tests="1")
case = ET.SubElement(release, "testcase", name="TwoBuildsInTwoFoldersGiveTheSameBytes",
                     classname="Release")
if repro_rc != "0":
    with open(repro_log, errors="replace") as f:
        tail = f.read()[-4000:]
    ET.SubElement(case, "failure", message="exit code " + repro_rc).text = tail
if os.path.isfile(gtest_xml) and os.path.getsize(gtest_xml) > 0:
    for suite in ET.parse(gtest_xml).getroot().iter("testsuite"):
        root.append(suite)
else:
    suite = ET.SubElement(root, "testsuite", name="Installer", tests="1")
    case = ET.SubElement(suite, "testcase", name="Ran", classname="Installer")
    ET.SubElement(case, "failure", message="no results: exit code " + gtest_rc)
ET.ElementTree(root).write(out, encoding="utf-8", xml_declaration=True)
EOF
((repro_rc == 0 && gtest_rc == 0))
