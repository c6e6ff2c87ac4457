"""The stored model routes the training rows as the loop did: for every setting alone
(with its needs met, as test_settings_tasks.py enumerates them) on every task, the leaves
that `leaf_indices` gives the training rows hold exactly each tree's stored training
counts (`node_count` in the saved file), and the model saved and loaded routes them the
same. Trees grown on a row sample are checked on the rows they saw (`tree_in_sample`).
A soft-leaf refit after training stores soft-routed counts: its fits are checked on the
hard counts of the same fit without the refit (see SOFT_LEAVES).

The fixture makes margins tie: heavy class weights, duplicated rows, a few distinct
values per column and missing cells, so rows share margins that differ only by rounding.
"""
import json
import os

import numpy as np
import pytest

import tarvolt
from test_settings_tasks import CASES, TASKS

LEAF = 2**32 - 1
ROUNDS = 8

# Settings whose stored counts are not the training rows' leaves by design.
_OUT_OF_FOLD = ("the trees learn on out-of-fold encodings of the training rows and predict "
                "from in-sample ones (docs/settings.md, cat_fold_evidence)")
EXEMPT = {
    "cat_fold_evidence": _OUT_OF_FOLD,
    "cfe_demote_min_card": _OUT_OF_FOLD,
    "cfe_demote_raw": _OUT_OF_FOLD,
    "cfe_max_pairs": _OUT_OF_FOLD,
    "cfe_max_quads": _OUT_OF_FOLD,
    "cfe_max_triples": _OUT_OF_FOLD,
    "cfe_smooth": _OUT_OF_FOLD,
    "use_bootstrap": "counts are draws with replacement, and the draws are not stored",
}

# Settings that grow each tree on a subset of the rows without storing which
# (`tree_in_sample` stays empty): a leaf's stored count can only be checked against the
# rows that reach it, as an upper bound.
_SUBSET = {
    "subsample_rate": "a row sample per tree",
    "seed": "a row sample per tree (with subsample_rate)",
    "goss_top_rate": "the GOSS sample",
    "goss_other_rate": "the GOSS sample",
    "honest": "the structure half of the sample",
    "honest_fraction": "the structure share of the sample",
    "honest_arbitration": "the structure half of the sample",
    "complement_debias_mode": "the structure half of the sample (with honest)",
    "expert_leaf_admission": "the sample less its calibration quarter",
    "expert_min_leaf": "the sample less its calibration quarter",
}

# Settings whose fit ends with a soft-routing refit of the leaves (docs/settings.md,
# soft_leaf_bandwidth): a refitted leaf stores as its count the rows' soft-routed weights
# summed and rounded (src/leaf/soft_leaf_refit.cpp), not the rows that reach it. The refit
# moves no split, so the same fit without it holds the loop's hard counts; the soft counts
# are checked for what they are, the rows' weights, which sum to the row count. On this
# fixture the refit lowers the training loss, and is kept, only beside max_delta_step
# (without it the hard leaves stay, and so do their counts).
SOFT_LEAVES = {"soft_leaf_bandwidth": dict(max_delta_step=0.1), "soft_leaf_passes": dict(max_delta_step=0.1)}
SOFT_TASKS = {"regression", "binary"}
HARD_LEAVES = dict(soft_leaf_bandwidth=0.0, soft_leaf_passes=1)
VALUED = ("values", "node_h_sum", "node_count")


def tie_fixture(kind, seed=7):
    """Rows with ties everywhere: columns of a few values (one rounded normal), 6% of
    cells missing, the first half of the rows repeated. "cat" makes columns 2 and 3
    categorical (7 and 12 levels)."""
    rng = np.random.default_rng(seed)
    n = 120
    x = rng.integers(0, 4, size=(n, 6)).astype(float)
    x[:, 0] = rng.normal(size=n).round(1)
    cat = []
    if kind == "cat":
        x[:, 2], x[:, 3] = rng.integers(0, 7, n), rng.integers(0, 12, n)
        cat = [False, False, True, True, False, False]
    x[rng.random((n, 6)) < 0.06] = np.nan
    z = np.nan_to_num(x)
    f = z[:, 0] - 0.5 * z[:, 1] + (z[:, 2] == 1) + rng.normal(size=n)
    y = {
        "regression": (f > 1.2).astype(float),
        "poisson": rng.poisson(np.exp(0.3 * np.clip(f, -3, 3))).astype(float),
        "binary": (f > 1.2).astype(float),
        "rank": (f > 1.2).astype(float),
        "multiclass": np.digitize(f, [0.5, 1.5]).astype(float),
    }
    half = n // 2
    x = np.vstack([x, x[:half]])
    return x, {k: np.concatenate([v, v[:half]]) for k, v in y.items()}, cat


