#!/usr/bin/env python3
"""Fuzzes the Python surface with random settings and data: every case either stops
with an error or returns a model whose predictions are all finite and whose task is
the one asked for. Settings get random values of their type, NaN, infinities, huge
numbers and misspelt option texts; data gets NaN features, extreme labels, starting
scores and weights. A fitted model then meets the calls after a fit with the same kind
of values: starting scores at prediction, tree weights, tree masks, pruning strengths,
soft-routing bandwidths and leaf corrections; each of them too either stops with an
error or leaves every prediction finite. Runs in-process (a crash ends the run with
the seed in the log).

  .venv/bin/python scripts/fuzz_python.py                # 5,000 cases, seed 0
  .venv/bin/python scripts/fuzz_python.py --cases 500 --seed 3
  .venv/bin/python scripts/fuzz_python.py --seconds 50   # as many cases as fit in 50 s
  .venv/bin/python scripts/fuzz_python.py --seed 3 --start 4711 --cases 1   # replay one case

Exits 1 when a case returned a non-finite prediction or a model of another task, or
raised something other than ValueError, TypeError or OverflowError; each such case is
printed with what reproduces it.
"""
import argparse
import inspect
import math
import sys
import time
import traceback

import numpy as np

import tarvolt

M = tarvolt.TarvoltModel
PARAMS = inspect.signature(M).parameters
TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
TEXTS = {
    "task": TASKS,
    "grow_policy": ["depthwise", "leafwise", "oblivious", "trunk1_balanced", "adaptive"],
    "eval_metric": ["auto", "auc", "1-auc", "roc_auc", "AUC"],
    "split_criterion": ["newton", "rank", "sign", "auc"],
    "residual_focus_mode": ["full", "split", "split_only", "structure", "structure_only"],
    "residual_focus_hessian_mode": ["equal", "raw", "none", "gradient_only", "true", "curvature"],
    "phase_schedule": ["", "0.3:2,0.7:4,1.0:full", "0.5:1,", "1:3"],
}
# Settings that multiply the work of a fit: kept small so that a case stays quick.
HEAVY_INTS = {"n_trees_per_round", "n_refine", "n_leaf_splits", "soft_leaf_passes", "cat_offset_passes",
              "vertical_init_cycles", "cyclic_revisit_trees", "max_interaction_features", "corrective_blocks"}
# Pass counts that are bounded where their work stops: sometimes far beyond the bound.
PASS_COUNTS = {"n_refine", "n_leaf_splits", "leaf_correction"}
REFUSALS = (ValueError, TypeError, OverflowError)


def float_value(r, default):
    pick = r.integers(40)
    if pick == 0:
        return float("nan")
    if pick == 1:
        return float(r.choice([math.inf, -math.inf]))
    if pick <= 3:
        return float(r.choice([1e308, -1e308, 1e300, 1e-300, -1e-300]))
    if pick <= 6:
        return 0.0
    if pick <= 10:
        return -float(r.exponential(2.0))
    return float(default * r.uniform(0.0, 3.0) if default else r.exponential(1.0))


def misspelt(r, text):
    kinds = [text.upper(), text + " ", text[:-1], "", "x" + text, text.capitalize()]
    return str(r.choice(kinds))


def text_value(r, name, typo_rate=0.15):
    options = TEXTS[name]
    text = str(r.choice(options))
    return misspelt(r, text) if r.random() < typo_rate and text else text


def list_value(r, name, width):
    n = int(r.integers(0, width + 3))
    if name == "cat_features":
        return [bool(b) for b in r.integers(0, 2, n)]
    if name == "monotone_constraints":
        return [int(v) for v in r.choice([-1, 0, 1, 1, 2, -3], n)]
    if name == "feature_view_groups":
        return [int(v) for v in r.integers(0, 3, n)]
    # feature_gain_prior, class_weights
    return [float_value(r, 1.0) for _ in range(n)]


