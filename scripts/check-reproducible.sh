#!/usr/bin/env bash
# Builds the release twice, from two copies of these sources in two folders
# of different names, and compares the results byte for byte: the same
# SHA256SUMS (and so the same program, installer and zip) or a failure that
# shows what differs.
#
# Usage: scripts/check-reproducible.sh [WORK_FOLDER]   (default build/reproducible)
# The copies hold what git would commit now: the tracked files as they are
# in the working tree and the new files that are not ignored.
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WORK="${1:-$QM_BUILD/reproducible}"
[[ $WORK == /* ]] || WORK="$PWD/$WORK"

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$QM_ROOT" log -1 --format=%ct)" ||
    qm_die "no SOURCE_DATE_EPOCH: run this in a git clone or set it"
fi
export SOURCE_DATE_EPOCH

copy_sources() { # FOLDER
  mkdir -p "$1"
  (
    cd "$QM_ROOT"
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        [[ -e $f ]] && printf '%s\0' "$f"
      done | tar --null -T - -cf -
  ) | tar -xf - -C "$1"
}

rm -rf "$WORK"
first="$WORK/first"
second="$WORK/the-second-copy"
for tree in "$first" "$second"; do
  copy_sources "$tree/src"
  qm_info "building the release in $tree"
  if ! QM_SKIP_SETUP=1 QM_SCREENSHOTS=0 bash "$tree/src/scripts/package.sh" "$tree/dist" \
    >"$tree/package.log" 2>&1 </dev/null; then
    tail -n 30 "$tree/package.log" >&2
    qm_die "the release did not build in $tree"
  fi
done

if cmp -s "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
  qm_ok "two builds in two folders gave the same bytes:"
  cat "$first/dist/SHA256SUMS"
  exit 0
fi
qm_err "the two builds differ:"
diff "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS" >&2 || true
exit 1
