"""Derived features found during fit: automatic interaction columns and the searched
virtual features, as the trees use them and as prediction and the evaluation rows
recompute them."""
import json
import os

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel


def ratio_data(n, seed, noise=0.1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.5, 3.0, size=(n, 4))
    y = np.sin(2.0 * x[:, 0] / x[:, 1]) + noise * rng.normal(size=n)
    return x, y


def mse(a, b):
    return float(np.mean((a - b) ** 2))


def registered_line(err):
    return [l for l in err.splitlines() if l.startswith("[LTSO] registered")]


def test_ratio_target_registers_a_ratio_that_trees_use(monkeypatch, capfd):
    x, y = ratio_data(4000, 0)
    xt, yt = ratio_data(2000, 1, noise=0.0)
    monkeypatch.setenv("TARVOLT_LTSO_DEBUG", "1")
    on = M(jit_ltso_enabled=True, seed=1, learning_rate=0.1, max_depth=4)
    on.fit(x, y, 200)
    err = capfd.readouterr().err
    assert registered_line(err) == ["[LTSO] registered 3 virtual features (raw 4 -> n_features 7)"]
    assert err.splitlines()[0].startswith("[LTSO:accept] op=ratio score=")
    counts = on.feature_split_counts()
    assert len(counts) == 7
    assert counts[4] > 0  # the ratio, the first virtual feature
    off = M(seed=1, learning_rate=0.1, max_depth=4)
    off.fit(x, y, 200)
    assert len(off.feature_split_counts()) == 4
    assert mse(on.predict(xt), yt) < 0.8 * mse(off.predict(xt), yt)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_pure_noise_registers_nothing(task):
    # The null is set at the 5% level, so noise slips through on about one data set
    # in twenty; these ten stay clean.
    registered = 0
    for seed in range(10):
        rng = np.random.default_rng(seed)
        x = rng.uniform(0.5, 3.0, size=(1500, 5))
        y = rng.normal(size=1500) if task == "regression" else (rng.random(1500) < 0.4).astype(float)
        m = M(jit_ltso_enabled=True, task=task, seed=seed)
        m.fit(x, y, 2)
        registered += len(m.feature_split_counts()) > 5
    assert registered == 0


def virtual_defs(m, folder):
    path = os.path.join(folder, "searched.json")
    m.save_model(path)
    with open(path) as f:
        return json.load(f)["model"]["binned"]["virtual_defs"]


# (rows, whether an evaluation set is given): below 160 rows and without one the search
# runs on all rows (allowed by the environment), from 160 rows on a hashed share of the
# rows stands in for the evaluation set.
SEARCH_ROUTES = {"all rows, no evaluation set": (150, False), "hashed holdout": (600, False),
                 "evaluation set": (600, True)}


@pytest.mark.parametrize("n,with_eval", SEARCH_ROUTES.values(), ids=SEARCH_ROUTES.keys())
def test_a_target_offset_by_a_constant_accepts_the_same_features(monkeypatch, tmp_path, n, with_eval):
    # The search scores candidates against what the starting score leaves unexplained,
    # labels minus their mean: shifting every label by a constant shifts the mean alike
    # and must not change a single accepted feature, raw columns with missing values
    # included.
    monkeypatch.setenv("TARVOLT_LTSO_ALLOW_NO_EVAL", "1")
    x, y = ratio_data(n, 3, noise=0.01)
    xe, ye = ratio_data(300, 4, noise=0.01)
    for v, seed in ((x, 5), (xe, 6)):
        v[np.random.default_rng(seed).random(v.shape) < 0.1] = np.nan
    found = []
    for offset in (0.0, 1000.0, -37.5):
        m = M(jit_ltso_enabled=True, seed=1, max_depth=3)
        if with_eval:
            m.fit(x, y + offset, 3, eval_x=xe, eval_y=ye + offset)
        else:
            m.fit(x, y + offset, 3)
        found.append(virtual_defs(m, str(tmp_path)))
    assert len(found[0]) > 0
    assert found[1] == found[0] and found[2] == found[0]


