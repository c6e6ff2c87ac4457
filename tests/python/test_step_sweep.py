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
import inspect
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
    # Drawn last, so the rows and class labels above stay as they were: t(3) noise on
    # "regression", counts on "poisson".
    regression = f + rng.standard_t(3, size=m)
    poisson = rng.poisson(np.exp(0.5 * np.clip(f, -4.0, 4.0))).astype(float)
    ys = {"binary": binary, "multiclass": multiclass, "regression": regression, "poisson": poisson}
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
    sample_weight, class_weights = weights or (None, CLASS_WEIGHTS.get(task))
    kw = {"seed": 1, "max_depth": 4, "lambda_reg": 0.0, "cat_features": CAT_COLUMNS, **settings,
          "learning_rate": rate}
    if class_weights is not None:
        kw["class_weights"] = class_weights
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


def loss_of(task, settings, weights=None):
    """The training loss a fit on `task` descends, of its margins (predictions on
    "regression" and "poisson"): the class-weighted log loss, squared error (Huber under
    `huber_delta`), the Poisson deviance."""
    y = Y[task]
    if task in CLASS_WEIGHTS:
        smooth = settings.get("label_smooth", 0.0) if task == "multiclass" else 0.0
        return lambda m: weighted_log_loss(task, m, y, smooth, *(weights or ()))
    return lambda p: training_loss(task, p, y, settings.get("huber_delta", 0.0))


def margins_of(task, predictions):
    """The model's raw scores behind its predictions: "poisson" predicts exp(margin)."""
    p = np.asarray(predictions, dtype=np.float64)
    return np.log(p) if task == "poisson" else p


def check_descent(task, settings, rounds, use_eval, rate, weights=None):
    first, marks = stages(task, settings, rounds, use_eval, rate, weights)
    loss = loss_of(task, settings, weights)
    start = loss(first)
    assert math.isfinite(start), start
    largest = max(float(np.max(np.abs(margins_of(task, m)))) for _, m in marks)
    assert largest < 100.0, f"margins reach {largest:.4g}"
    if EXEMPT.keys() & settings.keys():
        return
    # Above the documented limit a round may overshoot; the fit must still end below its start.
    judged = marks if rate <= rate_limit(task, settings) else marks[-1:]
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


# The drawn sweep: every text of every option string alone, and pairs of settings drawn at
# random across all of the constructor's settings with values drawn off their defaults, as
# a user's search draws them. Its fits are small (the sweep's 300 rows, depth 4, at most
# DRAW_ROUNDS rounds) so that a thousand pairs a task stay cheap. Each draw's id names its
# settings, values and rate, so a failure can be rerun alone.
DRAWN_TASKS = ("binary", "multiclass", "regression", "poisson")
DRAW_PAIRS = 1000
DRAW_ROUNDS = 5
# Not drawn: the sweep's own axes, and a setting that only prints.
NOT_DRAWN = NOT_SWEPT | {"task", "verbose"}
DEFAULTS = {k: v.default for k, v in inspect.signature(tarvolt.TarvoltModel).parameters.items()}


def section_of(name):
    text = SETTINGS.read_text(encoding="utf-8")
    return text.split(f"### `{name}`", 1)[1].split("\n### ", 1)[0]


def documented_row_sample_rates():
    """The second table of the `learning_rate` section: (task, Huber delta, row sample) ->
    the largest rate at `lambda_reg` 0 and at 1."""
    kinds = {"`subsample_rate`": "subsample", "`use_bootstrap`": "bootstrap", "GOSS": "goss", "`honest`": "honest"}
    columns = (("regression", 0.0), ("regression", 1.0), ("poisson", 0.0))
    out = {}
    for line in section_of("learning_rate").splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        kind = next((k for label, k in kinds.items() if cells[0].startswith(label)), None)
        if kind is None or len(cells) != 4:
            continue
        for (task, delta), cell in zip(columns, cells[1:]):
            rates = [float(re.match(r"[0-9.]+", part.strip()).group()) for part in cell.split("/")]
            out[(task, delta, kind)] = tuple(rates)
    return out


