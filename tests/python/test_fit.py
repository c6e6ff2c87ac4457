"""fit, fit_binned and predict end to end: real data, argument checks, layouts,
threads, processes and the interpreter lock."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

import tarvolt

from error_checks import check_error
from process_checks import run_in_forked_child
from training_losses import assert_falls_every_round, binary_log_loss, losses_by_round

M = tarvolt.TarvoltModel


def split(x, y, seed=0):
    idx = np.random.default_rng(seed).permutation(len(y))
    cut = int(len(y) * 0.75)
    return x[idx[:cut]], y[idx[:cut]].astype(np.float64), x[idx[cut:]], y[idx[cut:]].astype(np.float64)


@pytest.fixture(scope="module")
def diabetes():
    x, y = load_diabetes(return_X_y=True)
    return split(np.ascontiguousarray(x), y)


@pytest.fixture(scope="module")
def cancer():
    x, y = load_breast_cancer(return_X_y=True)
    return split(np.ascontiguousarray(x), y)


def test_regression_on_real_data_beats_the_mean(diabetes):
    xtr, ytr, xte, yte = diabetes
    m = M(learning_rate=0.05, max_depth=3, seed=1)
    m.fit(xtr, ytr, 200, eval_x=xte, eval_y=yte)
    pred = m.predict(xte)
    assert pred.shape == (len(yte),) and pred.dtype == np.float64
    mse = np.mean((pred - yte) ** 2)
    baseline = np.mean((ytr.mean() - yte) ** 2)
    assert mse < 0.7 * baseline


def test_binary_on_real_data_beats_the_prior(cancer):
    xtr, ytr, xte, yte = cancer
    m = M(task="binary", learning_rate=0.1, max_depth=4, seed=1)
    m.fit(xtr, ytr, 100)
    p = 1.0 / (1.0 + np.exp(-m.predict(xte)))
    logloss = -np.mean(yte * np.log(p + 1e-15) + (1 - yte) * np.log(1 - p + 1e-15))
    prior = ytr.mean()
    baseline = -np.mean(yte * np.log(prior) + (1 - yte) * np.log(1 - prior))
    assert logloss < 0.35 * baseline
    assert np.mean((p > 0.5) == (yte == 1)) > 0.9


def logistic_rows(seed, n=2000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 9))
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(x @ np.linspace(-1.5, 1.5, 9))))).astype(np.float64)
    return x, y


@pytest.mark.parametrize("settings, slack", [
    (dict(cyclic_features=True), 0.0),  # one tree per feature and round
    (dict(n_trees_per_round=9), 0.0),
    # Focal weighting trains another loss than the log-loss measured here, so the
    # log-loss may rise a hair in a round.
    (dict(n_trees_per_round=2, binary_focus_gamma=2.0, learning_rate=0.5), 1e-3),
])
def test_binary_rounds_of_several_trees_settle(settings, slack):
    # Every tree of a round holds its share of the round: in-sample rows, moved by the
    # value their own gradients left out, must move by that share too, or a round of m
    # trees moves them m times too far and the fit runs away.
    x, y = logistic_rows(0)
    xte, yte = logistic_rows(1)
    m = M(task="binary", seed=0, **settings)
    m.fit(x, y, 40)
    losses = losses_by_round(m, x, lambda margins: binary_log_loss(margins, y), 40)
    if slack:
        assert np.all(np.diff(losses) < slack), losses
        assert losses[-1] < 0.5 * losses[0], losses
    else:
        assert_falls_every_round(losses)
    assert np.abs(m.predict(x)).max() < 20.0
    prior = binary_log_loss(m.predict_truncated(xte, 0), yte)
    assert binary_log_loss(m.predict(xte), yte) < 0.85 * prior


def regression_rows(seed, n=2000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    y = 2.0 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + rng.normal(scale=0.5, size=n)
    return x, y


def mean_squared_error(margins, y):
    return float(np.mean((np.asarray(margins, dtype=np.float64) - y) ** 2))


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("folds", [2, 4])
def test_fold_ordered_training_settles(task, folds):
    # Each fold's copy of the margins must be a model of its own, fitted to the other
    # folds' gradients under that copy: fed the rows' own copies' gradients, the copies
    # correct each other's errors until they run away. And the stored leaves must be
    # fitted to the model's own gradients: out-of-fold residuals never shrink to 0, so
    # leaves fitted to them move the model the same way every round.
    rows, loss = (regression_rows, mean_squared_error) if task == "regression" else (logistic_rows, binary_log_loss)
    x, y = rows(0)
    xte, yte = rows(1)
    plain = M(task=task, seed=0)
    plain.fit(x, y, 80)
    m = M(task=task, seed=0, fold_ordered=folds)
    m.fit(x, y, 80)
    assert not np.array_equal(m.predict(xte), plain.predict(xte))  # the folds act
    losses = losses_by_round(m, x, lambda margins: loss(margins, y), 80)
    assert_falls_every_round(losses)
    # Run away, the loss climbs; settled, it ends near a tenth of the start (0.084-0.105
    # of it on these rows, the spread that rounding in near-tied splits gives).
    assert losses[-1] < 0.12 * losses[0], losses
    held_out = loss(m.predict(xte), yte)
    assert held_out < 0.8 * loss(m.predict_truncated(xte, 0), yte)
    assert held_out < 1.1 * loss(plain.predict(xte), yte)


@pytest.mark.parametrize(
    "task, y, expected",
    [
        ("regression", np.array([1.0, 2.0, 6.0]), 3.0),
        ("poisson", np.array([1.0, 2.0, 6.0]), 3.0),  # predict returns exp of log(mean)
        ("binary", np.array([0.0, 1.0, 1.0, 1.0]), 0.75),  # sigmoid of the base score is the mean
    ],
)
def test_zero_rounds_predict_the_base_score(task, y, expected):
    x = np.arange(len(y) * 2, dtype=np.float64).reshape(len(y), 2)
    m = M(task=task)
    m.fit(x, y, 0)
    pred = m.predict(x)
    if task == "binary":
        pred = 1.0 / (1.0 + np.exp(-pred))
    np.testing.assert_allclose(pred, expected, rtol=1e-12)


def test_layouts_give_identical_predictions(diabetes):
    xtr, ytr, xte, _ = diabetes
    fits = []
    # x and y read in place (contiguous) or copied (strided views), each way round.
    y_kept = ytr.copy()
    for x, y in ((xtr, ytr), (np.asfortranarray(xtr), np.repeat(ytr, 2)[::2]),
                 (np.repeat(xtr, 2, axis=1)[:, ::2], ytr), (xtr, np.repeat(ytr, 2)[1::2])):
        m = M(max_depth=4, seed=3)
        m.fit(x, y, 20)
        fits.append(m)
    assert np.array_equal(ytr, y_kept)
    preds = [m.predict(v) for m in fits for v in (xte, np.asfortranarray(xte), np.repeat(xte, 2, axis=0)[::2])]
    for p in preds[1:]:
        assert np.array_equal(p, preds[0])


X = np.random.default_rng(0).normal(size=(50, 3))
Y = X[:, 0] + 0.1
E = X[:10]
B = (Y > 0).astype(np.float64)  # binary labels


def put(values, **at):
    """A copy of `values` with entries replaced, e.g. put(Y, r3=np.nan)."""
    out = np.array(values, dtype=np.float64)
    for key, v in at.items():
        out[int(key[1:])] = v
    return out


# Argument checks, trained as "regression".
ARGUMENT_ERRORS = [
        ((X, Y, -1), {}, OverflowError, "n_rounds"),
        ((None, Y, 1), {}, TypeError, "x"),
        ((X, None, 1), {}, TypeError, "y"),
        ((X, Y, 1.5), {}, TypeError, "n_rounds"),
        ((X.tolist(), Y, 1), {}, TypeError, "x"),
        ((X, Y.astype(np.float32), 1), {}, TypeError, "y"),
        ((X, Y[:-1], 1), {}, ValueError, "y length (49) must equal X rows (50)"),
        ((X, Y, 1), {"init_score": [0.0] * 50}, ValueError, "init_score must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"init_score": np.zeros(3), "sample_weight": np.zeros(2)}, ValueError,
         "init_score length (3) must equal expected length (50)"),
        ((X, Y, 1), {"sample_weight": np.zeros((50, 1))}, ValueError, "sample_weight must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"sample_weight": np.ones(49)}, ValueError, "sample_weight length (49) must equal n_rows (50)"),
        ((X, Y, 1), {"eval_x": E, "eval_y": Y[:10].tolist()}, TypeError, "eval_y"),
        ((X, Y, 1), {"eval_x": E[:, :2], "eval_y": Y[:10]}, ValueError, "eval_x width (2) must equal X width (3)"),
        ((X, Y, 1), {"eval_x": E, "eval_y": Y[:9]}, ValueError, "eval_y length (9) must equal eval_x rows (10)"),
        ((X, Y, 1), {"eval_init_score": np.zeros(10)}, ValueError, "eval_init_score requires eval_x/eval_y"),
        # Half an evaluation set is refused, not dropped: the missing half is named,
        # before the given half or eval_init_score is looked at.
        ((X, Y, 1), {"eval_x": E}, ValueError, "eval_x and eval_y must be provided together (eval_y is missing)"),
        ((X, Y, 1), {"eval_x": E, "eval_y": None, "eval_init_score": np.zeros(10)}, ValueError,
         "eval_x and eval_y must be provided together (eval_y is missing)"),
        ((X, Y, 1), {"eval_y": put(Y[:10], r0=np.nan)}, ValueError,
         "eval_x and eval_y must be provided together (eval_x is missing)"),
        ((X, Y, 1), {"eval_x": E, "eval_y": Y[:10], "eval_init_score": np.zeros((10, 1))}, ValueError,
         "eval_init_score must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"eval_x": E, "eval_y": Y[:10], "eval_init_score": np.zeros(11)}, ValueError,
         "eval_init_score length (11) must equal expected length (10)"),
        ((X[:0], Y[:0], 1), {}, ValueError, "row"),
        ((X, Y), {}, TypeError, "missing required argument 'n_rounds'"),
        ((X, Y, 1), {"weights": None}, TypeError, "unexpected keyword argument 'weights'"),
]

# Labels and weights no model can learn from, by task; the first bad row is named.
LABEL_ERRORS = [
    ("regression", (X, put(Y, r3=np.nan), 1), {}, "y must be finite (row 3 is nan)"),
    ("regression", (X, put(Y, r9=np.inf, r2=-np.inf), 1), {}, "y must be finite (row 2 is -inf)"),
    # Squares of sums of residuals this large overflow float64: the splits would vanish.
    ("regression", (X, put(Y, r3=1e155), 1), {}, 'y must lie in [-1e100, 1e100] for task "regression" (row 3 is 1e+155)'),
    ("regression", (X, put(Y, r5=-2e100, r6=1e300), 1), {},
     'y must lie in [-1e100, 1e100] for task "regression" (row 5 is -2e+100)'),
    ("regression", (X, Y, 1), {"eval_x": E, "eval_y": put(Y[:10], r2=1e155)},
     'eval_y must lie in [-1e100, 1e100] for task "regression" (row 2 is 1e+155)'),
    ("poisson", (X, put(np.abs(Y), r2=-1.0), 1), {}, 'y must be non-negative for task "poisson" (row 2 is -1)'),
    ("poisson", (X, put(np.abs(Y), r0=np.nan), 1), {}, "y must be finite (row 0 is nan)"),
    # The gradients' mean is capped just above 1e100: a larger count would pull its rows up
    # every round.
    ("poisson", (X, put(np.abs(Y), r4=1e300), 1), {}, 'y must lie in [0, 1e100] for task "poisson" (row 4 is 1e+300)'),
    ("poisson", (X, np.abs(Y), 1), {"eval_x": E, "eval_y": put(np.abs(Y[:10]), r1=2e100)},
     'eval_y must lie in [0, 1e100] for task "poisson" (row 1 is 2e+100)'),
    ("binary", (X, put(B, r1=2.0), 1), {}, 'y must lie in [0, 1] for task "binary" (row 1 is 2)'),
    ("binary", (X, put(B, r7=-0.5, r8=3.0), 1), {}, 'y must lie in [0, 1] for task "binary" (row 7 is -0.5)'),
    ("rank", (X, put(B, r4=1.5), 1), {}, 'y must lie in [0, 1] for task "rank" (row 4 is 1.5)'),
    ("regression", (X, Y, 1), {"eval_x": E, "eval_y": put(Y[:10], r4=np.nan)}, "eval_y must be finite (row 4 is nan)"),
    ("binary", (X, B, 1), {"eval_x": E, "eval_y": put(B[:10], r0=3.0)},
     'eval_y must lie in [0, 1] for task "binary" (row 0 is 3)'),
    ("poisson", (X, np.abs(Y), 1), {"eval_x": E, "eval_y": put(np.abs(Y[:10]), r6=-2.0)},
     'eval_y must be non-negative for task "poisson" (row 6 is -2)'),
    ("regression", (X, Y, 1), {"sample_weight": put(np.ones(50), r5=-1.0)},
     "sample_weight must be finite and non-negative (row 5 is -1)"),
    ("binary", (X, B, 1), {"sample_weight": put(np.ones(50), r0=np.nan)},
     "sample_weight must be finite and non-negative (row 0 is nan)"),
    ("poisson", (X, np.abs(Y), 1), {"sample_weight": put(np.ones(50), r49=np.inf)},
     "sample_weight must be finite and non-negative (row 49 is inf)"),
    # Weighted gradient sums past 1e150 square beyond float64 in the split gains.
    ("regression", (X, Y, 1), {"sample_weight": put(np.ones(50), r3=1e154)},
     "sample_weight must sum to at most 1e50 (the weights sum to 1e+154)"),
    ("binary", (X, B, 1), {"sample_weight": put(np.ones(50), r7=2e50)},
     "sample_weight must sum to at most 1e50 (the weights sum to 2e+50)"),
]


@pytest.mark.parametrize(
    "task, args, kwargs, exc, text",
    [("regression", *row) for row in ARGUMENT_ERRORS]
    + [(task, args, kwargs, ValueError, text) for task, args, kwargs, text in LABEL_ERRORS],
)
def test_fit_errors(task, args, kwargs, exc, text):
    m = M(task=task)
    with pytest.raises(exc) as info:
        m.fit(*args, **kwargs)
    check_error(info, exc, text)
    # a failed fit leaves the model untrained
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        m.predict(X)


YK = np.floor(np.abs(X[:, 0])).clip(0, 2)  # classes 0, 1, 2: K = 3


def _with(y, i, v):
    out = y.copy()
    out[i] = v
    return out


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((X, _with(YK, 3, -1.0), 1), {}, "multiclass labels must be finite, non-negative and below 65536 (found -1)"),
        ((X, _with(YK, 3, np.nan), 1), {}, "multiclass labels must be finite, non-negative and below 65536 (found nan)"),
        ((X, _with(YK, 3, 65536.0), 1), {}, "multiclass labels must be finite, non-negative and below 65536 (found 65536)"),
        ((X, YK, 1), {"init_score": np.zeros(50)}, "init_score length (50) must equal expected length (150)"),
        ((X, YK, 1), {"eval_x": E, "eval_y": YK[:10], "eval_init_score": np.zeros(10)},
         "eval_init_score length (10) must equal expected length (30)"),
        # Each evaluation label picks one of its row's K margins: it must be a class below K.
        ((X, YK, 1), {"eval_x": E, "eval_y": _with(YK[:10], 2, 3.0)},
         "multiclass eval_y labels must be finite, non-negative and below the class count 3 of y (found 3)"),
        ((X, YK, 1), {"eval_x": E, "eval_y": _with(YK[:10], 2, -0.5)},
         "multiclass eval_y labels must be finite, non-negative and below the class count 3 of y (found -0.5)"),
        ((X, YK, 1), {"eval_x": E, "eval_y": _with(YK[:10], 2, np.nan)},
         "multiclass eval_y labels must be finite, non-negative and below the class count 3 of y (found nan)"),
        ((X, YK, 1), {"eval_x": E, "eval_y": _with(YK[:10], 2, np.inf)},
         "multiclass eval_y labels must be finite, non-negative and below the class count 3 of y (found inf)"),
        # The multiclass trainer has no row weights: any weights, uniform ones too, are
        # refused rather than dropped.
        *[((X, YK, 1), {"sample_weight": w}, 'sample_weight must be None for task "multiclass" (multiclass takes '
          "no sample weights; class_weights weights the classes)")
          for w in (np.linspace(0.5, 2.0, 50), np.ones(50))],
    ],
)
def test_multiclass_fit_errors(args, kwargs, text):
    m = M(task="multiclass")
    with pytest.raises(ValueError) as info:
        m.fit(*args, **kwargs)
    check_error(info, ValueError, text)
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        m.predict(X)
    if "sample_weight" in kwargs:
        with pytest.raises(ValueError) as info:
            m.fit_binned(tarvolt.TarvoltDataset(args[0], args[1]), 1, sample_weight=kwargs["sample_weight"])
        check_error(info, ValueError, text)
    # fit_binned refuses the same evaluation labels from a dataset.
    if "eval_y" in kwargs and "eval_init_score" not in kwargs and kwargs["eval_y"] is not None:
        if not np.isfinite(kwargs["eval_y"]).all():
            # The dataset itself refuses non-finite labels before any task is known.
            with pytest.raises(ValueError, match="eval_y must be finite"):
                tarvolt.TarvoltDataset(args[0], args[1], eval_x=kwargs["eval_x"], eval_y=kwargs["eval_y"])
            return
        ds = tarvolt.TarvoltDataset(args[0], args[1], eval_x=kwargs["eval_x"], eval_y=kwargs["eval_y"])
        with pytest.raises(ValueError) as info:
            m.fit_binned(ds, 1)
        check_error(info, ValueError, text)


def test_fit_error_keeps_earlier_training():
    m = M(seed=0)
    m.fit(X, Y, 5)
    before = m.predict(X)
    with pytest.raises(ValueError):
        m.fit(np.zeros((4, 7)), Y[:4], 5, init_score=np.zeros(1))
    assert np.array_equal(m.predict(X), before)


@pytest.mark.parametrize(
    "task, y, weights",
    [
        ("binary", np.linspace(0.0, 1.0, 50), None),  # soft labels, both ends included
        ("rank", put(B, r0=0.25, r1=0.75), None),
        ("poisson", np.floor(np.abs(Y) * 3), np.zeros(50) + (np.arange(50) % 2)),  # zero counts and weights
        ("regression", Y, put(np.ones(50), r0=-0.0)),
        ("regression", put(Y * 1e99, r0=1e100, r1=-1e100), None),
    ],
)
def test_labels_at_the_edges_of_their_range_train(task, y, weights):
    m = M(task=task, seed=0)
    m.fit(X, y, 3, eval_x=E, eval_y=y[:10], sample_weight=weights)
    assert np.isfinite(m.predict(X)).all()
    d = M(task=task, seed=0)
    d.fit_binned(tarvolt.TarvoltDataset(X, y, eval_x=E, eval_y=y[:10]), 3, sample_weight=weights)
    assert np.array_equal(d.predict(X), m.predict(X))


def test_regression_labels_near_their_bound_fit_as_unit_labels_do():
    # Scaling the labels by a power of two scales every gradient sum, leaf and margin
    # exactly: labels up to 1e100 leave every square of a sum finite, so the model is
    # the unit-label model scaled, bit for bit.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 4))
    y = x[:, 0] + np.sin(x[:, 1])
    scale = 2.0 ** 320
    assert 1e96 < np.abs(y * scale).max() <= 1e100
    unit, large = M(seed=1), M(seed=1)
    unit.fit(x, y, 20)
    large.fit(x, y * scale, 20)
    assert np.array_equal(np.asarray(large.predict(x)) / scale, unit.predict(x))


@pytest.mark.parametrize(
    "model_kwargs, ds_kwargs, fit_kwargs, text",
    [
        ({"auto_interactions": True}, {}, {}, "fit_binned cannot reuse cached bins when auto_interactions, "
         "auto_cat_interactions, ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs"),
        ({"num_bins": 128}, {}, {}, "model num_bins (128) must match TarvoltDataset num_bins (256)"),
        ({"max_cat_bins": 4}, {}, {}, "model max_cat_bins (4) must match TarvoltDataset max_cat_bins (0)"),
        ({"cat_features": [True, False, False]}, {}, {}, "model cat_features must match TarvoltDataset cat_features"),
        # The dataset refuses non-finite labels; the task's range is checked here.
        ({"task": "binary"}, {"y": put(B, r1=2.0)}, {}, 'y must lie in [0, 1] for task "binary" (row 1 is 2)'),
        ({}, {"y": put(Y, r4=-1e200)}, {}, 'y must lie in [-1e100, 1e100] for task "regression" (row 4 is -1e+200)'),
        ({"task": "rank"}, {"y": put(B, r3=-1.0)}, {}, 'y must lie in [0, 1] for task "rank" (row 3 is -1)'),
        ({"task": "poisson"}, {"y": put(np.abs(Y), r5=-0.25)}, {},
         'y must be non-negative for task "poisson" (row 5 is -0.25)'),
        ({"task": "binary"}, {"y": B, "eval_x": E, "eval_y": put(B[:10], r2=1.5)}, {},
         'eval_y must lie in [0, 1] for task "binary" (row 2 is 1.5)'),
        ({}, {}, {"sample_weight": put(np.ones(50), r8=-3.0)},
         "sample_weight must be finite and non-negative (row 8 is -3)"),
        ({"task": "poisson"}, {"y": put(np.abs(Y), r5=1e101)}, {},
         'y must lie in [0, 1e100] for task "poisson" (row 5 is 1e+101)'),
        ({}, {}, {"sample_weight": np.full(50, 1e308)},
         "sample_weight must sum to at most 1e50 (the weights sum to inf)"),
    ],
)
def test_fit_binned_setting_errors(model_kwargs, ds_kwargs, fit_kwargs, text):
    ds = tarvolt.TarvoltDataset(**{"x": X, "y": Y, **ds_kwargs})
    with pytest.raises(ValueError) as info:
        M(**model_kwargs).fit_binned(ds, 2, **fit_kwargs)
    assert str(info.value) == text


def test_fit_binned_argument_errors():
    ds = tarvolt.TarvoltDataset(X, Y)
    m = M()
    with pytest.raises(TypeError, match="^dataset"):
        m.fit_binned(X, 2)
    with pytest.raises(ValueError, match=r"init_score length \(2\) must equal expected length \(50\)"):
        m.fit_binned(ds, 2, init_score=np.zeros(2))
    with pytest.raises(ValueError, match="sample_weight must be a 1-D float64 numpy array"):
        m.fit_binned(ds, 2, sample_weight=[1.0])


def test_fit_and_fit_binned_agree(diabetes):
    xtr, ytr, xte, yte = diabetes
    settings = dict(max_depth=4, learning_rate=0.1, seed=5, subsample_rate=0.8)
    a = M(**settings)
    a.fit(xtr, ytr, 30, eval_x=xte, eval_y=yte)
    b = M(**settings)
    b.fit_binned(tarvolt.TarvoltDataset(xtr, ytr, eval_x=xte, eval_y=yte), 30)
    assert np.array_equal(a.predict(xte), b.predict(xte))
    assert len(a.val_loss_history()) == 30
    assert a.val_loss_history() == b.val_loss_history()
    assert a.best_tree_count() == b.best_tree_count()


def _saved_model(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]


def _trees_with_slopes(doc):
    return sum(any(v != 0.0 for v in t["ramp_slopes"]) for t in doc["trees"])


def _without_slopes(m, tmp_path):
    """The model with every leaf slope set to 0, read back from an edited copy of its file."""
    path = tmp_path / "bare.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    for tree in doc["model"]["trees"]:
        tree["ramp_slopes"] = [0.0] * len(tree["ramp_slopes"])
    path.write_text(json.dumps(doc))
    return M.load_model(str(path))


# The post-training trials judge on the evaluation set in fit() as in fit_binned: each
# case is one where the evaluation rows change the outcome (a bandwidth picked or kept
# off, leaf terms dropped), so a fit that ignored them would keep something else. Each
# outcome must hold by a clear margin, not by the luck of one fit: the slopes' trial on
# noisy evaluation rows went either way with the order of the training rows (9 of 16
# orders dropped them), so its evaluation rows are the trees' own output without the
# slopes, which the slopes can only make worse.
@pytest.mark.parametrize("target, settings, bandwidth, slopes", [
    ("smooth", dict(soft_leaf_bandwidth=-1.0, max_depth=4), 1.2, 0),
    ("smooth", dict(soft_leaf_bandwidth=0.8, max_depth=4), 0.8, 0),
    ("step", dict(leaf_linear=True, n_refine=2, max_depth=5), 0.0, 0),
])
def test_fit_trials_judge_on_the_evaluation_set_as_fit_binned(tmp_path, target, settings, bandwidth, slopes):
    rng = np.random.default_rng(0 if target == "smooth" else 11)
    x, xe = rng.normal(size=(400, 4)), rng.normal(size=(200, 4))
    if target == "smooth":
        y, ye = np.sin(x[:, 0]) + 0.05 * rng.normal(size=400), np.sin(xe[:, 0]) + 0.05 * rng.normal(size=200)
    else:
        y = np.sign(x[:, 0]) + 0.3 * rng.normal(size=400)
    # Without the evaluation set the trials keep what they were given.
    c = M(learning_rate=0.3, seed=3, **settings)
    c.fit(x, y, 20)
    dc = _saved_model(c, tmp_path)
    assert (dc["soft_predict_bandwidth"], _trees_with_slopes(dc)) != (bandwidth, slopes)
    if target == "step":
        assert _trees_with_slopes(dc) > 0
        ye = _without_slopes(c, tmp_path).predict(xe)
    a = M(learning_rate=0.3, seed=3, **settings)
    a.fit(x, y, 20, eval_x=xe, eval_y=ye)
    b = M(learning_rate=0.3, seed=3, **settings)
    b.fit_binned(tarvolt.TarvoltDataset(x, y, eval_x=xe, eval_y=ye), 20)
    da, db = _saved_model(a, tmp_path), _saved_model(b, tmp_path)
    assert (da["soft_predict_bandwidth"], _trees_with_slopes(da)) == (bandwidth, slopes)
    assert (db["soft_predict_bandwidth"], _trees_with_slopes(db)) == (bandwidth, slopes)
    assert np.array_equal(a.predict(xe), b.predict(xe))
    if target == "step":  # the slopes went, and each leaf took their mean over its rows
        def mse(model):
            return float(np.mean((np.asarray(model.predict(x)) - y) ** 2))
        assert not np.array_equal(a.predict(xe), ye)
        assert mse(a) < mse(_without_slopes(c, tmp_path)), (mse(a), mse(_without_slopes(c, tmp_path)))


def test_predict_width_must_match_the_fit():
    m = M()
    m.fit(X, Y, 2)
    with pytest.raises(ValueError, match="width"):
        m.predict(X[:, :2])
    with pytest.raises(ValueError, match=r"predict: init_score length \(3\) must equal expected length \(50\)"):
        m.predict(X, init_score=np.zeros(3))
    assert m.predict(X[:0]).shape == (0,)


# The fixed start of each borrow error, then what it means for the caller.
BORROWED = ("Already borrowed: the model is in use by another call (for example a fit or a predict running in "
            "another thread); calls never wait, retry once that call has returned")
MUTABLY_BORROWED = ("Already mutably borrowed: the model is being changed by another call (for example a fit "
                    "running in another thread); calls never wait, retry once that call has returned")


def _poll_until_done(worker, call):
    """Calls `call` until `worker` ends; returns the distinct RuntimeError texts seen."""
    seen = set()
    while worker.is_alive():
        try:
            call()
        except RuntimeError as e:
            seen.add(str(e))
        except (TypeError, OverflowError):
            pass  # the borrow was free: the bad argument failed its conversion instead
        time.sleep(0.0005)
    return seen


def test_borrow_conflicts_fail_at_once_and_come_before_conversion():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20000, 20))
    y = x[:, 0] * 2 + rng.normal(size=20000)
    m = M(max_depth=8, seed=0)

    # fit holds the model exclusively: a shared call fails at once, before its bad x is looked at
    fitting = threading.Thread(target=lambda: m.fit(x, y, 120))
    fitting.start()
    # A second Python thread runs while fit holds the model: it sees the borrow taken.
    seen_busy = threading.Event()

    def watch():
        while fitting.is_alive() and not seen_busy.is_set():
            try:
                m.n_trees()
            except RuntimeError as e:
                if str(e).startswith("Already mutably borrowed"):
                    seen_busy.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    assert _poll_until_done(fitting, lambda: m.predict(None)) == {MUTABLY_BORROWED}
    watcher.join()
    assert seen_busy.is_set()

    # predict holds a shared borrow: an exclusive call fails at once, before its bad n_rounds is looked at
    big = np.tile(x, (40, 1))
    predicting = threading.Thread(target=lambda: m.predict(big))
    predicting.start()
    assert _poll_until_done(predicting, lambda: m.fit(x, y, -1)) == {BORROWED}


SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(2)
    x = rng.normal(size=(int(sys.argv[3]), 30))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(float)
    if sys.argv[2] == "nan":
        x[rng.random(x.shape) < 0.1] = np.nan
        x[rng.random(len(x)) < 0.6, 4] = np.nan  # walked through its non-missing index
    m = tarvolt.TarvoltModel(task="binary", max_depth=6, subsample_rate=0.7, colsample_bytree=0.8, seed=9)
    m.fit(x, y, 20)
    sys.stdout.write(m.predict(x[:200]).tobytes().hex())
    """
)


