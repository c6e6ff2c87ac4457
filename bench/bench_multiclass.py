"""Fits and predicts task "multiclass" with tarvolt, LightGBM, XGBoost (hist) and
scikit-learn's HistGradientBoostingClassifier on the same data and settings in one run,
and prints fit time, predict time, test log-loss and accuracy, with each time's ratio to
tarvolt's.

Run by hand through run_bench_multiclass.sh (never in CI). Two data sets:
  digits     scikit-learn's bundled 8x8 digits (1797 rows x 64 features, 10 classes),
             70/30 stratified split;
  synthetic  10^6 training rows x 50 features (and as many test rows), 5 classes drawn
             from a softmax of nonlinear scores (the feature mix of bench_fit_predict.py).

The shared settings map onto the libraries as in bench_fit_predict.py: learning rate 0.1,
depth 6 (LightGBM num_leaves=64), 256 bins, L2 1.0 on leaves, min hessian 1, no sampling,
no early stopping, all usable CPUs. Every library grows one tree per class and round.
Predict time is for raw class margins (no softmax), the best of several calls.
"""
import argparse
import gc
import os
import platform
import sys
import time

import numpy as np

from bench_fit_predict import (LEARNING_RATE, MAX_DEPTH, NUM_BINS, add_common_arguments, chosen_libraries, make_data,
                               print_target_lines, ratio_texts, time_fit_and_predict, usable_cpus)


