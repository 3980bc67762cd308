#!/usr/bin/env bash
# The JSON layer on a 100,000-entry library manifest, next to Python's json
# module on the same text: parse, compact write and pretty write in MB/s.
set -euo pipefail
build="${QUILLET_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}"
bench="$build/json_bench"
if [ ! -x "$bench" ]; then
  echo "json.sh: $bench is missing; build it with: cmake --build $build --target json_bench" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bench" --dump-doc="$work/manifest.json"

echo "-- python3 json (reference), same document"
python3 - "$work/manifest.json" <<'EOF'
import json, sys, time

def best(fn, runs=5):
    t = float("inf")
    for _ in range(runs):
        s = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - s)
    return t, out

raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-8")
mb = 1e6
t, doc = best(lambda: json.loads(raw))
print(f"json.loads (pretty text, {len(raw)/mb:.1f} MB): {len(raw)/mb/t:8.1f} MB/s  ({t*1000:.0f} ms)")
t, out = best(lambda: json.dumps(doc, separators=(",", ":"), ensure_ascii=False))
n = len(out.encode("utf-8"))
print(f"json.dumps compact ({n/mb:.1f} MB):        {n/mb/t:8.1f} MB/s  ({t*1000:.0f} ms)")
t, out = best(lambda: json.dumps(doc, indent=2, ensure_ascii=False))
n = len(out.encode("utf-8"))
print(f"json.dumps indent=2 ({n/mb:.1f} MB):       {n/mb/t:8.1f} MB/s  ({t*1000:.0f} ms)")
EOF

echo "-- quillet json (bytes_per_second: M/s = MiB/s)"
"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^document|_median'
