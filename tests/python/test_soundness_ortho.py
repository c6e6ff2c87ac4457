"""Gradient shaping that must leave a fit descending: orthogonalisation against the
previous round's trees, Adam-style row scaling and fold-ordered margins with lookup
leaves. Each fit must end well below the loss of its constant start, with margins in
proportion to the labels."""
import json

import numpy as np
import pytest

import tarvolt

from training_losses import binary_log_loss, softmax_log_loss

M = tarvolt.TarvoltModel


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = {
        "regression": f + rng.normal(scale=0.5, size=2000),
        "binary": (rng.random(2000) < 1 / (1 + np.exp(-f))).astype(float),
        "poisson": rng.poisson(np.exp(0.5 * f)).astype(float),
    }
    return x, y


def task_loss(task, y, pred):
    """Mean squared error, log-loss or Poisson deviance of `predict`'s output."""
    if task == "regression":
        return float(np.mean((pred - y) ** 2))
    if task == "binary":
        return binary_log_loss(pred, y)
    mu = np.maximum(pred, 1e-300)
    return float(2 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0.0) - (y - mu)))


def largest_margin(task, pred):
    return float(np.abs(np.log(pred) if task == "poisson" else pred).max())


def fit_and_measure(x, y, task, n_rounds, **settings):
    m = M(task=task, seed=1, **settings)
    m.fit(x[:1500], y[:1500], n_rounds)
    pred = np.asarray(m.predict(x))
    start = task_loss(task, y[:1500], np.asarray(m.predict_truncated(x[:1500], 0)))
    return m, task_loss(task, y[:1500], pred[:1500]), task_loss(task, y[1500:], pred[1500:]), start, pred


@pytest.mark.parametrize("task, settings, bar", [
    # Above 1 the subtraction reverses the part the last trees explained: every round
    # climbs along the directions consecutive trees share.
    ("regression", dict(ortho_alpha=2.0), 0.3),
    ("regression", dict(ortho_alpha=1.37), 0.3),
    ("binary", dict(ortho_alpha=1.5), 0.3),
    ("poisson", dict(ortho_alpha=1.5), 0.3),
    # Clipping the leaf-centred gradients leaves leaf sums against the loss's gradient.
    ("poisson", dict(ortho_alpha=1.0, grad_clip=1.06), 0.3),
    # A clip this strong slows the damped poisson steps: the clip alone ends at 0.40 of
    # the start after 100 rounds.
    ("poisson", dict(ortho_alpha=0.6, grad_clip=0.3), 0.45),
    ("binary", dict(ortho_alpha=0.8, grad_clip=0.3), 0.3),
])
def test_orthogonalised_fits_descend(rows, task, settings, bar):
    x, y = rows
    _, train, held, start, pred = fit_and_measure(x, y[task], task, 100, **settings)
    _, _, plain_held, _, _ = fit_and_measure(x, y[task], task, 100)
    assert train < bar * start, (train, start)
    assert held < 1.3 * plain_held, (held, plain_held)
    assert largest_margin(task, pred) < 15.0


def test_ortho_alpha_above_one_acts_as_one(rows, tmp_path):
    x, y = rows
    one, *_ = fit_and_measure(x, y["binary"], "binary", 20, ortho_alpha=1.0)
    above, *_ = fit_and_measure(x, y["binary"], "binary", 20, ortho_alpha=1.7)
    assert np.array_equal(above.predict(x), one.predict(x))
    path = tmp_path / "m.json"
    above.save_model(str(path))
    assert json.loads(path.read_text())["model"]["ortho_alpha"] == 1.0
    # A model file may still hold a larger value: a fit from it trains as with 1.
    doc = json.loads(path.read_text())
    doc["model"]["ortho_alpha"] = 2.0
    path.write_text(json.dumps(doc))
    stored = M.load_model(str(path))
    stored.fit(x[:1500], y["binary"][:1500], 20)
    assert np.array_equal(stored.predict(x), one.predict(x))


@pytest.fixture(scope="module")
def heavy_weighted_rows():
    # About 12% positives weighted 44 times, on log-normal row weights with 5% at 0.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 5))
    f = x[:, 0] - 0.5 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    y = (rng.random(2000) < 1 / (1 + np.exp(-(f - 2.5)))).astype(float)
    w = np.exp(rng.normal(0.0, 1.5, 2000))
    w[rng.random(2000) < 0.05] = 0.0
    return x, y, w


