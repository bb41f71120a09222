#!/usr/bin/env bash
# Benchmarks of Quillmoor's output path under Wine, each beside a baseline
# measured in the same run. Prints figures; passes or fails nothing.
#   bash scripts/bench.sh [throughput] [throughput-chunked] [latency] [connect] [idle]
#   (default: all of them)
# QM_BENCH_LINES (200000), QM_BENCH_RUNS (7) and QM_BENCH_IDLE (60 s) size
# them.
set -uo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

QM_TARGETS="quillmoor qm_peer qm_bench" bash "$QM_ROOT/scripts/build.sh" win >/dev/null || qm_die "the build failed"
WIN="$QM_BUILD/win"
BENCH="$WIN/tests/bench/qm_bench.exe"
export QM_EXE QM_PEER_EXE
QM_EXE="$(qm_winpath "$WIN/src/quillmoor.exe")"
QM_PEER_EXE="$(qm_winpath "$WIN/tests/peer/qm_peer.exe")"

RUN="$QM_BUILD/bench-run"
mkdir -p "$RUN"
qm_start_xvfb || qm_die "no X server"

# The Linux processes of this benchmark's prefix whose command line runs the
# given Windows program.
prefix_processes() { # PROGRAM
  local pid
  for pid in $(pgrep -f "^[A-Z]:.*\\\\$1"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$RUN/prefix" && echo "$pid"
  done
}

# CPU ticks (user + system) of a Linux process.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

run_bench() { # NAME ARGS...
  local name=$1
  shift
  qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
  qm_wine -t 900 -o "$RUN/$name.log" -C "$RUN" "$BENCH" "$@"
  cat "$RUN/$name.log"
}

idle_bench() {
  local seconds=${QM_BENCH_IDLE:-60}
  qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
  local temp="$RUN/prefix/drive_c/users/${USER:-root}/Temp"
  [[ -d $temp ]] || temp="$(find "$RUN/prefix/drive_c/users" -maxdepth 2 -name Temp | head -n 1)"
  rm -f "$temp"/qm-bench-idle-*
  qm_wine -t $((seconds + 120)) -o "$RUN/idle.log" -C "$RUN" "$BENCH" idle "$seconds" &
  local runner=$!
  qm_poll 60 test -f "$temp/qm-bench-idle-start" || { cat "$RUN/idle.log"; return; }
  local program peers=()
  program="$(prefix_processes 'quillmoor\.exe' | head -n 1)"
  printf '  quillmoor.exe is Linux process %s: %s\n' "$program" "$(tr '\0' ' ' <"/proc/$program/cmdline" 2>/dev/null)"
  mapfile -t peers < <(prefix_processes 'openvpn\.exe')
  local p0 b0=0 p1 b1=0 pid
  p0=$(ticks "$program")
  for pid in "${peers[@]}"; do b0=$((b0 + $(ticks "$pid"))); done
  qm_poll $((seconds + 30)) test -f "$temp/qm-bench-idle-end"
  p1=$(ticks "$program")
  for pid in "${peers[@]}"; do b1=$((b1 + $(ticks "$pid"))); done
  wait "$runner"
  cat "$RUN/idle.log"
  local hz
  hz=$(getconf CLK_TCK)
  printf '  CPU time of quillmoor.exe seen from Linux: %d ms\n' $(((p1 - p0) * 1000 / hz))
  printf '  baseline, the two idle peers waiting on their events: %d ms\n' $(((b1 - b0) * 1000 / hz))
}

what=("$@")
((${#what[@]})) || what=(throughput throughput-chunked latency connect idle)
for w in "${what[@]}"; do
  case $w in
    throughput) run_bench throughput throughput "${QM_BENCH_LINES:-200000}" ;;
    throughput-chunked) run_bench throughput-chunked throughput-chunked "${QM_BENCH_LINES:-200000}" ;;
    latency) run_bench latency latency "${QM_BENCH_RUNS:-7}" ;;
    connect) run_bench connect connect "${QM_BENCH_RUNS:-7}" ;;
    idle) idle_bench ;;
    *) qm_die "unknown benchmark: $w" ;;
  esac
done
