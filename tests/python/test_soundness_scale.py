"""Leaf values that are not the plain Newton value (robust refits, trees grown on rank
or sign split gradients, lookup tables, leaf corrections under the focal loss) stay on
the scale of the real gradients: training falls below the constant start and the
margins stay in proportion to the labels."""
import numpy as np
import pytest

import tarvolt
from training_losses import binary_log_loss

M = tarvolt.TarvoltModel


def sigmoid(m):
    return 1.0 / (1.0 + np.exp(-m))


def constant_log_loss(y):
    q = y.mean()
    return float(-(q * np.log(q) + (1 - q) * np.log(1 - q)))


def fitted(x, y, n_rounds, **settings):
    m = M(**settings)
    m.fit(x, y, n_rounds)
    return m


def poisson_deviance(mu, y):
    t = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu) - (y - mu), mu)
    return float(2 * np.mean(t))


@pytest.fixture(scope="module")
def coded_binary():
    """900 rows: two small category codes given as numbers and one normal column."""
    rng = np.random.default_rng(0)
    c0 = rng.integers(0, 4, 900).astype(float)
    c1 = rng.integers(0, 3, 900).astype(float)
    z = rng.normal(size=900)
    f = np.array([-1.0, 0.3, 0.8, -0.2])[c0.astype(int)] + np.array([0.5, -0.6, 0.1])[c1.astype(int)] + z
    y = (rng.random(900) < sigmoid(f)).astype(float)
    return np.column_stack([c0, c1, z]), y


ROBUST = dict(median=dict(leaf_median=True), mad_clip=dict(leaf_mad_clip=0.8),
              trim=dict(leaf_trim_pct=0.2), median_blend=dict(leaf_median_blend=0.5),
              adaptive=dict(leaf_adaptive_blend_kappa=1.0))


@pytest.mark.parametrize(
    "task, robust",
    [(task, ROBUST[name]) for task in ("binary", "rank") for name in ROBUST
     if (task, name) != ("rank", "adaptive")],
    ids=lambda v: v if isinstance(v, str) else next(iter(v)),
)
def test_robust_leaf_refits_on_logistic_losses_settle(coded_binary, task, robust):
    # Every row of a binary leaf wants an unbounded margin of its own, so a median or
    # trimmed mean of its steps is the majority label's step: the leaf kept pushing.
    x, y = coded_binary
    plain = fitted(x, y, 40, task=task, seed=1)
    m = fitted(x, y, 40, task=task, seed=1, **robust)
    loss = binary_log_loss(m.predict(x), y)
    assert loss < constant_log_loss(y)
    assert loss < 1.15 * binary_log_loss(plain.predict(x), y)
    assert np.abs(m.predict(x)).max() < 1.25 * np.abs(plain.predict(x)).max()


@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1200, 10))
    mu = np.exp(0.3 + 0.5 * np.tanh(x[:, 0] + 0.5 * x[:, 1] - 0.4 * x[:, 2]))
    return x, np.minimum(rng.poisson(mu), 7).astype(float)


@pytest.mark.parametrize("extra", [{}, dict(adam_beta2=0.85)], ids=["plain", "adam"])
def test_hierarchical_shrinkage_under_the_rank_criterion_on_poisson(counts, extra):
    # The shrinkage pulls leaves toward their ancestors, whose values the grower set on
    # the transformed (rank: hundreds) gradients.
    x, y = counts
    m = M(task="poisson", seed=1, split_criterion="rank", hierarchical_shrinkage=14.0, **extra)
    m.fit(x, y, 40)
    mu = np.asarray(m.predict(x))
    assert np.all(np.isfinite(mu))
    assert mu.max() < 2 * y.max()
    assert poisson_deviance(mu, y) < poisson_deviance(np.full(len(y), y.mean()), y)


def test_hierarchical_shrinkage_under_the_rank_criterion_on_regression():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1000, 6))
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + rng.normal(scale=0.5, size=1000)
    m = fitted(x, y, 30, split_criterion="rank", hierarchical_shrinkage=7.4, seed=1)
    mse = float(np.mean((np.asarray(m.predict(x)) - y) ** 2))
    assert mse < 0.5 * np.var(y)


def test_hierarchical_shrinkage_keeps_its_pull_toward_the_refitted_parents():
    # The refitted internal values are the Newton values of the rows below them: with a
    # huge strength every leaf ends at (about) the root's Newton value of the real
    # gradients, not at a rank-scale value.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(800, 3))
    y = 2.0 + x[:, 0] + rng.normal(scale=0.3, size=800)
    m = fitted(x, y, 1, split_criterion="rank", hierarchical_shrinkage=1e12, max_depth=3,
               learning_rate=1.0, lambda_reg=0.0, seed=1)
    p = np.asarray(m.predict(x))
    assert np.ptp(p) < 1e-6
    assert abs(p[0] - y.mean()) < 1e-6


