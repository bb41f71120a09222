#!/usr/bin/env bash
# Benchmarks of Quillmoor's output path under Wine, each beside a baseline
# measured in the same run. Prints figures, which pass or fail nothing; but
# a fault a benchmark sees (a crash, a line lost, a window that does not
# answer, something left running) is printed, and the script then ends
# with "bench: FAILED" naming the benchmarks, and exit status 1.
#   bash scripts/bench.sh [throughput] [throughput-chunked] [latency] [connect] [idle] [fifty]
#   (default: all of them)
# QM_BENCH_LINES (200000), QM_BENCH_RUNS (7) and QM_BENCH_IDLE (60 s) size
# them; QM_BENCH_FIFTY (50 connections) and QM_BENCH_FIFTY_RUNS (5 runs in a
# row with the status windows hidden, then as many shown) size the last.
set -uo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

qm_bench_setup bench-run

prefix_processes() { qm_prefix_processes "$RUN/prefix" "$@"; }

# CPU ticks (user + system) of a Linux process.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# The benchmarks that saw a fault or did not run to their end.
FAILED=()

# failed NAME WHAT -- notes a benchmark as failed and says so.
failed() {
  FAILED+=("$1")
  printf '%s: FAILED (%s)\n' "$1" "$2"
}

# what_ended CODE LOG -- how a run of qm_bench ended, for a message; empty
# when it ended well. 3 is a fault it saw and printed.
what_ended() {
  local rc=$1 log=$2
  if grep -q "Unhandled" "$log"; then
    printf 'crashed, exit code %d' "$rc"
  elif ((rc == 3)); then
    printf 'a fault, above'
  elif ((rc == 124 || rc == 137)); then
    printf 'killed at its time limit'
  elif ((rc != 0)); then
    printf 'exit code %d' "$rc"
  fi
}

run_bench() { # NAME ARGS...
  local name=$1
  shift
  qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
  local rc=0 how
  qm_wine -t 900 -o "$RUN/$name.log" -C "$RUN" "$BENCH" "$@" || rc=$?
  cat "$RUN/$name.log"
  how="$(what_ended "$rc" "$RUN/$name.log")"
  [[ -z $how ]] || failed "$name" "$how"
  qm_kill_prefix "$RUN/prefix"
}

idle_bench() {
  local seconds=${QM_BENCH_IDLE:-60}
  qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
  local temp
  temp="$(qm_prefix_temp "$RUN/prefix")"
  rm -f "$temp"/qm-bench-idle-*
  qm_wine -t $((seconds + 120)) -o "$RUN/idle.log" -C "$RUN" "$BENCH" idle "$seconds" &
  local runner=$! rc=0 how
  if ! qm_poll 60 test -f "$temp/qm-bench-idle-start"; then
    wait "$runner" || rc=$?
    cat "$RUN/idle.log"
    failed idle "the connections did not come up: $(what_ended "$rc" "$RUN/idle.log")"
    return
  fi
  local program peers=()
  program="$(prefix_processes 'quillmoor\.exe' | head -n 1)"
  printf '  quillmoor.exe is Linux process %s: %s\n' "$program" "$(tr '\0' ' ' <"/proc/$program/cmdline" 2>/dev/null)"
  mapfile -t peers < <(prefix_processes 'openvpn\.exe' '^openvpn --service')
  local p0 b0=0 p1 b1=0 pid
  p0=$(ticks "$program")
  for pid in "${peers[@]}"; do b0=$((b0 + $(ticks "$pid"))); done
  qm_poll $((seconds + 30)) test -f "$temp/qm-bench-idle-end"
  p1=$(ticks "$program")
  for pid in "${peers[@]}"; do b1=$((b1 + $(ticks "$pid"))); done
  wait "$runner" || rc=$?
  cat "$RUN/idle.log"
  how="$(what_ended "$rc" "$RUN/idle.log")"
  [[ -z $how ]] || failed idle "$how"
  local hz
  hz=$(getconf CLK_TCK)
  printf '  CPU time of quillmoor.exe seen from Linux: %d ms\n' $(((p1 - p0) * 1000 / hz))
  printf '  baseline, the two idle peers waiting on their events: %d ms\n' $(((b1 - b0) * 1000 / hz))
}

