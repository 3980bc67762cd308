#!/usr/bin/env bash
# Library index with audio metadata over 5,000 real audio files (WAV 16 and
# 24-bit, AIFF, FLAC, MP3 with and without a Xing/Info header; one-shots and
# loops, made with sox, flac and lame) in 50 folders, against
# `find -printf '%s %T@ %p'` over the same tree (the walk with sizes and
# times): index_librarian_folders with analyzeAudioMetadata through
# quillet-invoke, one worker (QUILLET_WORKERS=1) and all cores (and without
# metadata, to tell the walk's share), and the
# system calls per file (strace -c -f, one worker) of both.
# Prints the best wall time of several runs and the ratios (quillet / find;
# below 1 means quillet is faster).
#
#   AUDIO_META_BENCH_FILES   number of files (default 5000)
#   AUDIO_META_BENCH_RUNS    runs per measurement, the best counts (default 5)
#   AUDIO_META_BENCH_OTHER   another build folder to measure side by side
#                            (for example one of an earlier commit)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
files="${AUDIO_META_BENCH_FILES:-5000}"
runs="${AUDIO_META_BENCH_RUNS:-5}"
other="${AUDIO_META_BENCH_OTHER:-}"

builds=("$build")
[ -n "$other" ] && builds+=("$other")
for b in "${builds[@]}"; do
  [ -x "$b/quillet-invoke" ] || { echo "audio_meta.sh: $b/quillet-invoke is not built" >&2; exit 1; }
done
for tool in sox flac lame find; do
  command -v "$tool" >/dev/null || { echo "audio_meta.sh: $tool is missing" >&2; exit 1; }
done
have_strace=1
command -v strace >/dev/null || have_strace=0

work="$(mktemp -d /tmp/quillet-bench-meta-XXXXXX)"
trap 'rm -rf "$work"' EXIT

best_of_digits=4
# shellcheck source-path=SCRIPTDIR source=timing.bash
. "$here/timing.bash"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# ------------------------------------------------------------ the library
# Seeds: short hits of 0.1-1.2 s and loops of 2-4 s, each in every format.
seeds="$work/seeds"
lib="$work/lib"
mkdir -p "$seeds" "$lib"
n_seeds=0
for spec in "0.12 kick" "0.3 snare" "0.5 hat" "0.8 clap" "1.2 crash" "2 loop 120bpm" "3 loop 90bpm" "4 loop 140bpm"; do
  read -r secs label <<<"$spec"
  base="$seeds/$n_seeds"
  sox -n -r 44100 -c 2 -b 16 "$base.wav" synth "$secs" pinknoise fade 0 "$secs" 0.05 gain -8
  sox "$base.wav" -b 24 "$base-24.wav"
  sox "$base.wav" "$base.aiff"
  flac -s -f -o "$base.flac" "$base.wav"
  lame --silent -b 160 "$base.wav" "$base.mp3"
  lame --silent -t -b 160 "$base.wav" "$base-plain.mp3"
  echo "$label" >"$base.label"
  n_seeds=$((n_seeds + 1))
done
exts=("wav" "24.wav" "aiff" "flac" "mp3" "plain.mp3")
for ((i = 0; i < files; i++)); do
  dir="$lib/pack $((i % 50))"
  [ -d "$dir" ] || mkdir -p "$dir"
  s=$(((i / 50) % n_seeds))
  e=${exts[$(((i / 7) % ${#exts[@]}))]}
  label=$(cat "$seeds/$s.label")
  case $e in
    24.wav) src="$seeds/$s-24.wav"; ext=wav ;;
    plain.mp3) src="$seeds/$s-plain.mp3"; ext=mp3 ;;
    *) src="$seeds/$s.$e"; ext=$e ;;
  esac
  cp "$src" "$dir/$label $i.$ext"
done
total_kb=$(du -sk "$lib" | cut -f1)
echo "== $files audio files in 50 folders, $((total_kb / 1024)) MiB (best of $runs, warm cache)"

args="{\"folders\":[\"$lib\"],\"analyzeAudioMetadata\":true}"
plain_args="{\"folders\":[\"$lib\"],\"analyzeAudioMetadata\":false}"
index() { "$1/quillet-invoke" index_librarian_folders "$args"; }
# The walk alone, to tell the metadata's share.
index_plain() { "$1/quillet-invoke" index_librarian_folders "$plain_args"; }
walk() { find "$lib" -printf '%s %T@ %p\n'; }

# Both builds must give the same reply.
if [ -n "$other" ]; then
  if ! cmp -s <(index "$build" 2>/dev/null) <(index "$other" 2>/dev/null); then
    echo "audio_meta.sh: the two builds give different replies" >&2
    exit 1
  fi
fi

t_find=$(best_of walk)
printf '%-34s %10s %8s\n' "" seconds "vs find"
printf '%-34s %10s\n' "find -printf" "$t_find"
for b in "${builds[@]}"; do
  name=$(basename "$b")
  t1=$(QUILLET_WORKERS=1 best_of index "$b")
  tn=$(best_of index "$b")
  printf '%-34s %10s %8s\n' "$name, 1 worker" "$t1" "$(ratio "$t1" "$t_find")"
  printf '%-34s %10s %8s\n' "$name, $(nproc) workers" "$tn" "$(ratio "$tn" "$t_find")"
  tp1=$(QUILLET_WORKERS=1 best_of index_plain "$b")
  tp=$(best_of index_plain "$b")
  printf '%-34s %10s %8s\n' "$name, no metadata, 1 worker" "$tp1" "$(ratio "$tp1" "$t_find")"
  printf '%-34s %10s %8s\n' "$name, no metadata, $(nproc) workers" "$tp" "$(ratio "$tp" "$t_find")"
done

if [ "$have_strace" = 1 ]; then
  echo "-- system calls per file (strace -c -f, one worker)"
  calls() {
    strace -f -c -o "$work/strace.txt" "$@" >/dev/null 2>&1 </dev/null || true
    awk '$NF == "total" { print ($4 ~ /^[0-9]+$/ ? $4 : $3) }' "$work/strace.txt"
  }
  c_find=$(calls find "$lib" -printf '%s %T@ %p\n')
  printf '%-34s %8s\n' "find -printf" "$(awk -v c="$c_find" -v n="$files" 'BEGIN { printf "%.1f", c / n }')"
  for b in "${builds[@]}"; do
    c=$(QUILLET_WORKERS=1 calls "$b/quillet-invoke" index_librarian_folders "$args")
    printf '%-34s %8s\n' "$(basename "$b")" "$(awk -v c="$c" -v n="$files" 'BEGIN { printf "%.1f", c / n }')"
  done
fi
