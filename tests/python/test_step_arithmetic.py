"""The leaf step rule's arithmetic, recomputed from what a fitted model shows: every
tree's move per row (predict_truncated before and after it), its leaves (leaf_indices)
and the loss each route judges a step by, in closed form.

A tree moves the rows of a leaf by d = rate x value. An output past the gate (|d| > 1)
is a damped Newton value: at u = d / rate, its rows' weighted loss L satisfies
    L(m + u) + lambda / 2 u^2 <= L(m) + 1/4 u L'(m);
where the route takes the descent test, the rows' loss does not rise at the step:
    L(m + d) <= L(m).
m is where the route's rows sit before the tree; the loss is the binary logistic loss
(under the pairwise mix, with the pair terms' second-order model beside it), or for a class tree its class's column of the softmax loss (the log-odds of the class
at the round's probabilities plus the column's move since, the row's target for the
class, smoothed under label_smooth), or for a class-pair tree the softmax loss along
the pair's move. Weights are the rows' class weights."""
import numpy as np
import pytest

import tarvolt

GATE = 1.0


def _softplus(z):
    return np.logaddexp(0.0, z)


def _sigmoid(z):
    return 0.5 * (1.0 + np.tanh(0.5 * z))


class ColumnLoss:
    """Logistic loss of margin m against target t (binary labels, or a class's column)."""

    def __init__(self, base, target, weight):
        self.base, self.target, self.weight = base, target, weight

    def at(self, rows, move):
        m = self.base[rows] + move
        return float(np.sum(self.weight[rows] * (_softplus(m) - self.target[rows] * m)))

    def slope(self, rows):
        return float(np.sum(self.weight[rows] * (_sigmoid(self.base[rows]) - self.target[rows])))


class PairLoss:
    """Softmax loss of a row moved by d on class a and -d on class b:
    log(p_a e^d + p_b e^-d + p_rest) - (t_a - t_b) d (the same with a and b swapped and
    d negated)."""

    def __init__(self, log_a, log_b, log_rest, gap, weight):
        self.log_a, self.log_b, self.log_rest, self.gap, self.weight = log_a, log_b, log_rest, gap, weight

    def at(self, rows, move):
        u, v, r = self.log_a[rows] + move, self.log_b[rows] - move, self.log_rest[rows]
        return float(np.sum(self.weight[rows] * (np.logaddexp(np.logaddexp(u, v), r) - self.gap[rows] * move)))

    def slope(self, rows):
        u, v, r = self.log_a[rows], self.log_b[rows], self.log_rest[rows]
        top = np.logaddexp(np.logaddexp(u, v), r)
        return float(np.sum(self.weight[rows] * (np.exp(u - top) - np.exp(v - top) - self.gap[rows])))


class Findings:
    """The outputs that break the rule, and how many outputs each test read."""

    def __init__(self):
        self.broken, self.damped, self.descents = [], 0, 0


def _check_leaves(found, loss, leaves, move, rate, lam, damp, cut, what):
    """Judges every leaf's output; `move` holds each row's move d."""
    for leaf in np.unique(leaves):
        rows = np.flatnonzero(leaves == leaf)
        if not np.sum(loss.weight[rows]) > 0.0:
            continue
        d = move[rows]
        assert np.ptp(d) <= 1e-12 * max(1.0, np.max(np.abs(d))), f"{what}: leaf {leaf} moves its rows apart"
        d = float(d[0])
        before = loss.at(rows, 0.0)
        tol = 1e-9 * (abs(before) + 1.0)
        past = abs(d) > GATE * (1.0 + 1e-12)
        if damp and past:
            found.damped += 1
            u = d / rate
            lhs = loss.at(rows, u) + 0.5 * lam * u * u
            rhs = before + 0.25 * u * loss.slope(rows)
            if not lhs <= rhs + tol:
                found.broken.append(f"{what}: leaf {leaf} ({rows.size} rows) value {u:.6g} not damped: "
                                    f"{lhs:.10g} > {rhs:.10g}")
        if cut == "every" or (cut == "past" and past):
            found.descents += 1
            after = loss.at(rows, d)
            if not after <= before + tol:
                found.broken.append(f"{what}: leaf {leaf} ({rows.size} rows) step {d:.6g} raises its loss: "
                                    f"{after:.10g} > {before:.10g}")


