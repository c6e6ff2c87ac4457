"""Every leaf output takes one step rule before it moves margins: heavy class weights on
lookup tables, honest trees, multi-output, class-pair and label-smoothed trees descend
and stay bounded, and the rule reads no weight on its own (doubling every weight with
the settings that scale with them gives the same model; a one-ulp weight changes no
choice of the rule)."""
import numpy as np
import pytest

import tarvolt


def _binary_loss(margin, y, cw, sample_weight=None):
    w = np.where(y > 0.5, cw[1], cw[0]) * (1.0 if sample_weight is None else sample_weight)
    return float(np.sum(w * (np.logaddexp(0.0, margin) - y * margin)) / np.sum(w))


def _multiclass_loss(margin, y, cw, smooth=0.0):
    k = len(cw)
    m = margin.reshape(-1, k)
    yi = y.astype(int)
    w = np.asarray(cw)[yi]
    target = np.eye(k)[yi] * (1.0 - smooth) + smooth / k
    row = np.logaddexp.reduce(m, axis=1) - np.sum(target * m, axis=1)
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


def _rare_heavy_class(**route):
    def make():
        rng = np.random.default_rng(4)
        x = rng.normal(size=(1500, 6))
        s = np.stack([x[:, 0], x[:, 1] - x[:, 0], 1.4 * x[:, 2] - 2.2], 1) + 0.5 * rng.normal(size=(1500, 3))
        y = np.argmax(s, axis=1).astype(float)
        return x, y, dict(task="multiclass", class_weights=[1.0, 1.0, 1e4], lambda_reg=0.0, **route), 30
    return make


def _categorical_classes(**route):
    def make():
        rng = np.random.default_rng(11)
        n = 1500
        x = rng.normal(size=(n, 5))
        x[:, 3] = rng.integers(0, 8, n)
        x[:, 4] = rng.integers(0, 5, n)
        logits = x[:, :4] @ rng.normal(size=(4, 4)) + rng.normal(size=(8, 4))[x[:, 3].astype(int)]
        logits[:, 3] -= 2.0
        y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)
        params = dict(task="multiclass", cat_features=[False] * 3 + [True, True], class_weights=[1.0, 1.0, 1.0, 700.0],
                      cat_lookup_smooth=5.0, **route)
        return x, y, params, 17
    return make


def _binary_soft_focal(**route):
    def make():
        x, y = _binary_flips()
        y[np.flatnonzero(y == 1.0)[0]] = 0.999
        return x, y, dict(task="binary", binary_focus_gamma=2.0, class_weights=[1.0, 1e4], **route), 40
    return make


def _binary_noisy(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 7))
    x[rng.random((n, 7)) < 0.1] = np.nan
    f = np.nan_to_num(x[:, 0]) - 0.7 * np.nan_to_num(x[:, 1]) + 0.5 * np.nan_to_num(x[:, 2]) ** 2 - 0.5
    return x, (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)


def _binary_heavy_rows(**route):
    def make():
        x, y = _binary_noisy(1800, 3)
        rng = np.random.default_rng(5)
        w = np.exp(rng.normal(0.0, 3.0, len(y)))
        w[rng.random(len(y)) < 0.01] *= 1e4
        return x, y, dict(task="binary", sample_weight=w, **route), 46
    return make


def _binary_block_weights():
    # Without the weights in their fit, the block multipliers came out negative on whole
    # blocks and raised the class-weighted loss half above its start.
    x, y = _binary_noisy(1000, 3)
    xe, ye = _binary_noisy(200, 103)
    return x, y, dict(task="binary", corrective_block_refit=True, class_weights=[166.0, 1.0], learning_rate=0.576,
                      cyclic_features=True, signal_gate=0.66, eval_set=(xe, ye)), 41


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
    "ordered multi-output buckets": _rare_heavy_class(ordered_boost=True, multi_output_tree=True),
    "multiclass re-split pass": _categorical_classes(n_leaf_splits=2),
    "binary re-split pass, focal loss": _binary_heavy_rows(binary_focus_gamma=2.67, n_leaf_splits=2,
                                                           sign_confidence_gamma=3.5, learning_rate=0.3),
    "focal loss on a soft label": _binary_soft_focal(learning_rate=0.3),
    "focal loss on a soft label, rate 1": _binary_soft_focal(learning_rate=1.0),
    "corrective block weights": _binary_block_weights,
    "label_smooth, refinement pass": _heavy_middle_class(1000, label_smooth=0.1, n_refine=1),
    "label_smooth, re-split pass": _heavy_middle_class(1000, label_smooth=0.1, n_leaf_splits=1),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_heavy_weights_descend_and_stay_bounded(route):
    x, y, params, rounds = ROUTES[route]()
    sw = params.pop("sample_weight", None)
    eval_set = params.pop("eval_set", None)
    m = tarvolt.TarvoltModel(seed=1, **params)
    if eval_set is None:
        m.fit(x, y, rounds, sample_weight=sw)
    else:
        m.fit(x, y, rounds, sample_weight=sw, eval_x=eval_set[0], eval_y=eval_set[1])
    multiclass = params["task"] == "multiclass"
    per_round = m.n_trees() // rounds
    cw = params.get("class_weights", [1.0, 1.0])
    smooth = params.get("label_smooth", 0.0)
    loss = (lambda p: _multiclass_loss(p, y, cw, smooth)) if multiclass else (lambda p: _binary_loss(p, y, cw, sw))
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


