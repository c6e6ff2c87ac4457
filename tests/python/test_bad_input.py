"""Bad input stops the call with a clear error instead of returning a model whose
predictions are NaN, infinite or of another kind than asked: float settings, option
texts, per-column lists, starting scores, labels, leaf corrections, training overflow,
and the texts of conversion, borrow and model-file errors; at prediction, starting scores,
tree masks, pruning strengths and edits that no finite prediction can come from."""
import inspect
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import tarvolt

M = tarvolt.TarvoltModel
NAN, INF = float("nan"), float("inf")

rng = np.random.default_rng(7)
X = rng.normal(size=(120, 4))
Y_REG = X[:, 0] + 0.1 * rng.normal(size=120)
Y_BIN = (X[:, 1] > 0).astype(float)
Y_MC = np.digitize(X[:, 2], [-0.5, 0.5]).astype(float)  # classes 0, 1, 2
XE, YE = X[:30], Y_REG[:30]

PARAMS = inspect.signature(M).parameters
FLOAT_SETTINGS = [n for n, p in PARAMS.items() if type(p.default) is float]


def fit(y=Y_REG, **kw):
    return lambda m: m.fit(X, y, 3, **kw)


def build(**settings):
    return lambda: M(**settings)


def on(settings, call):
    """`call` on a fresh model built with `settings`."""
    return lambda: call(M(**settings))


def trained(call, task="regression", y=Y_REG):
    def run():
        m = M(task=task, max_depth=2)
        m.fit(X, y, 3)
        call(m)
    return run


def correct_leaf(deltas):
    """add_leaf_corrections of `deltas`, all on the leaf of the first row in tree 0."""
    def call(m):
        leaf = int(np.asarray(m.leaf_indices(X[:1])).ravel()[0])
        m.add_leaf_corrections([0] * len(deltas), [leaf] * len(deltas), deltas)
    return trained(call)


def trained_large(call):
    """`call` on a model whose leaves are in the thousands and count in full, so that
    a weight or leaf of 1e308 takes some row beyond float64."""
    def run():
        m = M(max_depth=2, learning_rate=1.0)
        m.fit(X, Y_REG * 1e4, 3)
        call(m)
    return run


def correct_each_tree(delta):
    """add_leaf_corrections of `delta` on the leaf of the first row in every tree: each
    leaf stays finite, their sum along that row does not."""
    def call(m):
        leaves = np.asarray(m.leaf_indices(X[:1])).ravel()
        m.add_leaf_corrections(list(range(len(leaves))), [int(v) for v in leaves], [delta] * len(leaves))
    return call


KEYS = np.array([1, 2, 1, 3], dtype=np.int64)
LABELS = np.array([0, 1, 1, 0], dtype=np.int64)


def dataset_fit(settings, **kw):
    def run():
        ds = tarvolt.TarvoltDataset(X, Y_REG)
        M(**settings).fit_binned(ds, 3, **kw)
    return run


