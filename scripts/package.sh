#!/usr/bin/env bash
# Builds a release of Quillmoor, from the sources alone, into one folder:
#   quillmoor.exe                    the program (a fresh build in build/release)
#   quillmoor-VERSION-setup.exe      the installer, made by NSIS's makensis
#   quillmoor-VERSION-portable.zip   the program and a short read-me
#   SHA256SUMS                       the SHA-256 sums of the three, as sha256sum
#                                    writes and checks them (sha256sum -c)
# then refreshes the pictures in docs/screenshots (scripts/screenshots.sh).
#
# Usage: scripts/package.sh [OUTPUT_FOLDER]     (default build/dist)
#
# The same sources give the same bytes on every run and in every folder:
# the build keeps its folder and the time out of the program, and every
# date inside the installer and the zip is SOURCE_DATE_EPOCH (default: the
# time of the last commit).
#
# Environment:
#   QM_SKIP_SETUP=1     do not run scripts/setup.sh
#   QM_SCREENSHOTS=0    do not refresh the screenshots
#   SOURCE_DATE_EPOCH   the date of the release's files, in seconds since 1970
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

OUT="${1:-$QM_BUILD/dist}"
[[ $OUT == /* ]] || OUT="$PWD/$OUT"

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh"
fi
command -v makensis >/dev/null || qm_die "makensis is missing; run scripts/setup.sh"

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$QM_ROOT" log -1 --format=%ct 2>/dev/null)" ||
    qm_die "no SOURCE_DATE_EPOCH: run this in a git clone or set it"
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || qm_die "SOURCE_DATE_EPOCH must be a number of seconds"
export SOURCE_DATE_EPOCH

# The version is the program's own, from its version record: "1.0.0.0"
# names the release 1.0.0.
full_version="$(sed -n -E 's/^[[:space:]]*VALUE "ProductVersion", "([0-9.]+)".*/\1/p' \
  "$QM_ROOT/src/resources/quillmoor.rc")"
[[ $full_version =~ ^([0-9]+\.[0-9]+\.[0-9]+)\.[0-9]+$ ]] ||
  qm_die "no ProductVersion of four numbers in src/resources/quillmoor.rc"
VERSION="${BASH_REMATCH[1]}"
SETUP_NAME="quillmoor-$VERSION-setup.exe"
ZIP_NAME="quillmoor-$VERSION-portable.zip"

qm_info "release $VERSION into $OUT"

# A fresh tree every time: nothing of an earlier build can slip in.
rm -rf "$QM_BUILD/release"
QM_SKIP_SETUP=1 QM_TARGETS=quillmoor "$QM_ROOT/scripts/build.sh" release
exe="$QM_BUILD/release/src/quillmoor.exe"
[[ -f $exe ]] || qm_die "the build made no $exe"

rm -rf "$OUT"
mkdir -p "$OUT"
cp "$exe" "$OUT/quillmoor.exe"
# NSIS stores the date of every file it packs.
touch -d "@$SOURCE_DATE_EPOCH" "$OUT/quillmoor.exe"

qm_info "making $SETUP_NAME"
log="$QM_BUILD/release/makensis.log"
if ! makensis -V2 -INPUTCHARSET UTF8 \
  -DQM_VERSION="$VERSION" \
  -DQM_EXE="$OUT/quillmoor.exe" \
  -DQM_ICON="$QM_ROOT/src/resources/app.ico" \
  -DQM_OUTFILE="$OUT/$SETUP_NAME" \
  "$QM_ROOT/installer/quillmoor.nsi" >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  qm_die "makensis failed"
fi

qm_info "making $ZIP_NAME"
python3 - "$OUT/$ZIP_NAME" "$OUT/quillmoor.exe" "$QM_ROOT/installer/README-portable.txt" \
  "$VERSION" <<'EOF'
import os
import sys
import time
import zipfile

zip_path, exe_path, readme_path, version = sys.argv[1:]
stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
with open(readme_path, encoding="utf-8") as f:
    readme = f.read().replace("@VERSION@", version)
# A read-me for Notepad: Windows line ends.
readme = readme.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
with open(exe_path, "rb") as f:
    exe = f.read()


def entry(name):
    info = zipfile.ZipInfo(name, date_time=stamp)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 0  # made on MS-DOS/Windows: no Unix modes
    info.external_attr = 0x20  # the archive attribute, as Windows sets it
    return info


with zipfile.ZipFile(zip_path, "w") as z:
    z.writestr(entry("quillmoor.exe"), exe, compresslevel=9)
    z.writestr(entry("README.txt"), readme, compresslevel=9)
EOF

(cd "$OUT" && sha256sum -- quillmoor.exe "$SETUP_NAME" "$ZIP_NAME" >SHA256SUMS)
touch -d "@$SOURCE_DATE_EPOCH" "$OUT"/*
qm_ok "release $VERSION in $OUT:"
cat "$OUT/SHA256SUMS"

if [[ ${QM_SCREENSHOTS:-1} != 0 ]]; then
  QM_SKIP_SETUP=1 "$QM_ROOT/scripts/screenshots.sh" "$OUT/$SETUP_NAME"
fi
