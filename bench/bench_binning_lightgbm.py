"""Times LightGBM's Dataset construction on a 10^6 x 50 float64 matrix at 256 bins,
the peer figure for bench_binning.cpp; best of several runs."""
import sys
import time

import lightgbm
import numpy as np


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_features = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = np.random.default_rng(0)
    scale = 1.0 + np.arange(n_features) % n_features
    x = (rng.random((n_rows, n_features)) - 0.5) * scale
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        lightgbm.Dataset(x, params={"max_bin": 256, "verbose": -1}).construct()
        best = min(best, time.perf_counter() - t0)
    print(f"lightgbm Dataset.construct()     {n_rows} x {n_features}, 256 bins, "
          f"lightgbm {lightgbm.__version__}: {best:.3f} s")


if __name__ == "__main__":
    main()