@pytest.fixture(scope="module")
def one_category():
    rng = np.random.default_rng(7)
    n = 2000
    cat = rng.integers(0, 9, n).astype(float)
    num = rng.normal(size=(n, 5))
    f = 0.8 * rng.normal(size=9)[cat.astype(int)] + num[:, 0] + np.sin(2 * num[:, 1])
    y = (rng.random(n) < sigmoid(1.5 * f)).astype(float)
    return np.column_stack([cat, num]), y


def test_lookup_leaves_under_the_rank_criterion(one_category):
    # The grower fits a leaf's table on the split gradients; the table's cells replace
    # the leaf's value at prediction, so they need the real gradients' scale.
    x, y = one_category
    cats = [True] + [False] * 5
    m = M(task="binary", cat_features=cats, split_criterion="rank", cat_lookup_smooth=11.7, seed=1)
    m.fit(x, y, 18)
    plain = fitted(x, y, 18, task="binary", cat_features=cats, cat_lookup_smooth=11.7, seed=1)
    loss = binary_log_loss(m.predict(x), y)
    assert loss < constant_log_loss(y)
    assert np.abs(m.predict(x)).max() < 2 * np.abs(plain.predict(x)).max()


@pytest.mark.parametrize("gamma, passes", [(3.3, 1), (4.0, 1)])
def test_leaf_correction_under_the_focal_loss(gamma, passes):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1500, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = (rng.random(1500) < sigmoid(f)).astype(float)
    focal = fitted(x, y, 11, task="binary", binary_focus_gamma=gamma, seed=1)
    m = fitted(x, y, 11, task="binary", binary_focus_gamma=gamma, leaf_correction=passes, seed=1)
    loss = binary_log_loss(m.predict(x), y)
    assert loss < constant_log_loss(y)
    assert loss < 1.25 * binary_log_loss(focal.predict(x), y)
    assert np.abs(m.predict(x)).max() < 2 * np.abs(focal.predict(x)).max()


@pytest.mark.parametrize("robust", [dict(leaf_trim_pct=0.2), dict(leaf_median=True), dict(leaf_mad_clip=0.8)],
                         ids=lambda v: next(iter(v)))
def test_robust_leaf_refits_on_multiclass_settle(robust):
    # Softmax derivatives per class are logistic ones: the same majority-label pull.
    from training_losses import softmax_log_loss
    rng = np.random.default_rng(2)
    x = rng.normal(size=(900, 4))
    f = x[:, 0] + np.sin(2 * x[:, 1])
    y = np.digitize(f + rng.normal(scale=0.7, size=900), [-0.6, 0.6]).astype(float)
    # Honest class trees take the robust refit on their held-out rows.
    plain = fitted(x, y, 30, task="multiclass", honest=True, seed=1)
    m = fitted(x, y, 30, task="multiclass", honest=True, seed=1, **robust)
    assert softmax_log_loss(m.predict(x), y, 3) < 1.15 * softmax_log_loss(plain.predict(x), y, 3)


