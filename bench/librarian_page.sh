#!/usr/bin/env bash
# The librarian table of the page with a 100,000-entry index, in headless
# Chromium against the real command table (see librarian_page.mjs). Goal:
# each figure under 100 ms. There is no other tool to compare with here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${QUILLET_BUILD:-$here/../build}"
if [ ! -x "$build/quillet-invoke" ]; then
  echo "librarian_page.sh: $build/quillet-invoke is not built" >&2
  exit 1
fi
if [ ! -d "$here/../tests/web/node_modules/playwright-core" ]; then
  echo "librarian_page.sh: playwright-core is missing (scripts/install-deps)" >&2
  exit 1
fi
QUILLET_BUILD="$build" node "$here/librarian_page.mjs"
