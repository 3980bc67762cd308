#!/usr/bin/env bash
# Audio layer against the tools a user would reach for instead:
#  1. lengths of 2,000 short WAV, FLAC and MP3 files: bench/audio_driver
#     (audio_duration_ms) against `soxi -D` over the same files;
#  2. decoding throughput of a long WAV, FLAC and MP3 file: decode_to_stereo
#     against `ffmpeg -f null` (decoding to 32-bit float, output discarded);
#  3. the recursive listing of a tree of 20,000 files against `find`.
# Prints the best wall time of several runs and the ratios (quillet / other;
# below 1 means quillet is faster).
#
#   AUDIO_BENCH_FILES     number of short files (default 2000)
#   AUDIO_BENCH_SECONDS   length of the long decode files (default 120)
#   AUDIO_BENCH_RUNS      runs per measurement, the best counts (default 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
driver="$build/audio_driver"
files="${AUDIO_BENCH_FILES:-2000}"
seconds="${AUDIO_BENCH_SECONDS:-120}"
runs="${AUDIO_BENCH_RUNS:-3}"

if [ ! -x "$driver" ]; then
  echo "audio_durations.sh: $driver is not built (cmake --build $build --target benchmarks)" >&2
  exit 1
fi
for tool in sox soxi flac lame ffmpeg find; do
  command -v "$tool" >/dev/null || { echo "audio_durations.sh: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d /tmp/quillet-bench-audio-XXXXXX)"
trap 'rm -rf "$work"' EXIT

best_of_digits=4
# shellcheck source-path=SCRIPTDIR source=timing.bash
. "$here/timing.bash"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# ------------------------------------------------------------ short files
echo "== lengths of $files short files (best of $runs)"
mkdir -p "$work/short"
sox -n -r 44100 -b 16 -c 2 "$work/seed.wav" synth 1.5 pinknoise gain -6
flac -s -f -o "$work/seed.flac" "$work/seed.wav"
lame --silent -b 192 "$work/seed.wav" "$work/seed.mp3"        # with a Xing/Info header
lame --silent -t -b 192 "$work/seed.wav" "$work/seed-plain.mp3" # without: frames are walked
for ((i = 0; i < files; i++)); do
  case $((i % 3)) in
    0) cp "$work/seed.wav" "$work/short/$i.wav" ;;
    1) cp "$work/seed.flac" "$work/short/$i.flac" ;;
    2) if ((i % 2)); then cp "$work/seed.mp3" "$work/short/$i.mp3"; else cp "$work/seed-plain.mp3" "$work/short/$i.mp3"; fi ;;
  esac
done
printf '%-8s %10s %10s %8s   %s\n' format quillet soxi ratio "max |difference|"
for ext in wav flac mp3 all; do
  if [ "$ext" = all ]; then list=("$work"/short/*); else list=("$work"/short/*."$ext"); fi
  tq=$(best_of "$driver" durations "${list[@]}")
  ts=$(best_of soxi -D "${list[@]}")
  # How far the two lengths lie apart (quillet truncates to milliseconds).
  diff=$(paste <("$driver" durations "${list[@]}" 2>/dev/null) <(soxi -D "${list[@]}" 2>/dev/null) |
         awk '{ d = $1 - $2; if (d < 0) d = -d; if (d > m) m = d } END { printf "%.3f s", m }')
  printf '%-8s %9ss %9ss %8s   %s\n' "$ext" "$tq" "$ts" "$(ratio "$tq" "$ts")" "$diff"
done

# -------------------------------------------------------------- decoding
echo "== decoding ${seconds}s files (best of $runs)"
sox -n -r 44100 -b 16 -c 2 "$work/long.wav" synth "$seconds" pinknoise synth "$seconds" sine amod 0.5 70 gain -8
sox -n -r 48000 -b 24 -c 6 "$work/long6.wav" synth "$seconds" whitenoise gain -12
flac -s -f -o "$work/long.flac" "$work/long.wav"
lame --silent -b 192 "$work/long.wav" "$work/long.mp3"
printf '%-10s %10s %10s %8s %14s\n' file quillet ffmpeg ratio "x realtime(q)"
for f in long.wav long6.wav long.flac long.mp3; do
  tq=$(best_of "$driver" decode "$work/$f")
  tf=$(best_of ffmpeg -nostdin -v quiet -threads 1 -i "$work/$f" -c:a pcm_f32le -f null -)
  rt=$(awk -v s="$seconds" -v t="$tq" 'BEGIN { printf "%.0f", (t > 0 ? s / t : 0) }')
  printf '%-10s %9ss %9ss %8s %14s\n' "$f" "$tq" "$tf" "$(ratio "$tq" "$tf")" "$rt"
done

# --------------------------------------------------------------- listing
echo "== recursive listing of 20,000 files in 400 folders (best of $runs)"
mkdir -p "$work/tree"
for ((d = 0; d < 400; d++)); do
  sub="$work/tree/pack$((d % 20))/folder$d"
  mkdir -p "$sub"
  (cd "$sub" && touch $(seq -f "kick%02g.wav" 1 30) $(seq -f "snare%02g.flac" 1 10) $(seq -f "notes%02g.txt" 1 10))
done
tq=$(best_of "$driver" walk "$work/tree")
tf=$(best_of find "$work/tree" -type f \( -iname '*.wav' -o -iname '*.aif' -o -iname '*.aiff' -o -iname '*.flac' \
  -o -iname '*.mp3' -o -iname '*.ogg' -o -iname '*.mid' -o -iname '*.midi' \))
printf 'quillet %ss   find %ss   ratio %s\n' "$tq" "$tf" "$(ratio "$tq" "$tf")"