# (case id, call, exception, texts the message must hold: the argument first)
CASES = [
    # 1. float settings: NaN for every one; infinities where no clamp bounds them
    *[(f"{n}=nan", build(**{n: NAN}), ValueError, [n, "nan"]) for n in FLOAT_SETTINGS],
    ("learning_rate=inf", build(learning_rate=INF), ValueError, ["learning_rate", "inf"]),
    ("learning_rate=-inf", build(learning_rate=-INF), ValueError, ["learning_rate", "-inf"]),
    ("bagging_temperature=inf", build(bagging_temperature=INF), ValueError, ["bagging_temperature"]),
    ("lambda_schedule=inf", build(lambda_schedule=INF), ValueError, ["lambda_schedule"]),
    ("cat_lookup_smooth=inf", build(cat_lookup_smooth=INF), ValueError, ["cat_lookup_smooth"]),
    ("lambda_reg=-inf", build(lambda_reg=-INF), ValueError, ["lambda_reg"]),
    ("class_weights nan", build(class_weights=[NAN, 1.0]), ValueError, ["class_weights", "entry 0", "nan"]),
    ("class_weights inf", build(class_weights=[1.0, INF]), ValueError, ["class_weights", "entry 1", "inf"]),
    # 2. starting scores
    ("init_score nan", on({}, fit(init_score=np.r_[np.zeros(119), NAN])), ValueError,
     ["init_score", "entry 119", "nan"]),
    ("init_score -inf", on({}, fit(init_score=np.r_[-INF, np.zeros(119)])), ValueError, ["init_score", "-inf"]),
    ("eval_init_score inf", on({}, fit(eval_x=XE, eval_y=YE, eval_init_score=np.r_[INF, np.zeros(29)])),
     ValueError, ["eval_init_score", "entry 0"]),
    ("multiclass init_score nan", on({"task": "multiclass"}, fit(Y_MC, init_score=np.r_[NAN, np.zeros(359)])),
     ValueError, ["init_score"]),
    ("fit_binned init_score nan", dataset_fit({}, init_score=np.r_[np.zeros(60), NAN, np.zeros(59)]),
     ValueError, ["init_score", "entry 60"]),
    # 3. option texts that name nothing
    *[(f"task={t!r}", build(task=t), ValueError, ["task", "\"regression\", \"binary\""])
      for t in ("binay", "Binary", "binary ", "")],
    ("grow_policy", build(grow_policy="lossguide"), ValueError, ["grow_policy", "\"depthwise\"", "lossguide"]),
    ("eval_metric", build(eval_metric="rmse"), ValueError, ["eval_metric", "\"roc_auc\"", "rmse"]),
    ("split_criterion", build(split_criterion="Newton "), ValueError, ["split_criterion", "\"sign\""]),
    ("residual_focus_mode", build(residual_focus_mode="fulll"), ValueError, ["residual_focus_mode"]),
    ("residual_focus_hessian_mode", build(residual_focus_hessian_mode="eq"), ValueError,
     ["residual_focus_hessian_mode", "\"curvature\""]),
    ("phase_schedule depth", build(phase_schedule="0.3:2,0.7:deep"), ValueError, ["phase_schedule", "0.7:deep"]),
    ("phase_schedule colon", build(phase_schedule="0.5"), ValueError, ["phase_schedule", "\"0.5\""]),
    ("phase_schedule nan", build(phase_schedule="nan:3"), ValueError, ["phase_schedule", "nan:3"]),
    ("huge text quoted short", build(task="x" * 100000), ValueError, ["task", "(100000 bytes)"]),
    # 4. lists that do not fit the data
    ("cat_features wider than x", on({"cat_features": [False] * 4 + [True]}, fit()), ValueError,
     ["cat_features", "entry 4", "X width (4)", "may only be false"]),
    ("monotone_constraints entry", build(monotone_constraints=[1, 2]), ValueError,
     ["monotone_constraints", "entry 1", "-1, 0 or 1"]),
    ("monotone_constraints wider than x", on({"monotone_constraints": [1, 0, 0, 0, -1]}, fit()), ValueError,
     ["monotone_constraints", "entry 4", "may only be 0"]),
    ("monotone_constraints wider than dataset", dataset_fit({"monotone_constraints": [0] * 5 + [1]}), ValueError,
     ["monotone_constraints", "entry 5"]),
    ("class_weights 3 for binary", on({"task": "binary", "class_weights": [1, 2, 3]}, fit(Y_BIN)), ValueError,
     ["class_weights", "length (3)"]),
    ("class_weights 2 for 3 classes", on({"task": "multiclass", "class_weights": [1, 2]}, fit(Y_MC)), ValueError,
     ["class_weights", "length (2)", "class count 3"]),
    ("class_weights negative multiclass", on({"task": "multiclass", "class_weights": [1, -2, 1]}, fit(Y_MC)),
     ValueError, ["class_weights", "entry 1", "-2"]),
    ("feature_gain_prior negative", build(feature_gain_prior=[1.0, -0.5]), ValueError,
     ["feature_gain_prior", "entry 1", "non-negative"]),
    ("feature_gain_prior nan", build(feature_gain_prior=[NAN]), ValueError, ["feature_gain_prior", "nan"]),
    # 5. multiclass labels that are not whole numbers
    ("multiclass label 2.5", on({"task": "multiclass"}, fit(np.r_[Y_MC[:-1], 2.5])), ValueError,
     ["y", "row 119", "2.5"]),
    ("multiclass label 0.5", on({"task": "multiclass"}, fit(np.r_[0.5, Y_MC[1:]])), ValueError, ["y", "row 0"]),
    ("multiclass eval label 0.5", on({"task": "multiclass"}, fit(Y_MC, eval_x=XE, eval_y=np.r_[0.5, Y_MC[1:30]])),
     ValueError, ["eval_y", "row 0"]),
    # 6. leaf corrections
    ("add_leaf_corrections nan", correct_leaf([NAN]), ValueError, ["delta", "entry 0", "nan"]),
    ("add_leaf_corrections inf", correct_leaf([1.0, -INF]), ValueError, ["delta", "entry 1", "-inf"]),
    ("add_leaf_corrections overflow", correct_leaf([1e308, 1e308]), ValueError, ["delta", "non-finite"]),
    # 7. training that overflows
    # Weights and regression labels whose squares would overflow are refused before training.
    ("sample_weight 1e308", on({}, fit(sample_weight=np.full(120, 1e308))), ValueError,
     ["sample_weight must sum to at most 1e50", "inf"]),
    ("labels 1e308", on({}, fit(np.full(120, 1e308))), ValueError,
     ['y must lie in [-1e100, 1e100] for task "regression"', "row 0"]),
    ("learning_rate 1e300", on({"learning_rate": 1e300}, fit()), ValueError, ["training overflowed in round"]),
    # 8. list elements out of range: the argument and the position
    ("checkpoints -1", trained(lambda m: m.predict_checkpoints(X, [2, -1])), OverflowError,
     ["checkpoints[1]", "out of range integral type conversion attempted"]),
    ("monotone_constraints 200", build(monotone_constraints=[200]), OverflowError,
     ["monotone_constraints[0]", "out of range integral type conversion attempted"]),
    ("tree_idx 2**32", trained(lambda m: m.add_leaf_corrections([2**32], [0], [1.0])), OverflowError,
     ["tree_idx[0]"]),
    ("mask 256", trained(lambda m: m.predict_with_tree_mask(X, [1, 256, 1])), OverflowError, ["mask[1]"]),
    # 9. starting scores at prediction, refused as fit refuses them
    ("predict init_score nan", trained(lambda m: m.predict(X, init_score=np.r_[np.zeros(119), NAN])), ValueError,
     ["predict: init_score", "entry 119", "nan"]),
    ("predict init_score inf", trained(lambda m: m.predict(X, init_score=np.full(120, INF))), ValueError,
     ["predict: init_score", "entry 0", "inf"]),
    ("multiclass predict init_score -inf",
     trained(lambda m: m.predict(X, init_score=np.r_[np.zeros(5), -INF, np.zeros(354)]), "multiclass", Y_MC),
     ValueError, ["predict: init_score", "entry 5", "-inf"]),
    ("predict_truncated init_score nan", trained(lambda m: m.predict_truncated(X, 2, init_score=np.full(120, NAN))),
     ValueError, ["predict_truncated: init_score", "entry 0", "nan"]),
    ("multiclass predict_truncated init_score nan",
     trained(lambda m: m.predict_truncated(X, 2, init_score=np.r_[np.zeros(300), NAN, np.zeros(59)]), "multiclass",
             Y_MC), ValueError, ["predict_truncated: init_score", "entry 300", "nan"]),
    ("predict_checkpoints init_score inf",
     trained(lambda m: m.predict_checkpoints(X, [1, 2], init_score=np.r_[np.zeros(3), INF, np.zeros(116)])),
     ValueError, ["predict_checkpoints: init_score", "entry 3", "inf"]),
    # 10. edits whose values cannot give finite predictions
    ("set_tree_weights 1e308", trained_large(lambda m: m.set_tree_weights([1e308] * m.n_trees())), ValueError,
     ["tree weights", "float64 range"]),
    ("add_leaf_corrections across trees", trained_large(correct_each_tree(1.7e308)), ValueError,
     ["delta", "float64 range"]),
    ("set_soft_predict_bandwidth nan", trained(lambda m: m.set_soft_predict_bandwidth(NAN)), ValueError,
     ["bw", "nan"]),
    # 11. prediction arguments no other method would take
    ("predict_pruned tau nan", trained(lambda m: m.predict_pruned(X, NAN)), ValueError, ["tau", "nan"]),
    ("predict_pruned tau -inf", trained(lambda m: m.predict_pruned(X, -INF)), ValueError, ["tau", "-inf"]),
    ("mask shorter than the trees", trained(lambda m: m.predict_with_tree_mask(X, [1, 0])), ValueError,
     ["mask length (2)", "number of trees (3)"]),
    ("mask of one entry", trained(lambda m: m.predict_with_tree_mask(X, b"\x01")), ValueError, ["mask length (1)"]),
    ("mask entry 2", trained(lambda m: m.predict_with_tree_mask(X, [1, 2, 1])), ValueError,
     ["mask entries must be 0 or 1", "entry 1 is 2"]),
    ("mask entry 2 beyond the trees", trained(lambda m: m.predict_with_tree_mask(X, bytes([1, 1, 1, 0, 2]))),
     ValueError, ["mask entries must be 0 or 1", "entry 4 is 2"]),
    ("predict_checkpoints x str", trained(lambda m: m.predict_checkpoints("x", [])), TypeError, ["x", "str"]),
    ("TarvoltDataset split_pessimism nan", lambda: tarvolt.TarvoltDataset(X, Y_REG, split_pessimism=NAN), ValueError,
     ["split_pessimism", "nan"]),
    ("pcf_posterior_apply alpha nan", lambda: tarvolt.pcf_posterior_apply(KEYS, LABELS, KEYS, 2, NAN, [0.5, 0.5]),
     ValueError, ["alpha", "nan"]),
    ("pcf_posterior_oof_apply alpha inf",
     lambda: tarvolt.pcf_posterior_oof_apply(KEYS, LABELS, KEYS % 2, KEYS, 2, INF, [0.5, 0.5]), ValueError,
     ["alpha", "inf"]),
    ("x without columns", on({}, lambda m: m.fit(np.zeros((20, 0)), np.arange(20.0), 3)), ValueError,
     ["X", "at least one column"]),
    ("dataset without columns", lambda: tarvolt.TarvoltDataset(np.zeros((20, 0)), np.arange(20.0)), ValueError,
     ["X", "at least one column"]),
]


