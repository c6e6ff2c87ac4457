"""Paired speed of two tarvolt builds on small tables, where a cost per node or per tree
shows that the million-row cases hide (a fixed 0.5 ms a tree is 25% of a 4,000-row fit and
1% of a 10^6-row one).

Run by hand (never in CI) with two Pythons, each with its own tarvolt installed: the change
(--new) and the last landed head (--old), e.g. a `git worktree` of the old commit built with
`pip install .` into a venv of its own:

    python bench/bench_small.py --new .venv/bin/python --old /tmp/old/.venv/bin/python

Every case runs in fresh processes pinned to one CPU (--cpu), new and old in turn (new, old,
old, new, ...), --pairs pairs; each process reports its best of three fits. A case prints
both builds' median time per tree and the median of the pairs' new/old ratios (above 1: the
change is slower). Cases: regression, binary and 10-class fits of 4,000 and 16,000 rows x 20
columns at depth 6 and 10 (100 rounds; 30 for 10 classes), two real sets at the defaults
(scikit-learn's digits, 1,797 x 64 in 10 classes, and breast cancer, 569 x 30, binary;
100 rounds), and with --dense the dense case: 10^5 x 20 regression, 300 rounds at rate 0.1.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

CASES = [(task, n, depth) for task in ("regression", "binary", "multiclass")
         for n in (4000, 16000) for depth in (6, 10)]
REAL = ("digits", "breast_cancer")
DENSE = "dense_regression_100k"


def synthetic(task, n):
    from sklearn.datasets import make_classification, make_regression
    if task == "regression":
        return make_regression(n_samples=n, n_features=20, n_informative=10, noise=10.0, random_state=0)
    classes = 2 if task == "binary" else 10
    return make_classification(n_samples=n, n_features=20, n_informative=12, n_classes=classes,
                               n_clusters_per_class=1, random_state=0)


def case_fit(name):
    """(x, y, settings, rounds) of one case."""
    if name in REAL:
        from sklearn.datasets import load_breast_cancer, load_digits
        x, y = (load_digits if name == "digits" else load_breast_cancer)(return_X_y=True)
        task = "multiclass" if name == "digits" else "binary"
        return x.astype(float), y.astype(float), {"task": task}, 100
    if name == DENSE:
        from sklearn.datasets import make_regression
        x, y = make_regression(n_samples=100_000, n_features=20, n_informative=10, noise=10.0,
                               random_state=0)
        return x, y, {"max_depth": 6, "learning_rate": 0.1}, 300
    task, n, depth = name.split(":")
    x, y = synthetic(task, int(n))
    settings = {"max_depth": int(depth)}
    if task != "regression":
        settings["task"] = task
    return x, y.astype(float), settings, 30 if task == "multiclass" else 100


def worker(name):
    import tarvolt
    x, y, settings, rounds = case_fit(name)
    best = float("inf")
    for _ in range(3):
        m = tarvolt.TarvoltModel(seed=1, **settings)
        t = time.perf_counter()
        m.fit(x, y, rounds)
        best = min(best, time.perf_counter() - t)
    print(json.dumps({"ms_per_round": 1000 * best / rounds}))


def run(python, name, cpu, realtime):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    # Under SCHED_FIFO nothing else of the machine's runs on the pinned CPU while a fit
    # does: a shared machine then moves each figure far less.
    prefix = ["chrt", "-f", "10"] if realtime else []
    out = subprocess.run(prefix + ["taskset", "-c", str(cpu), python, os.path.abspath(__file__), "--worker", name],
                         check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])["ms_per_round"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--new", help="Python with the changed tarvolt")
    ap.add_argument("--old", help="Python with the last landed head's tarvolt")
    ap.add_argument("--cpu", type=int, default=1, help="the one CPU every process is pinned to")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--dense", action="store_true", help="also the 10^5-row dense case")
    ap.add_argument("--realtime", action="store_true",
                    help="run each fit under SCHED_FIFO (needs root): for a machine others share")
    ap.add_argument("--only", default="", help="comma-separated case names to run (default: all)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        worker(a.worker)
        return
    if not (a.new and a.old):
        ap.error("--new and --old are both needed")
    names = [f"{t}:{n}:{d}" for t, n, d in CASES] + list(REAL) + ([DENSE] if a.dense else [])
    if a.only:
        wanted = set(a.only.split(","))
        names = [n for n in names if n in wanted]
    print(f"cpu {a.cpu}, {a.pairs} pairs, load {os.getloadavg()[0]:.1f}")
    print(f"{'case':28} {'new ms/round':>12} {'old ms/round':>12} {'new/old':>8} {'range':>13}")
    ratios = []
    for name in names:
        new, old, pair = [], [], []
        for i in range(a.pairs):
            order = (("new", a.new), ("old", a.old)) if i % 2 == 0 else (("old", a.old), ("new", a.new))
            got = {label: run(py, name, a.cpu, a.realtime) for label, py in order}
            new.append(got["new"])
            old.append(got["old"])
            pair.append(got["new"] / got["old"])
        r = statistics.median(pair)
        ratios.append(r)
        print(f"{name:28} {statistics.median(new):12.3f} {statistics.median(old):12.3f} {r:8.3f}"
              f"  {min(pair):.3f}-{max(pair):.3f}", flush=True)
    print(f"{'geometric mean':28} {'':12} {'':12} {float(np.exp(np.mean(np.log(ratios)))):8.3f}")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
