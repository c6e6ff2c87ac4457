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
    # checkpoints ignore init_score entries beyond the rows
    longer = np.concatenate([start, [np.nan, 1e300]])
    assert model.predict_checkpoints(XT, [0, 3], init_score=longer) == \
        model.predict_checkpoints(XT, [0, 3], init_score=start)


@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_checkpoints_agree_with_truncated_on_the_task_scale(task):
    # Both variants return what predict returns at their tree counts: margins for
    # "binary", counts for "poisson", the starting count at checkpoint 0 included.
    y = (X[:, 0] > 0).astype(float) if task == "binary" else np.floor(np.exp(0.5 * X[:, 1]) * 2)
    m = M(task=task, max_depth=3, seed=2)
    m.fit(X, y, 6)
    cps = [0, 4, m.n_trees()]
    got = np.array(m.predict_checkpoints(XT, cps)).reshape(len(cps), len(XT))
    for row, c in zip(got, cps):
        np.testing.assert_allclose(row, m.predict_truncated(XT, c), rtol=1e-12, atol=0)
    np.testing.assert_allclose(got[-1], m.predict(XT), rtol=1e-12, atol=0)
    if task == "poisson":
        # The starting count is the training mean, not its log.
        np.testing.assert_allclose(got[0], y.mean(), rtol=1e-12)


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


def pruned_cases():
    """Models whose predict applies more than the trees at learning rate: category offsets
    (with class weights), DART tree weights, and weights set after the fit."""
    rng = np.random.default_rng(5)
    x = np.column_stack([rng.normal(size=(600, 3)), rng.integers(0, 30, 600).astype(float)])
    effect = rng.normal(size=30)[x[:, 3].astype(int)]
    y_bin = (x[:, 0] + effect + rng.logistic(size=600) > 0).astype(float)
    y_cls = np.digitize(x[:, 0] + effect, [-0.5, 0.5]).astype(float)
    cat = [False, False, False, True]
    offsets = M(task="binary", cat_features=cat, class_weights=[1.0, 5.0], cat_offset_smooth=1.0,
                cat_offset_passes=2, seed=1)
    offsets.fit(x, y_bin, 15)
    dart = M(task="binary", cat_features=cat, dart_rate=0.3, cat_offset_smooth=1.0, cat_offset_passes=2,
             seed=1)
    dart.fit(x, y_bin, 15)
    weighted = M(max_depth=3, seed=1)
    weighted.fit(x, x[:, 0] + effect, 12)
    weighted.set_tree_weights(list(np.linspace(0.2, 1.7, weighted.n_trees())))
    multi = M(task="multiclass", max_depth=3, seed=1)
    multi.fit(x, y_cls, 8)
    multi.set_tree_weights(list(np.linspace(1.5, 0.5, multi.n_trees())))
    return {"offsets": offsets, "dart": dart, "weighted": weighted, "multiclass": multi}, x[:80]


PRUNED_CASES, PRUNED_ROWS = pruned_cases()


@pytest.mark.parametrize("case", sorted(PRUNED_CASES))
def test_pruned_at_tau_zero_reads_every_tree_as_the_mask_does(case):
    m = PRUNED_CASES[case]
    assert m.tree_weights() or case == "offsets"
    full = np.asarray(m.predict(PRUNED_ROWS))
    pruned = np.asarray(m.predict_pruned(PRUNED_ROWS, 0.0))
    # At tau 0 every tree counts once at the learning rate, as with every tree unmasked:
    # tree weights and category offsets are predict's alone.
    assert np.array_equal(pruned, np.asarray(m.predict_with_tree_mask(PRUNED_ROWS, [])))
    assert np.abs(pruned - full).max() > 0.01
    if case == "weighted":
        # With every weight back at 1 the model has nothing pruning leaves out: predict.
        m.set_tree_weights([1.0] * m.n_trees())
        assert np.array_equal(np.asarray(m.predict_pruned(PRUNED_ROWS, 0.0)), np.asarray(m.predict(PRUNED_ROWS)))
    if case == "offsets":
        # The variants that read part of the trees leave the offsets out, at the full
        # tree count too.
        n = m.n_trees()
        without = np.asarray(m.predict_truncated(PRUNED_ROWS, n))
        assert np.array_equal(np.asarray(m.predict_with_tree_mask(PRUNED_ROWS, [])), without)
        assert np.array_equal(np.asarray(m.predict_checkpoints(PRUNED_ROWS, [n])), without)
        assert np.abs(without - full).max() > 0.01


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
        (lambda m: m.predict_checkpoints(XT, [1], init_score=np.zeros(59)), ValueError,
         "predict_checkpoints: init_score length (59) is shorter than the number of rows (60)"),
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