class Fit:
    """A fitted model's margins after every tree count, and every row's leaf per tree."""

    def __init__(self, x, y, params, rounds):
        self.model = tarvolt.TarvoltModel(seed=3, **params)
        self.model.fit(x, y, rounds)
        self.x, self.y, self.params = x, y, params
        self.n_trees = self.model.n_trees()
        self.multiclass = params["task"] == "multiclass"
        n = len(y)
        self.k = int(np.max(y)) + 1 if self.multiclass else 1
        self.leaves = np.asarray(self.model.leaf_indices(x), dtype=np.int64).reshape(n, self.n_trees)
        self._margins = {}

    def margins(self, t):
        if t not in self._margins:
            self._margins[t] = np.asarray(self.model.predict_truncated(self.x, t)).reshape(len(self.y), self.k)
        return self._margins[t]

    def row_weight(self):
        cw = self.params.get("class_weights")
        return np.ones(len(self.y)) if cw is None else np.asarray(cw, dtype=float)[self.y.astype(int)]


def _class_column(p, c, labels, k, label_smooth):
    """Log-odds of class c at probabilities p, and every row's target for c."""
    rest = np.sum(np.delete(p, c, axis=1), axis=1)
    t = (labels == c).astype(float)
    if label_smooth > 0.0:
        t = (1.0 - label_smooth) * t + label_smooth / k
    return np.log(np.maximum(p[:, c], 1e-300)) - np.log(np.maximum(rest, 1e-300)), t


def _softmax(s):
    z = np.exp(s - np.max(s, axis=1, keepdims=True))
    return z / np.sum(z, axis=1, keepdims=True)


def check_binary_loop(found, f, rate, lam, damp, cut, per_class):
    """Each tree of the single-output loop, judged at the margins before it."""
    w = f.row_weight()
    for t in range(f.n_trees):
        base = f.margins(t)[:, 0]
        move = f.margins(t + 1)[:, 0] - base
        loss = ColumnLoss(base, f.y, w)
        _check_leaves(found, loss, f.leaves[:, t], move, rate, lam, damp, cut, f"tree {t}")


class MixLoss:
    """The pairwise mix as the rule reads it: (1 - alpha) x the class-weighted logistic
    loss plus alpha x the second-order model of each row's pair terms at the margins
    before the tree, g u + h u^2 / 2 (every positive against every negative, each pair
    divided by half the row count, at the factor t = 1 / temperature)."""

    def __init__(self, base, y, class_weight, alpha, temperature):
        self.base, self.y, self.weight, self.alpha = base, y, class_weight, alpha
        t = 1.0 / max(temperature, 0.05)
        pos, neg = y > 0.5, y <= 0.5
        s = _sigmoid(np.clip((base[pos][:, None] - base[neg][None, :]) * t, -50.0, None))
        curv = np.maximum(s * (1.0 - s), 1e-16)
        per_pair = len(y) / 2.0
        self.g, self.h = np.zeros(len(y)), np.zeros(len(y))
        self.g[pos] = t * np.sum(s - 1.0, axis=1) / per_pair
        self.g[neg] = t * np.sum(1.0 - s, axis=0) / per_pair
        self.h[pos] = np.maximum(t * t * np.sum(curv, axis=1) / per_pair, 1e-16)
        self.h[neg] = np.maximum(t * t * np.sum(curv, axis=0) / per_pair, 1e-16)

    def at(self, rows, move):
        m = self.base[rows] + move
        logistic = self.weight[rows] * (_softplus(m) - self.y[rows] * m)
        pair = self.g[rows] * move + 0.5 * self.h[rows] * move * move
        return float(np.sum((1.0 - self.alpha) * logistic + self.alpha * pair))

    def slope(self, rows):
        logistic = self.weight[rows] * (_sigmoid(self.base[rows]) - self.y[rows])
        return float(np.sum((1.0 - self.alpha) * logistic + self.alpha * self.g[rows]))


def check_mix_loop(found, f, rate, lam, damp, cut, per_class):
    """Each tree of the pairwise mix, judged on the mix at the margins before it."""
    w = f.row_weight()
    alpha, temperature = f.params["rank_mix_alpha"], f.params.get("rank_pair_temperature", 1.0)
    for t in range(f.n_trees):
        base = f.margins(t)[:, 0]
        move = f.margins(t + 1)[:, 0] - base
        loss = MixLoss(base, f.y, w, alpha, temperature)
        _check_leaves(found, loss, f.leaves[:, t], move, rate, lam, damp, cut, f"tree {t}")