# Nodes of 16,384 rows or more sum their histograms in row chunks, missing values
# included: 60,000 rows sampled at 0.7 put the root and its larger children there.
@pytest.mark.parametrize("data,rows", [("dense", 30000), ("nan", 60000)])
def test_same_seed_same_predictions_on_one_or_all_cpus(data, rows):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", SCRIPT, mode, data, str(rows)], capture_output=True, text=True,
                           check=True).stdout
            for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0


def _fit_regression():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(20000, 25))
    y = x[:, 0] - x[:, 3]
    m = tarvolt.TarvoltModel(max_depth=5, seed=2)
    m.fit(x, y, 10)
    return m.predict(x[:50]).tolist()


def test_fit_and_predict_in_a_forked_child():
    expected = _fit_regression()  # the parent's pools exist before the fork
    assert run_in_forked_child(_fit_regression) == expected


@pytest.mark.parametrize("mode", [1, 2, 3])
@pytest.mark.parametrize("nan", [0.0, 0.1])
def test_honest_trees_fit_under_every_audit_mode(mode, nan):
    # Under the mean of the two gains (mode 3) a split may leave one side without any
    # audit rows: that leaf's empty range must not upset the leaf map of the others.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    x[rng.random(x.shape) < nan] = np.nan
    y = np.nan_to_num(x[:, 0]) + rng.normal(size=300)
    m = tarvolt.TarvoltModel(honest=True, complement_debias_mode=mode, seed=0)
    m.fit(x, y, 10)
    p = m.predict(x)
    assert np.all(np.isfinite(p))
    assert np.mean((p - y) ** 2) < np.mean((y - y.mean()) ** 2)


