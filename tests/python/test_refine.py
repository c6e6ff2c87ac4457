"""Passes over a finished ensemble (leaf re-splitting, refinement with leaf terms,
sibling merging, corrective block weights) as seen through predictions."""
import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
RNG = np.random.default_rng(3)
N = 2000
X = RNG.normal(size=(N, 4))
SIGNAL = 2.0 * X[:, 0] + np.sin(2.0 * X[:, 1]) + (X[:, 2] > 0) * X[:, 3]
Y_REG = SIGNAL + 0.3 * RNG.normal(size=N)
Y_BIN = (SIGNAL + 0.5 * RNG.normal(size=N) > 0).astype(float)
Y_POI = RNG.poisson(np.exp(0.4 * np.clip(SIGNAL, -3, 3))).astype(float)
X_EVAL = RNG.normal(size=(600, 4))
SIGNAL_EVAL = 2.0 * X_EVAL[:, 0] + np.sin(2.0 * X_EVAL[:, 1]) + (X_EVAL[:, 2] > 0) * X_EVAL[:, 3]
Y_EVAL = SIGNAL_EVAL + 0.3 * RNG.normal(size=600)
# A known part of the target, handed over as starting scores.
OFFSET = 1.5 * np.cos(X[:, 3])


def mse(p, y):
    return float(np.mean((np.asarray(p) - y) ** 2))


def log_loss(p, y):
    p = 1.0 / (1.0 + np.exp(-np.asarray(p)))
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def poisson_deviance(mu, y):
    mu = np.asarray(mu)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y > 0, y * np.log(y / mu), 0.0)
    return float(2 * np.mean(t - (y - mu)))


def fit_pair(base, extra, y, **fit_kw):
    """The same fit without and with the extra settings."""
    a = M(**base)
    a.fit(X, y, 25, **fit_kw)
    b = M(**base, **extra)
    b.fit(X, y, 25, **fit_kw)
    return a, b


BASE = dict(seed=4, max_depth=3, learning_rate=0.3, lambda_reg=0.0)


@pytest.mark.parametrize(
    "extra",
    [dict(n_refine=1), dict(n_refine=1, leaf_linear=True), dict(n_leaf_splits=1)],
    ids=["refine", "refine-linear", "resplit"],
)
def test_regression_passes_use_the_starting_scores(extra):
    # Refitted against margins without the starting scores, the trees would learn the
    # offset a second time and predictions with init_score would get worse.
    y = Y_REG + OFFSET
    before, after = fit_pair(BASE, extra, y, init_score=OFFSET)
    assert mse(after.predict(X, init_score=OFFSET), y) < mse(before.predict(X, init_score=OFFSET), y)


def test_binary_refinement_starts_from_the_vertical_prior():
    base = dict(BASE, task="binary", vertical_init=True)
    before, after = fit_pair(base, dict(n_refine=1), Y_BIN)
    assert log_loss(after.predict(X), Y_BIN) <= log_loss(before.predict(X), Y_BIN)


def test_refinement_keeps_dart_weights_and_lowers_the_training_loss():
    base = dict(BASE, dart_rate=0.3)
    before, after = fit_pair(base, dict(n_refine=1), Y_REG)
    assert after.tree_weights() == before.tree_weights()
    assert len(set(after.tree_weights())) > 1
    assert mse(after.predict(X), Y_REG) < mse(before.predict(X), Y_REG)


def test_poisson_refinement_lowers_the_deviance():
    base = dict(BASE, task="poisson", learning_rate=0.2)
    before, after = fit_pair(base, dict(n_refine=2), Y_POI)
    assert poisson_deviance(after.predict(X), Y_POI) < poisson_deviance(before.predict(X), Y_POI)


def test_resplitting_stumps_adds_leaves_and_lowers_the_training_loss():
    base = dict(BASE, max_depth=1)
    before, after = fit_pair(base, dict(n_leaf_splits=1), Y_REG)
    assert sum(i for _, i in after.tree_info()) > sum(i for _, i in before.tree_info())
    assert mse(after.predict(X), Y_REG) < mse(before.predict(X), Y_REG)


def test_merging_after_refinement_leaves_fewer_splits():
    base = dict(BASE, max_depth=4)
    before, after = fit_pair(base, dict(n_refine=1), Y_REG)
    assert sum(i for _, i in after.tree_info()) < sum(i for _, i in before.tree_info())


CONFIGS = [
    ("regression", dict(n_leaf_splits=1, n_refine=2, leaf_linear=True, leaf_quadratic=True)),
    ("regression", dict(n_refine=2, dart_rate=0.2)),
    ("binary", dict(n_leaf_splits=2, vertical_init=True)),
    ("binary", dict(n_refine=1, corrective_block_refit=True, corrective_blocks=4)),
    ("regression", dict(corrective_block_refit=True, corrective_blocks=4, corrective_audit_fraction=0.2)),
    ("poisson", dict(n_refine=2, n_leaf_splits=1)),
]


