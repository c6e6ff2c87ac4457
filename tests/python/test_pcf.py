"""Key hashing and class posteriors from Python: argument checks, layouts and values."""
import math

import numpy as np
import pytest

import tarvolt

X3 = np.arange(12, dtype=np.float64).reshape(4, 3)
K64 = np.array([1, 2, 3], dtype=np.int64)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # argument conversion: wrong types name the parameter
        (lambda: tarvolt.pcf_hash_keys([[1.0]], [0], 0), TypeError, "x"),
        (lambda: tarvolt.pcf_hash_keys(X3.astype(np.float32), [0], 0), TypeError, "x"),
        (lambda: tarvolt.pcf_hash_keys(X3[0], [0], 0), TypeError, "x"),
        (lambda: tarvolt.pcf_hash_keys(X3, "0", 0), TypeError, "cols"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0.5], 0), TypeError, "cols"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0], 1.0), TypeError, "hash_bins"),
        (lambda: tarvolt.pcf_hash_keys(X3, [-1], 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0], 2**63), OverflowError, "hash_bins"),
        # the function's own checks, in their order
        (lambda: tarvolt.pcf_hash_keys(X3, [], -1), ValueError, "cols must not be empty"),
        (lambda: tarvolt.pcf_hash_keys(X3, [5], -1), ValueError, "hash_bins must be non-negative; use 0 for full tuple keys"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0, 3, 7], 0), ValueError, "column 3 outside n_features=3"),
        # posterior functions
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, K64, -1, 1.0, []), OverflowError, "n_classes"),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, K64, 2, "a", [0.5, 0.5]), TypeError, "alpha"),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, K64, 2, 1.0, "ab"), TypeError, "global_prior"),
        (lambda: tarvolt.pcf_posterior_apply(K64.astype(np.int32), K64, K64, 2, 1.0, [0.5, 0.5]), TypeError, "keys_fit"),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, K64, 0, 1.0, []), ValueError, "n_classes must be positive"),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, K64, 2, 1.0, [1.0]), ValueError, "global_prior length must equal n_classes"),
        (lambda: tarvolt.pcf_posterior_apply(np.arange(6, dtype=np.int64)[::2], K64, K64, 2, 1.0, [0.5, 0.5]),
         TypeError, "The given array is not contiguous or is misaligned."),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64[:2], np.arange(6, dtype=np.int64)[::2], 2, 1.0, [0.5, 0.5]),
         ValueError, "keys_fit and y_fit must have the same length"),
        (lambda: tarvolt.pcf_posterior_apply(K64, K64, np.arange(6, dtype=np.int64)[::2], 4, 1.0, [0.25] * 4),
         TypeError, "The given array is not contiguous or is misaligned."),
        (lambda: tarvolt.pcf_posterior_apply(K64, np.array([0, 2, -1], dtype=np.int64), K64, 2, 1.0, [0.5, 0.5]),
         ValueError, "label 2 outside [0, 2)"),
        (lambda: tarvolt.pcf_posterior_oof_apply(K64, K64, K64[:2], K64, 4, 1.0, [0.25] * 4),
         ValueError, "keys_fit, y_fit, and fold_ids must have the same length"),
        (lambda: tarvolt.pcf_posterior_oof_apply(K64, K64, np.arange(6, dtype=np.int64)[::2], K64, 4, 1.0, [0.25] * 4),
         TypeError, "The given array is not contiguous or is misaligned."),
        (lambda: tarvolt.pcf_posterior_oof_apply(K64, np.array([0, 1, 9], dtype=np.int64), -K64, K64, 2, 1.0, [0.5, 0.5]),
         ValueError, "label 9 outside [0, 2)"),
        # argument matching
        (lambda: tarvolt.pcf_hash_keys(X3, [0]), TypeError, "missing required argument 'hash_bins'"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0], 0, 1), TypeError, "pcf_hash_keys() takes at most 3"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0], 0, cols=[1]), TypeError, "multiple values for argument 'cols'"),
        (lambda: tarvolt.pcf_hash_keys(X3, [0], bins=0), TypeError, "unexpected keyword argument 'bins'"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text in ("x", "cols", "hash_bins", "n_classes", "alpha", "global_prior", "keys_fit"):
        assert str(info.value).startswith(text)
    else:
        assert text in str(info.value)


def test_hash_keys_single_column_returns_truncated_values():
    x = np.array([[12.7], [-0.5], [np.nan], [1e300], [-1e300], [-2.9]])
    keys = tarvolt.pcf_hash_keys(x, [0], 10)
    assert keys.dtype == np.int64 and keys.flags.c_contiguous and keys.flags.owndata is False
    assert keys.tolist() == [12, 0, 0, 2**63 - 1, -(2**63), -2]


def test_hash_keys_by_keyword_and_layouts_agree():
    rng = np.random.default_rng(1)
    base = np.floor(rng.normal(scale=50, size=(200, 6)))
    base[::7, 2] = np.nan
    expect = tarvolt.pcf_hash_keys(x=base, cols=[4, 2, 0], hash_bins=0)
    variants = [np.asfortranarray(base), base[::-1][::-1], np.ascontiguousarray(base.T).T]
    big = np.zeros((400, 12))
    big[::2, ::2] = base
    variants.append(big[::2, ::2])
    for v in variants:
        assert np.array_equal(tarvolt.pcf_hash_keys(v, [4, 2, 0], 0), expect)
    assert (expect >= 0).all()
    buckets = tarvolt.pcf_hash_keys(base, [1, 3], 17)
    assert ((buckets >= 0) & (buckets < 17)).all()
    # equal tuples share a key; tuples differing in position do not collide here
    same = np.array([[1.0, 2.0], [1.0, 2.0], [2.0, 1.0]])
    k = tarvolt.pcf_hash_keys(same, [0, 1], 0)
    assert k[0] == k[1] and k[0] != k[2]
    assert tarvolt.pcf_hash_keys(np.zeros((0, 3)), [1], 0).shape == (0,)


def test_posterior_worked_example():
    keys_fit = np.array([7, 7, 7, 7], dtype=np.int64)
    y_fit = np.array([1, 1, 1, 0], dtype=np.int64)
    out = tarvolt.pcf_posterior_apply(keys_fit, y_fit, np.array([7, 8], dtype=np.int64), 2, 2.0, [0.5, 0.5])
    assert out.shape == (2, 5) and out.flags.c_contiguous
    h = -(2 / 6 * math.log(2 / 6) + 4 / 6 * math.log(4 / 6))
    assert out[0].tolist() == pytest.approx([2 / 6, 4 / 6, math.log(5), 4 / 6, math.log(2) - h], rel=1e-15)
    assert out[1].tolist() == [0.5, 0.5, 0.0, 0.0, 0.0]


def oof_reference(keys, labels, folds, k, alpha, prior):
    prior = np.asarray(prior)
    q0 = np.clip(prior, 1e-15, 1)
    h0 = -np.sum(q0 * np.log(q0))
    out = np.zeros((len(keys), k + 3))
    for i, (key, f) in enumerate(zip(keys, folds)):
        if f < 0:
            continue
        mask = (keys == key) & (folds != f)
        n = mask.sum()
        if n <= 0:
            out[i, :k] = prior
            continue
        c = np.bincount(labels[mask], minlength=k).astype(float)
        p = (alpha * prior + c) / (alpha + n)
        q = np.clip(p, 1e-15, 1)
        out[i, :k] = p
        out[i, k] = math.log1p(n)
        out[i, k + 1] = n / (alpha + n)
        out[i, k + 2] = h0 + np.sum(q * np.log(q))
    return out


def test_out_of_fold_matches_reference():
    rng = np.random.default_rng(3)
    n, k = 300, 3
    keys = rng.integers(-5, 15, n).astype(np.int64)
    labels = rng.integers(0, k, n).astype(np.int64)
    folds = rng.integers(-1, 4, n).astype(np.int64)
    prior = [0.2, 0.3, 0.5]
    apply_keys = np.arange(-6, 16, dtype=np.int64)
    oof, applied = tarvolt.pcf_posterior_oof_apply(keys, labels, folds, apply_keys, k, 4.0, prior)
    np.testing.assert_allclose(oof, oof_reference(keys, labels, folds, k, 4.0, prior), rtol=1e-12, atol=1e-15)
    assert (oof[folds < 0] == 0).all()
    direct = tarvolt.pcf_posterior_apply(keys, labels, apply_keys, k, 4.0, prior)
    assert np.array_equal(applied, direct)


def test_all_negative_folds_give_zero_oof_rows():
    keys = np.array([1, 1, 2], dtype=np.int64)
    labels = np.array([0, 1, 1], dtype=np.int64)
    folds = np.full(3, -1, dtype=np.int64)
    oof, applied = tarvolt.pcf_posterior_oof_apply(keys, labels, folds, keys, 2, 1.0, [0.5, 0.5])
    assert (oof == 0).all()
    assert np.array_equal(applied, tarvolt.pcf_posterior_apply(keys, labels, keys, 2, 1.0, [0.5, 0.5]))
