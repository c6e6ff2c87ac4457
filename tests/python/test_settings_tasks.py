"""The "acts on" column of docs/settings.md tells the truth: for every setting and every
task, a small fit with the setting moved off its default (its needs met) changes the
model on the tasks the column names and leaves it bit-identical on the others.

Cell grammar: "all", "all but multiclass" or a comma list of tasks, optionally followed
by "; " and a note. A case that needs a task-specific context (`on`) must have that task
named in the note ("multiclass: with multi_output_tree"); a task whose fit refuses the
setting must be named as "<task>: ValueError"; a note holding "only when" marks a
setting whose effect depends on the data: it is only required to leave the unnamed tasks
alone.
"""
import pathlib
import re

import numpy as np
import pytest

import tarvolt

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = ROOT / "docs" / "settings.md"
TASKS = ("regression", "poisson", "binary", "rank", "multiclass")
INDEX_ROW = re.compile(r"^\| \d+ \| `([a-z_0-9]+)` \| [^|]+ \| [^|]+ \| ([^|]+) \|$")


def documented_cells():
    cells = {}
    for line in SETTINGS.read_text(encoding="utf-8").splitlines():
        m = INDEX_ROW.match(line)
        if m:
            cells[m.group(1)] = m.group(2).strip()
    return cells


def parse_cell(cell):
    tasks, _, note = cell.partition("; ")
    if tasks == "all":
        named = set(TASKS)
    elif tasks == "all but multiclass":
        named = set(TASKS) - {"multiclass"}
    else:
        named = {t.strip() for t in tasks.split(",")}
        assert named <= set(TASKS), cell
    return named, note


def task_labels(rng, f, noise):
    """Labels of every task from a signal f and a noise draw of the same length."""
    return {
        "regression": f + 0.5 * noise,
        "poisson": rng.poisson(np.exp(0.3 * np.clip(f, -4, 4))).astype(float),
        "binary": (f + noise > 0).astype(float),
        "rank": (f + noise > 0).astype(float),
        "multiclass": np.digitize(f + noise, np.quantile(f + noise, [1 / 3, 2 / 3])).astype(float),
    }


def fixture(kind, seed=0):
    """Training, evaluation and test rows with labels for every task. "num": six
    numeric columns (one with missing values, one with a band effect); "cat": two
    numeric and four categorical columns (12, 40, 5 and 8 levels, the last two
    interacting); "noisy": numeric rows with heavy label noise. Below 256 training rows,
    so the plain depthwise grower runs (see the Tree growth section)."""
    rng = np.random.default_rng(seed)
    n, n_eval, n_test = (500, 150, 100) if kind == "noisy" else (240, 100, 100)
    m = n + n_eval + n_test
    x = rng.normal(size=(m, 6))
    f = 2.0 * x[:, 0] - x[:, 1] + 0.8 * (x[:, 2] > 0) * x[:, 3] + 1.5 * (np.abs(x[:, 4]) < 0.5)
    cat = []
    if kind == "cat":
        codes = [rng.integers(0, k, m) for k in (12, 40, 5, 8)]
        for j, c in enumerate(codes):
            x[:, 2 + j] = c
        f = 1.2 * x[:, 0] - x[:, 1] + rng.normal(size=12)[codes[0]] + 0.7 * rng.normal(size=40)[codes[1]]
        f = f + rng.normal(size=(5, 8))[codes[2], codes[3]]
        cat = [False, False, True, True, True, True]
    else:
        x[rng.random(m) < 0.05, 5] = np.nan
    noise = rng.normal(size=m) * (2.0 if kind == "noisy" else 1.0)
    return x, task_labels(rng, f, noise), cat, (slice(0, n), slice(n, n + n_eval), slice(n + n_eval, m))


FIXTURES = {k: fixture(k) for k in ("num", "cat", "noisy")}


class Case:
    def __init__(self, value, data="num", rounds=10, use_eval=True, on=None, effect="model", **with_):
        self.value, self.data, self.rounds, self.use_eval = value, data, rounds, use_eval
        self.on, self.effect, self.with_ = on or {}, effect, with_

    def context(self, task):
        """Settings, round count and evaluation switch of the fits on `task`."""
        kw = {**self.with_, **self.on.get(task, {})}
        rounds = kw.pop("rounds", self.rounds)
        use_eval = kw.pop("use_eval", self.use_eval)
        return kw, rounds, use_eval

    def value_for(self, task):
        return self.value(task) if callable(self.value) else self.value


