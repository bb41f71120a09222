#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers of outside input (tests/fuzz,
# natively with clang, AddressSanitizer and UBSan, in build/fuzz) and runs
# them. Each target first runs every input of its seed corpus once (the
# regression cases), then fuzzes from that corpus for SECONDS.
#
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]      (default: all, 60 s)
#
# Prints one line per target: executions, rate, coverage (edges and
# features) and corpus size, and where the input is kept when it failed.
# What the runs find is kept in build/fuzz/work/TARGET/corpus; a failing
# input in build/fuzz/work/TARGET/artifacts (add it to the seed corpus, with
# a unit test, once mended).
#
# Environment:
#   QM_FUZZ_RUNS=N    stop each target after N executions (SECONDS is
#                     then the limit)
#   QM_FUZZ_XML=FILE  write JUnit-style results, one case per target
#   QM_FUZZ_WORK=DIR  the folder of the runs' corpora, inputs and logs
#                     (default build/fuzz/work); two runs at once need two
#   QM_SKIP_SETUP=1   do not run scripts/setup.sh
set -uo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

which=${1:-all}
seconds=${2:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || qm_die "SECONDS must be a positive number"
runs=${QM_FUZZ_RUNS:-}
[[ -z $runs || $runs =~ ^[1-9][0-9]*$ ]] || qm_die "QM_FUZZ_RUNS must be a positive number"

FUZZ_SRC="$QM_ROOT/tests/fuzz"
FUZZ_BUILD="$QM_BUILD/fuzz"
FUZZ_WORK="${QM_FUZZ_WORK:-$FUZZ_BUILD/work}"

if [[ ${QM_SKIP_SETUP:-0} != 1 ]]; then
  "$QM_ROOT/scripts/setup.sh" || exit 1
fi

build() {
  local args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON)
  local stamp="$FUZZ_BUILD/.quillmoor-configure"
  if ! qm_stamp_matches "$stamp" "${args[*]}" || [[ ! -f $FUZZ_BUILD/CMakeCache.txt ]]; then
    rm -f "$stamp"
    cmake -S "$QM_ROOT" -B "$FUZZ_BUILD" "${args[@]}" >"$FUZZ_BUILD.configure.log" 2>&1 || {
      cat "$FUZZ_BUILD.configure.log"
      return 1
    }
    printf '%s\n' "${args[*]}" >"$stamp"
  fi
  cmake --build "$FUZZ_BUILD" -j"$(qm_jobs)" --target fuzz_targets
}

mkdir -p "$FUZZ_BUILD"
qm_info "building the fuzz targets in build/fuzz"
build || qm_die "the fuzz targets did not build"

read -r -a known <"$FUZZ_BUILD/tests/fuzz/targets.txt"
targets=()
if [[ $which == all ]]; then
  targets=("${known[@]}")
else
  for t in "${known[@]}"; do [[ $t == "$which" ]] && targets=("$t"); done
  ((${#targets[@]})) || qm_die "unknown target '$which' (known: ${known[*]})"
fi

# The largest input a target is given when fuzzing: enough for what it
# parses to reach every limit (a line of more than 1023 characters, a table
# of 50 configurations, a full dialog answer) and small enough to keep the
# runs quick. The seeds themselves run whole.
max_len() {
  case $1 in
  line_reader) echo 1400 ;;
  cp850) echo 600 ;;
  discovery) echo 800 ;;
  *) echo 2048 ;;
  esac
}

# Figures from a libFuzzer log: "RUNS RATE COV FT CORPUS".
figures() {
  local log=$1 runs rate cov ft corp
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  read -r cov ft corp < <(grep -E '^#[0-9]+' "$log" | tail -n 1 |
    sed -E 's/.*cov: ([0-9]+).*ft: ([0-9]+).*corp: ([0-9]+).*/\1 \2 \3/;t;s/.*/- - -/')
  printf '%s %s %s %s %s\n' "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${corp:--}"
}

# Short allocation stacks keep every run quick; run a kept input again by
# hand for the full stacks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=2}"

results=()
failed=0
for t in "${targets[@]}"; do
  exe="$FUZZ_BUILD/tests/fuzz/fuzz_$t"
  seeds="$FUZZ_SRC/corpus/$t"
  work="$FUZZ_WORK/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/fuzz.log"
  options=(-max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048
    -artifact_prefix="$work/artifacts/" -print_final_stats=1)
  [[ -f $FUZZ_SRC/$t.dict ]] && options+=(-dict="$FUZZ_SRC/$t.dict")
  note=""
  # The regression cases: every seed once.
  mapfile -t seed_files < <(find "$seeds" -type f 2>/dev/null | sort)
  if ((${#seed_files[@]})) &&
    ! timeout -k 10 600 "$exe" "${options[@]}" "${seed_files[@]}" >"$work/seeds.log" 2>&1 </dev/null; then
    note="a seed fails: see $work/seeds.log"
  else
    limit=(-max_total_time="$seconds")
    [[ -n $runs ]] && limit+=(-runs="$runs")
    if ! timeout -k 10 $((seconds + 120)) "$exe" "${options[@]}" "${limit[@]}" \
      "$work/corpus" "$seeds" >"$log" 2>&1 </dev/null; then
      found="$(find "$work/artifacts" -type f -newer "$work/seeds.log" 2>/dev/null | head -n 1)"
      note="failed: ${found:-see $log}"
    fi
  fi
  read -r n rate cov ft corp < <(figures "$log" 2>/dev/null || echo "- - - - -")
  if [[ -n $note ]]; then
    failed=$((failed + 1))
    printf 'fuzz %s: FAILED, %s\n' "$t" "$note"
    grep -m 3 -E 'ERROR|must hold|SUMMARY' "$work/seeds.log" "$log" 2>/dev/null
  else
    printf 'fuzz %s: %s runs, %s exec/s, cov %s, ft %s, corpus %s: ok\n' "$t" "$n" "$rate" "$cov" "$ft" "$corp"
  fi
  results+=("$t|$note")
done

if [[ -n ${QM_FUZZ_XML:-} ]]; then
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n  <testsuite name="fuzz" tests="%d" failures="%d">\n' \
      "${#results[@]}" "$failed"
    for r in "${results[@]}"; do
      name=${r%%|*}
      note=${r#*|}
      if [[ -n $note ]]; then
        printf '    <testcase classname="fuzz" name="%s"><failure message="%s"/></testcase>\n' "$name" "${note//\"/&quot;}"
      else
        printf '    <testcase classname="fuzz" name="%s"/>\n' "$name"
      fi
    done
    printf '  </testsuite>\n</testsuites>\n'
  } >"$QM_FUZZ_XML"
fi
((failed == 0))
