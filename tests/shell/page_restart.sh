# A check in the real window (run by smoke.sh, which provides the helpers):
# when the page's process dies (kill -9 of the WebKitWebProcess child), the
# window loads the page again in a new process, which starts in the stored
# appearance, answers its own calls (nothing of the command that was running
# for the dead page reaches it, and nothing the dead page had queued runs),
# says in the page that it was reloaded, and restores what it restores at
# start; so also when the page dies while a command's events stream to it.
# A long command running at the death is stopped as on close; the reloaded
# page's commands are not. The third death within a minute is not reloaded:
# a dialog says so, and closing the window still ends the program with exit
# code 0.
# shellcheck shell=bash disable=SC2154

page_js="$src/tests/shell/page_restart.js"
prelude=$(cat "$src/tests/shell/page_kit.js")
web_process() { pgrep -P "$pid" -f 'WebKitWebProcess' | head -n1; }
# The waits below run to a deadline (pgrep and grep are slow on a busy
# machine, so counting turns would stretch them).
# A web process of the program other than $1, within $2 seconds.
wait_web_process() {  # OLD SECONDS -> pid
  local end=$((SECONDS + $2)) p
  while ((SECONDS < end)); do
    p=$(web_process)
    [ -n "$p" ] && [ "$p" != "$1" ] && { echo "$p"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# The page script's N-th report, within SECONDS; fails unless it lists no
# failures.
nth_report() {  # N SECONDS
  local end=$((SECONDS + $2)) line=
  while ((SECONDS < end)); do
    line=$(grep -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$app_err" | sed -n "$1p")
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$line" ] || { cat "$app_err" >&2; fail "the page did not report a ${1}. time"; }
  case "$line" in
    'quillet-smoke: {'*'"failures":[]'*) log "page report $1: ${line#quillet-smoke: }" ;;
    *) cat "$app_err" >&2; fail "checks inside the page failed (report $1)" ;;
  esac
}
kill_web_process() {  # PID
  kill -9 "$1" || fail "could not kill the web process $1"
  log "killed the web process $1"
}

# 1. One death during a command: the page comes back and works.
folder="$tmp/kept folder"
mkdir -p "$folder"
fix() { printf '%s\nconst FIX = {"step":"%s","folder":"%s","long":"%s","short":"%s","go":"%s","marker":"%s"};' \
  "$prelude" "$1" "$folder" "$tmp/long/11" "$tmp/short" "$tmp/go" "$tmp/marker"; }
start_app "$page_js" "$(fix first)"
nth_report 1 90
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
old=$(wait_web_process none 20) || fail "no web process of the program"
# The page file is read at each load: the reloaded page runs the next step.
{ fix reloaded; printf '\n'; cat "$page_js"; } >"$tmp/page-$runs.js"
kill_web_process "$old"
new=$(wait_web_process "$old" 60) || { cat "$app_err" >&2; fail "no new web process within 60 s of the kill"; }
log "a new web process $new started"
# The square of the reloaded page, then the dead page's command may go on.
end=$((SECONDS + 90))
while ((SECONDS < end)); do
  grep -q ' 123456$' <<<"$("$x_pixels" "$win" 60 60 1 0 2>/dev/null)" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q ' 123456$' <<<"$("$x_pixels" "$win" 60 60 1 0 2>/dev/null)" ||
  { cat "$app_err" >&2; fail "the reloaded page did not show its square within 90 s"; }
: >"$tmp/go"
nth_report 2 90
grep -qs "$tmp/marker" "$XDG_CONFIG_HOME/Quillet/app_settings.json" &&
  fail "a call that the dead page had queued ran after its death"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "reloaded after one death; closed with exit code 0"

# 2. A death while a command's events stream to the page: they go nowhere,
#    and the new page's calls run once the command has ended.
start_app "$page_js" "$(fix stream)"
nth_report 1 90
old=$(wait_web_process none 20) || fail "no web process of the program"
{ fix "after stream"; printf '\n'; cat "$page_js"; } >"$tmp/page-$runs.js"
kill_web_process "$old"
wait_web_process "$old" 60 >/dev/null || { cat "$app_err" >&2; fail "no new web process within 60 s of the kill"; }
nth_report 2 90
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "reloaded after a death during a stream of events; closed with exit code 0"

# 3. A death during a long analysis (one worker, 2048 files of 5 minutes: far
#    longer than the check waits for): it is stopped as on close, and the
#    reloaded page's own analysis then runs to its end.
mkdir -p "$tmp/long/0" "$tmp/short"
sox -n -r 44100 -c 2 -b 16 "$tmp/long/0/take.wav" synth 300 sine 440 vol 0.5 || fail "sox could not make the WAV"
# Links, doubled 11 times: each level holds the one before it twice.
for ((k = 1; k <= 11; k++)); do
  cp -al "$tmp/long/$((k - 1))" "$tmp/long/$k" && cp -al "$tmp/long/$((k - 1))" "$tmp/long/$k/more" ||
    fail "could not link the files"
done
sox -n -r 44100 -c 2 -b 16 "$tmp/short/short.wav" synth 1 sine 440 vol 0.5 || fail "sox could not make the WAV"
QUILLET_WORKERS=1 start_app "$page_js" "$(fix long)"
nth_report 1 90
old=$(wait_web_process none 20) || fail "no web process of the program"
{ fix "after long"; printf '\n'; cat "$page_js"; } >"$tmp/page-$runs.js"
kill_web_process "$old"
wait_web_process "$old" 60 >/dev/null || { cat "$app_err" >&2; fail "no new web process within 60 s of the kill"; }
nth_report 2 90
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "a long analysis stopped at the death; the reloaded page's analysis ran; closed with exit code 0"

# 4. Deaths one after another: the first two are reloaded, the third is
#    not; a dialog says so.
#    On a busy machine three page loads may take more than the minute, so
#    the test build's window for counting deaths is widened to 30 minutes
#    (the rule's minute itself is checked by the PageDeaths unit tests).
rm -rf "$XDG_CONFIG_HOME/Quillet"
printf 'return { failures: [] };\n' >"$tmp/plain.js"
QUILLET_SMOKE_DEATH_WINDOW_S=1800 start_app "$tmp/plain.js" "$prelude"
nth_report 1 90
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"
p=$(wait_web_process none 20) || fail "no web process of the program"
# Each page is killed once it has loaded (WebKit itself aborts when a web
# process dies before it has said hello).
first_kill=$(date +%s)
for death in 1 2 3; do
  kill_web_process "$p"
  [ "$death" = 3 ] && break
  p=$(wait_web_process "$p" 60) || { cat "$app_err" >&2; fail "no new web process within 60 s of death $death"; }
  nth_report $((death + 1)) 90
done
span=$(($(date +%s) - first_kill))
[ "$span" -lt 1800 ] || fail "the three deaths took ${span} s, not within the test's window of 30 minutes"
dialog=$(wait_for_window '^The page keeps stopping$') || fail "no dialog after the third death within the window"
log "the third death in ${span} s showed the dialog"
sleep 2
[ -z "$(web_process)" ] || fail "the page was loaded again after the third death"
kill -0 "$pid" 2>/dev/null || fail "the program ended after the third death"
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "not reloaded after the third death; the dialog showed; closed with exit code 0"
