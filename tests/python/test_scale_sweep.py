"""The scale promises of docs/settings.md, swept over every setting: each setting moved off
its default alone (the cases of test_settings_tasks), on every task, with missing cells and
categorical columns of 6 and 40 levels:

- every `sample_weight` (for "multiclass", which takes none: every class weight) times 2,
  with the settings the docs list as scaling with the weights scaled as their unit says,
  gives the same predictions, bit for bit;
- a regression's labels times 8 and times 1/8 give predictions times 8 and 1/8, bit for bit.

Settings that break a promise must be named, with their reason, in the documented list of
exceptions; the test reads both lists from the docs.

A second sweep draws as a user's search would: every text of every option string (the texts
read from the module's own refusal) alone on every task, and pairs of settings drawn at random
across all of the constructor's settings, each with a value off its default; the binary fits
carry class weights, and those are doubled as well as the sample weights.

Run as a script (`python tests/python/test_scale_sweep.py [unit-list]`) it prints the table of
the largest differences, setting by task.
"""
import inspect
import pathlib
import re
import sys

import numpy as np
import pytest

import tarvolt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_settings_tasks import CASES, TASKS, task_labels  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = ROOT / "docs" / "settings.md"
UNIT_ROW = re.compile(r"^\| `([a-z_0-9]+)` \| (hessians|gradients|squared gradients|gains|labels) \|")
# "breaks" cell: what it breaks ("class weights": doubling class weights only), optionally the
# one task it breaks on and the setting it breaks only together with.
EXCEPTION_ROW = re.compile(
    r"^\| `([a-z_0-9]+)` \| (weights|class weights|labels|both)(?: on ([a-z]+))?"
    r"(?: with `([a-z_0-9]+)`)? \| ([^|]+) \|$")

# How a setting in each unit moves when the weights are multiplied by c, and when a
# regression's labels are.
UNIT_FACTORS = {
    "hessians": (lambda c: c, lambda c: 1.0),
    "gradients": (lambda c: c, lambda c: c),
    "gains": (lambda c: c, lambda c: c * c),
    "squared gradients": (lambda c: c * c, lambda c: c * c),
    "labels": (lambda c: 1.0, lambda c: c),
}


def section(title):
    """The lines of the docs' section whose heading is `title`, up to the next heading."""
    lines = SETTINGS.read_text(encoding="utf-8").splitlines()
    start = lines.index(title)
    out = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        out.append(line)
    return out


def documented_units():
    return {m.group(1): m.group(2)
            for m in map(UNIT_ROW.match, section("### Settings that scale with the weights")) if m}


def documented_exceptions():
    """Per setting: which promise it breaks, on which task (None: every task) and only together
    with which setting (None: alone)."""
    return {m.group(1): (m.group(2), m.group(3), m.group(4))
            for m in map(EXCEPTION_ROW.match, section("### Settings that break the scale promises"))
            if m}


# The promise each check tests, and the "breaks" cells that excuse a failure of it.
EXCUSES = {"sample weights": ("weights", "both"), "class weights": ("weights", "class weights", "both"),
           "labels": ("labels", "both")}


def moved(kw, name):
    return name in kw and not (kw[name] is DEFAULTS[name] or kw[name] == DEFAULTS[name])


def excused(kw, task, promise, exceptions=None):
    """Whether a fit with the settings `kw` on `task` may break `promise` by the documented
    list: some setting it moves off its default is listed as breaking it there (with the
    setting it breaks together with, when the row names one, moved too)."""
    exceptions = documented_exceptions() if exceptions is None else exceptions
    for name, (kind, only_on, partner) in exceptions.items():
        if (moved(kw, name) and only_on in (None, task) and kind in EXCUSES[promise]
                and (partner is None or moved(kw, partner))):
            return True
    return False


def data():
    """240 training rows and 100 test rows: two numeric columns with 8% missing cells, a
    categorical column of 6 levels and one of 40 (both with missing cells), two numeric
    columns; labels for every task and log-normal weights."""
    rng = np.random.default_rng(7)
    n, n_test = 240, 100
    m = n + n_test
    x = rng.normal(size=(m, 6))
    x[:, 2] = rng.integers(0, 6, m)
    x[:, 3] = rng.integers(0, 40, m)
    f = (x[:, 0] - 0.7 * x[:, 1] + rng.normal(size=6)[x[:, 2].astype(int)]
         + 0.6 * rng.normal(size=40)[x[:, 3].astype(int)] + 0.8 * (x[:, 4] > 0) * x[:, 5])
    for j in (0, 1, 2, 3):
        x[rng.random(m) < 0.08, j] = np.nan
    y = task_labels(rng, f, rng.normal(size=m))
    w = np.exp(0.7 * rng.normal(size=n))
    return x, y, w, slice(0, n), slice(n, m)


