# Sourced by the run_bench_*.sh scripts, never run alone: refuses CI, then sets up a
# throwaway venv under /tmp (TARVOLT_BENCH_VENV overrides the folder given as $1) with
# the peer packages given after it, rebuilds tarvolt from this tree into it and sets
# $bench_python. The peers stay installed between runs; scikit-build-core builds in a
# temporary folder, so nothing is written into the repo.
if [ "${CI:-}" = "true" ]; then
  echo "$(basename "$0") is run by hand, not in CI" >&2
  exit 1
fi
bench_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_venv="${TARVOLT_BENCH_VENV:-$1}"
shift
case "$bench_venv" in
  "$bench_repo"|"$bench_repo"/*) echo "the venv must live outside the repo" >&2; exit 1 ;;
esac
[ -x "$bench_venv/bin/python" ] || python3 -m venv "$bench_venv"
"$bench_venv/bin/python" -m pip install -q --upgrade pip
"$bench_venv/bin/python" -m pip install -q "$@"
"$bench_venv/bin/python" -m pip install -q --force-reinstall --no-deps "$bench_repo"
bench_python="$bench_venv/bin/python"
