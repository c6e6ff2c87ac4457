"""save_model and load_model: round trips in a fresh interpreter, the saved file's form,
loading either form, non-finite floats, and the fit of a loaded model. The reader's
messages, damaged files and failed saves are in test_model_file_errors.py."""
import json
import os

import numpy as np
import pytest

import tarvolt
from model_files import document, dump, outputs, assert_same_outputs, round_trip_in_fresh_interpreter

M = tarvolt.TarvoltModel
TASKS = ["regression", "poisson", "binary", "rank"]
POLICIES = ["depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive"]
CAT = [False, False, False, False, True, True]


def make_data(seed=0, n=700):
    """Numeric columns with missing values and two categorical columns (one with
    categories unseen in training among the test rows)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, :4][rng.random((n, 4)) < 0.1] = np.nan
    x[:, 4] = rng.integers(0, 7, n)
    x[:, 5] = rng.integers(0, 30, n)
    signal = np.nan_to_num(x[:, 0]) * 1.5 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 4] == 3) - 0.05 * x[:, 5]
    targets = {
        "regression": signal + rng.normal(size=n) * 0.3,
        "poisson": rng.poisson(np.exp(0.4 * np.clip(signal, -3, 3))).astype(float),
        "binary": (signal + rng.normal(size=n) * 0.5 > 0.3).astype(float),
        "rank": np.floor(np.clip(signal, -1.5, 2.5) + 1.5) / 4.0,
    }
    xt = rng.normal(size=(300, 6))
    xt[:, :4][rng.random((300, 4)) < 0.1] = np.nan
    xt[:, 4] = rng.integers(0, 9, 300)
    xt[:, 5] = rng.integers(0, 35, 300)
    return x, targets, xt


X, Y, XT = make_data()


def fit(task, rounds=25, **kw):
    m = M(task=task, cat_features=CAT, max_depth=4, seed=3, **kw)
    m.fit(X, Y[task], rounds, eval_x=XT[:150], eval_y=Y[task][:150])
    return m


def test_round_trip_every_task_and_grow_policy(tmp_path):
    models = {f"{task}-{policy}": fit(task, grow_policy=policy) for task in TASKS for policy in POLICIES}
    round_trip_in_fresh_interpreter(models, XT, str(tmp_path))


def test_round_trip_of_trained_state_and_edits(tmp_path):
    models = {
        "vertical-prior-binary": fit("binary", vertical_init=True),
        "vertical-prior-regression": fit("regression", vertical_init=True),
        "dart": fit("regression", dart_rate=0.3),
        "dart-binary-early-stop": fit("binary", dart_rate=0.2, early_stopping_rounds=3, rounds=60),
        "leaf-correction": fit("poisson", leaf_correction=2),
        "oblique-and-score-splits": fit("regression", sparse_oblique_splits=True, self_score_splits=True),
        "interval-splits": fit("binary", interval_splits=True, grow_policy="leafwise"),
        "trees-per-round": fit("rank", n_trees_per_round=2),
        "keep-all-trees": fit("regression", early_stopping_rounds=2, keep_all_trees=True, rounds=60),
    }
    edited = fit("binary")
    info = edited.tree_info()
    leaf = edited.leaf_indices(XT[:1])
    edited.add_leaf_corrections([0, 1], [leaf[0], leaf[1]], [0.25, -0.125])
    edited.set_tree_weights([1.0 - 0.01 * i for i in range(len(info))])
    edited.set_soft_predict_bandwidth(0.4)
    models["edited"] = edited
    assert "dart_tree_weights" in document(models["dart"], str(tmp_path))["model"]
    round_trip_in_fresh_interpreter(models, XT, str(tmp_path))


def test_saved_file_form(tmp_path):
    m = fit("binary")
    path = str(tmp_path / "m.json")
    before = m.predict(XT)
    m.save_model(path=path)
    with open(path, "rb") as f:
        text = f.read()
    assert text.startswith(b'{"format_version":1,"model":{"max_depth":4,')
    assert text.endswith(b"}}")
    assert b"\n" not in text and b" " not in text.replace(b'" "', b"")
    doc = json.loads(text)
    assert list(doc) == ["format_version", "model"]
    model = doc["model"]
    assert len(model) == 230
    assert list(model)[-3:] == ["categorical_interaction_edges", "sumdiff_pairs", "sumdiff_edges"]
    assert model["tree_in_sample"] == []
    binned = model["binned"]
    assert list(binned) == [
        "bin_indices", "bin_edges", "n_features", "n_rows", "is_categorical", "feature_has_missing",
        "feature_non_missing_count", "non_missing_offsets", "non_missing_row_indices",
        "non_missing_bin_values", "cll_hash_bins", "cll_is_categorical", "cll_n_bins", "n_raw_features",
        "virtual_first_id", "virtual_defs", "split_pessimism", "cat_prototype_bins", "cat_audit_strength",
        "split_contrast_penalty", "signal_gate", "other_category_rows"]
    for key in ("bin_indices", "feature_has_missing", "feature_non_missing_count", "non_missing_offsets",
                "non_missing_row_indices", "non_missing_bin_values", "cll_hash_bins"):
        assert binned[key] == []
    assert binned["n_rows"] == 0
    assert binned["n_features"] == 6 and len(binned["bin_edges"]) == 6
    assert binned["virtual_first_id"] == 2**64 - 1
    assert list(model["trees"][0]) == [
        "split_features", "split_bins", "values", "left_children", "right_children", "missing_goes_left",
        "is_oblique_split", "is_cat_split", "cat_left_masks", "oblique_features", "oblique_weights",
        "oblique_thresholds", "cat_lookups", "ramp_slopes", "ramp_features", "ramp_k", "leaf_pair_slopes",
        "leaf_pair_features", "quad_slopes", "quad_pairs", "quad_n_interactions", "node_h_sum", "node_count",
        "cat_pair_feat2", "cat_pair_bucket_map_a", "cat_pair_bucket_map_b", "cat_pair_cell_mask",
        "cat_pair_k_buckets"]
    assert 2**32 - 1 in model["trees"][0]["split_features"]  # leaves, written in full
    assert list(model["vertical_prior"]) == ["mean", "edges", "effects"]
    # The model in memory is unchanged: it still predicts the same and saves the same.
    m.save_model(path + "2")
    with open(path + "2", "rb") as f:
        assert f.read() == text
    assert np.array_equal(m.predict(XT), before)


def test_loaded_model_reports_no_rows_and_trains_again(tmp_path):
    m = fit("regression")
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = M.load_model(path)
    assert type(loaded) is M
    assert document(loaded, str(tmp_path), "again")["model"]["binned"]["n_rows"] == 0
    # A fit replaces the trained state as on any model, with the loaded settings.
    loaded.fit(X, Y["regression"], 25, eval_x=XT[:150], eval_y=Y["regression"][:150])
    assert np.array_equal(loaded.predict(XT), m.predict(XT))


def test_unknown_task_and_policy_text_in_a_file(tmp_path):
    """Text that names no known task or grow policy loads, is reported and saved as
    written, and takes each consumer's default: a Poisson model relabelled "Poisson"
    predicts its raw score, without the exponential of the log link."""
    m = fit("poisson")
    doc = document(m, str(tmp_path))
    path = str(tmp_path / "relabelled.json")

    def load_with(task, policy):
        doc["model"]["task"] = task
        doc["model"]["grow_policy"] = policy
        with open(path, "w") as f:
            f.write(dump(doc))
        return M.load_model(path)

    loaded = load_with("Poisson", "Depthwise")
    assert loaded.task_name() == "Poisson"
    raw = loaded.predict(XT)
    assert not np.allclose(raw, m.predict(XT))
    np.testing.assert_allclose(np.exp(raw), m.predict(XT), rtol=1e-13)
    saved = document(loaded, str(tmp_path), "again")["model"]
    assert (saved["task"], saved["grow_policy"]) == ("Poisson", "Depthwise")
    # The known text again: the same trees predict exactly as the fitted model.
    assert np.array_equal(load_with("poisson", "depthwise").predict(XT), m.predict(XT))


def test_load_model_is_static_and_leaves_an_instance_alone(tmp_path):
    m = fit("binary")
    path = str(tmp_path / "m.json")
    m.save_model(path)
    other = fit("regression", rounds=5)
    before = other.predict(XT)
    loaded = other.load_model(path)
    assert loaded is not other
    assert np.array_equal(loaded.predict(XT), m.predict(XT))
    assert np.array_equal(other.predict(XT), before)
    assert other.n_trees() == 5
    fresh = M()
    assert fresh.load_model(path=path).n_trees() == m.n_trees()
    with pytest.raises(RuntimeError, match="not trained"):
        fresh.predict(XT)


def as_arrays(doc):
    """The document with the model, every tree and the bins in the array form."""
    model = dict(doc["model"])
    model["trees"] = [list(t.values()) for t in model["trees"]]
    model["binned"] = list(model["binned"].values())
    model["vertical_prior"] = list(model["vertical_prior"].values())
    return [doc["format_version"], list(model.values())]


def test_array_forms_and_reordered_keys_load_the_same_model(tmp_path):
    m = fit("binary", vertical_init=True)
    doc = document(m, str(tmp_path))
    expected = outputs(m, XT)
    variants = {
        "arrays": as_arrays(doc),
        "reversed": {"model": dict(reversed(list(doc["model"].items()))), "format_version": 1},
        "extra-keys": {"note": [1, {"a": None}], **doc, "z": "x"},
        "spaced": doc,
    }
    for name, variant in variants.items():
        path = str(tmp_path / f"{name}.json")
        with open(path, "w") as f:
            f.write(json.dumps(variant, indent=2) if name == "spaced" else dump(variant))
            if name == "spaced":
                f.write("\n  \n")
        assert_same_outputs(outputs(M.load_model(path), XT), expected, name)


def test_absent_optional_keys_take_zero_values_not_constructor_defaults(tmp_path):
    doc = document(fit("regression"), str(tmp_path))
    model = doc["model"]
    optional = ["vertical_init", "vertical_init_cycles", "vertical_prior", "verbose", "cfe_max_pairs",
                "cfe_smooth", "cfe_counter", "cfe_aggmax", "cfe_dual_prior", "cfe_demote_raw",
                "main_effect_depth", "residual_focus_max_scale", "residual_focus_mode", "signal_gate"]
    for key in optional:
        model.pop(key, None)
    model["binned"].pop("signal_gate")
    path = str(tmp_path / "sparse.json")
    with open(path, "w") as f:
        f.write(dump(doc))
    again = document(M.load_model(path), str(tmp_path), "again")["model"]
    assert again["vertical_init_cycles"] == 0 and again["cfe_max_pairs"] == 0 and again["cfe_smooth"] == 0.0
    assert again["main_effect_depth"] == 0 and again["residual_focus_max_scale"] == 0.0
    assert again["cfe_counter"] is True and again["cfe_aggmax"] is True
    assert again["cfe_dual_prior"] is False and again["cfe_demote_raw"] is False and again["vertical_init"] is False
    assert again["residual_focus_mode"] == "" and again["signal_gate"] == 0.0
    assert again["vertical_prior"] == {"mean": 0.0, "edges": [], "effects": []}
    assert again["binned"]["signal_gate"] == 0.0


def test_model_without_bins_or_trees_loads_as_untrained(tmp_path):
    doc = document(fit("regression"), str(tmp_path))
    for key, value in (("binned", None), ("trees", [])):
        changed = json.loads(dump(doc))
        changed["model"][key] = value
        if key == "trees":
            changed["model"]["dart_tree_weights"] = []  # weights of absent trees are refused
        if key == "binned":
            del changed["model"]["binned"]  # absent reads as null
        path = str(tmp_path / f"{key}.json")
        with open(path, "w") as f:
            f.write(dump(changed))
        loaded = M.load_model(path)
        with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
            loaded.save_model(str(tmp_path / "never.json"))
        assert not os.path.exists(tmp_path / "never.json")


def test_save_of_an_untrained_model_touches_no_file(tmp_path):
    path = tmp_path / "m.json"
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
        M().save_model(str(path))
    assert not path.exists()
    path.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        M().save_model(str(path))
    assert path.read_bytes() == b"old"


def test_non_finite_settings_save_as_strings_and_load_back(tmp_path):
    # The constructor refuses non-finite settings, but a model file may hold them (an
    # older file, or one edited by hand): they load, and save back as the same strings.
    m = fit("regression")
    path = str(tmp_path / "m.json")
    m.save_model(path)
    with open(path) as f:
        text = f.read()
    for key, old, new in (("refine_alpha", "1.0", '"Infinity"'), ("bagging_temperature", "0.0", '"-Infinity"'),
                          ("cyclic_partner_min_pressure_ratio", "0.0", '"NaN"')):
        assert f'"{key}":{old}' in text
        text = text.replace(f'"{key}":{old}', f'"{key}":{new}')
    with open(path, "w") as f:
        f.write(text)
    assert '"refine_alpha":"Infinity"' in text
    assert '"bagging_temperature":"-Infinity"' in text
    assert '"cyclic_partner_min_pressure_ratio":"NaN"' in text
    loaded = M.load_model(path)
    loaded.save_model(path + "2")
    with open(path + "2") as f:
        assert f.read() == text
    assert_same_outputs(outputs(loaded, XT), outputs(m, XT))


def test_category_maps_round_trip_as_maps(tmp_path):
    # Map entries go out sorted by key whatever the hash table's order, so a loaded
    # model saves the same bytes.
    m = fit("binary", cat_offset_passes=2, cat_offset_smooth=5.0)
    doc = document(m, str(tmp_path))
    maps = doc["model"]["cat_offset_maps"]
    assert any(maps)
    assert all(int(k) == float(k) for mp in maps for k in mp)
    assert all([int(k) for k in mp] == sorted(int(k) for k in mp) for mp in maps)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = M.load_model(path)
    loaded.save_model(path + "2")
    with open(path, "rb") as a, open(path + "2", "rb") as b:
        assert a.read() == b.read()
    assert_same_outputs(outputs(loaded, XT), outputs(m, XT))


def test_fit_of_a_loaded_model_takes_unbounded_file_settings_as_the_constructor_would(tmp_path):
    # Values that only a model file can hold; a fit with them completes.
    doc = document(fit("regression"), str(tmp_path))
    model = doc["model"]
    model.update(soft_leaf_passes=10**18, soft_leaf_bandwidth=0.5, n_trees_per_round=0, fold_ordered=1,
                 main_effect_depth=0, main_effect_interval=2, cyclic_partner_bins=0, vertical_init_cycles=0,
                 vertical_init=True, cat_prototype_bins=2**60, corrective_blocks=0, cat_offset_passes=10**18,
                 leaf_eb_min_trees=0, jit_catpair_k_buckets=0, jit_catpair_min_node_rows=0,
                 cfe_folds=0, ordered_n_buckets=0, cat_tuple_hash_bins=2**62, expert_shadow_trials=10**18,
                 corrective_min_trees=0, diversity_decay=0.0, diversity_penalty=0.5)
    path = str(tmp_path / "m.json")
    with open(path, "w") as f:
        f.write(dump(doc))
    loaded = M.load_model(path)
    loaded.fit(X, Y["regression"], 6)
    assert np.isfinite(loaded.predict(XT)).all()


def make_rich_data(seed=5, n=900):
    """Positive numeric columns (a ratio target), a small and a high-cardinality
    categorical column, a third categorical column whose interaction with the small one
    no single split expresses, and a three-class label; the test rows hold categories
    unseen in training in the small and the high-cardinality column."""
    rng = np.random.default_rng(seed)

    def rows(m):
        x = rng.uniform(0.5, 3.0, size=(m, 7))
        x[:, 2][rng.random(m) < 0.1] = np.nan
        x[:, 4] = rng.integers(0, 6, m)
        x[:, 5] = rng.integers(0, 400, m)
        x[:, 6] = rng.integers(0, 8, m)
        return x

    x = rows(n)
    effect = rng.normal(size=460)
    xor = np.where((x[:, 4] < 3) != (x[:, 6] % 2 == 0), 0.8, -0.8)
    signal = np.sin(2.0 * x[:, 0] / x[:, 1]) + xor + 0.7 * effect[x[:, 5].astype(int)]
    targets = {
        "ratio": signal + 0.1 * rng.normal(size=n),
        "binary": (signal + 0.5 * rng.normal(size=n) > 0.2).astype(float),
        "multiclass": np.digitize(signal + 0.3 * rng.normal(size=n), [-0.3, 0.6]).astype(float),
    }
    xt = rows(300)
    xt[:40, 4] = rng.integers(6, 9, 40)
    xt[:, 5] = rng.integers(0, 460, 300)
    return x, targets, xt


RICH_X, RICH_Y, RICH_XT = make_rich_data()
RICH_CAT = [False, False, False, False, True, True, True]

# (name, target, settings, rounds): trained state that main's fit attaches to the model.
RICH_CASES = [
    ("multiclass", "multiclass", {"task": "multiclass"}, 12),
    ("multiclass-lookup-leaves", "multiclass", {"task": "multiclass", "cat_lookup_smooth": 5.0}, 8),
    ("lookup-leaves", "ratio", {"cat_lookup_smooth": 5.0}, 20),
    ("leaf-experts", "ratio", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 3.0}, 20),
    ("refine-leaf-linear", "ratio", {"n_refine": 2, "leaf_linear": True}, 20),
    ("leaf-splits-corrective", "ratio", {"n_leaf_splits": 2, "corrective_block_refit": True}, 30),
    ("auto-interactions", "ratio", {"auto_interactions": True}, 20),
    ("cat-interactions", "binary", {"task": "binary", "auto_cat_interactions": True}, 20),
    ("ltso-ratio", "ratio", {"jit_ltso_enabled": True}, 30),
    ("fold-evidence", "binary", {"task": "binary", "cat_fold_evidence": True}, 20),
    ("fold-evidence-regression", "ratio", {"cat_fold_evidence": True, "cfe_demote_raw": False}, 20),
    ("dart-multiclass", "multiclass", {"task": "multiclass", "dart_rate": 0.3}, 10),
]


def fit_pair_splits():
    """Two 8-category columns whose XOR-style interaction is the whole signal, with
    stumps: each tree splits on the pair."""
    rng = np.random.default_rng(11)
    a, b = rng.integers(0, 8, 2000), rng.integers(0, 8, 2000)
    x = np.column_stack([a, b, rng.normal(size=2000)]).astype(float)
    y = np.where((a < 4) != (b % 2 == 0), 1.0, -1.0) + 0.2 * rng.normal(size=2000)
    m = M(cat_features=[True, True, False], max_depth=1, learning_rate=0.5, jit_catpair_enabled=True, seed=3)
    m.fit(x, y, 10)
    return m


PAIR_XT = np.column_stack([np.arange(300) % 10, np.arange(300) % 9, np.linspace(-2, 2, 300)]).astype(float)
PAIR_XT[::7, 1] = np.nan


def fit_rich(target, settings, rounds):
    m = M(cat_features=RICH_CAT, seed=7, **{"max_depth": 4, **settings})
    m.fit(RICH_X, RICH_Y[target], rounds)
    return m


def test_round_trip_of_derived_features_lookup_leaves_pair_splits_and_classes(tmp_path):
    models = {name: fit_rich(target, settings, rounds) for name, target, settings, rounds in RICH_CASES}
    texts = round_trip_in_fresh_interpreter(models, RICH_XT, str(tmp_path))
    # The state each case is about is in the file, not only settings that ask for it.
    docs = {name: json.loads(texts[name])["model"] for name in texts}
    docs["cat-pair-splits"] = json.loads(round_trip_in_fresh_interpreter(
        {"cat-pair-splits": fit_pair_splits()}, PAIR_XT, str(tmp_path))["cat-pair-splits"])["model"]
    assert docs["multiclass"]["n_classes"] == 3 and len(docs["multiclass"]["class_base_scores"]) == 3
    assert any(c != 4294967295 for t in docs["cat-pair-splits"]["trees"] for c in t["cat_pair_feat2"])
    assert any(L is not None for t in docs["lookup-leaves"]["trees"] for L in t["cat_lookups"])
    assert docs["auto-interactions"]["numeric_interaction_pairs"]
    assert docs["ltso-ratio"]["binned"]["virtual_defs"]
    assert docs["fold-evidence"]["cfe_tuples"] and any(docs["fold-evidence"]["cfe_tables"])
    assert docs["dart-multiclass"]["dart_tree_weights"]


# Settings that fill per-node columns (leaf terms, lookup tables), each with the passes
# that append nodes after them (leaf re-splitting, then refinement and sibling merging),
# on the single-output, per-class and multi-output trainers.
PER_NODE_COLUMNS = [
    ("experts", {"adaptive_leaf_experts": True}),
    ("experts-lookups", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 3.0}),
    ("leaf-linear", {"leaf_linear": True}),
    ("leaf-quadratic", {"leaf_linear": True, "leaf_quadratic": True}),
    ("lookup-leaves", {"cat_lookup_smooth": 5.0}),
]
TRAINERS = [
    ("single", "ratio", {}),
    ("per-class", "multiclass", {"task": "multiclass"}),
    ("multi-output", "multiclass", {"task": "multiclass", "multi_output_tree": True}),
]
NODE_ADDING_PASSES = {"n_leaf_splits": 2, "n_refine": 1}


def short_term_lists(text):
    """Trees whose leaf-term lists stop short of nodes appended after them."""
    trees = json.loads(text)["model"]["trees"]
    return [t for t in trees if 0 < len(t["ramp_slopes"]) < len(t["split_features"]) * t["ramp_k"]]


def test_round_trip_of_per_node_columns_after_passes_that_add_nodes(tmp_path):
    models = {f"{name}-{road}": fit_rich(target, {**trainer, **settings, **NODE_ADDING_PASSES}, 10)
              for name, settings in PER_NODE_COLUMNS for road, target, trainer in TRAINERS}
    texts = round_trip_in_fresh_interpreter(models, RICH_XT, str(tmp_path))
    # What loading once refused is in the files: short term lists on every road.
    for road, _, _ in TRAINERS:
        assert short_term_lists(texts[f"experts-{road}"]), road
    # Experts admitted by held-out rows write ramp terms too; they need a linear signal.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(1500, 3))
    y = 3.0 * x[:, 0] - x[:, 1] + 0.3 * rng.normal(size=1500)
    admitted = M(max_depth=1, learning_rate=0.5, expert_leaf_admission=True, seed=4, **NODE_ADDING_PASSES)
    admitted.fit(x, y, 4)
    texts = round_trip_in_fresh_interpreter({"expert-admission": admitted}, x[:300], str(tmp_path))
    assert short_term_lists(texts["expert-admission"])


def test_unseen_category_follows_missing_after_load_when_training_kept_every_category(tmp_path):
    # Six categories in training, all kept: no row had the other-categories code, so an
    # unseen category codes as missing, before and after the round trip.
    m = fit_rich("ratio", {}, 20)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    assert document(m, str(tmp_path))["model"]["binned"]["other_category_rows"][4] is False
    loaded = M.load_model(path)
    unseen = RICH_XT[:40].copy()
    missing = unseen.copy()
    missing[:, 4] = np.nan
    for model in (m, loaded):
        assert np.array_equal(model.predict(unseen), model.predict(missing))
    assert np.array_equal(loaded.predict(unseen), m.predict(unseen))


def test_other_category_rows_key_may_be_absent(tmp_path):
    # A file without the key (as written before it existed) loads with no feature
    # having other-category rows: unseen categories then code as missing.
    m = M(cat_features=RICH_CAT, max_depth=4, seed=7, max_cat_bins=3)
    m.fit(RICH_X, RICH_Y["ratio"], 15)
    doc = document(m, str(tmp_path))
    assert doc["model"]["binned"]["other_category_rows"][4] is True
    del doc["model"]["binned"]["other_category_rows"]
    path = str(tmp_path / "old.json")
    with open(path, "w") as f:
        f.write(dump(doc))
    loaded = M.load_model(path)
    unseen = RICH_XT[:40].copy()
    missing = unseen.copy()
    missing[:, 4] = np.nan
    assert np.array_equal(loaded.predict(unseen), loaded.predict(missing))
    assert not np.array_equal(m.predict(unseen), m.predict(missing))


def test_save_during_a_fit_fails_at_once_before_its_path_is_converted():
    import threading
    import time

    rng = np.random.default_rng(1)
    x = rng.normal(size=(20000, 20))
    y = x[:, 0] * 2 + rng.normal(size=20000)
    m = M(max_depth=8, seed=0)
    fitting = threading.Thread(target=lambda: m.fit(x, y, 60))
    fitting.start()
    seen = set()
    while fitting.is_alive():
        try:
            m.save_model(123)
        except RuntimeError as e:
            seen.add(str(e))
        except TypeError:
            pass  # the borrow was free: the path failed its conversion instead
        time.sleep(0.0005)
    fitting.join()
    assert len(seen) == 1 and next(iter(seen)).startswith("Already mutably borrowed: the model is being changed")
