#!/usr/bin/env bash
# The Librarian tab and the sample player in the real window under Xvfb.
#
#   librarian_window.sh SMOKE_APP SOURCE_DIR
#
# SMOKE_APP is the program built with the QUILLET_SMOKE hook, which runs
# tests/shell/librarian_window.js inside the page:
# 1. the remembered library root is scanned and fills the table; Play on a
#    WAV row starts playback (the player's time moves);
# 2. a 40 MB and a 400 MB WAV play from the loopback media server: the
#    transport reads "Loading…" with Play disabled until the sound starts,
#    the position passes 0.2 s and the playhead moves; the 40 MB file gets
#    its waveform, the 400 MB one the hint instead. Meanwhile this script
#    reads the memory of the web processes: their peak grows by less than
#    the large file's size (it is read in ranges, never held whole).
# Between the two, a hostile client posts 300 MiB with another Host to the
# media server: the window's memory must not grow by it (the body is refused
# unread), and the server must go on serving the second phase.
set -u

if [ "${1:-}" = "--session" ]; then
  shift
  app=$1 tmp=$2
  fail() { echo "FAIL: $*" >&2; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
  # Sum of a /proc status field (kB) over the program's child processes.
  mem_kb() {
    local field=$1 sum=0 c v
    for c in $(pgrep -P "$pid"); do
      v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$c/status" 2>/dev/null)
      sum=$((sum + ${v:-0}))
    done
    echo "$sum"
  }

  QUILLET_SMOKE="$tmp/page.js" "$app" >"$tmp/stdout.txt" 2>"$tmp/stderr.txt" &
  pid=$!
  # The waits are bounded by the clock, only to catch a hang; they are above
  # the page's own bounds, so that the page says what it waited for.
  end=$((SECONDS + 600))
  while ((SECONDS < end)); do
    grep -qs -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$tmp/stderr.txt" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  line=$(grep -m1 -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$tmp/stderr.txt")
  [ -n "$line" ] || { cat "$tmp/stderr.txt" >&2; fail "the page did not report"; }
  case "$line" in
    'quillet-smoke: {'*'"failures":[]'*) echo "librarian window: scan and playback passed" ;;
    *) echo "$line" >&2; fail "checks inside the page failed" ;;
  esac

  # The hostile post, straight over a socket.
  port=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$line" | head -1 | sed 's|.*:\([0-9]*\)/|\1|')
  [ -n "$port" ] || fail "no media server port in the page's report"
  own_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
  rss0=$(own_kb VmRSS) hwm0=$(own_kb VmHWM)
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
    printf 'POST /x HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 314572800\r\n\r\n' >&3
    head -c 314572800 /dev/zero >&3
  ) 2>/dev/null
  sleep 0.5
  rss1=$(own_kb VmRSS) hwm1=$(own_kb VmHWM)
  echo "librarian window: hostile 300 MiB post: window ${rss0} kB before (peak ${hwm0} kB), ${rss1} kB after (peak ${hwm1} kB)"
  [ $((rss1 - rss0)) -lt 65536 ] && [ $((hwm1 - hwm0)) -lt 65536 ] || fail "the window's memory grew by the posted body"

  per_proc() { for c in $(pgrep -P "$pid"); do echo "  $(cat /proc/$c/comm) $(awk '/VmRSS|VmHWM/ {printf "%s %s ", $1, $2}' /proc/$c/status)"; done; }
  per_proc
  before_rss=$(mem_kb VmRSS)
  before_peak=$(mem_kb VmHWM)
  : >"$tmp/go.wav"
  settings="$tmp/config/Quillet/app_settings.json"
  end=$((SECONDS + 900))
  while ((SECONDS < end)); do
    grep -q 'phase2' "$settings" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  peak=$(mem_kb VmHWM)
  per_proc
  after_rss=$(mem_kb VmRSS)
  phase2=$(grep -o '"loudness_folder": "phase2 .*"' "$settings" 2>/dev/null)
  [ -n "$phase2" ] || fail "the page did not report the playback of the large files"
  echo "librarian window: $phase2"
  case "$phase2" in
    *error*) fail "the playback of the large files failed" ;;
  esac
  common='"loading_text":"Loading…","play_disabled":true,"ms_to_sound":[0-9]*,"play_enabled":true,"from_server":true,"moves":true'
  hint='Waveform skipped (large file or decode issue). Playback still works.'
  plain=$(sed 's/\\"/"/g' <<<"$phase2")
  grep -q "\"mid\":{$common,[^}]*\"waveform\":true,\"hint_hidden\":true}" <<<"$plain" ||
    fail "unexpected outcome of the 40 MB file"
  grep -q "\"big\":{$common,[^}]*\"hint\":\"$hint\",\"waveform\":false}" <<<"$plain" ||
    fail "unexpected outcome of the 400 MB file"
  size_kb=$(($(stat -c %s "$tmp/media/big.wav") / 1024))
  echo "librarian window: web processes: ${before_rss} kB before (peak ${before_peak} kB), peak ${peak} kB, ${after_rss} kB after; file ${size_kb} kB"
  [ $((peak - before_peak)) -lt "$size_kb" ] || fail "the web processes' peak grew by more than the large file's size"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exit 0
fi

app=$1 src=$2
for tool in xvfb-run sox; do
  if ! command -v "$tool" >/dev/null; then
    if [ -n "${CI:-}" ]; then echo "FAIL: $tool is not installed"; exit 1; fi
    echo "SKIP: $tool is not installed"; exit 77
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillet-libwin-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GTK_A11Y=none NO_AT_BRIDGE=1
unset QUILLET_SMOKE

media="$tmp/media"
mkdir -p "$media" "$XDG_CONFIG_HOME/Quillet"
sox -n -r 44100 -c 2 -b 16 "$media/tone.wav" synth 3 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$media/kick 100%.wav" synth 3 sine 550 vol 0.5
# 40 MB and 400 MB: 227 s and 2268 s of 16-bit stereo at 44.1 kHz.
sox -n -r 44100 -c 2 -b 16 "$media/mid.wav" synth 227 sine 330 vol 0.3
sox -n -r 44100 -c 2 -b 16 "$media/big.wav" synth 2268 sine 330 vol 0.3
printf '{"lib_paths": ["%s"]}\n' "$media" >"$XDG_CONFIG_HOME/Quillet/app_settings.json"
{
  printf 'const FIX = {"root":"%s","names":["big.wav","kick 100%%.wav","mid.wav","tone.wav"],"go":"%s"};\n' "$media" "$tmp/go.wav"
  cat "$src/tests/shell/librarian_window.js"
} >"$tmp/page.js"

session=(bash "$0" --session "$app" "$tmp")
if command -v dbus-run-session >/dev/null; then session=(dbus-run-session -- "${session[@]}"); fi
timeout -k 10 1200 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "${session[@]}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'Activating service' -e 'Successfully activated'
exit "${PIPESTATUS[0]}"
