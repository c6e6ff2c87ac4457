#!/usr/bin/env bash
# Creates .venv (once), installs the build and test dependencies into it and
# builds and installs tarvolt. Extra arguments go to `pip install`.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "numpy>=2.0" "scikit-build-core>=0.10" "cmake>=3.24" ninja pytest scikit-learn
# Built without isolation so the venv's NumPy 2 headers and a persistent build
# directory are used: rebuilding after a change compiles only what changed.
.venv/bin/python -m pip install -q --no-build-isolation "$@" .
