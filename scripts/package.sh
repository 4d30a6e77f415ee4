#!/usr/bin/env bash
# Builds the Debian package from the release build (building what is missing)
# and prints its path on the last line.
# Usage: bash scripts/package.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$top/scripts/build.sh" release | tail -n 1)
cd "$build"
cpack -G DEB >&2
ls -t "$build"/skyvane_*.deb | head -n 1