@pytest.mark.parametrize("sampling", [dict(use_bootstrap=True), dict(subsample_rate=0.6)])
def test_orthogonalised_sampled_fits_on_heavy_weights_descend(heavy_weighted_rows, sampling):
    # Rows of no weight, or fitted with certainty, have no curvature: an equal share of
    # their earlier leaf's gradient made leaves of them step without bound (margins in
    # the thousands, the weighted loss 50-300 times its start).
    x, y, w = heavy_weighted_rows
    m = M(task="binary", seed=1, ortho_alpha=1.0, class_weights=[1.0, 44.0], **sampling)
    m.fit(x, y, 60, sample_weight=w)
    cw = w * np.where(y > 0, 44.0, 1.0)
    q = np.sum(cw * y) / np.sum(cw)

    def loss(margins):
        return float(np.sum(cw * (np.logaddexp(0, margins) - y * margins)) / np.sum(cw))

    pred = np.asarray(m.predict(x))
    assert loss(pred) < 0.3 * loss(np.full(len(y), np.log(q / (1 - q))))
    assert np.abs(pred).max() < 30.0


@pytest.mark.parametrize("task, beta2", [("binary", 0.5), ("binary", 0.9), ("poisson", 0.5)])
def test_adam_scaling_descends(rows, task, beta2):
    # Weighing rows up by the overall RMS over their own small gradients gives every
    # well-fitted row the say of a badly fitted one; on "binary" and "poisson" their
    # Newton steps stay near 1, so the leaves follow the majority past the rows that
    # carry the loss.
    x, y = rows
    _, train, held, start, pred = fit_and_measure(x, y[task], task, 60, adam_beta2=beta2)
    _, plain_train, plain_held, _, plain_pred = fit_and_measure(x, y[task], task, 60)
    assert train < 0.5 * start, (train, start)
    assert held < 1.1 * plain_held, (held, plain_held)
    assert largest_margin(task, pred) < 1.5 * largest_margin(task, plain_pred)


def categorical_rows(seed, n, task):
    """Four categorical code columns (given as numbers) and four normal ones; the score
    is the categories' effects plus the first normal column. "binary" draws the label
    from its log-odds, "multiclass" cuts it into five classes that follow the categories."""
    rng = np.random.default_rng(seed)
    levels = [5, 7, 4, 9]
    cats = rng.integers(0, levels, size=(n, 4))
    effects = np.random.default_rng(0).normal(size=(4, max(levels)))
    f = 0.8 * effects[np.arange(4), cats].sum(axis=1)
    x = np.hstack([cats.astype(float), rng.normal(size=(n, 4))])
    f = f + x[:, 4]
    if task == "multiclass":
        return x, np.digitize(f, [-1.5, -0.5, 0.5, 1.5]).astype(float)
    return x, (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)


def task_log_loss(task, margins, y):
    return softmax_log_loss(margins, y, 5) if task == "multiclass" else binary_log_loss(margins, y)


@pytest.mark.parametrize("task, n, folds, smooth, largest", [
    ("binary", 1689, 4, 1.5, 6.0), ("binary", 1689, 2, 5.0, 6.0),
    ("multiclass", 1500, 4, 1.5, 8.0), ("multiclass", 1500, 2, 5.0, 8.0),
])
def test_fold_ordered_lookup_leaves_descend(task, n, folds, smooth, largest):
    # The fold copies (per-class fold tracks for "multiclass") the trees grow on must
    # carry lookup tables as the model does, and the model's tables must be fitted to
    # its own gradients: else the copies keep the residual the tables fit, every tree
    # picks the same table again and moves the model the same way each round.
    x, y = categorical_rows(3, n, task)
    xte, yte = categorical_rows(4, 600, task)
    cat = [True] * 4 + [False] * 4

    def fit(**settings):
        m = M(task=task, seed=1, cat_features=cat, **settings)
        m.fit(x, y, 20)
        return m

    m = fit(fold_ordered=folds, cat_lookup_smooth=smooth)
    lookups_only = fit(cat_lookup_smooth=smooth)
    start = task_log_loss(task, m.predict_truncated(x, 0), y)
    train = task_log_loss(task, m.predict(x), y)
    assert train < 0.75 * start, (train, start)
    assert train < 1.1 * task_log_loss(task, lookups_only.predict(x), y)
    held = task_log_loss(task, m.predict(xte), yte)
    assert held < 1.1 * task_log_loss(task, lookups_only.predict(xte), yte)
    assert np.abs(m.predict(x)).max() < largest
