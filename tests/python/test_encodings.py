"""Categorical fold evidence from Python: held-out gains on a high-cardinality feature,
unseen categories, the row threshold, evaluation rows against prediction, the fitted
width, and thread-count independence."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
CATS = [True, False, True]


def category_data(n, n_cat, seed):
    """Column 0: one of n_cat categories with its own effect; column 1 noise; column 2:
    six categories with a small effect. Binary target."""
    effect = np.random.default_rng(42).normal(size=n_cat)
    rng = np.random.default_rng(seed)
    c = rng.integers(0, n_cat, n)
    s = rng.integers(0, 6, n)
    x = np.column_stack([c, rng.normal(size=n), s]).astype(np.float64)
    v = 1.5 * effect[c] + 0.3 * s + 0.5 * rng.normal(size=n)
    return x, (v > 0.8).astype(np.float64)


def log_loss(margin, y):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.fixture(scope="module")
def thousand_categories():
    return category_data(20000, 1000, 1), category_data(5000, 1000, 2)


def test_fold_evidence_beats_the_raw_column_on_held_out_rows(thousand_categories):
    (x, y), (xt, yt) = thousand_categories
    losses = {}
    for name, kw in (("raw", {}), ("evidence", {"cat_fold_evidence": True})):
        m = M(task="binary", cat_features=CATS, learning_rate=0.2, seed=3, **kw)
        m.fit(x, y, 60)
        losses[name] = log_loss(m.predict(xt), yt)
    assert losses["evidence"] < 0.9 * losses["raw"], losses


def test_unseen_categories_get_the_prior(thousand_categories):
    (x, y), _ = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True)
    m.fit(x, y, 20)
    rows = np.array([[5000.0, 0.1, 2.0], [123456.0, 0.1, 2.0], [np.nan, 0.1, 2.0], [3.0, 0.1, 2.0]])
    pred = m.predict(rows)
    # Two categories never seen in training: 0 evidence for both, one prediction.
    assert pred[0] == pred[1]
    assert pred[3] != pred[0]


@pytest.mark.parametrize("rows, widened", [(39, False), (40, True)])
def test_fold_evidence_needs_forty_rows(rows, widened):
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.integers(0, 4, rows), rng.normal(size=rows), rng.integers(0, 3, rows)]).astype(float)
    y = x[:, 0] + 0.1 * rng.normal(size=rows)
    m = M(cat_features=CATS, cat_fold_evidence=True, seed=1)
    m.fit(x, y, 3)
    width = len(m.feature_split_counts())
    assert (width > 3) == widened
    assert m.predict(x).shape == (rows,)


def test_settings_off_keep_the_raw_width(thousand_categories):
    (x, y), _ = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3)
    m.fit(x[:2000], y[:2000], 3)
    assert len(m.feature_split_counts()) == 3


@pytest.mark.parametrize("extra", [{}, {"auto_interactions": True, "auto_cat_interactions": True}])
def test_evaluation_rows_score_as_prediction_scores_them(thousand_categories, extra):
    (x, y), (xt, yt) = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True, learning_rate=0.2, **extra)
    m.fit(x[:6000], y[:6000], 15, eval_x=xt[:1500], eval_y=yt[:1500])
    history = m.val_loss_history()
    assert len(history) == 15
    assert history[-1] == pytest.approx(log_loss(m.predict(xt[:1500]), yt[:1500]), rel=1e-9)


def test_prediction_refuses_another_width(thousand_categories):
    (x, y), _ = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True)
    m.fit(x[:2000], y[:2000], 3)
    for bad in (x[:5, :2], np.column_stack([x[:5], x[:5, :1]])):
        with pytest.raises(ValueError, match="width"):
            m.predict(np.ascontiguousarray(bad))
    with pytest.raises(ValueError, match="width"):
        m.leaf_indices(np.ascontiguousarray(x[:5, :2]))


def test_fit_binned_after_an_encoded_fit_leaves_no_encoding(thousand_categories):
    (x, y), _ = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True)
    m.fit(x[:2000], y[:2000], 3)
    assert len(m.feature_split_counts()) > 3
    m.fit_binned(tarvolt.TarvoltDataset(x[:2000], y[:2000], cat_features=CATS), 3)
    assert len(m.feature_split_counts()) == 3
    assert m.predict(x[:5]).shape == (5,)


THREADS_SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np, tarvolt
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(5)
    n = 40000
    x = np.column_stack([rng.integers(0, 300, n), rng.integers(0, 40, n), rng.integers(0, 7, n),
                         rng.normal(size=n)]).astype(float)
    y = (np.sin(x[:, 0]) + np.cos(x[:, 1] * 3) + 0.3 * x[:, 2] + rng.normal(size=n) > 0.5).astype(float)
    m = tarvolt.TarvoltModel(task="binary", cat_features=[True, True, True, False],
                             cat_fold_evidence=True, seed=4)
    m.fit(x, y, 10)
    sys.stdout.write(m.predict(x[:300]).tobytes().hex())
    """
)


def test_same_seed_same_encoded_model_on_one_or_all_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    runs = [subprocess.run([sys.executable, "-c", THREADS_SCRIPT, mode], capture_output=True, text=True,
                           check=True).stdout for mode in ("one", "all")]
    assert runs[0] == runs[1] and len(runs[0]) > 0


def test_failed_refit_keeps_the_encoding_and_a_refit_rebuilds_it(thousand_categories):
    (x, y), (xt, _) = thousand_categories
    m = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True)
    m.fit(x[:3000], y[:3000], 5)
    before = m.predict(xt[:100])
    with pytest.raises(ValueError):
        m.fit(x[:3000], y[:2999], 5)
    assert np.array_equal(m.predict(xt[:100]), before)
    m2 = M(task="binary", cat_features=CATS, seed=3, cat_fold_evidence=True)
    m2.fit(x[:3000], y[:3000], 5)
    m2.fit(x[:3000], y[:3000], 5)  # a refit rebuilds the tables: same model again
    assert np.array_equal(m2.predict(xt[:100]), before)
