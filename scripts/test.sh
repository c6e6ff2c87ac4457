#!/usr/bin/env bash
# Sets up the package with the C++ test suites and runs every test: the layer check
# of src/, GoogleTest through CTest, pytest, a short fuzz run of the Python surface,
# the C++ suites once more under AddressSanitizer and UndefinedBehaviorSanitizer, then
# a one-minute fuzz run over loading model files (scripts/fuzz.sh, which installs clang through apt like GoogleTest).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "test: 1/6 layer check of src/"
python3 scripts/check_layers.py
if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "test: installing GoogleTest (Debian libgtest-dev) with apt"
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq libgtest-dev
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev
  fi
fi
bash scripts/setup.sh -C build-dir=build/tests -C cmake.define.TARVOLT_BUILD_TESTS=ON
echo "test: 2/6 C++ suites (CTest)"
.venv/bin/ctest --test-dir build/tests --output-on-failure -j "$(nproc)"
echo "test: 3/6 Python suites (pytest)"
.venv/bin/python -m pytest -q tests/python
# Random settings and data through the Python surface: each case is refused with an
# error or predicts finite values (a few seconds; scripts/fuzz_python.py for longer runs).
echo "test: 4/6 short fuzz of the Python surface"
.venv/bin/python scripts/fuzz_python.py --cases 5000
# The sanitized suites build in a directory of their own (core and tests only, no
# Python module). A huge allocation must fail as it does without the sanitizer (as
# std::bad_alloc), not abort the process. The Fork suite is left to the plain run:
# the sanitizer's own allocator (GCC 12) takes no lock around fork, so a child forked
# while another thread allocates can hang inside the sanitizer.
echo "test: 5/6 C++ suites under AddressSanitizer and UBSan"
.venv/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DTARVOLT_BUILD_PYTHON=OFF -DTARVOLT_BUILD_TESTS=ON -DTARVOLT_SANITIZE=ON > /dev/null
.venv/bin/cmake --build build/sanitize
ASAN_OPTIONS=allocator_may_return_null=1 .venv/bin/ctest --test-dir build/sanitize --output-on-failure \
  -j "$(nproc)" -E '^Fork\.'
echo "test: 6/6 one-minute fuzz of model-file loading"
bash scripts/fuzz.sh
echo "test: all 6 stages passed (layer check, CTest, pytest, Python fuzz, sanitized CTest, model-file fuzz)"
