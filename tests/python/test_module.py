"""Module start-up: registered names, class identity and lazy NumPy import."""
import inspect
import subprocess
import sys

import tarvolt


def test_all_lists_the_five_names_in_registration_order():
    assert tarvolt.__all__ == [
        "TarvoltModel",
        "TarvoltDataset",
        "pcf_hash_keys",
        "pcf_posterior_apply",
        "pcf_posterior_oof_apply",
    ]
    for name in tarvolt.__all__:
        assert hasattr(tarvolt, name)


def test_classes_report_builtins_as_their_module():
    assert tarvolt.TarvoltModel.__module__ == "builtins"
    assert tarvolt.TarvoltDataset.__module__ == "builtins"
    assert tarvolt.TarvoltModel.__qualname__ == "TarvoltModel"


def test_import_alone_does_not_import_numpy():
    code = "import sys, tarvolt; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_dataset_signature_is_visible_to_inspect():
    sig = inspect.signature(tarvolt.TarvoltDataset)
    assert list(sig.parameters) == [
        "x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x", "eval_y", "split_pessimism",
    ]
    assert sig.parameters["num_bins"].default == 256
    assert sig.parameters["cat_features"].default is Ellipsis
