"""Multiclass fits on categorical data with lookup-table leaves: per-class trees beside
multi-output trees with per-class tables, leaf experts on shared layouts and joint
tables, and LightGBM / XGBoost with native categorical splits as peers when installed.

Usage: python bench/bench_multiclass_lookups.py [rows] [rounds] [classes]
Defaults: 200,000 rows, 50 rounds, 5 classes; 4 categorical features (12, 9, 7 and 15
categories, two of them interacting) plus 3 numeric ones, depth 6, learning rate 0.1,
all CPUs. Run by hand with the built module importable (for example
`.venv/bin/python bench/bench_multiclass_lookups.py`); prints one line per setting with
the fit time, held-out log-loss and accuracy."""
import json
import os
import sys
import tempfile
import time

import numpy as np

import tarvolt

CATEGORIES = (12, 9, 7, 15)
N_NUM = 3


def make_data(n, k, seed):
    rng = np.random.default_rng(seed)
    cats = np.column_stack([rng.integers(0, c, n) for c in CATEGORIES])
    num = rng.normal(size=(n, N_NUM))
    effects = np.random.default_rng(0)
    single = [effects.normal(size=(c, k)) for c in CATEGORIES]
    pair = effects.normal(size=(CATEGORIES[1], CATEGORIES[2], k)) * 1.2
    score = sum(single[f][cats[:, f]] for f in (0, 3)) * 0.8 + pair[cats[:, 1], cats[:, 2]]
    score += num[:, :1] * np.linspace(-1.0, 1.0, k) + 0.5 * np.abs(num[:, 1:2])
    y = (score + rng.gumbel(size=score.shape)).argmax(axis=1).astype(np.float64)
    return np.column_stack([cats, num]).astype(np.float64), y


def log_loss_and_accuracy(margins, y):
    m = margins - margins.max(axis=1, keepdims=True)
    logp = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean()), float(np.mean(m.argmax(axis=1) == y))


def with_joint_tables(settings, folder):
    """The joint table mode is an internal setting, carried only by model files."""
    x, y = make_data(200, 3, 9)
    m = tarvolt.TarvoltModel(**settings)
    m.fit(x, y, 1)
    path = os.path.join(folder, "joint.json")
    m.save_model(path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"]["multiclass_joint_cll"] = True
    with open(path, "w") as f:
        json.dump(doc, f)
    return tarvolt.TarvoltModel.load_model(path)


def tarvolt_settings(k):
    base = dict(task="multiclass", cat_features=[True] * len(CATEGORIES) + [False] * N_NUM, max_depth=6,
                learning_rate=0.1, seed=1)
    lookups = dict(base, cat_lookup_smooth=5.0)
    experts = dict(lookups, adaptive_leaf_experts=True)
    coupled = dict(experts, multi_output_tree=True, multiclass_coupled_leaves=True, newton_decrement_cap=1e6)
    return [
        ("tarvolt per-class", base, False),
        ("tarvolt per-class, experts", experts, False),
        ("tarvolt multi-output", dict(base, multi_output_tree=True), False),
        ("tarvolt multi-output, lookups", dict(lookups, multi_output_tree=True), False),
        ("tarvolt multi-output, experts" + (" on shared layouts" if k >= 3 else ""),
         dict(experts, multi_output_tree=True), False),
        ("tarvolt multi-output, coupled, joint tables", coupled, True),
    ]


def run_peers(x, y, xt, yt, rounds, k):
    n_cat = len(CATEGORIES)
    try:
        import lightgbm
        m = lightgbm.LGBMClassifier(n_estimators=rounds, learning_rate=0.1, max_depth=6, num_leaves=64,
                                    reg_lambda=1.0, min_child_samples=1, verbose=-1, random_state=1)
        start = time.perf_counter()
        m.fit(x, y, categorical_feature=list(range(n_cat)))
        seconds = time.perf_counter() - start
        yield f"lightgbm {lightgbm.__version__}", seconds, m.predict(xt, raw_score=True)
    except ImportError:
        pass
    try:
        import xgboost
        types = ["c"] * n_cat + ["q"] * N_NUM
        train = xgboost.DMatrix(x, y, feature_types=types, enable_categorical=True)
        params = dict(objective="multi:softmax", num_class=k, eta=0.1, max_depth=6, tree_method="hist",
                      reg_lambda=1.0, seed=1)
        start = time.perf_counter()
        booster = xgboost.train(params, train, rounds)
        seconds = time.perf_counter() - start
        test = xgboost.DMatrix(xt, feature_types=types, enable_categorical=True)
        yield f"xgboost {xgboost.__version__}", seconds, booster.predict(test, output_margin=True)
    except ImportError:
        pass


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    k = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    x, y = make_data(n, k, 1)
    xt, yt = make_data(100_000, k, 2)
    print(f"rows={n} rounds={rounds} classes={k} categorical={CATEGORIES} numeric={N_NUM}")
    with tempfile.TemporaryDirectory() as folder:
        for label, settings, joint in tarvolt_settings(k):
            m = with_joint_tables(settings, folder) if joint else tarvolt.TarvoltModel(**settings)
            start = time.perf_counter()
            m.fit(x, y, rounds)
            seconds = time.perf_counter() - start
            loss, acc = log_loss_and_accuracy(np.asarray(m.predict(xt)).reshape(len(xt), k), yt)
            print(f"{label:<48} fit {seconds:8.2f} s  log-loss {loss:.4f}  accuracy {acc:.4f}")
    for label, seconds, margins in run_peers(x, y, xt, yt, rounds, k):
        loss, acc = log_loss_and_accuracy(np.asarray(margins).reshape(len(xt), k), yt)
        print(f"{label:<48} fit {seconds:8.2f} s  log-loss {loss:.4f}  accuracy {acc:.4f}")


if __name__ == "__main__":
    main()
