"""Held-out accuracy of tarvolt beside LightGBM, XGBoost and scikit-learn's
HistGradientBoosting on data sets that ship with scikit-learn, and prints one table.

Run by hand through run_bench_accuracy.sh (never in CI).

Protocol, the same for every library: 5-fold cross-validation (shuffled with a fixed
seed; stratified for classification). Inside each training fold a fixed 20% is held out
for early stopping (patience 50 rounds, at most 2,000 rounds); the model is scored on the
test fold. Every library runs at its own defaults except the learning rate (0.05) and
the rounds that early stopping picks:

  tarvolt       depth 6, lambda_reg 1, min_child_weight 1, 256 bins
  LightGBM      31 leaves, min_child_samples 20, no L2, 255 bins
  XGBoost       hist, depth 6, reg_lambda 1, min_child_weight 1, 256 bins
  scikit-learn  HistGradientBoosting: 31 leaves, min_samples_leaf 20, no L2, 255 bins

Every library runs on one thread: the data are small, and on a shared machine OpenMP
threads that wait for each other slow the peers down a hundredfold.

Metrics (lower is better except accuracy), mean over the 5 test folds: regression RMSE;
classification log-loss and accuracy. --tuned adds a row "tarvolt, min_child_weight=20".
"""
import argparse
import os
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "1")  # before the peers load their OpenMP runtimes

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_wine
from sklearn.model_selection import KFold, StratifiedKFold

LR = 0.05
MAX_ROUNDS = 2000
PATIENCE = 50
SEED = 0


def datasets():
    return {
        "diabetes": (*load_diabetes(return_X_y=True), "regression"),
        "breast_cancer": (*load_breast_cancer(return_X_y=True), "binary"),
        "wine": (*load_wine(return_X_y=True), "multiclass"),
        "digits": (*load_digits(return_X_y=True), "multiclass"),
    }


def softmax(m):
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def to_proba(task, raw, k):
    """Class probabilities (n x k) from a library's raw margins."""
    if task == "binary":
        p = 1.0 / (1.0 + np.exp(-raw.reshape(-1)))
        return np.column_stack([1.0 - p, p])
    return softmax(raw.reshape(-1, k))


def fit_tarvolt(task, k, xtr, ytr, xva, yva, xte, **extra):
    import tarvolt

    m = tarvolt.TarvoltModel(task=task, learning_rate=LR, early_stopping_rounds=PATIENCE, seed=SEED, **extra)
    m.fit(xtr, ytr.astype(float), MAX_ROUNDS, eval_x=xva, eval_y=yva.astype(float))
    return m.predict(xte)


def fit_lightgbm(task, k, xtr, ytr, xva, yva, xte):
    import lightgbm as lgb

    objective = {"regression": "regression", "binary": "binary", "multiclass": "multiclass"}[task]
    params = dict(objective=objective, learning_rate=LR, n_estimators=MAX_ROUNDS, random_state=SEED,
                  verbose=-1, n_jobs=1)
    if task == "multiclass":
        params["num_class"] = k
    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    m = cls(**params)
    m.fit(xtr, ytr, eval_set=[(xva, yva)], callbacks=[lgb.early_stopping(PATIENCE, verbose=False)])
    if task == "regression":
        return m.predict(xte)
    return m.predict(xte, raw_score=True)


def fit_xgboost(task, k, xtr, ytr, xva, yva, xte):
    import xgboost as xgb

    params = dict(learning_rate=LR, n_estimators=MAX_ROUNDS, tree_method="hist", random_state=SEED,
                  early_stopping_rounds=PATIENCE, n_jobs=1)
    if task == "regression":
        m = xgb.XGBRegressor(**params)
    else:
        m = xgb.XGBClassifier(**params)
    m.fit(xtr, ytr, eval_set=[(xva, yva)], verbose=False)
    if task == "regression":
        return m.predict(xte)
    return m.predict(xte, output_margin=True)


