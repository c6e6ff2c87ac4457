"""Every route that moves the training scores descends: a fit with any one setting moved
off its default, or any two of the settings that change the multiclass route, at learning
rates 0.3, 1 and the largest rate docs/settings.md states fits descend at, on "binary" and
"multiclass" with one class at weight 1e4 and `lambda_reg` 0, never ends a round with its
class-weighted training loss above the loss it started from, and keeps its margins under
100. The settings that make a fit descend another loss than the task's own are exempt
from the loss check (one list, here and in docs/settings.md, each with its reason).

Heavy class weights are where unruled steps show: the light class starts near
probability 0, where its curvature vanishes and a Newton value runs away.
"""
import itertools
import math
import pathlib
import re

import numpy as np
import pytest

import tarvolt
from test_settings_tasks import CASES, Case, documented_cells, parse_cell

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = ROOT / "docs" / "settings.md"
SWEPT_TASKS = ("binary", "multiclass")

# Settings whose fits descend another loss than the class-weighted log loss of the task,
# with the reason; docs/settings.md lists the same names under `learning_rate`. Their fits
# are still held to margins under 100.
EXEMPT = {
    "binary_focus_gamma": "descends the focal loss, which weighs well-classified rows down",
    "binary_focus_end_frac": "needs binary_focus_gamma: the focal loss until the switch",
    "rank_mix_alpha": "descends a mix of the log loss and a pairwise ranking loss",
    "rank_mix_start_frac": "needs rank_mix_alpha: the pairwise mix after its start",
    "rank_pair_temperature": "needs rank_mix_alpha: the temperature of the pairwise term",
    "cat_fold_evidence": "trees learn on out-of-fold encodings and predict from in-sample ones",
    "cfe_max_pairs": "needs cat_fold_evidence",
    "cfe_max_triples": "needs cat_fold_evidence",
    "cfe_max_quads": "needs cat_fold_evidence",
    "cfe_smooth": "needs cat_fold_evidence",
    "cfe_demote_raw": "needs cat_fold_evidence",
    "cfe_demote_min_card": "needs cat_fold_evidence",
    "soft_predict_bandwidth": "changes prediction only: the fit descends with hard routing, predict routes softly",
}

# The settings that change which route a multiclass fit takes; every pair of them is swept.
ROUTE_SETTINGS = ("multi_output_tree", "ordered_boost", "honest", "multiclass_pair_sequence", "label_smooth",
                  "use_bootstrap", "n_leaf_splits", "n_refine", "refine_every", "cat_lookup_smooth",
                  "fold_ordered", "n_trees_per_round")

N_CAT_LEVELS = 6
# The sweep's data: five numeric columns with missing cells and one small categorical
# column, so that the lookup-table and category routes are taken.
CAT_COLUMNS = [False] * 5 + [True]
HEAVY = 1e4


def sweep_data(seed=11, n=300, n_eval=100):
    rng = np.random.default_rng(seed)
    m = n + n_eval
    x = rng.normal(size=(m, 6))
    code = rng.integers(0, N_CAT_LEVELS, m)
    f = 1.3 * x[:, 0] - x[:, 1] + 0.7 * x[:, 2] * (x[:, 3] > 0) + rng.normal(size=N_CAT_LEVELS)[code]
    x[:, 5] = code
    x[:, :5][rng.random((m, 5)) < 0.1] = np.nan
    noisy = f + rng.normal(size=m)
    # The heavy class is the rare one (about 15% of the rows).
    binary = (noisy > np.quantile(noisy, 0.85)).astype(float)
    multiclass = np.digitize(noisy, np.quantile(noisy, [0.55, 0.85])).astype(float)
    multiclass = np.where(multiclass == 2, 1.0, np.where(multiclass == 1, 2.0, 0.0))
    ys = {"binary": binary, "multiclass": multiclass}
    return x[:n], {t: y[:n] for t, y in ys.items()}, x[n:], {t: y[n:] for t, y in ys.items()}


X, Y, X_EVAL, Y_EVAL = sweep_data()
CLASS_WEIGHTS = {"binary": [1.0, HEAVY], "multiclass": [1.0, HEAVY, 1.0]}

# Case values written for the settings table's six-column fixture that do not fit the
# sweep's columns (the categorical columns are the sweep's own).
VALUES = {"cat_features": Case(CAT_COLUMNS, cat_features=[])}
# The swept axes themselves: the rate and the class weights are set by the sweep.
NOT_SWEPT = {"learning_rate", "class_weights"}


