#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test (unit, process and
# end-to-end tests with real peers) through ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" "$@"
