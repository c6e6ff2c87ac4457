"""The boosting loop optimises the model it stores: binary and multiclass fits under
heavy class or sample weights, on discrete columns and on bootstrap rows settle where
the loss is low instead of running away (each round's gradients are taken at what the
stored trees predict)."""
import numpy as np
import pytest
import tarvolt

from heavy_weights import binary_rows_with_heavy_weights
from training_losses import binary_log_loss, losses_by_round

T = tarvolt.TarvoltModel


def _weighted_log_loss(margins, y, w):
    m = np.asarray(margins, dtype=np.float64)
    return float(np.average(np.logaddexp(0.0, np.where(y > 0.5, -m, m)), weights=w))


def _rare_positives(n=3000, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    return x, (x[:, 0] + rng.normal(size=n) > 1.5).astype(float)


def _discrete(n=3000, values=None):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, 5))
    f = x[:, 0] - 0.5 * x[:, 1] + 0.5 * np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * x[:, 4]
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(float)
    if values is not None:
        x = np.clip(np.round(x), -1, values - 2)  # `values` integer levels per column
    return x, y


def _heavy_rows_weights(y):
    w = np.ones(len(y))
    w[np.random.default_rng(5).choice(len(y), len(y) // 20, replace=False)] = 1e12
    return w


@pytest.mark.parametrize(
    "name, settings, weights, from_round",
    [
        ("class weight 100 on the positives", dict(class_weights=[1.0, 100.0]), None, 0),
        # Newton steps overshoot now and then at a weight this large, as the peers' do:
        # the loss must end far below its start, with bounded margins.
        ("class weight 1e4 on the positives", dict(class_weights=[1.0, 1e4]), None, None),
        ("weight 1e12 on 5% of the rows", {}, _heavy_rows_weights, 0),
    ],
)
def test_weighted_binary_fits_settle(name, settings, weights, from_round):
    x, y = _rare_positives()
    w = weights(y) if weights else None
    m = T(task="binary", seed=1, **settings)
    m.fit(x, y, 100, **({"sample_weight": w} if w is not None else {}))
    row_w = np.where(y > 0.5, settings["class_weights"][1], 1.0) if "class_weights" in settings else w
    losses = losses_by_round(m, x, lambda s: _weighted_log_loss(s, y, row_w), 100)
    # The weighted training loss the loop minimises keeps falling: never more than 1%
    # above its lowest point so far (a run-away loop climbs many times over).
    if from_round is not None:
        tail = losses[from_round:]
        assert np.all(tail <= 1.01 * np.minimum.accumulate(tail) + 1e-12), (name, losses[::10])
    assert losses[-1] < 0.5 * losses[0], name
    # Margins as large as the peers' at these weights (hundreds where a weight of 1e4
    # makes every positive a leaf of its own), not the thousands of a run-away loop.
    assert np.abs(m.predict(x)).max() < 500.0, name


@pytest.mark.parametrize(
    "name, settings, values",
    [("four bins", dict(num_bins=4), None), ("columns of four integer values", {}, 4)],
)
def test_binary_fits_on_discrete_columns_settle(name, settings, values):
    x, y = _discrete(values=values)
    m = T(task="binary", seed=0, **settings)
    m.fit(x, y, 400)
    losses = losses_by_round(m, x, lambda s: binary_log_loss(s, y), 400)
    assert np.all(losses <= 1.01 * np.minimum.accumulate(losses)), (name, losses[::50])
    assert losses[-1] < 0.8 * losses[0], name


def _classes(n, k, seed):
    r = np.random.default_rng(seed)
    x = r.normal(size=(n, 6))
    s = np.stack([x[:, 0], x[:, 1], x[:, 2] - 1.5, -x[:, 0] - x[:, 1]][:k], 1) + r.gumbel(size=(n, k))
    return x, s.argmax(1).astype(float)


@pytest.mark.parametrize(
    "name, settings, rounds, strict",
    [
        # From the weighted start, the first step overshoots at a weight this large (as the
        # binary one does); the loss must end far below its start with bounded margins.
        ("class weight 1e4 on a rare class", dict(class_weights=[1.0, 1.0, 1e4, 1.0]), 100, False),
        ("four bins", dict(num_bins=4), 200, True),
        ("bootstrap rows at rate 0.8 without L2", dict(learning_rate=0.8, lambda_reg=0.0, use_bootstrap=True), 60, True),
    ],
)
def test_multiclass_fits_settle(name, settings, rounds, strict):
    x, y = _classes(2000, 4, 4)
    m = T(task="multiclass", seed=0, **settings)
    m.fit(x, y, rounds)
    cw = np.asarray(settings.get("class_weights", [1.0] * 4))[y.astype(int)]
    def loss(s):
        s = np.asarray(s).reshape(-1, 4)
        top = s.max(axis=1, keepdims=True)
        per_row = top[:, 0] + np.log(np.exp(s - top).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]
        return float(np.average(per_row, weights=cw))
    losses = losses_by_round(m, x, loss, rounds)
    if strict:
        assert np.all(losses <= 1.01 * np.minimum.accumulate(losses) + 1e-12), (name, losses[::10])
    assert losses[-1] < 0.5 * losses[0], name
    assert np.abs(m.predict(x)).max() < 100.0, name


@pytest.mark.parametrize(
    "name, task, settings, weights",
    [
        ("binary, class weights, leaf re-splits", "binary", dict(class_weights=[1.0, 20.0], n_leaf_splits=1), None),
        ("binary, sample weights, refinement", "binary", dict(n_refine=2), "lognormal"),
        ("multiclass, class weights, refinement", "multiclass", dict(class_weights=[20.0, 1.0, 1.0, 1.0], n_refine=2), None),
        ("binary, class weights, category offsets", "binary",
         dict(class_weights=[1.0, 50.0], cat_features=[False] * 5 + [True], cat_offset_smooth=5.0, cat_offset_passes=2),
         "lognormal"),
    ],
)
def test_passes_after_the_loop_keep_the_weighted_loss(name, task, settings, weights):
    """Re-splitting, refinement and category offsets after the last round work on the
    loss the loop fitted: under class or sample weights they must not give back what the
    weights bought."""
    if task == "binary":
        x, y = _rare_positives()
        k = 1
    else:
        x, y = _classes(2000, 4, 5)
        k = 4
    if "cat_features" in settings:
        x[:, 5] = np.digitize(x[:, 5], [-1.0, -0.3, 0.3, 1.0])  # five categories
    w = np.exp(np.random.default_rng(8).normal(0.0, 1.5, len(y))) if weights else None
    fit_args = {"sample_weight": w} if w is not None else {}
    passes = {key: v for key, v in settings.items()
              if key in ("n_refine", "n_leaf_splits", "cat_offset_smooth", "cat_offset_passes")}
    plain = {key: v for key, v in settings.items() if key not in passes}
    cw = np.asarray(settings.get("class_weights", [1.0] * max(k, 2)))
    row_w = cw[(y > 0.5).astype(int) if task == "binary" else y.astype(int)] * (w if w is not None else 1.0)

    def loss(model):
        s = model.predict(x)
        if task == "binary":
            return _weighted_log_loss(s, y, row_w)
        s = s.reshape(-1, k)
        top = s.max(axis=1, keepdims=True)
        per_row = top[:, 0] + np.log(np.exp(s - top).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]
        return float(np.average(per_row, weights=row_w))

    without = T(task=task, seed=2, **plain)
    without.fit(x, y, 30, **fit_args)
    with_passes = T(task=task, seed=2, **plain, **passes)
    with_passes.fit(x, y, 30, **fit_args)
    # Refinement refits on masked rows and may cost a little training loss; refitted on
    # the unweighted loss it gave back 2.4 times as much.
    assert loss(with_passes) <= 1.05 * loss(without), (name, loss(with_passes), loss(without))


def _bagging_rows(n=400):
    r = np.random.default_rng(0)
    x = r.normal(size=(n, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] + r.normal(size=n) > 0).astype(float)
    return x, y, r.lognormal(0.0, 1.0, size=n)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "lognormal weights"])