def documented_rate_limits():
    """The largest learning rate per task at which fits descend, from the table in the
    `learning_rate` section of docs/settings.md."""
    text = SETTINGS.read_text(encoding="utf-8")
    section = text.split("### `learning_rate`", 1)[1].split("\n### ", 1)[0]
    limits = {}
    for task, rate in re.findall(r"^\| \"([a-z]+)\" \| ([0-9.]+) \|", section, flags=re.M):
        limits[task] = float(rate)
    return limits


def documented_exemptions():
    text = SETTINGS.read_text(encoding="utf-8")
    section = text.split("### `learning_rate`", 1)[1].split("\n### ", 1)[0]
    listed = section.split("descend another loss", 1)[1].split("\n\n", 1)[0]
    items = re.findall(r"^- ([^:]+):", listed, flags=re.M)
    return {name for item in items for name in re.findall(r"`([a-z_0-9]+)`", item)}


def rates():
    limits = documented_rate_limits()
    return {task: sorted({0.3, 1.0, limits[task]}) for task in SWEPT_TASKS}


RATES = rates()


def weighted_log_loss(task, margins, y, smooth=0.0, sample_weight=None, class_weights=None):
    """Class-weighted mean log loss of the training rows at the given margins (times their
    sample weights when given); on "multiclass" against the targets `label_smooth` makes,
    (1 - s) x one-hot + s / K."""
    w = np.asarray(class_weights or CLASS_WEIGHTS[task])[y.astype(np.int64)]
    if sample_weight is not None:
        w = w * sample_weight
    if task == "binary":
        m = np.asarray(margins, dtype=np.float64)
        row = np.logaddexp(0.0, m) - y * m
    else:
        m = np.asarray(margins, dtype=np.float64).reshape(len(y), -1)
        k = m.shape[1]
        target = np.full(m.shape, smooth / k)
        target[np.arange(len(y)), y.astype(np.int64)] += 1.0 - smooth
        row = np.logaddexp.reduce(m, axis=1) - np.sum(target * m, axis=1)
    return float(np.sum(w * row) / np.sum(w))


def settings_of(name, task):
    case = VALUES.get(name, CASES[name])
    kw, rounds, use_eval = case.context(task)
    return {**kw, name: case.value_for(task)}, rounds, use_eval


def acts_on(name, task):
    named, note = parse_cell(documented_cells()[name])
    return task in named and f"{task}: ValueError" not in note


def single_cases():
    out = []
    for task in SWEPT_TASKS:
        names = ["defaults"] + [n for n in sorted(CASES) if n not in NOT_SWEPT and acts_on(n, task)]
        out += [pytest.param(task, n, r, id=f"{task}-{n}-lr{r:g}") for n in names for r in RATES[task]]
    return out


def pair_cases():
    out = []
    for task in SWEPT_TASKS:
        names = [n for n in ROUTE_SETTINGS if acts_on(n, task)]
        for a, b in itertools.combinations(names, 2):
            out += [pytest.param(task, (a, b), r, id=f"{task}-{a}+{b}-lr{r:g}") for r in RATES[task]]
    return out


def checkpoints(model, task, rounds):
    """Tree counts at the end of each round (every K trees on "multiclass" when the
    rounds do not divide the tree count evenly)."""
    n = model.n_trees()
    per_round, rest = divmod(n, rounds)
    if rest or per_round == 0:
        per_round = len(set(Y[task])) if task == "multiclass" else 1
    return list(range(0, n + 1, per_round)) + ([n] if n % per_round else [])


# Settings whose passes rewrite trees already in the model (refits in and after the loop,
# re-splits, the soft-leaf refit, DART's rescaling): the first trees of such a model are
# not a model the fit held, so each round count is fitted instead and judged at its end.
REWRITES = {"n_refine", "n_leaf_splits", "refine_every", "soft_leaf_bandwidth", "dart_rate"}


