#!/usr/bin/env bash
# Builds and runs the training-loop benchmark against a build of the core library.
# Run by hand; not part of the build. Arguments: rows, features, rounds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${TMPDIR:-/tmp}/tarvolt_bench_training_build"
out="${TMPDIR:-/tmp}/tarvolt_bench_training_loop"

cmake -S "$repo" -B "$build" -G Ninja -DTARVOLT_BUILD_PYTHON=OFF -DTARVOLT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvolt_core >/dev/null
g++ -std=c++20 -O3 -ffp-contract=off -pthread -I"$repo/src" "$here/bench_training_loop.cpp" \
    "$build/libtarvolt_core.a" -o "$out"
"$out" "${1:-1000000}" "${2:-20}" "${3:-50}"
