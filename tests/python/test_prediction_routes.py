"""Every prediction route reads the leaves predict reads: the masked, pruned and leaf-id
walks on raw rows, soft routing with a vanishing bandwidth, and trees that split on the
running score."""
import functools
import json

import numpy as np
import pytest
import tarvolt

T = tarvolt.TarvoltModel
N_TRAIN = 1500


@functools.lru_cache(maxsize=None)
def numeric_data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    yr = f + rng.normal(scale=0.5, size=2000)
    yb = (rng.random(2000) < 1 / (1 + np.exp(-f))).astype(float)
    return x, yr, yb


@functools.lru_cache(maxsize=None)
def categorical_data():
    """Two categorical columns (6 and 5 levels) with 10% missing codes, two numeric."""
    rng = np.random.default_rng(1)
    n = 2000
    a = rng.integers(0, 6, n).astype(float)
    b = rng.integers(0, 5, n).astype(float)
    z = rng.normal(size=(n, 2))
    f = (a == b) * 1.5 - (a + b == 4) * 1.0 + z[:, 0]
    x = np.column_stack([a, b, z])
    x[rng.random(n) < 0.1, 0] = np.nan
    x[rng.random(n) < 0.1, 1] = np.nan
    yr = f + rng.normal(scale=0.5, size=n)
    yb = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)
    return x, yr, yb


CAT = [True, True, False, False]


def with_unseen_categories(x):
    """Fresh rows whose first categorical column holds a category no training row had."""
    out = x.copy()
    out[::3, 0] = 99.0
    return out


def leaf_sum(model, x, tmp_path):
    """base_score + learning_rate x the values of the leaves leaf_indices names."""
    path = tmp_path / "model.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    n_trees = model.n_trees()
    ids = np.asarray(model.leaf_indices(x)).reshape(len(x), n_trees)
    out = np.full(len(x), doc["base_score"])
    for t, tree in enumerate(doc["trees"]):
        assert all(c is None for c in tree["cat_lookups"]) and not tree["ramp_slopes"]
        out = out + doc["learning_rate"] * np.asarray(tree["values"])[ids[:, t]]
    return out


ROUTES = {
    "tree_mask": lambda m, x, tmp: np.asarray(m.predict_with_tree_mask(x, [1] * m.n_trees())),
    "pruned_0": lambda m, x, tmp: np.asarray(m.predict_pruned(x, 0.0)),
    "leaf_indices": leaf_sum,
}


# (name, data, settings, rows to predict, route)
ROUTE_CASES = [
    # An Unknown categorical pair (a missing code) takes the missing side in predict.
    ("cat_pair_missing", categorical_data, dict(task="binary", cat_features=CAT, jit_catpair_enabled=True),
     lambda x: x, "tree_mask"),
    ("cat_pair_missing", categorical_data, dict(task="binary", cat_features=CAT, jit_catpair_enabled=True),
     lambda x: x, "pruned_0"),
    # A category without a code takes the missing side in predict, as a NaN does.
    ("unseen_category", categorical_data, dict(task="binary", cat_features=CAT), with_unseen_categories,
     "tree_mask"),
    ("unseen_category", categorical_data, dict(task="binary", cat_features=CAT), with_unseen_categories,
     "pruned_0"),
    ("unseen_category", categorical_data, dict(task="binary", cat_features=CAT), with_unseen_categories,
     "leaf_indices"),
    # Score splits compare the row's running score.
    ("self_score_regression", numeric_data, dict(self_score_splits=True), lambda x: x, "leaf_indices"),
    ("self_score_binary", numeric_data, dict(task="binary", self_score_splits=True), lambda x: x,
     "leaf_indices"),
]


@pytest.mark.parametrize("name,data,settings,rows,route", ROUTE_CASES,
                         ids=[f"{c[0]}-{c[4]}" for c in ROUTE_CASES])
def test_route_reads_the_leaves_predict_reads(name, data, settings, rows, route, tmp_path):
    x, yr, yb = data()
    y = yb if settings.get("task") == "binary" else yr
    m = T(seed=1, **settings)
    m.fit(x[:N_TRAIN], y[:N_TRAIN], 20)
    xp = rows(x)
    want = np.asarray(m.predict(xp))
    got = ROUTES[route](m, xp, tmp_path)
    differ = np.abs(got - want) > 1e-9 * (1 + np.abs(want))
    assert differ.sum() == 0, f"{differ.sum()} rows differ, largest by {np.abs(got - want).max()}"


# (name, data, settings): models whose leaves or nodes the soft walk used to value or
# route otherwise than the hard walk.
SOFT_CASES = [
    ("adaptive_leaf_experts", categorical_data,
     dict(task="binary", cat_features=CAT, adaptive_leaf_experts=True, cat_lookup_smooth=2.0)),
    ("lookup_tables", categorical_data, dict(cat_features=CAT, cat_lookup_smooth=3.0)),
    ("quadratic_terms", numeric_data, dict(leaf_linear=True, leaf_quadratic=True, n_refine=1)),
    ("cat_pairs", categorical_data, dict(task="binary", cat_features=CAT, jit_catpair_enabled=True)),
    ("fold_evidence_columns", categorical_data, dict(cat_features=CAT, cat_fold_evidence=True)),
]


