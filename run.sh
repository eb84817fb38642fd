#!/usr/bin/env bash
# Builds the program and runs it: on your copy of the game when its files are found, otherwise on
# the bundled demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure_packages.sh run
# Only the program and the game search; a build folder that ./test.sh set up keeps its tests.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_RUN_ONLY=ON \
        -DTORVANE_TESTS=OFF >/dev/null
fi
cmake --build build --parallel "$(nproc)" --target torvane torvane-find-game demo_tune

# torvane searches from its own folder (build/); the same search says whether the game is there.
if build/tools/find_game/torvane-find-game build >/dev/null; then
    exec build/torvane
fi

# No game files: a copy of the program beside the demo, which then finds the demo as its game.
echo "Game files not found; running the bundled demo (demo/road.asm) instead."
mkdir -p build/demo
nasm -f bin -i asm/ -o build/demo/TKEGA.EXE demo/road.asm
cp build/torvane build/demo/torvane
exec build/demo/torvane
