"""TarvoltModel construction: the text signature and argument conversion errors."""
import inspect

import numpy as np
import pytest

import tarvolt

from error_checks import check_error

M = tarvolt.TarvoltModel


def test_signature_lists_every_setting_in_order_with_defaults():
    params = inspect.signature(M).parameters
    assert len(params) == 147
    names = list(params)
    assert names[:4] == ["learning_rate", "max_depth", "subsample_rate", "base_score"]
    assert params["learning_rate"].default == 0.3
    assert params["max_depth"].default == 6
    assert params["seed"].default is None
    assert params["vertical_init"].default is False
    for name in ("task", "grow_policy", "eval_metric", "feature_gain_prior", "cat_features",
                 "monotone_constraints", "phase_schedule", "split_criterion", "residual_focus_mode",
                 "residual_focus_hessian_mode", "feature_view_groups", "class_weights"):
        assert params[name].default is Ellipsis, name
    literal = [p for p in params.values() if p.default is not Ellipsis]
    assert len(literal) == 135
    assert M.__doc__.startswith("A gradient-boosted tree model")


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"max_depth": -1}, OverflowError, "max_depth"),
        ({"max_depth": 3.0}, TypeError, "max_depth"),
        ({"max_depth": np.float64(3)}, TypeError, "max_depth"),
        ({"max_depth": 2**64}, OverflowError, "max_depth"),
        ({"complement_debias_mode": 256}, OverflowError, "complement_debias_mode"),
        ({"honest": 1}, TypeError, "honest"),
        ({"task": 3}, TypeError, "task"),
        ({"learning_rate": "fast"}, TypeError, "learning_rate"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 1.5}, TypeError, "seed"),
        ({"cat_features": "abc"}, TypeError, "cat_features"),
        ({"cat_features": [1]}, TypeError, "cat_features"),
        ({"monotone_constraints": [1, 200]}, OverflowError, "out of range integral type conversion attempted"),
        ({"monotone_constraints": [-129]}, OverflowError, "out of range integral type conversion attempted"),
        ({"class_weights": [1.0, "x"]}, TypeError, "class_weights"),
        ({"no_such_setting": 1}, TypeError, "TarvoltModel() got an unexpected keyword argument 'no_such_setting'"),
    ],
)
def test_bad_constructor_arguments(kwargs, exc, text):
    with pytest.raises(exc) as info:
        M(**kwargs)
    check_error(info, exc, text)


def test_positional_and_keyword_matching():
    M()
    M(0.1)
    M(0.05, 8, seed=None)
    M(seed=0)
    M(seed=2**64 - 1)
    M(vertical_init=np.bool_(True))
    M(monotone_constraints=(1, -1, 0))
    # Both ends of the element type convert; the value check then refuses them as constraints.
    for end in (-128, 127):
        with pytest.raises(ValueError, match=rf"entries must be -1, 0 or 1 \(entry 0 is {end}\)"):
            M(monotone_constraints=(end,))
    M(class_weights=np.array([1.0, 2.5]))
    with pytest.raises(TypeError, match="multiple values for argument 'learning_rate'"):
        M(0.1, learning_rate=0.2)
    with pytest.raises(TypeError, match="at most 147 positional arguments"):
        M(*([0] * 148))


def test_first_failing_conversion_in_constructor_order_wins():
    # max_depth (position 2) is converted before task (position 11)
    with pytest.raises(OverflowError, match="^max_depth"):
        M(task=5, max_depth=-3)


def test_class_doc_names_the_defaults_the_signature_hides(tmp_path):
    """help(TarvoltModel) spells out each default the signature shows as ...; the
    values it names are the ones a default model holds (read back from its file)."""
    import json
    import re

    hidden = [n for n, p in inspect.signature(M).parameters.items() if p.default is Ellipsis]
    named = dict(re.findall(r"(\w+)=(\"[^\"]*\"|\[\])", M.__doc__))
    assert sorted(named) == sorted(hidden)
    m = M()
    m.fit(np.random.default_rng(0).normal(size=(40, 2)), np.arange(40.0), 1)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    saved = json.loads(path.read_text())["model"]
    for name, text in named.items():
        assert saved[name] == json.loads(text), name
