#!/usr/bin/env bash
# Builds the project (installing what is missing) and runs the benchmark sweep;
# arguments are passed to corvane-modem-benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
BUILD_DIR="$build_dir" "$root/scripts/setup.sh"
cd "$root"
exec "$build_dir/corvane-modem-benchmark" "$@"
