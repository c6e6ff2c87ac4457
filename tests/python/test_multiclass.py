"""Task "multiclass" end to end: accuracy beside scikit-learn on its bundled data sets,
the ensemble's shape and tree order, validation history and early stopping, every
prediction variant and report, fit_binned, and thread and process independence."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.datasets import load_digits, load_iris, load_wine
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

import tarvolt

from process_checks import run_in_forked_child

M = tarvolt.TarvoltModel


def log_loss(margins, y, k):
    z = margins.reshape(-1, k)
    mx = z.max(axis=1, keepdims=True)
    lse = np.log(np.exp(z - mx).sum(axis=1)) + mx[:, 0]
    return float(np.mean(lse - z[np.arange(len(y)), y.astype(int)]))


def three_classes(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    score = np.stack([x[:, 0], x[:, 1] * x[:, 2], -x[:, 0] - x[:, 3]], axis=1)
    y = (score + rng.normal(scale=0.7, size=score.shape)).argmax(axis=1).astype(np.float64)
    return x, y


@pytest.fixture(scope="module")
def data():
    x, y = three_classes(1500, 0)
    return x[:1000], y[:1000], x[1000:], y[1000:]


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_digits])
def test_accuracy_beside_histgradientboosting(loader):
    x, y = loader(return_X_y=True)
    xtr, xte, ytr, yte = train_test_split(np.ascontiguousarray(x, dtype=np.float64), y, test_size=0.3,
                                          random_state=0, stratify=y)
    k = len(np.unique(y))
    m = M(task="multiclass", learning_rate=0.1, max_depth=4, seed=1)
    m.fit(xtr, ytr.astype(np.float64), 100)
    ours = np.mean(m.predict(xte).reshape(-1, k).argmax(axis=1) == yte)
    # One OpenMP thread: spinning OpenMP workers crawl on a loaded machine.
    with threadpool_limits(limits=1, user_api="openmp"):
        peer = HistGradientBoostingClassifier(learning_rate=0.1, max_depth=4, max_iter=100, early_stopping=False,
                                              random_state=0).fit(xtr, ytr).score(xte, yte)
    # Within noise on one fixed split: 3 points, or 3 test rows where the test set is small.
    assert abs(ours - peer) <= max(0.03, 3.0 / len(yte)), (ours, peer)
    assert ours > 0.9


def test_shape_tree_order_and_reports(data):
    xtr, ytr, xte, yte = data
    m = M(task="multiclass", learning_rate=0.2, max_depth=3, seed=3)
    m.fit(xtr, ytr, 20)
    assert (m.n_classes(), m.n_trees(), m.task_name()) == (3, 60, "multiclass")
    pred = m.predict(xte)
    # K margins per row, row-major in one flat array.
    assert pred.shape == (len(yte) * 3,) and pred.dtype == np.float64
    # These classes overlap (the best accuracy is near 0.72): within noise of the peer.
    ours = np.mean(pred.reshape(-1, 3).argmax(axis=1) == yte)
    with threadpool_limits(limits=1, user_api="openmp"):
        peer = HistGradientBoostingClassifier(learning_rate=0.2, max_depth=3, max_iter=20, early_stopping=False,
                                              random_state=0).fit(xtr, ytr).score(xte, yte)
    assert ours >= peer - 0.03 and ours > 0.65, (ours, peer)
    assert m.tree_weights() == [1.0] * 60
    assert len(m.tree_info()) == 60 and all(leaves >= 1 for leaves, _ in m.tree_info())
    assert m.val_loss_history() == [] and m.best_tree_count() == 0
    assert len(m.leaf_indices(xte[:4])) == 4 * 60
    # Tree t serves class t mod 3: masking every tree of class 1 leaves its start score.
    mask = [0 if t % 3 == 1 else 1 for t in range(60)]
    masked = np.array(m.predict_with_tree_mask(xte, mask)).reshape(-1, 3)
    start = np.array(m.predict_with_tree_mask(xte, [0] * 60)).reshape(-1, 3)
    assert np.array_equal(masked[:, 1], start[:, 1])
    assert not np.array_equal(masked[:, 0], start[:, 0])
    # The class priors: log(count + 1) relative to their mean.
    counts = np.bincount(ytr.astype(int), minlength=3) + 1.0
    q = np.log(counts / (len(ytr) + 3))
    np.testing.assert_allclose(start[0], q - q.mean(), rtol=1e-12)
    # The unweighted variants agree with predict on these plain trees.
    np.testing.assert_allclose(np.array(m.predict_pruned(xte, 0.0)), pred, rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.array(m.predict_with_tree_mask(xte, [])), pred, rtol=0, atol=1e-12)
    assert np.array_equal(np.array(m.predict_truncated(xte, 60)), pred)
    # init_score replaces the priors, K values per row.
    init = np.arange(len(yte) * 3, dtype=np.float64) / 100.0
    shifted = m.predict(xte, init_score=init)
    np.testing.assert_allclose(shifted - pred, init - np.tile(q - q.mean(), len(yte)), atol=1e-12)
    with pytest.raises(ValueError, match=r"predict: init_score length \(3\) must equal expected length \(1500\)"):
        m.predict(xte, init_score=np.zeros(3))
    with pytest.raises(ValueError, match=r"predict_checkpoints: multiclass not supported \(use predict_truncated\)"):
        m.predict_checkpoints(xte, [])
    # One class only: every probability is 1, so nothing is learnt and the margins stay 0.
    one = M(task="multiclass", max_depth=3)
    one.fit(xtr, np.zeros(len(ytr)), 3)
    assert (one.n_classes(), one.n_trees()) == (1, 3)
    assert np.array_equal(one.predict(xte), np.zeros(len(yte)))


def test_truncation_history_and_early_stopping(data):
    xtr, ytr, xte, yte = data
    settings = dict(task="multiclass", learning_rate=0.3, max_depth=3, seed=3)
    m = M(**settings)
    m.fit(xtr, ytr, 12, eval_x=xte, eval_y=yte)
    history = m.val_loss_history()
    assert len(history) == 12
    for r in range(1, 13):
        truncated = np.array(m.predict_truncated(xte, 3 * r))
        # The loss of round r is that of the first 3r trees...
        assert log_loss(truncated, yte, 3) == pytest.approx(history[r - 1], rel=1e-12)
        # ... which are the trees of a fresh fit of r rounds.
        if r in (1, 5):
            fresh = M(**settings)
            fresh.fit(xtr, ytr, r)
            assert np.array_equal(fresh.predict(xte), truncated)

    # Early stopping on noisy evaluation labels keeps whole rounds: a multiple of K trees.
    # A round count far beyond any memory reserves nothing of its size up front.
    noisy = yte.copy()
    noisy[::2] = (noisy[::2] + 1) % 3
    es = M(task="multiclass", learning_rate=0.5, max_depth=6, seed=3, early_stopping_rounds=3)
    es.fit(xtr, ytr, 10**15, eval_x=xte, eval_y=noisy)
    hist = es.val_loss_history()
    assert len(hist) < 300
    assert es.n_trees() == es.best_tree_count() == 3 * (int(np.argmin(hist)) + 1)
    assert len(es.tree_weights()) == es.n_trees()


def test_verbose_lines(data, capfd):
    xtr, ytr, xte, yte = data
    m = M(task="multiclass", learning_rate=0.3, max_depth=2, seed=1, verbose=2)
    m.fit(xtr, ytr, 3, eval_x=xte, eval_y=yte)
    err = capfd.readouterr().err.splitlines()
    h = m.val_loss_history()
    best = [min(h[:i + 1]) for i in range(3)]
    trees = [3 * (int(np.argmin(h[:i + 1])) + 1) for i in range(3)]
    assert err == [f"[{r}]\tvalid-logloss={h[r - 1]:.6f}\tbest={best[r - 1]:.6f}\tbest_trees={trees[r - 1]}"
                   for r in (1, 2)]


def test_empty_evaluation_set_counts_as_absent(data):
    xtr, ytr, xte, _ = data
    a = M(task="multiclass", max_depth=3, seed=2, early_stopping_rounds=2)
    a.fit(xtr, ytr, 6, eval_x=xte[:0], eval_y=np.zeros(0))
    assert a.val_loss_history() == [] and a.best_tree_count() == 0 and a.n_trees() == 18
    b = M(task="multiclass", max_depth=3, seed=2, early_stopping_rounds=2)
    b.fit(xtr, ytr, 6)
    assert np.array_equal(a.predict(xte), b.predict(xte))


def test_fit_binned_matches_fit(data):
    xtr, ytr, xte, yte = data
    settings = dict(task="multiclass", max_depth=4, learning_rate=0.2, seed=5, subsample_rate=0.8,
                    n_trees_per_round=2)
    a = M(**settings)
    a.fit(xtr, ytr, 6, eval_x=xte, eval_y=yte)
    b = M(**settings)
    b.fit_binned(tarvolt.TarvoltDataset(xtr, ytr, eval_x=xte, eval_y=yte), 6)
    assert a.n_trees() == 36
    assert np.array_equal(a.predict(xte), b.predict(xte))
    assert a.val_loss_history() == b.val_loss_history()


SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30000, 20))
    y = (np.stack([x[:, 0], x[:, 1] * x[:, 2], x[:, 3]], 1) + rng.normal(size=(30000, 3))).argmax(1) * 1.0
    m = tarvolt.TarvoltModel(task="multiclass", max_depth=5, subsample_rate=0.7, colsample_bytree=0.8,
                             n_trees_per_round=2, ncl_lambda=0.2, seed=9)
    m.fit(x[:25000], y[:25000], 6, eval_x=x[25000:], eval_y=y[25000:])
    sys.stdout.write(m.predict(x[:300]).tobytes().hex() + repr(m.val_loss_history()))
    """
)


