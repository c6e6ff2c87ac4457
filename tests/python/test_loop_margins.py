"""The boosting loop optimises the model it stores: binary and multiclass fits under
heavy class or sample weights, on discrete columns and on bootstrap rows settle where
the loss is low instead of running away (each round's gradients are taken at what the
stored trees predict)."""
import numpy as np
import pytest
import tarvolt

from training_losses import binary_log_loss, losses_by_round

T = tarvolt.TarvoltModel


def _weighted_log_loss(margins, y, w):
    m = np.asarray(margins, dtype=np.float64)
    return float(np.average(np.logaddexp(0.0, np.where(y > 0.5, -m, m)), weights=w))


def _rare_positives(n=3000, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    return x, (x[:, 0] + rng.normal(size=n) > 1.5).astype(float)


def _discrete(n=3000, values=None):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, 5))
    f = x[:, 0] - 0.5 * x[:, 1] + 0.5 * np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * x[:, 4]
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(float)
    if values is not None:
        x = np.clip(np.round(x), -1, values - 2)  # `values` integer levels per column
    return x, y


def _heavy_rows_weights(y):
    w = np.ones(len(y))
    w[np.random.default_rng(5).choice(len(y), len(y) // 20, replace=False)] = 1e12
    return w


@pytest.mark.parametrize(
    "name, settings, weights, from_round",
    [
        ("class weight 100 on the positives", dict(class_weights=[1.0, 100.0]), None, 0),
        # Newton steps overshoot now and then at a weight this large, as the peers' do:
        # the loss must end far below its start, with bounded margins.
        ("class weight 1e4 on the positives", dict(class_weights=[1.0, 1e4]), None, None),
        ("weight 1e12 on 5% of the rows", {}, _heavy_rows_weights, 0),
    ],
)
def test_weighted_binary_fits_settle(name, settings, weights, from_round):
    x, y = _rare_positives()
    w = weights(y) if weights else None
    m = T(task="binary", seed=1, **settings)
    m.fit(x, y, 100, **({"sample_weight": w} if w is not None else {}))
    row_w = np.where(y > 0.5, settings["class_weights"][1], 1.0) if "class_weights" in settings else w
    losses = losses_by_round(m, x, lambda s: _weighted_log_loss(s, y, row_w), 100)
    # The weighted training loss the loop minimises keeps falling: never more than 1%
    # above its lowest point so far (a run-away loop climbs many times over).
    if from_round is not None:
        tail = losses[from_round:]
        assert np.all(tail <= 1.01 * np.minimum.accumulate(tail) + 1e-12), (name, losses[::10])
    assert losses[-1] < 0.5 * losses[0], name
    # Margins as large as the peers' at these weights (hundreds where a weight of 1e4
    # makes every positive a leaf of its own), not the thousands of a run-away loop.
    assert np.abs(m.predict(x)).max() < 500.0, name


@pytest.mark.parametrize(
    "name, settings, values",
    [("four bins", dict(num_bins=4), None), ("columns of four integer values", {}, 4)],
)
def test_binary_fits_on_discrete_columns_settle(name, settings, values):
    x, y = _discrete(values=values)
    m = T(task="binary", seed=0, **settings)
    m.fit(x, y, 400)
    losses = losses_by_round(m, x, lambda s: binary_log_loss(s, y), 400)
    assert np.all(losses <= 1.01 * np.minimum.accumulate(losses)), (name, losses[::50])
    assert losses[-1] < 0.8 * losses[0], name


def _classes(n, k, seed):
    r = np.random.default_rng(seed)
    x = r.normal(size=(n, 6))
    s = np.stack([x[:, 0], x[:, 1], x[:, 2] - 1.5, -x[:, 0] - x[:, 1]][:k], 1) + r.gumbel(size=(n, k))
    return x, s.argmax(1).astype(float)


@pytest.mark.parametrize(
    "name, settings, rounds",
    [
        ("class weight 1e4 on a rare class", dict(class_weights=[1.0, 1.0, 1e4, 1.0]), 100),
        ("four bins", dict(num_bins=4), 200),
        ("bootstrap rows at rate 0.8 without L2", dict(learning_rate=0.8, lambda_reg=0.0, use_bootstrap=True), 60),
    ],
)
def test_multiclass_fits_settle(name, settings, rounds):
    x, y = _classes(2000, 4, 4)
    m = T(task="multiclass", seed=0, **settings)
    m.fit(x, y, rounds)
    cw = np.asarray(settings.get("class_weights", [1.0] * 4))[y.astype(int)]
    def loss(s):
        s = np.asarray(s).reshape(-1, 4)
        top = s.max(axis=1, keepdims=True)
        per_row = top[:, 0] + np.log(np.exp(s - top).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]
        return float(np.average(per_row, weights=cw))
    losses = losses_by_round(m, x, loss, rounds)
    assert np.all(losses <= 1.01 * np.minimum.accumulate(losses) + 1e-12), (name, losses[::10])
    assert losses[-1] < losses[0], name
    assert np.abs(m.predict(x)).max() < 100.0, name


@pytest.mark.parametrize(
    "name, task, settings, weights",
    [
        ("binary, class weights, leaf re-splits", "binary", dict(class_weights=[1.0, 20.0], n_leaf_splits=1), None),
        ("binary, sample weights, refinement", "binary", dict(n_refine=2), "lognormal"),
        ("multiclass, class weights, refinement", "multiclass", dict(class_weights=[20.0, 1.0, 1.0, 1.0], n_refine=2), None),
    ],
)
def test_passes_after_the_loop_keep_the_weighted_loss(name, task, settings, weights):
    """Re-splitting and refinement after the last round work on the loss the loop fitted:
    under class or sample weights they must not give back what the weights bought."""
    if task == "binary":
        x, y = _rare_positives()
        k = 1
    else:
        x, y = _classes(2000, 4, 5)
        k = 4
    w = np.exp(np.random.default_rng(8).normal(0.0, 1.5, len(y))) if weights else None
    fit_args = {"sample_weight": w} if w is not None else {}
    passes = {key: v for key, v in settings.items() if key in ("n_refine", "n_leaf_splits")}
    plain = {key: v for key, v in settings.items() if key not in passes}
    cw = np.asarray(settings.get("class_weights", [1.0] * max(k, 2)))
    row_w = cw[(y > 0.5).astype(int) if task == "binary" else y.astype(int)] * (w if w is not None else 1.0)

    def loss(model):
        s = model.predict(x)
        if task == "binary":
            return _weighted_log_loss(s, y, row_w)
        s = s.reshape(-1, k)
        top = s.max(axis=1, keepdims=True)
        per_row = top[:, 0] + np.log(np.exp(s - top).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]
        return float(np.average(per_row, weights=row_w))

    without = T(task=task, seed=2, **plain)
    without.fit(x, y, 30, **fit_args)
    with_passes = T(task=task, seed=2, **plain, **passes)
    with_passes.fit(x, y, 30, **fit_args)
    assert loss(with_passes) <= 1.02 * loss(without), (name, loss(with_passes), loss(without))
