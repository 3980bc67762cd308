#!/usr/bin/env bash
# Loudness analysis: analyze_loudness_folder (through quillet-invoke) against
# ffmpeg's ebur128 filter (with true peak) and loudgain on the same generated
# WAV, FLAC and MP3 files.
#  1. One core: every tool pinned to one CPU, per format. Prints the wall time
#     of each (best of several runs), the time ratios, and how far quillet's
#     and loudgain's figures lie from ffmpeg's.
#  2. The whole machine: a folder of 32 files, quillet with one worker per
#     core against ffmpeg run as one process per core (xargs -P).
#  3. Peak resident memory of each on the 32-file folder.
#
#   LOUDNESS_BENCH_SECONDS  length of each generated file (default 180)
#   LOUDNESS_BENCH_RUNS     runs per tool and format, the best counts (default 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
invoke="$build/quillet-invoke"
seconds="${LOUDNESS_BENCH_SECONDS:-180}"
runs="${LOUDNESS_BENCH_RUNS:-3}"

if [ ! -x "$invoke" ]; then
  echo "loudness.sh: $invoke is not built" >&2
  exit 1
fi
for tool in sox flac lame ffmpeg loudgain taskset /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "loudness.sh: $tool is missing (scripts/install-deps --bench)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/quillet-bench-loudness-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/wav" "$work/flac" "$work/mp3"

# Three kinds of material at two rates and two sample sizes.
echo "generating 3 files of ${seconds}s per format in $work"
sox -n -r 44100 -b 16 -c 2 "$work/wav/01 pink.wav" \
  synth "$seconds" pinknoise synth "$seconds" sine amod 0.5 70 gain -10
sox -n -r 48000 -b 24 -c 2 "$work/wav/02 sweep.wav" \
  synth "$seconds" sine 110-880 sine 220-1760 tremolo 4 60 gain -6
sox -n -r 44100 -b 16 -c 2 "$work/wav/03 pulse.wav" \
  synth "$seconds" whitenoise lowpass 2000 tremolo 6 90 gain -4
for f in "$work"/wav/*.wav; do
  name="$(basename "$f" .wav)"
  flac -s -f -o "$work/flac/$name.flac" "$f" 2>/dev/null
  lame --silent -b 192 "$f" "$work/mp3/$name.mp3"
done

# best_of: the best wall time in seconds of running a command $runs times.
# shellcheck source-path=SCRIPTDIR source=timing.bash
. "$here/timing.bash"

quillet_folder() { "$invoke" analyze_loudness_folder "{\"folder\":\"$1\",\"recursive\":false}"; }
ffmpeg_file() { ffmpeg -nostats -nostdin -i "$1" -af ebur128=peak=true -f null - 2>/dev/null; }
ffmpeg_folder() {
  local f
  for f in "$1"/*; do ffmpeg_file "$f"; done
}
loudgain_folder() { loudgain -s s -O -q "$1"/*; }
# One core: the script pins itself (and so every tool it starts) to the
# first CPU it may use, and lets go for the whole-machine run.
all_cpus="$(taskset -pc $$ | sed 's/.*: *//')"
one_cpu="${all_cpus%%[,-]*}"
# ffmpeg as one process per core over a folder.
export -f ffmpeg_file
ffmpeg_per_core() {
  find "$1" -type f -print0 | xargs -0 -P "$(nproc)" -n 1 bash -c 'ffmpeg_file "$0"'
}

# "name<TAB>integrated<TAB>true peak dBTP" per file, from each tool.
quillet_figures() {
  quillet_folder "$1" | awk '
    /^ok / {
      line = substr($0, 5, length($0) - 5)
      n = split(line, rows, /\},\{/)
      for (i = 1; i <= n; i++) {
        r = rows[i]
        match(r, /"path":"[^"]*"/);            p = substr(r, RSTART + 8, RLENGTH - 9)
        match(r, /"integrated_lufs":[^,]*/);   li = substr(r, RSTART + 18, RLENGTH - 18)
        match(r, /"true_peak_dbtp":[^,]*/);    tp = substr(r, RSTART + 17, RLENGTH - 17)
        sub(/.*\//, "", p); sub(/\.[^.]*$/, "", p)
        printf "%s\t%s\t%s\n", p, li, tp
      }
    }'
}
# ffmpeg's summary prints one decimal; its frame metadata carries three.
ffmpeg_figures() {
  local f meta
  for f in "$1"/*; do
    meta="$work/meta.txt"
    ffmpeg -nostats -loglevel error -i "$f" \
      -af "ebur128=peak=true:metadata=1,ametadata=mode=print:file=$meta" -f null - </dev/null
    awk -v name="$(basename "${f%.*}")" -F= '
      $1 == "lavfi.r128.I" { i = $2 }
      $1 == "lavfi.r128.true_peak" { tp = $2 }
      END { printf "%s\t%s\t%.2f\n", name, i, 20 * log(tp) / log(10) }' "$meta"
  done
}
loudgain_figures() {
  loudgain -s s -O -q "$1"/* 2>/dev/null | awk -F'\t' 'NR > 1 {
    p = $1; sub(/.*\//, "", p); sub(/\.[^.]*$/, "", p)
    li = $2; sub(/ .*/, "", li); tp = $5; sub(/ .*/, "", tp)
    printf "%s\t%s\t%s\n", p, li, tp }'
}