FIXTURES = {k: tie_fixture(k) for k in ("num", "cat")}
CLASS_WEIGHTS = {"binary": [1.0, 1e4], "multiclass": [1.0, 1e3, 1e4]}


def fit(name, task, override=None, **extra):
    """The setting's fit on `task`; `override` goes over every other setting."""
    case = CASES[name]
    kw, rounds, _ = case.context(task)
    x, y, cat = FIXTURES["cat" if case.data == "cat" else "num"]
    base = {"seed": 1, "max_depth": 4, "lambda_reg": 0.0, **extra}
    if cat:
        base["cat_features"] = cat
    if task in CLASS_WEIGHTS:
        base["class_weights"] = CLASS_WEIGHTS[task]
    model = tarvolt.TarvoltModel(task=task, **{**base, **kw, name: case.value_for(task), **(override or {})})
    model.fit(x, y[task], min(rounds, ROUNDS))
    return model, x


def saved_model(model, path):
    model.save_model(path)
    with open(path, "rb") as f:
        return json.loads(f.read())["model"]


def in_sample_rows(bitmap, n):
    words = np.asarray(bitmap, dtype=np.uint64)
    r = np.arange(n)
    return ((words[r // 64] >> (r % 64).astype(np.uint64)) & np.uint64(1)).astype(bool)


def reachable_leaves(tree):
    """Mask of the leaves reached from the root (merged siblings stay in the arrays)."""
    split, left, right = tree["split_features"], tree["left_children"], tree["right_children"]
    mask = np.zeros(len(split), dtype=bool)
    stack = [0]
    while stack:
        v = stack.pop()
        if split[v] == LEAF:
            mask[v] = True
        else:
            stack += [left[v], right[v]]
    return mask


def routing_faults(model, x, trees, in_sample, subset=False):
    """Per tree, the number of training rows the stored counts place in another leaf
    than `leaf_indices` does (half the summed count differences, at least). With
    `subset` and no stored sample, the rows a leaf counted in excess of those reaching
    it."""
    ids = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)
    assert ids.shape[1] == len(trees)
    faults = []
    for t, tree in enumerate(trees):
        count = np.asarray(tree["node_count"], dtype=np.int64)
        leaf = reachable_leaves(tree)
        rows = ids[:, t]
        if len(in_sample) == len(trees):
            rows = rows[in_sample_rows(in_sample[t], len(x))]
        elif subset:
            seen = np.bincount(rows, minlength=len(count))
            faults.append(int(np.maximum(count[leaf] - seen[leaf], 0).sum()))
            continue
        else:
            # Without the sample, only a tree that saw every row can be checked.
            assert count[0] == len(x), f"tree {t} saw {count[0]} of {len(x)} rows, none stored"
        seen = np.bincount(rows, minlength=len(count))
        faults.append(int(np.abs(seen[leaf] - count[leaf]).sum() + 1) // 2)
    return faults


def soft_counts_are_the_rows_weights(name, task, doc, hard_doc, n_rows):
    """A soft-refitted tree has the hard fit's splits, and its leaves' counts, each
    rounded, sum to the rows it routes."""
    assert len(doc["trees"]) == len(hard_doc["trees"])
    for t, (tree, hard) in enumerate(zip(doc["trees"], hard_doc["trees"])):
        assert {k: v for k, v in tree.items() if k not in VALUED} == \
            {k: v for k, v in hard.items() if k not in VALUED}, f"{name} on {task}: tree {t} split otherwise"
        leaf = reachable_leaves(tree)
        total = int(np.asarray(tree["node_count"], dtype=np.int64)[leaf].sum())
        assert abs(total - n_rows) <= leaf.sum() / 2, f"{name} on {task}: tree {t} counts {total} of {n_rows}"


def check_routing(name, tasks, tmp_path, **extra):
    """Returns the tasks whose fit kept a soft-leaf refit."""
    soft = []
    for task in tasks:
        try:
            model, x = fit(name, task, **extra)
        except ValueError:
            continue  # refused on this task
        path = os.path.join(tmp_path, f"{task}.json")
        doc = saved_model(model, path)
        routed = doc
        if name in SOFT_LEAVES and doc["soft_predict_bandwidth"] > 0.0:
            soft.append(task)
            hard_model, _ = fit(name, task, override=HARD_LEAVES, **extra)
            routed = saved_model(hard_model, os.path.join(tmp_path, f"{task}-hard.json"))
            soft_counts_are_the_rows_weights(name, task, doc, routed, len(x))
            assert np.array_equal(np.asarray(hard_model.leaf_indices(x)), np.asarray(model.leaf_indices(x))), (
                f"{name} on {task}: the soft-refitted model routes the rows elsewhere than the hard one")
        faults = routing_faults(model, x, routed["trees"], routed["tree_in_sample"], name in _SUBSET)
        assert not any(faults), f"{name} on {task}: rows routed elsewhere per tree {faults}"
        loaded = tarvolt.TarvoltModel.load_model(path)
        assert np.array_equal(np.asarray(loaded.leaf_indices(x)), np.asarray(model.leaf_indices(x))), (
            f"{name} on {task}: the loaded model routes the rows elsewhere")
    return soft


@pytest.mark.parametrize("name", sorted(CASES))
def test_stored_trees_route_the_training_rows_as_the_loop_did(name, tmp_path):
    if name in EXEMPT:
        pytest.skip(EXEMPT[name])
    soft = check_routing(name, TASKS, tmp_path, **SOFT_LEAVES.get(name, {}))
    if name in SOFT_LEAVES:
        assert set(soft) == SOFT_TASKS, f"{name}: a soft refit kept on {soft} only"


# Several trees per round: a later member is grown on the score column coded at the
# round's start, while its stored score splits read the margin after the earlier members
# (the score of a stored tree is the margin before it), so its counts follow the older
# score by construction.
MEMBERS = {"n_trees_per_round", "hetero_trees", "cyclic_features", "cyclic_max_features_per_round",
           "cyclic_partner_features", "cyclic_partner_min_pressure_ratio", "cyclic_partner_bins",
           "cyclic_revisit_trees", "cyclic_feature_reuse"}


@pytest.mark.parametrize("name", sorted(set(CASES) - set(EXEMPT) - MEMBERS - {"self_score_splits"}))
def test_score_splits_with_every_setting_route_as_the_loop_did(name, tmp_path):
    """The running score is re-binned every round; whatever else moves the margins, the
    stored score splits send the rows where the loop's codes did."""
    check_routing(name, ("regression", "binary", "rank"), tmp_path, self_score_splits=True)



def test_score_splits_on_heavy_class_weights_route_and_descend(tmp_path):
    """A binary fit on heavy class weights, where blocks of rows share margins a rounding
    apart and a score edge falls between them: every tree's stored counts are its rows'
    leaves, and the class-weighted training loss of the stored model falls at every tree."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 6))
    s = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] - 0.3 * x[:, 3] + 0.7 * rng.normal(size=3000)
    y = (s > np.quantile(s, 0.86)).astype(float)
    flip = np.random.default_rng(3).random(3000) < 0.03
    y[flip] = 1.0 - y[flip]
    model = tarvolt.TarvoltModel(task="binary", seed=1, self_score_splits=True,
                                 class_weights=[1.0, 1e4], lambda_reg=0.0)
    model.fit(x, y, 10)
    path = str(tmp_path / "m.json")
    model.save_model(path)
    with open(path, "rb") as f:
        doc = json.loads(f.read())["model"]
    assert routing_faults(model, x, doc["trees"], doc["tree_in_sample"]) == [0] * 10
    w = np.where(y == 1.0, 1e4, 1.0)
    losses = []
    for k in range(1, 11):
        margin = np.asarray(model.predict_truncated(x, k))  # binary predictions are margins
        loss = np.where(y == 1.0, np.logaddexp(0.0, -margin), np.logaddexp(0.0, margin))
        losses.append(np.sum(w * loss) / np.sum(w))
    assert all(b < a for a, b in zip(losses, losses[1:])), losses
