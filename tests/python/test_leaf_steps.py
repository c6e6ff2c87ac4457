"""Every leaf output takes one step rule before it moves margins: heavy class weights on
lookup tables, honest trees, multi-output, class-pair and label-smoothed trees descend
and stay bounded, and the rule reads no weight on its own (doubling every weight with
the settings that scale with them gives the same model; a one-ulp weight moves nothing)."""
import numpy as np
import pytest

import tarvolt


def _binary_loss(margin, y, cw):
    w = np.where(y > 0.5, cw[1], cw[0])
    return float(np.sum(w * (np.logaddexp(0.0, margin) - y * margin)) / np.sum(w))


def _multiclass_loss(margin, y, cw):
    k = len(cw)
    m = margin.reshape(-1, k)
    yi = y.astype(int)
    w = np.asarray(cw)[yi]
    row = np.logaddexp.reduce(m, axis=1) - m[np.arange(len(yi)), yi]
    return float(np.sum(w * row) / np.sum(w))


def _binary_lookup():
    rng = np.random.default_rng(8818)
    n, levels = 2000, 150
    x = rng.normal(size=(n, 4))
    c = rng.integers(0, levels, n)
    x[:, 3] = c
    eff = rng.normal(size=levels)
    y = (rng.random(n) < 1 / (1 + np.exp(-(eff[c] + 0.8 * x[:, 0] - 2.5)))).astype(float)
    params = dict(task="binary", cat_features=[False] * 3 + [True], class_weights=[1.0, 1e4],
                  cat_lookup_smooth=5.0)
    return x, y, params, 30


def _multiclass_lookup():
    rng = np.random.default_rng(8818)
    n, levels = 2000, 100
    x = rng.normal(size=(n, 5))
    c = rng.integers(0, levels, n)
    x[:, 4] = c
    logits = rng.normal(size=(levels, 4))[c] + x[:, :4]
    logits[:, 3] -= 2.5
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)
    params = dict(task="multiclass", cat_features=[False] * 4 + [True], class_weights=[1.0, 1.0, 1.0, 1e4],
                  cat_lookup_smooth=5.0)
    return x, y, params, 30


def _binary_honest():
    rng = np.random.default_rng(7707)
    x = rng.normal(size=(3000, 8))
    f = 1.2 * x[:, 0] - 0.8 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) - 2.3
    y = (rng.random(3000) < 1 / (1 + np.exp(-f))).astype(float)
    rows = np.random.default_rng(7).permutation(3000)[:1800]
    params = dict(task="binary", honest=True, class_weights=[1.0, 1e4], learning_rate=0.1, max_depth=5)
    return x[rows], y[rows], params, 200


def _three_classes(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    y = np.argmax(x @ rng.normal(size=(6, 3)) + 0.5 * rng.normal(size=(n, 3)), axis=1).astype(float)
    return x, y


def _multiclass_honest():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(1500, 6))
    logits = x @ rng.normal(size=(6, 3))
    logits[:, 2] -= 2.5
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)
    return x, y, dict(task="multiclass", honest=True, class_weights=[1.0, 1.0, 1e4], lambda_reg=0.0), 40


def _heavy_middle_class(n, **route):
    def make():
        x, y = _three_classes(n, 1)
        return x, y, dict(task="multiclass", class_weights=[1.0, 100.0, 1.0], lambda_reg=0.0, **route), 40
    return make


ROUTES = {
    "binary lookup tables": _binary_lookup,
    "multiclass lookup tables": _multiclass_lookup,
    "binary honest": _binary_honest,
    "multiclass honest": _multiclass_honest,
    "multi_output_tree": _heavy_middle_class(2000, multi_output_tree=True),
    "class-pair sequence": _heavy_middle_class(3000, multiclass_pair_sequence=True),
    "label_smooth": _heavy_middle_class(2000, label_smooth=0.05),
    "refine_every backfit, leaf experts": _heavy_middle_class(1000, refine_every=2, multi_output_tree=True,
                                                              adaptive_leaf_experts=True),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_heavy_weights_descend_and_stay_bounded(route):
    x, y, params, rounds = ROUTES[route]()
    m = tarvolt.TarvoltModel(seed=1, **params)
    m.fit(x, y, rounds)
    multiclass = params["task"] == "multiclass"
    per_round = m.n_trees() // rounds
    cw = params["class_weights"]
    loss = (lambda p: _multiclass_loss(p, y, cw)) if multiclass else (lambda p: _binary_loss(p, y, cw))
    start = loss(np.asarray(m.predict_truncated(x, 0)))
    for r in range(1, rounds + 1):
        now = loss(np.asarray(m.predict_truncated(x, r * per_round)))
        assert now <= start, f"round {r}: training loss {now:.4g} above its start {start:.4g}"
    assert np.max(np.abs(np.asarray(m.predict(x)))) < 100.0


def _binary_flips():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1500, 6))
    y = (3 * x[:, 0] + 2 * x[:, 1] > 1).astype(float)
    flip = rng.random(1500) < 0.05
    y[flip] = 1 - y[flip]
    return x, y


def _predict(x, y, rounds=20, sample_weight=None, **params):
    base = dict(seed=1, learning_rate=1.0, lambda_reg=0.1, min_child_weight=1.0)
    base.update(params)
    m = tarvolt.TarvoltModel(**base)
    m.fit(x, y, rounds, sample_weight=sample_weight)
    return np.asarray(m.predict(x))


DOUBLED = dict(lambda_reg=0.2, min_child_weight=2.0)


@pytest.mark.parametrize("case", ["sample weights 2", "class weights [2, 2]", "multiclass class weights 2"])
def test_doubled_weights_with_their_settings_give_the_same_model(case):
    if case == "multiclass class weights 2":
        x, y = _three_classes(3000, 1)
        unit = _predict(x, y, task="multiclass")
        doubled = _predict(x, y, task="multiclass", class_weights=[2.0] * 3, **DOUBLED)
    else:
        x, y = _binary_flips()
        unit = _predict(x, y, task="binary")
        if case == "sample weights 2":
            doubled = _predict(x, y, task="binary", sample_weight=np.full(len(y), 2.0), **DOUBLED)
        else:
            doubled = _predict(x, y, task="binary", class_weights=[2.0, 2.0], **DOUBLED)
    assert np.array_equal(unit, doubled)


def test_one_ulp_of_one_weight_moves_nothing_far():
    x, y = _binary_flips()
    ones = np.ones(len(y))
    bumped = ones.copy()
    bumped[17] = np.nextafter(1.0, 2.0)
    a = _predict(x, y, task="binary", sample_weight=ones)
    b = _predict(x, y, task="binary", sample_weight=bumped)
    assert np.max(np.abs(a - b)) <= 1e-6
