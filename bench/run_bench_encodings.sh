#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, LightGBM, CatBoost and tarvolt built
# from this repo, then runs bench_encodings.py (high-cardinality categorical features).
# Run by hand, never in CI.
# Usage: bench/run_bench_encodings.sh [rows [rounds [more bench_encodings.py options]]]
#   e.g. bench/run_bench_encodings.sh 200000 100    (a quick run)
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-encodings-venv).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-encodings-venv numpy lightgbm catboost
rows="${1:-1000000}"
rounds="${2:-200}"
shift $(($# < 2 ? $# : 2))

# Prints the load average too: other jobs on the machine skew the times.
uptime
"$bench_python" "$here/bench_encodings.py" --rows "$rows" --rounds "$rounds" "$@"
uptime
