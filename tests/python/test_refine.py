"""Passes over a finished ensemble (leaf re-splitting, refinement with leaf terms,
sibling merging, corrective block weights) as seen through predictions."""
import numpy as np
import pytest

import tarvolt

from heavy_weights import binary_rows_with_heavy_weights
from rare_class_rows import CAT as RARE_CAT, CLASS_WEIGHTS, X as X_RARE, Y as Y_RARE, end_over_start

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
OFFSET_EVAL = 1.5 * np.cos(X_EVAL[:, 3])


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
    # The passes fit the signal, not the training noise: held-out rows gain as well.
    y_eval = Y_EVAL + OFFSET_EVAL
    assert (mse(after.predict(X_EVAL, init_score=OFFSET_EVAL), y_eval)
            < mse(before.predict(X_EVAL, init_score=OFFSET_EVAL), y_eval))


def test_binary_refinement_starts_from_the_vertical_prior():
    base = dict(BASE, task="binary", vertical_init=True)
    before, after = fit_pair(base, dict(n_refine=1), Y_BIN)
    assert log_loss(after.predict(X), Y_BIN) <= log_loss(before.predict(X), Y_BIN)
    y_eval = (Y_EVAL > 0).astype(float)
    assert log_loss(after.predict(X_EVAL), y_eval) < log_loss(before.predict(X_EVAL), y_eval)


def test_refinement_keeps_dart_weights_and_lowers_the_training_loss():
    base = dict(BASE, dart_rate=0.3)
    before, after = fit_pair(base, dict(n_refine=1), Y_REG)
    assert after.tree_weights() == before.tree_weights()
    assert len(set(after.tree_weights())) > 1
    assert mse(after.predict(X), Y_REG) < mse(before.predict(X), Y_REG)
    assert mse(after.predict(X_EVAL), Y_EVAL) < mse(before.predict(X_EVAL), Y_EVAL)


def test_poisson_refinement_lowers_the_deviance():
    base = dict(BASE, task="poisson", learning_rate=0.2)
    before, after = fit_pair(base, dict(n_refine=2), Y_POI)
    assert poisson_deviance(after.predict(X), Y_POI) < poisson_deviance(before.predict(X), Y_POI)


@pytest.mark.parametrize("data_seed", [0, 2])
def test_masked_passes_lower_the_weighted_loss_on_every_row(data_seed):
    # From two passes on, each refit is fitted on a random 80% of the rows. Judged on
    # those rows alone, a refit that served them but not the rows left out was kept: with
    # heavy weights and no L2, five passes left the weighted loss 30-100 times the
    # unrefined model's.
    x, y, w = binary_rows_with_heavy_weights(data_seed, 1400, 5)
    row_w = w * np.where(y > 0, 86.0, 1.0)

    def loss(n_refine):
        m = M(task="binary", seed=1, lambda_reg=0.0, cyclic_features=True, n_refine=n_refine,
              class_weights=[1.0, 86.0])
        m.fit(x, y, 40, sample_weight=w)
        z = np.asarray(m.predict(x))
        return float(np.sum(row_w * (np.logaddexp(0, z) - y * z)) / row_w.sum())

    assert loss(5) < loss(0)


def test_resplitting_stumps_adds_leaves_and_lowers_the_training_loss():
    base = dict(BASE, max_depth=1)
    before, after = fit_pair(base, dict(n_leaf_splits=1), Y_REG)
    assert sum(i for _, i in after.tree_info()) > sum(i for _, i in before.tree_info())
    assert mse(after.predict(X), Y_REG) < mse(before.predict(X), Y_REG)
    # Stumps cannot show the (x2 > 0) x3 interaction; the extra splits carry it to new rows.
    assert mse(after.predict(X_EVAL), Y_EVAL) < 0.5 * mse(before.predict(X_EVAL), Y_EVAL)


def test_merging_after_refinement_leaves_fewer_splits():
    # Deep trees: leaves of few rows, siblings whose values differ by their noise merge.
    base = dict(BASE, max_depth=6)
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


# --- multiclass: refinement, re-splitting and the periodic backfit -----------------

def three_class_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    score = np.stack([x[:, 0], x[:, 1] * x[:, 2], -x[:, 0] - x[:, 3]], axis=1)
    y = (score + rng.normal(scale=0.7, size=score.shape)).argmax(axis=1).astype(np.float64)
    return x, y


def softmax_loss(margins, y, k=3):
    z = np.asarray(margins).reshape(-1, k)
    mx = z.max(axis=1, keepdims=True)
    lse = np.log(np.exp(z - mx).sum(axis=1)) + mx[:, 0]
    return float(np.mean(lse - z[np.arange(len(y)), y.astype(int)]))


