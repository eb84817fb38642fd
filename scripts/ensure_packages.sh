#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. With "run",
# only those the program and the demo need (run.sh).
set -euo pipefail

RUN_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libzydis-dev libsdl2-dev libresid-builder-dev libsidplay2-dev libstb-dev libcli11-dev libinih-dev
    nasm acme zlib1g-dev libzstd-dev
    libavcodec-dev libavformat-dev libswscale-dev libswresample-dev
)
TEST_PACKAGES=(
    clang libclang-rt-14-dev
    libgtest-dev libbenchmark-dev nlohmann-json3-dev
    xvfb xdotool imagemagick ffmpeg
    desktop-file-utils appstream lintian man-db groff-base dpkg-dev
)
PACKAGES=("${RUN_PACKAGES[@]}")
if [ "${1:-}" != "run" ]; then
    PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