@pytest.mark.parametrize("case", ["sample weights 2", "class weights [2, 2]", "multiclass class weights 2",
                                  "multi_output_tree class weights 2"])
def test_doubled_weights_with_their_settings_give_the_same_model(case):
    if case.endswith("class weights 2"):
        # At rate 1 the multi-output fit drives rows to p(1 - p) below the hessian floor.
        tree = dict(multi_output_tree=case.startswith("multi_output_tree"))
        x, y = _three_classes(3000, 1)
        unit = _predict(x, y, task="multiclass", **tree)
        doubled = _predict(x, y, task="multiclass", class_weights=[2.0] * 3, **DOUBLED, **tree)
    else:
        x, y = _binary_flips()
        unit = _predict(x, y, task="binary")
        if case == "sample weights 2":
            doubled = _predict(x, y, task="binary", sample_weight=np.full(len(y), 2.0), **DOUBLED)
        else:
            doubled = _predict(x, y, task="binary", class_weights=[2.0, 2.0], **DOUBLED)
    assert np.array_equal(unit, doubled)


def _one_split_fixture(classes):
    """One column of two values: every tree has the same single split, so no near-tied
    split can flip and only the leaf values (and the step rule's choices) can move. The
    heaviest class is rare and its weight large, so leaf steps pass the gate."""
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, size=(2000, 1)).astype(float)
    if classes == 2:
        y = (rng.random(2000) < np.where(x[:, 0] > 0, 0.3, 0.05)).astype(float)
        return x, y, dict(task="binary", class_weights=[1.0, 1e4])
    y = rng.integers(0, 2, 2000).astype(float)
    y[rng.random(2000) < np.where(x[:, 0] > 0, 0.3, 0.05)] = 2.0
    return x, y, dict(task="multiclass", class_weights=[1.0, 1.0, 1e4])


def _bump(cw, n, how):
    """(class_weights, sample_weight) one ulp off the fixture's, as `how` names."""
    up = np.nextafter(1.0, 2.0)
    ones = np.ones(n)
    if how == "one sample weight one ulp":
        ones[17] = up
        return cw, ones
    if how == "every sample weight times 1 + 2^-52":
        return cw, ones * up
    return [w * up if i == 0 else w for i, w in enumerate(cw)], None


ULP_CASES = [(2, "one sample weight one ulp"), (2, "every sample weight times 1 + 2^-52"),
             (2, "one class weight one ulp"), (3, "one class weight one ulp")]


@pytest.mark.parametrize("classes,how", ULP_CASES)
def test_one_ulp_of_weight_leaves_the_step_rule_choices_alone(classes, how):
    # The rule reads the outputs, never the weights: an ulp moves an output by about an
    # ulp, so the same outputs are damped by the same share and the model moves by
    # rounding only (a damping share changing would move a step by half or more).
    x, y, params = _one_split_fixture(classes)
    cw = params.pop("class_weights")
    bumped_cw, bumped_sw = _bump(cw, len(y), how)

    def fit(class_weights, sample_weight):
        m = tarvolt.TarvoltModel(seed=1, learning_rate=1.0, lambda_reg=0.1, class_weights=class_weights, **params)
        m.fit(x, y, 10, sample_weight=sample_weight)
        return m

    m = fit(cw, None if bumped_sw is None else np.ones(len(y)))
    a_out, b_out = np.asarray(m.predict(x)), np.asarray(fit(bumped_cw, bumped_sw).predict(x))
    assert np.max(np.abs(a_out - b_out)) <= 1e-9 * max(1.0, np.max(np.abs(a_out)))
    if classes == 2:
        # The gate is in play: at rate 0.1 no first-tree step passes one logit, so the
        # first tree holds the plain values; at rate 1 each side's value is that times a
        # share 1, 1/2, ..., 1/64 or 0, and at least one side is damped.
        def first_values(rate):
            f = tarvolt.TarvoltModel(seed=1, learning_rate=rate, lambda_reg=0.1, class_weights=cw, **params)
            f.fit(x, y, 1)
            step = (np.asarray(f.predict_truncated(x, 1)) - np.asarray(f.predict_truncated(x, 0))) / rate
            return np.array([step[x[:, 0] == side][0] for side in (0.0, 1.0)])
        plain = first_values(0.1)
        assert np.max(np.abs(plain)) * 0.1 < 1.0
        shares = first_values(1.0) / plain
        allowed = [0.0] + [0.5 ** j for j in range(7)]
        assert all(min(abs(s - a) for a in allowed) < 1e-12 for s in shares), shares
        assert min(shares) < 0.75, shares


