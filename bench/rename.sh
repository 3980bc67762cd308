#!/usr/bin/env bash
# Rename planning over 100,000 generated sample names (bench/rename_bench.cpp):
# the rewrite alone, the bare recursive listing (the floor any tool pays to
# walk the tree), and the whole plan. items_per_second is names per second.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
bench="$build/rename_bench"

if [ ! -x "$bench" ]; then
  echo "rename.sh: $bench is not built (cmake --build $build --target benchmarks)" >&2
  exit 1
fi
"$bench" --benchmark_counters_tabular=true

# The same folder walked by find(1), for scale.
work="$(mktemp -d /tmp/quillet-bench-rename-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Samples"
for d in $(seq 0 99); do
  mkdir "$work/Samples/Pack $d"
  (cd "$work/Samples/Pack $d" && seq -f "Kick %05g.wav" 0 999 | xargs -d '\n' touch)
done
start=$(date +%s.%N)
find "$work/Samples" -type f -name '*.wav' | wc -l >/dev/null
end=$(date +%s.%N)
echo "find over 100,000 files: $(echo "$end - $start" | bc) s"
start=$(date +%s.%N)
XDG_CONFIG_HOME="$work/cfg" "$build/quillet-invoke" preview_renames_folder \
  "{\"folder\": \"$work/Samples\"}" >/dev/null
end=$(date +%s.%N)
echo "quillet-invoke preview_renames_folder over the same files (plan + JSON reply): $(echo "$end - $start" | bc) s"