@pytest.mark.parametrize("task", ["binary", "regression"])
def test_self_score_splits_with_orthogonalisation(task):
    # Trees that split on the running score are stored with raw-score thresholds; the
    # next round's orthogonalisation must still find every row's leaf in them.
    rng = np.random.default_rng(2)
    x = rng.normal(size=(20, 1))
    y = (x[:, 0] + rng.normal(size=20) > 0).astype(float) if task == "binary" else 2 * x[:, 0] + rng.normal(size=20)
    m = M(task=task, self_score_splits=True, ortho_alpha=0.5, seed=1)
    m.fit(x, y, 3)
    assert m.n_trees() == 3
    plain = M(task=task, self_score_splits=True, seed=1)
    plain.fit(x, y, 3)
    assert not np.array_equal(m.predict(x), plain.predict(x))  # the later trees saw adjusted gradients


def test_a_fit_that_runs_out_of_memory_keeps_the_earlier_model():
    # Negative-correlation rounds grow one tree per round on two features of equal
    # signal, but every requested member on one feature: 2^62 trees cannot be held.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 2))
    y = x[:, 0] + x[:, 1]
    m = M(n_trees_per_round=2**62, ncl_lambda=0.5, seed=1)
    m.fit(x, y, 3)
    before = m.predict(x)
    assert m.n_trees() == 3
    with pytest.raises(MemoryError):
        m.fit(x[:, :1], y, 3)
    assert m.n_trees() == 3
    assert np.array_equal(m.predict(x), before)