def row_samples_of(settings):
    """The row samples a fit's trees grow on."""
    kinds = {"subsample": settings.get("subsample_rate", 1.0) < 1.0, "bootstrap": bool(settings.get("use_bootstrap")),
             "goss": settings.get("goss_top_rate", 0.0) > 0.0 or settings.get("goss_other_rate", 0.0) > 0.0,
             "honest": bool(settings.get("honest"))}
    return [k for k, on in kinds.items() if on]


LIMITS = documented_rate_limits()
ROW_SAMPLE_LIMITS = documented_row_sample_rates()


def rate_limit(task, settings):
    """The largest rate the docs give fits with these settings on `task`: the first table's,
    or on "regression" and "poisson" with trees grown on a row sample the least of the
    second table's for its samples (the column of `lambda_reg` 1 from there up)."""
    limit = LIMITS[task]
    if task in ("regression", "poisson"):
        delta = 1.0 if task == "regression" and settings.get("huber_delta", 0.0) > 0.0 else 0.0
        column = 1 if settings.get("lambda_reg", 0.0) >= 1.0 else 0
        limit = min([limit] + [ROW_SAMPLE_LIMITS[(task, delta, k)][column] for k in row_samples_of(settings)])
    return limit


def drawn_rates(task, settings):
    """0.3, 1 and the documented limit, those within the limit of a row-sampled fit on
    "regression" and "poisson"."""
    limit = rate_limit(task, settings)
    if limit == LIMITS[task]:
        return sorted({0.3, 1.0, limit})
    return sorted({r for r in (0.3, 1.0) if r <= limit} | {limit})


def documented_default_text(name):
    return re.search(r'Default "([^"]*)"', section_of(name)).group(1)


def option_texts():
    """Per option string: every text it accepts, read from the module's refusal of another."""
    out = {}
    for name, default in DEFAULTS.items():
        if name in NOT_DRAWN or default is not Ellipsis:
            continue
        try:
            tarvolt.TarvoltModel(task="regression", **{name: "?"}).fit(X[:20], Y["regression"][:20], 1)
        except (ValueError, TypeError) as e:
            found = re.search(r"must be one of (.*?)(?: \(any letter case\))? \(got", str(e))
            if found:
                out[name] = re.findall(r'"([^"]*)"', found.group(1))
    return out


TEXTS = option_texts()
DEFAULT_TEXTS = {name: documented_default_text(name) for name in TEXTS}


def draw_value(name, task, rng):
    """A value of `name` off its default: any other text of an option string; a number
    between a quarter of the way and twice as far from the default as its case's value (on
    the case value's side of 0); the case's value for a switch, a list or a seed."""
    if name in TEXTS:
        others = [t for t in TEXTS[name] if t != DEFAULT_TEXTS[name]]
        return others[rng.integers(len(others))]
    value = VALUES.get(name, CASES[name]).value_for(task)
    default = DEFAULTS[name]
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not isinstance(default, (int, float)):
        return value
    # A case's value of 0 is an end of the setting's range: draw up to it, not past.
    moved = default + rng.uniform(0.25, 2.0 if value != 0 else 1.0) * (value - default)
    if moved * value <= 0.0 and value != 0:
        # Past zero, where the case's value is not: most such settings refuse it.
        moved = rng.uniform(0.5, 1.0) * value
    if isinstance(value, int):
        moved = int(round(moved))
        return value if moved == default else moved
    return float(f"{moved:.3g}")


def drawn_settings(task, picks):
    """The settings, rounds and evaluation switch of the drawn (name, value) picks, each with
    its case's context (the partners it needs to act)."""
    settings, rounds, use_eval = {}, 1, False
    for name, value in picks:
        kw, r, ev = settings_of(name, task)
        settings.update(kw)
        rounds, use_eval = max(rounds, r), use_eval or ev
    settings.update(dict(picks))
    return settings, min(rounds, DRAW_ROUNDS), use_eval


def shown(value):
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, (list, tuple)):
        return ",".join(shown(v) for v in value)
    return str(value)


