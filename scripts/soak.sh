#!/usr/bin/env bash
# The soak: fifty configurations connected at once for N minutes (default
# 10), each stand-in OpenVPN printing bursts of numbered lines with pauses,
# while the tray menu and the About box are opened now and then. Prints the
# lines lost or out of order, private memory and handle count of the program
# a minute in and at the end, the main window's slowest answer and any
# crash. A benchmark, not a timed test: it exits with 1 on a fault, which no
# machine excuses (a crash, a line lost or out of order, a wrong number of
# OpenVPN runs, the handle count grown by as many as the tray uses between
# the two counts or by more than 10, the tray or a window not answering, an
# Exit that did not end the program and every OpenVPN); the times and the
# memory are figures, printed with "over its limit" when they are (the main
# window's slowest answer 100 ms or more; private memory grown by more than
# 8 MB and 10 %), next to a window of the driver's own as the baseline.
#   bash scripts/soak.sh [--minutes N]
# QM_SOAK_CONNECTIONS (50) sizes it.
set -uo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

minutes=10
while (($#)); do
  case $1 in
    --minutes)
      minutes=${2:-}
      shift 2 || qm_die "--minutes needs a number"
      ;;
    *) qm_die "usage: scripts/soak.sh [--minutes N]" ;;
  esac
done
[[ $minutes =~ ^[1-9][0-9]*$ ]] || qm_die "--minutes must be a positive number"
connections=${QM_SOAK_CONNECTIONS:-50}

trap qm_stop_all EXIT
trap 'exit 130' INT TERM HUP

qm_bench_setup soak-run
qm_fresh_prefix "$RUN/prefix" || qm_die "no Wine prefix"
temp="$(qm_prefix_temp "$RUN/prefix")"
rm -f "$temp"/qm-bench-soak-*
log="$RUN/soak.log"

qm_wine -t $((minutes * 60 + 600)) -o "$log" -C "$RUN" "$BENCH" soak "$connections" "$minutes" &
runner=$!
program="" mem_first="?" mem_last="?"
if qm_poll 300 test -f "$temp/qm-bench-soak-started"; then
  program="$(qm_prefix_processes "$RUN/prefix" 'quillmoor\.exe' | head -n 1)"
  qm_poll $((minutes * 60 + 60)) test -f "$temp/qm-bench-soak-first" && mem_first=$(qm_private_mb "$program")
  qm_poll $((minutes * 60 + 60)) test -f "$temp/qm-bench-soak-last" && mem_last=$(qm_private_mb "$program")
fi
# The driver waits for this before it exits the program.
: >"$temp/qm-bench-soak-read"
wait "$runner"
rc=$?
cat "$log"

first_at="1:00"
((minutes >= 2)) || first_at="0:20"
printf '  private memory:                  %8s MB at %s, %s MB at %d:00\n' "$mem_first" "$first_at" "$mem_last" "$minutes"
crashed=0
grep -q "Unhandled" "$log" && crashed=1
((rc == 1 || rc == 124)) && crashed=1
((rc != 0 && rc != 3)) && crashed=1
printf '  crashes:                         %8d\n' "$crashed"
faulty=0
((rc == 3)) && faulty=1
if [[ $mem_first =~ ^[0-9]+$ && $mem_last =~ ^[0-9]+$ ]]; then
  ((mem_last > mem_first + 8 && mem_last * 10 > mem_first * 11)) && printf '  over its limit: private memory grew\n'
elif ((!crashed)); then
  printf '  private memory not measured\n'
fi
qm_kill_prefix "$RUN/prefix"
rm -rf "$RUN/prefix"
if ((crashed || faulty)); then
  printf 'soak: FAILED (%s)\n' "$( ((crashed)) && echo "the program crashed or the run failed, exit code $rc" || echo "a fault, above")"
  exit 1
fi
printf 'soak: passed\n'
