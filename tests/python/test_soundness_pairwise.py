"""Pairwise losses ("rank", and "binary" with `rank_mix_alpha` > 0) keep the margin level
where the start put it: every pair's gradient reaches both of its rows, equal and
opposite, so the gradients sum to zero and no round finds a constant step to take. Rare
positives, where one-sided pair gradients stalled the fit, rank as well as they should."""
import numpy as np
import pytest

import tarvolt
from training_losses import binary_log_loss

M = tarvolt.TarvoltModel


def auc(y, s):
    """Area under the ROC curve (ties counted half)."""
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    sorted_s = s[order]
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and sorted_s[j + 1] == sorted_s[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def ranked_rows(rng, n, n_pos, p=6):
    """The n_pos rows with the highest noisy score are the positives."""
    x = rng.normal(size=(n, p))
    z = 1.5 * x[:, 0] - x[:, 1] + rng.normal(size=n)
    y = np.zeros(n)
    y[np.argsort(-z)[:n_pos]] = 1.0
    return x, y


PAIRWISE = [
    pytest.param(dict(task="rank"), id="rank"),
    pytest.param(dict(task="binary", rank_mix_alpha=1.0), id="mix-1.0"),
    pytest.param(dict(task="binary", rank_mix_alpha=0.9), id="mix-0.9"),
    pytest.param(dict(task="binary", rank_mix_alpha=0.76, class_weights=[1.0, 4.0]),
                 id="mix-0.76-class-weights"),
    pytest.param(dict(task="binary", rank_mix_alpha=0.5, binary_focus_gamma=2.0),
                 id="mix-0.5-focal"),
]


@pytest.mark.parametrize("settings", PAIRWISE[:2])
@pytest.mark.parametrize("n_pos", [40, 1000, 3000], ids=["1in100", "1in4-bucketed", "3in4"])
def test_pairwise_gradients_sum_to_zero(settings, n_pos):
    # Trees that cannot split are one leaf worth -(sum of gradients) / (sum of hessians
    # + lambda): with gradients that sum to zero every such tree adds nothing, so the
    # margins stay at the start round after round. (1000 x 3000 pairs take the
    # bucketed pair terms.)
    x, y = ranked_rows(np.random.default_rng(n_pos), 4000, n_pos)
    m = M(seed=1, max_depth=0, **settings)
    m.fit(x, y, 20)
    start = np.asarray(m.predict_truncated(x, 0))
    final = np.asarray(m.predict(x))
    assert m.n_trees() == 20
    assert np.abs(final - start).max() < 1e-9


@pytest.mark.parametrize("settings", PAIRWISE[2:4])
@pytest.mark.parametrize("n_pos", [40, 1000], ids=["1in100", "1in4-bucketed"])
def test_mixed_pair_terms_leave_the_level_to_the_logistic_part(settings, n_pos):
    # Below alpha 1 the logistic part (with its class weights) alone sets the level:
    # one-leaf trees stay about where they stay without the pair terms.
    x, y = ranked_rows(np.random.default_rng(n_pos), 4000, n_pos)
    plain = {**settings, "rank_mix_alpha": 0.0}
    levels = []
    for s in (settings, plain):
        m = M(seed=1, max_depth=0, **s)
        m.fit(x, y, 150)
        levels.append(np.asarray(m.predict(x))[0])
    assert levels[0] == pytest.approx(levels[1], abs=0.02)


@pytest.mark.parametrize("settings", PAIRWISE[:3])
def test_mean_margin_stays_near_the_start(settings):
    # A quarter positives, 150 rounds at depth 4: the level moves only about as far as
    # plain "binary" moves while the classes separate, never the many units a constant
    # step taken every round adds up to; the log loss ends below the start.
    rng = np.random.default_rng(7)
    x, y = ranked_rows(rng, 5000, 1280)
    moved = []
    for s in (settings, dict(task="binary")):
        m = M(seed=1, max_depth=4, learning_rate=0.1, **s)
        m.fit(x, y, 150)
        start = np.asarray(m.predict_truncated(x, 0))
        margins = np.asarray(m.predict(x))
        moved.append(abs(margins.mean() - start.mean()))
        assert binary_log_loss(margins, y) < binary_log_loss(start, y)
    assert moved[0] < moved[1] + 1.0


@pytest.mark.parametrize("settings", PAIRWISE[:2])
def test_rare_positives_keep_learning(settings):
    # 20 positives in 20,000 rows: each tree after the first still ranks the rows, and
    # the margins stay bounded.
    rng = np.random.default_rng(1)
    (x, y), (xt, yt) = ranked_rows(rng, 20000, 20), ranked_rows(rng, 20000, 20)
    m = M(seed=1, **settings)
    m.fit(x, y, 100)
    assert auc(yt, np.asarray(m.predict_truncated(xt, 100))) > max(
        0.98, auc(yt, np.asarray(m.predict_truncated(xt, 1))))
    assert np.abs(np.asarray(m.predict(x))).max() < 30


@pytest.mark.parametrize("passes", [dict(n_refine=1), dict(n_refine=3), dict(n_leaf_splits=1)],
                         ids=["refine-1", "refine-3", "leaf-splits-1"])
def test_rank_passes_after_the_loop_keep_the_level(passes):
    # The passes refit on the pairwise loss: they neither slide the level nor lose what
    # the loop reached on the evaluation rows.
    rng = np.random.default_rng(5)
    (x, y), (xv, yv) = ranked_rows(rng, 5000, 1280), ranked_rows(rng, 5000, 1280)
    loop = M(task="rank", seed=1, max_depth=4, learning_rate=0.1)
    loop.fit(x, y, 100, eval_x=xv, eval_y=yv)
    m = M(task="rank", seed=1, max_depth=4, learning_rate=0.1, **passes)
    m.fit(x, y, 100, eval_x=xv, eval_y=yv)
    assert m.val_loss_history() == loop.val_loss_history()
    before, after = np.asarray(loop.predict(xv)), np.asarray(m.predict(xv))
    assert abs(after.mean() - before.mean()) < 1.0
    assert binary_log_loss(after, yv) <= m.val_loss_history()[-1]
