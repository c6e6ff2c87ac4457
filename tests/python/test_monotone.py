"""Monotone constraints: a constrained model never moves against the sign when one
constrained feature alone is swept, whatever the grower, task, missing values, an
unconstrained categorical column or the leaf passes; the settings that cannot keep the
order are refused at fit."""
import numpy as np
import pytest

from tarvolt import TarvoltModel

N_ROWS, N_ROUNDS, SWEEP = 800, 25, 40


def make_data(task, nan, cat, seed=0):
    """x0 rises the target, x1 lowers it, x2 and x3 interact with them; column 4 is a
    12-level categorical column when `cat`."""
    r = np.random.default_rng(seed)
    x = r.uniform(-2, 2, (N_ROWS, 5))
    f = 1.2 * x[:, 0] - 0.8 * x[:, 1] + np.sin(3 * x[:, 2]) + 0.7 * x[:, 0] * x[:, 3] - 0.5 * x[:, 1] * x[:, 2]
    if cat:
        x[:, 4] = r.integers(0, 12, N_ROWS)
        f = f + r.normal(0, 1, 12)[x[:, 4].astype(int)]
    f = f + r.normal(0, 0.8, N_ROWS)
    if task == "regression":
        y = f
    elif task == "poisson":
        y = r.poisson(np.exp(0.4 * f)).astype(float)
    else:
        y = (f > 0).astype(float)
    if nan:
        num = x[:, :4]
        num[r.random(num.shape) < 0.1] = np.nan
    return x, y


def violating_rows(model, x, signs, task):
    """Rows whose prediction moves against a sign anywhere on a sweep of its feature."""
    rows = x[:60]
    bad = np.zeros(len(rows), bool)
    for j, s in enumerate(signs):
        if not s:
            continue
        col = x[:, j][np.isfinite(x[:, j])]
        grid = np.quantile(col, np.linspace(0.01, 0.99, SWEEP))
        xs = np.repeat(rows, SWEEP, axis=0)
        xs[:, j] = np.tile(grid, len(rows))
        p = np.asarray(model.predict(xs), float).reshape(len(rows), SWEEP)
        if task == "poisson":
            p = np.log(p)
        drop = -(np.diff(p, axis=1) * s).min(axis=1)
        bad |= drop > 1e-12 * (1 + np.abs(p).max())
    return int(bad.sum())


SIGNS = [1, -1, 0, 0, 0]
GROWERS = [
    dict(),
    dict(grow_policy="leafwise", max_leaves=15),
    dict(grow_policy="trunk1_balanced", max_leaves=15),
    dict(grow_policy="adaptive"),
    dict(extra_trees=True),
]
TASKS = ["regression", "binary", "poisson", "rank"]
DATA = [(False, False), (True, False), (True, True)]  # (missing values, categorical column)


@pytest.mark.parametrize("grower", GROWERS, ids=lambda g: g.get("grow_policy", "extra" if g else "depthwise"))
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("nan,cat", DATA, ids=["plain", "nan", "nan+cat"])
def test_constrained_model_is_monotone(grower, task, nan, cat):
    x, y = make_data(task, nan, cat)
    m = TarvoltModel(task=task, seed=3, max_depth=5, learning_rate=0.3, monotone_constraints=SIGNS,
                     cat_features=[False] * 4 + [cat], **grower)
    m.fit(x, y, N_ROUNDS)
    assert violating_rows(m, x, SIGNS, task) == 0


# Every pass that moves leaf values after a tree is grown, with the constraint.
LEAF_PASSES = [
    dict(leaf_correction=2),
    dict(n_refine=2),
    dict(n_leaf_splits=1),
    dict(refine_every=4, refine_alpha=0.7),
    dict(l1_reg=2.0, max_delta_step=0.5),
    dict(leaf_eb=True, leaf_eb_min_trees=5),
    dict(hierarchical_shrinkage=5.0, leaf_sibling_smooth=0.4),
    dict(leaf_median=True, leaf_trim_pct=0.1, leaf_mad_clip=1.0),
    dict(stein_leaves=True, newton_decrement_cap=0.5, sign_confidence_gamma=1.0, leaf_var_shrink=1.0),
    dict(honest=True, n_refine=1),
    dict(n_trees_per_round=3, dart_rate=0.3),
    dict(ordered_boost=True),
    dict(fold_ordered=3),
    dict(lookahead_alpha=0.5, interval_splits=True, sparse_oblique_splits=True),
]


@pytest.mark.parametrize("extra", LEAF_PASSES, ids=lambda d: ",".join(d))
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_leaf_passes_keep_the_order(extra, task):
    x, y = make_data(task, nan=True, cat=False, seed=1)
    m = TarvoltModel(task=task, seed=5, max_depth=5, learning_rate=0.3, monotone_constraints=SIGNS, **extra)
    m.fit(x, y, N_ROUNDS, eval_x=x[:200], eval_y=y[:200])
    assert violating_rows(m, x, SIGNS, task) == 0


