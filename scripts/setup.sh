#!/usr/bin/env bash
# Installs the build dependencies that are missing (Debian packages), then
# configures and builds the project in ./build (or $BUILD_DIR).
set -euo pipefail

packages=(cmake g++ ninja-build libcli11-dev gemmi-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo_cmd apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
# A new build folder gets Ninja; one already configured (by plain cmake, say, which picks Unix
# Makefiles) keeps the generator it was made with, which cmake refuses to change.
generator=(-G Ninja)
if grep -q '^CMAKE_GENERATOR:INTERNAL=' "$build_dir/CMakeCache.txt" 2>/dev/null; then generator=(); fi
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$build_dir" --parallel "$(nproc)"
