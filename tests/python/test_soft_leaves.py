"""The soft-leaf refit after training: a bandwidth is kept only when its refit ends no
higher in training loss than the hard-routed model (with evaluation rows: than the starting
scores)."""
import numpy as np
import pytest

import tarvolt
from rare_class_rows import CAT, CLASS_WEIGHTS, X, X_EVAL, Y, Y_EVAL, end_over_start

BINARY = dict(task="binary", seed=1, max_depth=4, lambda_reg=0.0, cat_features=CAT,
              class_weights=CLASS_WEIGHTS["binary"])

# Two rounds: with evaluation rows these refits raised the class-weighted training loss
# to 1.3 to 7 times its start (the evaluation loss alone chose the bandwidth).
CASES = {
    "bandwidth": (1.1, dict(soft_leaf_bandwidth=0.991)),
    "ordered": (1.1, dict(soft_leaf_bandwidth=0.445, ordered_boost=True)),
    "level-columns": (1.0, dict(soft_leaf_bandwidth=0.644, colsample_bylevel=0.587)),
    "two-passes": (1.0, dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=2, lookahead_alpha=1.88)),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("with_eval", [False, True], ids=["train-only", "eval"])
def test_a_soft_refit_ends_below_the_start(case, with_eval):
    rate, extra = CASES[case]
    m = tarvolt.TarvoltModel(learning_rate=rate, **BINARY, **extra)
    m.fit(X, Y["binary"], 2, **(dict(eval_x=X_EVAL, eval_y=Y_EVAL["binary"]) if with_eval else {}))
    assert end_over_start(m, "binary") < 1.0


def test_a_rejected_bandwidth_leaves_the_hard_model():
    # The refit that fails the training loss is put back whole: the model predicts as the
    # one fitted without soft leaves, bit for bit.
    ev = dict(eval_x=X_EVAL, eval_y=Y_EVAL["binary"])
    soft = tarvolt.TarvoltModel(learning_rate=1.1, soft_leaf_bandwidth=0.991, **BINARY)
    soft.fit(X, Y["binary"], 2, **ev)
    hard = tarvolt.TarvoltModel(learning_rate=1.1, **BINARY)
    hard.fit(X, Y["binary"], 2, **ev)
    assert np.asarray(soft.predict(X)).tobytes() == np.asarray(hard.predict(X)).tobytes()