def test_trees_per_round_reserve_only_what_the_rows_use():
    # Thousands of tiny member trees per round on three rows (each holds room for the
    # nodes three rows can make, not for a depth-6 tree); a count that no memory can
    # hold is a MemoryError before any tree is grown.
    x = np.array([[0.0], [1.0], [2.0]])
    y = np.array([0.0, 1.0, 2.0])
    m = M(n_trees_per_round=2**14, seed=1)
    m.fit(x, y, 2)
    assert m.n_trees() == 2**15
    huge = M(n_trees_per_round=2**63, seed=1)
    with pytest.raises(MemoryError):
        huge.fit(x, y, 2)
    with pytest.raises(RuntimeError, match="Model not trained yet"):
        huge.predict(x)


def randomised_data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1000, 12))
    return x, x[:, :6].sum(axis=1) + 0.5 * rng.normal(size=1000)


RANDOMISED = {
    "extra trees depthwise": dict(extra_trees=True),
    "extra trees leafwise": dict(extra_trees=True, grow_policy="leafwise"),
    "extra trees oblivious": dict(extra_trees=True, grow_policy="oblivious"),
    "columns per level depthwise": dict(colsample_bylevel=0.5),
    "columns per level leafwise": dict(colsample_bylevel=0.5, grow_policy="leafwise"),
}