def draw_id(task, picks, rate, tag=""):
    return f"{task}{tag}-" + "+".join(f"{n}={shown(v)}" for n, v in picks) + f"-lr{rate:g}"


def drawable(task):
    return [n for n in sorted(CASES) if n not in NOT_DRAWN and acts_on(n, task)]


DRAWABLE = {task: drawable(task) for task in DRAWN_TASKS}


def text_cases():
    return [pytest.param(task, ((name, text),), rate, id=draw_id(task, ((name, text),), rate))
            for task in DRAWN_TASKS for name in sorted(TEXTS) if name in DRAWABLE[task] for text in TEXTS[name]
            for rate in drawn_rates(task, {})]


def pair_draws(task, count, seed, first=None):
    """`count` seeded pairs of drawn settings on `task` with a drawn rate, as (picks, rate);
    with `first`, the first of each pair is drawn from those names."""
    rng = np.random.default_rng([seed, DRAWN_TASKS.index(task)])
    names = DRAWABLE[task]
    out = []
    for _ in range(count):
        if first is None:
            a, b = (names[i] for i in rng.choice(len(names), size=2, replace=False))
        else:
            a = first[rng.integers(len(first))]
            b = names[rng.integers(len(names))]
            while b == a:
                b = names[rng.integers(len(names))]
        picks = ((a, draw_value(a, task, rng)), (b, draw_value(b, task, rng)))
        rates = drawn_rates(task, drawn_settings(task, picks)[0])
        out.append((picks, rates[rng.integers(len(rates))]))
    return out


def drawn_pair_cases():
    return [pytest.param(task, picks, rate, id=draw_id(task, picks, rate))
            for task in DRAWN_TASKS for picks, rate in pair_draws(task, DRAW_PAIRS, 1)]


def check_drawn(task, picks, rate, weights=None):
    settings, rounds, use_eval = drawn_settings(task, picks)
    try:
        check_descent(task, settings, rounds, use_eval, rate, weights)
    except ValueError as e:
        # A refused pair of settings is refused by a text that names one of them.
        assert any(name in str(e) for name in settings), e


@pytest.mark.parametrize("task,picks,rate", text_cases())
def test_every_option_text_descends(task, picks, rate, request):
    known(request)
    check_drawn(task, picks, rate)


@pytest.mark.parametrize("task,picks,rate", drawn_pair_cases())
def test_drawn_pairs_of_settings_descend(task, picks, rate, request):
    known(request)
    check_drawn(task, picks, rate)


# Class weights with row samples: a row sample that missed the few heavy rows, or drew them
# twice, weighs its rows unevenly. The heavy class's weight is drawn too, from 1 to 1e4.
ROW_SAMPLE_SETTINGS = ("subsample_rate", "use_bootstrap", "goss_top_rate", "goss_other_rate", "honest")
CLASS_WEIGHTED_DRAWS = 200


def class_weighted_row_sample_cases():
    out = []
    for task in SWEPT_TASKS:
        rng = np.random.default_rng([2, SWEPT_TASKS.index(task)])
        for picks, rate in pair_draws(task, CLASS_WEIGHTED_DRAWS, 2, first=ROW_SAMPLE_SETTINGS):
            heavy = float(f"{10.0 ** rng.uniform(0.0, 4.0):.3g}")
            weights = [1.0, heavy] + ([1.0] if task == "multiclass" else [])
            out.append(pytest.param(task, picks, rate, weights, id=draw_id(task, picks, rate, f"-cw{heavy:g}")))
    return out


@pytest.mark.parametrize("task,picks,rate,class_weights", class_weighted_row_sample_cases())
def test_class_weights_with_row_samples_descend(task, picks, rate, class_weights, request):
    known(request)
    check_drawn(task, picks, rate, (None, class_weights))