XM, YM = three_class_data(1500, 7)
MC_BASE = dict(task="multiclass", seed=3, max_depth=3, learning_rate=0.4, lambda_reg=10.0)


@pytest.mark.parametrize("extra", [dict(n_leaf_splits=1), dict(n_leaf_splits=2, leaf_linear=True)],
                         ids=["resplit", "resplit-linear"])
@pytest.mark.parametrize("with_start", [False, True], ids=["base-scores", "init-score"])
def test_multiclass_passes_lower_the_training_loss(extra, with_start):
    # Without growth-sample bitsets every row is held out for every tree, so the loss
    # the refit is judged on is the training loss with the fit's starting scores; the
    # passes work on margins built as prediction builds them. (No n_refine here: the
    # sibling merging that follows it may cost a little training loss.)
    start = np.column_stack([1.5 * XM[:, 0], np.zeros(len(XM)), -1.5 * XM[:, 0]]).ravel()
    kw = dict(init_score=start) if with_start else {}
    before, after = M(**MC_BASE), M(**MC_BASE, **extra)
    before.fit(XM, YM, 12, **kw)
    after.fit(XM, YM, 12, **kw)
    lb = softmax_loss(before.predict(XM, **kw), YM)
    la = softmax_loss(after.predict(XM, **kw), YM)
    assert la < lb


MC_CONFIGS = [
    dict(refine_every=2),
    dict(refine_every=1, n_refine=1, n_leaf_splits=1, leaf_linear=True),
    dict(refine_every=3, n_trees_per_round=2, n_refine=2, ordered_boost=True),
]


@pytest.mark.parametrize("extra", MC_CONFIGS, ids=["backfit", "backfit-all-passes", "members-ordered"])
def test_multiclass_prediction_variants_agree_after_the_passes(extra):
    m = M(**MC_BASE, **extra)
    m.fit(XM[:1200], YM[:1200], 9, eval_x=XM[1200:], eval_y=YM[1200:])
    plain = M(**MC_BASE)
    plain.fit(XM[:1200], YM[:1200], 9, eval_x=XM[1200:], eval_y=YM[1200:])
    p = np.array(m.predict(XM))
    assert not np.array_equal(p, np.array(plain.predict(XM)))  # the passes ran
    n = m.n_trees()
    assert np.array_equal(p, np.array(m.predict_truncated(XM, n)))
    assert np.array_equal(p, np.array(m.predict_with_tree_mask(XM, np.ones(n, dtype=np.int64))))
    assert np.array_equal(p, np.array(m.predict_pruned(XM, 0.0)))


ALPHA_ZERO_TASKS = {
    "regression": Y_REG[:300],
    "binary": Y_BIN[:300],
    "poisson": Y_POI[:300],
    "rank": Y_BIN[:300],
    "multiclass": YM[:300],
}
LEAF_TERMS = {
    "plain": {},
    "linear": dict(leaf_linear=True),
    "experts-linear": dict(adaptive_leaf_experts=True, leaf_linear=True),
    "experts": dict(adaptive_leaf_experts=True),
}


def alpha_zero_cases():
    out = []
    for task in ALPHA_ZERO_TASKS:
        passes = [dict(refine_every=2)]
        if task == "multiclass":  # refine_alpha blends the multiclass refinement passes too
            passes += [dict(n_refine=1), dict(n_refine=2, refine_every=3)]
        out += [pytest.param(task, terms, p, id=f"{task}-{name}-{'-'.join(p)}")
                for name, terms in LEAF_TERMS.items() for p in passes]
    return out


@pytest.mark.parametrize("task,terms,passes", alpha_zero_cases())
def test_refine_alpha_zero_leaves_the_model_as_it_was(task, terms, passes):
    # "0: keep the old values", bit for bit: every tree as grown, and the trees grown
    # after a refit round on the margins the model gives (taken out and put back, a tree
    # moves the margins by rounding; laid out for leaf_linear, an expert leaf lost its ramps).
    x, y = (XM if task == "multiclass" else X)[:300], ALPHA_ZERO_TASKS[task]
    kw = dict(task=task, seed=5, max_depth=3, learning_rate=0.3, **terms)
    plain = M(**kw)
    plain.fit(x, y, 8)
    refined = M(**kw, **passes, refine_alpha=0.0)
    refined.fit(x, y, 8)
    assert refined.n_trees() == plain.n_trees()
    for rows in (x, XM[300:600] if task == "multiclass" else X_EVAL):
        assert np.asarray(refined.predict(rows)).tobytes() == np.asarray(plain.predict(rows)).tobytes()


