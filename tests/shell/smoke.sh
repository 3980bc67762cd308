#!/usr/bin/env bash
# Checks of the desktop program in its real window under Xvfb.
#
#   smoke.sh QUILLET SMOKE_APP TOOLS_DIR SOURCE_DIR ARTIFACT_DIR [CHECK]
#
# QUILLET is the program as shipped; SMOKE_APP is the same program built with
# the QUILLET_SMOKE hook, which the shipped one lacks. TOOLS_DIR holds the
# X helpers quillet_wm_close and quillet_x_pixels.
#
# Without CHECK, the smoke test:
# 1. Without a display the program fails to start: exit code 101 and one line
#    on standard error.
# 2. Under Xvfb (with its own D-Bus session) it shows the page, never white
#    while the page loads; the
#    QUILLET_SMOKE hook runs tests/shell/smoke.js inside the page (bridge,
#    commands, events, assets, policy, local files), whose result must list
#    no failures. The window is saved as ARTIFACT_DIR/window.png.
# 3. A folder dialog is opened from the page; closing the window meanwhile
#    waits for that command; once the dialog is closed (cancel), the program
#    exits with code 0.
#
# With CHECK (a bash file), that file is sourced inside the same kind of
# session instead, with these at hand (see tests/shell/live.sh):
#   $app $wm_close $x_pixels $src $tmp $artifacts   the programs and folders
#   log TEXT / fail TEXT                             report; fail ends the check
#   start_app PAGE_JS [PRELUDE]   starts SMOKE_APP with the page script PRELUDE
#                                 + PAGE_JS; sets $pid and $app_err (stderr)
#   page_report [SECONDS]         waits for the page script's result line and
#                                 fails unless its "failures" list is empty
#   wait_for_window NAME [SECONDS]  prints the id of a visible window so named
#   wait_exit [SECONDS]           waits for the program to end; sets $rc
# Their bounds (by default 300 s for the report, 120 s for a window or the
# exit) only catch a hang: a busy machine takes its time, and speed is left
# to bench/.
# The check passes when it returns (or exits 0). Page scripts share their
# head (failures, details, $, waitFor) from tests/shell/page_kit.js, given as
# part of PRELUDE.
set -u

