"""Leaf stage, per-member features and category offsets, as seen through predictions."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
RNG = np.random.default_rng(21)
X = RNG.normal(size=(1500, 5))
Y = 3.0 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.2 * RNG.normal(size=1500)


def per_tree_contributions(m, x):
    """Output of each tree times its rate, from successive truncated predictions."""
    steps = [np.array(m.predict_truncated(x, t)) for t in range(m.n_trees() + 1)]
    return [b - a for a, b in zip(steps, steps[1:])]


def test_max_delta_step_bounds_every_leaf():
    m = M(max_delta_step=0.1, learning_rate=0.5, max_depth=4, seed=1)
    m.fit(X, Y, 15)
    contributions = per_tree_contributions(m, X)
    assert max(np.abs(c).max() for c in contributions) <= 0.5 * 0.1 + 1e-12
    assert max(np.abs(c).max() for c in contributions) > 0.5 * 0.1 * 0.99  # the cap binds


def test_cyclic_trees_use_only_their_focus_feature():
    m = M(cyclic_features=True, max_depth=3, seed=2)
    m.fit(X, Y, 2)
    n_features = X.shape[1]
    assert m.n_trees() == 2 * n_features
    n = m.n_trees()
    base = np.array(m.leaf_indices(X)).reshape(len(X), n)
    for other in range(n_features):
        shuffled = X.copy()
        shuffled[:, other] = RNG.permutation(shuffled[:, other])
        moved = np.array(m.leaf_indices(shuffled)).reshape(len(X), n)
        for t in range(n):
            # a tree reaches the same leaves whatever happens to the features it does not use
            if t % n_features != other:
                assert np.array_equal(moved[:, t], base[:, t]), (t, other)
        assert not np.array_equal(moved[:, other], base[:, other])


def test_main_effect_trees_appear_on_schedule():
    m = M(main_effect_interval=3, max_depth=4, seed=3)
    m.fit(X, Y, 9)
    shapes = m.tree_info()
    stumps = [t for t, (leaves, internal) in enumerate(shapes) if (leaves, internal) == (2, 1)]
    assert {2, 5, 8} <= set(stumps)


def test_category_offsets_shift_binary_predictions_by_category():
    rng = np.random.default_rng(5)
    n = 3000
    cat = rng.integers(0, 12, n).astype(np.float64)
    x = np.column_stack([cat + rng.uniform(0, 0.9, n), rng.normal(size=n), rng.normal(size=n)])
    logit = 0.8 * x[:, 1] + np.where(cat % 3 == 0, 1.5, -0.5)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(np.float64)
    settings = dict(task="binary", cat_features=[True, False, False], max_depth=3, seed=4)
    plain = M(**settings)
    plain.fit(x, y, 10)
    shifted = M(cat_offset_smooth=5.0, cat_offset_passes=2, **settings)
    shifted.fit(x, y, 10)
    diff = shifted.predict(x) - plain.predict(x)
    assert np.abs(diff).max() > 1e-6
    keys = np.trunc(x[:, 0])
    for k in np.unique(keys):
        group = diff[keys == k]
        np.testing.assert_allclose(group, group[0], atol=1e-12)


SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(8)
    x = rng.normal(size=(40000, 12))
    y = x[:, 0] * x[:, 1] + np.abs(x[:, 2]) + rng.normal(size=40000)
    m = tarvolt.TarvoltModel(max_delta_step=0.3, leaf_sibling_smooth=0.5, newton_decrement_cap=2.0,
                             refine_every=3, leaf_correction=1, subsample_rate=0.8, seed=9)
    m.fit(x, y, 12)
    sys.stdout.write(m.predict(x[:300]).tobytes().hex())
    """
)


def test_leaf_stage_is_deterministic_on_one_or_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True, check=True).stdout
            for mode in ("one", "all")]
    assert runs[0] == runs[1] and runs[0]
