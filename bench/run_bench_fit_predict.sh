#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, scikit-learn, LightGBM, XGBoost and
# tarvolt built from this repo, then runs bench_fit_predict.py. Run by hand, never in CI.
# Usage: bench/run_bench_fit_predict.sh [rows [rounds [more bench_fit_predict.py options]]]
#   e.g. bench/run_bench_fit_predict.sh 100000 50    (a quick run)
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-fit-predict-venv);
# the peers stay installed there between runs, tarvolt is rebuilt from the tree every run.
# TARVOLT_BENCH_SCRIPT picks another script of bench/ with the same options (run_bench_multiclass.sh).
set -euo pipefail
if [ "${CI:-}" = "true" ]; then
  echo "$(basename "$0") is run by hand, not in CI" >&2
  exit 1
fi
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-fit-predict-venv numpy scikit-learn lightgbm xgboost
rows="${1:-1000000}"
rounds="${2:-200}"
shift $(($# < 2 ? $# : 2))

# Prints the load average too: other jobs on the machine skew the times.
uptime
"$bench_python" "$here/${TARVOLT_BENCH_SCRIPT:-bench_fit_predict.py}" --rows "$rows" --rounds "$rounds" "$@"
uptime
