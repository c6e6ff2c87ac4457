#!/usr/bin/env bash
# Builds and runs the binning benchmark next to LightGBM's Dataset construction on the
# same shape. Run by hand; LightGBM is installed into a throwaway venv under /tmp when
# the current Python lacks it (never in CI).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
out="${TMPDIR:-/tmp}/tarvolt_bench_binning"
rows="${1:-1000000}"
cols="${2:-50}"

g++ -std=c++20 -O3 -ffp-contract=off -pthread -I"$repo/src" \
    "$here/bench_binning.cpp" "$repo"/src/platform/*.cpp "$repo"/src/binning/*.cpp \
    -o "$out"

py="${PYTHON:-python3}"
if ! "$py" -c "import lightgbm" >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "lightgbm not installed; skipping the peer figure in CI" >&2
    py=""
  else
    venv=/tmp/tarvolt-bench-venv
    [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
    "$venv/bin/pip" install -q lightgbm numpy
    py="$venv/bin/python"
  fi
fi

"$out" "$rows" "$cols"
if [ -n "$py" ]; then "$py" "$here/bench_binning_lightgbm.py" "$rows" "$cols"; fi