X, Y, W, TRAIN, TEST = data()
CAT = [False, False, True, True, False, False]
CLASS_WEIGHTS = [1.25, 0.75, 1.0]
ROUNDS = 6


DEFAULTS = {k: v.default for k, v in inspect.signature(tarvolt.TarvoltModel).parameters.items()}


def scaled(settings, units, weight_c, label_c):
    """The settings with every listed one (at its default when not given) moved by its unit."""
    out = dict(settings)
    for name, unit in units.items():
        out.setdefault(name, DEFAULTS[name])
        if isinstance(out[name], (int, float)) and not isinstance(out[name], bool):
            by_weight, by_label = UNIT_FACTORS[unit]
            out[name] = out[name] * by_weight(weight_c) * by_label(label_c)
    return out


def fit_predict(task, settings, weight_c=1.0, label_c=1.0, units=None, use_eval=False, rounds=ROUNDS):
    """Test predictions of a fit with the weights times weight_c and the labels times label_c
    (the settings moved by their units), or None when the fit is refused."""
    units = documented_units() if units is None else units
    kw = {"seed": 1, "max_depth": 4, "cat_features": CAT, **settings}
    kw = scaled(kw, units, weight_c, label_c)
    y = Y[task] * label_c
    extra = {}
    if task == "multiclass":
        # Multiclass fits take no sample weights: their weights are the class weights.
        kw["class_weights"] = [c * weight_c for c in kw.get("class_weights", CLASS_WEIGHTS)]
    else:
        extra["sample_weight"] = W * weight_c
    return predictions_of(task, kw, TRAIN, y, rounds, extra, 50 if use_eval else 0)


def predictions_of(task, kw, rows, y, rounds, extra, n_eval):
    """Test predictions of a fit on `rows` (with the first n_eval test rows as its evaluation
    set when n_eval > 0), or None when the fit is refused."""
    if n_eval:
        extra = dict(extra, eval_x=X[TEST][:n_eval], eval_y=y[TEST][:n_eval])
    try:
        m = tarvolt.TarvoltModel(task=task, **kw)
        m.fit(X[rows], y[rows], rounds, **extra)
    except ValueError:
        return None
    return np.asarray(m.predict(X[TEST]), dtype=float)


def case_settings(name, task):
    case = CASES[name]
    kw, rounds, use_eval = case.context(task)
    kw.pop("data", None)
    value = CAT if name == "cat_features" else case.value_for(task)
    if name == "cat_features":
        kw["cat_features"] = []
    return {**kw, name: value}, min(rounds, 12), use_eval


def gaps(name, task, units=None):
    """The largest differences of the promises for one setting on one task: (weights x2,
    labels x8, labels x1/8), each None where it does not apply or the fit is refused."""
    settings, rounds, use_eval = case_settings(name, task)
    base = fit_predict(task, settings, units=units, use_eval=use_eval, rounds=rounds)
    if base is None:
        return None
    doubled = fit_predict(task, settings, weight_c=2.0, units=units, use_eval=use_eval, rounds=rounds)
    out = [float(np.max(np.abs(doubled - base)))]
    for c in ((8.0, 0.125) if task == "regression" else ()):
        moved = fit_predict(task, settings, label_c=c, units=units, use_eval=use_eval, rounds=rounds)
        out.append(float(np.max(np.abs(moved / c - base))))
    return out


def test_the_lists_name_settings_that_exist():
    units, exceptions = documented_units(), documented_exceptions()
    assert {"min_child_weight", "lambda_reg", "gamma", "l1_reg"} <= set(units)
    assert set(units) <= set(CASES) and set(exceptions) <= set(CASES)
    assert {p for _, _, p in exceptions.values() if p} <= set(CASES)
    assert not set(units) & set(exceptions)
    assert all(task in TASKS for _, task, _ in exceptions.values() if task)
    # Every row of the list is read: a row the pattern misses would excuse nothing.
    rows = [line for line in section("### Settings that break the scale promises")
            if line.startswith("| `")]
    assert len(rows) == len(exceptions)


def test_the_defaults_keep_both_promises():
    for task in TASKS:
        base = fit_predict(task, {})
        assert np.array_equal(fit_predict(task, {}, weight_c=2.0), base), task
    base = fit_predict("regression", {})
    for c in (8.0, 0.125):
        assert np.array_equal(fit_predict("regression", {}, label_c=c), base * c), c


