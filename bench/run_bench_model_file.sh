#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, LightGBM, XGBoost and tarvolt built
# from this repo, then runs bench_model_file.py (save and load of a 1,000-tree depth-8
# model beside the peers' own model files). Run by hand, never in CI.
# Usage: bench/run_bench_model_file.sh [bench_model_file.py options]
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-model-file-venv).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-model-file-venv numpy lightgbm xgboost
uptime
"$bench_python" "$here/bench_model_file.py" "$@"
uptime