@pytest.mark.parametrize("name,data,settings", SOFT_CASES, ids=[c[0] for c in SOFT_CASES])
def test_vanishing_soft_bandwidth_predicts_as_hard_routing(name, data, settings):
    x, yr, yb = data()
    y = yb if settings.get("task") == "binary" else yr
    m = T(seed=1, **settings)
    m.fit(x[:N_TRAIN], y[:N_TRAIN], 20)
    fresh = x[N_TRAIN:]  # continuous values off every edge
    hard = np.asarray(m.predict(fresh))
    m.set_soft_predict_bandwidth(1e-6)
    soft = np.asarray(m.predict(fresh))
    d = np.abs(soft - hard)
    assert (d > 1e-6).sum() == 0, f"{(d > 1e-6).sum()} rows moved, largest by {d.max()}"


def test_soft_leaf_refit_keeps_lookup_leaves():
    rng = np.random.default_rng(2)
    n = 2000
    a = rng.integers(0, 12, n).astype(float)
    b = rng.integers(0, 9, n).astype(float)
    z = rng.normal(size=n)
    x = np.column_stack([a, b, z])
    y = rng.normal(size=12)[a.astype(int)] + rng.normal(size=9)[b.astype(int)] + 0.5 * z
    y = y + rng.normal(scale=0.3, size=n)
    mse = {}
    for bw in (0.0, 0.5):
        m = T(seed=1, cat_features=[True, True, False], cat_lookup_smooth=1.0, soft_leaf_bandwidth=bw)
        m.fit(x[:N_TRAIN], y[:N_TRAIN], 30)
        mse[bw] = float(np.mean((np.asarray(m.predict(x[N_TRAIN:])) - y[N_TRAIN:]) ** 2))
    assert mse[0.5] < 1.2 * mse[0.0], mse


def log_loss(margin, y):
    p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def test_self_score_splits_on_binary_lower_the_training_loss():
    x, _, yb = numeric_data()
    m = T(task="binary", self_score_splits=True, seed=1)
    m.fit(x[:N_TRAIN], yb[:N_TRAIN], 60)
    losses = [log_loss(np.asarray(m.predict_truncated(x[:N_TRAIN], k)), yb[:N_TRAIN])
              for k in range(0, 61, 10)]
    assert losses[-1] < 0.5 * losses[0], losses
    # Each tree is read with the score it was fitted on, so the training loss falls.
    assert all(b <= a for a, b in zip(losses, losses[1:])), losses


@pytest.mark.parametrize("class_weight", [1.0, 20.0])
def test_soft_routing_reads_score_splits_on_the_hard_score(class_weight):
    # Score splits route hard under soft routing; read on the blended running score, a
    # row drifted across their thresholds and the soft training loss climbed to the
    # start's (5 times it under the class weight) where hard routing's was 0.02 of it.
    x, _, yb = numeric_data()
    y = 1.0 - yb[:N_TRAIN]
    w = np.where(y > 0, class_weight, 1.0)
    m = T(task="binary", self_score_splits=True, soft_predict_bandwidth=2.5,
          class_weights=[1.0, class_weight], seed=1)
    m.fit(x[:N_TRAIN], y, 40)

    def weighted_log_loss(margin):
        p = np.clip(1 / (1 + np.exp(-np.asarray(margin))), 1e-15, 1 - 1e-15)
        return float(np.average(-(y * np.log(p) + (1 - y) * np.log(1 - p)), weights=w))

    soft = weighted_log_loss(m.predict(x[:N_TRAIN]))
    hard = weighted_log_loss(m.predict_truncated(x[:N_TRAIN], m.n_trees()))
    prior = np.average(y, weights=w)
    start = weighted_log_loss(np.full(N_TRAIN, np.log(prior / (1 - prior))))
    assert hard < 0.5 * start, (hard, start)
    assert soft < 1.5 * hard, (soft, hard, start)


@pytest.mark.parametrize("lambda_reg", [1.0, 20.0])
def test_expert_ramps_never_read_the_running_score(lambda_reg, tmp_path):
    # The running score is a column of the training codes only; a ramp expert admitted
    # on it read a missing value at prediction, and the training error of 30 trees was
    # 1.3 to 2.6 times what the same settings reach with ramps on the inputs alone.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 5))
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + rng.normal(scale=0.5, size=3000)
    m = T(task="regression", seed=1, self_score_splits=True, expert_leaf_admission=True,
          lambda_reg=lambda_reg)
    m.fit(x, y, 30)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    ramps = {f for t in trees for f in t["ramp_features"] if f != 2**32 - 1}
    assert ramps and max(ramps) < x.shape[1], ramps
    mse = [float(np.mean((np.asarray(m.predict_truncated(x, k)) - y) ** 2)) for k in (10, 20, 30)]
    assert mse[-1] < 0.7 * mse[0], mse
