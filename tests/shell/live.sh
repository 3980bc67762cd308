# A check in the real window (run by smoke.sh, which provides the helpers):
# while a command works for several seconds, what the X server shows keeps
# changing, a resize shows at the new size, and a close stops the command
# and ends the program with exit code 0 once it has replied, without starting
# another command.
# shellcheck shell=bash disable=SC2154

folder="$tmp/long"
mkdir -p "$folder"
# One worker and many files: the measurement must outlast the checks below
# (about a minute at most) even on a fast machine; the close stops it.
export QUILLET_WORKERS=1
files=256
sox -n -r 44100 -c 2 -b 16 "$folder/long 1.wav" synth 300 sine 440 vol 0.5 || fail "sox could not make the WAV"
for ((i = 2; i <= files; i++)); do ln "$folder/long 1.wav" "$folder/long $i.wav"; done
start_app "$src/tests/shell/live.js" "const FIX = {\"folder\":\"$folder\",\"files\":$files,\"marker\":\"$tmp/marker\"};"
page_report
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"

ended() { grep -q -e ' 00ff00$' -e ' 808080$' <<<"$1"; }
replied() { grep -q '^quillet-smoke-reply: analyze_loudness_folder$' "$app_err"; }

# 1. The square, read from the screen every 525 ms for 10.5 s, changes
#    between most consecutive readings (it takes the next of 7 colours every
#    150 ms: 525 ms are three and a half steps, so a reading never finds the
#    same colour by the cycle alone). A frozen window changes in none; a busy
#    test machine paints few frames a second and may drop some, so more than
#    half is asked.
shots=$("$x_pixels" "$win" 100 100 21 525)
changes=$(awk 'NR > 1 && $2 != prev { n++ } { prev = $2 } END { print n + 0 }' <<<"$shots")
log "the square changed between $changes of 20 consecutive screen readings"
if [ "$changes" -lt 11 ]; then
  echo "$shots" >&2
  ended "$shots" && log "(the reply came within these 10.5 s)"
  fail "the window did not keep painting while the command worked"
fi
ended "$shots" && fail "the command ended within the first 10.5 s; the check needs a longer one"
import -window root "$artifacts/live.png" 2>/dev/null || true

# 2. A resize: the corner marker shows at the new corner while the command
#    still works (read until it shows, for 30 s at most).
xdotool windowsize "$win" 1200 760 || fail "could not resize the window"
corner=$("$x_pixels" "$win" 1170 730 600 50 123456)
grep -q ' 123456$' <<<"$corner" || { tail -n 20 <<<"$corner" >&2; fail "the page was not shown at the new size"; }
shown_ms=$(awk '$2 == "123456" { print $1; exit }' <<<"$corner")
after=$("$x_pixels" "$win" 100 100 2 100)
{ ended "$after" || replied; } && fail "the command ended before the check of the resize; it needs a longer one"
log "the page showed at 1200x760 ${shown_ms} ms after the resize, while the command worked"

# 3. A close while the command works: the command is stopped, the program
#    exits with 0 after its reply (which nobody sees); the command that the
#    page asks for after the reply never runs.
replied && fail "the command ended before the close; the check needs a longer one"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
replied || fail "the program ended before the command replied"
if grep -q '^quillet-smoke-reply: save_app_settings_cmd' "$app_err" ||
  grep -qs "$tmp/marker" "$XDG_CONFIG_HOME/Quillet/app_settings.json"; then
  fail "a command ran after the window was closed"
fi
log "closed during the command: exit code 0 after its reply, no command after it"