@pytest.mark.parametrize(
    "rows",
    [
        dict(),
        dict(subsample_rate=0.7),
        dict(use_bootstrap=True),
        dict(use_bootstrap=True, subsample_rate=0.7),
    ],
    ids=["all rows", "subsample 0.7", "bootstrap", "bootstrap 0.7"],
)
def test_bagging_weights_fits_settle(rows, weighted):
    # A bootstrap row drawn k times is grown on k times: each copy must carry one draw's
    # share of the bagging weight, not the product of all k draws.
    x, y, sw = _bagging_rows()
    w = sw if weighted else np.ones(len(y))
    m = T(task="binary", seed=0, bagging_temperature=2.0, class_weights=[1.0, 20.0], **rows)
    m.fit(x, y, 30, sample_weight=w)
    row_w = w * np.where(y > 0.5, 20.0, 1.0)
    losses = losses_by_round(m, x, lambda s: _weighted_log_loss(s, y, row_w), 30)
    assert losses[-1] < 0.5 * losses[0], losses[::5]
    assert np.abs(m.predict(x)).max() < 30.0


@pytest.mark.parametrize("data_seed", [3, 5])
def test_bagging_weights_on_heavy_class_weights_descend(data_seed):
    # Bagging weights can leave one side of a leaf nearly unweighted; with row weights
    # times a class weight of 99 such a leaf stepped by hundreds, against its rows' loss
    # (5.8 and 1.6 times the start, margins 267 and 164).
    x, y, w = binary_rows_with_heavy_weights(data_seed, 550, 4)
    m = T(task="binary", seed=1, bagging_temperature=2.0, subsample_rate=0.7, class_weights=[1.0, 99.0])
    m.fit(x, y, 35, sample_weight=w)
    row_w = w * np.where(y > 0.5, 99.0, 1.0)
    losses = losses_by_round(m, x, lambda s: _weighted_log_loss(s, y, row_w), 35)
    assert losses[-1] < 0.3 * losses[0], losses[::5]
    assert np.abs(m.predict(x)).max() < 40.0


