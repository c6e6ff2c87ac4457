#!/usr/bin/env bash
# Builds and runs the histogram-building benchmark. Run by hand; not part of the build.
# Arguments: rows (default 1000000), features (default 50).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
out="${TMPDIR:-/tmp}/tarvolt_bench_histogram"

g++ -std=c++20 -O3 -ffp-contract=off -pthread -I"$repo/src" \
    "$here/bench_histogram.cpp" "$repo"/src/platform/*.cpp "$repo/src/search/histogram.cpp" \
    "$repo/src/binning/binned_data.cpp" "$repo/src/binning/virtual_feature.cpp" \
    -o "$out"
"$out" "${1:-1000000}" "${2:-50}"