# One run of the fifty-connection case: the driver does the Windows side;
# CPU and memory are read here, from Linux, between its marker files.
fifty_run() { # SHOW RUN
  local show=$1 run=$2 connections=${QM_BENCH_FIFTY:-50}
  qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
  local temp
  temp="$(qm_prefix_temp "$RUN/prefix")"
  rm -f "$temp"/qm-bench-fifty-*
  local log="$RUN/fifty-$show-$run.log"
  qm_wine -t 900 -o "$log" -C "$RUN" "$BENCH" fifty "$connections" "$show" &
  local runner=$!
  local program="" mem10="?" mem_end="?" p0=0 p1=0 b0=0 b1=0 pid peers=()
  if qm_poll 120 test -f "$temp/qm-bench-fifty-started"; then
    program="$(prefix_processes 'quillmoor\.exe' | head -n 1)"
    sleep 10
    mem10=$(qm_private_mb "$program")
    if qm_poll 600 test -f "$temp/qm-bench-fifty-quiet-start"; then
      # The peers run as "openvpn --service ...": their command line is the
      # one they were given.
      mapfile -t peers < <(prefix_processes 'openvpn\.exe' '^openvpn --service')
      p0=$(ticks "$program")
      for pid in "${peers[@]}"; do b0=$((b0 + $(ticks "$pid"))); done
      qm_poll 60 test -f "$temp/qm-bench-fifty-quiet-end"
      p1=$(ticks "$program")
      for pid in "${peers[@]}"; do b1=$((b1 + $(ticks "$pid"))); done
      mem_end=$(qm_private_mb "$program")
    fi
  fi
  wait "$runner"
  local rc=$? hz crashed=0 how
  hz=$(getconf CLK_TCK)
  how="$(what_ended "$rc" "$log")"
  [[ -z $how ]] || crashed=1
  printf '%s run %d: %s\n' "$([[ $show == 1 ]] && echo shown || echo hidden)" "$run" \
    "$( ((crashed)) && echo "FAILED ($how)" || echo ok)"
  grep -v '^  $' "$log" | grep '^  ' | grep -v 'crashed'
  printf '  CPU of quillmoor.exe in the 30 s after the output: %d ms (baseline, its %d idle OpenVPN peers: %d ms)\n' \
    $(((p1 - p0) * 1000 / hz)) "${#peers[@]}" $(((b1 - b0) * 1000 / hz))
  printf '  private memory of quillmoor.exe: %s MB at 10 s, %s MB at the end\n' "$mem10" "$mem_end"
  ((crashed)) && FIFTY_CRASHES=$((FIFTY_CRASHES + 1))
  qm_kill_prefix "$RUN/prefix"
  return 0
}

fifty_bench() {
  local runs=${QM_BENCH_FIFTY_RUNS:-5} show run
  printf 'fifty: %s connections started with --connect, each printing 20000 lines of 110 characters\n' \
    "${QM_BENCH_FIFTY:-50}"
  for show in 0 1; do
    FIFTY_CRASHES=0
    for ((run = 1; run <= runs; run++)); do fifty_run "$show" "$run"; done
    printf 'status windows %s: %d failed of %d runs in a row\n' \
      "$([[ $show == 1 ]] && echo shown || echo hidden)" "$FIFTY_CRASHES" "$runs"
    ((FIFTY_CRASHES == 0)) ||
      failed "fifty, status windows $([[ $show == 1 ]] && echo shown || echo hidden)" \
        "$FIFTY_CRASHES of $runs runs crashed or saw a fault"
  done
}

what=("$@")
((${#what[@]})) || what=(throughput throughput-chunked latency connect idle fifty)
for w in "${what[@]}"; do
  case $w in
    throughput) run_bench throughput throughput "${QM_BENCH_LINES:-200000}" ;;
    throughput-chunked) run_bench throughput-chunked throughput-chunked "${QM_BENCH_LINES:-200000}" ;;
    latency) run_bench latency latency "${QM_BENCH_RUNS:-7}" ;;
    connect) run_bench connect connect "${QM_BENCH_RUNS:-7}" ;;
    idle) idle_bench ;;
    fifty) fifty_bench ;;
    *) qm_die "unknown benchmark: $w" ;;
  esac
done

if ((${#FAILED[@]})); then
  printf 'bench: FAILED: %s\n' "$(printf '%s; ' "${FAILED[@]}" | sed 's/; $//')"
  exit 1
fi
printf 'bench: no fault seen\n'