def held_back_binary(seed, n):
    """Rows, labels, settings and the class-weighted log-loss of a binary fit whose
    loop leaves are held back: L1, monotone clamps and split pessimism leave many rows
    on the wrong side, where the focal factor weighs them up to 2^gamma times the class
    weight."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) - 0.6 * x[:, 2] + 0.5 * x[:, 4] * x[:, 5]
    y = (rng.random(n) < sigmoid(1.5 * f)).astype(float)
    weights = [2.43, 0.5]
    settings = dict(task="binary", class_weights=weights, monotone_constraints=[1, 0, -1, 0, 0, 0],
                    l1_reg=5.0, split_pessimism=0.9, seed=1)
    w = np.where(y > 0.5, weights[1], weights[0])

    def weighted_loss(m):
        return float(np.sum(w * np.logaddexp(0.0, np.where(y > 0.5, -m, m))) / np.sum(w))

    return x, y, settings, weighted_loss


@pytest.mark.parametrize("seed, n", [(2, 400), (0, 800)])
def test_leaf_split_passes_under_the_focal_loss(seed, n):
    # The re-split pass values its children without the loop's brakes and on the
    # kernel's hessian, which understates the focal loss's curvature.
    x, y, settings, weighted_loss = held_back_binary(seed, n)
    settings = dict(settings, n_leaf_splits=3)
    weights = settings["class_weights"]
    w = np.where(y > 0.5, weights[1], weights[0])
    q = np.sum(w * y) / np.sum(w)
    start = weighted_loss(np.full(n, np.log(q / (1 - q))))
    plain = fitted(x, y, 11, **settings).predict(x)
    m = fitted(x, y, 11, binary_focus_gamma=3.7, **settings).predict(x)
    assert weighted_loss(m) < start
    assert weighted_loss(m) < 1.25 * weighted_loss(plain)
    assert np.abs(m).max() < 2 * np.abs(plain).max()


# The re-split pass's overshoot test weighs the gradients after a child's step as it
# weighs those before: a uniform sample weight is then no weight at all (the pass judged
# one weighted sum against an unweighted one, and a weight of 4 moved fits by up to 117).
@pytest.mark.parametrize("weight", [0.25, 4.0])
@pytest.mark.parametrize("seed", [1, 3])
def test_leaf_split_passes_under_the_focal_loss_read_uniform_weights_as_none(seed, weight):
    rng = np.random.default_rng(seed)
    n = 600
    x = rng.normal(size=(n, 5))
    y = (x[:, 0] - x[:, 1] + rng.normal(size=n) > 1.2).astype(float)
    settings = dict(task="binary", seed=1, max_depth=4, learning_rate=1.0, lambda_reg=0.0, min_child_weight=0.0,
                    class_weights=[1.0, 8.0], binary_focus_gamma=2.0, n_leaf_splits=2)
    plain = M(**settings)
    plain.fit(x, y, 20)
    weighted = M(**settings)
    weighted.fit(x, y, 20, sample_weight=np.full(n, weight))
    p = np.asarray(plain.predict(x))
    assert np.abs(np.asarray(weighted.predict(x)) - p).max() < 1e-9 * (1.0 + np.abs(p).max())


@pytest.mark.parametrize("seed, n", [(2, 400), (0, 800)])
@pytest.mark.parametrize("gamma", [3.0, 4.0])
@pytest.mark.parametrize("refit", [dict(soft_leaf_bandwidth=0.8, soft_leaf_passes=4),
                                   dict(soft_leaf_bandwidth=0.3, soft_leaf_passes=3, lambda_reg=0.0),
                                   dict(refine_every=3)],
                         ids=["soft_wide", "soft_narrow_unregularised", "refine_every"])
def test_leaf_refits_under_the_focal_loss(seed, n, gamma, refit):
    # The soft-leaf refit and the in-loop refit value each tree anew against the other
    # trees' residual, on the kernel's hessian, which understates the focal loss's own
    # curvature gamma + 1 times.
    x, y, settings, weighted_loss = held_back_binary(seed, n)
    if "soft_leaf_bandwidth" in refit:  # soft routing cannot keep a monotone order
        settings = {k: v for k, v in settings.items() if k != "monotone_constraints"}
    focal = fitted(x, y, 11, binary_focus_gamma=gamma, **settings).predict(x)
    m = fitted(x, y, 11, binary_focus_gamma=gamma, **settings, **refit).predict(x)
    assert weighted_loss(m) < 1.25 * weighted_loss(focal)
    assert np.abs(m).max() < 2 * np.abs(focal).max()


@pytest.mark.parametrize("seed, n", [(1, 600), (7, 1200)])
def test_in_loop_refit_of_leaf_experts_under_the_focal_loss(seed, n):
    # An expert leaf's value is the intercept of its ramp terms; the in-loop refit
    # values it against the other trees' residual, and on the kernel's hessian a value
    # taken without the terms in the margins moves the rows by the terms once more.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    f = 0.6 * np.sin(2 * x[:, 0]) - 0.5 * x[:, 1] + 0.4 * np.sin(2 * x[:, 2]) + 0.6 * x[:, 3] + 0.5 * x[:, 3] * x[:, 4]
    y = (rng.random(n) < sigmoid(1.5 * f)).astype(float)
    settings = dict(task="binary", adaptive_leaf_experts=True, binary_focus_gamma=1.5,
                    phase_schedule="0.5:1,1.0:3")
    plain = fitted(x, y, 17, **settings).predict(x)
    m = fitted(x, y, 17, refine_every=1, **settings).predict(x)
    assert binary_log_loss(m, y) < constant_log_loss(y)
    assert binary_log_loss(m, y) < 1.25 * binary_log_loss(plain, y)
    assert np.abs(m).max() < 2 * np.abs(plain).max()


@pytest.mark.parametrize("task, bound", [("poisson", 6.0), ("regression", 5.0), ("binary", 15.0)])
def test_rank_criterion_leaves_of_rows_without_weight(task, bound):
    # A leaf whose rows all weigh 0 has no hessian; the refit skipped it, and it kept the
    # grower's value on the rank scale: such rows were predicted at margins of 50-116.
    worst = 0.0
    for seed in range(6):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(900, 3))
        f = 0.5 * np.tanh(x[:, 0] + 0.5 * x[:, 1])
        y = {"poisson": rng.poisson(np.exp(0.2 + f)).astype(float),
             "regression": f + rng.normal(scale=0.5, size=900),
             "binary": (rng.random(900) < sigmoid(3 * f)).astype(float)}[task]
        w = np.exp(rng.normal(0.0, 1.5, 900))
        w[rng.random(900) < 0.05] = 0.0
        m = M(task=task, seed=1, split_criterion="rank")
        m.fit(x, y, 58, sample_weight=w)
        p = np.asarray(m.predict(x))
        worst = max(worst, float(np.abs(np.log(p) if task == "poisson" else p).max()))
    assert worst < bound
