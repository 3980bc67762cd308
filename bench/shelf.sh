#!/usr/bin/env bash
# VST3 scan over 2,000 generated bundles (bench/shelf_bench.cpp): half with
# moduleinfo.json, half with only a version resource in their module.
# items_per_second is bundles per second. For scale, find(1) listing the same
# kind of tree for *.vst3 and the driver's whole scan_vst3_paths command.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
bench="$build/shelf_bench"

if [ ! -x "$bench" ]; then
  echo "shelf.sh: $bench is not built (cmake --build $build --target benchmarks)" >&2
  exit 1
fi
work="$(mktemp -d /tmp/quillet-bench-shelf-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The module image: a DLL holding only a version resource.
cat >"$work/v.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 2,4,0,0
PRODUCTVERSION 2,4,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Bench Audio"
      VALUE "FileDescription", "Bench plug-in"
      VALUE "FileVersion", "2.4.0.0"
      VALUE "LegalCopyright", "(c) Bench Audio"
      VALUE "ProductName", "Bench"
      VALUE "ProductVersion", "2.4.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
(cd "$work" && x86_64-w64-mingw32-windres --preprocessor=cpp v.rc -O coff -o v.o &&
 x86_64-w64-mingw32-ld --dll -e 0 -o v.dll v.o)
QUILLET_BENCH_DLL="$work/v.dll" "$bench" --benchmark_counters_tabular=true

# The same layout for find(1) and the driver.
for i in $(seq 0 1999); do
  b="$work/tree/Vendor $((i % 40))/Plugin $i.vst3"
  mkdir -p "$b/Contents/x86_64-win"
  if [ $((i % 2)) -eq 0 ]; then
    mkdir -p "$b/Contents/Resources"
    printf '{"Vendor":"Vendor %d","Version":"1.0"}' "$((i % 40))" >"$b/Contents/Resources/moduleinfo.json"
  else
    cp "$work/v.dll" "$b/Contents/x86_64-win/Plugin $i.vst3"
  fi
done
find "$work/tree" -name '*.vst3' >/dev/null  # warm the cache
runs=5
# shellcheck source=bench/timing.bash
source "$here/timing.bash"
echo "find -name '*.vst3' over 2,000 bundles (listing only): $(best_of find "$work/tree" -name '*.vst3' -prune) s"
echo "quillet-invoke scan_vst3_paths over the same bundles (scan + cache + reply): $(best_of env XDG_CONFIG_HOME="$work/cfg" "$build/quillet-invoke" scan_vst3_paths "{\"paths\": [\"$work/tree\"]}") s"