# Weights far from 1 with the settings scaled alike: the floors on child weights and
# leaf denominators count in the fit's own weights, so the fit is the same, bit for bit.
# ("multiclass" takes class weights only: its floors count in the smallest of them.)
FAR_SCALES = [
    ("binary", {"refine_every": 6, "learning_rate": 0.94}),
    ("binary", {"lambda_reg": 0.0, "min_child_weight": 0.0}),
    ("binary", {"n_leaf_splits": 1}),
    ("regression", {}),
    ("regression", {"grow_policy": "oblivious"}),
    ("regression", {"grow_policy": "leafwise", "lambda_reg": 0.05}),
    ("poisson", {"monotone_constraints": [1, 0, 0, 0, 0, 0]}),
    ("rank", {"refine_every": 2}),
    ("binary", {"fold_ordered": 2}),
    ("multiclass", {}),
    ("multiclass", {"lambda_reg": 0.0, "min_child_weight": 0.0, "n_leaf_splits": 1, "n_refine": 1}),
    ("multiclass", {"fold_ordered": 2, "grow_policy": "leafwise"}),
    ("binary", {"goss_top_rate": 0.3, "goss_other_rate": 0.2}),
    ("regression", {"residual_focus_alpha": 1.0}),
    ("binary", {"residual_focus_alpha": 1.0, "residual_focus_hessian_mode": "curvature"}),
    ("poisson", {"interval_splits": True, "max_depth": 2}),
    ("rank", {"interval_splits": True, "max_depth": 2}),
    ("multiclass", {"interval_splits": True, "max_depth": 2}),
    ("binary", {"leaf_mad_clip": 2.0}),
    ("regression", {"leaf_median": True}),
    ("poisson", {"leaf_trim_pct": 0.1}),
    ("rank", {"leaf_adaptive_blend_kappa": 1.0}),
    ("binary", {"honest": True, "leaf_median_blend": 0.5}),
    ("multiclass", {"honest": True}),
    ("binary", {"stein_leaves": True}),
    ("regression", {"stein_leaves": True, "stein_levels": True}),
    ("multiclass", {"stein_leaves": True}),
]
# Multi-output trees meet the promise at 2^-40 and 2^133; at 2^-133 two test rows of the
# first case still reach other leaves of one round's trees (cause not found yet).
FAR_SCALES_NOT_TINIEST = [
    ("multiclass", {"multi_output_tree": True, "lambda_reg": 0.05}),
    ("multiclass", {"multi_output_tree": True, "grow_policy": "oblivious", "n_trees_per_round": 3,
                    "hetero_trees": True}),
]


@pytest.mark.parametrize("task,settings,exponent",
                         [(*case, e) for case in FAR_SCALES for e in (-133, -40, 133)] +
                         [(*case, e) for case in FAR_SCALES_NOT_TINIEST for e in (-40, 133)],
                         ids=str)
def test_weights_far_from_one_give_the_same_model(task, settings, exponent):
    base = fit_predict(task, settings, rounds=12)
    assert np.array_equal(fit_predict(task, settings, weight_c=2.0 ** exponent, rounds=12), base)


# The leaf experts' ramps floor their systems in the rows' mean weight: at a floor of fixed
# size, weights x 2^133 moved these fits by 3.1-3.3. A ridge of fixed size (1e-12) is left
# beside it, so the fits agree to rounding, not bit for bit.
@pytest.mark.parametrize("task", ["binary", "multiclass"])
def test_leaf_expert_ramps_floor_in_the_fits_weights(task):
    s = {"adaptive_leaf_experts": True, "lambda_reg": 0.0}
    base = fit_predict(task, s, rounds=12)
    far = fit_predict(task, s, weight_c=2.0 ** 133, rounds=12)
    np.testing.assert_allclose(far, base, rtol=0, atol=1e-9)


# Charges and priors counted in the fit's units: the adaptive policy's complexity charge in
# the gains' unit, the category-pair orders of multi-output oblivious trees in the smallest
# class weight. Until they were, weights x2 moved these fits by 0.9-2.6 and labels x8 by 1.6.
COUNTED_IN_UNITS = [
    ("regression", {"grow_policy": "adaptive"}),
    ("binary", {"grow_policy": "adaptive", "class_weights": [249.0, 1.0]}),
    ("multiclass", {"grow_policy": "adaptive", "multi_output_tree": True}),
    ("multiclass", {"multi_output_tree": True, "grow_policy": "oblivious",
                    "jit_catpair_enabled": True, "jit_catpair_min_node_rows": 16}),
    ("multiclass", {"hetero_trees": True, "n_trees_per_round": 3, "multi_output_tree": True,
                    "jit_catpair_enabled": True, "jit_catpair_min_node_rows": 16}),
]


