#!/usr/bin/env bash
# Fails when a script of the web host's pages (libs/server/web/scripts) differs from what Biome's
# formatter makes of it, or breaks one of its lint rules (biome.json at the root says which). Biome
# is pinned in scripts/js-check (installed by scripts/setup.sh) and runs offline.
# Fix the formatting with: scripts/js-check/node_modules/.bin/biome check --write .
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
biome=scripts/js-check/node_modules/.bin/biome
if [ ! -x "$biome" ]; then
  echo "check-js: $biome is missing; run scripts/setup.sh" >&2
  exit 1
fi
"$biome" check --no-errors-on-unmatched --colors=off .
echo "js: ok"
