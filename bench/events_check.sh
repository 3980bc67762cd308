# Sourced by tests/shell/smoke.sh inside its Xvfb session for bench/events.sh:
# runs bench/events.js in the real window and prints its figures.
# shellcheck shell=bash disable=SC2154
start_app "$src/bench/events.js" "const FIX = {\"folder\":\"$EVENTS_FOLDER\",\"runs\":${EVENTS_RUNS:-3},\"parts\":\"${EVENTS_PARTS:-all}\"};"
page_report 600
sed -e 's/^quillet-smoke: //' "$tmp/report-$runs.txt"
"$wm_close" "$(wait_for_window '^Quillet$' 20)" || fail "could not close the window"
wait_exit 30
