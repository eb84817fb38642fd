#!/usr/bin/env bash
# Builds the program and runs it: on your copy of the game when its files are found, otherwise on
# the bundled demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure_packages.sh
scripts/build.sh

# The places torvane searches, seen from its own folder (build/).
for candidate in TKEGA.EXE TKEGA_UNP.EXE vorla2/TKEGA.EXE vorla2/TKEGA_UNP.EXE \
    assets/TKEGA.EXE assets/TKEGA_UNP.EXE ../vorla2/TKEGA.EXE ../vorla2/TKEGA_UNP.EXE \
    ../TKEGA.EXE ../TKEGA_UNP.EXE; do
    if [ -e "build/$candidate" ]; then
        exec build/torvane
    fi
done

# No game files: a copy of the program beside the demo, which then finds the demo as its game.
echo "Game files not found; running the bundled demo (demo/road.asm) instead."
mkdir -p build/demo
nasm -f bin -i asm/ -o build/demo/TKEGA.EXE demo/road.asm
cp build/torvane build/demo/torvane
exec build/demo/torvane