@pytest.mark.parametrize("call, exc, texts", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_is_refused_naming_the_argument(call, exc, texts):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    message = str(info.value)
    for text in texts:
        assert text in message
    assert len(message) < 1000


def test_there_are_65_float_settings():
    assert len(FLOAT_SETTINGS) == 65


@pytest.mark.parametrize("name", FLOAT_SETTINGS)
@pytest.mark.parametrize("value", [INF, -INF])
def test_an_infinite_setting_is_refused_or_clamped_to_a_finite_model(name, value):
    # An infinity is kept only where the setting's clamp bounds it; then the model
    # it gives must predict finite values.
    try:
        m = M(**{name: value}, max_depth=2, seed=1)
    except ValueError as e:
        assert str(e).startswith(name) and "inf" in str(e)
        return
    for task, y in (("regression", Y_REG), ("binary", Y_BIN)):
        m = M(**{name: value}, task=task, max_depth=2, seed=1)
        m.fit(X, y, 3)
        assert np.isfinite(m.predict(X)).all(), (name, value, task)


def test_accepted_texts_and_clamped_values_still_build():
    M(eval_metric="ROC_AUC")  # the AUC names in any letter case
    M(eval_metric="auto", task="rank", split_criterion="auc", grow_policy="trunk1_balanced")
    M(residual_focus_mode="structure_only", residual_focus_hessian_mode="gradient_only")
    M(phase_schedule=" 0.3:2 ,, 1.0:full,")  # blank items are no mistake
    M(dart_rate=INF, soft_leaf_bandwidth=-INF, thermal=-INF, residual_focus_max_scale=INF)
    M(monotone_constraints=[-1, 0, 1], feature_gain_prior=[0.0, 2.5], class_weights=[-1.0, 3.0])


def test_a_failed_overflow_leaves_the_model_as_it_was():
    m = M(max_depth=2, seed=3)
    m.fit(X, Y_REG, 4)
    before = (m.n_trees(), m.predict(X), m.val_loss_history())
    with pytest.raises(ValueError, match="training overflowed in round"):
        m.fit(X, Y_REG, 4, init_score=np.full(120, 1e308))
    assert m.n_trees() == before[0]
    np.testing.assert_array_equal(m.predict(X), before[1])
    assert m.val_loss_history() == before[2]


def test_a_model_file_holding_any_task_text_still_loads_and_predicts(tmp_path):
    # The constructor refuses an unknown task; a file that holds one keeps the old
    # fallback (squared error) and predicts as it did.
    m = M(max_depth=2, seed=0)
    m.fit(X, Y_REG, 3)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    doc = json.load(open(path))
    body = doc["model"] if isinstance(doc, dict) else doc[1]
    body["task"] = "Regression "
    json.dump(doc, open(path, "w"))
    loaded = M.load_model(path)
    assert loaded.task_name() == "Regression "
    np.testing.assert_array_equal(loaded.predict(X), m.predict(X))


def test_load_model_messages_quote_a_short_prefix(tmp_path):
    m = M(max_depth=2)
    m.fit(X, Y_REG, 2)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    doc = json.load(open(path))
    body = doc["model"] if isinstance(doc, dict) else doc[1]
    body["learning_rate"] = "z" * 1_000_000
    json.dump(doc, open(path, "w"))
    with pytest.raises(RuntimeError) as info:
        M.load_model(path)
    message = str(info.value)
    assert "invalid type: string \"zzz" in message and "(1000000 bytes), expected f64" in message
    assert len(message) < 1000
    # The text of a model passed where its path belongs.
    with pytest.raises(OSError) as info:
        M.load_model("{" + "\"a\":1," * 200000 + "}")
    assert str(info.value).startswith("read model '{\"a\":1,") and len(str(info.value)) < 1000


def test_internal_failure_is_exported_by_name():
    assert issubclass(tarvolt.InternalFailure, BaseException)
    assert not issubclass(tarvolt.InternalFailure, Exception)
    assert tarvolt.InternalFailure.__module__ == "tarvolt"
    assert "InternalFailure" not in tarvolt.__all__


def swapped(a):
    """The same values in the other byte order (big-endian here): a layout the library
    does not read, refused like any other instead of read as garbage."""
    return a.astype(a.dtype.newbyteorder())


TRAINED = M(max_depth=2, seed=1)
TRAINED.fit(X, Y_REG, 3)
K64 = np.array([0, 1, 1, 2, 0, 1], dtype=np.int64)
SCORES = np.zeros(len(X))


# (name, call(s) with s applied to the array under test, exception, message start)
BYTE_ORDER_CASES = [
    ("fit x", lambda s: M().fit(s(X), Y_REG, 2), TypeError, "x: expected a 2-D float64 numpy array"),
    ("fit y", lambda s: M().fit(X, s(Y_REG), 2), TypeError, "y: expected a 1-D float64 numpy array"),
    ("fit eval_x", lambda s: M().fit(X, Y_REG, 2, eval_x=s(XE), eval_y=YE), TypeError, "eval_x: expected"),
    ("fit eval_y", lambda s: M().fit(X, Y_REG, 2, eval_x=XE, eval_y=s(YE)), TypeError, "eval_y: expected"),
    ("fit init_score", lambda s: M().fit(X, Y_REG, 2, init_score=s(SCORES)), ValueError,
     "init_score must be a 1-D float64 numpy array"),
    ("fit eval_init_score", lambda s: M().fit(X, Y_REG, 2, eval_x=XE, eval_y=YE, eval_init_score=s(SCORES[:30])),
     ValueError, "eval_init_score must be a 1-D float64 numpy array"),
    ("fit sample_weight", lambda s: M().fit(X, Y_REG, 2, sample_weight=s(np.ones(len(X)))), ValueError,
     "sample_weight must be a 1-D float64 numpy array"),
    ("dataset x", lambda s: tarvolt.TarvoltDataset(s(X), Y_REG), TypeError, "x: expected"),
    ("dataset y", lambda s: tarvolt.TarvoltDataset(X, s(Y_REG)), TypeError, "y: expected"),
    ("dataset eval_x", lambda s: tarvolt.TarvoltDataset(X, Y_REG, eval_x=s(XE), eval_y=YE), TypeError, "eval_x: expected"),
    ("dataset eval_y", lambda s: tarvolt.TarvoltDataset(X, Y_REG, eval_x=XE, eval_y=s(YE)), TypeError, "eval_y: expected"),
    ("fit_binned init_score", lambda s: M().fit_binned(tarvolt.TarvoltDataset(X, Y_REG), 2, init_score=s(SCORES)),
     ValueError, "init_score must be a 1-D float64 numpy array"),
    ("fit_binned sample_weight",
     lambda s: M().fit_binned(tarvolt.TarvoltDataset(X, Y_REG), 2, sample_weight=s(np.ones(len(X)))),
     ValueError, "sample_weight must be a 1-D float64 numpy array"),
    ("predict x", lambda s: TRAINED.predict(s(X)), TypeError, "x: expected a 2-D float64 numpy array"),
    ("predict init_score", lambda s: TRAINED.predict(X, init_score=s(SCORES)), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    ("predict_pruned x", lambda s: TRAINED.predict_pruned(s(X), 0.5), TypeError, "x: expected"),
    ("predict_with_tree_mask x", lambda s: TRAINED.predict_with_tree_mask(s(X), [True] * 3), TypeError, "x: expected"),
    ("predict_truncated x", lambda s: TRAINED.predict_truncated(s(X), 2), TypeError, "x: expected"),
    ("predict_truncated init_score", lambda s: TRAINED.predict_truncated(X, 2, init_score=s(SCORES)), ValueError,
     "predict_truncated: init_score must be a 1-D float64 numpy array"),
    ("predict_checkpoints x", lambda s: TRAINED.predict_checkpoints(s(X), [1, 3]), TypeError, "x: expected"),
    ("predict_checkpoints init_score", lambda s: TRAINED.predict_checkpoints(X, [1, 3], init_score=s(SCORES)),
     ValueError, "predict_checkpoints: init_score must be a 1-D float64 numpy array"),
    ("leaf_indices x", lambda s: TRAINED.leaf_indices(s(X)), TypeError, "x: expected"),
    ("pcf_hash_keys x", lambda s: tarvolt.pcf_hash_keys(s(X), [0, 1], 0), TypeError, "x: expected"),
    ("pcf_posterior_apply keys_fit", lambda s: tarvolt.pcf_posterior_apply(s(K64), K64, K64, 3, 1.0, [1 / 3] * 3),
     TypeError, "keys_fit: expected a 1-D int64 numpy array"),
    ("pcf_posterior_oof_apply fold_ids",
     lambda s: tarvolt.pcf_posterior_oof_apply(K64, K64, s(K64), K64, 3, 1.0, [1 / 3] * 3),
     TypeError, "fold_ids: expected a 1-D int64 numpy array"),
]


@pytest.mark.parametrize("call,exc,text", [c[1:] for c in BYTE_ORDER_CASES], ids=[c[0] for c in BYTE_ORDER_CASES])
def test_arrays_in_the_other_byte_order_are_refused(call, exc, text):
    call(lambda a: a)  # the same values in native order are accepted
    given = []

    def swap(a):
        given.append(swapped(a))
        return given[-1]

    with pytest.raises(exc) as e:
        call(swap)
    assert str(e.value).startswith(text)
    if exc is TypeError:  # the conversion names what it got
        assert str(e.value).endswith(f"array of dtype {given[0].dtype}")


def test_poisson_counts_past_the_float64_limit_are_the_largest_double():
    # Each tree's leaf is finite and so is every training row's count; a row reaching
    # both raised leaves has a margin whose exp overflows. It gets the largest double,
    # every other row its count as before.
    m = M(task="poisson", max_depth=2, seed=0)
    y = np.exp(Y_REG)
    m.fit(X, y, 2)
    before = m.predict(X)
    leaves = np.asarray(m.leaf_indices(X)).reshape(len(X), 2)
    m.add_leaf_corrections([0, 1], [int(leaves[0, 0]), int(leaves[0, 1])], [1500.0, 1500.0])
    after = m.predict(X)
    both = (leaves[:, 0] == leaves[0, 0]) & (leaves[:, 1] == leaves[0, 1])
    assert np.isfinite(after).all()
    assert (after[both] == np.finfo(float).max).all()
    untouched = (leaves[:, 0] != leaves[0, 0]) & (leaves[:, 1] != leaves[0, 1])
    assert untouched.any()
    np.testing.assert_array_equal(after[untouched], before[untouched])
    checkpoints = np.asarray(m.predict_checkpoints(X, [2])).ravel()
    assert np.isfinite(checkpoints).all() and checkpoints[0] == np.finfo(float).max


PASS_COUNT_CHILD = r"""
import sys
import numpy as np
import tarvolt
name, path = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(5)
x = rng.normal(size=(20, 3))
m = tarvolt.TarvoltModel(max_depth=2, seed=1, leaf_linear=True, **{name: 2**40})
m.fit(x, x[:, 0] + 0.1 * rng.normal(size=20), 3)
m.save_model(path)
"""


@pytest.mark.parametrize("name", ["n_refine", "n_leaf_splits", "leaf_correction"])
def test_pass_counts_stop_at_their_bound(tmp_path, name):
    # 2^40 passes of a 20-row fit would never end; in a child, so that a fit that does
    # not stop fails the test instead of holding it.
    path = str(tmp_path / "m.json")
    subprocess.run([sys.executable, "-c", PASS_COUNT_CHILD, name, path], timeout=30, check=True)
    with open(path) as f:
        doc = json.load(f)
    assert doc["model"][name] == 1024
    rng = np.random.default_rng(5)
    x = rng.normal(size=(20, 3))
    y = x[:, 0] + 0.1 * rng.normal(size=20)
    bound = M(max_depth=2, seed=1, leaf_linear=True, **{name: 1024})
    bound.fit(x, y, 3)
    np.testing.assert_array_equal(M.load_model(path).predict(x), bound.predict(x))
    # A file keeps a larger count as it is; its passes stop at the same bound.
    doc["model"][name] = 2**40
    with open(path, "w") as f:
        json.dump(doc, f)
    loaded = M.load_model(path)
    loaded.fit(x, y, 3)
    np.testing.assert_array_equal(loaded.predict(x), bound.predict(x))
