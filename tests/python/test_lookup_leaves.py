"""Lookup-table leaves (`cat_lookup_smooth` > 0): a leaf's output follows the row's
category, every prediction path finds a row's cell by the same rule, and rows with a
missing or unseen category read the table's default."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
CATS = [True, False]
EFFECTS = np.random.default_rng(7).normal(size=30)


def category_data(n, seed, n_categories=30):
    """A 30-category feature whose per-category effects are the main signal, plus a
    weak numeric feature."""
    rng = np.random.default_rng(seed)
    c = rng.integers(0, n_categories, n)
    z = rng.normal(size=n)
    x = np.column_stack([c, z]).astype(np.float64)
    y = EFFECTS[c % 30] + 0.3 * z + 0.5 * rng.normal(size=n)
    return x, y


X, Y = category_data(6000, 1)
X_TEST, Y_TEST = category_data(3000, 2)


def fit(smooth, **kw):
    # Stumps: a plain stump splits the 30 categories into two groups per tree, while a
    # stump's lookup leaves hold one value per category.
    m = M(cat_features=CATS, max_depth=1, learning_rate=0.5, cat_lookup_smooth=smooth, seed=3, **kw)
    m.fit(X, Y, 6)
    return m


def mse(m):
    return float(np.mean((np.array(m.predict(X_TEST)) - Y_TEST) ** 2))


@pytest.mark.parametrize("grow_policy", ["depthwise", "leafwise"])
def test_lookup_leaves_beat_plain_leaves_on_held_out_rows(grow_policy):
    plain = fit(0.0, grow_policy=grow_policy)
    lookup = fit(5.0, grow_policy=grow_policy)
    assert plain.lookup_op_counts() == (0, 0, 0, 0, 0)
    single, pair, triple, numeric, cells = lookup.lookup_op_counts()
    assert single > 0 and cells >= 31 * single
    noise = 0.25
    assert mse(lookup) - noise < 0.5 * (mse(plain) - noise)


def test_every_prediction_path_reads_the_same_cell():
    m = fit(5.0)
    x = X_TEST.copy()
    x[::5, 0] = np.nan   # missing category
    x[1::5, 0] = 77.0    # never seen in training
    binned = np.array(m.predict(x))
    n = m.n_trees()
    raw = np.array(m.predict_with_tree_mask(x, [True] * n))
    pruned = np.array(m.predict_pruned(x, 0.0))
    assert np.array_equal(binned, raw)
    assert np.array_equal(binned, pruned)
    # A missing and an unseen category share the default cell of every table: with
    # the numeric feature equal, both rows score alike.
    pair = np.array([[np.nan, 0.25], [77.0, 0.25], [123.0, 0.25]])
    scores = np.array(m.predict(pair))
    assert scores[0] == scores[1] == scores[2]
    assert np.array_equal(scores, np.array(m.predict_pruned(pair, 0.0)))


def sign_data(n, seed, classes):
    """The categories act only through the sign of a strong numeric feature, so their
    marginal effect is nil: stumps split on the numeric columns and the category
    effects land in the leaves' tables alone. Class 1 follows its own numeric column."""
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 30, n)
    z, w = rng.normal(size=n), rng.normal(size=n)
    x = np.column_stack([c, z, w]).astype(np.float64)
    if classes:
        score = np.column_stack([4 * z, 4 * w, -4 * z]) + np.sign(z)[:, None] * CLASS_EFFECTS[c]
        return x, (score + rng.gumbel(size=(n, 3))).argmax(axis=1).astype(np.float64)
    return x, 3 * z + np.sign(z) * EFFECTS[c] + 0.3 * rng.normal(size=n)


TABLE_KINDS = {
    "oblivious tables": dict(task="regression", grow_policy="oblivious"),
    "grown tables": dict(task="regression"),
    "leaf experts": dict(task="regression", adaptive_leaf_experts=True),
    "multiclass oblivious tables": dict(task="multiclass", grow_policy="oblivious"),
    "multiclass honest refit": dict(task="multiclass", honest=True, honest_fraction=0.3),
    "multiclass leaf experts": dict(task="multiclass", adaptive_leaf_experts=True),
}


