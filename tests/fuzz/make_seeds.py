"""Seed inputs for the model-file fuzz target: small saved models of each task and of the
trained state a file can carry (classes, lookup leaves, pair splits, leaf terms,
interaction columns, fold evidence), plus hand-extended copies (virtual features, array
forms).
Usage: make_seeds.py OUTPUT_DIR"""
import json
import os
import sys

import numpy as np

import tarvolt

NO = 2**32 - 1


def data(seed=0, n=160):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random((n, 4)) < 0.1] = np.nan
    x[:, 3] = rng.integers(0, 5, n)
    y = np.nan_to_num(x[:, 0]) + (x[:, 3] == 2) + rng.normal(size=n) * 0.2
    return x, y


def saved(model, folder, name):
    path = os.path.join(folder, name + ".json")
    model.save_model(path)
    with open(path) as f:
        return json.load(f)


def write(folder, name, doc):
    with open(os.path.join(folder, name + ".json"), "w") as f:
        f.write(json.dumps(doc, separators=(",", ":"), allow_nan=False))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    x, y = data()
    yb = (y > 0.5).astype(float)
    configs = {
        "regression": ("regression", y, {}),
        "binary-prior": ("binary", yb, {"vertical_init": True}),
        "poisson-leafwise": ("poisson", np.exp(np.clip(y, -2, 2)).round(), {"grow_policy": "leafwise"}),
        "rank-oblivious": ("rank", np.floor(np.clip(y, 0, 3)) / 3.0, {"grow_policy": "oblivious"}),
        "dart-oblique-score": ("regression", y, {"dart_rate": 0.3, "sparse_oblique_splits": True,
                                                 "self_score_splits": True}),
        "offsets": ("binary", yb, {"cat_offset_passes": 1, "cat_offset_smooth": 2.0}),
        "multiclass": ("multiclass", np.floor(np.clip(y, 0, 2)), {}),
        "lookup-leaves-experts": ("regression", y, {"cat_lookup_smooth": 3.0, "adaptive_leaf_experts": True}),
        "pair-splits": ("binary", yb, {"jit_catpair_enabled": True}),
        "refine-interactions": ("regression", y, {"n_refine": 1, "leaf_linear": True, "auto_interactions": True}),
        "fold-evidence": ("binary", yb, {"cat_fold_evidence": True, "cfe_demote_raw": False}),
    }
    docs = {}
    for name, (task, target, kw) in configs.items():
        m = tarvolt.TarvoltModel(task=task, max_depth=3, seed=1, cat_features=[False] * 3 + [True], **kw)
        m.fit(x, target, 4, eval_x=x[:40], eval_y=target[:40])
        docs[name] = saved(m, folder, name)

    # Lookup tables, leaf terms and virtual features on a copy of the regression model.
    doc = json.loads(json.dumps(docs["regression"]))
    model = doc["model"]
    b = model["binned"]
    b["virtual_first_id"] = b["n_features"]
    b["virtual_defs"] = [{"Walsh2": {"i": 0, "threshold_i": 0.5, "j": 1, "threshold_j": -1.25}},
                         {"CatMeanBy": {"num_i": 1, "cat_j": 3, "levels": [1.0, 2.0], "values": [0.25, 0.75],
                                        "default": 0.5}},
                         {"Identity": 2}]
    b["bin_edges"] += [[-1.0, 0.0, 1.0], [0.3, 0.6], [0.0]]
    b["is_categorical"] += [False, False, False]
    b["n_features"] += 3
    model["n_features"] = b["n_features"]
    for t in model["trees"]:
        n = len(t["split_features"])
        leaves = [v for v in range(n) if t["split_features"][v] == NO]
        t["cat_lookups"][leaves[0]] = {"feature": 0, "feature2": 1, "feature3": NO, "bin_values": [0.5] * 4,
                                       "default_value": 0.0, "is_numeric": True, "n_coarse_bins": 2,
                                       "pair_stride": 0, "triple_stride": 0}
        t["cat_lookups"][leaves[-1]] = {"feature": 3, "feature2": 2, "feature3": 4, "bin_values": [1.0, 2.0, 3.0],
                                        "default_value": -1.0, "is_numeric": False, "n_coarse_bins": 0,
                                        "pair_stride": 7, "triple_stride": 3}
        t["ramp_features"] = [0] * n
        t["ramp_slopes"] = [0.01] * n
        t["leaf_pair_slopes"] = [0.1] * n
        t["leaf_pair_features"] = [0, 4] * n
        t["quad_n_interactions"] = 1
        t["quad_pairs"] = [[1, 5]]
        t["quad_slopes"] = [0.02] * n
        if n > 1:
            t["split_features"][0] = b["n_features"] - 3  # the Walsh2 feature
            t["split_bins"][0] = 1
    write(folder, "extended", doc)

    # The same model in the array forms.
    arrays = json.loads(json.dumps(doc))
    am = arrays["model"]
    am["trees"] = [list(t.values()) for t in am["trees"]]
    am["binned"] = list(am["binned"].values())
    am["vertical_prior"] = list(am["vertical_prior"].values())
    write(folder, "arrays", [1, list(am.values())])

    # A multiclass model: three classes, one tree each.
    mc = json.loads(json.dumps(docs["regression"]))
    mm = mc["model"]
    mm.update(task="multiclass", n_classes=3, class_base_scores=[0.1, -0.2, 0.1], multiclass_trees_per_class=1,
              multiclass_tree_lr_scale=0.5, trees=mm["trees"][:3], dart_tree_weights=[])
    write(folder, "multiclass", mc)


if __name__ == "__main__":
    main(sys.argv[1])
