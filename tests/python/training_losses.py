"""Training loss after every round of a fit, for tests that a fit settles instead of
running away."""
import numpy as np


def binary_log_loss(margins, y):
    m = np.asarray(margins, dtype=np.float64)
    # log(1 + e^-m) for y = 1 and log(1 + e^m) for y = 0, without overflow.
    return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -m, m))))


def softmax_log_loss(scores, y, k):
    s = np.asarray(scores, dtype=np.float64).reshape(-1, k)
    top = s.max(axis=1, keepdims=True)
    log_norm = top[:, 0] + np.log(np.exp(s - top).sum(axis=1))
    return float(np.mean(log_norm - s[np.arange(len(y)), y.astype(np.int64)]))


def losses_by_round(model, x, loss, n_rounds):
    """Loss of the model cut after 0, 1, ..., n_rounds rounds (every round stores the
    same number of trees)."""
    per_round, rest = divmod(model.n_trees(), n_rounds)
    assert rest == 0 and per_round > 0, (model.n_trees(), n_rounds)
    return np.array([loss(model.predict_truncated(x, r * per_round)) for r in range(n_rounds + 1)])


def assert_falls_every_round(losses):
    steps = np.diff(losses)
    assert np.all(np.isfinite(losses)), losses
    assert np.all(steps < 0.0), (np.flatnonzero(steps >= 0.0), losses)