def fit(task, settings, rounds, use_eval, rate, weights=None):
    """A fit of the sweep's rows; `weights`: (sample weights, class weights) instead of
    the sweep's class weights alone."""
    sample_weight, class_weights = weights or (None, CLASS_WEIGHTS[task])
    kw = {"seed": 1, "max_depth": 4, "lambda_reg": 0.0, "cat_features": CAT_COLUMNS, **settings,
          "learning_rate": rate, "class_weights": class_weights}
    model = tarvolt.TarvoltModel(task=task, **kw)
    eval_args = {"eval_x": X_EVAL, "eval_y": Y_EVAL[task]} if use_eval else {}
    if sample_weight is not None:
        eval_args["sample_weight"] = sample_weight
    model.fit(X, Y[task], rounds, **eval_args)
    return model


def stages(task, settings, rounds, use_eval, rate, weights=None):
    """(name, margins) of every checkpoint of the fit, and the start's margins."""
    if REWRITES.isdisjoint(settings):
        model = fit(task, settings, rounds, use_eval, rate, weights)
        marks = checkpoints(model, task, rounds)[1:]
        out = [(f"{t} trees", model.predict_truncated(X, t)) for t in marks]
        return model.predict_truncated(X, 0), out + [("predict", model.predict(X))]
    out = []
    for r in range(1, rounds + 1):
        model = fit(task, settings, r, use_eval, rate, weights)
        out.append((f"a fit of {r} rounds", model.predict(X)))
    return model.predict_truncated(X, 0), out


# Cases that still fail, each with what is known of it; strict, so a mend shows as a pass
# that must leave this list.
KNOWN = {
    # Correct behaviour kept visible: every output passes the step rule and the loss falls
    # (to 0.05x and 0.0013x its start); the margins are light rows taken down 20-33 a tree
    # (by leaf experts' ramps, whose leaf the rule judges whole, and by leaves of light rows
    # only), whose loss falls at any step down with lambda_reg 0.
    "binary-adaptive_cat_lookup_smooth-lr1": "margins 100.3 while the loss falls: light rows moved down by ramps",
    "binary-leaf_var_shrink-lr1.1": "margins 117 while the loss falls: leaves of light rows only",
}


def known(request):
    case = request.node.callspec.id
    if case in KNOWN:
        request.applymarker(pytest.mark.xfail(reason=KNOWN[case], strict=True))


def check_descent(task, settings, rounds, use_eval, rate, weights=None):
    y = Y[task]
    smooth = settings.get("label_smooth", 0.0) if task == "multiclass" else 0.0
    first, marks = stages(task, settings, rounds, use_eval, rate, weights)
    loss = lambda m: weighted_log_loss(task, m, y, smooth, *(weights or ()))
    start = loss(first)
    assert math.isfinite(start), start
    largest = max(float(np.max(np.abs(np.asarray(m)))) for _, m in marks)
    assert largest < 100.0, f"margins reach {largest:.4g}"
    if EXEMPT.keys() & settings.keys():
        return
    # Above the documented limit a round may overshoot; the fit must still end below its start.
    judged = marks if rate <= documented_rate_limits()[task] else marks[-1:]
    for name, m in judged:
        now = loss(m)
        assert now <= start * (1 + 1e-12), f"after {name}: training loss {now / start:.4g} x its start"


@pytest.mark.parametrize("task,name,rate", single_cases())
def test_one_setting_descends(task, name, rate, request):
    known(request)
    settings, rounds, use_eval = ({}, 10, True) if name == "defaults" else settings_of(name, task)
    check_descent(task, settings, rounds, use_eval, rate)


@pytest.mark.parametrize("task,pair,rate", pair_cases())
def test_two_route_settings_descend(task, pair, rate, request):
    known(request)
    a, b = (settings_of(n, task) for n in pair)
    settings = {**a[0], **b[0]}
    check_descent(task, settings, max(a[1], b[1]), a[2] or b[2], rate)


# Sample weights reach every route through the same gate as class weights: log-normal
# weights (sigma 3) with 2% of the rows 1e4 times heavier, no class weight. Every binary
# setting alone, and every pair of the route settings and leaf terms (whose post-loop
# trial trades training fit for evaluation fit, never past the start).
def heavy_rows(seed=6):
    rng = np.random.default_rng(seed)
    w = np.exp(rng.normal(0.0, 3.0, len(X)))
    w[rng.random(len(X)) < 0.02] *= HEAVY
    return w


HEAVY_ROWS = heavy_rows()