@pytest.mark.parametrize("settings", TABLE_KINDS.values(), ids=TABLE_KINDS.keys())
def test_unseen_category_reads_the_default_cell_on_every_path(settings):
    classes = settings["task"] == "multiclass"
    x, y = sign_data(4000, 2, classes)
    m = M(cat_features=[True, False, False], max_depth=1, learning_rate=0.5, cat_lookup_smooth=5.0,
          seed=3, **settings)
    m.fit(x, y, 5)
    assert m.lookup_op_counts()[0] > 0
    # No split tests the category, so only the tables see it (an unseen category at a
    # split takes the missing side on codes and mixes both children on raw rows).
    assert m.feature_split_counts()[0] == 0
    x_test, _ = sign_data(600, 5, classes)
    unseen, missing = x_test.copy(), x_test.copy()
    unseen[:, 0] = 77.0
    missing[:, 0] = np.nan
    n = m.n_trees()
    paths = {
        "binned": lambda v: np.array(m.predict(v)),
        "raw": lambda v: np.array(m.predict_with_tree_mask(v, [True] * n)),
        "pruned": lambda v: np.array(m.predict_pruned(v, 0.0)),
    }
    scores = {name: path(unseen) for name, path in paths.items()}
    for name, path in paths.items():
        # Within a path, unseen and missing share every table's default cell exactly.
        assert np.array_equal(scores[name], path(missing)), name
        # Ramp terms sum in another grouping on raw rows, hence the rounding allowance.
        assert np.allclose(scores[name], scores["binned"], rtol=1e-13, atol=1e-13), name
    assert not np.array_equal(scores["binned"], paths["binned"](x_test))


@pytest.mark.parametrize("members", [1, 2, 3])
def test_scaled_member_trees_scale_the_default_of_their_tables(members):
    # A table's default is its leaf's value, so after one round of stumps on the
    # numeric column a category never seen in training scores as the plain stumps'
    # leaves do, however many member trees the round scaled by 1 / members.
    x, y = sign_data(4000, 2, False)
    fits = {}
    for smooth in (0.0, 5.0):
        fits[smooth] = M(cat_features=[True, False, False], max_depth=1, learning_rate=0.5,
                         cat_lookup_smooth=smooth, seed=3, n_trees_per_round=members)
        fits[smooth].fit(x, y, 1)
    assert fits[5.0].n_trees() == members and fits[5.0].lookup_op_counts()[0] == 2 * members
    x_test, _ = sign_data(600, 5, False)
    unseen = x_test.copy()
    unseen[:, 0] = 77.0
    plain, tables = (np.array(fits[s].predict(unseen)) for s in (0.0, 5.0))
    assert np.allclose(tables, plain, rtol=1e-12, atol=1e-12)
    assert not np.allclose(np.array(fits[5.0].predict(x_test)), np.array(fits[0.0].predict(x_test)))


