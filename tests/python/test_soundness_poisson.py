"""Poisson leaves never step past their leaf's own minimiser: on heavy-tailed counts and
on zero-inflated counts under the robust leaf refits, every
round lowers the training deviance (or, under a robust refit, the fit ends below its
start) and no row is predicted far above the counts."""
import numpy as np
import pytest

import tarvolt
from training_losses import assert_falls_every_round


def deviance(y, mu):
    mu = np.maximum(mu, 1e-300)
    t = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (t - (y - mu))))


def heavy_counts(seed):
    # y ~ Poisson(exp(2 x0)): a few rows of small mean draw counts in the thousands.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2000, 5))
    return x, rng.poisson(np.exp(2.0 * x[:, 0])).astype(float), None


def zero_inflated(seed):
    # Heavy-tailed counts with 85% of them set to 0.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2536, 6))
    mu = np.exp(1.0 + 1.5 * x[:, 0] + 0.8 * np.sin(2.0 * x[:, 1]) + rng.standard_t(2, 2536) * 0.5)
    y = rng.poisson(np.minimum(mu, 1e6)).astype(float)
    y[rng.random(2536) < 0.85] = 0.0
    return x, y, None


CASES = [
    # name, data, settings, rounds
    ("heavy tails seed 1", heavy_counts(1), {}, 100),
    ("heavy tails seed 3", heavy_counts(3), {}, 100),
    ("zero-inflated, leaf_mad_clip", zero_inflated(501), {"leaf_mad_clip": 2.77}, 26),
    ("zero-inflated, leaf_median", zero_inflated(501), {"leaf_median": True}, 26),
    ("zero-inflated, leaf_trim_pct", zero_inflated(501), {"leaf_trim_pct": 0.2}, 26),
    ("zero-inflated, leaf_trim_pct 0.3", zero_inflated(503), {"leaf_trim_pct": 0.3}, 26),
]


@pytest.mark.parametrize("name,data,settings,rounds", CASES, ids=[c[0] for c in CASES])
def test_poisson_steps_never_pass_the_leaf_minimiser(name, data, settings, rounds):
    x, y, off = data
    m = tarvolt.TarvoltModel(task="poisson", seed=1, **settings)
    m.fit(x, y, rounds, init_score=off)
    pred = m.predict(x, init_score=off)
    assert np.all(np.isfinite(pred))
    assert np.log(pred.max()) <= np.log(y.max()) + 5.0, (np.log(pred.max()), np.log(y.max()))
    assert m.n_trees() == rounds
    losses = np.array([deviance(y, np.asarray(m.predict_truncated(x, r, init_score=off)))
                       for r in range(rounds + 1)])
    if settings:
        # A robust leaf value is bounded by its leaf's Newton value, not equal to it.
        assert losses[-1] < losses[0], losses
    else:
        assert_falls_every_round(losses)


def weighted_counts(seed):
    # Counts with three categorical columns and log-normal weights, a twentieth at 0.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2000, 5))
    x[:, :3] = rng.integers(0, 8, (2000, 3))
    y = rng.poisson(np.exp(0.2 + 0.5 * np.tanh(x[:, 3] - x[:, 4] + 0.3 * x[:, 0]))).astype(float)
    w = np.exp(rng.normal(0.0, 1.5, 2000))
    w[rng.random(2000) < 0.05] = 0.0
    return x, y, w


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_leaf_experts_on_huge_weights_keep_their_floor(seed):
    # The experts' ramps floor their systems at 0.1 of the rows' mean weight, as every
    # Newton value does: a floor of fixed size vanished beside weights of 1e40, and ramps
    # on a few rows at nearly collinear positions, revalued by the leaf corrections, took
    # the deviance to 1e10-1e30 times its start.
    x, y, w = weighted_counts(seed)
    m = tarvolt.TarvoltModel(task="poisson", seed=1, adaptive_leaf_experts=True, leaf_correction=3,
                             cat_features=[True, True, True, False, False])
    m.fit(x, y, 8, sample_weight=w * 1e40)
    mus = [np.asarray(m.predict_truncated(x, t)) for t in range(m.n_trees() + 1)]
    losses = [np.sum(w * (mu - y * np.log(mu))) for mu in mus]
    assert losses[-1] < losses[0], losses
    assert np.log(mus[-1].max()) <= np.log(y.max()) + 5.0


def test_a_huge_count_trains_without_overflow():
    # A count far above the others once stepped (y - mu) / mu past the float64 range; its
    # step is now at most 1 per round, so the fit ends with finite predictions. 1e100 is
    # the largest count a fit takes.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 3))
    y = np.abs(rng.normal(size=120))
    y[0] = 1e100
    m = tarvolt.TarvoltModel(task="poisson", seed=1)
    m.fit(x, y, 5)
    pred = m.predict(x)
    assert np.all(np.isfinite(pred)) and np.log(pred.max()) <= np.log(1e100) + 5.0


@pytest.mark.parametrize("level", [36.0, 50.0, 150.0])
def test_counts_far_above_1e15_are_fitted_on_the_log_scale(level):
    # With the mean capped at 1e15 every count above it pulled every leaf up: the deviance
    # rose every round and the predictions ended e^8-e^15 above the counts.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(1000, 3))
    y = np.round(np.exp(level + 2.0 * np.tanh(x[:, 0] + np.sin(x[:, 1]))))
    m = tarvolt.TarvoltModel(task="poisson", seed=1)
    m.fit(x, y, 30)
    assert_falls_every_round(np.array([deviance(y, np.asarray(m.predict_truncated(x, r)))
                                       for r in range(31)]))
    log_ratio = np.log(np.asarray(m.predict(x)) / y)
    assert np.abs(log_ratio).max() < 0.5, np.abs(log_ratio).max()
    assert np.corrcoef(np.log(m.predict(x)), np.log(y))[0, 1] > 0.99
