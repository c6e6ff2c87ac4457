"""TarvoltModel's method table: order, text signatures, argument kinds, and a
description after every docstring's signature block."""
import inspect

import pytest

import tarvolt

M = tarvolt.TarvoltModel

# (name, signature as an instance sees it)
TABLE = [
    ("fit", "(x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, sample_weight=None)"),
    ("fit_binned", "(dataset, n_rounds, init_score=None, sample_weight=None)"),
    ("predict", "(x, init_score=None)"),
    ("set_soft_predict_bandwidth", "(bw)"),
    ("predict_pruned", "(x, tau)"),
    ("predict_with_tree_mask", "(x, mask)"),
    ("tree_info", "()"),
    ("tree_weights", "()"),
    ("set_tree_weights", "(weights)"),
    ("task_name", "()"),
    ("n_classes", "()"),
    ("split_op_counts", "()"),
    ("save_model", "(path)"),
    ("load_model", "(path)"),
    ("lookup_op_counts", "()"),
    ("val_loss_history", "()"),
    ("best_tree_count", "()"),
    ("add_leaf_corrections", "(tree_idx, node_idx, delta)"),
    ("leaf_indices", "(x)"),
    ("predict_truncated", "(x, n_trees, init_score=None)"),
    ("n_trees", "()"),
    ("feature_split_counts", "()"),
    ("predict_checkpoints", "(x, checkpoints, init_score=None)"),
]
NAMES = [name for name, _ in TABLE]


def present_methods():
    return [k for k in M.__dict__ if not k.startswith("__")]


def test_methods_follow_the_table_order():
    present = present_methods()
    assert present == NAMES


@pytest.mark.parametrize("name, signature", TABLE)
def test_signature_and_docstring(name, signature):
    method = getattr(M(), name)
    assert str(inspect.signature(method)) == signature
    doc = getattr(M, name).__doc__
    # help() shows a description after the signature block, for every method
    assert isinstance(doc, str) and len(doc.strip()) > 20


@pytest.mark.parametrize("name", [n for n, sig in TABLE if sig == "()"])
def test_methods_without_arguments_refuse_one(name):
    with pytest.raises(TypeError):
        getattr(M(), name)(1)
