"""A new fit starts over: whatever an earlier fit, a post-fit edit or a loaded model file
left in the model, a fit gives the model (file bytes and all) that a fresh model of the
same settings gets from the same call."""
import json

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
RNG = np.random.default_rng(5)
X = RNG.normal(size=(300, 4))
XE = RNG.normal(size=(100, 4))
X[:, 3] = RNG.integers(0, 5, size=300)
XE[:, 3] = RNG.integers(0, 5, size=100)
REG, REG_E = X[:, 0] + np.sin(X[:, 1]), XE[:, 0] + np.sin(XE[:, 1])
REG = REG + 0.1 * RNG.normal(size=300)
LABELS = {
    "regression": (REG, REG_E),
    "binary": ((REG > 0).astype(float), (REG_E > 0).astype(float)),
    "multiclass": (np.digitize(REG, [-0.5, 0.5]).astype(float), np.digitize(REG_E, [-0.5, 0.5]).astype(float)),
}
CAT = [False, False, False, True]

CONFIGS = {
    "regression": ("regression", dict(seed=1)),
    "dart": ("regression", dict(seed=1, dart_rate=0.2)),
    "bandwidth search": ("regression", dict(seed=1, soft_leaf_bandwidth=-1.0, max_depth=4)),
    "bandwidth setting": ("regression", dict(seed=1, soft_predict_bandwidth=0.5, corrective_block_refit=True,
                                             corrective_blocks=4)),
    "binary offsets": ("binary", dict(seed=1, cat_features=CAT, cat_offset_smooth=1.0, cat_offset_passes=2,
                                      cat_lookup_smooth=2.0)),
    "multiclass": ("multiclass", dict(seed=1, cat_features=CAT, n_trees_per_round=2)),
}

EDITS = {
    "none": lambda m: m,
    "set_tree_weights": lambda m: m.set_tree_weights(np.linspace(0.5, 1.5, m.n_trees())) or m,
    "add_leaf_corrections": lambda m: m.add_leaf_corrections(
        [0], [int(np.asarray(m.leaf_indices(X[:1]))[0])], [0.25]) or m,
    "set_soft_predict_bandwidth": lambda m: m.set_soft_predict_bandwidth(0.7) or m,
}


def file_bytes(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("edit", list(EDITS) + ["load_model"])
@pytest.mark.parametrize("first_eval, second_eval", [(True, True), (True, False), (False, True)])
def test_a_fit_after_a_fit_or_an_edit_equals_a_fresh_fit(tmp_path, config, edit, first_eval, second_eval):
    task, settings = CONFIGS[config]
    y, ye = LABELS[task]
    second = dict(eval_x=XE, eval_y=ye) if second_eval else {}
    m = M(**settings)
    m.fit(X, y, 20, **(dict(eval_x=XE, eval_y=ye) if first_eval else {}))
    if edit == "load_model":
        path = tmp_path / "first.json"
        m.save_model(str(path))
        m = M.load_model(str(path))
        # The file holds the prediction bandwidth as the loaded model's setting (a
        # bandwidth search's pick included): a fresh model of that setting is the match.
        settings = {**settings, "soft_predict_bandwidth": json.loads(path.read_text())["model"]["soft_predict_bandwidth"]}
    else:
        EDITS[edit](m)
    m.fit(X, y, 10, **second)
    fresh = M(**settings)
    fresh.fit(X, y, 10, **second)
    assert len(m.val_loss_history()) == (10 if second_eval else 0)
    assert file_bytes(m, tmp_path) == file_bytes(fresh, tmp_path)
    assert np.array_equal(m.predict(XE), fresh.predict(XE))


# fit_binned clears its history already; the prediction bandwidth is the state it kept.
@pytest.mark.parametrize("config", ["regression", "bandwidth search", "bandwidth setting"])
@pytest.mark.parametrize("edit", list(EDITS))
def test_fit_binned_after_a_fit_binned_or_an_edit_equals_a_fresh_one(tmp_path, config, edit):
    task, settings = CONFIGS[config]
    y, ye = LABELS[task]
    with_eval = tarvolt.TarvoltDataset(X, y, eval_x=XE, eval_y=ye)
    without = tarvolt.TarvoltDataset(X, y)
    fresh = M(**settings)
    fresh.fit_binned(without, 10)
    m = M(**settings)
    m.fit_binned(with_eval, 20)
    EDITS[edit](m)
    m.fit_binned(without, 10)
    assert m.val_loss_history() == []
    assert file_bytes(m, tmp_path) == file_bytes(fresh, tmp_path)