def random_settings(r, width):
    settings = {}
    names = [n for n in PARAMS if n not in ("task", "verbose")]
    for name in r.choice(names, size=int(r.integers(0, 12)), replace=False):
        default = PARAMS[name].default
        if name in TEXTS:
            settings[name] = text_value(r, name)
        elif default is Ellipsis:
            settings[name] = list_value(r, name, width)
        elif type(default) is bool:
            settings[name] = bool(r.random() < 0.7)  # mostly switching a feature on
        elif type(default) is float:
            settings[name] = float_value(r, default)
        elif name == "seed" or type(default) is int:
            top = 3 if name in HEAVY_INTS else 12
            settings[name] = int(r.integers(0, top))
            if name in PASS_COUNTS and r.random() < 0.03:
                settings[name] = int(r.choice([2**31, 2**32 + 5, 2**64 - 1]))
    # Keep the fits fast.
    settings.setdefault("max_depth", int(r.integers(1, 5)))
    settings["max_depth"] = min(settings["max_depth"], 5)
    settings["task"] = text_value(r, "task", typo_rate=0.05)
    return settings


def random_labels(r, task, n):
    if task == "binary" or task == "rank":
        y = r.integers(0, 2, n).astype(float)
    elif task == "multiclass":
        y = r.integers(0, int(r.integers(2, 5)), n).astype(float)
    elif task == "poisson":
        y = r.poisson(2.0, n).astype(float)
    else:
        y = r.normal(size=n) * float(r.choice([1.0, 1e3, 1e150, 1e300]))
    pick = r.integers(10)
    if pick == 0:
        y[r.integers(n)] = float(r.choice([math.nan, math.inf, 2.5, -1.0, 0.5, 1e308, -1e308]))
    elif pick == 1:
        with np.errstate(over="ignore"):
            y[:] *= float(r.choice([1e300, 1e308, -1.0]))
    return y


def random_matrix(r, n, width):
    x = r.normal(size=(n, width)) * float(r.choice([1.0, 1.0, 1e200]))
    if r.random() < 0.3:
        x[r.random(size=x.shape) < 0.1] = np.nan
    if r.random() < 0.1:
        x[r.integers(n), r.integers(width)] = float(r.choice([math.inf, -math.inf, 1e308]))
    return x


def score_vector(r, length):
    s = r.normal(size=length) * float(r.choice([1.0, 10.0, 1e300]))
    if r.random() < 0.3:
        s[r.integers(length)] = float(r.choice([math.nan, math.inf, -math.inf]))
    return s


def odd_float(r, ordinary):
    """NaN, an infinity, a huge or negative number, or an ordinary one."""
    return float(r.choice([math.nan, math.inf, -math.inf, 1e308, -1.0, 0.0, ordinary, ordinary]))


def after_fit_calls(r, m, x_new, k):
    """The calls after a fit, in random order, with odd and ordinary arguments; yields
    (what was called, its result) for every call that was accepted."""
    n = m.n_trees()
    rows = x_new.shape[0]
    calls = ["predict_init", "truncated", "checkpoints", "weights", "mask", "pruned", "bandwidth"]
    for name in r.choice(calls, size=int(r.integers(1, 4)), replace=False):
        start = r.normal(size=rows * k)
        if r.random() < 0.5:
            start[r.integers(rows * k)] = float(r.choice([math.nan, math.inf, -math.inf]))
        try:
            if name == "predict_init":
                yield name, m.predict(x_new, init_score=start)
            elif name == "truncated":
                yield name, m.predict_truncated(x_new, int(r.integers(0, n + 2)), init_score=start)
            elif name == "checkpoints":
                x_arg = "x" if r.random() < 0.1 else x_new
                cps = [int(c) for c in r.integers(0, n + 2, size=int(r.integers(0, 4)))]
                yield name, m.predict_checkpoints(x_arg, cps, init_score=start[:rows])
            elif name == "weights":
                length = n if r.random() < 0.8 else int(r.integers(0, n + 2))
                weights = [odd_float(r, float(r.exponential(1.0))) for _ in range(length)]
                if r.random() < 0.5:
                    weights = [float(r.choice([1e308, 1e300, 1.0]))] * length
                m.set_tree_weights(weights)
                yield name, m.predict(x_new)
            elif name == "mask":
                length = n if r.random() < 0.7 else int(r.integers(0, n + 2))
                mask = [int(v) for v in r.choice([0, 1, 1, 2, 255] if r.random() < 0.2 else [0, 1], length)]
                yield name, m.predict_with_tree_mask(x_new, mask)
            elif name == "pruned":
                yield name, m.predict_pruned(x_new, odd_float(r, float(r.exponential(1.0))))
            elif name == "bandwidth":
                m.set_soft_predict_bandwidth(odd_float(r, float(r.uniform(0.0, 12.0))))
                yield name, m.predict(x_new)
        except REFUSALS:
            continue


