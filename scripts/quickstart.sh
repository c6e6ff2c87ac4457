#!/usr/bin/env bash
# Sets up the package and runs the quick start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh -C build-dir=build/quickstart
.venv/bin/python examples/quickstart.py
