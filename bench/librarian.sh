#!/usr/bin/env bash
# The librarian over generated libraries, against the tools a user would
# reach for instead:
#  1. a sample library (default 100,000 files of 2-400 KB in 2,800 folders:
#     5% exact copies, 10% names repeated in other folders, 2% sharing the
#     first 16 KB of another file of their size), warm cache and, when the
#     page cache can be dropped (root), cold:
#     - indexing without hashing (quillet-invoke, events and reply written)
#       against `find -printf '%s %T@ %p'` (the walk with sizes and times);
#     - indexing with content hashing against jdupes, fdupes and rmlint; the
#       content-duplicate paths must equal jdupes';
#     each at one worker (QUILLET_WORKERS=1) and all;
#  2. indexing with audio metadata, for scale, one worker against all;
#  3. recommend_style over that index, for each shipped style;
#  4. a large library (default 1,000,000 small files in 5,000 folders)
#     without hashing against find: the cost per file must not grow;
#  5. indexing with audio metadata, one worker against all, on real audio
#     (default 3,000 distinct short sounds: 16- and 24-bit WAV, AIFF, FLAC
#     and MP3, made by the driver, flac and lame) and on files with audio
#     names that hold no audio (default 6,000: each goes on to the decoders),
#     against reading the first 16 KiB of every file (`find -exec head -c
#     16384 {} +`); the replies of one worker and all (and of the build
#     before, when given) must be the same bytes.
# Prints the median wall time, CPU time, peak resident memory and minor page faults of
# several runs and the ratios (quillet / other; below 1 means quillet is
# faster), and the load average, since the machine may be shared.
#
#   LIBRARIAN_BENCH_FILES        files of the sample library (default 100000, 0 skips 1-3)
#   LIBRARIAN_BENCH_FOLDERS      its folders (default 2800)
#   LIBRARIAN_BENCH_BIG_FILES    files of the large library (default 1000000, 0 skips it)
#   LIBRARIAN_BENCH_BIG_FOLDERS  its folders (default 5000)
#   LIBRARIAN_BENCH_AUDIO_FILES  real audio files of 5 (default 3000, 0 skips them)
#   LIBRARIAN_BENCH_NOAUDIO_FILES  files with audio names of 5 (default 6000, 0 skips them)
#   LIBRARIAN_BENCH_RUNS         runs per measurement, the median counts (default 5)
#   LIBRARIAN_BENCH_COLD         1: also with a cold cache, 0: never (default: when root)
#   QUILLET_BUILD_BEFORE         another build folder (say of the main branch):
#                                its quillet-invoke is measured beside, as "before"
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
driver="$build/librarian_driver"
invoke="$build/quillet-invoke"
files="${LIBRARIAN_BENCH_FILES:-100000}"
folders="${LIBRARIAN_BENCH_FOLDERS:-2800}"
big_files="${LIBRARIAN_BENCH_BIG_FILES:-1000000}"
big_folders="${LIBRARIAN_BENCH_BIG_FOLDERS:-5000}"
audio_files="${LIBRARIAN_BENCH_AUDIO_FILES:-3000}"
noaudio_files="${LIBRARIAN_BENCH_NOAUDIO_FILES:-6000}"
runs="${LIBRARIAN_BENCH_RUNS:-5}"
cold="${LIBRARIAN_BENCH_COLD:-auto}"

for exe in "$driver" "$invoke"; do
  if [ ! -x "$exe" ]; then
    echo "librarian.sh: $exe is not built (cmake --build $build --target benchmarks quillet-invoke)" >&2
    exit 1
  fi
done
for tool in find head jdupes fdupes rmlint flac lame /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "librarian.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
if [ "$cold" = auto ]; then
  cold=0
  if [ -w /proc/sys/vm/drop_caches ] && sync && echo 1 >/proc/sys/vm/drop_caches 2>/dev/null; then cold=1; fi
fi

work="$(mktemp -d /tmp/quillet-bench-librarian-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

# One run of COMMAND under time(1), its "wall peak-KB minor-faults cpu"
# appended to FILE: one_run MODE FILE COMMAND...
one_run() {
  local mode="$1" file="$2"
  shift 2
  if [ "$mode" = cold ]; then drop_caches; fi
  /usr/bin/time -f '%e %M %R %U %S' -o "$work/one" "$@" >/dev/null 2>&1 </dev/null || true
  tail -1 "$work/one" | awk '{ print $1, $2, $3, $4 + $5 }' >>"$file"
}

# Sets $m_time (s), $m_rss (MB), $m_faults and $m_cpu (user + system s) to
# the medians of FILE.
medians_of() {
  m_time=$(cut -d' ' -f1 <"$1" | median)
  m_rss=$(cut -d' ' -f2 <"$1" | median | awk '{ printf "%.0f", $1 / 1024 }')
  m_faults=$(cut -d' ' -f3 <"$1" | median)
  m_cpu=$(cut -d' ' -f4 <"$1" | median)
}

