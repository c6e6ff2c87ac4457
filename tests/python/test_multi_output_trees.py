"""Multiclass fits with multi-output trees: one structure grown for all classes per
member, turned into K class trees; accuracy beside the per-class road, the stored
layout, coupled leaves, deep and unregularised settings, and thread independence."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

from test_multiclass import three_classes

M = tarvolt.TarvoltModel


@pytest.fixture(scope="module")
def data():
    x, y = three_classes(3000, 0)
    return x[:2000], y[:2000], x[2000:], y[2000:]


def accuracy(m, x, y):
    return float(np.mean(m.predict(x).reshape(-1, 3).argmax(axis=1) == y))


# Coupled leaves cap each node's Newton decrement at 1 unless told otherwise, which
# slows learning far below the per-class road; a loose cap compares like with like.
@pytest.mark.parametrize("extra", [{}, {"multiclass_coupled_leaves": True, "newton_decrement_cap": 1e6},
                                   {"grow_policy": "adaptive"}, {"grow_policy": "oblivious"},
                                   {"grow_policy": "oblivious", "multiclass_coupled_leaves": True,
                                    "newton_decrement_cap": 1e6},
                                   {"hetero_trees": True, "n_trees_per_round": 3},
                                   {"n_trees_per_round": 2, "subsample_rate": 0.7}])
def test_accuracy_beside_per_class_trees(data, extra):
    xtr, ytr, xte, yte = data
    settings = dict(task="multiclass", learning_rate=0.2, max_depth=4, seed=5, **extra)
    per_class = M(**settings)
    per_class.fit(xtr, ytr, 40)
    joint = M(multi_output_tree=True, **settings)
    joint.fit(xtr, ytr, 40)
    ours, road = accuracy(joint, xte, yte), accuracy(per_class, xte, yte)
    assert abs(ours - road) <= 0.03, (ours, road)
    assert ours > 0.65
    # The multi-output road really grows other trees.
    assert not np.array_equal(joint.predict(xte), per_class.predict(xte))


def test_class_trees_share_each_member_structure(data):
    xtr, ytr, xte, _ = data
    m = M(task="multiclass", multi_output_tree=True, learning_rate=0.3, max_depth=3, seed=2, n_trees_per_round=2)
    m.fit(xtr, ytr, 4)
    info = m.tree_info()
    assert m.n_trees() == 4 * 3 * 2 and m.tree_weights() == [1.0] * 24
    # Trees of a round are class-major with the members in order: class c, member j at
    # 6 r + 2 c + j; the K copies of a member route every row to the same leaf.
    leaves = np.array(m.leaf_indices(xte[:200])).reshape(200, 24)
    for r in range(4):
        for j in range(2):
            ids = [6 * r + 2 * c + j for c in range(3)]
            assert len({info[t] for t in ids}) == 1
            assert all(np.array_equal(leaves[:, ids[0]], leaves[:, t]) for t in ids[1:])


@pytest.mark.parametrize("extra", [{"max_depth": 40}, {"max_depth": 40, "grow_policy": "oblivious"},
                                   {"lambda_reg": 0.0, "subsample_rate": 0.5},
                                   {"lambda_reg": 0.0, "subsample_rate": 0.5, "grow_policy": "oblivious"},
                                   {"lambda_reg": 0.0, "multiclass_coupled_leaves": True},
                                   {"colsample_bylevel": 0.4, "honest": True, "ncl_lambda": 0.3,
                                    "n_trees_per_round": 2}])
def test_extreme_settings_give_finite_predictions(data, extra):
    xtr, ytr, xte, _ = data
    m = M(task="multiclass", multi_output_tree=True, seed=1, **extra)
    m.fit(xtr, ytr, 5)
    assert np.all(np.isfinite(m.predict(xte)))


SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30000, 20))
    y = (np.stack([x[:, 0], x[:, 1] * x[:, 2], x[:, 3]], 1) + rng.normal(size=(30000, 3))).argmax(1) * 1.0
    out = ""
    for extra in ({}, {"multiclass_coupled_leaves": True, "signal_gate": 1.0},
                  {"grow_policy": "oblivious", "signal_gate": 1.0}):
        m = tarvolt.TarvoltModel(task="multiclass", multi_output_tree=True, max_depth=5, subsample_rate=0.7,
                                 colsample_bylevel=0.6, n_trees_per_round=2, ncl_lambda=0.2, seed=9, **extra)
        m.fit(x[:25000], y[:25000], 4, eval_x=x[25000:], eval_y=y[25000:])
        out += m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history())
    sys.stdout.write(out)
    """
)


def test_same_predictions_on_one_or_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True, check=True).stdout
            for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0
