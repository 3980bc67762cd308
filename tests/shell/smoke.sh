#!/usr/bin/env bash
# Smoke test of the desktop program under Xvfb.
#
#   smoke.sh QUILLET SMOKE_APP WM_CLOSE SOURCE_DIR ARTIFACT_DIR
#
# QUILLET is the program as shipped; SMOKE_APP is the same program built with
# the QUILLET_SMOKE hook, which the shipped one lacks.
# 1. Without a display the program fails to start: exit code 101 and one line
#    on standard error.
# 2. Under Xvfb (with its own D-Bus session) it shows the page; the
#    QUILLET_SMOKE hook runs tests/shell/smoke.js inside the page (bridge,
#    commands, events, assets, policy, local files), whose result must list
#    no failures. The window is saved as ARTIFACT_DIR/window.png.
# 3. A folder dialog is opened from the page; closing the window meanwhile
#    waits for that command; once the dialog is closed (cancel), the program
#    exits with code 0.
set -u

if [ "${1:-}" = "--session" ]; then
  # ---------------------------------------------- inside Xvfb and D-Bus
  shift
  quillet=$1 wm_close=$2 tmp=$3 artifacts=$4
  log() { echo "smoke: $*"; }
  fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
  wait_for_window() {  # NAME SECONDS -> window id
    local i id
    for ((i = 0; i < $2 * 10; i++)); do
      id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
      [ -n "$id" ] && { echo "$id"; return 0; }
      sleep 0.1
    done
    return 1
  }

  # Arguments are ignored: they must change nothing.
  QUILLET_SMOKE="$tmp/smoke.js" "$quillet" --some-option extra >"$tmp/stdout.txt" 2>"$tmp/stderr.txt" &
  pid=$!
  for ((i = 0; i < 900; i++)); do
    grep -q '^quillet-smoke' "$tmp/stderr.txt" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  line=$(grep -m1 '^quillet-smoke' "$tmp/stderr.txt")
  [ -n "$line" ] || { cat "$tmp/stderr.txt" >&2; fail "the page did not report (no quillet-smoke line)"; }
  echo "$line" >"$tmp/smoke-line.txt"
  case "$line" in
    'quillet-smoke: {'*'"failures":[]'*) log "page checks passed" ;;
    *) echo "$line" >&2; fail "checks inside the page failed" ;;
  esac

  win=$(wait_for_window '^Quillet$' 20) || fail "no window titled Quillet"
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
  save=$(wait_for_window '^Save loudness report$' 20) || fail "the save dialog did not open"
  sleep 0.5
  xdotool windowfocus --sync "$save" 2>/dev/null || xdotool windowfocus "$save"
  xdotool type --delay 15 "$tmp/saved/report"
  sleep 0.3
  xdotool key Return
  dialog=$(wait_for_window '^Choose a folder$' 20) || fail "the folder dialog did not open"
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
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then fail "the program did not exit after its window closed"; fi
  wait "$pid"
  rc=$?
  [ "$rc" = 0 ] || { cat "$tmp/stderr.txt" >&2; fail "exit code $rc after the window closed, expected 0"; }
  log "closed with exit code 0"
  exit 0
fi

# ------------------------------------------------------------------ outside
quillet=$1 smoke_app=$2 wm_close=$3 src=$4 artifacts=$5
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
sox -n -r 44100 -c 2 -b 16 "$media/one.wav" synth 0.2 sine 440 vol 0.5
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
    "$media/one.wav" "$media/two.wav" "$media/Kit ü #1/kick 100%.WAV" "$local_hex" "$media/notes.txt" \
    "$media/folder.wav" "$media/pipe.wav" "$media/disguised.wav" "$tmp/go.wav" "${assets%,}"
  cat "$src/tests/shell/smoke.js"
} >"$tmp/smoke.js"

# 3. The session; every wait inside has its own limit, and the whole run is
#    bounded too.
session=(bash "$0" --session "$smoke_app" "$wm_close" "$tmp" "$artifacts")
if command -v dbus-run-session >/dev/null; then session=(dbus-run-session -- "${session[@]}"); fi
timeout -k 10 240 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "${session[@]}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'Activating service' -e 'Successfully activated'
exit "${PIPESTATUS[0]}"