print_row() { printf '  %-40s %7.2f s %7.2f s cpu %6s MB %9s faults\n' "$1" "$m_time" "$m_cpu" "$m_rss" "$m_faults"; }

# row MODE LABEL COMMAND...: $runs runs (MODE warm or cold: the page cache
# dropped before each run), the medians printed; $m_time stays set.
row() {
  local mode="$1" label="$2" i
  shift 2
  : >"$work/times"
  for ((i = 0; i < runs; i++)); do one_run "$mode" "$work/times" "$@"; done
  medians_of "$work/times"
  print_row "$label"
}

# qrow MODE LABEL ARGS...: a row of quillet-invoke with ARGS and, when
# QUILLET_BUILD_BEFORE is given, one of its quillet-invoke, their runs taken
# in turns so both see the same load; $m_time is this build's.
qrow() {
  local mode="$1" label="$2" i t
  shift 2
  if [ -z "${QUILLET_BUILD_BEFORE:-}" ]; then
    row "$mode" "$label" "$invoke" "$@"
    return
  fi
  : >"$work/before"
  : >"$work/after"
  for ((i = 0; i < runs; i++)); do
    one_run "$mode" "$work/before" "$QUILLET_BUILD_BEFORE/quillet-invoke" "$@"
    one_run "$mode" "$work/after" "$invoke" "$@"
  done
  medians_of "$work/before"
  print_row "$label (before)"
  t=$m_time
  medians_of "$work/after"
  print_row "$label"
  echo "    before / after $(ratio "$t" "$m_time")"
}

index_args() { printf '{"folders":[%s],"hashDuplicates":%s,"analyzeAudioMetadata":false}' "\"$1\"" "$2"; }

t_small_index=0
t_small_find=0
if [ "$files" -gt 0 ]; then
lib="$work/Samples"
"$driver" samples "$lib" "$files" "$folders"
echo "== $files files in $folders folders, $(du -sh "$lib" | cut -f1) on disk; median of $runs runs"
echo "   $(nproc) usable cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
find "$lib" -printf '%s %T@ %p\n' >/dev/null  # warm the cache once

modes=(warm)
if [ "$cold" = 1 ]; then modes+=(cold); else echo "   (no cold-cache runs: turned off, or the page cache cannot be dropped without root)"; fi
for mode in "${modes[@]}"; do
  echo "-- $mode cache"
  row "$mode" "find -printf '%s %T@ %p'" find "$lib" -printf '%s %T@ %p\n'
  t_find=$m_time
  qrow "$mode" "index, no hashing, all workers" index_librarian_folders "$(index_args "$lib" false)"
  echo "    ratio to find $(ratio "$m_time" "$t_find") (goal <= 1); peak goal < 150 MB"
  if [ "$mode" = warm ]; then t_small_index=$m_time; fi
  QUILLET_WORKERS=1 qrow "$mode" "index, no hashing, one worker" index_librarian_folders \
    "$(index_args "$lib" false)"
  row "$mode" "jdupes -r -q" jdupes -r -q "$lib"
  t_jdupes=$m_time
  row "$mode" "fdupes -r -q" fdupes -r -q "$lib"
  row "$mode" "rmlint -T df" rmlint -T df -o fdupes:/dev/null "$lib"
  qrow "$mode" "index with hashing, all workers" index_librarian_folders "$(index_args "$lib" true)"
  echo "    ratio to jdupes $(ratio "$m_time" "$t_jdupes") (goal <= 0.5)"
  QUILLET_WORKERS=1 qrow "$mode" "index with hashing, one worker" index_librarian_folders \
    "$(index_args "$lib" true)"
done

# The same duplicate sets: every path in a jdupes group, against every
# entry marked as a content duplicate.
jdupes -r -q "$lib" | sed '/^$/d' | sort >"$work/jdupes.txt"
"$driver" index "$lib" --hash --dups 2>/dev/null | sort >"$work/quillet.txt"
if cmp -s "$work/jdupes.txt" "$work/quillet.txt"; then
  echo "content duplicates agree with jdupes: $(wc -l <"$work/quillet.txt") paths"
else
  echo "content duplicates DIFFER from jdupes:" >&2
  diff "$work/jdupes.txt" "$work/quillet.txt" | head -20 >&2
  exit 1
fi
echo "  one run inside the driver (no hashing): $("$driver" index "$lib" 2>&1 >/dev/null)"

