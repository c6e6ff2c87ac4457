#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, scikit-learn, LightGBM, XGBoost and
# tarvolt built from this repo, then runs bench_accuracy.py (held-out accuracy on data
# sets that ship with scikit-learn). Run by hand, never in CI.
# Usage: bench/run_bench_accuracy.sh [bench_accuracy.py options], e.g. --tuned
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-fit-predict-venv).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-fit-predict-venv numpy scikit-learn lightgbm xgboost
"$bench_python" "$here/bench_accuracy.py" "$@"
