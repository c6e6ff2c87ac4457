"""Binary rows with log-normal row weights (a twentieth of them 0), the data on which
heavy class weights have driven fits astray."""
import numpy as np


def binary_rows_with_heavy_weights(seed, n, p):
    """x (n x p normal), y drawn from a smooth logit, and the row weights."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    f = 0.6 * np.sin(2 * x[:, 0]) + 0.6 * x[:, 1] + 0.5 * x[:, -2] * x[:, -1]
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(float)
    w = np.exp(rng.normal(0.0, 1.5, n))
    w[rng.random(n) < 0.05] = 0.0
    return x, y, w
