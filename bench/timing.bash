# Wall-clock timing for the benchmark scripts, sourced by them (run-all runs
# only *.sh, so this file is no benchmark of its own).
#
#   best_of COMMAND...  the best wall time in seconds of running COMMAND $runs
#                       times (output discarded, no stdin), printed with
#                       $best_of_digits decimals (default 3)

# $runs is set by the script that sources this file.
# shellcheck shell=bash disable=SC2154

now_ns() { date +%s%N; }

best_of() {
  local best="" t0 t1 d i
  for ((i = 0; i < runs; i++)); do
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 </dev/null
    t1=$(now_ns)
    d=$((t1 - t0))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  awk -v n="$best" -v digits="${best_of_digits:-3}" 'BEGIN { printf "%." digits "f", n / 1e9 }'
}
