#!/usr/bin/env bash
# Builds everything (simulated board and tests with ASan/UBSan, and the chip
# image with its memory report, which fails on exceeded limits) and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
cmake --preset host >/dev/null
cmake --build --preset host
cmake --preset chip >/dev/null
cmake --build --preset chip
ctest --preset host
