"""TarvoltModel's method table: order, text signatures, argument kinds and which
docstrings carry a description after the signature block."""
import inspect

import pytest

import tarvolt

M = tarvolt.TarvoltModel

# (name, signature as an instance sees it, has a description after the signature)
TABLE = [
    ("fit", "(x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, sample_weight=None)",
     True),
    ("fit_binned", "(dataset, n_rounds, init_score=None, sample_weight=None)", True),
    ("predict", "(x, init_score=None)", True),
    ("set_soft_predict_bandwidth", "(bw)", True),
    ("predict_pruned", "(x, tau)", True),
    ("predict_with_tree_mask", "(x, mask)", True),
    ("tree_info", "()", False),
    ("tree_weights", "()", True),
    ("set_tree_weights", "(weights)", True),
    ("task_name", "()", False),
    ("n_classes", "()", False),
    ("split_op_counts", "()", False),
    ("save_model", "(path)", False),
    ("load_model", "(path)", False),
    ("lookup_op_counts", "()", False),
    ("val_loss_history", "()", True),
    ("best_tree_count", "()", True),
    ("add_leaf_corrections", "(tree_idx, node_idx, delta)", True),
    ("leaf_indices", "(x)", False),
    ("predict_truncated", "(x, n_trees, init_score=None)", True),
    ("n_trees", "()", True),
    ("feature_split_counts", "()", True),
    ("predict_checkpoints", "(x, checkpoints, init_score=None)", True),
]
NAMES = [name for name, _, _ in TABLE]


def present_methods():
    return [k for k in M.__dict__ if not k.startswith("__")]


def test_methods_follow_the_table_order():
    present = present_methods()
    assert present == NAMES


@pytest.mark.parametrize("name, signature, described", TABLE)
def test_signature_and_docstring(name, signature, described):
    method = getattr(M(), name)
    assert str(inspect.signature(method)) == signature
    doc = getattr(M, name).__doc__
    if described:
        assert isinstance(doc, str) and doc.strip()
    else:
        assert doc is None


@pytest.mark.parametrize("name", [n for n, sig, _ in TABLE if sig == "()"])
def test_methods_without_arguments_refuse_one(name):
    with pytest.raises(TypeError):
        getattr(M(), name)(1)
