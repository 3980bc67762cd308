# A check in the real window (run by smoke.sh, which provides the helpers):
# the file dialogs start in the home folder, not on GTK's "Recent" view
# (where a folder cannot be chosen), then each kind where its last choice
# was; a path typed into a dialog and Enter answer it. The page
# (tests/shell/dialogs.js) asks for the dialogs in turn; this script answers
# each through the keyboard and the page checks the answers. The first
# dialog is saved as ARTIFACT_DIR/dialog-home.png.
# shellcheck shell=bash disable=SC2154

json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
export HOME="$tmp/home"
typed="$tmp/Typed folder"
mkdir -p "$HOME" "$typed"
: >"$HOME/home marker.txt"
: >"$HOME/in home.json"
: >"$typed/typed marker.txt"

start_app "$src/tests/shell/dialogs.js" "$(cat "$src/tests/shell/page_kit.js")
const FIX = {\"commands\": [\"pick_folder\", \"pick_folder\", \"pick_folder\", \"pick_import_manifest\", \"pick_save_manifest\"],
  \"answers\": [$(json_text "$HOME"), $(json_text "$typed"), $(json_text "$typed"), $(json_text "$HOME/in home.json"),
    $(json_text "$HOME/saved.json")]};"
win=$(wait_for_window '^Quillet$') || fail "no window titled Quillet"

last=""
next_dialog() {  # TITLE -> the id of a new visible dialog so named
  local end=$((SECONDS + 120)) id
  while ((SECONDS < end)); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -v -x -F "${last:-none}" | head -n1)
    if [ -n "$id" ]; then
      last=$id
      sleep 0.7
      xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  import -window root "$artifacts/dialog-missing.png" 2>/dev/null
  fail "no new dialog titled $1 (the screen is saved as $artifacts/dialog-missing.png)"
}
accept() { xdotool key alt+o; }
# Ctrl+L opens the dialog's location entry (the name entry of a save dialog)
# first, so that the path goes there whatever part of the dialog has the
# keyboard by then: typed into the file list it would start a search.
typed_path() { xdotool key ctrl+l; sleep 0.4; xdotool type --delay 20 "$1"; sleep 0.4; xdotool key Return; }

# 1. The first folder dialog shows the home folder: its Open button answers it.
next_dialog '^Choose a folder$' >/dev/null
import -window root "$artifacts/dialog-home.png" || true
log "first folder dialog saved as $artifacts/dialog-home.png"
accept
# 2. A typed path and Enter answer the dialog.
next_dialog '^Choose a folder$' >/dev/null
typed_path "$typed"
# 3. The next folder dialog starts where the last one ended.
next_dialog '^Choose a folder$' >/dev/null
accept
# 4. An open dialog starts in the home folder (no file was opened yet): a
#    bare name is taken there.
next_dialog '^Import library manifest$' >/dev/null
typed_path "in home.json"
# 5. So does a save dialog, with no name proposed.
next_dialog '^Save library manifest$' >/dev/null
typed_path "saved"
page_report
"$wm_close" "$win" || fail "could not ask the window to close"
wait_exit
[ "$rc" = 0 ] || { cat "$app_err" >&2; fail "exit code $rc after the window closed, expected 0"; }
log "closed with exit code 0"