def sample_weight_cases():
    names = ["defaults"] + [n for n in sorted(CASES) if n not in NOT_SWEPT and acts_on(n, "binary")]
    out = [pytest.param((n,), r, id=f"binary-sw-{n}-lr{r:g}") for n in names for r in RATES["binary"]]
    routes = [n for n in ROUTE_SETTINGS + ("leaf_linear",) if acts_on(n, "binary")]
    out += [pytest.param(p, r, id=f"binary-sw-{p[0]}+{p[1]}-lr{r:g}")
            for p in itertools.combinations(routes, 2) for r in RATES["binary"]]
    return out


@pytest.mark.parametrize("names,rate", sample_weight_cases())
def test_heavy_sample_weights_descend(names, rate):
    parts = [({}, 10, True) if n == "defaults" else settings_of(n, "binary") for n in names]
    settings = {k: v for p in parts for k, v in p[0].items()}
    check_descent("binary", settings, max(p[1] for p in parts), any(p[2] for p in parts), rate,
                  (HEAVY_ROWS, [1.0, 1.0]))


# Rows of one weight are no uneven sample: weights all 1 give the sampled trees the rule of
# an unweighted fit (the outputs past the gate are all it reads), bit for bit.
@pytest.mark.parametrize("sampling", [{"subsample_rate": 0.7}, {"use_bootstrap": True}], ids=["subsample", "bootstrap"])
def test_rows_of_one_weight_are_no_uneven_sample(sampling):
    settings = {**sampling, "learning_rate": 1.0}
    plain = fit("binary", settings, 10, False, 1.0, (None, [1.0, 1.0]))
    ones = fit("binary", settings, 10, False, 1.0, (np.ones(len(X)), [1.0, 1.0]))
    np.testing.assert_array_equal(ones.predict(X), plain.predict(X))


# Weights a rounding apart are rows of one weight: one row an ulp heavier moves a sampled
# fit's predictions by rounding only (counted as uneven, every output of its trees would
# take the descent test, and the fit another path: 7 to 9 logits here).
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_weight_an_ulp_apart_moves_a_fit_by_rounding(seed):
    rng = np.random.default_rng(seed)
    n = 400
    x = rng.normal(size=(n, 6))
    y = (x[:, 0] - x[:, 1] + rng.normal(size=n) > 1.0).astype(float)
    predictions = []
    for first in (1.0, np.nextafter(1.0, 2.0)):
        model = tarvolt.TarvoltModel(task="binary", seed=1, max_depth=5, learning_rate=1.0, subsample_rate=0.7,
                                     lambda_reg=0.0)
        model.fit(x, y, 30, sample_weight=np.r_[first, np.ones(n - 1)])
        predictions.append(model.predict(x))
    np.testing.assert_allclose(predictions[1], predictions[0], rtol=0, atol=1e-9)


def rare_class_rows(seed, n, share):
    """x (n x 6, 5% of the cells missing) and y, 1 on the top `share` of a noisy score."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = x[:, 0] - x[:, 1] + rng.normal(size=n)
    x[rng.random(x.shape) < 0.05] = np.nan
    return x, (f > np.quantile(f, 1.0 - share)).astype(float)


# Class weights weigh rows as sample weights do: a row sample that missed the few heavy
# rows, or drew them twice, takes leaves that raise the others' loss at any size. Gradients
# clipped by grad_clip follow no loss: a leaf's clipped sum can point against its rows'
# slope. Both fits end every tree at or below their start.
DESCENT_CASES = {
    "class weights, subsample 0.3": ({"class_weights": [1.0, HEAVY], "subsample_rate": 0.3,
                                      "learning_rate": 0.3}, 300, 0.03, False),
    "class weights, subsample 0.5": ({"class_weights": [1.0, HEAVY], "subsample_rate": 0.5,
                                      "learning_rate": 0.3}, 300, 0.03, False),
    "clipped, class weights, bootstrap": ({"class_weights": [1.0, HEAVY], "grad_clip": 0.1, "use_bootstrap": True,
                                           "n_trees_per_round": 2, "learning_rate": 1.0}, 400, 0.15, False),
    "clipped, sample weights": ({"grad_clip": 1.0, "learning_rate": 1.0}, 400, 0.15, True),
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("case", list(DESCENT_CASES))
def test_class_weighted_samples_and_clipped_gradients_descend(case, seed):
    settings, n, share, as_sample_weight = DESCENT_CASES[case]
    x, y = rare_class_rows(seed, n, share)
    w = np.where(y > 0.5, HEAVY, 1.0)
    model = tarvolt.TarvoltModel(task="binary", seed=1, max_depth=5, lambda_reg=0.0, **settings)
    model.fit(x, y, 30, **({"sample_weight": w} if as_sample_weight else {}))
    start = weighted_log_loss("binary", model.predict_truncated(x, 0), y, class_weights=[1.0, HEAVY])
    for t in range(1, model.n_trees() + 1):
        now = weighted_log_loss("binary", model.predict_truncated(x, t), y, class_weights=[1.0, HEAVY])
        assert now <= start * (1 + 1e-12), f"after {t} trees: training loss {now / start:.4g} x its start"


def noisy_rows(seed, task, n=400):
    """x (n x 6) and y: x0 - x1 plus t(3) noise on "regression", counts of mean
    exp((x0 - x1) / 2) on "poisson"."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = x[:, 0] - x[:, 1]
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * f)).astype(float)
    return x, f + rng.standard_t(3, size=n)


