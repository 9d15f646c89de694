#!/usr/bin/env bash
# Runs the browser tests of the web interface: installs the pinned
# playwright-core with npm ci into the build directory (again only when the
# lock file changed), then runs every test against a server of their own.
# Usage: run.sh BUILD_DIR VARDEEN_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
bin=${2:?vardeen binary}
work="$build/web-tests"
chromium=${CHROMIUM:-/usr/bin/chromium}

for tool in node genisoimage; do
  command -v "$tool" >/dev/null || { echo "mangler $tool: kør scripts/install-deps" >&2; exit 1; }
done
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "Node 18 eller nyere kræves (playwright-core). Fundet: $(node --version) i $(command -v node)" >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  # Debian's npm goes only with Debian's own nodejs package.
  node_path=$(readlink -f "$(command -v node)")
  if dpkg -S "$node_path" 2>/dev/null | grep -q '^nodejs:'; then
    echo "mangler npm: installér Debians npm (apt-get install npm)" >&2
  else
    echo "mangler npm: $node_path er ikke Debians nodejs, og Debians npm kan ikke bruges med den; installér npm fra samme sted som denne Node" >&2
  fi
  exit 1
fi
[ -x "$chromium" ] || { echo "mangler $chromium: kør scripts/install-deps" >&2; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi

mkdir -p "$work/screenshots"
export VARDEEN_BIN="$bin" WEB_TEST_MODULES="$work/node_modules" CHROMIUM="$chromium" WEB_TEST_OUT="$work/screenshots"
exec node --test "$here/web.test.mjs"
