"""Fits that must not climb above their constant start: the focal loss at high rates and on
imbalanced rows (in the loop and in the refits), multiclass negative-correlation rounds, and
the soft-leaf refit, which must never leave the training loss above the model it refits."""
import numpy as np
import pytest
import tarvolt


def binary_rows(seed, n, p, positive_rate=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    f = x[:, 0] - 0.7 * np.sin(2 * x[:, 1]) + 0.5 * x[:, -1] * x[:, -2]
    f = f + 0.5 * rng.normal(size=n)
    cut = np.quantile(f, 1 - positive_rate) if positive_rate else 0.0
    return x, (f > cut).astype(float)


def log_loss(margin, y):
    return float(np.mean(np.logaddexp(0, margin) - y * margin))


def start_log_loss(y):
    q = y.mean()
    return log_loss(np.full(len(y), np.log(q / (1 - q))), y)


FOCAL_CASES = [
    # (rows, settings): before the step check these ended 20 to 1,000 times above the start
    # with margins in the thousands.
    (dict(seed=1, n=1000, p=5), dict(learning_rate=0.8, binary_focus_gamma=3.0)),
    (dict(seed=1, n=1000, p=5), dict(learning_rate=1.0, binary_focus_gamma=2.0)),
    (dict(seed=7, n=1300, p=6, positive_rate=0.033), dict(binary_focus_gamma=2.44)),
    (dict(seed=2, n=700, p=5, positive_rate=0.1), dict(learning_rate=0.5, binary_focus_gamma=4.0,
                                                         refine_every=3)),
    (dict(seed=3, n=700, p=5), dict(learning_rate=0.5, binary_focus_gamma=3.5, refine_every=2,
                                    soft_leaf_bandwidth=0.3)),
]


@pytest.mark.parametrize("rows,settings", FOCAL_CASES)
def test_focal_loss_fits_stay_below_their_start(rows, settings):
    x, y = binary_rows(**rows)
    m = tarvolt.TarvoltModel(task="binary", seed=5, **settings)
    m.fit(x, y, 40)
    margin = np.asarray(m.predict(x))
    assert log_loss(margin, y) < start_log_loss(y)
    assert np.abs(margin).max() < 30


@pytest.mark.parametrize("gamma", [3.0, 4.0])
def test_periodic_refit_values_overshooting_leaves_on_the_focal_curvature(gamma):
    # One stump from margin 0 (p = 1/2, focal factor 1): the refit finds the kernel's leaf
    # step overshooting and values such leaves on (gamma + 1) x their hessian; the leaf
    # whose revalued step lowers its loss keeps it whole: -G / ((gamma + 1) H + lambda).
    rng = np.random.default_rng(0)
    n = 400
    x = rng.normal(size=(n, 1))
    y = ((x[:, 0] + 0.8 * rng.normal(size=n)) > 0.3).astype(float)
    z = np.zeros(n)
    m = tarvolt.TarvoltModel(task="binary", binary_focus_gamma=gamma, refine_every=1,
                             learning_rate=1.0, max_depth=1, lambda_reg=1.0, seed=3)
    m.fit(x, y, 1, init_score=z)
    out = np.asarray(m.predict(x, init_score=z))
    newton = []
    for v in np.unique(out):
        rows = out == v
        G, H = np.sum(0.5 - y[rows]), 0.25 * rows.sum()
        newton.append((v, -G / ((gamma + 1) * H + 1.0)))
    assert any(v == pytest.approx(w, rel=1e-12) for v, w in newton)


def multiclass_rows(seed, n):
    # one dominant class (about 92% of the rows), a categorical column, 10% NaN
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 8))
    x[:, 0] = rng.integers(0, 6, n)
    f1 = x[:, 1] + 0.6 * np.sin(2 * x[:, 2]) + 0.4 * (x[:, 0] % 3)
    f2 = x[:, 3] - 0.5 * x[:, 4] * x[:, 5]
    s = np.stack([np.full(n, 4.0), f1, f2], axis=1) + rng.gumbel(size=(n, 3))
    y = s.argmax(axis=1).astype(float)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    return x, y


def softmax_loss(m, y):
    mx = m.max(axis=1, keepdims=True)
    z = np.log(np.exp(m - mx).sum(axis=1)) + mx[:, 0]
    return float(np.mean(z - m[np.arange(len(y)), y.astype(int)]))


@pytest.mark.parametrize("settings", [
    dict(sparse_oblique_splits=True, ncl_lambda=0.5, n_trees_per_round=2),
    dict(ncl_lambda=1.0, n_trees_per_round=3),
])
def test_multiclass_negative_correlation_stays_below_the_start(settings):
    x, y = multiclass_rows(11, 2800)
    m = tarvolt.TarvoltModel(task="multiclass", seed=613, cat_features=[True] + [False] * 7, **settings)
    m.fit(x, y, 40)
    margin = np.asarray(m.predict(x)).reshape(-1, 3)
    q = np.bincount(y.astype(int), minlength=3) / len(y)
    start = softmax_loss(np.tile(np.log(q), (len(y), 1)), y)
    assert softmax_loss(margin, y) < 0.9 * start
    assert np.abs(margin).max() < 30