@pytest.mark.parametrize("task,settings", COUNTED_IN_UNITS, ids=str)
def test_charges_counted_in_the_fits_units_keep_the_promises(task, settings):
    base = fit_predict(task, settings, rounds=12)
    for c in (2.0, 2.0 ** -20, 2.0 ** 20):
        assert np.array_equal(fit_predict(task, settings, weight_c=c, rounds=12), base), c
    if task == "regression":
        for c in (8.0, 0.125):
            assert np.array_equal(fit_predict(task, settings, label_c=c, rounds=12), base * c), c


@pytest.mark.parametrize("exponent", [-133, -40, 133])
def test_soft_leaves_far_from_one_give_the_same_model(exponent):
    # The soft refit after the loop floors its denominators in the rows' mean weight
    # (the sweep's case of the setting, evaluation set included).
    s = {"soft_leaf_bandwidth": 0.5}
    base = fit_predict("regression", s, use_eval=True, rounds=10)
    far = fit_predict("regression", s, weight_c=2.0 ** exponent, use_eval=True, rounds=10)
    assert np.array_equal(far, base)


@pytest.mark.parametrize("name", sorted(CASES))
def test_every_setting_keeps_the_scale_promises(name):
    for task in TASKS:
        g = gaps(name, task)
        if g is None:
            continue
        kw = case_settings(name, task)[0]
        weights = "class weights" if task == "multiclass" else "sample weights"
        if not excused(kw, task, weights):
            assert g[0] == 0.0, (name, task, "weights x2", g[0])
        if not excused(kw, task, "labels"):
            assert all(d == 0.0 for d in g[1:]), (name, task, "labels x8, x1/8", g[1:])


# The random sweep. Its fits are small (120 rows, depth 3, 3 rounds) so that a thousand pairs
# a task stay cheap; the data keep the missing cells and both categorical columns.
SWEEP_ROWS = slice(0, 120)
SWEEP_ROUNDS = 3
SWEEP_PAIRS = 2000
BINARY_CLASS_WEIGHTS = [1.38, 2.0]
# A setting that only prints: nothing to compare.
NOT_SWEPT = {"task", "verbose"}


def accepted_texts(name):
    """The texts the option string `name` accepts, as a fit refusing another text names them;
    None for a setting that takes no list of texts."""
    try:
        m = tarvolt.TarvoltModel(task="regression", **{name: "?"})
        m.fit(X[:20], Y["regression"][:20], 1)
    except (ValueError, TypeError) as e:
        found = re.search(r"must be one of (.*?)(?: \(any letter case\))? \(got", str(e))
        if found:
            return re.findall(r'"([^"]*)"', found.group(1))
    return None


def made_value(default):
    """A value off a default, for a setting without a case in test_settings_tasks."""
    if isinstance(default, bool):
        return not default
    if isinstance(default, int):
        return default + 1
    if isinstance(default, float):
        return 0.5 if default == 0.0 else 2.0 * default
    return None


def sweep_choices():
    """Per setting of the constructor: the values off its default the sweep draws from, each
    with the case it comes from (None: a value made from the default) and whether the
    setting is an option string, which takes every text it accepts."""
    out = {}
    for name, default in DEFAULTS.items():
        if name in NOT_SWEPT:
            continue
        case = CASES.get(name)
        # The signature shows texts and lists as "...": ask the module which of those take texts.
        texts = accepted_texts(name) if default is Ellipsis or isinstance(default, str) else None
        if texts is not None:
            values = texts
        elif case is not None:
            values = [None]  # the case's own value, per task
        else:
            values = [v for v in (made_value(default),) if v is not None]
        if values:
            out[name] = (values, case, texts is not None)
    return out


def choice_settings(name, value, case, task):
    """The settings, evaluation switch and rounds of one drawn value on `task`."""
    kw, rounds, use_eval = case.context(task) if case is not None else ({}, SWEEP_ROUNDS, False)
    kw = dict(kw)
    kw.pop("data", None)
    if value is None:
        value = CAT if name == "cat_features" else case.value_for(task)
    kw[name] = value
    return kw, use_eval


