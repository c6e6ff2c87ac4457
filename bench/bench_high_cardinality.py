"""One fit on high-cardinality categorical columns, for profiling and paired timing.

Run by hand (never in CI), one library per process, e.g. pinned to one CPU:
  taskset -c 2 python bench/bench_high_cardinality.py --lib tarvolt
  taskset -c 2 python bench/bench_high_cardinality.py --lib lightgbm

Default case: 70,000 rows, a categorical column of 3,000 levels and one of 1,100, 4
numeric columns, regression, 50 rounds, depth 6, learning rate 0.1, and the other
settings bench_speed.py gives each library (its case categorical_high is this one).
Levels are drawn with a Zipf-like skew (level r has weight 1 / (r + 5)), so most
levels are rare and a few hold many rows. The target sums a normal effect per level of
each column, two numeric terms and normal noise. --as-numeric gives tarvolt the same
codes as numeric columns; --levels, --task, --nan and --rows give other categorical
fits (binary, three classes, missing values, other level counts), and --save writes
tarvolt's model file, for checking that a change leaves the models as they were.

The script prints the fit call's wall time (the data are made before it); a whole-process
timer around it adds start-up and data making, the same for every library.
tarvolt uses every CPU of the process's affinity; the peers get --threads.
"""
import argparse
import os
import time

import numpy as np

LEARNING_RATE = 0.1
MAX_DEPTH = 6
NUM_BINS = 256
N_NUM = 4


def make_data(rows, levels, task, nan_fraction, seed):
    """x (categorical columns first, then N_NUM numeric), y."""
    rng = np.random.default_rng(seed)
    cols, z = [], np.zeros(rows)
    for n_levels in levels:
        w = 1.0 / (np.arange(n_levels) + 5.0)
        # Shuffled so that a level's code says nothing about its frequency.
        codes = rng.permutation(n_levels)[rng.choice(n_levels, size=rows, p=w / w.sum())]
        z += rng.normal(0.0, 1.0, n_levels)[codes]
        cols.append(codes.astype(np.float64))
    nums = rng.normal(size=(rows, N_NUM))
    z += 0.8 * nums[:, 0] + np.sin(2.0 * nums[:, 1]) - 0.3 * nums[:, 2] * nums[:, 3]
    x = np.column_stack(cols + [nums])
    if nan_fraction > 0.0:
        x[rng.random(x.shape) < nan_fraction] = np.nan
    if task == "regression":
        y = z + rng.normal(0.0, 1.0, rows)
    elif task == "binary":
        y = (z + rng.logistic(size=rows) > 0.0).astype(np.float64)
    else:  # three classes by the terciles of the noisy score
        s = z + rng.normal(0.0, 1.0, rows)
        y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float64)
    return np.ascontiguousarray(x), y


def make_fit(lib, task, n_cat, n_cols, rounds, threads, as_numeric):
    cats = list(range(n_cat))
    # The settings bench_speed.py gives every library (256 bins, L2 1, no minimum gain).
    if lib == "tarvolt":
        import tarvolt
        kw = dict(task=task, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, num_bins=NUM_BINS,
                  grow_policy="depthwise", lambda_reg=1.0, min_child_weight=1.0, gamma=0.0,
                  seed=1)
        if not as_numeric:
            kw["cat_features"] = [j < n_cat for j in range(n_cols)]
        m = tarvolt.TarvoltModel(**kw)
        return m, lambda x, y: m.fit(x, y, rounds)
    if lib == "lightgbm":
        import lightgbm
        cls = lightgbm.LGBMRegressor if task == "regression" else lightgbm.LGBMClassifier
        m = cls(n_estimators=rounds, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH,
                num_leaves=2 ** MAX_DEPTH, max_bin=NUM_BINS, reg_lambda=1.0, min_child_weight=1.0,
                min_child_samples=1, min_split_gain=0.0, n_jobs=threads, random_state=1,
                verbose=-1)
        return m, lambda x, y: m.fit(x, y, categorical_feature=cats if not as_numeric else "auto")
    if lib == "xgboost":
        import xgboost
        cls = xgboost.XGBRegressor if task == "regression" else xgboost.XGBClassifier
        kw = dict(n_estimators=rounds, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH,
                  max_bin=NUM_BINS, tree_method="hist", reg_lambda=1.0, min_child_weight=1.0,
                  gamma=0.0, n_jobs=threads, random_state=1)
        if not as_numeric:
            kw.update(enable_categorical=True, max_cat_to_onehot=1,
                      feature_types=["c" if j < n_cat else "q" for j in range(n_cols)])
        m = cls(**kw)
        return m, lambda x, y: m.fit(x, y)
    raise SystemExit(f"unknown library {lib}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default="tarvolt", choices=("tarvolt", "lightgbm", "xgboost"))
    ap.add_argument("--rows", type=int, default=70_000)
    ap.add_argument("--levels", default="3000,1100", help="levels of each categorical column")
    ap.add_argument("--task", default="regression", choices=("regression", "binary", "multiclass"))
    ap.add_argument("--nan", type=float, default=0.0, help="share of values set missing")
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--threads", type=int, default=1, help="threads of the peers")
    ap.add_argument("--seed", type=int, default=20261218, help="seed of the data")
    ap.add_argument("--as-numeric", action="store_true", help="the codes as numeric columns")
    ap.add_argument("--save", default="", help="tarvolt: write the model file here")
    args = ap.parse_args()
    if os.environ.get("CI") == "true":
        raise SystemExit("bench_high_cardinality.py is run by hand, not in CI")
    levels = [int(v) for v in args.levels.split(",") if v]
    x, y = make_data(args.rows, levels, args.task, args.nan, args.seed)
    m, fit = make_fit(args.lib, args.task, len(levels), x.shape[1], args.rounds, args.threads,
                      args.as_numeric)
    t0 = time.perf_counter()
    fit(x, y)
    print(f"{args.lib} fit {time.perf_counter() - t0:.3f} s")
    if args.save and args.lib == "tarvolt":
        m.save_model(args.save)


if __name__ == "__main__":
    main()
