"""Multiclass training modes: fold-ordered training from out-of-fold score tracks,
ordered multi-output rounds over bucket score tracks and class-pair rounds, beside the
default road, with their debug lines, model files and independence from the CPU count."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

from model_files import document, dump, round_trip_in_fresh_interpreter
from test_multiclass import three_classes
from training_losses import assert_falls_every_round, losses_by_round, softmax_log_loss

M = tarvolt.TarvoltModel
ORDERED = dict(multi_output_tree=True, ordered_boost=True)


@pytest.fixture(scope="module")
def data():
    x, y = three_classes(6000, 0)
    return x[:4000], y[:4000], x[4000:], y[4000:]


def accuracy(settings, data):
    xtr, ytr, xte, yte = data
    m = M(task="multiclass", learning_rate=0.1, max_depth=4, seed=1, subsample_rate=0.8, **settings)
    m.fit(xtr, ytr, 60)
    return m, np.mean(m.predict(xte).reshape(-1, 3).argmax(axis=1) == yte)


@pytest.mark.parametrize("settings, trees", [
    (dict(fold_ordered=4), 180), (dict(multiclass_pair_sequence=True), 180),
    (dict(fold_ordered=8, multiclass_pair_sequence=True), 180),
    (ORDERED, 720),  # four buckets' trees per class and round
])
def test_accuracy_within_noise_of_the_default_road(data, settings, trees):
    _, plain = accuracy({}, data)
    m, ours = accuracy(settings, data)
    assert m.n_trees() == trees
    # 2000 test rows: a binomial standard error of about one point.
    assert abs(ours - plain) <= 0.03, (ours, plain)
    assert ours > 0.7  # chance is about 1/3


def test_fold_ordered_changes_the_model(data):
    xtr, ytr, xte, _ = data
    a = M(task="multiclass", max_depth=3, seed=2)
    b = M(task="multiclass", max_depth=3, seed=2, fold_ordered=4)
    a.fit(xtr, ytr, 5)
    b.fit(xtr, ytr, 5)
    assert not np.array_equal(a.predict(xte), b.predict(xte))


@pytest.mark.parametrize("folds", [2, 4])
def test_fold_ordered_training_settles_at_the_default_rate(folds):
    # Each fold's track must be fitted to the other folds' gradients under that track
    # itself: fitted to the gradients the other rows take from their own tracks, every
    # track corrects the others' errors, and any gap between the tracks grows each round
    # until the fit runs away. And the stored leaves must be fitted to the model's own
    # gradients: out-of-fold residuals never shrink to 0, so leaves fitted to them move
    # the model the same way every round.
    x, y = three_classes(3000, 0)
    xtr, ytr, xte, yte = x[:2000], y[:2000], x[2000:], y[2000:]
    plain = M(task="multiclass", seed=0)
    plain.fit(xtr, ytr, 80)
    m = M(task="multiclass", seed=0, fold_ordered=folds)
    m.fit(xtr, ytr, 80)
    assert_falls_every_round(losses_by_round(m, xtr, lambda s: softmax_log_loss(s, ytr, 3), 80))
    assert np.abs(m.predict(xtr)).max() < 20.0
    prior = softmax_log_loss(m.predict_truncated(xte, 0), yte, 3)
    held_out = softmax_log_loss(m.predict(xte), yte, 3)
    assert held_out < 0.9 * prior
    assert held_out < softmax_log_loss(plain.predict(xte), yte, 3) + 0.1


def run(script, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True,
                          text=True, check=True, env=env)


DEBUG_SCRIPT = """
    import json, sys, numpy as np, tarvolt
    rng = np.random.default_rng(1)
    n = int(sys.argv[1])
    x = rng.normal(size=(n, 3))
    y = (x[:, 0] > 0) + (x[:, 1] > 0) * 1.0
    tarvolt.TarvoltModel(task="multiclass", max_depth=2, **json.loads(sys.argv[2])).fit(x, y, 4)
