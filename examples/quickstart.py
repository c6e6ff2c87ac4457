"""Quick start: turn column tuples into keys and keys into class-posterior columns."""
import numpy as np

import tarvolt

rng = np.random.default_rng(0)
n = 1000
city = rng.integers(0, 20, n).astype(np.float64)
device = rng.integers(0, 3, n).astype(np.float64)
x = np.column_stack([city, device, rng.normal(size=n)])
y = ((city % 4 == 0) | (device == 2)).astype(np.int64)

keys = tarvolt.pcf_hash_keys(x, [0, 1], 0)
folds = np.arange(n, dtype=np.int64) % 5
oof, apply = tarvolt.pcf_posterior_oof_apply(keys, y, folds, keys[:5], 2, 10.0, [0.5, 0.5])
print("keys:", keys[:5])
print("out-of-fold posterior of class 1 (first 5 rows):", np.round(oof[:5, 1], 3))
print("posterior columns per key:", apply.shape[1])
