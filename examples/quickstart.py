"""Quick start: on two real data sets bundled with scikit-learn, fit with a validation
set that stops the training early, then measure on test rows the training never saw;
save a model to a file and load it back."""
import os
import tempfile

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import tarvolt


def split(x, y, seed=0):
    """60% training, 20% validation (early stopping), 20% test rows, as float64."""
    idx = np.random.default_rng(seed).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    return (x[idx[:a]], y[idx[:a]]), (x[idx[a:b]], y[idx[a:b]]), (x[idx[b:]], y[idx[b:]])


# Regression: disease progression one year after baseline.
(xtr, ytr), (xva, yva), (xte, yte) = split(*load_diabetes(return_X_y=True))
reg = tarvolt.TarvoltModel(learning_rate=0.05, max_depth=3, min_child_weight=20,
                           early_stopping_rounds=30, seed=1)
reg.fit(xtr, ytr, 500, eval_x=xva, eval_y=yva)
rmse = np.sqrt(np.mean((reg.predict(xte) - yte) ** 2))
base = np.sqrt(np.mean((ytr.mean() - yte) ** 2))
print(f"diabetes  regression: {reg.n_trees()} trees, test RMSE {rmse:.2f} (predicting the mean: {base:.2f})")

# Binary classification: malignant or benign tumour. predict returns log-odds.
(xtr, ytr), (xva, yva), (xte, yte) = split(*load_breast_cancer(return_X_y=True))
clf = tarvolt.TarvoltModel(task="binary", learning_rate=0.1, max_depth=4, early_stopping_rounds=30, seed=1)
clf.fit(xtr, ytr, 500, eval_x=xva, eval_y=yva)
p = np.clip(1.0 / (1.0 + np.exp(-clf.predict(xte))), 1e-15, 1 - 1e-15)
logloss = -np.mean(yte * np.log(p) + (1 - yte) * np.log(1 - p))
accuracy = np.mean((p > 0.5) == (yte == 1))
print(f"cancer    binary:     {clf.n_trees()} trees, test log-loss {logloss:.3f}, accuracy {accuracy:.3f}")

# Save the classifier to one JSON file and load it back, as another process would.
path = os.path.join(tempfile.mkdtemp(), "cancer_model.json")
clf.save_model(path)
loaded = tarvolt.TarvoltModel.load_model(path)
same = np.array_equal(loaded.predict(xte), clf.predict(xte))
print(f"model file: {os.path.getsize(path)} bytes; the loaded model predicts the same: {same}")
