#!/usr/bin/env bash
# Builds the project (installing what is missing) and runs the benchmark sweep;
# arguments are passed to corvane-modem-benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
BUILD_DIR="$build_dir" "$root/scripts/setup.sh"
cd "$root"
# Each trial transforms a whole signal of up to 14 million samples; backing malloc's large blocks
# with transparent huge pages spares the kernel most of the page faults (the figures do not change).
case "${GLIBC_TUNABLES:-}" in
    *glibc.malloc.hugetlb=*) ;;
    "") export GLIBC_TUNABLES="glibc.malloc.hugetlb=1" ;;
    *) export GLIBC_TUNABLES="$GLIBC_TUNABLES:glibc.malloc.hugetlb=1" ;;
esac
exec "$build_dir/corvane-modem-benchmark" "$@"