@pytest.mark.parametrize("task, extra", CONFIGS)
def test_prediction_variants_agree_after_the_passes(task, extra):
    y = {"regression": Y_REG, "binary": Y_BIN, "poisson": Y_POI}[task]
    m = M(task=task, seed=6, max_depth=3, **extra)
    kw = dict(eval_x=X_EVAL, eval_y={"regression": Y_EVAL, "binary": (Y_EVAL > 0).astype(float),
                                     "poisson": np.round(np.exp(0.2 * np.clip(Y_EVAL, -3, 3)))}[task])
    if task == "regression":
        kw["init_score"] = OFFSET
    m.fit(X, y, 20, **kw)
    init = OFFSET if task == "regression" else None
    p = np.array(m.predict(X, init_score=init))
    n = m.n_trees()
    assert np.array_equal(p, np.array(m.predict_truncated(X, n, init_score=init)))
    assert np.array_equal(p, np.array(m.predict_checkpoints(X, [n], init_score=init)))
    if init is None:
        # These two variants return margins, also for "poisson".
        for other in (m.predict_with_tree_mask(X, np.ones(n, dtype=np.int64)), m.predict_pruned(X, 0.0)):
            other = np.array(other)
            if task == "poisson":  # NumPy's exp may differ from the library's in the last bit
                assert np.allclose(p, np.exp(other), rtol=1e-14, atol=0)
            else:
                assert np.array_equal(p, other)
    # Every row reaches a leaf of every tree: the walks agree with the shapes.
    ids = np.array(m.leaf_indices(X)).reshape(len(X), n)
    sizes = np.array([leaves + internal for leaves, internal in m.tree_info()])
    assert (ids < sizes).all()
    # Rows of one leaf share one output when the tree has no leaf terms: a tree's
    # contribution is a function of its leaf.
    if not extra.get("leaf_linear"):
        steps = [np.array(m.predict_truncated(X, t, init_score=init)) for t in (n - 1, n)]
        if task == "poisson":
            steps = [np.log(s) for s in steps]
        last = steps[1] - steps[0]
        for leaf in np.unique(ids[:, -1]):
            vals = last[ids[:, -1] == leaf]
            assert np.ptp(vals) < 1e-9


@pytest.mark.parametrize("with_start", [False, True], ids=["base-score", "init-score"])
def test_corrective_weights_equal_a_numpy_ridge_solution(with_start):
    k, lam = 2, 1.0
    settings = dict(seed=2, max_depth=3, learning_rate=0.02, corrective_block_refit=True,
                    corrective_blocks=k, corrective_lambda=lam)
    m = M(**settings)
    y, kw = Y_REG, {}
    if with_start:
        # The residual the weights fit is taken from each row's own starting score.
        eval_offset = 1.5 * np.cos(X_EVAL[:, 3])
        y = Y_REG + OFFSET
        kw = dict(init_score=OFFSET, eval_init_score=eval_offset)
        m.fit(X, y, 40, eval_x=X_EVAL, eval_y=Y_EVAL + eval_offset, **kw)
    else:
        m.fit(X, y, 40, eval_x=X_EVAL, eval_y=Y_EVAL)
    weights = np.array(m.tree_weights())
    t = m.n_trees()
    blocks = [(b * t // k, max((b + 1) * t // k, b * t // k + 1)) for b in range(k)]
    fitted = np.array([weights[s] for s, _ in blocks])
    assert not np.allclose(fitted, 1.0)  # the refit was accepted
    for s, e in blocks:
        assert np.all(weights[s:e] == weights[s])

    # Block outputs at weight 1, from masked predictions of the same trees.
    m.set_tree_weights(np.ones(t).tolist())
    start = np.array(m.predict_with_tree_mask(X, np.zeros(t, dtype=np.int64)))
    cols = []
    for s, e in blocks:
        mask = np.zeros(t, dtype=np.int64)
        mask[s:e] = 1
        cols.append(np.array(m.predict_with_tree_mask(X, mask)) - start)
    xb = np.column_stack(cols)
    # With init_score a row's score starts there, not at base_score.
    e = y - (OFFSET if with_start else start)
    a = xb.T @ xb
    c = np.trace(a) / (len(e) * k)
    pen = c * lam + c * 1e-12
    w = np.linalg.solve(a + pen * np.eye(k), xb.T @ e + pen)
    assert np.allclose(fitted, np.clip(w, -5, 5), rtol=1e-9, atol=1e-12)


def test_corrective_refit_without_a_held_out_test_writes_nothing():
    m = M(seed=2, max_depth=3, learning_rate=0.02, corrective_block_refit=True, corrective_blocks=2)
    m.fit(X, Y_REG, 40)
    assert m.tree_weights() == [1.0] * m.n_trees()
