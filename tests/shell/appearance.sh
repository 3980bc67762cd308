# A check in the real window (run by smoke.sh, which provides the helpers):
# the stored appearance from the first frame, and every text readable in
# both appearances and every accent.
# 1. With the light appearance stored, no reading of the screen from the
#    moment the window shows until the page has applied its settings is
#    dark (the window, the web view and the page start in the stored theme).
# 2. tests/shell/appearance.js measures the contrast of every form control in
#    both appearances and every accent (at least 4.5 for text), and of the
#    active tab's and the primary buttons' labels at both ends of their accent
#    gradient (at least 4.5). In the first run it also fills every table
#    from fixture folders (a library with a name duplicate, loudness files
#    that pass and fail, a plug-in bundle) and measures every visible text
#    of every tab, rows included, at rest and under the pointer, against
#    what it is painted on: at least 4.5, or 3 for large text.
# 3. The window's class is the desktop entry's StartupWMClass, and it carries
#    the program's icon.
# 4. In each appearance the style selector, opened with the pointer, is saved
#    as ARTIFACT_DIR/selector-<appearance>.png; before that, its closed box
#    must show the appearance's own background.
# shellcheck shell=bash disable=SC2154

mkdir -p "$XDG_CONFIG_HOME/Quillet"
json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
# Fixtures that give every table rows: a library with a name duplicate (and
# names the House style picks), loudness files that pass and fail the
# streaming target, and a plug-in bundle; the settings and the shelf cache
# restore their folders at start.
lib="$tmp/media/Library"
mkdir -p "$lib/Kit A" "$lib/Kit B"
sox -n -r 44100 -c 2 -b 16 "$lib/Kit A/house kick 124bpm.wav" synth 0.3 sine 60 vol 0.5 || fail "sox could not make the WAV"
cp "$lib/Kit A/house kick 124bpm.wav" "$lib/Kit B/house kick 124bpm.wav"
sox -n -r 44100 -c 2 -b 16 "$lib/house chord loop 122bpm.wav" synth 1 sine 220 vol 0.3
sox -n -r 44100 -c 1 -b 16 "$lib/clap.wav" synth 0.1 noise vol 0.3
loud="$tmp/media/Loudness"
mkdir -p "$loud"
sox -n -r 44100 -c 2 -b 16 "$loud/hot.wav" synth 1 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$loud/on target.wav" synth 1 sine 440 vol 0.2158
# Last in the listing: its normalisation fails, so a failure line shows.
sox -n -r 44100 -c 2 -b 16 "$loud/silence.wav" trim 0 1
vst="$tmp/media/VST3"
mkdir -p "$vst/Alpha Synth.vst3/Contents/Resources"
printf '{"Name": "Alpha Synth", "Vendor": "Acme", "Version": "2.0.1"}\n' >"$vst/Alpha Synth.vst3/Contents/Resources/moduleinfo.json"
dark_reading() {  # lines "<ms> <rrggbb>" -> the first dark one
  local ms rgb
  while read -r ms rgb; do
    [ "$rgb" = none ] && continue
    if (( 0x${rgb:0:2} + 0x${rgb:2:2} + 0x${rgb:4:2} < 3 * 128 )); then echo "$ms $rgb"; return; fi
  done
}
for appearance in light dark; do
  accent=purple
  [ "$appearance" = dark ] && accent=aqua
  printf '{"appearance": "%s", "accent": "%s", "remember_lib_paths": true, "lib_paths": [%s], "remember_tool_folders": true, "loudness_folder": %s, "rename_folder": %s}\n' \
    "$appearance" "$accent" "$(json_text "$lib")" "$(json_text "$loud")" "$(json_text "$lib")" >"$XDG_CONFIG_HOME/Quillet/app_settings.json"
  printf '{"scanned_at_rfc3339": "2024-01-01T00:00:00+00:00", "scan_paths": [%s], "plugins": []}\n' "$(json_text "$vst")" \
    >"$XDG_CONFIG_HOME/Quillet/shelf_cache.json"
  # The texts of all looks are measured once, in the first run.
  texts=false
  [ "$appearance" = light ] && texts=true
  start_app "$src/tests/shell/appearance.js" "$(cat "$src/tests/shell/page_kit.js")