def test_search_settings_that_register_nothing(monkeypatch, capfd):
    x, y = ratio_data(1000, 2)
    monkeypatch.setenv("TARVOLT_LTSO_DEBUG", "1")
    for kw in ({"task": "poisson"}, {"jit_ltso_enabled": False}):
        m = M(**{"jit_ltso_enabled": True, **kw})
        m.fit(x, np.abs(y), 3)
        assert len(m.feature_split_counts()) == 4
    monkeypatch.setenv("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT", "0")
    m = M(jit_ltso_enabled=True)
    m.fit(x, y, 3)
    assert len(m.feature_split_counts()) == 4
    assert registered_line(capfd.readouterr().err) == []
    monkeypatch.setenv("TARVOLT_LTSO_NUMERIC_MAX_ACCEPT", "+1")
    m.fit(x, y, 3)
    assert len(m.feature_split_counts()) == 5
    # Only categorical features: nothing to search.
    m = M(jit_ltso_enabled=True, cat_features=[True] * 4)
    m.fit(np.floor(x), y, 3)
    assert len(m.feature_split_counts()) == 4


def interaction_data(n, seed, kind):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    signal = x[:, 0] * x[:, 2] if kind == "product" else x[:, 0] + x[:, 2]
    return x, signal + 0.1 * rng.normal(size=n), signal


def test_interaction_columns_for_a_product_and_not_for_a_sum():
    # Stumps: the probe's trees hold no nested pairs, so only the correlation screen,
    # which asks for more than either factor gives, chooses pairs.
    x, y, _ = interaction_data(3000, 0, "product")
    xt, _, st = interaction_data(2000, 1, "product")
    on = M(auto_interactions=True, max_depth=1, seed=1)
    on.fit(x, y, 100)
    counts = on.feature_split_counts()
    assert len(counts) == 5
    assert counts[4] == max(counts)  # the product column carries the fit
    off = M(max_depth=1, seed=1)
    off.fit(x, y, 100)
    assert mse(on.predict(xt), st) < 0.5 * mse(off.predict(xt), st)
    xs, ys, _ = interaction_data(3000, 2, "sum")
    additive = M(auto_interactions=True, max_depth=1, seed=1)
    additive.fit(xs, ys, 100)
    assert len(additive.feature_split_counts()) == 4


def test_categorical_pair_codes():
    rng = np.random.default_rng(3)
    n = 3000
    x = np.column_stack([rng.integers(0, 4, n), rng.integers(0, 4, n), rng.integers(0, 3, n),
                         rng.normal(size=n)]).astype(float)
    y = ((x[:, 0] == 1) ^ (x[:, 1] == 2)).astype(float)
    m = M(task="binary", auto_cat_interactions=True, cat_features=[True, True, True, False], seed=1)
    m.fit(x, y, 20)
    counts = m.feature_split_counts()
    assert len(counts) > 4
    assert counts[4] > 0
    assert np.all((m.predict(x) > 0) == (y > 0.5))
    # Regression gets no pair codes.
    r = M(auto_cat_interactions=True, cat_features=[True, True, True, False])
    r.fit(x, y, 5)
    assert len(r.feature_split_counts()) == 4


