#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, LightGBM, XGBoost and tarvolt built
# from this repo, then runs bench_model_file.py (save and load of a 1,000-tree depth-8
# model beside the peers' own model files). Run by hand, never in CI.
# Usage: bench/run_bench_model_file.sh [bench_model_file.py options]
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-model-file-venv).
set -euo pipefail
if [ "${CI:-}" = "true" ]; then
  echo "run_bench_model_file.sh is run by hand, not in CI" >&2
  exit 1
fi
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
venv="${TARVOLT_BENCH_VENV:-/tmp/tarvolt-bench-model-file-venv}"
case "$venv" in
  "$repo"|"$repo"/*) echo "the venv must live outside the repo" >&2; exit 1 ;;
esac
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q numpy lightgbm xgboost
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$repo"
uptime
"$venv/bin/python" "$here/bench_model_file.py" "$@"
uptime
