#!/usr/bin/env bash
# The sample player in the real window under Xvfb: time from a row's Play
# click until the audio element has played past 0.2 s, and the peak memory
# of the web view's processes (web + network process: peak RSS, and the
# highest PSS sampled every 0.2 s) while a file loads and plays, for a 2 MB,
# a 40 MB and a 400 MB WAV and a 27 MB FLAC (whose first play includes its
# conversion to a WAV in the preview cache).
#
#   bench/player.sh [BUILD...]     default: $QUILLET_BUILD or ./build
#
# Each BUILD is a build folder holding tests/quillet_smoke_app (the program
# with the page-script hook); give an older build first to compare, e.g.
#   bench/player.sh /work/main/build build
# Goals: every file sounds within 1 s; the web view's processes stay under
# 500 MB with the 400 MB file. The other choice a user has, a desktop media
# player opening the file, is not in the comparison: it does not draw the
# library's player.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runs=${PLAYER_RUNS:-3}

if [ "${1:-}" = "--session" ]; then
  app=$2 tmp=$3 label=$4
  shift 4
  plays=("$@")
  settings="$tmp/config/Quillet/app_settings.json"
  QUILLET_SMOKE="$tmp/page.js" "$app" >"$tmp/stdout.txt" 2>"$tmp/stderr.txt" &
  pid=$!
  # Sums over the program's child processes (the web and network process).
  children() { pgrep -P "$pid" | tr '\n' ' '; }
  hwm_kb() { local s=0 c v; for c in $(children); do v=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$c/status" 2>/dev/null); s=$((s + ${v:-0})); done; echo $s; }
  pss_kb() { local s=0 c v; for c in $(children); do v=$(awk '$1 == "Pss:" {print $2}' "/proc/$c/smaps_rollup" 2>/dev/null); s=$((s + ${v:-0})); done; echo $s; }
  reset_peaks() { local c; for c in $(children); do echo 5 >"/proc/$c/clear_refs" 2>/dev/null || true; done; }
  for ((i = 0; i < 600; i++)); do
    grep -qs -e '^quillet-smoke: ' -e '^quillet-smoke-error: ' "$tmp/stderr.txt" && break
    sleep 0.1
  done
  sleep 2
  for ((k = 0; k < ${#plays[@]}; k++)); do
    reset_peaks
    : >"$tmp/pss_peak"
    ( peak=0; while :; do v=$(pss_kb); [ "$v" -gt "$peak" ] && { peak=$v; echo "$peak" >"$tmp/pss_peak"; }; sleep 0.2; done ) &
    sampler=$!
    : >"$tmp/go/go$k.wav"
    for ((i = 0; i < 1800; i++)); do
      grep -q "\"run $k \\|\"run error" "$settings" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
    line=$(grep -o "\"run $k .*\"\\|\"run error.*\"" "$settings" | sed 's/\\"/"/g' || true)
    echo "$label|${plays[$k]}|$line|$(hwm_kb)|$(cat "$tmp/pss_peak")"
    case "$line" in *'run error'*) break ;; esac
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  exit 0
fi

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("${QUILLET_BUILD:-$here/../build}")
for tool in xvfb-run sox; do
  command -v "$tool" >/dev/null || { echo "player.sh: $tool is not installed" >&2; exit 1; }
done
for b in "${builds[@]}"; do
  [ -x "$b/tests/quillet_smoke_app" ] || { echo "player.sh: $b/tests/quillet_smoke_app is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-player-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
media="$work/media"
mkdir -p "$media"
# 16-bit stereo at 44.1 kHz: 176,400 bytes a second.
sox -n -r 44100 -c 2 -b 16 "$media/2mb.wav" synth 11.9 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$media/40mb.wav" synth 227 sine 330 vol 0.3
sox -n -r 44100 -c 2 -b 16 "$media/400mb.wav" synth 2268 sine 220 vol 0.3
# Noise compresses little: about 27 MB of FLAC.
sox -n -r 44100 -c 2 -b 16 "$media/27mb.flac" synth 276 whitenoise vol 0.8 2>/dev/null
names=(2mb.wav 40mb.wav 400mb.wav 27mb.flac)
plays=()
for n in "${names[@]}"; do for ((r = 0; r < runs; r++)); do plays+=("$n"); done; done
printf 'files:'; for n in "${names[@]}"; do printf ' %s %s bytes;' "$n" "$(stat -c %s "$media/$n")"; done; echo

results="$work/results.txt"
: >"$results"
for b in "${builds[@]}"; do
  label=$(readlink -f "$b")
  tmp="$work/run"
  rm -rf "$tmp"
  mkdir -p "$tmp/config/Quillet" "$tmp/go" "$tmp/data" "$tmp/cache"
  printf '{"lib_paths": ["%s"]}\n' "$media" >"$tmp/config/Quillet/app_settings.json"
  plays_json=$(printf '"%s",' "${plays[@]}")
  {
    printf 'const FIX = {"root":"%s","plays":[%s],"go":"%s","timeout_ms":60000};\n' "$media" "${plays_json%,}" "$tmp/go/go"
    cat "$here/player_page.js"
  } >"$tmp/page.js"
  XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
    LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GTK_A11Y=none NO_AT_BRIDGE=1 \
    timeout -k 10 1800 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --session "$b/tests/quillet_smoke_app" "$tmp" "$label" "${plays[@]}" 2>/dev/null |
    grep '|' >>"$results" || true
done

# One line per build and file: the times of each run (the first of the FLAC
# includes its conversion), the median, and the highest memory of any run.
echo
printf '%-28s %-11s %-26s %9s %14s %14s  %s\n' build file "Play -> 0.2 s (ms)" median "peak RSS MB" "peak PSS MB" note
awk -F'|' '
  {
    key = $1 "|" $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    ms = $3; sub(/.*"ms":/, "", ms); sub(/[,}].*/, "", ms)
    toast = $3; sub(/.*"toast":"/, "", toast); sub(/".*/, "", toast)
    if ($3 ~ /run error/) { ms = "error"; toast = $3 }
    times[key] = times[key] (times[key] == "" ? "" : " ") (ms == "null" ? "none" : ms)
    if (ms != "null" && ms != "error") vals[key] = vals[key] " " ms
    if ($4 / 1024 > rss[key]) rss[key] = $4 / 1024
    if ($5 / 1024 > pss[key]) pss[key] = $5 / 1024
    if (toast != "") note[key] = toast
  }
  END {
    for (i = 1; i <= n; i++) {
      key = order[i]; split(key, kb, "|")
      m = split(vals[key], v, " "); med = "-"
      if (m > 0) {
        for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (v[b] + 0 < v[a] + 0) { t = v[a]; v[a] = v[b]; v[b] = t }
        med = v[int((m + 1) / 2)]
      }
      printf "%-28s %-11s %-26s %9s %14.0f %14.0f  %s\n", kb[1], kb[2], times[key], med, rss[key], pss[key], note[key]
    }
  }' "$results"
