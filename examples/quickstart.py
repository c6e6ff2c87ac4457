"""Quick start: fit with a validation set and early stopping, then predict, on two
real data sets bundled with scikit-learn; save a model to a file and load it back;
then the key-hashing helpers."""
import os
import tempfile

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import tarvolt


def split(x, y, seed=0):
    idx = np.random.default_rng(seed).permutation(len(y))
    cut = int(0.75 * len(y))
    return x[idx[:cut]], y[idx[:cut]].astype(float), x[idx[cut:]], y[idx[cut:]].astype(float)


# Regression: disease progression one year after baseline.
x, y = load_diabetes(return_X_y=True)
xtr, ytr, xte, yte = split(x, y)
reg = tarvolt.TarvoltModel(learning_rate=0.05, max_depth=3, early_stopping_rounds=30, seed=1)
reg.fit(xtr, ytr, 500, eval_x=xte, eval_y=yte)
pred = reg.predict(xte)
rmse = np.sqrt(np.mean((pred - yte) ** 2))
base = np.sqrt(np.mean((ytr.mean() - yte) ** 2))
print(f"diabetes  regression: {reg.n_trees()} trees, test RMSE {rmse:.2f} (predicting the mean: {base:.2f})")

# Binary classification: malignant or benign tumour.
x, y = load_breast_cancer(return_X_y=True)
xtr, ytr, xte, yte = split(x, y)
clf = tarvolt.TarvoltModel(task="binary", learning_rate=0.1, max_depth=4, early_stopping_rounds=30, seed=1)
clf.fit(xtr, ytr, 500, eval_x=xte, eval_y=yte)
p = 1.0 / (1.0 + np.exp(-clf.predict(xte)))
logloss = -np.mean(yte * np.log(p) + (1 - yte) * np.log(1 - p))
accuracy = np.mean((p > 0.5) == (yte == 1))
print(f"cancer    binary:     {clf.n_trees()} trees, test log-loss {logloss:.3f}, accuracy {accuracy:.3f}")

# Save the classifier to one JSON file and load it back, as another process would.
path = os.path.join(tempfile.mkdtemp(), "cancer_model.json")
clf.save_model(path)
loaded = tarvolt.TarvoltModel.load_model(path)
same = np.array_equal(loaded.predict(xte), clf.predict(xte))
print(f"model file: {os.path.getsize(path)} bytes; the loaded model predicts the same: {same}")

# Key hashing and smoothed class posteriors for categorical column tuples.
rng = np.random.default_rng(0)
n = 1000
cats = np.column_stack([rng.integers(0, 20, n), rng.integers(0, 3, n)]).astype(np.float64)
labels = ((cats[:, 0] % 4 == 0) | (cats[:, 1] == 2)).astype(np.int64)
keys = tarvolt.pcf_hash_keys(cats, [0, 1], 0)
folds = np.arange(n, dtype=np.int64) % 5
oof, applied = tarvolt.pcf_posterior_oof_apply(keys, labels, folds, keys[:5], 2, 10.0, [0.5, 0.5])
print("pcf       out-of-fold posterior of class 1, first rows:", np.round(oof[:5, 1], 3))