def test_same_predictions_on_one_or_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True, check=True).stdout
            for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0


def _fit_multiclass():
    x, y = three_classes(20000, 4)
    m = M(task="multiclass", max_depth=5, seed=2)
    m.fit(x, y, 5)
    return m.predict(x[:50]).tolist()


def test_fit_in_a_forked_child():
    expected = _fit_multiclass()  # the parent's pools exist before the fork
    assert run_in_forked_child(_fit_multiclass) == expected


@pytest.mark.parametrize("settings", [{}, dict(multi_output_tree=True), dict(multiclass_pair_sequence=True)],
                         ids=["class trees", "multi-output trees", "pair sequence"])
def test_main_effect_rounds_come_every_interval(settings):
    # Feature 0 dominates every class, so each main-effect round finds its feature.
    # main_effect_interval=3: rounds 3, 6 and 9 (counted from 1) grow stumps for every
    # class; every other round grows its full-depth trees.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1200, 4))
    score = np.stack([2 * x[:, 0] + 0.3 * x[:, 1], 0.3 * x[:, 2], -2 * x[:, 0] + 0.3 * x[:, 3]], axis=1)
    y = (score + rng.normal(size=score.shape)).argmax(axis=1).astype(np.float64)
    m = M(task="multiclass", main_effect_interval=3, max_depth=4, learning_rate=0.1, seed=3, **settings)
    m.fit(x, y, 9)
    assert m.n_trees() == 27
    shapes = m.tree_info()
    for r in range(9):
        stumps = [s == (2, 1) for s in shapes[3 * r:3 * r + 3]]
        assert stumps == [r % 3 == 2] * 3, (r, shapes[3 * r:3 * r + 3])


