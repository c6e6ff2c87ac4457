#!/usr/bin/env bash
# Creates .venv (once), installs the build and test dependencies into it and
# builds and installs tarvolt. Extra arguments go to `pip install`.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
echo "setup: installing the build and test dependencies into .venv"
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "numpy>=2.0" "scikit-build-core>=0.10" "cmake>=3.24" ninja pytest scikit-learn
# Built without isolation so the venv's NumPy 2 headers and a persistent build
# directory are used: rebuilding after a change compiles only what changed.
echo "setup: compiling tarvolt's C++ core: a fresh build compiles about 170 files (about 3 minutes"
echo "       on 8 CPUs, 10 on 2; with the C++ test suites about 290); a rebuild compiles only what changed"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# pip's own output goes to the log; the compiler's step counter is shown every tenth
# of the way, and the whole log when the build fails.
if ! .venv/bin/python -m pip install -v --no-build-isolation "$@" . 2>&1 | tee "$log" |
    awk 'match($0, /\[[0-9]+\/[0-9]+\]/) {
           split(substr($0, RSTART + 1, RLENGTH - 2), s, "/")
           if (s[1] == s[2] || s[1] - last >= s[2] / 10) { printf "setup:   compiled %d of %d\n", s[1], s[2]; last = s[1]; fflush() }
         }'; then
  tail -n 80 "$log"
  echo "setup: the build failed (the lines above are the end of its log)" >&2
  exit 1
fi
echo "setup: tarvolt is installed in .venv"