# The loop's routes that revalue a tree after it is grown (in-loop refits with and
# without the focal loss's guards, leaf corrections) must hand back the ordered tree they
# judged and scored, not one a later clamp moved: the last validation loss on the
# training rows themselves equals the log loss of predict, with heavy class weights too.
IN_LOOP = [dict(refine_every=1), dict(refine_every=2, binary_focus_gamma=3.0), dict(refine_every=1, binary_focus_gamma=3.0),
           dict(leaf_correction=2), dict(leaf_correction=1, binary_focus_gamma=2.0), dict(subsample_rate=0.6)]


@pytest.mark.parametrize("extra", IN_LOOP, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items()))
@pytest.mark.parametrize("weights", [None, [1.0, 1e3]], ids=["unweighted", "cw1e3"])
def test_the_scored_model_is_the_returned_model(extra, weights):
    x, y = make_data("binary", nan=True, cat=False, seed=7)
    kw = dict(extra, **({"class_weights": weights} if weights else {}))
    m = TarvoltModel(task="binary", seed=7, max_depth=4, learning_rate=0.3, lambda_reg=0.0, keep_all_trees=True,
                     monotone_constraints=SIGNS, **kw)
    m.fit(x, y, 12, eval_x=x, eval_y=y)
    p = np.asarray(m.predict(x))
    predicted = np.mean(np.logaddexp(0.0, p) - y * p)  # the validation loss takes no class weights
    assert m.val_loss_history()[-1] == pytest.approx(predicted, rel=1e-9)
    assert violating_rows(m, x, SIGNS, "binary") == 0


def test_constraint_keeps_accuracy():
    """On a target that is monotone in x0 the constraint costs little."""
    r = np.random.default_rng(2)
    x = r.uniform(-2, 2, (N_ROWS, 4))
    y = x[:, 0] * (1 + 0.5 * np.abs(x[:, 3])) - 0.8 * x[:, 1] + np.sin(3 * x[:, 2]) + r.normal(0, 0.5, N_ROWS)
    xt, yt, xe, ye = x[:600], y[:600], x[600:], y[600:]
    rmse = []
    for signs in ([], [1, -1]):
        m = TarvoltModel(seed=1, max_depth=4, learning_rate=0.1, monotone_constraints=signs)
        m.fit(xt, yt, 100)
        rmse.append(np.sqrt(np.mean((m.predict(xe) - ye) ** 2)))
    assert rmse[1] < rmse[0] * 1.05


def test_all_zero_constraints_change_nothing():
    x, y = make_data("regression", nan=True, cat=False)
    a = TarvoltModel(seed=2, monotone_constraints=[0, 0, 0, 0, 0])
    b = TarvoltModel(seed=2)
    a.fit(x, y, 10)
    b.fit(x, y, 10)
    assert np.array_equal(a.predict(x), b.predict(x))


REFUSED = [
    (dict(task="multiclass"), 'task="multiclass"'),
    (dict(grow_policy="oblivious"), 'grow_policy="oblivious"'),
    (dict(hetero_trees=True, n_trees_per_round=3), "hetero_trees"),
    (dict(leaf_linear=True), "leaf_linear"),
    (dict(leaf_quadratic=True), "leaf_quadratic"),
    (dict(cat_lookup_smooth=5.0), "cat_lookup_smooth"),
    (dict(adaptive_leaf_experts=True), "adaptive_leaf_experts"),
    (dict(expert_leaf_admission=True), "expert_leaf_admission"),
    (dict(soft_predict_bandwidth=0.5), "soft_predict_bandwidth"),
    (dict(soft_leaf_bandwidth=0.5), "soft_leaf_bandwidth"),
    (dict(self_score_splits=True), "self_score_splits"),
    (dict(auto_interactions=True), "auto_interactions"),
    (dict(jit_ltso_enabled=True), "jit_ltso_enabled"),
    (dict(vertical_init=True), "vertical_init"),
    (dict(corrective_block_refit=True), "corrective_block_refit"),
]


@pytest.mark.parametrize("kw,name", REFUSED, ids=[n for _, n in REFUSED])
def test_refused_combinations(kw, name):
    x, y = make_data("binary", nan=False, cat=False)
    if kw.get("task") == "multiclass":
        y = (np.nan_to_num(x[:, 0]) > 0).astype(float) + (np.nan_to_num(x[:, 2]) > 0)
    m = TarvoltModel(monotone_constraints=[1], **{"task": "binary", **kw})
    with pytest.raises(ValueError, match="monotone_constraints") as e:
        m.fit(x, y, 3)
    assert name in str(e.value)
    # Without a non-zero entry the same settings fit.
    TarvoltModel(monotone_constraints=[0], **{"task": "binary", **kw}).fit(x, y, 3)


def test_constraint_on_categorical_column_refused():
    x, y = make_data("regression", nan=False, cat=True)
    m = TarvoltModel(monotone_constraints=[0, 0, 0, 0, 1], cat_features=[False] * 4 + [True])
    with pytest.raises(ValueError, match="monotone_constraints entry 4.*categorical"):
        m.fit(x, y, 3)


def test_soft_bandwidth_refused_on_constrained_model():
    x, y = make_data("regression", nan=False, cat=False)
    m = TarvoltModel(monotone_constraints=[1])
    m.fit(x, y, 3)
    with pytest.raises(ValueError, match="monotone_constraints.*soft_predict_bandwidth"):
        m.set_soft_predict_bandwidth(0.5)
    m.set_soft_predict_bandwidth(0.0)