def pair_data(n, seed, every_pair):
    """Two 4-category features whose pair drives the label, and two numeric ones whose
    product does; without every_pair the combinations (3, 3) and (0, 2) never occur,
    though each category does. Missing values of the first feature make its pair code
    missing, with their own label."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 4, n), rng.integers(0, 4, n)
    if not every_pair:
        keep = ~((a == 3) & (b == 3)) & ~((a == 0) & (b == 2))
        a, b = a[keep], b[keep]
    z1, z2 = rng.normal(size=len(a)), rng.normal(size=len(a))
    x = np.column_stack([a, b, z1, z2]).astype(float)
    y = (((a == 1) ^ (b == 2)) ^ (z1 * z2 > 0.5) | (rng.random(len(a)) < 0.1)).astype(float)
    x[rng.random(len(a)) < 0.05, 0] = np.nan
    y[np.isnan(x[:, 0])] = 1.0
    return x, y


def log_loss(margin, y):
    p = np.clip(1.0 / (1.0 + np.exp(-np.asarray(margin))), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


PAIR_CODE_FITS = {
    # The pair-code column is feature 4 and is split on.
    "pair splits": ({}, 4),
    # A product column (feature 4) comes first; the pair-code column (feature 5) gets
    # one-feature tables in oblivious trees, whose evaluation-row buckets must sit at
    # its feature id as prediction's do.
    "pair tables behind a product": (
        dict(auto_interactions=True, grow_policy="oblivious", cat_lookup_smooth=5.0), 5),
}


@pytest.mark.parametrize("settings, pair_column", PAIR_CODE_FITS.values(), ids=PAIR_CODE_FITS.keys())
def test_evaluation_rows_code_unseen_pair_combinations_as_prediction_does(tmp_path, settings,
                                                                          pair_column):
    # A pair combination never seen in training has no kept pair code: prediction
    # codes it missing, so the evaluation rows must too, or the recorded validation
    # loss (and early stopping) would follow other routes than predict.
    x, y = pair_data(3000, 1, every_pair=False)
    ex, ey = pair_data(1000, 2, every_pair=True)
    unseen = ((ex[:, 0] == 3) & (ex[:, 1] == 3)) | ((ex[:, 0] == 0) & (ex[:, 1] == 2))
    assert unseen.sum() > 50
    m = M(task="binary", auto_cat_interactions=True, cat_features=[True, True, False, False],
          seed=1, learning_rate=0.3, **settings)
    m.fit(x, y, 20, eval_x=ex, eval_y=ey)
    counts = m.feature_split_counts()
    assert len(counts) == pair_column + 1 and counts[pair_column] > 0
    if settings.get("cat_lookup_smooth"):
        m.save_model(str(tmp_path / "m.json"))
        trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
        assert any(l is not None and l["feature"] == pair_column for t in trees for l in t["cat_lookups"])
    history = m.val_loss_history()
    assert len(history) == 20
    for k in (1, 5, 20):
        assert history[k - 1] == pytest.approx(log_loss(m.predict_truncated(ex, k), ey), rel=1e-12)


def nasty(x, seed):
    """NaN and infinities in the columns the derived features read."""
    x = x.copy()
    rng = np.random.default_rng(seed)
    for col, value in ((0, np.nan), (1, np.inf), (1, -np.inf), (2, np.nan), (0, np.inf)):
        x[rng.random(len(x)) < 0.03, col] = value
    return x


@pytest.mark.parametrize("settings", [
    {"jit_ltso_enabled": True},
    {"auto_interactions": True},
    {"jit_ltso_enabled": True, "auto_interactions": True},
])
def test_evaluation_rows_and_prediction_agree(settings):
    # The validation loss the trainer records on the evaluation rows (their codes built
    # at fit time) equals the loss of predict on the same rows: one value per derived
    # column and row, NaN and infinities included.
    x, y = ratio_data(3000, 4)
    x = nasty(x, 5)
    ex, ey = ratio_data(800, 6)
    ex = nasty(ex, 7)
    m = M(seed=2, learning_rate=0.2, **settings)
    m.fit(x, y, 40, eval_x=ex, eval_y=ey)
    assert len(m.feature_split_counts()) > 4
    history = m.val_loss_history()
    assert len(history) == 40
    assert history[-1] == pytest.approx(mse(m.predict(ex), ey), rel=1e-12, abs=1e-15)
    p = m.predict(x)
    assert np.array_equal(m.predict_truncated(x, m.n_trees()), p)
    assert np.array_equal(m.predict_with_tree_mask(x, [1] * m.n_trees()), p)
    leaves = np.asarray(m.leaf_indices(x))
    assert leaves.size == len(x) * m.n_trees()
    checkpoints = np.asarray(m.predict_checkpoints(x[:10], [m.n_trees() // 2, m.n_trees()]))
    assert np.array_equal(checkpoints.reshape(2, 10)[1], p[:10])


def test_fits_are_repeatable():
    x, y = ratio_data(2500, 8)
    x = nasty(x, 9)
    preds = []
    for _ in range(2):
        m = M(jit_ltso_enabled=True, auto_interactions=True, seed=4)
        m.fit(x, y, 30)
        preds.append(m.predict(x))
    assert np.array_equal(preds[0], preds[1])


def test_a_model_with_derived_columns_fits_again_as_it_did_first(tmp_path):
    # The first fit pads the model's cat_features with false for its derived columns;
    # a second fit of the same model, or of its saved file, still takes the raw matrix.
    x, y = ratio_data(1500, 11)
    m = M(jit_ltso_enabled=True, seed=2)
    m.fit(x, y, 20)
    assert len(m.feature_split_counts()) > 4
    first = np.asarray(m.predict(x))
    m.save_model(str(tmp_path / "m.json"))
    loaded = M.load_model(str(tmp_path / "m.json"))
    for model in (m, loaded):
        model.fit(x, y, 20)
        assert np.array_equal(np.asarray(model.predict(x)), first)


def test_prediction_width_is_the_raw_width():
    x, y = ratio_data(1500, 10)
    m = M(jit_ltso_enabled=True, auto_interactions=True, seed=1)
    m.fit(x, y, 10)
    assert len(m.feature_split_counts()) > 4
    with pytest.raises(ValueError, match=r"x width \(5\) must equal the fitted width \(4\)"):
        m.predict(np.ones((3, 5)))
