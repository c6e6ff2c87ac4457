"""Rows where a rare class weighs 1e4 times the others: 300 training rows and 100
evaluation rows of 6 columns, a tenth of the numeric cells missing and the last column
a category of 6 levels. Steps that are not judged against the training loss show here
first: the rare rows' loss rules the weighted sum."""
import numpy as np

N_TRAIN = 300
CAT = [False] * 5 + [True]
CLASS_WEIGHTS = {"binary": [1.0, 1e4], "multiclass": [1.0, 1e4, 1.0]}


def _rows():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(400, 6))
    code = rng.integers(0, 6, 400)
    f = 1.3 * x[:, 0] - x[:, 1] + 0.7 * x[:, 2] * (x[:, 3] > 0) + rng.normal(size=6)[code]
    x[:, 5] = code
    x[:, :5][rng.random((400, 5)) < 0.1] = np.nan
    noisy = f + rng.normal(size=400)
    binary = (noisy > np.quantile(noisy, 0.85)).astype(float)
    # The middle class is the rare one (15% of rows).
    band = np.digitize(noisy, np.quantile(noisy, [0.55, 0.85]))
    multiclass = np.select([band == 2, band == 1], [1.0, 2.0], 0.0)
    return x, {"binary": binary, "multiclass": multiclass}


X_ALL, Y_ALL = _rows()
X, X_EVAL = X_ALL[:N_TRAIN], X_ALL[N_TRAIN:]
Y = {t: y[:N_TRAIN] for t, y in Y_ALL.items()}
Y_EVAL = {t: y[N_TRAIN:] for t, y in Y_ALL.items()}


def class_weighted_loss(task, margins):
    """The class-weighted log loss of the training rows at the given margins."""
    y = Y[task].astype(np.int64)
    w = np.asarray(CLASS_WEIGHTS[task])[y]
    m = np.asarray(margins, dtype=np.float64)
    if task == "binary":
        row = np.logaddexp(0.0, m) - y * m
    else:
        m = m.reshape(len(y), -1)
        row = np.logaddexp.reduce(m, axis=1) - m[np.arange(len(y)), y]
    return float(np.sum(w * row) / np.sum(w))


def end_over_start(model, task):
    """The fitted model's class-weighted training loss over that of its start scores."""
    return class_weighted_loss(task, model.predict(X)) / class_weighted_loss(task, model.predict_truncated(X, 0))
