#!/usr/bin/env bash
# Builds and runs the histogram-building benchmark. Run by hand; not part of the build.
# Arguments: rows (default 1000000), features (default 50).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
out="${TMPDIR:-/tmp}/tarvolt_bench_histogram"
build="${TMPDIR:-/tmp}/tarvolt_bench_histogram_build"

# The core library as CMake builds it, so the benchmark links whatever the histogram
# code needs.
cmake -S "$repo" -B "$build" -G Ninja -DTARVOLT_BUILD_PYTHON=OFF -DTARVOLT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvolt_core >/dev/null
g++ -std=c++20 -O3 -ffp-contract=off -pthread -I"$repo/src" "$here/bench_histogram.cpp" \
    "$build/libtarvolt_core.a" -o "$out"
"$out" "${1:-1000000}" "${2:-50}"