# Largest |difference| of column $3 (2: integrated, 3: true peak) between
# two figure tables.
max_diff() {
  awk -F'\t' -v col="$3" '
    NR == FNR { ref[$1] = $col; next }
    ($1 in ref) { d = $col - ref[$1]; if (d < 0) d = -d; if (d > m) m = d; seen++ }
    END { if (!seen) print "n/a"; else printf "%.3f", m }' "$1" "$2"
}

printf '\n%-5s %9s %9s %10s %8s %9s   %-22s %-22s\n' format quillet ffmpeg loudgain \
  "ff/q" "lg/q" "quillet vs ffmpeg" "loudgain vs ffmpeg"
printf '%-5s %9s %9s %10s %8s %9s   %-22s %-22s\n' "" "s" "s" "s" "" "" "max dI LU / dTP dB" "max dI LU / dTP dB"
slowest_ratio=""
slowest_lg=""
worst_di="0"
taskset -pc "$one_cpu" $$ >/dev/null
for fmt in wav flac mp3; do
  dir="$work/$fmt"
  tq=$(best_of quillet_folder "$dir")
  tf=$(best_of ffmpeg_folder "$dir")
  tl=$(best_of loudgain_folder "$dir")
  quillet_figures "$dir" >"$work/q.tsv"
  ffmpeg_figures "$dir" >"$work/f.tsv"
  loudgain_figures "$dir" >"$work/l.tsv"
  qi=$(max_diff "$work/f.tsv" "$work/q.tsv" 2)
  qt=$(max_diff "$work/f.tsv" "$work/q.tsv" 3)
  li=$(max_diff "$work/f.tsv" "$work/l.tsv" 2)
  lt=$(max_diff "$work/f.tsv" "$work/l.tsv" 3)
  rf=$(awk -v a="$tf" -v b="$tq" 'BEGIN { printf "%.2f", a / b }')
  rl=$(awk -v a="$tl" -v b="$tq" 'BEGIN { printf "%.2f", a / b }')
  printf '%-5s %9s %9s %10s %7sx %8sx   %-22s %-22s\n' "$fmt" "$tq" "$tf" "$tl" "$rf" "$rl" \
    "$qi / $qt" "$li / $lt"
  slowest_ratio=$(awk -v a="$rf" -v b="$slowest_ratio" 'BEGIN { print (b == "" || a < b) ? a : b }')
  slowest_lg=$(awk -v a="$rl" -v b="$slowest_lg" 'BEGIN { print (b == "" || a < b) ? a : b }')
  worst_di=$(awk -v a="$qi" -v b="$worst_di" 'BEGIN { print (a > b) ? a : b }')
done
taskset -pc "$all_cpus" $$ >/dev/null
echo
echo "one core: quillet is ${slowest_ratio}x as fast as ffmpeg and ${slowest_lg}x as fast as loudgain on its" \
  "slowest format; largest integrated-loudness difference to ffmpeg ${worst_di} LU" \
  "(goals: >= 2.5x ffmpeg, >= 2x loudgain, <= 0.05 LU)"

# The whole machine: 32 files (the nine above, in turn, under new names).
mkdir -p "$work/many"
i=0
while [ "$i" -lt 32 ]; do
  for f in "$work"/wav/* "$work"/flac/* "$work"/mp3/*; do
    [ "$i" -lt 32 ] || break
    cp "$f" "$work/many/$(printf '%02d' "$i") $(basename "$f")"
    i=$((i + 1))
  done
done
cores="$(nproc)"
tq=$(best_of quillet_folder "$work/many")
tf=$(best_of ffmpeg_per_core "$work/many")
rf=$(awk -v a="$tf" -v b="$tq" 'BEGIN { printf "%.2f", a / b }')
printf '\n32 files, %s cores: quillet %ss, ffmpeg one process per core %ss: %sx (goal: >= 4x)\n' \
  "$cores" "$tq" "$tf" "$rf"

# Peak resident memory (kB): quillet's one process; ffmpeg's and loudgain's
# largest single process.
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null </dev/null | tail -n 1; }
mq=$(peak_kb "$invoke" analyze_loudness_folder "{\"folder\":\"$work/many\",\"recursive\":false}")
mf=0
for f in "$work"/many/*; do
  m=$(/usr/bin/time -f %M ffmpeg -nostats -nostdin -loglevel error -i "$f" -af ebur128=peak=true -f null - 2>&1 \
    >/dev/null </dev/null | tail -n 1)
  [ "$m" -gt "$mf" ] && mf=$m
done
ml=$(peak_kb loudgain -s s -O -q "$work"/many/*)
printf 'peak memory: quillet %s MB (all 32 files, goal: < 100 MB), ffmpeg %s MB per process, loudgain %s MB\n' \
  "$((mq / 1024))" "$((mf / 1024))" "$((ml / 1024))"
