#!/usr/bin/env bash
# Fuzzes what load_model does with a file's bytes (reader, version test, load checks,
# then prediction and a second save of what was read) with libFuzzer under
# AddressSanitizer and UBSan, seeded with saved models. Needs .venv with tarvolt built
# (scripts/setup.sh) for the seeds; installs clang and its runtime through apt when
# missing. Extra arguments go to libFuzzer; without them the run lasts one minute.
#   bash scripts/fuzz.sh                      # the short run of the test command
#   bash scripts/fuzz.sh -runs=1000000        # the long run (README, development notes)
set -euo pipefail
cd "$(dirname "$0")/.."
CXX_FUZZ=clang++-14
if ! command -v "$CXX_FUZZ" >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq clang-14 libclang-rt-14-dev
fi
OUT=build/fuzz
.venv/bin/cmake -S . -B "$OUT" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DTARVOLT_BUILD_PYTHON=OFF -DTARVOLT_BUILD_FUZZ=ON >/dev/null
.venv/bin/cmake --build "$OUT" --target fuzz_load_model -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -rf "$OUT/seeds"
.venv/bin/python tests/fuzz/make_seeds.py "$OUT/seeds"
mkdir -p "$OUT/corpus"
if [ "$#" -eq 0 ]; then set -- -max_total_time=60; fi
# Findings are written to $OUT/ (crash-*, leak-*, timeout-*); the corpus grows across
# runs. The full log is $OUT/fuzz.log; its summary is printed.
if ! "$OUT/fuzz_load_model" "$OUT/corpus" "$OUT/seeds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$OUT/" -print_final_stats=1 "$@" >"$OUT/fuzz.log" 2>&1; then
  tail -n 60 "$OUT/fuzz.log"
  echo "fuzz run failed: see $OUT/fuzz.log and the artifact above" >&2
  exit 1
fi
grep -E "^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))" "$OUT/fuzz.log"
