"""Times saving and loading a 1,000-tree depth-8 model with tarvolt beside the peers'
own model files for a model of the same shape, and prints one table.

Run by hand through run_bench_model_file.sh (never in CI). Every library fits the same
synthetic rows (default 20,000 x 20, regression) with 1,000 rounds of depth-8 trees,
so each tree has up to 511 nodes. Times are the best of several calls:

  tarvolt   save_model(path) / TarvoltModel.load_model(path)          (JSON)
  XGBoost   Booster.save_model("x.json") / Booster(model_file=...)     (JSON)
  LightGBM  dump_model() + json.dump to a file (JSON; LightGBM cannot load JSON),
            and its own text format: Booster.save_model / Booster(model_file=...)

A load counts as done when the library hands back a model object ready to predict.
"""
import argparse
import json
import os
import tempfile
import time

import numpy as np


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=5)
    # Fit threads of the peers: fitting is not what is measured, and OpenMP workers
    # that spin on a busy machine can stretch a fit to many minutes.
    ap.add_argument("--fit-threads", type=int, default=4)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    y = np.sin(x[:, 0] * 3) + x[:, 1] * x[:, 2] + rng.normal(size=args.rows)
    with tempfile.TemporaryDirectory(prefix="tarvolt-bench-model-file-") as folder:
        rows = measure(args, x, y, folder)
    print(f"{args.rows} rows x {args.features} features, {args.trees} rounds, depth {args.depth}; "
          f"best of {args.repeat}; times in seconds")
    print("| library | format | save | load | file MB | trees | nodes |")
    print("|---|---|---|---|---|---|---|")
    for lib, fmt, s, l, size, trees, n in rows:
        load_text = "-" if l != l else f"{l:.3f}"
        print(f"| {lib} | {fmt} | {s:.3f} | {load_text} | {size / 1e6:.1f} | {trees} | {n} |")


def measure(args, x, y, folder):
    rows = []

    import tarvolt
    m = tarvolt.TarvoltModel(max_depth=args.depth, learning_rate=0.1, seed=1)
    m.fit(x, y, args.trees)
    path = os.path.join(folder, "tarvolt.json")
    nodes = sum(leaves + inner for leaves, inner in m.tree_info())
    save = best_of(lambda: m.save_model(path), args.repeat)
    load = best_of(lambda: tarvolt.TarvoltModel.load_model(path), args.repeat)
    assert np.array_equal(tarvolt.TarvoltModel.load_model(path).predict(x[:1000]), m.predict(x[:1000]))
    rows.append(("tarvolt", "JSON", save, load, os.path.getsize(path), m.n_trees(), nodes))

    import xgboost as xgb
    bst = xgb.train({"max_depth": args.depth, "eta": 0.1, "tree_method": "hist", "lambda": 1.0,
                     "min_child_weight": 1.0, "nthread": args.fit_threads}, xgb.DMatrix(x, label=y), num_boost_round=args.trees)
    path = os.path.join(folder, "xgboost.json")
    save = best_of(lambda: bst.save_model(path), args.repeat)
    load = best_of(lambda: xgb.Booster(model_file=path), args.repeat)
    nodes = sum(len(t["split_indices"]) for t in json.load(open(path))["learner"]["gradient_booster"]["model"]["trees"])
    rows.append((f"XGBoost {xgb.__version__}", "JSON", save, load, os.path.getsize(path), bst.num_boosted_rounds(), nodes))

    import lightgbm as lgb
    booster = lgb.train({"objective": "regression", "max_depth": args.depth, "num_leaves": 2**args.depth,
                         "learning_rate": 0.1, "min_child_samples": 1, "min_sum_hessian_in_leaf": 1.0,
                         "lambda_l2": 1.0, "verbose": -1, "num_threads": args.fit_threads}, lgb.Dataset(x, label=y), num_boost_round=args.trees)
    n_lgb = booster.num_trees()
    nodes = sum(2 * t["num_leaves"] - 1 for t in booster.dump_model()["tree_info"])
    path = os.path.join(folder, "lightgbm.json")

    def lgb_json_save():
        with open(path, "w") as f:
            json.dump(booster.dump_model(), f)

    save = best_of(lgb_json_save, args.repeat)
    rows.append((f"LightGBM {lgb.__version__}", "JSON dump (no load)", save, float("nan"), os.path.getsize(path),
                 n_lgb, nodes))
    path = os.path.join(folder, "lightgbm.txt")
    save = best_of(lambda: booster.save_model(path), args.repeat)
    load = best_of(lambda: lgb.Booster(model_file=path), args.repeat)
    rows.append((f"LightGBM {lgb.__version__}", "text", save, load, os.path.getsize(path), n_lgb, nodes))

    return rows


if __name__ == "__main__":
    main()
