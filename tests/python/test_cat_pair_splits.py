"""Categorical-pair splits (`jit_catpair_enabled`): an interaction of two categorical
features that no single-feature split can express is learned, and every prediction
path routes the pair nodes alike."""
import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
CATS = [True, True, False]


def xor_data(n, seed):
    """Two 8-category features whose XOR-style interaction is the whole signal."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 8, n)
    b = rng.integers(0, 8, n)
    noise = rng.normal(size=n)
    x = np.column_stack([a, b, noise]).astype(np.float64)
    y = np.where((a < 4) != (b % 2 == 0), 1.0, -1.0) + 0.2 * rng.normal(size=n)
    return x, y


X, Y = xor_data(8000, 1)
X_TEST, Y_TEST = xor_data(4000, 2)


def held_out_mse(grow_policy, enabled):
    m = M(cat_features=CATS, max_depth=1, learning_rate=0.5, grow_policy=grow_policy,
          jit_catpair_enabled=enabled, seed=3)
    m.fit(X, Y, 20)
    return m, float(np.mean((np.array(m.predict(X_TEST)) - Y_TEST) ** 2))


@pytest.mark.parametrize("grow_policy", ["depthwise", "leafwise"])
def test_pairs_learn_an_interaction_single_splits_cannot(grow_policy):
    plain, plain_mse = held_out_mse(grow_policy, False)
    paired, paired_mse = held_out_mse(grow_policy, True)
    assert plain.split_op_counts()[4] == 0
    assert paired.split_op_counts()[4] > 0
    assert plain_mse > 0.9  # stumps on one feature at a time learn next to nothing
    assert paired_mse < 0.1 * plain_mse


def test_pair_nodes_route_alike_on_every_prediction_path():
    m, _ = held_out_mse("depthwise", True)
    want = np.array(m.predict(X_TEST))
    # Rows with missing categories follow the nodes' missing side on every path.
    x = X_TEST.copy()
    x[::7, 1] = np.nan
    x[::11, 0] = np.nan
    with_missing = np.array(m.predict(x))
    n = m.n_trees()
    assert np.array_equal(np.array(m.predict_truncated(X_TEST, n)), want)
    assert np.array_equal(np.array(m.predict_with_tree_mask(X_TEST, [True] * n)), want)
    assert np.array_equal(np.array(m.predict_truncated(x, n)), with_missing)
    leaves = np.array(m.leaf_indices(X_TEST)).reshape(len(X_TEST), n)
    assert len(np.unique(leaves[:, 0])) == 2


def test_disabled_pairs_change_nothing():
    a = M(cat_features=CATS, max_depth=3, seed=5)
    b = M(cat_features=CATS, max_depth=3, seed=5, jit_catpair_enabled=False, jit_catpair_top_k=2,
          jit_catpair_k_buckets=3, jit_catpair_min_node_rows=16)
    a.fit(X, Y, 5)
    b.fit(X, Y, 5)
    assert np.array_equal(np.array(a.predict(X_TEST)), np.array(b.predict(X_TEST)))
