# A check in the real window (run by smoke.sh, which provides the helpers):
# the tabs' main flows through their buttons. The data folder is prepared so
# that the Loudness tab and the Plugin shelf restore fixture folders at start;
# tests/shell/tabs.js clicks Analyze folder and checks the results table, then
# clicks Scan on the shelf and checks the plug-in table. The window is saved
# as ARTIFACT_DIR/window-tabs.png; closing it ends the program with code 0.
# shellcheck shell=bash disable=SC2154

json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
mkdir -p "$XDG_CONFIG_HOME/Quillet"

# Loudness: three files, one of them in a sub-folder, one on target.
loud="$tmp/media/Loud & clear"
mkdir -p "$loud/sub"
sox -n -r 44100 -c 2 -b 16 "$loud/hot.wav" synth 1 sine 440 vol 0.5 || fail "sox could not make the WAV"
sox -n -r 44100 -c 2 -b 16 "$loud/quiet.wav" synth 1 sine 440 vol 0.2158
sox -n -r 48000 -c 1 -b 24 "$loud/sub/deep.flac" synth 1 sine 220 vol 0.3
printf '{"remember_tool_folders": true, "loudness_folder": %s}\n' "$(json_text "$loud")" \
  >"$XDG_CONFIG_HOME/Quillet/app_settings.json"

# Plugin shelf: a described bundle (its vendor holds markup) and a plain
# .vst3 file, the folder restored from the shelf cache.
vst="$tmp/media/VST3 plug-ins"
mkdir -p "$vst/Alpha Synth.vst3/Contents/Resources" "$vst/tools"
printf '{"Name": "Alpha Synth", "Vendor": "<b>Acme & Co</b>", "Version": "2.0.1"}\n' \
  >"$vst/Alpha Synth.vst3/Contents/Resources/moduleinfo.json"
printf 'not a real module' >"$vst/tools/beta.vst3"
printf '{"scanned_at_rfc3339": "2024-01-01T00:00:00+00:00", "scan_paths": [%s], "plugins": []}\n' "$(json_text "$vst")" \
  >"$XDG_CONFIG_HOME/Quillet/shelf_cache.json"

fix=$(
  printf 'const FIX = {"loudness_folder": %s, "loudness_files": [%s, %s, %s], "shelf_folder": %s, "shelf_rows": [' \
    "$(json_text "$loud")" "$(json_text "$loud/hot.wav")" "$(json_text "$loud/quiet.wav")" \
    "$(json_text "$loud/sub/deep.flac")" "$(json_text "$vst")"
  printf '["Alpha Synth", "<b>Acme & Co</b>", "2.0.1", "Bundle", %s, "Show file"], ' "$(json_text "$vst/Alpha Synth.vst3")"
  printf '["beta", "—", "—", "File", %s, "Show file"]]};' "$(json_text "$vst/tools/beta.vst3")"
)
start_app "$src/tests/shell/tabs.js" "$(cat "$src/tests/shell/page_kit.js")
$fix"
page_report
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
sleep 0.5
import -window root "$artifacts/window-tabs.png" || fail "screenshot failed"
log "screenshot saved as $artifacts/window-tabs.png"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "closed with exit code 0"