# Categories 0-4 plus NaN; 0, 1 and the missing rows share one target. max_cat_bins 3
# keeps 0, 1 and 2 and puts 3 and 4 into the other-categories bin; 0 keeps all five,
# leaving that bin without training rows.
CAT_X = np.repeat([0.0, 1.0, 2.0, 3.0, 4.0, np.nan], [100, 90, 80, 40, 30, 60])[:, None]
CAT_Y = np.where(np.isnan(CAT_X[:, 0]) | (CAT_X[:, 0] <= 1), 3.0, -3.0) + 0.1 * RNG.normal(size=len(CAT_X))
# NaN, the unseen 7, a seen category of each side, and the categories 3 and 4.
CAT_T = np.array([[np.nan], [7.0], [0.0], [4.0], [3.0]])


def _categorical_model(max_cat_bins, rounds, depth):
    m = M(cat_features=[True], max_cat_bins=max_cat_bins, max_depth=depth, learning_rate=0.5, seed=1)
    m.fit(CAT_X, CAT_Y, rounds)
    return m


def _soft(m, x):
    m.set_soft_predict_bandwidth(1.0)
    try:
        return m.predict(x)
    finally:
        m.set_soft_predict_bandwidth(0.0)


VALUE_WALKS = {
    "predict": lambda m, x: m.predict(x),
    "truncated": lambda m, x: np.array(m.predict_truncated(x, 1000)),
    "checkpoints": lambda m, x: np.array(m.predict_checkpoints(x, [1000])),
    "tree_mask": lambda m, x: np.array(m.predict_with_tree_mask(x, b"")),
    "pruned_tau0": lambda m, x: np.array(m.predict_pruned(x, 0.0)),
    "pruned": lambda m, x: np.array(m.predict_pruned(x, 5.0)),
    "soft": _soft,
}
BINNED_WALKS = ("predict", "truncated", "checkpoints")
RAW_WALKS = ("tree_mask", "pruned_tau0", "pruned", "soft")


@pytest.mark.parametrize("walk", BINNED_WALKS + RAW_WALKS)
def test_unseen_category_without_other_rows_follows_the_missing_side(walk):
    # Raw-row walks send the category without a code where predict's codes send it.
    m = _categorical_model(0, 20, 2)
    nan, unseen, left, right, _ = VALUE_WALKS[walk](m, CAT_T)
    assert unseen == nan
    assert abs(unseen - right) > 1.0
    # The missing rows share the left side's first split; deeper splits may part them
    # from category 0 by the labels' noise (0.1), and pruning shrinks toward ancestors.
    if walk != "pruned":
        assert abs(nan - left) < 0.05 * abs(left - right)


@pytest.mark.parametrize("walk", RAW_WALKS)
def test_unseen_category_without_other_rows_takes_the_missing_side_in_a_stump(walk):
    # One stump: the unseen row's output is the missing side's, not a blend of both.
    m = _categorical_model(0, 1, 1)
    train_leaves = np.array(m.leaf_indices(CAT_X))
    n_left, n_right = np.sum(train_leaves == 1), np.sum(train_leaves == 2)
    assert n_left + n_right == len(CAT_X) and n_left > 0 and n_right > 0
    out = VALUE_WALKS[walk](m, CAT_T)
    assert out[1] == out[0]
    assert min(abs(out[1] - out[2]), abs(out[1] - out[3])) < 1e-12 or walk == "pruned"


