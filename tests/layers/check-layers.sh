#!/usr/bin/env bash
# Each source folder may include only itself and the folders below it:
# base -> json -> audio / librarian / rename / shelf -> app -> shell.
set -euo pipefail
src="$(cd "$(dirname "$0")/../../src" && pwd)"
declare -A allowed=(
  [base]="base"
  [json]="base json"
  [audio]="base json audio"
  [rename]="base json audio rename"
  [librarian]="base json audio librarian"
  [shelf]="base json shelf"
  [app]="base json audio rename librarian shelf app"
  [shell]="base json audio rename librarian shelf app shell"
)
bad=0
for dir in "$src"/*/; do
  name="$(basename "$dir")"
  ok="${allowed[$name]:-}"
  if [ -z "$ok" ]; then echo "unknown source folder: $name"; bad=1; continue; fi
  while IFS= read -r line; do
    file="${line%%:*}"
    target="$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")"
    case " $ok " in *" $target "*) ;; *) echo "$file includes $target/, above or beside $name/"; bad=1 ;; esac
  done < <(grep -rHE '^\s*#\s*include "[^/"]+/' "$dir" || true)
done
if [ "$bad" = 0 ]; then echo "layers: every include points down"; fi
exit "$bad"