const FIX = {\"appearance\": \"$appearance\", \"accent\": \"$accent\", \"texts\": $texts};"
  win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
  if [ "$appearance" = light ]; then
    # The middle of the page and the header, every 20 ms while the page loads.
    "$x_pixels" "$win" 720 600 150 20 >"$tmp/paint-middle.txt" &
    reader=$!
    "$x_pixels" "$win" 300 40 150 20 >"$tmp/paint-header.txt"
    wait "$reader"
  fi
  # The run that measures every text usually reports within 60 s.
  page_report 600
  report=$(cat "$tmp/report-$runs.txt")
  log "$appearance: $(grep -o '"lowest":.*' <<<"$report" | cut -c1-300)"
  if [ "$texts" = true ]; then
    log "texts measured: $(grep -o '"texts_measured":[0-9]*' <<<"$report" | cut -d: -f2); least contrast: $(grep -o '"text_lowest":.*' <<<"$report" | cut -c1-400)"
    log "placeholder and field: $(grep -o '"placeholder":\[[^]]*\]' <<<"$report")"
  fi
  log "labels on the accent, least contrast: $(grep -o '"on_accent":{[^}]*}' <<<"$report")"
  if [ "$appearance" = dark ]; then
    # The window's identity: its class is the desktop entry's StartupWMClass
    # and it carries the program's icon.
    want=$(sed -n 's/^StartupWMClass=//p' "$src/assets/quillet.desktop")
    class=$(xprop -id "$win" WM_CLASS)
    [[ "$class" == *", \"$want\"" ]] || fail "WM_CLASS is $class, the desktop entry says $want"
    icons=$(xprop -id "$win" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
    [ -n "$icons" ] || fail "the window carries no icon"
    log "$class; icons: $icons"
  fi
  if [ "$appearance" = light ]; then
    for part in middle header; do
      dark=$(dark_reading <"$tmp/paint-$part.txt")
      [ -z "$dark" ] || { cat "$tmp/paint-$part.txt" >&2; fail "the light window showed dark ($part: $dark)"; }
      log "first paint ($part): $(awk '{ print $2 }' "$tmp/paint-$part.txt" | uniq | tr '\n' ' ')"
    done
  fi
  # 3. Open the selector where the page says it is, and keep the screen.
  xy=$(grep -o '"select":\[[0-9]*,[0-9]*\]' <<<"$report" | grep -o '[0-9]*,[0-9]*')
  [ -n "$xy" ] || fail "the page did not report the selector's place"
  # The closed selector's box, beside its text, as painted: the page's own
  # background, not the desktop theme's white box.
  box=$("$x_pixels" "$win" $((${xy%,*} + 50)) "${xy#*,}" 1 1)
  boxdark=$(dark_reading <<<"$box")
  if [ "$appearance" = dark ] && [ -z "$boxdark" ]; then fail "the selector's box is light in the dark appearance ($box)"; fi
  if [ "$appearance" = light ] && [ -n "$boxdark" ]; then fail "the selector's box is dark in the light appearance ($box)"; fi
  log "the closed selector's box: $(awk '{ print $2 }' <<<"$box")"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + ${xy%,*})) $((Y + ${xy#*,})) click 1
  sleep 1
  import -window root "$artifacts/selector-$appearance.png" || fail "screenshot failed"
  log "open selector saved as $artifacts/selector-$appearance.png"
  xdotool key Escape
  sleep 0.3
  "$wm_close" "$win" || fail "could not ask the window to close"
  wait_exit
  [ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
done
