"""Prediction variants, leaf indices, reports and post-fit edits from Python."""
import numpy as np
import pytest

import tarvolt

from error_checks import check_error

M = tarvolt.TarvoltModel
RNG = np.random.default_rng(11)
X = RNG.normal(size=(400, 4))
Y = 2.0 * (X[:, 0] > 0) + X[:, 1] + 0.1 * RNG.normal(size=400)
XT = RNG.normal(size=(60, 4))


@pytest.fixture(scope="module")
def model():
    m = M(max_depth=3, learning_rate=0.2, early_stopping_rounds=200, seed=3)
    m.fit(X, Y, 25, eval_x=XT, eval_y=2.0 * (XT[:, 0] > 0) + XT[:, 1])
    return m


def test_truncated_and_checkpoints_agree_with_predict(model):
    n = model.n_trees()
    full = model.predict(XT)
    for k in (n, n + 5, 10**9):
        assert np.array_equal(np.array(model.predict_truncated(XT, k)), full)
    cps = [0, 3, 3, n + 7, 1, n]
    stacked = np.concatenate([np.array(model.predict_truncated(XT, c)) for c in cps])
    got = model.predict_checkpoints(XT, cps)
    assert isinstance(got, list) and len(got) == len(cps) * len(XT)
    np.testing.assert_allclose(got, stacked, rtol=0, atol=1e-12)
    assert model.predict_checkpoints(XT, []) == []
    start = np.full(len(XT), 0.5)
    np.testing.assert_allclose(model.predict_truncated(XT, 0, init_score=start), start)


def test_tree_mask_sums_the_selected_trees(model):
    n = model.n_trees()
    base = np.array(model.predict_truncated(XT, 0))
    per_tree = [np.array(model.predict_truncated(XT, t + 1)) - np.array(model.predict_truncated(XT, t)) for t in range(n)]
    mask = [t % 3 == 0 for t in range(n)]
    got = np.array(model.predict_with_tree_mask(XT, bytes(int(v) for v in mask)))
    expected = base + sum(d for d, keep in zip(per_tree, mask) if keep)
    np.testing.assert_allclose(got, expected, atol=1e-10)
    np.testing.assert_allclose(model.predict_with_tree_mask(XT, []), model.predict(XT), atol=1e-12)
    np.testing.assert_allclose(model.predict_with_tree_mask(XT, [0] * n), base, atol=1e-12)


def test_pruned_with_tau_zero_equals_predict(model):
    np.testing.assert_allclose(model.predict_pruned(XT, 0.0), model.predict(XT), atol=1e-12)
    pruned = np.array(model.predict_pruned(XT, 5.0))
    assert pruned.shape == (len(XT),) and np.isfinite(pruned).all()


def test_leaf_indices_layout_and_corrections():
    m = M(max_depth=2, learning_rate=0.5, seed=1)
    m.fit(X, Y, 3)
    n = m.n_trees()
    ids = np.array(m.leaf_indices(XT)).reshape(len(XT), n)
    shapes = m.tree_info()
    for t in range(n):
        leaves, internal = shapes[t]
        assert ids[:, t].max() < leaves + internal
    before = m.predict(XT)
    tree, node = 1, int(ids[0, 1])
    m.add_leaf_corrections([tree], [node], [0.8])
    moved = m.predict(XT) - before
    hit = ids[:, tree] == node
    np.testing.assert_allclose(moved[hit], 0.5 * 0.8, atol=1e-12)
    assert np.all(moved[~hit] == 0.0)
    # a bad entry anywhere means nothing is applied
    internal_node = 0
    with pytest.raises(ValueError, match=f"node {internal_node} of tree 0 is not a leaf"):
        m.add_leaf_corrections([1, 0], [node, internal_node], [1.0, 1.0])
    np.testing.assert_allclose(m.predict(XT), before + np.where(hit, 0.4, 0.0), atol=1e-12)


def test_reports_agree_with_each_other(model):
    n = model.n_trees()
    info = model.tree_info()
    assert len(info) == n and all(isinstance(t, tuple) and len(t) == 2 for t in info)
    assert all(leaves == internal + 1 for leaves, internal in info)
    history = model.val_loss_history()
    assert len(history) == 25
    assert model.best_tree_count() == int(np.argmin(history)) + 1
    assert model.task_name() == "regression" and model.n_classes() == 0
    counts = model.split_op_counts()
    assert counts[0] == sum(internal for _, internal in info) and counts[1:] == (0, 0, 0, 0)
    assert model.lookup_op_counts() == (0, 0, 0, 0, 0)
    fsc = model.feature_split_counts()
    assert len(fsc) == 4 and sum(fsc) == counts[0]
    assert model.tree_weights() == [1.0] * n  # one weight per tree, 1.0 without DART


