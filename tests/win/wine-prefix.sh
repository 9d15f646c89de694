#!/bin/sh
# Creates a fresh wine prefix for the Windows tests: the first start of
# wine in an empty prefix sets it up, which takes a while; a limit keeps a
# hanging start from holding the test run.
# Usage: wine-prefix.sh WINE64 PREFIX
set -eu
wine=$1 prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all
server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=wineserver
"$server" -k 2>/dev/null || true
rm -rf "$prefix"
mkdir -p "$prefix"
timeout 240 "$wine" wineboot -i
# Let the setup's own processes finish before the tests start theirs.
timeout 60 "$server" -w || true
test -f "$prefix/system.reg"
