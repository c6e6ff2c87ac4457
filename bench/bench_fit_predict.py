"""Fits and predicts with tarvolt, LightGBM, XGBoost (hist) and scikit-learn's
HistGradientBoosting on the same synthetic data and settings in one run, and prints
fit time, predict time, test accuracy and each time's ratio to tarvolt's.

Run by hand through run_bench_fit_predict.sh (never in CI). Defaults: 10^6 training
rows x 50 features, 10^6 test rows, 200 rounds, tasks regression and binary.

How the shared settings map onto each library (as equal as the libraries allow):

  setting          tarvolt              LightGBM                 XGBoost                sklearn HGB
  rounds           n_rounds=200         n_estimators=200         n_estimators=200       max_iter=200
  learning rate    learning_rate=0.1    learning_rate=0.1        learning_rate=0.1      learning_rate=0.1
  depth 6          max_depth=6,         max_depth=6,             max_depth=6,           max_depth=6,
                   grow_policy=         num_leaves=64 (leaf-     grow_policy=           max_leaf_nodes=None
                   "depthwise"          wise, but capped so it   "depthwise"
                                        can reach the full
                                        depth-6 tree, 2^6 leaves)
  256 bins         num_bins=256         max_bin=256              max_bin=256            max_bins=255 (+1 bin
                                                                                        kept for missing values)
  L2 on leaves     lambda_reg=1.0       reg_lambda=1.0           reg_lambda=1.0         l2_regularization=1.0
  min hessian      min_child_weight=1   min_child_weight=1       min_child_weight=1     (none public; its own
                                                                                        1e-3 split floor)
  min rows/leaf    (none; a node of     min_child_samples=1      (none)                 min_samples_leaf=1
                   <2 rows stops)
  split gain floor gamma=0              min_split_gain=0         gamma=0                (none)
  row/col sampling none                 subsample=1,             subsample=1,           none
                                        colsample_bytree=1       colsample_bytree=1
  early stopping   none                 none                     none                   early_stopping=False
  threads          all usable CPUs      n_jobs=all usable CPUs   n_jobs=all usable      OpenMP default (all
                   (its own pool)                                CPUs                   usable CPUs)

Each library keeps its own way of choosing bin edges (LightGBM and scikit-learn
sample 200,000 rows for them by default; XGBoost sketches all rows).

Fit time includes turning the float64 matrix into bins (each library's fit call does it).
Predict time is for raw scores on the test matrix (binary: margins, not probabilities,
so no library pays for a link the others skip); it is the best of several calls.
Accuracy: regression RMSE; binary log-loss and AUC, all on the test rows.
"""
import argparse
import gc
import os
import platform
import sys
import time

import numpy as np

