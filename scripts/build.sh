#!/usr/bin/env bash
# Builds Quillmoor's trees:
#   native  build/native  host build with AddressSanitizer and UBSan (unit tests)
#   tsan    build/tsan    host build with ThreadSanitizer (unit tests)
#   win     build/win     32-bit Windows build: quillmoor.exe and the test programs
#   release build/release the same build for a release (scripts/package.sh)
# Usage: scripts/build.sh [native|tsan|win|release]...   (no argument: the first three)
# QM_TARGETS="t1 t2" builds only those CMake targets of each tree.
# Runs scripts/setup.sh first unless QM_SKIP_SETUP=1. A tree is configured
# only when it is new or its configure options changed; a tree that fails
# does not stop the others, but makes the exit status non-zero.
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

trees=("$@")
((${#trees[@]})) || trees=(native tsan win)
for t in "${trees[@]}"; do
  case $t in
  native | tsan | win | release) ;;
  *) qm_die "unknown tree '$t' (known: native tsan win release)" ;;
  esac
done

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh"
fi

configure_args() { # TREE
  case $1 in
  native) printf '%s\n' -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON ;;
  tsan) printf '%s\n' -DCMAKE_BUILD_TYPE=Debug -DQM_TSAN=ON ;;
  win | release)
    printf '%s\n' -DCMAKE_TOOLCHAIN_FILE="$QM_ROOT/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DOPENSSL_ROOT_DIR="$QM_OPENSSL_DIR"
    ;;
  esac
}

build_tree() { # TREE
  local tree=$1 dir="$QM_BUILD/$1"
  local stamp="$dir/.quillmoor-configure" args
  mapfile -t args < <(configure_args "$tree")
  # The stamp holds the options of the last successful configure; CMake
  # itself re-runs when a CMakeLists.txt changes.
  if ! qm_stamp_matches "$stamp" "${args[*]}" || [[ ! -f $dir/CMakeCache.txt ]]; then
    rm -f "$stamp"
    qm_info "configuring $tree in build/$tree"
    # Fresh: what an earlier configure found with other options (a library
    # in another folder) must not stay in the cache.
    cmake --fresh -S "$QM_ROOT" -B "$dir" "${args[@]}" || return 1
    printf '%s\n' "${args[*]}" >"$stamp"
  fi
  local targets=()
  read -r -a targets <<<"${QM_TARGETS:-}"
  qm_info "building $tree${targets[*]:+ (${targets[*]})}"
  cmake --build "$dir" -j"$(qm_jobs)" ${targets[@]:+--target "${targets[@]}"} || return 1
  qm_ok "built $tree"
}

failed=()
for t in "${trees[@]}"; do
  build_tree "$t" || failed+=("$t")
done
if ((${#failed[@]})); then
  qm_err "build failed: ${failed[*]}"
  exit 1
fi
