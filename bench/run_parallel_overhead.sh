#!/bin/sh
# Builds the empty-parallel-loop benchmark against src/platform and runs it.
# Usage: bench/run_parallel_overhead.sh [threads] [chunks] [repetitions]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="${TMPDIR:-/tmp}/tarvolt_parallel_overhead"
g++ -std=c++20 -O3 -fopenmp -I"$root/src" "$here/parallel_overhead.cpp" \
    "$root/src/platform/parallel.cpp" "$root/src/platform/cancel.cpp" "$root/src/platform/cpu_count.cpp" \
    -pthread -o "$out"
exec "$out" "$@"
