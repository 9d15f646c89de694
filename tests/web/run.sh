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

for tool in node npm genisoimage; do
  command -v "$tool" >/dev/null || { echo "mangler $tool: kør scripts/install-deps" >&2; exit 1; }
done
[ -x "$chromium" ] || { echo "mangler $chromium: kør scripts/install-deps" >&2; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi

mkdir -p "$work/screenshots"
export VARDEEN_BIN="$bin" WEB_TEST_MODULES="$work/node_modules" CHROMIUM="$chromium" WEB_TEST_OUT="$work/screenshots"
exec node --test --test-concurrency=1 "$here/web.test.mjs"