echo "-- audio metadata (these files are not real audio: headers are only sniffed)"
row warm "index with audio metadata, all workers" "$driver" index "$lib" --meta
t_meta=$m_time
QUILLET_WORKERS=1 row warm "index with audio metadata, one worker" "$driver" index "$lib" --meta
echo "    speed-up $(ratio "$m_time" "$t_meta")"

echo "== recommend_style over that index (decode of the index argument included)"
"$driver" picks "$lib" 2>/dev/null
t_small_find=$t_find
rm -rf "$lib"
fi

if [ "$big_files" -gt 0 ]; then
  big="$work/Big"
  "$driver" samples "$big" "$big_files" "$big_folders" small
  echo "== $big_files files of 64-2047 bytes in $big_folders folders; median of $runs runs, warm cache"
  echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  find "$big" -printf '%s %T@ %p\n' >/dev/null
  row warm "find -printf '%s %T@ %p'" find "$big" -printf '%s %T@ %p\n'
  t_find=$m_time
  qrow warm "index, no hashing, all workers" index_librarian_folders "$(index_args "$big" false)"
  echo "    ratio to find $(ratio "$m_time" "$t_find") (goal <= 1); peak goal < 700 MB"
  if [ "$files" -gt 0 ]; then
    echo "    time grew $(ratio "$m_time" "$t_small_index")x (find's $(ratio "$t_find" "$t_small_find")x)" \
      "for $(ratio "$big_files" "$files")x the files"
  fi
  QUILLET_WORKERS=1 qrow warm "index, no hashing, one worker" index_librarian_folders \
    "$(index_args "$big" false)"
  echo "  reply and events: $("$invoke" index_librarian_folders "$(index_args "$big" false)" | wc -c) bytes"
  rm -rf "$big"
fi

# timed FILE COMMAND...: appends the wall and CPU seconds of one run of
# COMMAND to FILE. These runs take tenths of a second, too short for
# time(1)'s hundredths and for a helper process of its own beside each: the
# wall time comes from the shell's clock in microseconds, the CPU time from
# its children's times before and after.
timed() {
  local file="$1" t0 t1
  shift
  times >"$work/times-0"
  t0=${EPOCHREALTIME/[^0-9]/}
  "$@" >/dev/null 2>&1 </dev/null || true
  t1=${EPOCHREALTIME/[^0-9]/}
  times >"$work/times-1"
  # `times` prints the shell's own and then its children's "XmY.YYYs" pair.
  awk -v w=$((t1 - t0)) 'function s(t) { sub(/s$/, "", t); split(t, p, "m"); return p[1] * 60 + p[2] }
    FNR == 2 { c[FILENAME] = s($1) + s($2) }
    END { printf "%.4f %.3f\n", w / 1e6, c[ARGV[2]] - c[ARGV[1]] }' "$work/times-0" "$work/times-1" >>"$file"
}

# meta_row LABEL FILE: the medians of FILE; sets $m_time.
meta_row() {
  m_time=$(cut -d' ' -f1 <"$2" | median)
  printf '  %-44s %7.3f s %7.3f s cpu\n' "$1" "$m_time" "$(cut -d' ' -f2 <"$2" | median)"
}