def _fit_on_heavy_class_weights(settings, data_seed, n, p, class_weight, rounds):
    """Weighted training loss after each round and the largest margin of a fit on the
    heavy row weights times a class weight on the positives."""
    x, y, w = binary_rows_with_heavy_weights(data_seed, n, p)
    m = T(task="binary", seed=1, class_weights=[1.0, class_weight], **settings)
    m.fit(x, y, rounds, sample_weight=w)
    row_w = w * np.where(y > 0.5, class_weight, 1.0)
    losses = losses_by_round(m, x, lambda s: _weighted_log_loss(s, y, row_w), rounds)
    return losses, np.abs(m.predict(x)).max()


@pytest.mark.parametrize("data_seed", [1, 5])
@pytest.mark.parametrize("sampling", [dict(subsample_rate=0.7), dict(use_bootstrap=True),
                                      dict(goss_top_rate=0.2, goss_other_rate=0.2)])
def test_sampled_trees_on_heavy_class_weights_descend(sampling, data_seed):
    # A tree grown on a row sample moves the rows outside it too: a leaf whose Newton
    # step answered one heavy, confidently wrong positive of the sample (about 1 / p)
    # ran the heavy negatives beside it into margins of 100-314, the weighted loss up to
    # 7.9 times the start.
    losses, margin = _fit_on_heavy_class_weights(sampling, data_seed, 1400, 4, 82.0, 40)
    assert losses[1:].max() < losses[0], losses[::5]
    assert losses[-1] < 0.3 * losses[0], losses[::5]
    assert margin < 40.0


@pytest.mark.parametrize("settings, data_seed", [
    (dict(refine_every=9, split_criterion="sign"), 4),
    (dict(refine_every=9, split_criterion="sign"), 5),
    (dict(refine_every=4, lambda_reg=0.0), 0),
    (dict(refine_every=4, lambda_reg=0.0), 4),
    (dict(refine_every=5, split_criterion="rank"), 1),
    (dict(refine_every=5, split_criterion="rank"), 3),
])
def test_in_loop_refits_on_heavy_class_weights_descend(settings, data_seed):
    # The refit values every leaf anew by a Newton step from the margins without its
    # tree; on heavy, confidently wrong rows that step is about 1 / p, and the refits
    # ended 3.4 to 60,000 times the start with margins of 191 to 331,000.
    losses, margin = _fit_on_heavy_class_weights(settings, data_seed, 1600, 6, 52.0, 36)
    assert losses[-1] < 0.8 * losses[0], losses[::6]
    assert margin < 1e3


