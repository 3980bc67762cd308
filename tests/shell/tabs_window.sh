#!/usr/bin/env bash
# The tabs' main flows once in the real window under Xvfb.
#
#   tabs_window.sh SMOKE_APP WM_CLOSE SOURCE_DIR ARTIFACT_DIR
#
# SMOKE_APP is the program built with the QUILLET_SMOKE hook. The data folder
# is prepared so that the Loudness tab and the shelf restore fixture folders;
# tests/shell/tabs_window.js then clicks Analyze folder and checks the results
# table, and clicks Scan on the Plugin shelf and checks the plug-in table. The
# window is saved as ARTIFACT_DIR/window-tabs.png and closed; the program must
# exit with code 0.
set -u

if [ "${1:-}" = "--session" ]; then
  # ---------------------------------------------- inside Xvfb and D-Bus
  shift
  app=$1 wm_close=$2 tmp=$3 artifacts=$4
  fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
  QUILLET_SMOKE="$tmp/tabs.js" "$app" >"$tmp/stdout.txt" 2>"$tmp/stderr.txt" &
  pid=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q '^quillet-smoke' "$tmp/stderr.txt" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  line=$(grep -m1 '^quillet-smoke' "$tmp/stderr.txt")
  [ -n "$line" ] || { cat "$tmp/stderr.txt" >&2; fail "the page did not report (no quillet-smoke line)"; }
  case "$line" in
    'quillet-smoke: {'*'"failures":[]'*) echo "tabs: page checks passed" ;;
    *) echo "$line" >&2; fail "checks inside the page failed" ;;
  esac
  win=$(xdotool search --onlyvisible --name '^Quillet$' 2>/dev/null | head -n1)
  [ -n "$win" ] || fail "no window titled Quillet"
  sleep 0.5
  import -window root "$artifacts/window-tabs.png" || fail "screenshot failed"
  echo "tabs: screenshot saved as $artifacts/window-tabs.png"
  "$wm_close" "$win" || fail "could not ask the window to close"
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the program did not exit after its window closed"
  wait "$pid"
  rc=$?
  [ "$rc" = 0 ] || { cat "$tmp/stderr.txt" >&2; fail "exit code $rc after the window closed, expected 0"; }
  exit 0
fi

# ------------------------------------------------------------------ outside
app=$1 wm_close=$2 src=$3 artifacts=$4
for tool in xvfb-run xdotool import sox; do
  if ! command -v "$tool" >/dev/null; then
    if [ -n "${CI:-}" ]; then echo "FAIL: $tool is not installed"; exit 1; fi
    echo "SKIP: $tool is not installed"; exit 77
  fi
done
mkdir -p "$artifacts"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillet-tabs-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GTK_A11Y=none NO_AT_BRIDGE=1
unset QUILLET_SMOKE

# Loudness: a folder of three files, restored from the settings at start.
loud="$tmp/media/Loud & clear"
mkdir -p "$loud/sub" "$XDG_CONFIG_HOME/Quillet"
sox -n -r 44100 -c 2 -b 16 "$loud/hot.wav" synth 1 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$loud/quiet.wav" synth 1 sine 440 vol 0.2158
sox -n -r 48000 -c 1 -b 24 "$loud/sub/deep.flac" synth 1 sine 220 vol 0.3
json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
printf '{"remember_tool_folders": true, "loudness_folder": %s}\n' "$(json_text "$loud")" \
  >"$XDG_CONFIG_HOME/Quillet/app_settings.json"

# Plugin shelf: a folder with a described bundle (its vendor holds markup)
# and a plain .vst3 file, restored from the shelf cache at start.
vst="$tmp/media/VST3 plug-ins"
mkdir -p "$vst/Alpha Synth.vst3/Contents/Resources" "$vst/tools"
printf '{"Name": "Alpha Synth", "Vendor": "<b>Acme & Co</b>", "Version": "2.0.1"}\n' \
  >"$vst/Alpha Synth.vst3/Contents/Resources/moduleinfo.json"
printf 'not a real module' >"$vst/tools/beta.vst3"
printf '{"scanned_at_rfc3339": "2024-01-01T00:00:00+00:00", "scan_paths": [%s], "plugins": []}\n' "$(json_text "$vst")" \
  >"$XDG_CONFIG_HOME/Quillet/shelf_cache.json"

{
  printf 'const FIX = {"loudness_folder": %s, "loudness_files": [%s, %s, %s], "shelf_folder": %s, "shelf_rows": [' \
    "$(json_text "$loud")" "$(json_text "$loud/hot.wav")" "$(json_text "$loud/quiet.wav")" \
    "$(json_text "$loud/sub/deep.flac")" "$(json_text "$vst")"
  printf '["Alpha Synth", "<b>Acme & Co</b>", "2.0.1", "Bundle", %s, "Show file"], ' "$(json_text "$vst/Alpha Synth.vst3")"
  printf '["beta", "—", "—", "File", %s, "Show file"]]};\n' "$(json_text "$vst/tools/beta.vst3")"
  cat "$src/tests/shell/tabs_window.js"
} >"$tmp/tabs.js"

session=(bash "$0" --session "$app" "$wm_close" "$tmp" "$artifacts")
if command -v dbus-run-session >/dev/null; then session=(dbus-run-session -- "${session[@]}"); fi
timeout -k 10 240 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "${session[@]}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'Activating service' -e 'Successfully activated'
exit "${PIPESTATUS[0]}"
