"""Lookup-table leaves (`cat_lookup_smooth` > 0): a leaf's output follows the row's
category, every prediction path finds a row's cell by the same rule, and rows with a
missing or unseen category read the table's default."""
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


def test_lookup_leaves_are_deterministic_on_one_or_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True,
                           check=True).stdout for mode in ("one", "all")]
    assert runs[0] == runs[1] and runs[0]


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
