#!/usr/bin/env bash
# Runs bench_multiclass.py (task "multiclass": tarvolt, LightGBM, XGBoost and
# scikit-learn's HistGradientBoosting on digits and a 5-class synthetic set) in the
# throwaway venv of run_bench_fit_predict.sh. Run by hand, never in CI.
# Usage: bench/run_bench_multiclass.sh [rows [rounds [more bench_multiclass.py options]]]
#   e.g. bench/run_bench_multiclass.sh 200000 50    (a quick run)
set -euo pipefail
TARVOLT_BENCH_SCRIPT=bench_multiclass.py exec "$(dirname "$0")/run_bench_fit_predict.sh" "$@"
