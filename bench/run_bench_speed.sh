#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, scikit-learn, LightGBM, XGBoost and
# tarvolt built from this repo, then runs bench_speed.py (every speed and memory case,
# each library in fresh processes pinned with taskset). Run by hand, never in CI.
# Usage: bench/run_bench_speed.sh [bench_speed.py options]
#   e.g. bench/run_bench_speed.sh --scale 0.25 --repeats 1    (a quicker run)
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-speed-venv); the
# peers stay installed there between runs, tarvolt is rebuilt from the tree every run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-speed-venv numpy scikit-learn lightgbm xgboost
uptime
"$bench_python" "$here/bench_speed.py" "$@"
uptime
