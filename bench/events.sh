#!/usr/bin/env bash
# Progress events into the real page, under Xvfb (the test build of the
# program, whose "smoke_event_stream" command emits them):
#   - events per second delivered into the page, and events per script;
#   - a library-scan-like walk of 100,000 files with two "librarian-progress"
#     events per file, timed from the page's call to its reply, with the
#     events delivered and with no listener: the share of the wall time that
#     delivery adds;
#   - the longest stall of the window's main loop (the longest gap between
#     ticks of a 1 ms timeout there) while a 35 MB reply enters the page.
# EVENTS_PARTS=reply runs only the last.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
app="$build/tests/quillet_smoke_app"
if [ ! -x "$app" ] || [ ! -x "$build/window_tools/quillet_x_pixels" ]; then
  echo "events.sh: $app or the window tools are not built (cmake --build $build)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/quillet-bench-events-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Samples"
if [ "${EVENTS_PARTS:-all}" != reply ]; then
  for d in $(seq 0 99); do
    mkdir "$work/Samples/Pack $d"
    (cd "$work/Samples/Pack $d" && seq -f "Kick %05g.wav" 0 999 | xargs -d '\n' touch)
  done
fi
EVENTS_FOLDER="$work/Samples" EVENTS_PARTS="${EVENTS_PARTS:-all}" EVENTS_RUNS="${EVENTS_RUNS:-3}" \
  bash "$here/../tests/shell/smoke.sh" "$build/quillet" "$app" "$build/window_tools" "$here/.." \
  "$work/artifacts" "$here/events_check.sh"
