"""Fit time with lookup-table leaves on and off, on categorical data.

Usage: python bench/bench_lookup_leaves.py [rows] [rounds]
Defaults: 10^6 rows, 5 categorical features of 1,000 categories each plus 3 numeric
features, depth 6, 50 rounds. Run by hand with the built module importable (for
example `.venv/bin/python bench/bench_lookup_leaves.py`); prints one line per
setting with the fit time and held-out RMSE."""
import sys
import time

import numpy as np

import tarvolt

N_CAT, N_CATEGORIES, N_NUM = 5, 1000, 3


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    cats = rng.integers(0, N_CATEGORIES, size=(n, N_CAT))
    effects = np.random.default_rng(0).normal(size=(N_CAT, N_CATEGORIES))
    num = rng.normal(size=(n, N_NUM))
    y = effects[np.arange(N_CAT), cats].sum(axis=1) + num[:, 0] + rng.normal(size=n)
    return np.column_stack([cats, num]).astype(np.float64), y


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    x, y = make_data(n, 1)
    xt, yt = make_data(100_000, 2)
    cats = [True] * N_CAT + [False] * N_NUM
    print(f"rows={n} rounds={rounds} categorical={N_CAT}x{N_CATEGORIES} numeric={N_NUM}")
    for label, smooth in (("lookup leaves off", 0.0), ("lookup leaves on (cat_lookup_smooth=5)", 5.0)):
        m = tarvolt.TarvoltModel(cat_features=cats, max_depth=6, learning_rate=0.1,
                                 cat_lookup_smooth=smooth, seed=1)
        start = time.perf_counter()
        m.fit(x, y, rounds)
        seconds = time.perf_counter() - start
        rmse = float(np.sqrt(np.mean((np.asarray(m.predict(xt)) - yt) ** 2)))
        counts = m.lookup_op_counts()
        print(f"{label:40s} fit {seconds:8.2f} s  test RMSE {rmse:.4f}  lookup tables {counts[0] + counts[1] + counts[2] + counts[3]}")


if __name__ == "__main__":
    main()
