#!/usr/bin/env bash
# Builds the program and runs it: on your copy of the game when its files are found, otherwise on
# the bundled demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure_packages.sh run
# Only the program, the game search and the demo folder; a build folder that ./test.sh set up
# keeps its tests.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_RUN_ONLY=ON \
        -DTORVANE_TESTS=OFF -DTORVANE_WERROR=OFF >/dev/null
fi
cmake --build build --parallel "$(nproc)" --target torvane torvane-find-game demo

# torvane searches from its own folder (build/); the same search says whether the game is there.
if build/tools/find_game/torvane-find-game build >/dev/null; then
    echo "Game files found; running your copy of Torvane."
    exec build/torvane
fi

# The demo folder holds a copy of the program with the demo game in its vorla2/ folder.
echo "Game files not found; running the bundled demo (build/demo/) instead."
exec build/demo/torvane
