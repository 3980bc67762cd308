# A check in the real window (run by smoke.sh, which provides the helpers):
# closing the window during a long normalisation (ffmpeg on, one run per
# file on every core) ends the program promptly, with exit code 0; the
# output folder then holds only whole copies (each a WAV as long as its
# source) and no temporary file, no ffmpeg run is left, and no command runs
# after the close. Without the stop the program would stay until the whole
# run ended. The end usually comes within a second or two of the close; the
# bound is 20 s, for a busy machine, and the run is made long enough (several
# minutes on every core) that an end only after it cannot pass for prompt.
# shellcheck shell=bash disable=SC2154

command -v ffmpeg >/dev/null || { [ -n "${CI:-}" ] && fail "ffmpeg is not installed"; echo "SKIP: ffmpeg is not installed"; exit 77; }
command -v soxi >/dev/null || fail "soxi is not installed"
folder="$tmp/long"
out="$tmp/long_loudness"
mkdir -p "$folder" "$XDG_CONFIG_HOME/Quillet"
printf '{"use_ffmpeg_normalize": true}\n' >"$XDG_CONFIG_HOME/Quillet/app_settings.json"
# 300 files of 32 s (links to one file): a few seconds of ffmpeg each, so the
# whole run takes minutes on every core, far longer than the check waits.
files=300
seconds=32
bound_ms=20000
sox -n -r 22050 -c 1 -b 16 "$folder/take 1.wav" synth "$seconds" sine 440 vol 0.5 || fail "sox could not make the WAV"
for ((i = 2; i <= files; i++)); do ln "$folder/take 1.wav" "$folder/take $i.wav"; done
start_app "$src/tests/shell/close_run.js" "const FIX = {\"folder\":\"$folder\",\"marker\":\"$tmp/marker\"};"
page_report
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"

# Closed once a few copies are in place and more are being made.
copies() { find "$out" -maxdepth 1 -name 'take *.wav' 2>/dev/null | wc -l; }
end=$((SECONDS + 300))
while ((SECONDS < end)); do
  [ "$(copies)" -ge 12 ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ "$(copies)" -ge 12 ] || fail "the normalisation made fewer than 12 copies within 300 s"
grep -q 'quillet-smoke-reply: normalize_loudness_folder$' "$app_err" &&
  fail "the normalisation ended before the close; the check needs a longer one"
running=$(pgrep -f -- "$folder" | wc -l)
log "closing with $(copies) of $files copies made and $running ffmpeg runs working"

closed=$(date +%s%N)
"$wm_close" "$win" || fail "could not ask the window to close"
while (((($(date +%s%N) - closed) / 1000000) < bound_ms)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
ms=$((($(date +%s%N) - closed) / 1000000))
if kill -0 "$pid" 2>/dev/null; then
  fail "the program was still running $((bound_ms / 1000)) s after the close ($(copies) of $files copies made by then)"
fi
wait "$pid"
rc=$?
log "the program exited ${ms} ms after the close, with $(copies) of $files copies made"
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
[ "$ms" -le "$bound_ms" ] || fail "the program exited ${ms} ms after the close, more than $((bound_ms / 1000)) s"
[ -z "$(pgrep -f -- "$folder")" ] || fail "ffmpeg runs were left working after the program ended"
grep -q 'quillet-smoke-reply: normalize_loudness_folder$' "$app_err" ||
  { cat "$app_err" >&2; fail "the program ended before the normalisation replied"; }
if grep -q 'quillet-smoke-reply: save_app_settings_cmd' "$app_err" ||
  grep -qs "$tmp/marker" "$XDG_CONFIG_HOME/Quillet/app_settings.json"; then
  fail "a command ran after the window was closed"
fi

# Only whole copies: every file a WAV of the source's length, by its header
# and by what decodes; nothing else (no temporary file).
made=0
while IFS= read -r -d '' f; do
  name=${f##*/}
  case "$name" in
    'take '*.wav) ;;
    *) fail "the output folder holds $name" ;;
  esac
  stated=$(soxi -D "$f" 2>/dev/null) || fail "$name is no readable WAV"
  decoded=$(sox "$f" -n stat 2>&1 | awk '/^Length \(seconds\)/ { print $3 }')
  for length in "$stated" "$decoded"; do
    awk -v l="$length" -v s="$seconds" 'BEGIN { exit !(l != "" && l > s - 0.01 && l < s + 0.01) }' ||
      fail "$name lasts ${length:-?} s (header $stated s, decoded $decoded s), expected $seconds s"
  done
  made=$((made + 1))
done < <(find "$out" -mindepth 1 -print0)
[ "$made" -ge 12 ] && [ "$made" -lt "$files" ] || fail "$made copies left, expected at least 12 and fewer than $files"
log "closed during the normalisation: exit code 0 after ${ms} ms, $made whole copies and nothing else left"