"""


@pytest.mark.parametrize("n, settings, head", [
    (200, dict(fold_ordered=4), "fold_ordered=4 multi_output=false ordered_multi=false n_rows=200 -> use_fob=true fob_f=4"),
    (11, dict(fold_ordered=3), "fold_ordered=3 multi_output=false ordered_multi=false n_rows=11 -> use_fob=false fob_f=0"),
    (12, dict(fold_ordered=3), "fold_ordered=3 multi_output=false ordered_multi=false n_rows=12 -> use_fob=true fob_f=3"),
    (200, dict(), "fold_ordered=0 multi_output=false ordered_multi=false n_rows=200 -> use_fob=false fob_f=0"),
    (200, dict(fold_ordered=4, **ORDERED),
     "fold_ordered=4 multi_output=true ordered_multi=true n_rows=200 -> use_fob=false fob_f=0"),
])
def test_debug_lines(n, settings, head):
    env = dict(os.environ, TVT_DEBUG_FOB="")
    lines = run(DEBUG_SCRIPT, str(n), json.dumps(settings), env=env).stderr.splitlines()
    assert lines[0] == "[fob-debug] " + head
    rounds = lines[1:]
    if "use_fob=true" in head:
        # Class 0's member tree of rounds 0, 1 and 2: the tracks drift from the scores.
        assert [line.split("track-divergence=")[0] for line in rounds] == [
            f"[fob-debug] round={r} k=0 " for r in range(3)]
        drift = [float(line.split("=")[-1]) for line in rounds]
        assert drift[0] > 0.0 and all(len(line.split(".")[-1]) == 6 for line in rounds)
    else:
        assert rounds == []
    unset = {k: v for k, v in os.environ.items() if k != "TVT_DEBUG_FOB"}
    assert run(DEBUG_SCRIPT, str(n), json.dumps(settings), env=unset).stderr == ""


CPU_SCRIPT = """
    import json, os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30000, 12))
    y = (np.stack([x[:, 0], x[:, 1] * x[:, 2], x[:, 3]], 1) + rng.normal(size=(30000, 3))).argmax(1) * 1.0
    m = tarvolt.TarvoltModel(task="multiclass", max_depth=5, subsample_rate=0.7, colsample_bytree=0.8, seed=9,
                             **json.loads(sys.argv[2]))
    m.fit(x[:25000], y[:25000], 5, eval_x=x[25000:], eval_y=y[25000:])
    sys.stdout.write(m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history()))
"""


@pytest.mark.parametrize("settings", [dict(fold_ordered=6), dict(multiclass_pair_sequence=True), ORDERED])
def test_same_predictions_on_one_or_all_cpus(settings):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    outs = [run(CPU_SCRIPT, mode, json.dumps(settings)).stdout for mode in ("one", "all")]
    assert outs[0] == outs[1] and len(outs[0]) > 0


def test_ordered_multi_model_file_round_trip(data, tmp_path):
    xtr, ytr, xte, yte = data
    m = M(task="multiclass", max_depth=3, seed=3, subsample_rate=0.8, **ORDERED)
    m.fit(xtr[:1500], ytr[:1500], 6, eval_x=xte[:300], eval_y=yte[:300])
    assert m.n_trees() == 72
    round_trip_in_fresh_interpreter({"ordered": m}, xte[:200], str(tmp_path))


def test_a_model_file_with_fewer_than_two_buckets_keeps_ordered_multi_off(data, tmp_path):
    xtr, ytr, xte, _ = data
    trained = M(task="multiclass", max_depth=3, seed=6, **ORDERED)
    trained.fit(xtr[:800], ytr[:800], 1)
    doc = document(trained, str(tmp_path))
    assert doc["model"]["ordered_n_buckets"] == 4
    fits = {}
    for buckets in (0, 1, 2):
        doc["model"]["ordered_n_buckets"] = buckets
        path = str(tmp_path / f"b{buckets}.json")
        with open(path, "w") as f:
            f.write(dump(doc))
        m = M.load_model(path)
        m.fit(xtr[:800], ytr[:800], 5)
        fits[buckets] = m
    # Off: one multi-output tree per class and round, the same model for 0 and 1.
    assert fits[0].n_trees() == fits[1].n_trees() == 15
    assert np.array_equal(fits[0].predict(xte), fits[1].predict(xte))
    assert np.isfinite(fits[0].predict(xte)).all()
    assert fits[2].n_trees() == 30


def model_with_file_setting(tmp_path, key, value, **settings):
    """A model whose file carries an internal setting the constructor cannot give (only
    a trained model saves, so a small fit comes first; the caller's fit replaces it)."""
    m = M(task="multiclass", seed=5, **settings)
    m.fit(np.arange(6.0)[:, None], np.arange(6.0) % 3, 1)
    doc = document(m, str(tmp_path))
    doc["model"][key] = value
    path = str(tmp_path / f"{key}.json")
    with open(path, "w") as f:
        f.write(dump(doc))
    return M.load_model(path)


@pytest.mark.parametrize("members", [1, 3])
def test_one_averaged_round_predicts_its_leaves_class_shares(data, tmp_path, members):
    # Probability averaging (`prob_avg`, from a model file) over one round of
    # multi-output trees: every class tree holds the class shares of its leaves, and
    # predict returns the log of their average over the members, one member included.
    xtr, ytr, xte, _ = data
    x, y = xtr[:1500], ytr[:1500]
    m = model_with_file_setting(tmp_path, "prob_avg", True, multi_output_tree=True, max_depth=3,
                                n_trees_per_round=members)
    m.fit(x, y, 1)
    assert m.n_trees() == 3 * members
    ids = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)
    shares = np.zeros((len(x), 3))
    for j in range(members):
        leaf = ids[:, j]  # class 0's tree of member j; its class trees share the shape
        for v in np.unique(leaf):
            hit = leaf == v
            shares[hit] += np.bincount(y[hit].astype(int), minlength=3) / hit.sum()
    want = np.log(np.maximum(shares / members, 1e-15))
    np.testing.assert_allclose(np.asarray(m.predict(x)).reshape(-1, 3), want, rtol=0, atol=1e-12)
    assert np.mean(np.asarray(m.predict(xte)).reshape(-1, 3).argmax(axis=1) == data[3]) > 0.6  # chance is about 1/3


