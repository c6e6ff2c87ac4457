"""The warning after a fit whose every tree stayed a single leaf because the rows' total
weight is below twice min_child_weight (weights normalised to sum 1 at the defaults), and
its absence wherever a fit learned something or the caller asked for single leaves."""
import re
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

import tarvolt

M = tarvolt.TarvoltModel
NOTE = re.compile(
    r"every tree is a single leaf: the rows' total weight \((\S+)\) is below twice min_child_weight "
    r"\((\S+)\), so no split can leave min_child_weight on both sides(.*)"
)
SCALED = "; weights normalised to sum 1 need min_child_weight and lambda_reg scaled alike"


def real_rows(task):
    """Diabetes (442 rows) or the first 512 rows of breast cancer."""
    x, y = (load_diabetes if task == "regression" else load_breast_cancer)(return_X_y=True)
    return np.ascontiguousarray(x[:512], dtype=np.float64), y[:512].astype(np.float64)


def survey_weights(n):
    return np.random.default_rng(3).uniform(0.2, 5.0, size=n)


def fit_by(road, m, x, y, rounds, **kw):
    if road == "fit":
        m.fit(x, y, rounds, **kw)
    else:
        m.fit_binned(tarvolt.TarvoltDataset(x, y), rounds, **kw)


def sequential_sum(values):
    total = 0.0
    for v in values:
        total += float(v)
    return total


def silent_fit(road, m, x, y, rounds, **kw):
    """Fits with every warning an error: the fit must not warn."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit_by(road, m, x, y, rounds, **kw)


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_weights_summing_to_one_warn_once_at_the_defaults(road, task):
    x, y = real_rows(task)
    w = survey_weights(len(y))
    w = w / w.sum()
    m = M(task=task)
    with pytest.warns(UserWarning) as caught:
        fit_by(road, m, x, y, 20, sample_weight=w)
    notes = [c for c in caught if NOTE.fullmatch(str(c.message))]
    assert len(notes) == 1 and len(caught) == 1
    total, mcw, rest = NOTE.fullmatch(str(notes[0].message)).groups()
    assert float(total) == sequential_sum(w) and float(mcw) == 1.0 and rest == SCALED
    # Raised at the caller's line, not inside the library.
    assert notes[0].filename == __file__
    # What it warns about: 20 trees that all predict the same.
    assert m.n_trees() == 20 and np.ptp(m.predict(x)) == 0.0


def test_rows_short_of_min_child_weight_warn_without_weights():
    x, y = real_rows("regression")
    m = M(min_child_weight=300.0)
    with pytest.warns(UserWarning) as caught:
        m.fit(x, y, 5)
    assert len(caught) == 1
    total, mcw, rest = NOTE.fullmatch(str(caught[0].message)).groups()
    # No weights were given: the row count is the weight, and no word on normalising.
    assert (float(total), float(mcw), rest) == (442.0, 300.0, "")


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_a_fit_that_learned_does_not_warn(road, task):
    x, y = real_rows(task)
    w = survey_weights(len(y))
    at_mean_one = w * (len(y) / w.sum())
    m = M(task=task, seed=1)
    silent_fit(road, m, x, y, 20, sample_weight=at_mean_one)
    assert np.ptp(m.predict(x)) > 0.0
    # The remedy the warning names: min_child_weight and lambda_reg scaled with the
    # weights (by 1/512, a power of two: the weights sum to about 1) give the same model,
    # and no warning.
    scaled = M(task=task, seed=1, min_child_weight=1.0 / 512, lambda_reg=1.0 / 512)
    silent_fit(road, scaled, x, y, 20, sample_weight=at_mean_one / 512)
    assert np.array_equal(scaled.predict(x), m.predict(x))


@pytest.mark.parametrize(
    "case, settings, labels",
    [
        ("zero rounds", {}, None),
        # The caller asked for single leaves.
        ("max_depth 0", {"max_depth": 0}, None),
        ("one leaf", {"grow_policy": "leafwise", "max_leaves": 1}, None),
        # One label everywhere: a constant model is the best one, whatever the weights.
        ("constant label", {}, "constant"),
    ],
)
def test_single_leaves_for_another_reason_do_not_warn(case, settings, labels):
    x, y = real_rows("regression")
    if labels == "constant":
        y = np.full_like(y, 150.0)
    w = survey_weights(len(y))
    m = M(**settings)
    silent_fit("fit", m, x, y, 0 if case == "zero rounds" else 10, sample_weight=w / w.sum())
    assert np.ptp(m.predict(x)) == 0.0, case


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_warning_as_error_raises_and_leaves_the_model_trained(road):
    x, y = real_rows("regression")
    w = survey_weights(len(y))
    w = w / w.sum()
    quiet = M(seed=2)
    with pytest.warns(UserWarning):
        fit_by(road, quiet, x, y, 8, sample_weight=w)
    m = M(seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="every tree is a single leaf"):
            fit_by(road, m, x, y, 8, sample_weight=w)
    # The fit itself finished: the model is the one trained without the filter, and the
    # model is free for the next call.
    assert m.n_trees() == 8
    assert np.array_equal(m.predict(x), quiet.predict(x))
    silent_fit(road, m, x, y, 8, sample_weight=w * len(y))
    assert np.ptp(m.predict(x)) > 0.0