# Rounds whose class trees each lower their own column's loss while their joint step
# overshot the softmax loss: multi-output members at rate 1 without L2; per-class rounds
# at rate 1 with a heavy class, with two members a class (judged on the smoothed loss),
# and under a training temperature; ordered multi-output buckets of two members.
JOINT_ROUNDS = {
    "multi-output members": dict(multi_output_tree=True),
    "per-class trees, heavy class": dict(class_weights=[1.0, 1.0, 1e4]),
    "per-class trees, two members, smoothed": dict(n_trees_per_round=2, label_smooth=0.1, class_weights=[1.0, 1.0, 1e4]),
    "per-class trees, training temperature": dict(jensen_train_temp=2.0, class_weights=[1.0, 1.0, 1e4]),
    "ordered multi-output buckets, two members": dict(multi_output_tree=True, ordered_boost=True, n_trees_per_round=2,
                                                      class_weights=[1.0, 1.0, 1e4], learning_rate=0.5),
}


@pytest.mark.parametrize("case", list(JOINT_ROUNDS))
def test_class_trees_of_a_round_descend_together(case):
    x, y, _, _ = _rare_heavy_class()()
    rounds = 30
    params = {"learning_rate": 1.0, "lambda_reg": 0.0, "seed": 1, **JOINT_ROUNDS[case]}
    m = tarvolt.TarvoltModel(task="multiclass", **params)
    m.fit(x, y, rounds)
    per_round = m.n_trees() // rounds
    cw = params.get("class_weights", [1.0, 1.0, 1.0])
    smooth = params.get("label_smooth", 0.0)
    losses = [_multiclass_loss(np.asarray(m.predict_truncated(x, r * per_round)), y, cw, smooth)
              for r in range(rounds + 1)]
    rises = [r for r in range(rounds) if losses[r + 1] > losses[r]]
    assert not rises, f"training loss rose in rounds {rises}: {[round(v, 4) for v in losses]}"


@pytest.mark.parametrize("task,class_weights,sample_weight", [
    ("binary", [1e200, 1e200], None),
    ("binary", [1.0, 1e300], None),
    ("binary", [1.0, 1e30], 1e25),
    ("multiclass", [1e200] * 3, None),
])
def test_row_weights_beyond_the_bound_are_refused(task, class_weights, sample_weight):
    x, y = _three_classes(200, 3)
    if task == "binary":
        y = (y == 0).astype(float)
    sw = None if sample_weight is None else np.full(len(y), sample_weight)
    m = tarvolt.TarvoltModel(task=task, class_weights=class_weights)
    with pytest.raises(ValueError, match="must sum to at most 1e50"):
        m.fit(x, y, 3, sample_weight=sw)


def test_row_weights_within_the_bound_still_split():
    x, y = _three_classes(1000, 3)
    y = (y == 0).astype(float)
    m = tarvolt.TarvoltModel(task="binary", class_weights=[1e45, 1e45], seed=1)
    m.fit(x, y, 5)
    assert len(np.unique(np.asarray(m.predict(x)))) > 10


def _termed_fixture(seed, n=1500):
    # A column of four values beside two numeric ones: leaves whose rows hold a term
    # constant, at weights whose size leaves the slopes' fixed ridge no say.
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 4, n).astype(float), rng.normal(size=n), rng.normal(size=n)])
    x[rng.random((n, 3)) < 0.1] = np.nan
    z = np.nan_to_num(x[:, 1]) + 0.5 * np.nan_to_num(x[:, 0]) - 0.8 * np.nan_to_num(x[:, 2])
    y = (z + rng.normal(size=n) > 0.6).astype(float)
    w = np.exp(rng.normal(0.0, 1.5, n))
    w[rng.random(n) < 0.05] = 0.0
    return x, y, w * 1e40


