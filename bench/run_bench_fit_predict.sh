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
repo="$(dirname "$here")"
venv="${TARVOLT_BENCH_VENV:-/tmp/tarvolt-bench-fit-predict-venv}"
case "$venv" in
  "$repo"|"$repo"/*) echo "the venv must live outside the repo" >&2; exit 1 ;;
esac
rows="${1:-1000000}"
rounds="${2:-200}"
shift $(($# < 2 ? $# : 2))

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q numpy scikit-learn lightgbm xgboost
# Build tarvolt from the working tree each time so the run measures the current code;
# scikit-build-core builds in a temporary folder, nothing is written into the repo.
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$repo"

# Prints the load average too: other jobs on the machine skew the times.
uptime
"$venv/bin/python" "$here/${TARVOLT_BENCH_SCRIPT:-bench_fit_predict.py}" --rows "$rows" --rounds "$rounds" "$@"
uptime