MC_SCRIPT = """
import os, sys, numpy as np, tarvolt
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
rng = np.random.default_rng(2)
x = rng.normal(size=(12000, 6))
y = (np.stack([x[:, 0], x[:, 1] * x[:, 2], x[:, 3]], 1) + rng.normal(size=(12000, 3))).argmax(1) * 1.0
m = tarvolt.TarvoltModel(task="multiclass", max_depth=4, subsample_rate=0.7, seed=9, refine_every=2,
                         n_refine=2, n_leaf_splits=1, leaf_linear=True, honest=True,
                         honest_fraction=0.0)
m.fit(x[:10000], y[:10000], 5, eval_x=x[10000:], eval_y=y[10000:])
sys.stdout.write(m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history()))
"""


def test_multiclass_passes_same_on_one_or_all_cpus():
    import os
    import subprocess
    import sys
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", MC_SCRIPT, mode], capture_output=True, text=True,
                           check=True).stdout for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0


def heavy_tailed_fit_data(seed=7, n=400):
    """Rows of log-normal weights (sigma 3), 1% of them 1e4 times heavier and 5% at 0:
    the gains' unit of the sibling merge is a ratio of sums these heavy rows rule."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n + 150, 5))
    f = 1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 2] * x[:, 3]
    ys = {"binary": (f + rng.normal(size=len(f)) > 1.0).astype(float),
          "regression": f + rng.normal(size=len(f)),
          "poisson": rng.poisson(np.exp(0.5 * f.clip(-3, 3))).astype(float)}
    w = np.exp(rng.normal(0, 3, n))
    w[rng.random(n) < 0.01] *= 1e4
    w[rng.random(n) < 0.05] = 0
    return x[:n], {t: y[:n] for t, y in ys.items()}, w


def weighted_task_loss(task, margins, y, w):
    m = np.asarray(margins, dtype=np.float64)
    if task == "binary":
        row = np.logaddexp(0.0, m) - y * m
    elif task == "poisson":
        row = np.exp(m) - y * m
    else:
        row = (m - y) ** 2
    return float(np.sum(w * row) / np.sum(w))


# The sibling merge trades training fit for fewer leaves; under heavy-tailed weights it
# merged siblings of light rows whose values differ widely, and a "poisson" fit refined
# to 0.009 of its start ended at 1.26 (its merged leaves take no step rule). The passes
# keep what they made only when the weighted training loss stays at or below its start.
@pytest.mark.parametrize("task", ["binary", "regression", "poisson"])
@pytest.mark.parametrize("extra", [dict(n_refine=1, subsample_rate=0.7), dict(n_refine=1, use_bootstrap=True),
                                   dict(n_refine=2)], ids=["subsample", "bootstrap", "two-passes"])
def test_refinement_under_heavy_tailed_weights_ends_below_its_start(task, extra):
    x, ys, w = heavy_tailed_fit_data()
    m = M(task=task, seed=7, **extra)
    m.fit(x, ys[task], 40, sample_weight=w)
    margins = lambda p: np.log(p) if task == "poisson" else p
    start = weighted_task_loss(task, margins(m.predict_truncated(x, 0)), ys[task], w)
    end = weighted_task_loss(task, margins(m.predict(x)), ys[task], w)
    assert end <= start, f"{end / start:.4g} x its start"


# An in-loop refit moves a tree refine_alpha of the way from its old outputs to those the
# step rule passed. The rule scales a leaf's slopes and lookup table with its value; had
# the values alone moved back, the slopes it cut would sit beside the old intercepts,
# which ended such fits at 11 to 270 times their weighted training start.
REFIT_BLEND_TERMS = {
    "experts": dict(adaptive_leaf_experts=True),
    "experts-tables": dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True, cat_lookup_smooth=5.0),
}


@pytest.mark.parametrize("task", ["binary", "multiclass"])
@pytest.mark.parametrize("terms", REFIT_BLEND_TERMS)
@pytest.mark.parametrize("alpha, rate", [(0.117, 0.3), (0.375, 1.0)])
def test_blended_refits_of_leaves_with_terms_end_below_the_start(task, terms, alpha, rate):
    m = M(task=task, seed=1, max_depth=4, lambda_reg=0.0, learning_rate=rate, cat_features=RARE_CAT,
          class_weights=CLASS_WEIGHTS[task], refine_every=3, refine_alpha=alpha, **REFIT_BLEND_TERMS[terms])
    m.fit(X_RARE, Y_RARE[task], 3)
    assert end_over_start(m, task) < 1.0