def model_with_file_setting(folder, key, value, **settings):
    """A model whose file carries an internal setting the constructor cannot give (only
    a trained model saves, so a small fit comes first; the caller's fit replaces it)."""
    x, y = sign_data(200, 9, False)
    m = M(**settings)
    m.fit(x, y, 1)
    path = os.path.join(folder, "internal.json")
    m.save_model(path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"][key] = value
    with open(path, "w") as f:
        json.dump(doc, f)
    return M.load_model(path)


SCALINGS = {
    "member weights": ({}, dict(n_trees_per_round=2)),
    "deeper member trees": ({}, dict(n_trees_per_round=3, max_depth=3)),
    "learning-rate decay": ({"lr_decay": 0.5}, {}),
    "sibling block correction": ({"sibling_block_correction": 1.0}, dict(n_trees_per_round=2)),
}


@pytest.mark.parametrize("internal,settings", SCALINGS.values(), ids=SCALINGS.keys())
def test_every_tree_scaling_keeps_each_table_default_at_its_leaf_value(tmp_path, internal, settings):
    # A table is built with its leaf's value as default, and scaling a tree scales both,
    # so they stay equal through every scaling the fit applies.
    base = dict(dict(cat_features=[True, False, False], max_depth=1, learning_rate=0.5, cat_lookup_smooth=5.0,
                     seed=3), **settings)
    if internal:
        (key, value), = internal.items()
        m = model_with_file_setting(str(tmp_path), key, value, **base)
    else:
        m = M(**base)
    x, y = sign_data(4000, 2, False)
    m.fit(x, y, 4)
    path = str(tmp_path / "fitted.json")
    m.save_model(path)
    with open(path) as f:
        trees = json.load(f)["model"]["trees"]
    tables = [(t["cat_lookups"][i]["default_value"], t["values"][i])
              for t in trees for i in range(len(t["values"])) if t["cat_lookups"][i] is not None]
    assert len(tables) >= len(trees)
    assert all(default == value for default, value in tables)


def test_zero_smoothing_changes_nothing():
    a = M(cat_features=CATS, max_depth=2, seed=3)
    b = M(cat_features=CATS, max_depth=2, seed=3, cat_lookup_smooth=0.0, adaptive_cat_lookup_smooth=True)
    a.fit(X, Y, 5)
    b.fit(X, Y, 5)
    assert np.array_equal(np.array(a.predict(X_TEST)), np.array(b.predict(X_TEST)))


def linear_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, 3.0 * x[:, 0] - x[:, 1] + 0.3 * rng.normal(size=n)


XL, YL = linear_data(4000, 4)
XL_TEST, YL_TEST = linear_data(2000, 5)


def test_oblivious_trees_get_their_tables_in_the_leaf_stage():
    plain = fit(0.0, grow_policy="oblivious")
    lookup = fit(5.0, grow_policy="oblivious")
    assert plain.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert lookup.lookup_op_counts()[0] > 0
    noise = 0.25
    assert mse(lookup) - noise < 0.5 * (mse(plain) - noise)


def test_leaf_experts_fit_ramps_without_smoothing_and_tables_with_it():
    def stumps(**kw):
        m = M(max_depth=1, learning_rate=0.5, seed=2, **kw)
        m.fit(XL, YL, 6)
        return m, float(np.mean((np.array(m.predict(XL_TEST)) - YL_TEST) ** 2))

    plain, plain_mse = stumps()
    ramps, ramp_mse = stumps(adaptive_leaf_experts=True)
    assert ramps.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert ramp_mse < 0.5 * plain_mse
    # Ramp terms read the rows' bin positions on every path alike; the binned and raw
    # walks add a leaf's value and terms in different groupings, so they agree to rounding.
    n = ramps.n_trees()
    want = np.array(ramps.predict(XL_TEST))
    assert np.allclose(want, np.array(ramps.predict_with_tree_mask(XL_TEST, [True] * n)),
                       rtol=1e-13, atol=1e-13)

    experts = fit(5.0, adaptive_leaf_experts=True)
    assert experts.lookup_op_counts()[0] > 0
    assert mse(experts) < mse(fit(0.0))
    corrected = fit(5.0, adaptive_leaf_experts=True, leaf_correction=1)
    assert np.all(np.isfinite(np.array(corrected.predict(X_TEST))))


def test_honest_trees_refit_their_tables_on_the_honest_rows():
    grown = fit(5.0, honest=True)
    assert grown.lookup_op_counts()[0] > 0
    assert np.all(np.isfinite(np.array(grown.predict(X_TEST))))
    assert mse(grown) < mse(fit(0.0, honest=True))


SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(8)
    n = 40000
    c = rng.integers(0, 40, n)
    x = np.column_stack([c, rng.normal(size=(n, 4))])
    y = np.sin(c) + x[:, 1] * x[:, 2] + rng.normal(size=n)
    out = []
    for kw in (dict(cat_lookup_smooth=3.0, lookahead_alpha=0.5, max_depth=4),
               dict(cat_lookup_smooth=3.0, adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True),
               dict(cat_lookup_smooth=3.0, grow_policy="oblivious")):
        m = tarvolt.TarvoltModel(cat_features=[True] + [False] * 4, seed=9, **kw)
        m.fit(x, y, 6)
        out.append(m.predict(x[:300]).tobytes().hex())
    sys.stdout.write("".join(out))
    """
)




def spread_within_leaves(m, x):
    """Largest spread of predictions among rows that reach the same leaf in every tree."""
    n = m.n_trees()
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), n)
    pred = np.array(m.predict(x))
    _, group = np.unique(leaves, axis=0, return_inverse=True)
    group = group.ravel()
    return max(np.ptp(pred[group == g]) for g in np.unique(group))


def test_expert_admission_moves_only_the_leaves_it_admits():
    settings = dict(max_depth=1, learning_rate=0.5, expert_leaf_admission=True, seed=4)
    admitted = M(**settings)
    admitted.fit(XL, YL, 4)
    # Admitted experts are ramps on bin positions: rows of one leaf score differently.
    assert spread_within_leaves(admitted, XL_TEST) > 0.1
    rng = np.random.default_rng(10)
    noise = M(**settings)
    noise.fit(XL, rng.normal(size=len(YL)), 4)
    # Nothing predicts held-out noise: every leaf keeps its constant. (By chance an
    # expert on noise does pass now and then, about one fit in twenty here; this
    # draw has none.)
    assert spread_within_leaves(noise, XL_TEST) == 0.0
    plain = M(max_depth=1, learning_rate=0.5, seed=4)
    plain.fit(XL, YL, 4)
    assert spread_within_leaves(plain, XL_TEST) == 0.0


# Task "multiclass": every class tree passes through the same leaf stage.
CLASS_EFFECTS = np.random.default_rng(11).normal(scale=1.5, size=(30, 3))


def class_category_data(n, seed):
    """Three classes driven mostly by a 30-category feature, a little by a numeric one."""
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 30, n)
    z = rng.normal(size=n)
    score = CLASS_EFFECTS[c] + np.outer(z, [0.5, 0.0, -0.5]) + rng.gumbel(size=(n, 3))
    return np.column_stack([c, z]).astype(np.float64), score.argmax(axis=1).astype(np.float64)


XC, YC = class_category_data(4000, 12)
XC_TEST, YC_TEST = class_category_data(3000, 13)


def class_log_loss(m):
    z = np.array(m.predict(XC_TEST)).reshape(-1, 3)
    mx = z.max(axis=1, keepdims=True)
    lse = np.log(np.exp(z - mx).sum(axis=1)) + mx[:, 0]
    return float(np.mean(lse - z[np.arange(len(YC_TEST)), YC_TEST.astype(int)]))


def fit_classes(smooth, **kw):
    m = M(task="multiclass", cat_features=CATS, max_depth=2, learning_rate=0.3, cat_lookup_smooth=smooth,
          seed=5, **kw)
    m.fit(XC, YC, 8)
    return m


MULTICLASS_LEAF_STAGES = {
    "grown tables": dict(),
    "honest refit": dict(honest=True, honest_fraction=0.3),
    "out-of-bag honest refit": dict(honest=True, subsample_rate=0.7, n_refine=1),
    "oblivious tables": dict(grow_policy="oblivious"),
    "leaf experts": dict(adaptive_leaf_experts=True),
    "adaptive leaf experts": dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True),
    "honest leaf experts": dict(adaptive_leaf_experts=True, honest=True, honest_fraction=0.3),
    "two members": dict(n_trees_per_round=2, subsample_rate=0.8),
}


@pytest.mark.parametrize("settings", MULTICLASS_LEAF_STAGES.values(), ids=MULTICLASS_LEAF_STAGES.keys())
def test_multiclass_lookup_leaves_change_the_model_without_hurting_it(settings):
    plain = fit_classes(0.0, **settings)
    lookup = fit_classes(5.0, **settings)
    # Oblivious growth attaches no table: those come from the leaf stage alone.
    assert lookup.lookup_op_counts()[0] > 0
    if not settings.get("adaptive_leaf_experts"):
        assert plain.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert not np.array_equal(np.array(plain.predict(XC_TEST)), np.array(lookup.predict(XC_TEST)))
    lookup_loss, plain_loss = class_log_loss(lookup), class_log_loss(plain)
    assert np.isfinite(lookup_loss)
    # Held-out log-loss within noise of the plain trees' or better (a table that never
    # entered the training scores would be fitted again every round and overshoot).
    # Honest tables are refitted on the held-out minority of each sample, so they are
    # noisier.
    noise = 0.03 if settings.get("honest") else 0.01
    assert lookup_loss < plain_loss + noise, (lookup_loss, plain_loss)


@pytest.mark.parametrize("settings", MULTICLASS_LEAF_STAGES.values(), ids=MULTICLASS_LEAF_STAGES.keys())
def test_multiclass_prediction_paths_read_the_same_cell(settings):
    m = fit_classes(5.0, **settings)
    x = XC_TEST.copy()
    x[::7, 0] = np.nan   # missing category
    binned = np.array(m.predict(x))
    assert np.array_equal(binned, np.array(m.predict_with_tree_mask(x, [True] * m.n_trees())))
    assert np.array_equal(binned, np.array(m.predict_pruned(x, 0.0)))


def test_multiclass_switched_off_lookup_settings_change_nothing():
    base = fit_classes(0.0)
    same = fit_classes(0.0, adaptive_cat_lookup_smooth=True, grow_policy="depthwise")
    assert np.array_equal(np.array(base.predict(XC_TEST)), np.array(same.predict(XC_TEST)))


MULTICLASS_SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(3)
    n = 30000
    c = rng.integers(0, 30, n)
    x = np.column_stack([c, rng.normal(size=(n, 3))])
    effects = rng.normal(size=(30, 4))
    y = (effects[c] + rng.gumbel(size=(n, 4)) + np.outer(x[:, 1], [1, 0, -1, 0])).argmax(1) * 1.0
    out = []
    for kw in (dict(), dict(honest=True, honest_fraction=0.3), dict(grow_policy="oblivious"),
               dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True)):
        m = tarvolt.TarvoltModel(task="multiclass", cat_features=[True] + [False] * 3, max_depth=3,
                                 cat_lookup_smooth=5.0, seed=9, **kw)
        m.fit(x[:25000], y[:25000], 4, eval_x=x[25000:], eval_y=y[25000:])
        out.append(m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history()))
    sys.stdout.write("".join(out))
    """
)


@pytest.mark.parametrize("script", [SCRIPT, MULTICLASS_SCRIPT], ids=["regression", "multiclass"])
def test_lookup_leaves_are_deterministic_on_one_or_all_cpus(script):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", script, mode], capture_output=True, text=True,
                           check=True).stdout for mode in ("one", "all")]
    assert runs[0] == runs[1] and runs[0]