def fit_sklearn(task, k, xtr, ytr, xva, yva, xte):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    params = dict(learning_rate=LR, max_iter=MAX_ROUNDS, early_stopping=True, n_iter_no_change=PATIENCE,
                  scoring="loss", random_state=SEED)
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    m = cls(**params)
    m.fit(xtr, ytr, X_val=xva, y_val=yva)
    if task == "regression":
        return m.predict(xte)
    return m.decision_function(xte)


LIBRARIES = {
    "tarvolt": fit_tarvolt,
    "lightgbm": fit_lightgbm,
    "xgboost": fit_xgboost,
    "sklearn": fit_sklearn,
}
LABELS = {
    "tarvolt": "tarvolt",
    "tarvolt_mcw20": "tarvolt, min_child_weight=20",
    "lightgbm": "LightGBM",
    "xgboost": "XGBoost",
    "sklearn": "scikit-learn",
}


def score(task, k, yte, raw):
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((raw.reshape(-1) - yte) ** 2)))}
    p = np.clip(to_proba(task, np.asarray(raw, dtype=float), k), 1e-15, 1.0)
    labels = yte.astype(int)
    return {
        "logloss": float(-np.mean(np.log(p[np.arange(len(labels)), labels]))),
        "accuracy": float(np.mean(p.argmax(axis=1) == labels)),
    }


def evaluate(name, x, y, task, libs):
    k = int(y.max()) + 1 if task != "regression" else 1
    splitter = (KFold(5, shuffle=True, random_state=SEED) if task == "regression"
                else StratifiedKFold(5, shuffle=True, random_state=SEED))
    results = {lib: [] for lib in libs}
    for fold, (tr, te) in enumerate(splitter.split(x, y)):
        inner = np.random.default_rng(SEED + fold).permutation(tr)
        cut = int(round(0.8 * len(inner)))
        fit_rows, val_rows = inner[:cut], inner[cut:]
        args = (x[fit_rows], y[fit_rows], x[val_rows], y[val_rows], x[te])
        for lib in libs:
            if lib == "tarvolt_mcw20":
                raw = fit_tarvolt(task, k, *args, min_child_weight=20.0)
            else:
                raw = LIBRARIES[lib](task, k, *args)
            results[lib].append(score(task, k, y[te], np.asarray(raw, dtype=float)))
    return {lib: {m: float(np.mean([r[m] for r in rs])) for m in rs[0]} for lib, rs in results.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--libs", default="tarvolt,lightgbm,xgboost,sklearn")
    ap.add_argument("--data", default="diabetes,breast_cancer,wine,digits")
    ap.add_argument("--tuned", action="store_true", help="add tarvolt with min_child_weight=20")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    libs = args.libs.split(",")
    if args.tuned:
        libs.insert(1, "tarvolt_mcw20")
    versions = []
    for mod in ("tarvolt", "lightgbm", "xgboost", "sklearn"):
        try:
            versions.append(f"{mod} {getattr(__import__(mod), '__version__', '(this tree)')}")
        except ImportError:
            pass
    print("versions:", ", ".join(versions), f"; {os.cpu_count()} CPUs")
    all_data = datasets()
    print("| data (rows x features, task) | library | RMSE or log-loss | accuracy |")
    print("|---|---|---|---|")
    for name in args.data.split(","):
        x, y, task = all_data[name]
        res = evaluate(name, np.asarray(x, dtype=float), np.asarray(y, dtype=float), task, libs)
        title = f"{name} ({x.shape[0]} x {x.shape[1]}, {task}{'' if task != 'multiclass' else f' {int(y.max()) + 1}'})"
        for lib in libs:
            r = res[lib]
            main_metric = r.get("rmse", r.get("logloss"))
            acc = f"{r['accuracy']:.4f}" if "accuracy" in r else "-"
            print(f"| {title} | {LABELS[lib]} | {main_metric:.4f} | {acc} |", flush=True)


if __name__ == "__main__":
    main()