@pytest.mark.parametrize("settings, data_seed", [
    (dict(grad_clip=0.3, leaf_correction=3), 5),
    (dict(grad_clip=0.5, leaf_correction=2, binary_focus_gamma=2.0), 4),
    (dict(grad_clip=0.5, leaf_correction=2, binary_focus_gamma=2.0), 5),
])
def test_leaf_corrections_on_heavy_class_weights_descend(settings, data_seed):
    # A correction pass values each leaf on unclipped, class-weighted gradients the tree
    # was not grown on; on heavy, confidently wrong rows that step is about 1 / p: 1.47
    # times the start with margins of 75, and under the focal loss 2,500 and 17,000
    # times with margins of 26,000 and 36,000.
    losses, margin = _fit_on_heavy_class_weights(settings, data_seed, 1600, 6, 90.0, 30)
    assert margin < 50.0
    if "binary_focus_gamma" not in settings:  # the focal loss descends another objective
        assert losses[1:].max() < losses[0], losses[::5]


@pytest.mark.parametrize("leaf_correction", [0, 1, 2])
def test_score_split_members_move_rows_as_the_model_routes_them(leaf_correction):
    # The members of a round are grown side by side on the running score as it stood at
    # the round's start, but once stored each reads the score after the members before
    # it. Moving the training rows (or refitting a leaf correction) by the leaves they
    # had at growth let the loop's margins drift from the model's: its training loss
    # climbed back from 0.55 to 0.83 of the start within 26 rounds (1.1-1.3 with leaf
    # corrections).
    x, y, _ = binary_rows_with_heavy_weights(0, 1500, 4)
    m = T(task="binary", seed=1, self_score_splits=True, n_trees_per_round=3,
          leaf_correction=leaf_correction)
    m.fit(x, y, 26)
    losses = [binary_log_loss(np.asarray(m.predict_truncated(x, t)), y) for t in range(0, m.n_trees() + 1, 3)]
    assert all(b <= 1.01 * min(losses[: i + 1]) for i, b in enumerate(losses)), losses
    assert losses[-1] < 0.3 * losses[0], losses[::5]


def _weighted_multiclass_loss(margins, y, w, k):
    m = np.asarray(margins, dtype=np.float64).reshape(-1, k)
    m = m - m.max(axis=1, keepdims=True)
    rows = np.log(np.exp(m).sum(axis=1)) - m[np.arange(len(y)), y.astype(int)]
    return float(np.sum(w * rows) / np.sum(w))


@pytest.mark.parametrize("data_seed, settings, below", [
    (0, {}, 0.2), (2, {}, 0.2), (3, {}, 0.2),
    (2, dict(fold_ordered=4), 0.5),
])
def test_sampled_class_trees_on_a_heavy_class_weight_descend(data_seed, settings, below):
    # Bootstrap rows, no L2 and leaf experts: a class tree's cells took Newton steps of
    # about 1 / p on copies of a heavy, confidently wrong row, and the weighted loss ended
    # 0.46 to 17 times the start with margins of 174 to 1,283 (0.78 and 401 with
    # fold-ordered scores, whose trees are judged at the training scores).
    rng = np.random.default_rng(data_seed)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] - 0.5 * x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
    y = np.digitize(f + rng.normal(size=2000), [-1.2, 0.0, 1.2]).astype(float)
    cw = [1.0, 1.0, 21.0, 1.0]
    m = T(task="multiclass", seed=1, class_weights=cw, use_bootstrap=True, lambda_reg=0.0,
          adaptive_leaf_experts=True, **settings)
    m.fit(x, y, 30)
    w = np.asarray(cw)[y.astype(int)]
    prior = np.bincount(y.astype(int), weights=w, minlength=4) / w.sum()
    start = _weighted_multiclass_loss(np.tile(np.log(prior), (len(y), 1)), y, w, 4)
    assert _weighted_multiclass_loss(m.predict(x), y, w, 4) < below * start
    assert np.abs(m.predict(x)).max() < 60.0


