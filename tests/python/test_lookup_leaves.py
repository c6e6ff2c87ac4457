"""Lookup-table leaves (`cat_lookup_smooth` > 0): a leaf's output follows the row's
category, every prediction path finds a row's cell by the same rule, and rows with a
missing or unseen category read the table's default."""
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
