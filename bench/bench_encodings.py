"""High-cardinality categorical features: fit time and held-out loss of tarvolt's
categorical fold evidence beside LightGBM's categorical handling and CatBoost's
ordered target statistics, on the same synthetic data and settings in one run.

Run by hand through run_bench_encodings.sh (never in CI). Defaults: 10^6 training rows,
200,000 test rows, 5 categorical features of 10,000 categories each plus 3 numeric
ones, binary target, 200 rounds, depth 6, learning rate 0.1.

The target: per categorical feature a normal effect per category, one interaction of
the first two features (an effect per category pair, hashed), a numeric main effect,
logistic noise. Categories are drawn with a Zipf-like skew, so many are rare.

  setting        tarvolt                    LightGBM                      CatBoost
  rounds         n_rounds                   n_estimators                  iterations
  learning rate  learning_rate=0.1          learning_rate=0.1             learning_rate=0.1
  depth 6        max_depth=6, depthwise     max_depth=6, num_leaves=64    depth=6 (symmetric trees)
  categories     cat_features flags,        categorical_feature=[0..4]    cat_features=[0..4]
                 cat_fold_evidence=True     (its own max_cat settings)    (its own CTR settings)
  threads        all usable CPUs            n_jobs=all                    thread_count=all

tarvolt also runs without the encoding (raw categorical columns) as a reference.
Accuracy: log-loss and AUC on the test rows. Fit time is the whole fit call.
"""
import argparse
import os
import platform
import sys
import time

import numpy as np

LEARNING_RATE = 0.1
MAX_DEPTH = 6
N_CAT = 5
N_NUM = 3


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def make_data(n, n_levels, seed, effects):
    rng = np.random.default_rng(seed)
    # Zipf-like draw over the levels: rank r has weight 1 / (r + 10).
    weights = 1.0 / (np.arange(n_levels) + 10.0)
    weights /= weights.sum()
    cats = np.column_stack([rng.choice(n_levels, size=n, p=weights) for _ in range(N_CAT)])
    nums = rng.normal(size=(n, N_NUM))
    cat_eff, pair_eff = effects
    z = sum(cat_eff[j][cats[:, j]] for j in range(N_CAT))
    pair = (cats[:, 0] * 1000003 + cats[:, 1]) % pair_eff.size
    z = z + pair_eff[pair] + 0.8 * nums[:, 0] - 0.5 * np.abs(nums[:, 1])
    y = (z + rng.logistic(size=n) > 0.0).astype(np.float64)
    x = np.column_stack([cats.astype(np.float64), nums])
    return np.ascontiguousarray(x), y


def log_loss_auc(margin, y):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    loss = float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    order = np.argsort(margin, kind="mergesort")
    ranks = np.empty(len(margin))
    ranks[order] = np.arange(1, len(margin) + 1)
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    auc = float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / max(n_pos * n_neg, 1))
    return loss, auc


def run_tarvolt(x, y, xt, rounds, encode):
    import tarvolt
    m = tarvolt.TarvoltModel(task="binary", learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH,
                             grow_policy="depthwise", seed=1,
                             cat_features=[True] * N_CAT + [False] * N_NUM,
                             cat_fold_evidence=encode)
    t = time.perf_counter()
    m.fit(x, y, rounds)
    fit = time.perf_counter() - t
    return fit, m.predict(xt), f"tarvolt {'fold evidence' if encode else 'raw categories'}"


def run_lightgbm(x, y, xt, rounds):
    import lightgbm as lgb
    params = {"objective": "binary", "learning_rate": LEARNING_RATE, "max_depth": MAX_DEPTH,
              "num_leaves": 64, "num_threads": usable_cpus(), "verbose": -1}
    t = time.perf_counter()
    data = lgb.Dataset(x, y, categorical_feature=list(range(N_CAT)))
    m = lgb.train(params, data, num_boost_round=rounds)
    fit = time.perf_counter() - t
    return fit, m.predict(xt, raw_score=True), f"LightGBM {lgb.__version__}"


def run_catboost(x, y, xt, rounds):
    import catboost
    cats = x[:, :N_CAT].astype(np.int64)
    frame = lambda a, c: [list(map(int, row_c)) + list(row_n) for row_c, row_n in zip(c, a[:, N_CAT:])]
    pool = catboost.Pool(frame(x, cats), y, cat_features=list(range(N_CAT)))
    test = catboost.Pool(frame(xt, xt[:, :N_CAT].astype(np.int64)), cat_features=list(range(N_CAT)))
    m = catboost.CatBoostClassifier(iterations=rounds, learning_rate=LEARNING_RATE, depth=MAX_DEPTH,
                                    thread_count=usable_cpus(), verbose=False, random_seed=1)
    t = time.perf_counter()
    m.fit(pool)
    fit = time.perf_counter() - t
    return fit, m.predict(test, prediction_type="RawFormulaVal"), f"CatBoost {catboost.__version__}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--test-rows", type=int, default=200_000)
    ap.add_argument("--levels", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--only", default="", help="comma list of tarvolt_raw,tarvolt,lightgbm,catboost")
    a = ap.parse_args()
    rng = np.random.default_rng(123)
    effects = ([rng.normal(scale=0.6, size=a.levels) for _ in range(N_CAT)],
               rng.normal(scale=0.8, size=50_000))
    x, y = make_data(a.rows, a.levels, 1, effects)
    xt, yt = make_data(a.test_rows, a.levels, 2, effects)
    print(f"{a.rows} training rows, {a.test_rows} test rows, {N_CAT} categorical features of "
          f"{a.levels} levels + {N_NUM} numeric, {a.rounds} rounds, depth {MAX_DEPTH}, "
          f"learning rate {LEARNING_RATE}, {usable_cpus()} CPUs, {platform.machine()}, "
          f"positive rate {y.mean():.3f}")
    runs = {
        "tarvolt_raw": lambda: run_tarvolt(x, y, xt, a.rounds, False),
        "tarvolt": lambda: run_tarvolt(x, y, xt, a.rounds, True),
        "lightgbm": lambda: run_lightgbm(x, y, xt, a.rounds),
        "catboost": lambda: run_catboost(x, y, xt, a.rounds),
    }
    chosen = [s for s in a.only.split(",") if s] or list(runs)
    print(f"| library | fit s | test log-loss | test AUC |")
    print(f"|---|---|---|---|")
    for name in chosen:
        try:
            fit, margin, label = runs[name]()
        except ImportError as e:
            print(f"| {name} | not installed ({e}) | | |")
            continue
        loss, auc = log_loss_auc(np.asarray(margin, dtype=np.float64), yt)
        print(f"| {label} | {fit:.2f} | {loss:.4f} | {auc:.4f} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
