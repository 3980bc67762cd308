#!/usr/bin/env bash
# Each source folder may include only itself and the folders below it:
# base -> json -> audio / librarian / rename / shelf -> app -> shell.
set -euo pipefail
src="$(cd "$(dirname "$0")/../../src" && pwd)"
cd "$src"
grep -rHE '^\s*#\s*include "[^/"]+/' . | awk '
BEGIN {
  allowed["base"] = "base"
  allowed["json"] = "base json"
  allowed["audio"] = "base json audio"
  allowed["rename"] = "base json audio rename"
  allowed["librarian"] = "base json audio librarian"
  allowed["shelf"] = "base json shelf"
  allowed["app"] = "base json audio rename librarian shelf app"
  allowed["shell"] = "base json audio rename librarian shelf app shell"
}
{
  split($0, parts, ":"); file = substr(parts[1], 3)
  split(file, dirs, "/"); from = dirs[1]
  match($0, /#[ \t]*include "[^\/"]+\//); inc = substr($0, RSTART, RLENGTH)
  sub(/.*"/, "", inc); sub(/\/$/, "", inc)
  if (!(from in allowed)) { print "unknown source folder: " from; bad = 1; next }
  if (index(" " allowed[from] " ", " " inc " ") == 0) { print file " includes " inc "/, above or beside " from "/"; bad = 1 }
}
END { if (!bad) print "layers: every include points down"; exit bad }'