def test_unseen_category_without_other_rows_takes_the_missing_side_in_leaf_indices():
    m = _categorical_model(0, 20, 2)
    ids = np.array(m.leaf_indices(CAT_T)).reshape(len(CAT_T), -1)
    assert np.array_equal(ids[1], ids[0])  # the missing side, as predict reads it
    assert not np.array_equal(ids[1], ids[3])


@pytest.mark.parametrize("walk", list(VALUE_WALKS) + ["leaf_indices"])
def test_unseen_category_routes_like_the_other_categories_bin(walk):
    m = _categorical_model(3, 20, 2)
    if walk == "leaf_indices":
        ids = np.array(m.leaf_indices(CAT_T)).reshape(len(CAT_T), -1)
        assert np.array_equal(ids[1], ids[3]) and np.array_equal(ids[1], ids[4])
        assert not np.array_equal(ids[1], ids[0])
        return
    nan, unseen, _, four, three = VALUE_WALKS[walk](m, CAT_T)
    assert unseen == four == three
    assert abs(unseen - nan) > 1.0


# Each edit, and a new fit: (name, edit(model)).
EDITS = [
    ("add_leaf_corrections", lambda m: m.add_leaf_corrections(
        [0], [int(np.array(m.leaf_indices(XT[:1]))[0])], [0.8])),
    ("set_tree_weights", lambda m: m.set_tree_weights(np.linspace(0.5, 1.5, m.n_trees()))),
    ("set_soft_predict_bandwidth", lambda m: m.set_soft_predict_bandwidth(0.5)),
    ("fit", lambda m: m.fit(X[:200], Y[:200], 4)),
    ("fit_binned", lambda m: m.fit_binned(tarvolt.TarvoltDataset(X[:300], Y[:300]), 6)),
]


@pytest.mark.parametrize("name,edit", EDITS, ids=[e[0] for e in EDITS])
def test_predictions_follow_every_edit(name, edit):
    # predict keeps what it works out from the trees with the model; a model that
    # predicted before the edit must predict as one that never did.
    warm, cold = M(max_depth=3, seed=5), M(max_depth=3, seed=5)
    for m in (warm, cold):
        m.fit(X, Y, 8)
    before = warm.predict(XT)
    assert np.array_equal(warm.predict(XT[:1]), before[:1])
    edit(warm)
    edit(cold)
    after = warm.predict(XT)
    assert not np.array_equal(after, before)
    assert np.array_equal(after, cold.predict(XT))
    # Row by row (walked on the calling thread) as in one call.
    assert np.array_equal(np.concatenate([warm.predict(XT[i:i + 1]) for i in range(len(XT))]),
                          after)


# Interval splits: a band of a numeric feature's bins. Raw rows must decide it on the
# value's bin, as the walks on codes do, however far the value lies from every edge.
@pytest.mark.parametrize("task", ["binary", "regression"])
def test_interval_splits_route_raw_rows_as_predict_does(task):
    # Few wide bins: most rows inside a band lie far from every edge.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2000, 4)) * [10.0, 1.0, 1.0, 1.0]
    middle = (np.abs(x[:, 0]) < 5.0) ^ (x[:, 1] > 0.5)
    y = middle.astype(float) if task == "binary" else 2.0 * middle + 0.3 * rng.normal(size=2000)
    m = M(task=task, interval_splits=True, max_depth=3, num_bins=16, seed=2)
    m.fit(x, y, 20)
    assert m.split_op_counts()[2] > 0  # the model holds band splits
    want = np.asarray(m.predict(x))
    assert np.array_equal(np.asarray(m.predict_pruned(x, 0.0)), want)
    assert np.array_equal(np.asarray(m.predict_with_tree_mask(x, b"")), want)
    # The leaf ids name the leaf whose output predict added: rows sharing a leaf of a
    # tree got the same output from that tree.
    n = m.n_trees()
    ids = np.asarray(m.leaf_indices(x)).reshape(len(x), n)
    steps = np.stack([np.asarray(m.predict_truncated(x, t)) for t in range(n + 1)], axis=1)
    for t in range(n):
        out = steps[:, t + 1] - steps[:, t]
        for leaf in np.unique(ids[:, t]):
            hit = out[ids[:, t] == leaf]
            assert np.ptp(hit) <= 1e-12, (t, leaf)
