"""Recorded validation losses are the losses of the model a fit hands back: the last
one without early stopping, the best one when early stopping cuts the trees back."""
import numpy as np
import pytest
import tarvolt

from training_losses import binary_log_loss, softmax_log_loss

T = tarvolt.TarvoltModel


def _rows():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = {
        "regression": f + rng.normal(scale=0.5, size=2000),
        "binary": (rng.random(2000) < 1 / (1 + np.exp(-f))).astype(float),
        "multiclass": np.digitize(f + rng.normal(scale=0.5, size=2000), [-0.5, 0.8]).astype(float),
    }
    return x, y


def _pair_rows():
    """Two categorical columns (6 and 5 levels) with 5% missing codes, two numeric ones."""
    rng = np.random.default_rng(3)
    n = 1700
    x = rng.normal(size=(n, 4))
    x[:, 0] = rng.integers(0, 6, n)
    x[:, 1] = rng.integers(0, 5, n)
    a, b = x[:, 0].astype(int), x[:, 1].astype(int)
    y = (rng.normal(size=6)[a] + rng.normal(size=5)[b] + rng.normal(size=(6, 5))[a, b]
         + 0.5 * x[:, 2] + rng.normal(scale=0.3, size=n))
    for j in (0, 1):
        x[rng.random(n) < 0.05, j] = np.nan
    return x, y


X, Y = _rows()
XP, YP = _pair_rows()
PAIR_CATS = [True, True, False, False]


def _loss(task, margins, y):
    if task == "regression":
        return float(np.mean((np.asarray(margins) - y) ** 2))
    if task == "binary":
        return binary_log_loss(margins, y)
    return softmax_log_loss(margins, y, 3)


CASES = [
    # The periodic refit rewrites trees already scored on the evaluation rows.
    ("regression", dict(refine_every=5), 30),
    ("regression", dict(refine_every=4, refine_alpha=0.5, early_stopping_rounds=2), 40),
    ("regression", dict(refine_every=5, dart_rate=0.2), 30),
    ("regression", dict(refine_every=5, dart_rate=0.2, early_stopping_rounds=3), 40),
    ("binary", dict(refine_every=3, early_stopping_rounds=2), 40),
    ("multiclass", dict(refine_every=5), 15),
    ("multiclass", dict(refine_every=5, early_stopping_rounds=2), 40),
    ("multiclass", dict(refine_every=5, multi_output_tree=True), 15),
    # Virtual features send rows to the raw walk; a missing pair category must take
    # the side it took in training there too.
    ("pairs", dict(jit_ltso_enabled=True, jit_catpair_enabled=True), 15),
]


@pytest.mark.parametrize("task,settings,n_rounds", CASES,
                         ids=[f"{t}-{'-'.join(s)}" for t, s, _ in CASES])
def test_recorded_loss_is_the_kept_models(task, settings, n_rounds):
    if task == "pairs":
        x, y, task = XP, YP, "regression"
        settings = dict(settings, cat_features=PAIR_CATS)
    else:
        x, y = X, Y[task]
    m = T(task=task, seed=1, **settings)
    m.fit(x[:1500], y[:1500], n_rounds, eval_x=x[1500:], eval_y=y[1500:])
    history = np.asarray(m.val_loss_history())
    stops = settings.get("early_stopping_rounds", 0) > 0
    recorded = history.min() if stops else history[-1]
    computed = _loss(task, m.predict(x[1500:]), y[1500:])
    assert recorded == pytest.approx(computed, rel=1e-9, abs=0.0)
    if stops:
        assert m.best_tree_count() <= m.n_trees()


def test_refit_without_evaluation_set_is_unchanged_by_validation():
    """The refit moved ahead of the validation: a fit without evaluation rows trains
    the same trees as one with them (validation only reads)."""
    a = T(refine_every=3, seed=2)
    a.fit(X[:1500], Y["regression"][:1500], 12)
    b = T(refine_every=3, seed=2)
    b.fit(X[:1500], Y["regression"][:1500], 12, eval_x=X[1500:], eval_y=Y["regression"][1500:])
    assert np.array_equal(a.predict(X), b.predict(X))


def test_multiclass_refit_with_shrunk_tempered_leaves_trains_down():
    """Empirical-Bayes shrinkage, a training temperature and the periodic refit
    together: the training loss falls below the constant start and keeps falling."""
    rng = np.random.default_rng(176)
    n = 1200
    x = rng.normal(size=(n, 5))
    x[:, :2] = rng.integers(0, 6, size=(n, 2))
    x[rng.random(x.shape) < 0.1] = np.nan
    logits = np.stack([np.nan_to_num(x[:, 2]), np.nan_to_num(np.sin(2 * x[:, 3])),
                       0.5 * np.nan_to_num(x[:, 0]) - 1.0], axis=1)
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = (rng.random(n)[:, None] > p.cumsum(axis=1)).sum(axis=1).clip(0, 2).astype(float)
    counts = np.bincount(y.astype(int), minlength=3) / n
    start = softmax_log_loss(np.tile(np.log(counts), (n, 1)), y, 3)
    loss = {}
    for rounds in (15, 30):
        m = T(task="multiclass", leaf_eb=True, jensen_train_temp=2.1, refine_every=5,
              cat_features=[True, True, False, False, False], seed=176)
        m.fit(x, y, rounds)
        loss[rounds] = softmax_log_loss(m.predict(x), y, 3)
    assert loss[15] < start
    assert loss[30] < min(loss[15], start)