# A training temperature T tempers the loop's steps: it descends softmax(s / T), so its
# scores s reach T times the log-odds. The model predicts the probabilities the loop
# trained, on held-out rows as well as the plain temperature, and every recorded loss,
# the early-stopping choice and a given start score are on the model's own scale.
def _tempered_data():
    rng = np.random.default_rng(1)
    n, k = 3000, 4
    x = rng.normal(size=(2 * n, 5))
    logits = np.stack([x[:, c] + 0.5 * x[:, (c + 1) % 5] for c in range(k)], axis=1)
    pr = np.exp(logits - logits.max(1, keepdims=True))
    pr /= pr.sum(1, keepdims=True)
    y = (rng.random(2 * n)[:, None] > pr.cumsum(1)).sum(1).astype(float)
    return x[:n], y[:n], x[n:], y[n:]


def test_training_temperature_predicts_the_probabilities_it_trained():
    x, y, xe, ye = _tempered_data()
    held_out = {}
    for temp in (1.0, 2.0, 4.2):
        m = M(task="multiclass", seed=0, jensen_train_temp=temp)
        m.fit(x, y, 36)
        held_out[temp] = log_loss(m.predict(xe), ye, 4)
    assert held_out[2.0] <= held_out[1.0]
    assert held_out[4.2] <= held_out[1.0]


@pytest.mark.parametrize("temp", [0.5, 2.0])
def test_training_temperature_scores_and_starts_on_the_model_scale(temp, tmp_path):
    x, y, xe, ye = _tempered_data()
    x, y, xe, ye = x[:800], y[:800], xe[:400], ye[:400]
    m = M(task="multiclass", seed=0, jensen_train_temp=temp, early_stopping_rounds=4, max_depth=3)
    m.fit(x, y, 80, eval_x=xe, eval_y=ye)
    kept = m.best_tree_count() // 4
    assert 0 < kept < len(m.val_loss_history())
    assert m.val_loss_history()[kept - 1] == pytest.approx(log_loss(m.predict(xe), ye, 4), rel=1e-12)
    # The stored start given as every row's start score trains the same model.
    a = M(task="multiclass", seed=0, jensen_train_temp=temp, max_depth=3)
    a.fit(x, y, 10)
    a.save_model(str(tmp_path / "a.json"))
    base = np.array(json.loads((tmp_path / "a.json").read_text())["model"]["class_base_scores"])
    assert base.shape == (4,)
    b = M(task="multiclass", seed=0, jensen_train_temp=temp, max_depth=3)
    b.fit(x, y, 10, init_score=np.tile(base, len(y)))
    np.testing.assert_allclose(b.predict(xe, init_score=np.tile(base, len(xe))), a.predict(xe), rtol=0, atol=1e-9)
