"""Shared helpers for model-file tests: everything a model shows from outside (its
predictions and reports), compared bit for bit, and a round trip through a file
loaded in a fresh interpreter."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np

import tarvolt

HERE = os.path.dirname(os.path.abspath(__file__))


def outputs(model, x):
    """Predictions and reports of a trained single-output model on rows x."""
    n = model.n_trees()
    return {
        "predict": model.predict(x),
        "predict_truncated": model.predict_truncated(x, max(n // 2, 1)),
        "predict_pruned": np.asarray(model.predict_pruned(x, 0.3)),
        "leaf_indices": np.asarray(model.leaf_indices(x)),
        "tree_info": model.tree_info(),
        "tree_weights": model.tree_weights(),
        "val_loss_history": model.val_loss_history(),
        "best_tree_count": model.best_tree_count(),
        "split_op_counts": model.split_op_counts(),
        "lookup_op_counts": model.lookup_op_counts(),
        "feature_split_counts": model.feature_split_counts(),
        "n_trees": n,
        "n_classes": model.n_classes(),
        "task_name": model.task_name(),
    }


def bits(v):
    """A value with every float replaced by its bit pattern, so == compares bit for bit
    (NaN equals NaN, 0.0 differs from -0.0)."""
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, float):
        return np.float64(v).tobytes()
    if isinstance(v, (list, tuple)):
        return type(v)(bits(e) for e in v)
    if isinstance(v, dict):
        return {k: bits(e) for k, e in v.items()}
    return v


def assert_same_outputs(a, b, label=""):
    assert a.keys() == b.keys()
    for key in a:
        assert bits(a[key]) == bits(b[key]), f"{label}: {key} differs"


CHILD = r"""
import pickle, sys
sys.path.insert(0, sys.argv[1])
import numpy as np, tarvolt
from model_files import outputs
folder = sys.argv[2]
with open(folder + "/cases.pkl", "rb") as f:
    names, x = pickle.load(f)
result = {}
for name in names:
    m = tarvolt.TarvoltModel.load_model(f"{folder}/{name}.json")
    m.save_model(f"{folder}/{name}.again.json")
    result[name] = outputs(m, x)
with open(folder + "/result.pkl", "wb") as f:
    pickle.dump(result, f)
"""


def round_trip_in_fresh_interpreter(models, x, folder):
    """Saves every model of the dict, loads each file in a new Python process and
    checks there: bit-identical predictions and reports, and a second save identical
    to the first byte for byte. Returns the saved texts."""
    names = sorted(models)
    texts = {}
    for name in names:
        path = os.path.join(folder, f"{name}.json")
        models[name].save_model(path)
        with open(path, "rb") as f:
            texts[name] = f.read()
    with open(os.path.join(folder, "cases.pkl"), "wb") as f:
        pickle.dump((names, x), f)
    subprocess.run([sys.executable, "-c", CHILD, HERE, folder], check=True)
    with open(os.path.join(folder, "result.pkl"), "rb") as f:
        loaded = pickle.load(f)
    for name in names:
        assert_same_outputs(outputs(models[name], x), loaded[name], name)
        with open(os.path.join(folder, f"{name}.again.json"), "rb") as f:
            assert f.read() == texts[name], f"{name}: the loaded model saves another file"
    return texts


def document(model, folder, name="doc"):
    """The saved file of a model, parsed with key order kept."""
    path = os.path.join(folder, f"{name}.json")
    model.save_model(path)
    with open(path, "rb") as f:
        return json.loads(f.read())


def dump(doc):
    """A document as compact JSON text (non-finite floats stay the strings they were read as)."""
    return json.dumps(doc, separators=(",", ":"), allow_nan=False)
