#!/usr/bin/env bash
# Sets up the package with the C++ test suites and runs every test: the layer check
# of src/, GoogleTest through CTest, pytest, then a one-minute fuzz run over loading
# model files (scripts/fuzz.sh, which installs clang through apt like GoogleTest).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/check_layers.py
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq libgtest-dev
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev
  fi
fi
bash scripts/setup.sh -C build-dir=build/tests -C cmake.define.TARVOLT_BUILD_TESTS=ON
.venv/bin/ctest --test-dir build/tests --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q tests/python
bash scripts/fuzz.sh
