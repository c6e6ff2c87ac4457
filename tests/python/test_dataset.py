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
        ({"x": X, "y": Y, "eval_x": X}, ValueError, "eval_x and eval_y must be provided together"),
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


CHANGED = "x was changed after the TarvoltDataset was built; build the dataset again"


def binary_rows(seed=3, n=400):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    y = (x[:, 0] + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    return x, y


def fitted(ds, **settings):
    m = tarvolt.TarvoltModel(task="binary", **settings)
    m.fit_binned(ds, 15)
    return m


@pytest.mark.parametrize(
    "settings, reads_rows",
    [
        ({}, False),
        ({"vertical_init": True}, True),
        ({"soft_leaf_bandwidth": 0.5}, True),
        ({"vertical_init": True, "task": "multiclass"}, False),
    ],
)
def test_writes_into_x_after_building_are_refused_where_a_fit_reads_it(settings, reads_rows):
    # A C-ordered float64 x is read in place, not copied: a fit that reads its rows
    # refuses them once the caller has changed them, one that reads only the bins
    # trains as before.
    x, y = binary_rows()
    if settings.get("task") == "multiclass":
        y = np.floor(np.abs(x[:, 1]) * 2).clip(0, 2)
    settings = dict({"task": "binary"}, **settings)
    ds = tarvolt.TarvoltDataset(x, y)
    before = tarvolt.TarvoltModel(**settings)
    before.fit_binned(ds, 15)
    rows = x.copy()
    want = before.predict(rows)
    kept = x[5, 1]
    x[5, 1] = kept + 1.0
    after = tarvolt.TarvoltModel(**settings)
    if reads_rows:
        with pytest.raises(ValueError) as info:
            before.fit_binned(ds, 15)
        check_error(info, ValueError, CHANGED, whole=True)
        assert np.array_equal(before.predict(rows), want)  # the model as it was
        with pytest.raises(ValueError, match="build the dataset again"):
            after.fit_binned(ds, 15)
        x[5, 1] = kept  # the same bytes again: accepted
    after.fit_binned(ds, 15)
    assert np.array_equal(after.predict(rows), want)


@pytest.mark.parametrize("layout", ["fortran", "strided", "unaligned"])
def test_a_converted_x_is_the_datasets_own_copy(layout):
    x, y = binary_rows()
    if layout == "fortran":
        given = np.asfortranarray(x)
    elif layout == "strided":
        wide = np.empty((x.shape[0], 2 * x.shape[1]))
        wide[:, ::2] = x
        given = wide[:, ::2]
    else:
        raw = np.empty(x.size * 8 + 1, dtype=np.uint8)
        given = raw[1:].view(np.float64).reshape(x.shape)
        given[...] = x
        assert not given.flags.aligned
    ds = tarvolt.TarvoltDataset(given, y)
    given[...] = 0.0  # the caller reuses its array: the dataset kept its own rows
    got = fitted(ds, vertical_init=True).predict(x)
    assert np.array_equal(got, fitted(tarvolt.TarvoltDataset(x.copy(), y), vertical_init=True).predict(x))


def test_the_dataset_keeps_x_alive():
    import gc
    import weakref

    x, y = binary_rows(seed=11)
    want = fitted(tarvolt.TarvoltDataset(x.copy(), y), vertical_init=True).predict(x)
    given = x.copy()
    alive = weakref.ref(given)
    ds = tarvolt.TarvoltDataset(given, y)
    del given
    gc.collect()
    assert alive() is not None
    noise = [np.full(x.shape, 7.0) for _ in range(4)]  # would take the freed memory
    assert np.array_equal(fitted(ds, vertical_init=True).predict(x), want)
    del noise, ds
    gc.collect()
    assert alive() is None  # released with the dataset
