#!/usr/bin/env bash
# The librarian over a generated library of 100,000 small files (name twins,
# content twins and files that are both), against the tools a user would
# reach for instead:
#  1. indexing without hashing against `find -printf '%s %T@ %p'` (the walk
#     with sizes and times);
#  2. indexing with content hashing against `jdupes -r`; the two sets of
#     content-duplicate paths must be equal;
#     and the same with one worker (QUILLET_WORKERS=1) against all cores;
#  3. indexing with audio metadata, for scale, one worker against all;
#  4. recommend_style over that index, from the index's JSON text to the
#     reply's, for each shipped style.
# Prints the best wall time of several runs and the ratios (quillet / other;
# below 1 means quillet is faster). Every event is built, as for the page.
#
#   LIBRARIAN_BENCH_FILES   number of files (default 100000)
#   LIBRARIAN_BENCH_RUNS    runs per measurement, the best counts (default 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
driver="$build/librarian_driver"
files="${LIBRARIAN_BENCH_FILES:-100000}"
runs="${LIBRARIAN_BENCH_RUNS:-3}"

if [ ! -x "$driver" ]; then
  echo "librarian.sh: $driver is not built (cmake --build $build --target benchmarks)" >&2
  exit 1
fi
for tool in find jdupes; do
  command -v "$tool" >/dev/null || { echo "librarian.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/quillet-bench-librarian-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# shellcheck source-path=SCRIPTDIR source=timing.bash
. "$here/timing.bash"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

lib="$work/Samples"
"$driver" generate "$lib" "$files"
echo "== $files files, $(du -sh "$lib" | cut -f1) on disk (best of $runs)"

# Warm the cache once so every contender reads from memory.
find "$lib" -printf '%s %T@ %p\n' >/dev/null

t_find=$(best_of find "$lib" -printf '%s %T@ %p\n')
t_walk=$(best_of "$driver" index "$lib")
# The driver's own split: the indexing, and the indexing with the reply's JSON.
split=$("$driver" index "$lib" 2>&1 >/dev/null | sed 's/.*, \([0-9.]* s (.*)\)$/\1/')
printf '%-40s %8s s\n' "find -printf '%s %T@ %p'" "$t_find"
printf '%-40s %8s s   ratio %s (goal <= 1.5)\n' "index, no hashing, no metadata" "$t_walk" "$(ratio "$t_walk" "$t_find")"
echo "  one run inside the driver: $split"
t_warm=$("$driver" index "$lib" --warm)
printf '%-40s %8s s   ratio %s\n' "  the same, warm heap (best of 3 in one process)" "$t_warm" "$(ratio "$t_warm" "$t_find")"

t_jdupes=$(best_of jdupes -r -q "$lib")
t_hash=$(best_of "$driver" index "$lib" --hash)
printf '%-40s %8s s\n' "jdupes -r" "$t_jdupes"
printf '%-40s %8s s   ratio %s (goal < 1)\n' "index with content hashing" "$t_hash" "$(ratio "$t_hash" "$t_jdupes")"
t_hwarm=$("$driver" index "$lib" --hash --warm)
printf '%-40s %8s s   ratio %s\n' "  the same, warm heap (best of 3 in one process)" "$t_hwarm" "$(ratio "$t_hwarm" "$t_jdupes")"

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

# The hashing step on every core against one worker (QUILLET_WORKERS=1).
t_hash1=$(QUILLET_WORKERS=1 best_of "$driver" index "$lib" --hash)
printf '%-40s %8s s\n' "index with hashing, one worker" "$t_hash1"
printf '%-40s %8s s   speed-up %s (%s usable cores)\n' "index with hashing, all workers" "$t_hash" \
  "$(ratio "$t_hash1" "$t_hash")" "$(nproc)"

t_meta=$(best_of "$driver" index "$lib" --meta)
t_meta1=$(QUILLET_WORKERS=1 best_of "$driver" index "$lib" --meta)
printf '%-40s %8s s\n' "index with audio metadata, one worker" "$t_meta1"
printf '%-40s %8s s   speed-up %s\n' "index with audio metadata, all workers" "$t_meta" "$(ratio "$t_meta1" "$t_meta")"

echo "== recommend_style over that index (decode of the index argument included)"
"$driver" picks "$lib" 2>/dev/null