if [ "${1:-}" = "--session" ]; then
  # ---------------------------------------------- inside Xvfb and D-Bus
  shift
  app=$1 tools=$2 tmp=$3 artifacts=$4 src=$5 check=${6:-}
  wm_close="$tools/quillet_wm_close" x_pixels="$tools/quillet_x_pixels"
  log() { echo "smoke: $*"; }
  fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
  # Each wait below is bounded by the clock, not by a count of rounds (a
  # round itself takes long on a busy machine); a bound only catches a hang.
  wait_for_window() {  # NAME [SECONDS] -> window id
    local end=$((SECONDS + ${2:-120})) id
    while ((SECONDS < end)); do
      id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
      [ -n "$id" ] && { echo "$id"; return 0; }
      sleep 0.1
    done
    return 1
  }
  runs=0
  start_app() {  # PAGE_JS [PRELUDE] [ARGS...]
    local js=$1 prelude=${2:-}
    shift; shift || true
    runs=$((runs + 1))
    { printf '%s\n' "$prelude"; cat "$js"; } >"$tmp/page-$runs.js"
    app_err="$tmp/stderr-$runs.txt"
    QUILLET_SMOKE="$tmp/page-$runs.js" "$app" "$@" >"$tmp/stdout-$runs.txt" 2>"$app_err" &
    pid=$!
  }
  page_report() {  # [SECONDS]
    local end=$((SECONDS + ${1:-300})) line
    while ((SECONDS < end)); do
      grep -qs -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$app_err" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    line=$(grep -m1 -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$app_err")
    [ -n "$line" ] || { cat "$app_err" >&2; fail "the page did not report (no quillet-smoke line)"; }
    echo "$line" >"$tmp/report-$runs.txt"
    case "$line" in
      'quillet-smoke: {'*'"failures":[]'*) log "page checks passed" ;;
      *) echo "$line" >&2; fail "checks inside the page failed" ;;
    esac
  }
  wait_exit() {  # [SECONDS]
    local end=$((SECONDS + ${1:-120}))
    while ((SECONDS < end)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then fail "the program did not exit"; fi
    wait "$pid"
    rc=$?
  }

  if [ -n "$check" ]; then
    # shellcheck disable=SC1090
    source "$check"
    exit 0
  fi

  # Arguments are ignored: they must change nothing.
  start_app "$tmp/smoke.js" "" --some-option extra
  # First paint: from the moment the window shows, its middle is never light
  # (the window and the view have the page's background before it draws).
  first=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
  paint=$("$x_pixels" "$first" 720 600 40 25)
  if grep -q -E ' ([c-f][0-9a-f]){3}$' <<<"$paint"; then echo "$paint" >&2; fail "the window showed white before the page"; fi
  log "first paint: $(awk '{ print $2 }' <<<"$paint" | uniq | tr '\n' ' ')"
  page_report
  win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
  size=$(xwininfo -id "$win" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  [ "$size" = "1440x900" ] || fail "window size is $size, expected 1440x900"
  if command -v xprop >/dev/null; then
    xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 1024 by 640' ||
      fail "the window does not ask for a minimum size of 1024 by 640"
  fi
  sleep 1
  import -window root "$artifacts/window.png" || fail "screenshot failed"
  log "screenshot saved as $artifacts/window.png"

  : >"$tmp/go.wav"
  save=$(wait_for_window '^Save loudness report$') || fail "the save dialog did not open"
  sleep 0.5
  xdotool windowfocus --sync "$save" 2>/dev/null || xdotool windowfocus "$save"
  xdotool type --delay 15 "$tmp/saved/report"
  sleep 0.3
  xdotool key Return
  dialog=$(wait_for_window '^Choose a folder$') || fail "the folder dialog did not open"
  grep -q "\"loudness_folder\": \"$tmp/saved/report.csv\"" "$tmp/config/Quillet/app_settings.json" || {
    cat "$tmp/config/Quillet/app_settings.json" >&2
    fail "the save dialog did not answer the typed name with .csv added"
  }
  log "save dialog answered $tmp/saved/report.csv"
  sleep 0.5
  import -window root "$artifacts/dialog.png" || true
  "$wm_close" "$win" || fail "could not ask the window to close"
  sleep 1.5
  kill -0 "$pid" 2>/dev/null || fail "the window closed while a command was still running"
  "$wm_close" "$dialog" || fail "could not close the dialog"
  wait_exit
  [ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
  log "closed with exit code 0"
  exit 0
fi

# ------------------------------------------------------------------ outside
quillet=$1 smoke_app=$2 tools=$3 src=$4 artifacts=$5 check=${6:-}
[ -z "$check" ] || check=$(realpath "$check")
for tool in xvfb-run xdotool xwininfo import sox od sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    # In CI a missing tool means the install script missed it: fail loudly.
    if [ -n "${CI:-}" ]; then echo "FAIL: $tool is not installed"; exit 1; fi
    echo "SKIP: $tool is not installed"; exit 77
  fi
done
mkdir -p "$artifacts"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillet-smoke-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GTK_A11Y=none NO_AT_BRIDGE=1
unset QUILLET_SMOKE

session=(bash "$0" --session "$smoke_app" "$tools" "$tmp" "$artifacts" "$src" "$check")
if command -v dbus-run-session >/dev/null; then session=(dbus-run-session -- "${session[@]}"); fi
run_session() {
  timeout -k 10 "$1" xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "${session[@]}" 2>&1 |
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'Activating service' -e 'Successfully activated'
  exit "${PIPESTATUS[0]}"
}
# The whole session is bounded too, above the waits inside it (the ctest
# TIMEOUT of the check, in tests.cmake, is above this; a check that needs
# longer sets QUILLET_CHECK_SECONDS).
[ -z "$check" ] || run_session "${QUILLET_CHECK_SECONDS:-900}"

# 1. No display: start-up fails with 101 and one line.
env -u DISPLAY -u WAYLAND_DISPLAY "$quillet" >/dev/null 2>"$tmp/nodisplay.txt"
rc=$?
lines=$(wc -l <"$tmp/nodisplay.txt")
if [ "$rc" != 101 ] || [ "$lines" != 1 ]; then
  cat "$tmp/nodisplay.txt" >&2
  echo "FAIL: without a display: exit code $rc and $lines line(s) on stderr, expected 101 and 1" >&2
  exit 1
fi
echo "smoke: no display -> 101: $(cat "$tmp/nodisplay.txt")"
if grep -q QUILLET_SMOKE "$quillet"; then
  echo "FAIL: the shipped program carries the smoke-test hook" >&2
  exit 1
fi

# 2. Fixtures and the page script.
media="$tmp/media"
mkdir -p "$media/Kit ü #1" "$media/folder.wav" "$tmp/saved"
sox -n -r 44100 -c 2 -b 16 "$media/it's one.wav" synth 0.2 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$media/two.wav" synth 0.3 sine 220 vol 0.5
head -c 64 /dev/urandom >"$media/Kit ü #1/kick 100%.WAV"
echo "not audio" >"$media/notes.txt"
mkfifo "$media/pipe.wav"
ln -s "$media/notes.txt" "$media/disguised.wav"
local_hex=$(od -An -v -tx1 "$media/Kit ü #1/kick 100%.WAV" | tr -d ' \n')
assets=""
for key in /index.html /styles.css /js/app.js /js/api.js /js/lib-player.js /js/theme-presets.js; do
  if [ -f "$src/web$key" ]; then digest=$(sha256sum <"$src/web$key" | cut -d' ' -f1)
  else digest=$(printf '' | sha256sum | cut -d' ' -f1); fi
  assets="$assets\"$key\":\"$digest\","
done
{
  printf 'const FIX = {"wavs":["%s","%s"],"local_wav":"%s","local_hex":"%s","text_file":"%s","wav_folder":"%s","fifo":"%s","disguised":"%s","go":"%s","assets":{%s}};\n' \
    "$media/it's one.wav" "$media/two.wav" "$media/Kit ü #1/kick 100%.WAV" "$local_hex" "$media/notes.txt" \
    "$media/folder.wav" "$media/pipe.wav" "$media/disguised.wav" "$tmp/go.wav" "${assets%,}"
  cat "$src/tests/shell/smoke.js"
} >"$tmp/smoke.js"

# 3. The session; every wait inside has its own limit, and the whole run is
#    bounded too.
run_session 900