def _classes_by_logits(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    logits = np.stack([x[:, c] + 0.5 * x[:, (c + 1) % 6] for c in range(4)], axis=1) * 1.5
    pr = np.exp(logits - logits.max(1, keepdims=True))
    pr /= pr.sum(1, keepdims=True)
    return x, (rng.random(n)[:, None] > pr.cumsum(1)).sum(1).astype(float)


def _softmax_loss(s, y):
    s = np.asarray(s).reshape(len(y), -1)
    top = s.max(axis=1, keepdims=True)
    return float(np.mean(top[:, 0] + np.log(np.exp(s - top).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]))


# From the class-weighted start the light class sits at a probability near 1 of the
# heavy one, with a curvature near 0: the plain Newton value of a leaf of such rows is
# about its row count over lambda_reg, and of heavy rows then confidently wrong about
# 1 / p. Taken as damped Newton steps on their rows' regularised loss, held-out losses
# stay near the peers' (about 0.87-1.36 on the binary case, 2.6 on the multiclass one)
# and margins in the tens, where the plain values gave margins in the hundreds to
# thousands.
# Under a training temperature the class trees' values are damped on the model's scale
# (the loop's scores over T): unchecked, T = 0.5 ran held-out losses near 100 and
# margins into the thousands, and T = 1.001 gave back the undamped fit.
@pytest.mark.parametrize("task, settings, rounds, held_out_below, margin_below", [
    ("binary", dict(class_weights=[1.0, 1e4]), 100, 1.1, 40.0),
    ("multiclass", dict(class_weights=[1.0, 1.0, 1e4, 1.0]), 100, 2.7, 40.0),
    ("multiclass", dict(class_weights=[1.0, 1.0, 1e4, 1.0], jensen_train_temp=0.5), 100, 3.0, 40.0),
    ("multiclass", dict(class_weights=[1.0, 1.0, 1e4, 1.0], jensen_train_temp=1.001), 100, 2.7, 40.0),
    # Honest trees value their leaves on their honest rows, without lambda_reg here: the
    # plain values ran held-out losses to 1e4-1e6 and margins to 3e4-1e6.
    ("multiclass", dict(class_weights=[1.0, 1.0, 100.0, 1.0], honest=True, lambda_reg=0.0), 100, 3.5, 40.0),
    ("multiclass", dict(class_weights=[1.0, 1.0, 1e4, 1.0], honest=True, lambda_reg=0.0), 100, 10.0, 60.0),
])
def test_heavy_class_weights_take_damped_newton_values(task, settings, rounds, held_out_below, margin_below):
    if task == "binary":
        x, y = _rare_positives(3000)
        xt, yt = x[2400:], y[2400:]
        x, y = x[:2400], y[:2400]
        loss = lambda s, lab: _weighted_log_loss(s, lab, None)
    else:
        x, y = _classes_by_logits(3000, 1)
        xt, yt = x[1500:], y[1500:]
        x, y = x[:1500], y[:1500]
        loss = _softmax_loss
    m = T(task=task, seed=1, **settings)
    m.fit(x, y, rounds)
    assert loss(m.predict(xt), yt) < held_out_below
    assert np.abs(m.predict(xt)).max() < margin_below


@pytest.mark.parametrize("temp", [1.0, 0.5])
def test_bootstrap_class_trees_without_l2_descend(temp):
    # Bootstrap copies weigh rows up; at rate 0.8 and no L2 the class trees' plain
    # Newton values ran the training loss to 14 times its start (at T = 0.5, thousands).
    x, y = _classes_by_logits(1500, 1)
    m = T(task="multiclass", seed=0, learning_rate=0.8, lambda_reg=0.0, use_bootstrap=True, jensen_train_temp=temp)
    m.fit(x, y, 47)
    prior = np.bincount(y.astype(int), minlength=4) / len(y)
    start = _softmax_loss(np.tile(np.log(prior), (len(y), 1)), y)
    assert _softmax_loss(m.predict(x), y) < 0.1 * start
    assert np.abs(m.predict(x)).max() < 50.0


# Weights that are all 1 weigh no row: the step checks for heavy rows leave the fit as
# they leave an unweighted one, bit for bit.
@pytest.mark.parametrize("settings", [dict(), dict(lambda_reg=0.0, learning_rate=1.0), dict(subsample_rate=0.7),
                                      dict(ortho_alpha=1.0)], ids=["defaults", "no L2", "subsample", "ortho"])
def test_unit_sample_weights_fit_as_no_weights(settings):
    x, y = _rare_positives(3000)
    plain = T(task="binary", seed=1, **settings)
    plain.fit(x, y, 30)
    ones = T(task="binary", seed=1, **settings)
    ones.fit(x, y, 30, sample_weight=np.ones(len(y)))
    assert np.array_equal(ones.predict(x), plain.predict(x))
