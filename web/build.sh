#!/usr/bin/env bash
# Builds the front panel's bundle into web/dist/ (committed: board-sim embeds
# it, so building board-sim needs no npm). npm ci installs the pinned tools
# of package-lock.json; tsc checks the types; esbuild writes one script and
# one style sheet (xterm's and uPlot's CSS included) and the page.
set -euo pipefail
cd "$(dirname "$0")"
command -v npm >/dev/null || { echo "build.sh: needs node and npm (Debian: nodejs npm)" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
node_modules/.bin/tsc -p tsconfig.json
rm -rf dist
mkdir -p dist/assets
node_modules/.bin/esbuild src/main.ts --bundle --minify --format=iife --target=es2020 \
  --legal-comments=none --log-level=warning --outfile=dist/assets/panel.js
cp src/index.html dist/index.html
# The bundled libraries' licences (MIT: their notices go with every copy).
for pkg in @xterm/xterm @xterm/addon-fit uplot; do
  printf '%s %s\n\n' "$pkg" "$(node -p "require('./node_modules/$pkg/package.json').version")"
  cat "node_modules/$pkg/LICENSE"
  printf '\n\n'
done > dist/assets/LICENSES.txt
(cd dist && wc -c index.html assets/*)