# Weights a rounding apart: a fit with one row's sample weight an ulp away from the rest
# moves its predictions by rounding only, whatever the settings: no route, floor or sample
# reads a weight exactly. The rows carry weights drawn from a log-normal. Under equal weights,
# while every row sits at the start score, two splits with the same counts on each side have
# the same gain in exact arithmetic, and rounding picks one; a class weight moved by an ulp
# moves every row of its class and so trades such ties (docs/settings.md, `class_weights`):
# neither is a promise a weight a rounding apart can be held to, and neither is drawn here.
ULP_DRAWS = 200
ULP_WEIGHTS = np.random.default_rng(4).lognormal(0.0, 0.5, len(X))


def ulp_cases():
    out = []
    for task in DRAWN_TASKS:
        if task == "multiclass":
            continue
        out += [pytest.param(task, picks, rate, id=draw_id(task, picks, rate, "-ulprow"))
                for picks, rate in pair_draws(task, ULP_DRAWS, 3)]
    return out


def predictions_of(task, settings, rounds, use_eval, rate, weights):
    return np.asarray(fit(task, settings, rounds, use_eval, rate, weights).predict(X), dtype=np.float64)


@pytest.mark.parametrize("task,picks,rate", ulp_cases())
def test_a_weight_an_ulp_away_moves_a_drawn_fit_by_rounding(task, picks, rate, request):
    known(request)
    settings, rounds, use_eval = drawn_settings(task, picks)
    classes = [1.0, 1.0] if task in CLASS_WEIGHTS else None
    moved = ULP_WEIGHTS.copy()
    moved[0] = np.nextafter(moved[0], np.inf)
    pair = ((ULP_WEIGHTS, classes), (moved, classes))
    try:
        base, other = (predictions_of(task, settings, rounds, use_eval, rate, w) for w in pair)
    except ValueError as e:
        assert any(name in str(e) for name in settings), e
        return
    gap = float(np.max(np.abs(other - base)))
    assert gap < 1e-9 * (1.0 + float(np.max(np.abs(base)))), f"predictions move by {gap:.4g}"


