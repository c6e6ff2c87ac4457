"""Missing values: a split pays for choosing its missing rows' side in the units of
its own gains, so the labels' and the weights' scale do not change the trees, and a
fit on columns with missing cells stays level with the same fit on mean-filled ones."""
import json

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel


@pytest.fixture(scope="module")
def holey():
    """2,000 rows x 6 columns, 3% of the cells missing in every column; 1,500
    training and 500 held-out rows."""
    rng = np.random.default_rng(18)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + rng.normal(scale=0.3, size=2000)
    xn = x.copy()
    xn[np.random.default_rng(99).random(x.shape) < 0.03] = np.nan
    return xn, f


def splits(model, tmp_path):
    """Per tree: split features, split bins and missing sides of the split nodes."""
    path = tmp_path / "m.json"
    model.save_model(str(path))
    out = []
    for t in json.loads(path.read_text())["model"]["trees"]:
        inner = [i for i, c in enumerate(t["left_children"]) if c != 0]
        out.append([(t["split_features"][i], t["split_bins"][i], t["missing_goes_left"][i])
                    for i in inner])
    return out


def mean_filled(x, rows):
    out = x.copy()
    means = np.nanmean(x[rows], axis=0)
    for j in range(x.shape[1]):
        out[np.isnan(out[:, j]), j] = means[j]
    return out


def test_small_labels_still_split_and_match_mean_filled_columns(holey, tmp_path):
    # Labels of sd 0.04: the charge was a fixed 0.5 ln(H + 1) against gains that scale
    # with the labels' square, so every split lost and the model was the labels' mean.
    xn, f = holey
    y = 0.03 * f
    tr, te = np.arange(1500), np.arange(1500, 2000)

    def rmse(x):
        m = M(learning_rate=0.1, max_depth=5, seed=1)
        m.fit(x[tr], y[tr], 150)
        return float(np.sqrt(np.mean((m.predict(x[te]) - y[te]) ** 2))), m

    with_nan, model = rmse(xn)
    filled, _ = rmse(mean_filled(xn, tr))
    assert sum(len(t) for t in splits(model, tmp_path)) > 500
    assert with_nan < 0.5 * np.std(y[te])
    assert with_nan <= 1.05 * filled


@pytest.mark.parametrize(
    "scale, extra",
    [
        pytest.param(1 / 32, {}, id="labels_over_32"),
        pytest.param(8.0, {}, id="labels_times_8"),
        pytest.param(1.0, {"weights": 4.0}, id="weights_times_4"),
    ],
)
def test_scaled_labels_or_weights_grow_the_same_trees(holey, tmp_path, scale, extra):
    # Powers of two scale gradients, hessians and sums exactly, so the trees must not
    # change at all; the fixed charge gave more splits to large labels and to heavy rows.
    xn, f = holey
    w = np.random.default_rng(3).uniform(0.5, 1.5, size=len(f))
    base = dict(learning_rate=0.2, max_depth=4, seed=1)

    def fit(y, weight, **settings):
        m = M(**{**base, **settings})
        m.fit(xn, y, 40, sample_weight=weight)
        return m

    ref = fit(f, w)
    if "weights" in extra:
        c = extra["weights"]
        # min_child_weight and lambda_reg are in weight units: they scale with the weights.
        other = fit(f, c * w, min_child_weight=c, lambda_reg=c)
    else:
        other = fit(scale * f, w)
    assert splits(other, tmp_path) == splits(ref, tmp_path)
    assert sum(len(t) for t in splits(ref, tmp_path)) > 100
    np.testing.assert_allclose(other.predict(xn), scale * ref.predict(xn), rtol=1e-9, atol=1e-12)


def test_poisson_counts_match_mean_filled_columns():
    # On a likelihood loss the old charge was a full parameter's price, 0.5 ln(H + 1),
    # for choosing a side: columns with missing rows lost most of their splits to the
    # others, and the fit fell behind the same fit on mean-filled columns.
    rng = np.random.default_rng(18)
    x = rng.normal(size=(3000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = np.random.default_rng(28).poisson(np.exp(0.3 + 0.5 * f)).astype(float)
    xn = x.copy()
    xn[np.random.default_rng(99).random(x.shape) < 0.1] = np.nan
    tr, te = np.arange(2250), np.arange(2250, 3000)

    def deviance(x):
        m = M(task="poisson", learning_rate=0.1, max_depth=5, seed=1)
        m.fit(x[tr], y[tr], 150)
        mu, t = m.predict(x[te]), y[te]
        return float(2 * np.mean(np.where(t > 0, t * np.log(np.where(t > 0, t, 1) / mu), 0.0) - (t - mu)))

    assert deviance(xn) <= 1.05 * deviance(mean_filled(xn, tr))