def tree_partitions(m, x):
    """Each tree's leaf per row, one column per tree."""
    return np.asarray(m.leaf_indices(x)).reshape(len(x), -1).T


@pytest.mark.parametrize("settings", RANDOMISED.values(), ids=RANDOMISED.keys())
def test_every_tree_of_a_fit_draws_its_own_random_numbers(settings):
    # Trees that see the same gradients differ only by their draws: the members of one
    # round, and the trees of rounds that leave the margins where they were (rate 0).
    # Were the draws of one tree repeated by another, they would partition the rows alike.
    x, y = randomised_data()
    members = M(seed=5, max_depth=4, n_trees_per_round=3, **settings)
    members.fit(x, y, 1)
    still = M(seed=5, max_depth=4, learning_rate=0.0, **settings)
    still.fit(x, y, 3)
    for m in (members, still):
        parts = tree_partitions(m, x)
        assert len(parts) == 3
        for a in range(3):
            for b in range(a + 1, 3):
                assert not np.array_equal(parts[a], parts[b]), (a, b)
    # The same seed repeats the whole fit; another seed draws anew.
    again = M(seed=5, max_depth=4, n_trees_per_round=3, **settings)
    again.fit(x, y, 1)
    other = M(seed=6, max_depth=4, n_trees_per_round=3, **settings)
    other.fit(x, y, 1)
    assert np.array_equal(again.predict(x), members.predict(x))
    assert np.array_equal(tree_partitions(again, x), tree_partitions(members, x))
    assert not np.array_equal(tree_partitions(other, x), tree_partitions(members, x))
