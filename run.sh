#!/usr/bin/env bash
# Builds the program and runs it: on your copy of the game when its files are found, otherwise on
# the bundled demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure_packages.sh
scripts/build.sh
exec build/torvane
