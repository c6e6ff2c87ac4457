"""The scale promises of docs/settings.md, swept over every setting: each setting moved off
its default alone (the cases of test_settings_tasks), on every task, with missing cells and
categorical columns of 6 and 40 levels:

- every `sample_weight` (for "multiclass", which takes none: every class weight) times 2,
  with the settings the docs list as scaling with the weights scaled as their unit says,
  gives the same predictions, bit for bit;
- a regression's labels times 8 and times 1/8 give predictions times 8 and 1/8, bit for bit.

Settings that break a promise must be named, with their reason, in the documented list of
exceptions; the test reads both lists from the docs.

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
EXCEPTION_ROW = re.compile(
    r"^\| `([a-z_0-9]+)` \| (weights|labels|both)(?: on ([a-z]+))? \| ([^|]+) \|$")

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
    """Per setting: which promise it breaks and on which task (None: every task)."""
    return {m.group(1): (m.group(2), m.group(3))
            for m in map(EXCEPTION_ROW.match, section("### Settings that break the scale promises"))
            if m}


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
    if use_eval:
        extra.update(eval_x=X[TEST][:50], eval_y=y[TEST][:50])
    try:
        m = tarvolt.TarvoltModel(task=task, **kw)
        m.fit(X[TRAIN], y[TRAIN], rounds, **extra)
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
    assert not set(units) & set(exceptions)
    assert all(task in TASKS for _, task in exceptions.values() if task)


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
    kind, only_on = documented_exceptions().get(name, (None, None))
    for task in TASKS:
        g = gaps(name, task)
        if g is None:
            continue
        broken = kind if only_on in (None, task) else None
        if broken not in ("weights", "both"):
            assert g[0] == 0.0, (name, task, "weights x2", g[0])
        if broken not in ("labels", "both"):
            assert all(d == 0.0 for d in g[1:]), (name, task, "labels x8, x1/8", g[1:])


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