def training_loss(task, predictions, y, huber_delta=0.0):
    """Mean squared error (halved), Huber loss, or Poisson deviance of the predictions."""
    p = np.asarray(predictions, dtype=np.float64)
    if task == "poisson":
        safe = np.where(y > 0, y, 1.0)
        return float(np.mean(2.0 * (np.where(y > 0, y * np.log(safe / p), 0.0) - (y - p))))
    d = np.abs(y - p)
    if huber_delta > 0.0:
        return float(np.mean(np.where(d <= huber_delta, 0.5 * d * d, huber_delta * (d - 0.5 * huber_delta))))
    return float(np.mean(0.5 * d * d))


def assert_every_tree_descends(model, task, x, y, huber_delta=0.0):
    start = training_loss(task, model.predict_truncated(x, 0), y, huber_delta)
    for t in range(1, model.n_trees() + 1):
        now = training_loss(task, model.predict_truncated(x, t), y, huber_delta)
        assert now <= start * (1 + 1e-12), f"after {t} trees: training loss {now / start:.4g} x its start"


# Momentum averages each round's gradients with the last round's, which the last tree has
# already taken up: at rate 1 a leaf of squared error then steps past its rows' residuals
# (every one of these fits rose, up to 3x its start, before its trees took the descent test).
@pytest.mark.parametrize("lambda_reg", [0.0, 1.0])
@pytest.mark.parametrize("seed", range(3))
def test_momentum_gradients_descend(seed, lambda_reg):
    x, y = noisy_rows(seed, "regression")
    model = tarvolt.TarvoltModel(task="regression", seed=1, max_depth=4, learning_rate=1.0, lambda_reg=lambda_reg,
                                 grad_momentum=0.9)
    model.fit(x, y, 30)
    assert_every_tree_descends(model, "regression", x, y)


# The largest rates docs/settings.md gives under `learning_rate` for trees grown on a row
# sample, which no rule holds on "regression" and "poisson": (task, Huber delta, sampling)
# -> rate at lambda_reg 0 and at 1.
ROW_SAMPLES = {"subsample": {"subsample_rate": 0.5}, "bootstrap": {"use_bootstrap": True},
               "goss": {"goss_top_rate": 0.2, "goss_other_rate": 0.1}, "honest": {"honest": True}}
ROW_SAMPLE_RATES = {
    ("regression", 0.0, "subsample"): (0.75, 1.25), ("regression", 0.0, "bootstrap"): (0.75, 1.5),
    ("regression", 0.0, "goss"): (0.5, 0.75), ("regression", 0.0, "honest"): (1.5, 1.75),
    ("regression", 1.0, "subsample"): (1.5, 1.75), ("regression", 1.0, "bootstrap"): (1.75, 1.75),
    ("regression", 1.0, "goss"): (0.75, 1.0), ("regression", 1.0, "honest"): (1.75, 1.75),
    ("poisson", 0.0, "subsample"): (2.0, 2.0), ("poisson", 0.0, "bootstrap"): (2.0, 2.5),
    ("poisson", 0.0, "goss"): (1.5, 1.5), ("poisson", 0.0, "honest"): (2.5, 3.0),
}


def row_sample_cases():
    return [pytest.param(task, delta, sampling, lam, rates[i], id=f"{task}-huber{delta:g}-{sampling}-lambda{lam:g}")
            for (task, delta, sampling), rates in ROW_SAMPLE_RATES.items() for i, lam in enumerate((0.0, 1.0))]