LEARNING_RATE = 0.1
MAX_DEPTH = 6
NUM_BINS = 256


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def make_data(n_rows, n_features, seed):
    """Features: Gaussian, uniform and correlated columns. Targets: a nonlinear function
    with pairwise and three-way interactions, thresholds and noise; the binary label is
    drawn from a logistic model of a related function."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, n_features))
    # A third of the columns uniform on [-2, 2], and a few columns correlated with others,
    # so the bins are not all alike.
    x[:, 1::3] = rng.uniform(-2.0, 2.0, size=x[:, 1::3].shape)
    if n_features >= 20:
        x[:, 15] = 0.7 * x[:, 0] + 0.3 * x[:, 15]
        x[:, 16] = 0.5 * x[:, 2] - 0.5 * x[:, 3] + 0.4 * x[:, 16]
    f = np.zeros(n_rows)
    c = lambda j: x[:, j % n_features]  # noqa: E731  (column j, wrapping for few features)
    f += 2.0 * np.sin(1.5 * c(0))
    f += c(1) * c(2)
    f += np.abs(c(3)) - 0.8
    f += np.where(c(4) > 0.3, c(5), -0.5 * c(6))
    f += 0.5 * c(7) ** 2 - 0.5
    f += np.tanh(c(8) * c(9)) * 1.5
    f += 0.6 * c(10) * c(11) * c(12)
    f += np.where((c(13) > 0) & (c(14) < 0.5), 1.0, 0.0)
    f += 0.2 * x[:, 17:min(n_features, 30)].sum(axis=1)  # weak linear signal
    # The rest of the columns are pure noise features.
    y_reg = f + rng.normal(0.0, 1.0, n_rows)

    g = 1.2 * np.sin(2.0 * c(0)) + c(1) * c(2) - np.abs(c(3)) + np.where(c(4) > 0, c(5), 0.0)
    g += 0.8 * c(10) * c(11) + 0.3 * x[:, 17:min(n_features, 30)].sum(axis=1)
    g = (g - g.mean()) / g.std() * 2.0
    y_bin = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-g))).astype(np.float64)
    return np.ascontiguousarray(x), y_reg, y_bin


# ---- metrics ----------------------------------------------------------------------------

def rmse(y, pred):
    return float(np.sqrt(np.mean((y - pred) ** 2)))


def log_loss_from_margin(y, margin):
    # log(1 + e^-m) for y=1 and log(1 + e^m) for y=0, without overflow.
    return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -margin, margin))))


def auc(y, score):
    from sklearn.metrics import roc_auc_score
    return float(roc_auc_score(y, score))


# ---- one runner per library: fit(x, y, rounds) -> model, predict(model, x) -> raw scores --

def tarvolt_runner(task, threads):
    import tarvolt

    def fit(x, y, rounds):
        m = tarvolt.TarvoltModel(task=task, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH,
                                 num_bins=NUM_BINS, grow_policy="depthwise", lambda_reg=1.0,
                                 min_child_weight=1.0, gamma=0.0, seed=1)
        m.fit(x, y, rounds)
        return m

    return fit, lambda m, x: m.predict(x), tarvolt.__dict__.get("__version__", "repo")


def lightgbm_runner(task, threads):
    import lightgbm

    params = dict(n_estimators=0, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, num_leaves=2 ** MAX_DEPTH,
                  max_bin=NUM_BINS, reg_lambda=1.0, reg_alpha=0.0, min_child_weight=1.0, min_child_samples=1,
                  min_split_gain=0.0, subsample=1.0, colsample_bytree=1.0, n_jobs=threads, random_state=1,
                  verbose=-1)
    cls = lightgbm.LGBMRegressor if task == "regression" else lightgbm.LGBMClassifier

    def fit(x, y, rounds):
        return cls(**{**params, "n_estimators": rounds}).fit(x, y)

    def predict(m, x):
        return m.predict(x, raw_score=True)

    return fit, predict, lightgbm.__version__


def xgboost_runner(task, threads):
    import xgboost

    params = dict(n_estimators=0, learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, max_bin=NUM_BINS,
                  tree_method="hist", grow_policy="depthwise", reg_lambda=1.0, reg_alpha=0.0,
                  min_child_weight=1.0, gamma=0.0, subsample=1.0, colsample_bytree=1.0, n_jobs=threads,
                  random_state=1)
    cls = xgboost.XGBRegressor if task == "regression" else xgboost.XGBClassifier

    def fit(x, y, rounds):
        return cls(**{**params, "n_estimators": rounds}).fit(x, y)

    def predict(m, x):
        return m.predict(x, output_margin=True)

    return fit, predict, xgboost.__version__


def sklearn_runner(task, threads):
    import sklearn
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    params = dict(learning_rate=LEARNING_RATE, max_depth=MAX_DEPTH, max_leaf_nodes=None, max_bins=NUM_BINS - 1,
                  l2_regularization=1.0, min_samples_leaf=1, early_stopping=False, random_state=1)
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier

    def fit(x, y, rounds):
        return cls(max_iter=rounds, **params).fit(x, y)

    def predict(m, x):
        return m.predict(x) if task == "regression" else m.decision_function(x)

    return fit, predict, sklearn.__version__


RUNNERS = {"tarvolt": tarvolt_runner, "lightgbm": lightgbm_runner, "xgboost": xgboost_runner,
           "sklearn": sklearn_runner}


# ---- driver ----------------------------------------------------------------------------

def timed(f, *args):
    gc.collect()
    t0 = time.perf_counter()
    out = f(*args)
    return time.perf_counter() - t0, out


def time_fit_and_predict(fit, predict, data, rounds, fit_repeats, predict_repeats, warm_rows):
    """Best fit time of `fit_repeats` fits and best predict time of `predict_repeats`
    predictions of the test rows, after a small warm-up fit on the training rows
    `warm_rows` (so library loading and the first start of thread pools are not charged
    to the timed calls). Returns (fit seconds, predict seconds, the last predictions)."""
    x_tr, y_tr, x_te, _ = data
    predict(fit(x_tr[warm_rows], y_tr[warm_rows], 2), x_te[:2000])
    fit_s = float("inf")
    model = None
    for _ in range(fit_repeats):
        model = None
        gc.collect()
        t, model = timed(fit, x_tr, y_tr, rounds)
        fit_s = min(fit_s, t)
    pred_s = float("inf")
    pred = None
    for _ in range(predict_repeats):
        t, pred = timed(predict, model, x_te)
        pred_s = min(pred_s, t)
    del model
    return fit_s, pred_s, pred


def bench_one(name, task, threads, data, rounds, fit_repeats, predict_repeats):
    y_te = data[3]
    fit, predict, version = RUNNERS[name](task, threads)
    fit_s, pred_s, pred = time_fit_and_predict(fit, predict, data, rounds, fit_repeats, predict_repeats,
                                               slice(0, 2000))
    pred = np.asarray(pred, dtype=np.float64).reshape(-1)
    if task == "regression":
        acc = {"rmse": rmse(y_te, pred)}
    else:
        acc = {"logloss": log_loss_from_margin(y_te, pred), "auc": auc(y_te, pred)}
    gc.collect()
    return {"lib": name, "version": version, "task": task, "fit": fit_s, "predict": pred_s, **acc}


def print_table(task, rows):
    ref = next((r for r in rows if r["lib"] == "tarvolt"), None)
    if task == "regression":
        head = f"{'library':<10} {'version':<9} {'fit s':>8} {'predict s':>10} {'fit/tv':>7} {'pred/tv':>8} {'RMSE':>8}"
    else:
        head = (f"{'library':<10} {'version':<9} {'fit s':>8} {'predict s':>10} {'fit/tv':>7} {'pred/tv':>8}"
                f" {'log-loss':>9} {'AUC':>7}")
    print(f"\n== {task} ==")
    print(head)
    print("-" * len(head))
    for r in rows:
        fr, pr = ratio_texts(r, ref)
        line = f"{r['lib']:<10} {r['version']:<9.9} {r['fit']:>8.2f} {r['predict']:>10.3f} {fr:>7} {pr:>8}"
        line += f" {r['rmse']:>8.4f}" if task == "regression" else f" {r['logloss']:>9.4f} {r['auc']:>7.4f}"
        print(line)
    print_target_lines(rows, fit_target=1.5, predict_target=1.0)


def ratio_texts(r, ref):
    """A row's fit and predict time over tarvolt's, as table text."""
    if not ref:
        return "-", "-"
    return f"{r['fit'] / ref['fit']:.2f}", f"{r['predict'] / ref['predict']:.2f}"


def print_target_lines(rows, fit_target, predict_target):
    """tarvolt's fit and predict times over the fastest peer's, against the targets."""
    ref = next((r for r in rows if r["lib"] == "tarvolt"), None)
    peers = [r for r in rows if r["lib"] != "tarvolt"]
    if ref and peers:
        best_fit = min(peers, key=lambda r: r["fit"])
        best_pred = min(peers, key=lambda r: r["predict"])
        f_ratio = ref["fit"] / best_fit["fit"]
        p_ratio = ref["predict"] / best_pred["predict"]
        print(f"tarvolt fit / fastest peer ({best_fit['lib']}): {f_ratio:.2f}  "
              f"[target <= {fit_target}: {'met' if f_ratio <= fit_target else 'NOT met'}]")
        print(f"tarvolt predict / fastest peer ({best_pred['lib']}): {p_ratio:.2f}  "
              f"[target <= {predict_target}: {'met' if p_ratio <= predict_target else 'NOT met'}]")


def add_common_arguments(ap):
    """The options every side-by-side script shares."""
    ap.add_argument("--libs", default="tarvolt,lightgbm,xgboost,sklearn")
    ap.add_argument("--fit-repeats", type=int, default=1, help="fit calls per library; the best is kept")
    ap.add_argument("--predict-repeats", type=int, default=3, help="predict calls; the best is kept")
    ap.add_argument("--seed", type=int, default=20240611)


def chosen_libraries(args, runners, script):
    """The --libs list, checked; refuses to run in CI."""
    if os.environ.get("CI") == "true":
        sys.exit(f"{script} is run by hand, not in CI")
    libs = [s for s in args.libs.split(",") if s]
    for lib in libs:
        if lib not in runners:
            sys.exit(f"unknown library {lib!r}; choose from {', '.join(runners)}")
    return libs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="training rows (default 10^6)")
    ap.add_argument("--test-rows", type=int, default=None, help="test rows (default: same as --rows)")
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--tasks", default="regression,binary")
    add_common_arguments(ap)
    args = ap.parse_args()
    libs = chosen_libraries(args, RUNNERS, "bench_fit_predict.py")
    tasks = [s for s in args.tasks.split(",") if s]
    for task in tasks:
        if task not in ("regression", "binary"):
            sys.exit(f"unknown task {task!r}; choose regression or binary")
    test_rows = args.test_rows if args.test_rows is not None else args.rows

    threads = usable_cpus()
    print(f"python {platform.python_version()}, numpy {np.__version__}, {threads} usable CPUs, "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"data: {args.rows} train + {test_rows} test rows x {args.features} features, seed {args.seed}; "
          f"{args.rounds} rounds, depth {MAX_DEPTH}, learning rate {LEARNING_RATE}, {NUM_BINS} bins")
    t0 = time.perf_counter()
    x, y_reg, y_bin = make_data(args.rows + test_rows, args.features, args.seed)
    x_tr, x_te = x[:args.rows], x[args.rows:]
    print(f"data made in {time.perf_counter() - t0:.1f} s")

    for task in tasks:
        y = y_reg if task == "regression" else y_bin
        data = (x_tr, y[:args.rows], x_te, y[args.rows:])
        rows = []
        for lib in libs:
            r = bench_one(lib, task, threads, data, args.rounds, args.fit_repeats, args.predict_repeats)
            print(f"  {task:<10} {lib:<9} fit {r['fit']:8.2f} s   predict {r['predict']:7.3f} s", flush=True)
            rows.append(r)
        print_table(task, rows)
    print(f"\nload average at the end {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
