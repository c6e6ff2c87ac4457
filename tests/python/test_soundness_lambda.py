"""Leaves stay sound where a leaf's hessian sum nearly vanishes (lambda_reg=0), leaf
experts keep to the step cap the trees are grown under, and binary training with leaf
experts keeps falling below its constant start."""
import json

import numpy as np
import pytest

import tarvolt

T = tarvolt.TarvoltModel
LEAF = 4294967295  # split feature of a leaf in the model file


def softmax_loss(margins, y, k):
    z = np.asarray(margins).reshape(len(y), k)
    z = z - z.max(axis=1, keepdims=True)
    lp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-lp[np.arange(len(y)), y.astype(int)].mean())


def class_start_loss(y, k):
    freq = np.bincount(y.astype(int), minlength=k) / len(y)
    return float(-np.log(np.maximum(freq[y.astype(int)], 1e-15)).mean())


def log_loss(margins, y):
    p = 1.0 / (1.0 + np.exp(-np.clip(margins, -700, 700)))
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def mixed_rows(seed, n, p, n_cat, nan_frac, task, k=3):
    """Normal and small-code categorical columns, a signal over all of them, NaN sprinkled."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    cards = []
    for j in range(n_cat):
        cards.append(int(rng.integers(2, 12)))
        x[:, j] = rng.integers(0, cards[j], n).astype(float)
    f = np.zeros(n)
    for j in range(p):
        if j < n_cat:
            f += 0.7 * rng.normal(size=cards[j])[x[:, j].astype(int)]
        else:
            f += rng.normal() * 0.6 * (x[:, j] if j % 2 else np.sin(2 * x[:, j]))
    if p >= 2 and n_cat < p - 1:
        f += 0.5 * x[:, -1] * x[:, -2]
    if nan_frac > 0:
        x[rng.random((n, p)) < nan_frac] = np.nan
    if task == "regression":
        return x, f + rng.normal(scale=0.5, size=n)
    if task == "binary":
        return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-1.5 * f))).astype(float)
    logits = np.stack([f * rng.normal() + rng.normal(size=n) * 0.3 + 0.5 * np.roll(f, c) * (c % 2)
                       for c in range(k)], axis=1)
    pr = np.exp(logits - logits.max(axis=1, keepdims=True))
    cum = (pr / pr.sum(axis=1, keepdims=True)).cumsum(axis=1)
    y = np.minimum((rng.random(n)[:, None] > cum).sum(axis=1), k - 1).astype(float)
    y[0] = k - 1
    return x, y


def five_class_rows():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 8))
    y = np.argmax(x[:, :5] @ rng.normal(size=(5, 5)) + rng.gumbel(size=(3000, 5)), axis=1).astype(float)
    x[rng.random(x.shape) < 0.1] = np.nan
    return x, y


@pytest.mark.parametrize("extra", [{}, {"n_trees_per_round": 2, "ncl_lambda": 0.5}],
                         ids=["one_tree", "two_members_ncl"])
def test_multi_output_multiclass_without_l2_stays_bounded(extra):
    x, y = five_class_rows()
    m = T(task="multiclass", multi_output_tree=True, lambda_reg=0.0, seed=1, **extra)
    m.fit(x, y, 25)
    margins = np.asarray(m.predict(x))
    assert np.abs(margins).max() < 50.0
    assert softmax_loss(margins, y, 5) < 0.6 * class_start_loss(y, 5)


def test_binary_leaf_experts_without_l2_stay_bounded():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(527, 9))
    x[:, 0] = rng.integers(0, 5, 527)
    x[:, 1] = rng.integers(0, 4, 527)
    f = x[:, 2] + np.sin(2 * x[:, 3]) + 0.3 * x[:, 0]
    y = (rng.random(527) < 1 / (1 + np.exp(-1.5 * f))).astype(float)
    m = T(task="binary", adaptive_leaf_experts=True, lambda_reg=0.0, seed=1,
          cat_features=[True, True] + [False] * 7)
    m.fit(x, y, 40)
    margins = np.asarray(m.predict(x))
    assert np.abs(margins).max() < 50.0
    assert log_loss(margins, y) < 0.5 * log_loss(np.zeros(len(y)), y)


@pytest.mark.parametrize(
    "seed, shape, rounds, settings",
    [
        # per-class oblivious trees with light children and refinement passes
        (10938 + 99, (2979, 3, 0, 0.0), 25,
         dict(grow_policy="oblivious", min_child_weight=0.1, n_refine=2, seed=774)),
        # leaf experts under a step cap, with hierarchical shrinkage and bootstrap rows
        (10393 + 99, (2284, 9, 3, 0.03), 47,
         dict(adaptive_leaf_experts=True, max_delta_step=0.907, hierarchical_shrinkage=19.9,
              use_bootstrap=True, jensen_train_temp=1.13, n_refine=2, seed=773,
              cat_features=[True] * 3 + [False] * 6)),
    ],
    ids=["oblivious_refine", "experts_capped_shrunk"])
def test_multiclass_without_l2_stays_bounded(seed, shape, rounds, settings):
    n, p, n_cat, nan = shape
    x, y = mixed_rows(seed, n, p, n_cat, nan, "multiclass")
    m = T(task="multiclass", lambda_reg=0.0, **settings)
    m.fit(x, y, rounds)
    margins = np.asarray(m.predict(x))
    assert np.abs(margins).max() < 50.0
    assert softmax_loss(margins, y, 3) < class_start_loss(y, 3)


def test_poisson_without_l2_with_experts_and_periodic_refits_trains():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    rng.normal(size=2000), rng.random(2000)  # keep the shared fixture's draws in step
    y = rng.poisson(np.exp(0.2 + 0.5 * np.tanh(f))).astype(float)[:1500]
    m = T(task="poisson", lambda_reg=0.0, refine_every=9, adaptive_leaf_experts=True, seed=1)
    m.fit(x[:1500], y, 40)  # overflowed in round 13 before the floor
    mu = np.asarray(m.predict(x[:1500]))
    assert np.all(np.isfinite(mu))
    assert np.abs(np.log(mu)).max() < 10.0
    dev = lambda q: float(np.mean(2 * (np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / q), 0) - (y - q))))
    assert dev(mu) < dev(np.full(len(y), y.mean()))


def test_leaf_experts_respect_the_step_cap():
    x, y = mixed_rows(10600 + 99, 2677, 8, 0, 0.03, "regression")
    capped = T(adaptive_leaf_experts=True, max_delta_step=0.19, colsample_bylevel=0.33, seed=477)
    capped.fit(x, y, 28)
    margins = np.array([capped.predict_truncated(x, t) for t in range(capped.n_trees() + 1)])
    # no tree moves a training row further than the cap times the learning rate
    assert np.abs(np.diff(margins, axis=0)).max() <= 0.19 * 0.3 * (1 + 1e-9)
    start = float(np.mean((y - y.mean()) ** 2))
    assert float(np.mean((capped.predict(x) - y) ** 2)) < 0.5 * start


def sibling_leaf_pairs(model, feature, tmp_path):
    """(left, right) values of every split on `feature` whose two children are leaves."""
    path = tmp_path / "model.json"
    model.save_model(str(path))
    pairs = []
    for t in json.loads(path.read_text())["model"]["trees"]:
        sf, left, right, v = t["split_features"], t["left_children"], t["right_children"], t["values"]
        for n, f in enumerate(sf):
            if f == feature and sf[left[n]] == LEAF and sf[right[n]] == LEAF:
                pairs.append((v[left[n]], v[right[n]]))
    return pairs


@pytest.mark.parametrize(
    "task, signs, settings",
    [
        ("binary", [1, 0, 0, 0], {}),
        ("binary", [1, 0, 0, 0], dict(extra_trees=True)),
        ("binary", [0, -1, 0, 0], {}),
        ("multiclass", [1, 0, 0, 0], {}),
        ("multiclass", [0, -1, 0, 0], dict(extra_trees=True)),
    ],
    ids=["binary", "binary_extra_trees", "binary_decreasing", "multiclass", "multiclass_extra_trees"])
def test_monotone_siblings_keep_their_order_without_l2(tmp_path, task, signs, settings):
    # The monotone test of a split must judge the leaf values the tree will store, which
    # at lambda_reg=0 divide by the floored hessian sum of the child.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    rng.normal(size=2000)  # keep the shared fixture's draws in step
    y = (rng.random(2000) < 1 / (1 + np.exp(-f))).astype(float)
    if task == "multiclass":
        y = np.digitize(f + rng.normal(scale=0.7, size=2000), [-0.7, 0.7]).astype(float)
    m = T(task=task, lambda_reg=0.0, monotone_constraints=signs, max_depth=6, min_child_weight=0.0,
          seed=1, **settings)
    if task == "multiclass":  # class probabilities cannot all keep one order: refused
        with pytest.raises(ValueError, match='monotone_constraints.*task="multiclass"'):
            m.fit(x[:1500], y[:1500], 60)
        return
    m.fit(x[:1500], y[:1500], 60)
    feature = signs.index(next(s for s in signs if s != 0))
    sign = signs[feature]
    pairs = sibling_leaf_pairs(m, feature, tmp_path)
    assert len(pairs) >= 50
    wrong = [(a, b) for a, b in pairs if sign * (b - a) < 0]
    assert wrong == []


@pytest.mark.parametrize(
    "seed, shape, n_train, rounds, settings",
    [
        # stumps, each leaf holding a ramp pair (monotone constraints, which kept most
        # trees single leaves here, are refused with leaf experts)
        (40051 + 99, (716, 6, 0, 0.03), 373, 53, dict(max_depth=1, seed=337)),
        # a few features per tree, with categorical columns that take no ramps
        (40061 + 99, (956, 10, 3, 0.0), 590, 22,
         dict(cyclic_features=True, seed=447, cat_features=[True] * 3 + [False] * 7)),
    ],
    ids=["monotone_stumps", "cyclic_with_categories"])
def test_binary_leaf_experts_keep_lowering_the_loss(seed, shape, n_train, rounds, settings):
    # The training margins the gradients come from must follow what the experts
    # predict; taken apart, every tree fits the same ramp again and the model drifts.
    n, p, n_cat, nan = shape
    x, y = mixed_rows(seed, n, p, n_cat, nan, "binary")
    (xt, yt), (xe, ye) = (x[:n_train], y[:n_train]), (x[n_train:], y[n_train:])
    m = T(task="binary", adaptive_leaf_experts=True, **settings)
    m.fit(xt, yt, rounds)
    path = [log_loss(np.asarray(m.predict_truncated(xt, t)), yt) for t in range(m.n_trees() + 1)]
    q = yt.mean()
    start = log_loss(np.full(len(yt), np.log(q / (1 - q))), yt)
    assert path[-1] < 0.8 * start
    assert path[-1] <= 1.01 * min(path)
    held_start = log_loss(np.full(len(ye), np.log(q / (1 - q))), ye)
    assert log_loss(np.asarray(m.predict(xe)), ye) < held_start