def make_multiclass_data(n_rows, n_features, n_classes, seed):
    """Features as bench_fit_predict.make_data; class scores from different nonlinear
    functions of overlapping columns, the label drawn from their softmax."""
    x, _, _ = make_data(n_rows, n_features, seed)
    rng = np.random.default_rng(seed + 1)
    c = lambda j: x[:, j % n_features]  # noqa: E731
    scores = np.empty((n_rows, n_classes))
    for k in range(n_classes):
        a = 3 * k
        s = 1.5 * np.sin(1.3 * c(a)) + c(a + 1) * c(a + 2) - 0.6 * np.abs(c(a + 3))
        s += np.where(c(a + 4) > 0.2 * k, 0.8, -0.3) + 0.3 * c(17 + k)
        scores[:, k] = s
    scores *= 1.4
    p = np.exp(scores - scores.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    u = rng.random(n_rows)[:, None]
    y = (p.cumsum(axis=1) < u).sum(axis=1).clip(0, n_classes - 1)
    return x, y.astype(np.float64)


def digits_data():
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
    x, y = load_digits(return_X_y=True)
    x_tr, x_te, y_tr, y_te = train_test_split(np.ascontiguousarray(x, dtype=np.float64), y.astype(np.float64),
                                              test_size=0.3, random_state=0, stratify=y)
    return np.ascontiguousarray(x_tr), y_tr, np.ascontiguousarray(x_te), y_te


# ---- metrics ----------------------------------------------------------------------------

def log_loss_from_margins(y, margins):
    mx = margins.max(axis=1, keepdims=True)
    lse = np.log(np.exp(margins - mx).sum(axis=1)) + mx[:, 0]
    return float(np.mean(lse - margins[np.arange(len(y)), y.astype(int)]))


def accuracy(y, margins):
    return float(np.mean(margins.argmax(axis=1) == y.astype(int)))


# ---- runners: fit(x, y, rounds) -> model, predict(model, x) -> n x K raw margins ----------

def tarvolt_runner(threads):
    import tarvolt

    def fit(x, y, rounds):
        m = tarvolt.TarvoltModel(task="multiclass", learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH,
                                 num_bins=NUM_BINS, grow_policy="depthwise", lambda_reg=1.0,
                                 min_child_weight=1.0, gamma=0.0, seed=1)
        m.fit(x, y, rounds)
        return m

    def predict(m, x):
        return m.predict(x).reshape(len(x), m.n_classes())

    return fit, predict, tarvolt.__dict__.get("__version__", "repo")


def lightgbm_runner(threads):
    import lightgbm

    params = dict(learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, num_leaves=2 ** MAX_DEPTH, max_bin=NUM_BINS,
                  reg_lambda=1.0, reg_alpha=0.0, min_child_weight=1.0, min_child_samples=1, min_split_gain=0.0,
                  subsample=1.0, colsample_bytree=1.0, n_jobs=threads, random_state=1, verbose=-1)

    def fit(x, y, rounds):
        return lightgbm.LGBMClassifier(n_estimators=rounds, **params).fit(x, y)

    return fit, lambda m, x: m.predict(x, raw_score=True), lightgbm.__version__


def xgboost_runner(threads):
    import xgboost

    params = dict(learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, max_bin=NUM_BINS, tree_method="hist",
                  grow_policy="depthwise", reg_lambda=1.0, reg_alpha=0.0, min_child_weight=1.0, gamma=0.0,
                  subsample=1.0, colsample_bytree=1.0, n_jobs=threads, random_state=1)

    def fit(x, y, rounds):
        return xgboost.XGBClassifier(n_estimators=rounds, **params).fit(x, y)

    return fit, lambda m, x: m.predict(x, output_margin=True), xgboost.__version__


def sklearn_runner(threads):
    import sklearn
    from sklearn.ensemble import HistGradientBoostingClassifier

    params = dict(learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, max_leaf_nodes=None, max_bins=NUM_BINS - 1,
                  l2_regularization=1.0, min_samples_leaf=1, early_stopping=False, random_state=1)

    def fit(x, y, rounds):
        return HistGradientBoostingClassifier(max_iter=rounds, **params).fit(x, y)

    return fit, lambda m, x: m.decision_function(x), sklearn.__version__


RUNNERS = {"tarvolt": tarvolt_runner, "lightgbm": lightgbm_runner, "xgboost": xgboost_runner,
           "sklearn": sklearn_runner}


# ---- driver ----------------------------------------------------------------------------

def bench_one(name, threads, data, rounds, fit_repeats, predict_repeats):
    y_tr, y_te = data[1], data[3]
    fit, predict, version = RUNNERS[name](threads)
    # The warm-up fit takes a few rows of every class.
    warm = np.concatenate([np.flatnonzero(y_tr == k)[:50] for k in np.unique(y_tr)])
    fit_s, pred_s, margins = time_fit_and_predict(fit, predict, data, rounds, fit_repeats, predict_repeats, warm)
    margins = np.asarray(margins, dtype=np.float64).reshape(len(y_te), -1)
    gc.collect()
    return {"lib": name, "version": version, "fit": fit_s, "predict": pred_s,
            "logloss": log_loss_from_margins(y_te, margins), "accuracy": accuracy(y_te, margins)}


def print_table(title, rows):
    ref = next((r for r in rows if r["lib"] == "tarvolt"), None)
    head = (f"{'library':<10} {'version':<9} {'fit s':>8} {'predict s':>10} {'fit/tv':>7} {'pred/tv':>8}"
            f" {'log-loss':>9} {'accuracy':>9}")
    print(f"\n== {title} ==")
    print(head)
    print("-" * len(head))
    for r in rows:
        fr, pr = ratio_texts(r, ref)
        print(f"{r['lib']:<10} {r['version']:<9.9} {r['fit']:>8.2f} {r['predict']:>10.3f} {fr:>7} {pr:>8}"
              f" {r['logloss']:>9.4f} {r['accuracy']:>9.4f}")
    # Targets: fit no slower than the fastest peer, predict faster.
    print_target_lines(rows, fit_target=1.0, predict_target=1.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="synthetic training rows (default 10^6)")
    ap.add_argument("--test-rows", type=int, default=None, help="synthetic test rows (default: same as --rows)")
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--data", default="digits,synthetic")
    add_common_arguments(ap)
    args = ap.parse_args()
    libs = chosen_libraries(args, RUNNERS, "bench_multiclass.py")

    threads = usable_cpus()
    print(f"python {platform.python_version()}, numpy {np.__version__}, {threads} usable CPUs, "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"{args.rounds} rounds, depth {MAX_DEPTH}, learning rate {LEARNING_RATE}, {NUM_BINS} bins")
    for name in [s for s in args.data.split(",") if s]:
        if name == "digits":
            data = digits_data()
            title = f"digits: {len(data[1])} train + {len(data[3])} test rows x 64 features, 10 classes"
        elif name == "synthetic":
            test_rows = args.test_rows if args.test_rows is not None else args.rows
            t0 = time.perf_counter()
            x, y = make_multiclass_data(args.rows + test_rows, args.features, args.classes, args.seed)
            data = (x[:args.rows], y[:args.rows], x[args.rows:], y[args.rows:])
            title = (f"synthetic: {args.rows} train + {test_rows} test rows x {args.features} features, "
                     f"{args.classes} classes (made in {time.perf_counter() - t0:.1f} s)")
        else:
            sys.exit(f"unknown data {name!r}; choose digits or synthetic")
        rows = []
        for lib in libs:
            r = bench_one(lib, threads, data, args.rounds, args.fit_repeats, args.predict_repeats)
            print(f"  {name:<10} {lib:<9} fit {r['fit']:8.2f} s   predict {r['predict']:7.3f} s", flush=True)
            rows.append(r)
        print_table(title, rows)
    print(f"\nload average at the end {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