def test_untrained_model_reports():
    m = M()
    assert (m.n_trees(), m.tree_info(), m.best_tree_count(), m.n_classes()) == (0, [], 0, 0)
    assert m.split_op_counts() == (0, 0, 0, 0, 0) and m.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert m.feature_split_counts() == [0.0] and m.val_loss_history() == [] and m.tree_weights() == []
    assert M(task="binary").task_name() == "binary"


def test_tree_weights_edit_and_rollback():
    m = M(max_depth=2, seed=2)
    m.fit(X, Y, 4)
    base = m.predict_truncated(XT, 0)
    full = m.predict(XT)
    m.set_tree_weights([0.0, 0.0, 0.0, 0.0])
    np.testing.assert_allclose(m.predict(XT), base)
    with pytest.raises(ValueError, match="tree weights must be finite and non-negative"):
        m.set_tree_weights([1.0, float("nan"), 1.0, 1.0])
    assert m.tree_weights() == [0.0, 0.0, 0.0, 0.0]
    m.set_tree_weights([])
    np.testing.assert_allclose(m.predict(XT), full)
    m.set_soft_predict_bandwidth(50.0)  # clamped to 10, routing becomes soft
    assert not np.array_equal(m.predict(XT), full)
    m.set_soft_predict_bandwidth(0.0)
    np.testing.assert_allclose(m.predict(XT), full)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda m: m.predict_truncated(XT, -1), OverflowError, "n_trees"),
        (lambda m: m.predict_truncated(XT, 1.0), TypeError, "n_trees"),
        (lambda m: m.predict_truncated(XT, 2, init_score=[0.0]), ValueError,
         "predict_truncated: init_score must be a 1-D float64 numpy array"),
        (lambda m: m.predict_truncated(XT, 2, init_score=np.zeros(3)), ValueError,
         "predict_truncated: init_score length (3) must equal expected length (60)"),
        (lambda m: m.predict_checkpoints(XT, "12"), TypeError, "checkpoints"),
        (lambda m: m.predict_checkpoints(XT, [-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda m: m.predict_checkpoints(XT, [1], init_score=np.zeros(2)), ValueError,
         "predict_checkpoints: init_score length (2) must equal expected length (60)"),
        (lambda m: m.predict_pruned(XT, "x"), TypeError, "tau"),
        (lambda m: m.predict_with_tree_mask(XT, "101"), TypeError, "mask"),
        (lambda m: m.predict_with_tree_mask(XT, [256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda m: m.leaf_indices(XT[:, :3]), ValueError, "width"),
        (lambda m: m.set_tree_weights("ab"), TypeError, "weights"),
        (lambda m: m.set_tree_weights([1.0]), ValueError, "tree weight length (1) must equal number of trees (3)"),
        (lambda m: m.add_leaf_corrections([0], [2**32], [1.0]), OverflowError, "out of range integral type conversion attempted"),
        (lambda m: m.add_leaf_corrections([0], [1, 2], [1.0]), ValueError, "tree_idx, node_idx and delta must have equal lengths"),
        (lambda m: m.add_leaf_corrections([7], [0], [1.0]), ValueError, "tree_idx 7 out of range (3 trees)"),
        (lambda m: m.add_leaf_corrections([0], [999], [1.0]), ValueError, "node_idx 999 out of range for tree 0"),
        (lambda m: m.set_soft_predict_bandwidth("wide"), TypeError, "bw"),
        (lambda m: M().predict_truncated(XT, 1), RuntimeError, "Model not trained yet. Call fit() first."),
        (lambda m: M().leaf_indices(XT), RuntimeError, "Model not trained yet. Call fit() first."),
        (lambda m: M(task="rank").predict_checkpoints(XT, [1]), RuntimeError, "Model not trained yet. Call fit() first."),
    ],
)
def test_method_errors(call, exc, text):
    m = M(max_depth=2, seed=2)
    m.fit(X, Y, 3)
    with pytest.raises(exc) as info:
        call(m)
    check_error(info, exc, text)
