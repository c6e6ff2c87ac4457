#!/usr/bin/env bash
# Sets up a throwaway venv under /tmp with numpy, scikit-learn, LightGBM, XGBoost and
# tarvolt built from this repo, then runs bench_speed.py (every speed and memory case,
# each library in fresh processes pinned with taskset). Run by hand, never in CI.
# Usage: bench/run_bench_speed.sh [bench_speed.py options]
#   e.g. bench/run_bench_speed.sh --scale 0.25 --repeats 1    (a quicker run)
# TARVOLT_BENCH_VENV picks the venv folder (default /tmp/tarvolt-bench-speed-venv); the
# peers stay installed there between runs, tarvolt is rebuilt from the tree every run.
set -euo pipefail
if [ "${CI:-}" = "true" ]; then
  echo "run_bench_speed.sh is run by hand, not in CI" >&2
  exit 1
fi
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
venv="${TARVOLT_BENCH_VENV:-/tmp/tarvolt-bench-speed-venv}"
case "$venv" in
  "$repo"|"$repo"/*) echo "the venv must live outside the repo" >&2; exit 1 ;;
esac
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q numpy scikit-learn lightgbm xgboost
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$repo"
uptime
"$venv/bin/python" "$here/bench_speed.py" "$@"
uptime
