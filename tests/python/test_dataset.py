"""TarvoltDataset: construction checks, properties and conversions."""
import numpy as np
import pytest

import tarvolt

from error_checks import check_error

RNG = np.random.default_rng(7)
X = RNG.normal(size=(60, 5))
Y = RNG.normal(size=60)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"x": X.tolist(), "y": Y}, TypeError, "x"),
        ({"x": X, "y": Y.astype(np.float32)}, TypeError, "y"),
        ({"x": X, "y": Y, "num_bins": -1}, OverflowError, "num_bins"),
        ({"x": X, "y": Y, "max_cat_bins": 1.5}, TypeError, "max_cat_bins"),
        ({"x": X, "y": Y, "cat_features": "ab"}, TypeError, "cat_features"),
        ({"x": X, "y": Y, "split_pessimism": "a"}, TypeError, "split_pessimism"),
        ({"x": X, "y": Y[:-1]}, ValueError, "y length (59) must equal X rows (60)"),
        ({"x": X, "y": Y, "cat_features": [True, False]}, ValueError, "cat_features length (2) must equal X width (5)"),
        ({"x": X, "y": Y, "eval_y": Y}, ValueError, "eval_x and eval_y must be provided together"),
        ({"x": X, "y": Y, "eval_x": X, "eval_y": Y.tolist()}, TypeError, "eval_y"),
        ({"x": X, "y": Y, "eval_x": X[:, :4], "eval_y": Y}, ValueError, "eval_x width (4) must equal X width (5)"),
        ({"x": X, "y": Y, "eval_x": X, "eval_y": Y[:5]}, ValueError, "eval_y length (5) must equal eval_x rows (60)"),
        ({"x": X[:0], "y": Y[:0]}, ValueError, "row"),
        ({"x": X, "y": Y, "num_bins": 1}, ValueError, "num_bins"),
        ({"x": X, "y": np.where(np.arange(60) == 4, np.nan, Y)}, ValueError, "y must be finite (row 4 is nan)"),
        ({"x": X, "y": Y, "eval_x": X[:3], "eval_y": np.array([0.0, 1.0, -np.inf])}, ValueError,
         "eval_y must be finite (row 2 is -inf)"),
    ],
)
def test_construction_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        tarvolt.TarvoltDataset(**kwargs)
    check_error(info, exc, text, whole=True)


def test_properties_with_and_without_eval():
    plain = tarvolt.TarvoltDataset(X, Y)
    assert (plain.n_rows, plain.n_features, plain.n_features_raw, plain.has_eval) == (60, 5, 5, False)
    with_eval = tarvolt.TarvoltDataset(np.asfortranarray(X), Y, [False, True, False, False, False], 64, 0,
                                       X[:7], Y[:7], -1.0)
    assert with_eval.has_eval is True
    assert with_eval.n_features == 5
    with pytest.raises(AttributeError):
        plain.n_rows = 3


def test_missing_required_argument_names_it():
    with pytest.raises(TypeError, match="missing required argument 'y'"):
        tarvolt.TarvoltDataset(X)