def check_last_refined_tree(found, f, rate, lam, damp, cut, per_class):
    """The refinement pass refits every tree in order at the scores without it, so the
    model's last tree, refitted last, was judged at the scores of all the others. A
    refined leaf's output is the move the pass's line search chose for the whole tree,
    not a Newton value taken at the rate: the rule damps the move itself (rate 1)."""
    t = f.n_trees - 1
    base = f.margins(t)[:, 0]
    move = f.margins(t + 1)[:, 0] - base
    _check_leaves(found, ColumnLoss(base, f.y, f.row_weight()), f.leaves[:, t], move, 1.0, lam, damp, cut,
                  "last tree")


def check_class_trees(found, f, rate, lam, damp, cut, per_class):
    """Each class tree, judged on its class's column at the round's probabilities plus the
    column's move since the round started (the round's earlier members of the class)."""
    k, labels, ls = f.k, f.y.astype(int), f.params.get("label_smooth", 0.0)
    w = f.row_weight()
    per_round = k * per_class
    for t in range(f.n_trees):
        c = (t // per_class) % k
        start = f.margins(t - t % per_round)
        logit, target = _class_column(_softmax(start), c, labels, k, ls)
        now = f.margins(t)
        base = logit + (now[:, c] - start[:, c])
        move = f.margins(t + 1)[:, c] - now[:, c]
        loss = ColumnLoss(base, target, w)
        _check_leaves(found, loss, f.leaves[:, t], move, rate, lam, damp, cut, f"tree {t} (class {c})")


def check_pair_trees(found, f, rate, lam, damp, cut, per_class):
    """Each round of a class-pair sequence: one tree moving class a up and class b down,
    stored as one copy per class (the others times 0)."""
    k, labels, ls = f.k, f.y.astype(int), f.params.get("label_smooth", 0.0)
    w = f.row_weight()
    for first in range(0, f.n_trees, k):
        before, after = f.margins(first), f.margins(first + k)
        moved = [c for c in range(k) if np.any(after[:, c] != before[:, c])]
        if not moved:
            continue
        assert len(moved) == 2, f"round at tree {first} moves classes {moved}"
        a, b = moved
        move = after[:, a] - before[:, a]
        assert np.allclose(after[:, b] - before[:, b], -move, rtol=0, atol=1e-12)
        p = _softmax(before)
        rest = np.sum(np.delete(p, [a, b], axis=1), axis=1)
        t_a, t_b = (labels == a).astype(float), (labels == b).astype(float)
        if ls > 0.0:
            t_a, t_b = (1 - ls) * t_a + ls / k, (1 - ls) * t_b + ls / k
        loss = PairLoss(np.log(np.maximum(p[:, a], 1e-300)), np.log(np.maximum(p[:, b], 1e-300)),
                        np.log(np.maximum(rest, 1e-300)) if k > 2 else np.full(len(labels), -np.inf),
                        t_a - t_b, w)
        _check_leaves(found, loss, f.leaves[:, first + a], move, rate, lam, damp, cut,
                           f"pair round at tree {first} (classes {a}, {b})")


def check_last_backfit_tree(found, f, rate, lam, damp, cut, per_class):
    """The backfit refits every tree in order at the scores without it, so the model's
    last tree, refitted last, was judged at the scores of all the others (damped past
    the gate, then the descent test on every output)."""
    k, labels, ls = f.k, f.y.astype(int), f.params.get("label_smooth", 0.0)
    t = f.n_trees - 1
    c = (t // per_class) % k
    without = f.margins(t)
    move = f.margins(t + 1)[:, c] - without[:, c]
    logit, target = _class_column(_softmax(without), c, labels, k, ls)
    loss = ColumnLoss(logit, target, f.row_weight())
    _check_leaves(found, loss, f.leaves[:, t], move, rate, lam, damp, cut, f"last tree (class {c})")


# Data: a rare class (or label) made heavy by its class weight, so that Newton values
# of its rows run far past their loss's minimum and the rule has work on every route.


def _binary(n=1200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    f = 1.5 * x[:, 0] - x[:, 1] * x[:, 2] + 0.8 * np.sin(2 * x[:, 3]) - 2.5
    y = (rng.random(n) < _sigmoid(f)).astype(float)
    return x, y


def _three_classes(n=1200, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    logits = x @ rng.normal(size=(5, 3))
    logits[:, 2] -= 2.0
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)
    return x, y


BINARY = dict(task="binary", class_weights=[1.0, 1e3], max_depth=3)
MULTI = dict(task="multiclass", class_weights=[1.0, 1.0, 1e3], max_depth=3)
CHECKS = {"loop": check_binary_loop, "mix": check_mix_loop, "refined": check_last_refined_tree,
          "class": check_class_trees, "pair": check_pair_trees, "backfit": check_last_backfit_tree}

# name: (data, settings, rounds, which trees, damped past the gate, descent test: None,
# "past" the gate or "every" output).
ROUTES = {
    "binary loop": (_binary, dict(BINARY, learning_rate=0.5), 10, "loop", True, None),
    "binary loop at rate 1, lambda 0.5": (_binary, dict(BINARY, learning_rate=1.0, lambda_reg=0.5), 8,
                                          "loop", True, None),
    "binary row sample": (_binary, dict(BINARY, learning_rate=0.5, subsample_rate=0.6), 10, "loop", True, "past"),
    "binary honest": (_binary, dict(BINARY, learning_rate=0.5, honest=True), 10, "loop", True, "every"),
    # The drawn rows of small gradient stand in for the rest at several times their weight.
    "binary GOSS sample": (_binary, dict(BINARY, learning_rate=0.5, goss_top_rate=0.2, goss_other_rate=0.2), 10,
                           "loop", True, "every"),
    "binary pairwise mix": (_binary, dict(BINARY, learning_rate=1.0, lambda_reg=0.0, rank_mix_alpha=0.5,
                                          rank_pair_temperature=0.2), 10, "mix", True, None),
    # Twenty rounds: in fewer, this fixture's refitted leaves past the gate happen to
    # satisfy the rule undamped, and the row would not see a refit that skipped it.
    "binary refinement": (_binary, dict(BINARY, learning_rate=0.5, lambda_reg=0.0, n_refine=1), 20, "refined",
                          True, "past"),
    # The correction refits each tree's values after the loop's rule; its outputs past
    # the gate take the descent test at the margins without the tree.
    "binary leaf correction": (_binary, dict(BINARY, learning_rate=0.7, lambda_reg=0.0, leaf_correction=2), 10,
                               "loop", False, "past"),
    "class trees": (_three_classes, dict(MULTI, learning_rate=0.7), 10, "class", True, None),
    "class trees, row sample": (_three_classes, dict(MULTI, learning_rate=0.7, subsample_rate=0.6), 10,
                                "class", True, "past"),
    "class trees, honest": (_three_classes, dict(MULTI, learning_rate=1.0, honest=True), 10, "class", True, "every"),
    "class trees, two members, temperature 0.5": (
        _three_classes, dict(MULTI, learning_rate=1.0, n_trees_per_round=2, jensen_train_temp=0.5), 8,
        "class", True, None),
    "class trees, honest, temperature 0.5": (
        _three_classes, dict(MULTI, learning_rate=0.5, honest=True, jensen_train_temp=0.5), 10,
        "class", True, "every"),
    "class trees, smoothed targets": (_three_classes, dict(MULTI, learning_rate=1.0, label_smooth=0.2, honest=True),
                                      10, "class", True, "every"),
    "multi-output rounds, two members": (
        _three_classes, dict(MULTI, learning_rate=0.5, lambda_reg=0.0, multi_output_tree=True, n_trees_per_round=2),
        8, "class", True, None),
    "pair trees": (_three_classes, dict(MULTI, learning_rate=1.0, multiclass_pair_sequence=True), 12,
                   "pair", True, None),
    "pair trees, row sample, smoothed targets": (
        _three_classes, dict(MULTI, learning_rate=1.0, multiclass_pair_sequence=True, subsample_rate=0.6,
                             label_smooth=0.2), 12, "pair", True, "past"),
    # The last round's backfit is the model's last step.
    "class trees, backfit": (_three_classes, dict(MULTI, learning_rate=1.0, refine_every=4), 8,
                             "backfit", True, "every"),
    "multi-output rounds, backfit": (
        _three_classes, dict(MULTI, learning_rate=1.0, multi_output_tree=True, refine_every=3), 6,
        "backfit", True, "every"),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_every_output_passes_the_step_rule_recomputed(route):
    data, params, rounds, trees, damp, cut = ROUTES[route]
    x, y = data()
    f = Fit(x, y, params, rounds)
    found = Findings()
    per_class = max(params.get("n_trees_per_round", 1), 1)
    args = (params.get("learning_rate", 0.3), params.get("lambda_reg", 1.0))
    CHECKS[trees](found, f, *args, damp, cut, per_class)
    assert not found.broken, "\n".join(found.broken[:10])
    # Each test had outputs to read: the data make the rule work on every route.
    assert found.damped > 0 or not damp
    assert found.descents > 0 or not cut