def regression_rows(seed, n):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    y = x[:, 0] + np.sin(2 * x[:, 1]) - 0.6 * x[:, 2] + 0.5 * x[:, 4] * x[:, 5] + 0.4 * rng.normal(size=n)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    return x, y


@pytest.mark.parametrize("task,settings", [
    ("regression", dict(expert_leaf_admission=True, lambda_reg=20, extra_trees=True)),
    ("regression", dict()),
    ("regression", dict(leaf_linear=True)),
    ("binary", dict()),
])
def test_soft_leaf_refit_never_raises_the_training_loss(task, settings):
    for seed in range(3):
        x, y = regression_rows(seed, 800)
        if task == "binary":
            y = (y > np.median(y)).astype(float)
        loss = (lambda p: log_loss(p, y)) if task == "binary" else (lambda p: float(np.mean((p - y) ** 2)))
        hard = tarvolt.TarvoltModel(task=task, seed=seed, **settings)
        hard.fit(x, y, 30)
        soft = tarvolt.TarvoltModel(task=task, seed=seed, soft_leaf_bandwidth=0.3, **settings)
        soft.fit(x, y, 30)
        assert loss(np.asarray(soft.predict(x))) <= loss(np.asarray(hard.predict(x))) * (1 + 1e-6)


def smooth_regression_rows(seed, n):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    return x, x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=n)


RATE_CASES = [
    # (learning_rate, settings): every odd correction pass cancelled the tree at rate 1 (MSE
    # 1.5 against 0.12), rate 0.99 kept 1% of it; above rate 1 the passes, the periodic
    # backfit and the re-split leaves overshot in turn and diverged (MSE up to 1e207).
    (1.0, dict(leaf_correction=1)),
    (1.0, dict(leaf_correction=3)),
    (0.99, dict(leaf_correction=1)),
    (1.5, dict(leaf_correction=10)),
    (1.5, dict(refine_every=5)),
    (1.9, dict(n_leaf_splits=3)),
]


@pytest.mark.parametrize("rate,settings", RATE_CASES)
def test_passes_over_trees_hold_at_rates_up_to_two(rate, settings):
    x, y = smooth_regression_rows(0, 3000)
    mse = {}
    for name, extra in (("plain", {}), ("passes", settings)):
        m = tarvolt.TarvoltModel(max_depth=3, learning_rate=rate, seed=1, **extra)
        m.fit(x, y, 30)
        mse[name] = float(np.mean((np.asarray(m.predict(x)) - y) ** 2))
    assert mse["passes"] <= 1.1 * mse["plain"], mse


@pytest.mark.parametrize("rate", [0.3, 1.0, 1.5])
def test_leaf_correction_passes_settle_on_their_fixed_point(rate):
    # One tree: later trees would grow on values a rounding apart and differ more.
    x, y = smooth_regression_rows(1, 1500)
    preds = []
    for passes in (10, 11, 30):
        m = tarvolt.TarvoltModel(max_depth=3, learning_rate=rate, leaf_correction=passes, seed=1)
        m.fit(x, y, 1)
        preds.append(np.asarray(m.predict(x)))
    assert np.allclose(preds[0], preds[2], rtol=0, atol=1e-12), np.abs(preds[0] - preds[2]).max()
    assert np.allclose(preds[1], preds[2], rtol=0, atol=1e-12), np.abs(preds[1] - preds[2]).max()


def weighted_log_loss(margin, y, w):
    return float(np.sum(w * (np.logaddexp(0, margin) - y * margin)) / np.sum(w))


@pytest.mark.parametrize("seed", [1, 3, 4, 34])
def test_leaf_term_trial_keeps_a_model_whose_values_belong_to_it(seed):
    # Class-weighted binary fits whose trial dropped the terms but kept the leaf values
    # fitted with them ended up to 7 times above the same fit without evaluation rows.
    rng = np.random.default_rng(seed)
    n, ne = 800, 400
    x = rng.normal(size=(n + ne, 10))
    f = 1.2 * x[:, 0] - 0.8 * x[:, 1] + 0.6 * x[:, 2] * x[:, 3] - 3.2
    y = (rng.random(n + ne) < 1 / (1 + np.exp(-f))).astype(float)
    w = np.exp(rng.normal(size=n))
    settings = dict(task="binary", class_weights=[1.0, 37.0], signal_gate=0.93, leaf_linear=True,
                    n_leaf_splits=1, seed=seed)
    loss = {}
    for name, extra in (("trial", dict(eval_x=x[n:], eval_y=y[n:])), ("joint", {})):
        m = tarvolt.TarvoltModel(**settings)
        m.fit(x[:n], y[:n], 58, sample_weight=w, **extra)
        loss[name] = weighted_log_loss(np.asarray(m.predict(x[:n])), y[:n], w * np.where(y[:n] > 0.5, 37.0, 1.0))
    cw = w * np.where(y[:n] > 0.5, 37.0, 1.0)
    q = np.sum(cw * y[:n]) / np.sum(cw)
    start = weighted_log_loss(np.full(n, np.log(q / (1 - q))), y[:n], cw)
    assert loss["trial"] < 0.5 * start and loss["trial"] <= 1.25 * loss["joint"], (loss, start)