# meta_rows LABEL FOLDER: section 5 over one library. The commands run in
# turns, round after round, so that all of them see the same load.
meta_rows() {
  local label="$1" lib="$2" args i t_head t_one t_all
  args="{\"folders\":[\"$lib\"],\"analyzeAudioMetadata\":true}"
  echo "== $label: $(find "$lib" -type f | wc -l) files in $(find "$lib" -mindepth 1 -type d | wc -l) folders," \
    "$(du -sh "$lib" | cut -f1); median of $runs runs, warm cache"
  echo "   $(nproc) usable cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  find "$lib" -type f -exec head -c 16384 {} + >/dev/null  # warm the cache once
  rm -f "$work"/m-*
  for ((i = 0; i < runs; i++)); do
    timed "$work/m-head" find "$lib" -type f -exec head -c 16384 {} +
    QUILLET_WORKERS=1 timed "$work/m-one" "$invoke" index_librarian_folders "$args"
    timed "$work/m-all" "$invoke" index_librarian_folders "$args"
    if [ -n "${QUILLET_BUILD_BEFORE:-}" ]; then
      QUILLET_WORKERS=1 timed "$work/m-one-before" "$QUILLET_BUILD_BEFORE/quillet-invoke" index_librarian_folders "$args"
      timed "$work/m-all-before" "$QUILLET_BUILD_BEFORE/quillet-invoke" index_librarian_folders "$args"
    fi
  done
  meta_row "find -exec head -c 16384 {} +" "$work/m-head"
  t_head=$m_time
  if [ -n "${QUILLET_BUILD_BEFORE:-}" ]; then
    meta_row "index with metadata, one worker (before)" "$work/m-one-before"
    meta_row "index with metadata, all workers (before)" "$work/m-all-before"
    echo "    before: all workers / one $(ratio "$m_time" "$(cut -d' ' -f1 <"$work/m-one-before" | median)")"
  fi
  meta_row "index with metadata, one worker" "$work/m-one"
  t_one=$m_time
  meta_row "index with metadata, all workers" "$work/m-all"
  t_all=$m_time
  echo "    all workers / one $(ratio "$t_all" "$t_one") (goal <= 0.6);" \
    "all workers / head $(ratio "$t_all" "$t_head") (goal <= 1.5)"
  # The window is a long-lived process: its runs pay no start-up. The same
  # work inside one process, events built and dropped, best of three.
  local in_one in_all
  in_one=$(QUILLET_WORKERS=1 "$driver" index "$lib" --meta --warm 2>/dev/null)
  in_all=$("$driver" index "$lib" --meta --warm 2>/dev/null)
  echo "  inside one process: one worker $in_one s, all workers $in_all s, all / one $(ratio "$in_all" "$in_one")"
  if [ -n "${QUILLET_BUILD_BEFORE:-}" ] && [ -x "$QUILLET_BUILD_BEFORE/librarian_driver" ]; then
    in_one=$(QUILLET_WORKERS=1 "$QUILLET_BUILD_BEFORE/librarian_driver" index "$lib" --meta --warm 2>/dev/null)
    in_all=$("$QUILLET_BUILD_BEFORE/librarian_driver" index "$lib" --meta --warm 2>/dev/null)
    echo "  inside one process (before): one worker $in_one s, all workers $in_all s," \
      "all / one $(ratio "$in_all" "$in_one")"
  fi
  # The same events and reply from one worker and from all, and from the
  # build before.
  QUILLET_WORKERS=1 "$invoke" index_librarian_folders "$args" >"$work/one.txt" 2>&1 </dev/null
  "$invoke" index_librarian_folders "$args" >"$work/all.txt" 2>&1 </dev/null
  if ! cmp -s "$work/one.txt" "$work/all.txt"; then
    echo "librarian.sh: one worker and all workers give different output" >&2
    exit 1
  fi
  if [ -n "${QUILLET_BUILD_BEFORE:-}" ]; then
    "$QUILLET_BUILD_BEFORE/quillet-invoke" index_librarian_folders "$args" >"$work/before.txt" 2>&1 </dev/null
    if ! cmp -s "$work/before.txt" "$work/all.txt"; then
      echo "librarian.sh: the build before gives different output" >&2
      exit 1
    fi
  fi
  echo "  events and reply the same bytes for one worker and all${QUILLET_BUILD_BEFORE:+ and the build before}:" \
    "$(wc -c <"$work/all.txt") bytes, $(grep -o '"duration_ms":[0-9]' "$work/all.txt" | wc -l) lengths found"
}

if [ "$audio_files" -gt 0 ] || [ "$noaudio_files" -gt 0 ]; then
  # What every quillet-invoke run pays before any file: loading its
  # libraries, reading its arguments.
  mkdir -p "$work/Empty"
  echo "== start-up: quillet-invoke over an empty folder; median of $runs runs"
  rm -f "$work/m-empty"
  for ((i = 0; i < runs; i++)); do
    timed "$work/m-empty" "$invoke" index_librarian_folders "{\"folders\":[\"$work/Empty\"],\"analyzeAudioMetadata\":true}"
  done
  meta_row "index with metadata, no files" "$work/m-empty"
fi

if [ "$audio_files" -gt 0 ]; then
  audio="$work/Audio"
  "$driver" audio "$audio" "$audio_files" >"$work/to-encode.txt"
  # The driver writes WAV and AIFF itself; FLAC and MP3 come from the tools.
  grep '^flac ' "$work/to-encode.txt" | cut -c6- | tr '\n' '\0' |
    xargs -0 -r -P "$(nproc)" -n 50 flac -s -f --delete-input-file
  grep '^mp3 ' "$work/to-encode.txt" | cut -c5- | tr '\n' '\0' |
    xargs -0 -r -P "$(nproc)" -I{} sh -c 'lame --silent -b 160 "$1" "${1%.wav}.mp3" && rm "$1"' _ {}
  meta_rows "$audio_files real audio files (WAV 16/24-bit, AIFF, FLAC, MP3)" "$audio"
  rm -rf "$audio"
fi

if [ "$noaudio_files" -gt 0 ]; then
  noaudio="$work/NoAudio"
  "$driver" samples "$noaudio" "$noaudio_files" 60 noaudio
  meta_rows "$noaudio_files files with audio names that hold no audio" "$noaudio"
  rm -rf "$noaudio"
fi