@pytest.mark.parametrize("task,seed,settings", [
    ("binary", 0, dict(n_refine=1, learning_rate=0.94)),
    ("binary", 1, dict(n_leaf_splits=1)),
    ("regression", 2, dict(n_refine=1, learning_rate=0.94)),
    ("rank", 2, dict(n_refine=2)),
])
def test_leaf_terms_of_the_passes_stay_bounded_at_huge_weights(task, seed, settings):
    x, y, w = _termed_fixture(seed)
    m = tarvolt.TarvoltModel(task=task, seed=seed, leaf_linear=True, **settings)
    m.fit(x, y, 15, sample_weight=w)
    p = np.asarray(m.predict(x))
    share = w / w.sum()
    if task == "regression":
        start = np.sum(share * (y - np.sum(share * y)) ** 2)
        assert np.sum(share * (p - y) ** 2) <= start
        assert np.max(np.abs(p - y.mean())) < 20.0
        return
    if task == "binary":
        q = np.sum(share * y)
        c = np.log(q / (1.0 - q))
        start = np.sum(share * (np.logaddexp(0.0, c) - y * c))
        assert np.sum(share * (np.logaddexp(0.0, p) - y * p)) <= start
    assert np.max(np.abs(p)) < 100.0


def test_refined_values_past_one_logit_take_the_rule_at_huge_weights():
    # A heavy class beside weights of 1e40: lambda_reg is nothing beside the hessian
    # sums, and the refinement ending the re-split pass refitted a few confidently wrong
    # rows outside the growth sample to about 1 / p (margins 2.3e4).
    x, y, w = _termed_fixture(3)
    cw = [1.0, 882.0]
    m = tarvolt.TarvoltModel(task="binary", seed=3, n_leaf_splits=1, class_weights=cw, honest=True,
                             use_bootstrap=True)
    m.fit(x, y, 15, sample_weight=w)
    p = np.asarray(m.predict(x))
    assert _binary_loss(p, y, cw, w / w.max()) <= _binary_loss(np.asarray(m.predict_truncated(x, 0)), y, cw, w / w.max())
    assert np.max(np.abs(p)) < 100.0


def _ranked_rows(seed, n=800):
    # Log-normal weights with one row in a hundred 1e4 times heavier: leaves of heavy rows
    # whose pairs are confidently wrong have almost no curvature.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = ((x[:, 0] + 0.7 * x[:, 1] + 0.8 * rng.normal(size=n)) > 0.3).astype(float)
    w = np.exp(rng.normal(0.0, 3.0, n))
    w[rng.random(n) < 0.01] *= 1e4
    w[rng.random(n) < 0.05] = 0.0
    return x, y, w


def _pairwise_loss(margin, y, w):
    d = margin[y > 0.5][:, None] - margin[y <= 0.5][None, :]
    pair_w = w[y > 0.5][:, None] * w[y <= 0.5][None, :]
    return float(np.sum(pair_w * np.logaddexp(0.0, -d)) / np.sum(pair_w))


# Honest, refitted and corrected trees of "rank" and refitted trees of the pairwise mix, at
# heavy weights: before they took the step rule their margins ran to thousands (1.9e3-8.1e6).
@pytest.mark.parametrize("task,seed,scale,settings", [
    ("rank", 0, 1.0, dict(honest=True, learning_rate=0.97)),
    ("rank", 3, 1.0, dict(honest=True, learning_rate=0.97)),
    ("rank", 2, 1.0, dict(honest=True, refine_every=3, learning_rate=0.6)),
    ("rank", 5, 1.0, dict(honest=True, refine_every=3, learning_rate=0.6)),
    ("rank", 0, 1.0, dict(honest=True, refine_every=3, leaf_correction=1, learning_rate=0.97)),
    ("rank", 5, 1.0, dict(refine_every=2, subsample_rate=0.6, lambda_reg=0.0, learning_rate=0.9)),
    ("binary", 0, 1e30, dict(rank_mix_alpha=0.2, refine_every=2, lambda_reg=0.0, learning_rate=0.9,
                             class_weights=[1.0, 1e4])),
    ("binary", 1, 1e30, dict(rank_mix_alpha=0.2, refine_every=2, lambda_reg=0.0, learning_rate=0.9,
                             class_weights=[1.0, 1e4])),
])
def test_pairwise_refits_stay_bounded_at_heavy_weights(task, seed, scale, settings):
    x, y, w = _ranked_rows(seed)
    w = w * scale
    m = tarvolt.TarvoltModel(task=task, seed=seed, **settings)
    m.fit(x, y, 26, sample_weight=w)
    p = np.asarray(m.predict(x))
    if task == "rank":
        assert _pairwise_loss(p, y, w) < _pairwise_loss(np.zeros(len(y)), y, w)
    else:
        cw = settings["class_weights"]
        start = np.asarray(m.predict_truncated(x, 0))
        assert _binary_loss(p, y, cw, w / w.max()) < _binary_loss(start, y, cw, w / w.max())
    assert np.max(np.abs(p)) < 100.0
