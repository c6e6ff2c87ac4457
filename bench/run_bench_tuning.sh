#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, scikit-learn, pandas, the ISLP data
# package (without its dependencies) and tarvolt built from this repo, then runs
# bench_tuning.py: the measured examples of docs/tuning.md. Run by hand, never in CI.
# Usage: bench/run_bench_tuning.sh [small|categorical|evidence|passes|coupled|derived|bins|confident|catmulti ...]
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-tuning-venv).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_venv.sh" /tmp/tarvolt-bench-tuning-venv numpy scikit-learn pandas
"$bench_python" -m pip install -q --no-deps ISLP
"$bench_python" "$here/bench_tuning.py" "$@"