def test_extra_trees_acts_on_multi_output_trees_only_under_probability_averaging(data, tmp_path):
    # With the defaults extra_trees leaves multi-output trees as they are; with
    # probability averaging (a model file's setting) their splits are drawn at random.
    xtr, ytr, xte, _ = data
    x, y = xtr[:1500], ytr[:1500]
    preds = {}
    for averaged in (False, True):
        for extra in (False, True):
            m = model_with_file_setting(tmp_path, "prob_avg", averaged, multi_output_tree=True, max_depth=3,
                                        extra_trees=extra)
            m.fit(x, y, 1)
            preds[averaged, extra] = np.asarray(m.predict(xte))
    assert np.array_equal(preds[False, False], preds[False, True])
    assert not np.array_equal(preds[True, False], preds[True, True])
    assert np.mean(preds[True, True].reshape(-1, 3).argmax(axis=1) == data[3]) > 0.5  # chance is about 1/3


@pytest.mark.parametrize("members", [1, 3])
def test_many_rounds_with_probability_averaging_predict_their_margins(data, tmp_path, members):
    # No round is averaged when the fit has several: the trees hold margins, and the
    # model predicts as the same fit without the flag.
    xtr, ytr, xte, _ = data
    fits = []
    for flag in (True, False):
        m = model_with_file_setting(tmp_path, "prob_avg", flag, multi_output_tree=True, max_depth=3,
                                    n_trees_per_round=members, subsample_rate=0.8)
        m.fit(xtr[:1500], ytr[:1500], 5)
        fits.append(np.asarray(m.predict(xte)))
    assert np.array_equal(fits[0], fits[1])
    assert np.mean(fits[0].reshape(-1, 3).argmax(axis=1) == data[3]) > 0.6  # chance is about 1/3


@pytest.mark.parametrize("settings", [
    dict(leaf_eb=True, leaf_eb_min_trees=2), dict(leaf_sibling_smooth=0.5), dict(newton_decrement_cap=0.05),
])
def test_ordered_multi_validation_losses_are_the_stored_models(data, settings):
    # Each round's recorded loss is the log-loss of the trees kept after it, shrinks
    # included, so early stopping picks a round of the model that is saved.
    xtr, ytr, xte, yte = data
    m = M(task="multiclass", max_depth=3, seed=4, **ORDERED, **settings)
    m.fit(xtr[:1000], ytr[:1000], 8, eval_x=xte[:500], eval_y=yte[:500])
    history = m.val_loss_history()
    per_round = m.n_trees() // len(history)
    assert per_round == 12 and len(history) == 8
    for r, loss in enumerate(history):
        scores = np.asarray(m.predict_truncated(xte[:500], (r + 1) * per_round)).reshape(-1, 3)
        top = scores.max(axis=1, keepdims=True)
        log_p = scores - top - np.log(np.exp(scores - top).sum(axis=1, keepdims=True))
        stored = -np.mean(log_p[np.arange(500), yte[:500].astype(int)])
        assert loss == pytest.approx(stored, rel=0, abs=1e-9), r
    assert m.best_tree_count() == per_round * (int(np.argmin(history)) + 1)