@pytest.mark.parametrize("task,huber_delta,sampling,lambda_reg,rate", row_sample_cases())
def test_row_sampled_fits_descend_at_the_documented_rates(task, huber_delta, sampling, lambda_reg, rate):
    for seed in range(10):
        x, y = noisy_rows(seed, task)
        extra = {"huber_delta": huber_delta} if huber_delta > 0.0 else {}
        model = tarvolt.TarvoltModel(task=task, seed=seed + 1, max_depth=4, learning_rate=rate, lambda_reg=lambda_reg,
                                     **ROW_SAMPLES[sampling], **extra)
        model.fit(x, y, 10)
        assert_every_tree_descends(model, task, x, y, huber_delta)


# Monotone signs clamp leaves back into their splits' order wherever a step changes a
# value, so the rule must judge the tree the clamp leaves. Signs with the data (x0) and
# against it (x1, x2) make the clamp move leaves.
MONOTONE = [-1, 1, 1, 1]


def monotone_cases():
    names = [n for n in sorted(CASES) if n not in NOT_SWEPT | {"monotone_constraints"} and acts_on(n, "binary")]
    return [pytest.param(n, r, id=f"binary-monotone+{n}-lr{r:g}") for n in ["defaults"] + names
            for r in RATES["binary"]]


@pytest.mark.parametrize("name,rate", monotone_cases())
def test_monotone_signs_with_each_setting_descend(name, rate):
    settings, rounds, use_eval = ({}, 10, True) if name == "defaults" else settings_of(name, "binary")
    settings = {**settings, "monotone_constraints": MONOTONE}
    try:
        check_descent("binary", settings, rounds, use_eval, rate)
    except ValueError as e:
        # The settings that cannot keep the order are refused, naming both.
        refused = re.match(r"monotone_constraints cannot be combined with (\w+)", str(e))
        assert refused and refused.group(1) in settings, e


# The focal loss under the pairwise mix has no loss the rule reads exactly; the mix's
# logistic stand-in holds its steps (margins), on bagged or row-sampled trees too.
@pytest.mark.parametrize("sampling", [{}, {"bagging_temperature": 2.0}, {"subsample_rate": 0.6}],
                         ids=["plain", "bagged", "subsampled"])
@pytest.mark.parametrize("rate", RATES["binary"])
def test_the_focal_loss_under_the_pairwise_mix_keeps_its_margins(sampling, rate):
    settings = {"binary_focus_gamma": 3.4, "rank_mix_alpha": 0.6, **sampling}
    check_descent("binary", settings, 35, False, rate)


# Residual focus scales a row's gradient by up to residual_focus_max_scale; with the
# hessians left as they are, a leaf takes up to that many Newton steps. Regression has no
# damping, so those leaves take the descent test: every fit below the documented rate
# still descends its squared error (plain regression: the loss the fit is judged by).
@pytest.mark.parametrize("mode", ["raw", "none", "gradient_only", "equal", "curvature"])
@pytest.mark.parametrize("rate", sorted({0.3, 1.0, documented_rate_limits()["regression"]}))
def test_regression_under_residual_focus_descends(mode, rate):
    finite = np.nan_to_num(X[:, :5])
    y = 2.0 * finite[:, 0] - finite[:, 1] + np.random.default_rng(3).standard_t(2, size=len(X))
    model = tarvolt.TarvoltModel(task="regression", seed=1, max_depth=4, residual_focus_alpha=4.0,
                                 residual_focus_max_scale=8.0, residual_focus_hessian_mode=mode,
                                 cat_features=CAT_COLUMNS, learning_rate=rate)
    model.fit(X, y, 30)
    start = float(np.mean((y - model.predict_truncated(X, 0)) ** 2))
    for t in range(1, model.n_trees() + 1):
        now = float(np.mean((y - model.predict_truncated(X, t)) ** 2))
        assert now <= start * (1 + 1e-12), f"after {t} trees: {now / start:.4g} x its start"


def test_the_exempt_list_is_the_documented_one():
    assert documented_exemptions() == set(EXEMPT)


def test_the_documented_limits_cover_every_task():
    assert set(documented_rate_limits()) == {"regression", "poisson", "binary", "multiclass", "rank"}