def run_case(r):
    """One case; returns (outcome, details)."""
    n = int(r.integers(8, 160)) if r.random() < 0.9 else int(r.integers(160, 2000))
    width = int(r.integers(1, 6))
    settings = random_settings(r, width)
    task = settings["task"]
    x = random_matrix(r, n, width)
    y = random_labels(r, task if task in TASKS else "regression", n)
    k = int(np.nanmax(np.where(np.isfinite(y), y, 0))) + 1 if task == "multiclass" else 1
    k = max(1, min(k, 5))
    kw = {}
    if r.random() < 0.25:
        kw["init_score"] = score_vector(r, n * k)
    if r.random() < 0.25:
        kw["sample_weight"] = np.abs(score_vector(r, n))
    rounds = int(r.integers(0, 8))
    binned = r.random() < 0.2
    if not binned and r.random() < 0.3:
        kw["eval_x"] = x[: n // 2]
        kw["eval_y"] = y[: n // 2]
        if r.random() < 0.3:
            kw["eval_init_score"] = score_vector(r, (n // 2) * k)
    try:
        m = M(**settings)
        if binned:
            ds = tarvolt.TarvoltDataset(x, y, cat_features=settings.get("cat_features", []),
                                        num_bins=settings.get("num_bins", 256),
                                        max_cat_bins=settings.get("max_cat_bins", 0))
            m.fit_binned(ds, rounds, **kw)
        else:
            m.fit(x, y, rounds, **kw)
        p = np.asarray(m.predict(random_matrix(r, 20, width)))
        if m.n_trees() and r.random() < 0.2:
            # Twice the same correction on the leaf of the first row in tree 0.
            leaf = int(np.asarray(m.leaf_indices(x[:1])).ravel()[0])
            # Non-finite, ordinary or (the sum overflows) huge; a finite correction that
            # only a task's link overflows (exp of 1e300) is the caller's explicit edit.
            delta = float(r.choice([math.nan, math.inf, -math.inf, 1e308, r.normal()]))
            if task == "poisson" and abs(delta) == 1e308:
                delta = -delta
            m.add_leaf_corrections([0, 0], [leaf, leaf], [delta] * 2)
            p = np.asarray(m.predict(x))
        if not np.isfinite(p).all():
            return "fault", f"{settings}, rounds={rounds}, binned={binned}, args={sorted(kw)} -> non-finite prediction"
        if r.random() < 0.5:
            for call, result in after_fit_calls(r, m, random_matrix(r, 20, width), max(m.n_classes(), 1)):
                if not np.isfinite(np.asarray(result, dtype=float)).all():
                    return "fault", f"{settings}, rounds={rounds} -> {call} gave a non-finite result"
    except REFUSALS as e:
        return "refused", f"{type(e).__name__}: {str(e)[:160]}"
    except BaseException as e:  # noqa: BLE001 - everything else is a finding
        return "fault", f"{settings} -> {type(e).__name__}: {str(e)[:300]}\n{traceback.format_exc(limit=3)}"
    if not np.isfinite(p).all():
        return "fault", f"{settings}, rounds={rounds}, binned={binned}, args={sorted(kw)} -> non-finite prediction"
    if m.task_name() != task:
        return "fault", f"{settings} -> task_name {m.task_name()!r} instead of {task!r}"
    return "accepted", ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--start", type=int, default=0, help="first case number (replay one with --cases 1)")
    ap.add_argument("--seconds", type=float, default=0.0, help="stop after this long (0: no limit)")
    args = ap.parse_args()
    counts = {"accepted": 0, "refused": 0, "fault": 0}
    start = time.monotonic()
    done = 0
    for case in range(args.start, args.start + args.cases):
        if args.seconds and time.monotonic() - start > args.seconds:
            break
        r = np.random.default_rng([args.seed, case])
        outcome, details = run_case(r)
        counts[outcome] += 1
        done += 1
        if outcome == "fault":
            print(f"case {case} (seed {args.seed}): {details}", flush=True)
    elapsed = time.monotonic() - start
    print(f"{done} cases in {elapsed:.0f} s: {counts['accepted']} accepted with finite predictions, "
          f"{counts['refused']} refused with ValueError/TypeError/OverflowError, {counts['fault']} faults")
    return 1 if counts["fault"] else 0


if __name__ == "__main__":
    sys.exit(main())
