#!/usr/bin/env bash
# Configures and builds everything in build/ (optimised, with debug information). This is the
# test build: a compiler warning stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_RUN_ONLY=OFF \
    -DTORVANE_TESTS=ON -DTORVANE_WERROR=ON >/dev/null
cmake --build build --parallel "$(nproc)"