BAND = dict(learning_rate=1.0, max_depth=6)
CFE = dict(data="cat", cat_fold_evidence=True)
CORRECTIVE = dict(data="noisy", rounds=40, use_eval=False, corrective_audit_fraction=0.25)
CYCLIC = dict(cyclic_features=True)
FOCUS = dict(residual_focus_alpha=1.0)
PAIRS = dict(data="cat", jit_catpair_enabled=True, jit_catpair_min_node_rows=16)
MULTI_OUTPUT = {"multiclass": dict(multi_output_tree=True)}

CASES = {
    "learning_rate": Case(0.1),
    "max_depth": Case(2),
    "subsample_rate": Case(0.7),
    "base_score": Case(0.5),
    "vertical_init": Case(True),
    "vertical_init_cycles": Case(3, vertical_init=True),
    "lambda_reg": Case(5.0),
    "gamma": Case(0.5),
    "min_child_weight": Case(10.0),
    "colsample_bytree": Case(0.5),
    "num_bins": Case(8),
    "seed": Case(2, subsample_rate=0.7),
    "grow_policy": Case("leafwise"),
    "max_leaves": Case(5, grow_policy="leafwise"),
    "n_refine": Case(1),
    "n_leaf_splits": Case(1),
    "refine_every": Case(3),
    "early_stopping_rounds": Case(2, rounds=40),
    "eval_metric": Case("auc"),
    "verbose": Case(1, effect="prints"),
    "l1_reg": Case(1.0, on={"multiclass": dict(grow_policy="leafwise")}),
    "refine_alpha": Case(0.5, refine_every=3),
    "honest": Case(True),
    "honest_fraction": Case(0.3, honest=True),
    "honest_arbitration": Case(True, honest=True),
    "feature_gain_prior": Case([3.0, 1.0, 1.0, 1.0, 1.0, 1.0]),
    "thermal": Case(1.0),
    "stein_leaves": Case(True),
    "stein_levels": Case(True, stein_leaves=True),
    "thermal_n_exp": Case(0.2, thermal=1.0),
    "thermal_depth_gamma": Case(0.5, thermal=1.0),
    "colsample_bylevel": Case(0.5),
    "n_trees_per_round": Case(2),
    "cat_features": Case([False, False, True, True, True, True], data="cat", cat_features=[]),
    "grad_clip": Case(0.1),
    "random_strength": Case(0.5),
    "bagging_temperature": Case(1.0),
    "huber_delta": Case(0.5),
    "cat_smooth": Case(5.0, data="cat"),
    "cat_lookup_smooth": Case(5.0, data="cat"),
    "monotone_constraints": Case([1]),
    "max_cat_bins": Case(5, data="cat"),
    "leaf_linear": Case(True, n_refine=1),
    "leaf_quadratic": Case(True, leaf_linear=True, n_refine=1),
    "leaf_correction": Case(2),
    "grad_momentum": Case(0.5),
    "gain_penalty": Case(1.0),
    "split_pessimism": Case(1.0),
    "cat_audit_strength": Case(5.0, data="cat"),
    "split_contrast_penalty": Case(1.0),
    "signal_gate": Case(1.0),
    "supervised_bins": Case(True),
    "fold_ordered": Case(2),
    "cat_fold_evidence": Case(True, data="cat"),
    "cfe_max_pairs": Case(0, **CFE),
    "cfe_max_triples": Case(0, **CFE),
    "cfe_max_quads": Case(0, cfe_max_pairs=0, cfe_max_triples=0, **CFE),
    "cfe_smooth": Case(2.0, **CFE),
    "cfe_demote_raw": Case(False, cfe_demote_min_card=8, **CFE),
    "cfe_demote_min_card": Case(8, **CFE),
    "self_score_splits": Case(True),
    "hetero_trees": Case(True, n_trees_per_round=3, on=MULTI_OUTPUT),
    "dart_rate": Case(0.3),
    "max_delta_step": Case(0.1),
    "main_effect_interval": Case(1),
    "main_effect_depth": Case(2, main_effect_interval=1),
    "cyclic_features": Case(True),
    "cyclic_max_features_per_round": Case(2, **CYCLIC),
    "auto_interactions": Case(True),
    "auto_cat_interactions": Case(True, data="cat"),
    "max_interaction_features": Case(1, auto_interactions=True),
    "lambda_schedule": Case(2.0),
    "use_bootstrap": Case(True),
    "extra_trees": Case(True),
    "label_smooth": Case(0.1),
    "multi_output_tree": Case(True),
    "multiclass_pair_sequence": Case(True),
    "complement_debias_mode": Case(1, honest=True),
    "phase_schedule": Case("0.5:2,1.0:full"),
    "ncl_lambda": Case(0.5, n_trees_per_round=2),
    "adaptive_cyclic_order": Case(True, **CYCLIC),
    "cyclic_partner_features": Case(True, **CYCLIC),
    "cyclic_partner_min_pressure_ratio": Case(2.0, cyclic_partner_features=True, **CYCLIC),
    "cyclic_partner_bins": Case(4, cyclic_partner_features=True, **CYCLIC),
    "cyclic_feature_reuse": Case(True, adaptive_cyclic_order=True, **CYCLIC),
    "cyclic_revisit_trees": Case(2, adaptive_cyclic_order=True, cyclic_feature_reuse=True, **CYCLIC),
    "adaptive_root_anchor": Case(True, n_trees_per_round=2, ncl_lambda=0.5),
    "sparse_oblique_splits": Case(True),
    "interval_splits": Case(True, max_depth=2),
    "adam_beta2": Case(0.9),
    "adam_eps": Case(0.1, adam_beta2=0.9),
    "ortho_alpha": Case(0.5),
    "split_criterion": Case("sign"),
    "rank_mix_alpha": Case(0.5),
    "rank_mix_start_frac": Case(0.5, rank_mix_alpha=0.5),
    "rank_pair_temperature": Case(0.2, rank_mix_alpha=0.5),
    "binary_focus_gamma": Case(2.0),
    "binary_focus_end_frac": Case(0.5, binary_focus_gamma=2.0),
    "residual_focus_alpha": Case(1.0),
    "residual_focus_max_scale": Case(1.0, **FOCUS),
    "residual_focus_mode": Case("split", **FOCUS),
    "residual_focus_hessian_mode": Case("raw", **FOCUS),
    "residual_focus_redescend_tau": Case(1.0, **FOCUS),
    "feature_view_groups": Case([0, 1, 1, 2, 2, 0]),
    "leaf_trim_pct": Case(0.2, on=MULTI_OUTPUT),
    "leaf_median": Case(True, on=MULTI_OUTPUT),
    "leaf_median_blend": Case(0.5, on=MULTI_OUTPUT),
    "leaf_mad_clip": Case(1.0, on=MULTI_OUTPUT),
    "leaf_adaptive_blend_kappa": Case(1.0, on=MULTI_OUTPUT),
    "ordered_boost": Case(True),
    "goss_top_rate": Case(0.2, goss_other_rate=0.2),
    "goss_other_rate": Case(0.2, goss_top_rate=0.2),
    "keep_all_trees": Case(True, rounds=40, early_stopping_rounds=2),
    "corrective_block_refit": Case(True, **CORRECTIVE),
    "corrective_blocks": Case(4, corrective_block_refit=True, **CORRECTIVE),
    "corrective_lambda": Case(5.0, corrective_block_refit=True, **CORRECTIVE),
    "corrective_blend": Case(0.5, corrective_block_refit=True, **CORRECTIVE),
    "corrective_audit_fraction": Case(0.25, corrective_block_refit=True, data="noisy", rounds=40, use_eval=False),
    "leaf_eb": Case(True, rounds=20),
    "leaf_eb_min_trees": Case(6, rounds=20, leaf_eb=True),
    "leaf_eb_scale": Case(0.2, rounds=20, leaf_eb=True),
    "leaf_sibling_smooth": Case(0.3),
    "hierarchical_shrinkage": Case(5.0),
    "multiclass_coupled_leaves": Case(True, multi_output_tree=True),
    "class_weights": Case(lambda task: [1.0, 2.0, 3.0] if task == "multiclass" else [1.0, 3.0]),
    "adaptive_leaf_experts": Case(True),
    "adaptive_cat_lookup_smooth": Case(True, data="cat", adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
    "cat_offset_smooth": Case(1.0, data="cat", cat_offset_passes=2),
    "cat_offset_passes": Case(2, data="cat", cat_offset_smooth=1.0),
    "expert_leaf_admission": Case(True),
    "expert_min_leaf": Case(16, expert_leaf_admission=True),
    "newton_decrement_cap": Case(0.5),
    "lookahead_alpha": Case(1.0),
    "sign_confidence_gamma": Case(1.0),
    "soft_predict_bandwidth": Case(0.5),
    "soft_leaf_bandwidth": Case(0.5),
    "soft_leaf_passes": Case(2, soft_leaf_bandwidth=0.5),
    "leaf_var_shrink": Case(1.0, rounds=40, grow_policy="oblivious"),
    "jensen_train_temp": Case(2.0),
    "jit_catpair_enabled": Case(True, data="cat", jit_catpair_min_node_rows=16),
    "jit_catpair_top_k": Case(2, **PAIRS),
    "jit_catpair_k_buckets": Case(2, **PAIRS),
    "jit_catpair_min_node_rows": Case(16, data="cat", jit_catpair_enabled=True),
    "jit_catpair_max_node_depth": Case(0, **PAIRS),
    "jit_catpair_gain_margin": Case(2.0, **PAIRS),
    "jit_ltso_enabled": Case(True),
}


def fit_outcome(task, settings, data, rounds, use_eval):
    """What a fit shows from outside, or ("ValueError", text) when it is refused."""
    x, y, cat, (tr, ev, te) = FIXTURES[data]
    kw = {"seed": 1, "max_depth": 4, **({"cat_features": cat} if cat else {}), **settings}
    try:
        m = tarvolt.TarvoltModel(task=task, **kw)
        eval_args = {"eval_x": x[ev], "eval_y": y[task][ev]} if use_eval else {}
        m.fit(x[tr], y[task][tr], rounds, **eval_args)
    except ValueError as e:
        return ("ValueError", str(e))
    return (np.asarray(m.predict(x[te])).tobytes(), m.val_loss_history(), m.tree_weights(), m.n_trees())


BASELINES = {}


def baseline(task, kw, data, rounds, use_eval):
    key = (task, repr(sorted(kw.items())), data, rounds, use_eval)
    if key not in BASELINES:
        BASELINES[key] = fit_outcome(task, kw, data, rounds, use_eval)
    return BASELINES[key]


def effect_on(name, case, task, capfd):
    """"acts", "ignored" or "refused" for one setting on one task."""
    kw, rounds, use_eval = case.context(task)
    moved = {**kw, name: case.value_for(task)}
    if case.effect == "prints":
        capfd.readouterr()
        quiet = fit_outcome(task, kw, case.data, rounds, use_eval)
        assert capfd.readouterr().err == ""
        loud = fit_outcome(task, moved, case.data, rounds, use_eval)
        printed = capfd.readouterr().err
        assert loud == quiet, f"{name} changed the model on {task}"
        return "acts" if printed else "ignored"
    base = baseline(task, kw, case.data, rounds, use_eval)
    assert base[0] != "ValueError", f"{name} context refused on {task}: {base[1]}"
    out = fit_outcome(task, moved, case.data, rounds, use_eval)
    if out[0] == "ValueError":
        return "refused"
    return "acts" if out != base else "ignored"


def test_every_setting_has_a_cell_and_a_case():
    names = [n for n in documented_cells() if n != "task"]
    assert len(names) == 146
    assert sorted(names) == sorted(CASES)
    assert documented_cells()["task"] == "-"


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_column_names_the_tasks_a_setting_acts_on(name, capfd):
    case = CASES[name]
    named, note = parse_cell(documented_cells()[name])
    effects = {task: effect_on(name, case, task, capfd) for task in TASKS}
    acting = {t for t, e in effects.items() if e == "acts"}
    for task, e in effects.items():
        if e == "refused":
            assert f"{task}: ValueError" in note, (name, effects)
    for task in case.on:
        assert task in note, f"{name}: the note must say what {task} needs"
    # Unnamed tasks must be left bit-identical; named ones must change, unless the
    # note says the effect depends on the data.
    assert acting <= named, (name, effects)
    if "only when" not in note:
        assert acting == named - {t for t, e in effects.items() if e == "refused"}, (name, effects)
