"""Multiclass fits with multi-output trees: one structure grown for all classes per
member, turned into K class trees; accuracy beside the per-class road, the stored
layout, coupled leaves, deep and unregularised settings, and thread independence."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

from model_files import round_trip_in_fresh_interpreter
from training_losses import assert_falls_every_round, losses_by_round, softmax_log_loss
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


@pytest.mark.parametrize("members, ncl", [(3, 0.5), (2, 0.5), (4, 2.0)])
def test_negative_correlation_rounds_settle(data, members, ncl):
    # Each member's output shifts the gradients the round's class refits read. A bare
    # output added to every row of a leaf outweighs the leaf's hessian once its rows
    # grow confident, and the refits then overshoot further every round.
    xtr, ytr, xte, yte = data
    fits = {}
    for strength in (0.0, ncl):
        m = M(task="multiclass", multi_output_tree=True, n_trees_per_round=members, ncl_lambda=strength, seed=0)
        m.fit(xtr, ytr, 15)
        fits[strength] = m
    m = fits[ncl]
    assert_falls_every_round(losses_by_round(m, xtr, lambda s: softmax_log_loss(s, ytr, 3), 15))
    assert np.abs(m.predict(xtr)).max() < 20.0
    prior = softmax_log_loss(m.predict_truncated(xte, 0), yte, 3)
    assert softmax_log_loss(m.predict(xte), yte, 3) < 0.75 * prior
    assert accuracy(m, xte, yte) > accuracy(fits[0.0], xte, yte) - 0.03
    assert not np.array_equal(m.predict(xte), fits[0.0].predict(xte))  # the shift acts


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


# Lookup leaves on multi-output trees: categorical columns whose single buckets, and
# one pair of them, shift the class scores.
def categorical_classes(n, seed):
    rng = np.random.default_rng(seed)
    a, b, c, d = (rng.integers(0, k, n) for k in (6, 5, 4, 7))
    z = rng.normal(size=(n, 2))
    effects = np.random.default_rng(99)
    ta, tbc, td = effects.normal(size=(6, 3)), effects.normal(size=(5, 4, 3)) * 1.2, effects.normal(size=(7, 3)) * 0.5
    score = ta[a] + tbc[b, c] + td[d] + np.stack([z[:, 0], -z[:, 0], z[:, 1]], 1) * 0.7
    y = (score + rng.gumbel(size=score.shape) * 0.8).argmax(1).astype(np.float64)
    return np.column_stack([a, b, c, d, z]).astype(np.float64), y


CATS = [True] * 4 + [False] * 2
LOOKUPS = dict(task="multiclass", cat_features=CATS, learning_rate=0.2, max_depth=3, seed=3, cat_lookup_smooth=5.0)
EXPERTS = dict(LOOKUPS, adaptive_leaf_experts=True)
COUPLED = dict(EXPERTS, multiclass_coupled_leaves=True, newton_decrement_cap=1e6)


@pytest.fixture(scope="module")
def cat_data():
    x, y = categorical_classes(6000, 0)
    return x[:4000], y[:4000], x[4000:], y[4000:]


def joint_lookup_model(settings, folder, **changes):
    """A model with the internal joint lookup mode on (or other internal settings):
    only a model file carries internal settings, so one is saved, edited and loaded."""
    x, y = categorical_classes(60, 1)
    m = M(**settings)
    m.fit(x, y, 1)
    path = os.path.join(folder, "internal.json")
    m.save_model(path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"].update({"multiclass_joint_cll": True, **changes})
    with open(path, "w") as f:
        json.dump(doc, f)
    return M.load_model(path)


def log_loss_and_accuracy(m, x, y):
    s = m.predict(x).reshape(-1, 3)
    s = s - s.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    return -logp[np.arange(len(y)), y.astype(int)].mean(), float(np.mean(s.argmax(axis=1) == y))


@pytest.mark.parametrize("settings,joint", [(LOOKUPS, False), (EXPERTS, False), (COUPLED, False), (COUPLED, True)],
                         ids=["lookups", "experts", "coupled-experts", "joint"])
def test_leaf_models_on_multi_output_trees(cat_data, tmp_path, settings, joint):
    xtr, ytr, xte, yte = cat_data
    road = M(task="multiclass", cat_features=CATS, learning_rate=0.2, max_depth=3, seed=3)
    road.fit(xtr, ytr, 40)
    m = joint_lookup_model(dict(settings, multi_output_tree=True), str(tmp_path)) if joint else \
        M(multi_output_tree=True, **settings)
    m.fit(xtr, ytr, 40)
    ours, plain = log_loss_and_accuracy(m, xte, yte), log_loss_and_accuracy(road, xte, yte)
    # At least as good as the plain per-class fit, up to noise.
    assert ours[0] <= plain[0] + 0.01 and ours[1] >= plain[1] - 0.02, (ours, plain)
    single, pair, triple, numeric, cells = m.lookup_op_counts()
    assert single + pair + triple > 0 and cells > 0
    # Only the joint tables keep a third column: the experts refit a chosen triple on
    # its first two.
    assert (triple > 0) == joint


def test_joint_mode_needs_three_classes_and_coupled_leaves(cat_data, tmp_path):
    xtr, ytr, xte, _ = cat_data
    mo = dict(COUPLED, multi_output_tree=True)

    def fit(m, x, y):
        m.fit(x, y, 8)
        return m.predict(xte)

    # Three classes: the joint tables change the model.
    assert not np.array_equal(fit(M(**mo), xtr, ytr), fit(joint_lookup_model(mo, str(tmp_path)), xtr, ytr))
    # Without coupled leaves, or with two classes, the joint setting changes nothing.
    plain = dict(EXPERTS, multi_output_tree=True)
    assert np.array_equal(fit(M(**plain), xtr, ytr), fit(joint_lookup_model(plain, str(tmp_path)), xtr, ytr))
    two = np.minimum(ytr, 1.0)
    assert np.array_equal(fit(M(**mo), xtr, two), fit(joint_lookup_model(mo, str(tmp_path)), xtr, two))


def test_lookups_without_experts_on_every_grow_policy(cat_data):
    xtr, ytr, xte, _ = cat_data
    for policy in ("depthwise", "oblivious", "adaptive"):
        m = M(multi_output_tree=True, grow_policy=policy, **LOOKUPS)
        m.fit(xtr, ytr, 5)
        single, pair, triple, numeric, _ = m.lookup_op_counts()
        assert single > 0 and pair == triple == numeric == 0, policy
        assert np.all(np.isfinite(m.predict(xte)))


@pytest.mark.parametrize("extra", [{}, {"honest": True}, {"honest": True, "adaptive_leaf_experts": True},
                                   {"lambda_reg": 0.0, "min_child_weight": 0.0, "adaptive_leaf_experts": True}])
def test_lookup_leaves_with_honest_or_unregularised_settings(cat_data, tmp_path, extra):
    xtr, ytr, xte, _ = cat_data
    m = joint_lookup_model(dict(LOOKUPS, multi_output_tree=True, multiclass_coupled_leaves=True, **extra),
                           str(tmp_path))
    m.fit(xtr, ytr, 5)
    assert np.all(np.isfinite(m.predict(xte)))


def test_lookup_leaves_round_trip_through_a_file(cat_data, tmp_path):
    xtr, ytr, xte, yte = cat_data
    models = {}
    for name, settings, joint in [("experts", EXPERTS, False), ("joint", COUPLED, True), ("lookups", LOOKUPS, False)]:
        s = dict(settings, multi_output_tree=True, n_trees_per_round=2)
        m = joint_lookup_model(s, str(tmp_path)) if joint else M(**s)
        m.fit(xtr, ytr, 6, eval_x=xte, eval_y=yte)
        models[name] = m
    round_trip_in_fresh_interpreter(models, xte[:300], str(tmp_path))


LOOKUP_SCRIPT = textwrap.dedent(
    """
    import json, os, sys, numpy as np, tarvolt
    sys.path.insert(0, sys.argv[2])
    from test_multi_output_trees import categorical_classes, joint_lookup_model, COUPLED, EXPERTS
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    x, y = categorical_classes(30000, 4)
    out = ""
    for joint, settings in ((True, COUPLED), (False, EXPERTS)):
        s = dict(settings, multi_output_tree=True, subsample_rate=0.7, n_trees_per_round=2, max_depth=5)
        m = joint_lookup_model(s, sys.argv[3]) if joint else tarvolt.TarvoltModel(**s)
        m.fit(x[:25000], y[:25000], 4, eval_x=x[25000:], eval_y=y[25000:])
        out += m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history()) + repr(m.lookup_op_counts())
    sys.stdout.write(out)
    """
)


def test_lookup_leaves_same_on_one_or_all_cpus(tmp_path):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    here = os.path.dirname(os.path.abspath(__file__))
    runs = [subprocess.run([sys.executable, "-c", LOOKUP_SCRIPT, mode, here, str(tmp_path)], capture_output=True,
                           text=True, check=True).stdout for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0