# What the drawn sweep finds today, each with its figure; strict, so a mend shows as a pass
# that must leave this list. Descent: pairs whose settings descend alone (or, where named,
# a drawn value alone) but rise or pass the margins' bound together. Rounding: one row's
# weight an ulp heavier moves a few fits past rounding, where two splits' gains tie (traced
# on the honest ones) or not traced.
DRAWN_KNOWN = {
    "binary-adaptive_cat_lookup_smooth=True+cfe_demote_min_card=33-lr1.1":
        "margins reach 126.8 (each setting alone descends)",
    "binary-main_effect_interval=2+adaptive_cat_lookup_smooth=True-lr1":
        "margins reach 100.4 (each setting alone descends)",
    "binary-cyclic_features=True+adaptive_leaf_experts=True-lr1":
        "margins reach 138.3 (each setting alone descends)",
    "binary-adaptive_leaf_experts=True+max_depth=1-lr1.1":
        "margins reach 110.9 (each setting alone descends)",
    "binary-leaf_adaptive_blend_kappa=1.43+adaptive_leaf_experts=True-lr1.1":
        "margins reach 100.7 (each setting alone descends)",
    "binary-split_contrast_penalty=1.7+adaptive_cat_lookup_smooth=True-lr1.1":
        "margins reach 107 (each setting alone descends)",
    "multiclass-multiclass_coupled_leaves=True+leaf_linear=True-lr1":
        "after a fit of 3 rounds: training loss 1 x its start (each setting alone descends)",
    "regression-expert_min_leaf=51+max_interaction_features=1-lr1.75":
        "after 5 trees: training loss 1.048 x its start (each setting alone descends)",
    "regression-expert_leaf_admission=True+colsample_bytree=0.514-lr1.75":
        "after 5 trees: training loss 1.036 x its start (each setting alone descends)",
    "regression-adaptive_root_anchor=True+honest_fraction=0.134-lr1.5":
        "after 4 trees: training loss 1.049 x its start (honest_fraction 0.134 alone: the same)",
    "poisson-bagging_temperature=0.977+main_effect_depth=3-lr3":
        "after 1 trees: training loss 1.01 x its start (each setting alone descends)",
    "poisson-main_effect_interval=1+honest_fraction=0.105-lr1":
        "after 1 trees: training loss 1.046 x its start (each setting alone descends)",
    "poisson-honest_fraction=0.344+colsample_bytree=0.473-lr2.5":
        "after 1 trees: training loss 1.013 x its start (each setting alone descends)",
    "poisson-refine_every=5+adaptive_leaf_experts=True-lr3":
        "after a fit of 5 rounds: training loss 1.113 x its start (each setting alone descends)",
    "poisson-n_trees_per_round=2+dart_rate=0.469-lr3":
        "after a fit of 2 rounds: training loss 1.563 x its start (each setting alone descends)",
    "poisson-main_effect_interval=1+bagging_temperature=0.588-lr3":
        "after 1 trees: training loss 1.059 x its start (each setting alone descends)",
    "poisson-grad_momentum=0.782+split_contrast_penalty=1.63-lr3":
        "after 2 trees: training loss 1.082 x its start (grad_momentum 0.782 alone: 1.217)",
    "binary-ulprow-honest=True+leaf_sibling_smooth=0.175-lr1":
        "one row's weight an ulp heavier moves the predictions by 3.96 (honest: two splits part the growth rows alike and the honest rows differently; rounding picks one)",
    "binary-ulprow-rank_mix_alpha=0.767+newton_decrement_cap=0.602-lr1":
        "one row's weight an ulp heavier moves the predictions by 1.334",
    "binary-ulprow-max_cat_bins=6+honest_arbitration=True-lr0.3":
        "one row's weight an ulp heavier moves the predictions by 0.6378 (honest: two splits part the growth rows alike and the honest rows differently; rounding picks one)",
    "binary-ulprow-honest_arbitration=True+max_interaction_features=9-lr1.1":
        "one row's weight an ulp heavier moves the predictions by 6.834 (honest: two splits part the growth rows alike and the honest rows differently; rounding picks one)",
    "binary-ulprow-honest=True+cfe_max_quads=4-lr1":
        "one row's weight an ulp heavier moves the predictions by 4.434 (honest: two splits part the growth rows alike and the honest rows differently; rounding picks one)",
    "poisson-ulprow-n_leaf_splits=2+bagging_temperature=0.378-lr3":
        "one row's weight an ulp heavier moves the predictions by 0.1368",
    "poisson-ulprow-adam_beta2=0.921+n_leaf_splits=2-lr3":
        "one row's weight an ulp heavier moves the predictions by 0.253",
    "poisson-ulprow-adaptive_cat_lookup_smooth=True+feature_view_groups=0,1,1,2,2,0-lr3":
        "one row's weight an ulp heavier moves the predictions by 1.608",
    "poisson-ulprow-cyclic_partner_features=True+soft_predict_bandwidth=0.678-lr1":
        "one row's weight an ulp heavier moves the predictions by 9.96e-06",
    "poisson-ulprow-goss_other_rate=0.157+leaf_linear=True-lr1.5":
        "one row's weight an ulp heavier moves the predictions by 5.028",
    "poisson-ulprow-cyclic_partner_min_pressure_ratio=0.83+n_leaf_splits=1-lr0.3":
        "one row's weight an ulp heavier moves the predictions by 0.09012",
}
KNOWN.update(DRAWN_KNOWN)


# A known case is named by its id: one that no longer names a swept case (a setting added
# to the constructor reshuffles the draws) would never run, and its fault would leave the
# list unseen. The option texts come from the module's refusal: a change of its wording
# must not empty the sweep of them.
def test_every_known_case_is_swept():
    ids = {p.id for cases in (single_cases(), pair_cases(), text_cases(), drawn_pair_cases(),
                              class_weighted_row_sample_cases(), ulp_cases()) for p in cases}
    assert not set(KNOWN) - ids, sorted(set(KNOWN) - ids)


def test_option_texts_are_read_from_the_module():
    assert {"grow_policy", "split_criterion"} <= TEXTS.keys(), TEXTS
    assert all(len(texts) >= 2 for texts in TEXTS.values()), TEXTS