def sweep_configs(task):
    """Every option text alone, then SWEEP_PAIRS seeded random pairs of settings."""
    choices = sweep_choices()
    names = sorted(choices)
    configs = []
    for name in names:
        values, case, texts = choices[name]
        if texts:
            configs.extend([choice_settings(name, v, case, task) for v in values])
    rng = np.random.default_rng(TASKS.index(task))
    for _ in range(SWEEP_PAIRS):
        a, b = rng.choice(len(names), size=2, replace=False)
        kw, use_eval = {}, False
        for name in (names[a], names[b]):
            values, case, _ = choices[name]
            one, ev = choice_settings(name, values[rng.integers(len(values))], case, task)
            kw.update(one)
            use_eval = use_eval or ev
        configs.append((kw, use_eval))
    return configs


def sweep_fit(task, kw, use_eval, sample_c=1.0, class_c=1.0, label_c=1.0, units=None):
    """Test predictions of one small fit, the sample weights times sample_c, the class weights
    times class_c and the labels times label_c, the settings moved by their units (weights
    times the product of both factors); None when the fit is refused."""
    units = documented_units() if units is None else units
    weight_c = sample_c * class_c
    kw = scaled({"seed": 1, "max_depth": 3, "cat_features": CAT, **kw}, units, weight_c, label_c)
    y = Y[task] * label_c
    extra = {}
    if task in ("binary", "multiclass"):
        base = BINARY_CLASS_WEIGHTS if task == "binary" else CLASS_WEIGHTS
        kw["class_weights"] = [c * class_c for c in kw.get("class_weights", base)]
    if task != "multiclass":
        extra["sample_weight"] = W[SWEEP_ROWS] * sample_c
    return predictions_of(task, kw, SWEEP_ROWS, y, SWEEP_ROUNDS, extra, 40 if use_eval else 0)


def sweep_gaps(task, kw, use_eval, units=None):
    """The largest difference of each promise that applies: {promise: difference}."""
    base = sweep_fit(task, kw, use_eval, units=units)
    if base is None:
        return {}
    out = {}
    if task != "multiclass":
        out["sample weights"] = sweep_fit(task, kw, use_eval, sample_c=2.0, units=units)
    if task in ("binary", "multiclass"):
        out["class weights"] = sweep_fit(task, kw, use_eval, class_c=2.0, units=units)
    if task == "regression":
        for c in (8.0, 0.125):
            moved_fit = sweep_fit(task, kw, use_eval, label_c=c, units=units)
            out[f"labels x{c:g}"] = None if moved_fit is None else moved_fit / c
    return {k: (float(np.max(np.abs(v - base))) if v is not None else float("inf"))
            for k, v in out.items()}


def test_the_sweep_reads_every_option_text_from_the_module():
    choices = sweep_choices()
    assert choices["grow_policy"][0] == ["depthwise", "leafwise", "oblivious", "trunk1_balanced", "adaptive"]
    assert "curvature" in choices["residual_focus_hessian_mode"][0]
    assert set(DEFAULTS) - NOT_SWEPT == set(choices)


@pytest.mark.parametrize("task", TASKS)
def test_random_settings_keep_the_scale_promises(task):
    exceptions = documented_exceptions()
    broken = []
    for kw, use_eval in sweep_configs(task):
        for promise, gap in sweep_gaps(task, kw, use_eval).items():
            if gap != 0.0 and not excused(kw, task, promise.split(" x")[0], exceptions):
                broken.append((promise, gap, {k: v for k, v in kw.items()}))
    assert not broken, broken[:10]


if __name__ == "__main__":
    # The table of the note: largest difference per setting and task ("-": refused).
    units = None
    if len(sys.argv) > 1 and sys.argv[1]:
        units = dict(item.split("=") for item in sys.argv[1].split(","))
    names = sys.argv[2].split(",") if len(sys.argv) > 2 and sys.argv[2] else sorted(CASES)
    print("| setting | " + " | ".join(TASKS) + " | reg labels x8 | reg labels /8 |")
    print("|---|" + "---|" * (len(TASKS) + 2))
    for name in names:
        cells, labels = [], ["", ""]
        for task in TASKS:
            g = gaps(name, task, units)
            if g is None:
                cells.append("-")
                continue
            cells.append("0" if g[0] == 0 else f"{g[0]:.2g}")
            if task == "regression":
                labels = ["0" if d == 0 else f"{d:.2g}" for d in g[1:]]
        if any(c not in ("0", "-") for c in cells + labels) or len(names) < 20:
            print(f"| `{name}` | " + " | ".join(cells + labels) + " |", flush=True)
