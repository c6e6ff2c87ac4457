"""What load_model and save_model refuse: every reader message with where reading
stopped, damaged files refused by the load checks, and failed saves that leave the
previous file as it was."""
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys

import numpy as np
import pytest

import tarvolt
from model_files import dump

M = tarvolt.TarvoltModel
ROOT = os.geteuid() == 0


def small_model(**kw):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 4))
    x[rng.random((300, 4)) < 0.1] = np.nan
    x[:, 3] = rng.integers(0, 5, 300)
    y = np.nan_to_num(x[:, 0]) + (x[:, 3] == 2) + rng.normal(size=300) * 0.1
    m = M(max_depth=3, seed=1, cat_features=[False, False, False, True], **kw)
    m.fit(x, y, 3)
    return m, x


MODEL, XS = small_model()


@pytest.fixture(scope="module")
def doc_text(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("base") / "m.json")
    MODEL.save_model(path)
    with open(path) as f:
        return f.read()


def position(text, offset):
    """ line {} column {} of the byte `offset` (1-based; 0 = before the first byte)."""
    line = text.count("\n", 0, offset) + 1
    column = offset - (text.rfind("\n", 0, offset) + 1)
    return f" at line {line} column {column}"


def at(text, marker, k):
    """Offset (1-based) of character k of the first occurrence of marker."""
    return text.index(marker) + k + 1


def end_of(text, marker, nth=1):
    """Offset of the last byte of the nth occurrence of marker."""
    i = -1
    for _ in range(nth):
        i = text.index(marker, i + 1)
    return i + len(marker)


def write(tmp_path, text, name="case.json"):
    path = str(tmp_path / name)
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    return path


def replaced(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


# (name, build(D) -> text, message, offset(text) of the last byte examined)
def reader_cases(saved):
    # The saved text as Python's json writes it, so that parts of it can be found by
    # their Python text; the reader takes either number form.
    D = dump(json.loads(saved))
    model = D[len('{"format_version":1,"model":'):-1]
    obj = json.loads(D)["model"]
    values = list(obj.values())
    tree_values = list(obj["trees"][0].values())
    binned_values = list(obj["binned"].values())

    def model_array(n):
        return '{"format_version":1,"model":' + dump(values[:n]) + "}"

    def with_trees(trees):
        return replaced(D, dump(obj["trees"]), dump(trees))

    def with_defs(defs):
        return replaced(D, '"virtual_defs":[]', '"virtual_defs":' + defs)

    def with_map(entries):
        return replaced(D, '"cat_offset_maps":[]', '"cat_offset_maps":[' + entries + "]")

    variants = "`Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, " \
               "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`"
    first_tree_end = lambda t: t.index('},{"split_features"')
    cases = [
        # The document and its envelope.
        ("empty file", "", "EOF while parsing a value", lambda t: 0),
        ("only whitespace", "  \n \t", "EOF while parsing a value", len),
        ("not a value", "x", "expected value", lambda t: 1),
        ("boolean document", "true", "invalid type: boolean `true`, expected struct ModelSnapshot", len),
        ("array of 1", "[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements", len),
        ("array of 0", "[]", "invalid length 0, expected struct ModelSnapshot with 2 elements", len),
        ("array of 3", "[1," + model + ",3]", "trailing characters", lambda t: len(t) - 1),
        ("no version", '{"model":' + model + "}", "missing field `format_version`", len),
        ("no model", '{"format_version":2}', "missing field `model`", len),
        ("version twice", '{"format_version":1,"format_version":1,"model":' + model + "}",
         "duplicate field `format_version`", lambda t: end_of(t, '"format_version"', 2)),
        ("trailing character", D + "x", "trailing characters", len),
        ("negative version", replaced(D, '"format_version":1', '"format_version":-1'),
         "invalid value: integer `-1`, expected u32", lambda t: end_of(t, "-1")),
        ("fractional version", replaced(D, '"format_version":1', '"format_version":1.0'),
         "invalid type: floating point `1.0`, expected u32", lambda t: end_of(t, "1.0")),
        ("version beyond u32", replaced(D, '"format_version":1', '"format_version":4294967296'),
         "invalid value: integer `4294967296`, expected u32", lambda t: end_of(t, "4294967296")),
        ("number beyond f64", replaced(D, '"format_version":1', '"format_version":1e999'),
         "number out of range", lambda t: end_of(t, "1e999")),
        # The model record.
        ("model null", '{"format_version":1,"model":null}', "invalid type: null, expected struct TarvoltModel",
         lambda t: end_of(t, "null")),
        ("model []", '{"format_version":1,"model":[]}',
         "invalid length 0, expected struct TarvoltModel with 230 elements", lambda t: end_of(t, "[]")),
        ("model array of 229", model_array(229), "invalid length 229, expected struct TarvoltModel with 230 elements",
         lambda t: len(t) - 1),
        ("model array of 218", model_array(218), "invalid length 218, expected struct TarvoltModel with 230 elements",
         lambda t: len(t) - 1),
        ("model array of 56", model_array(56), "invalid length 80, expected struct TarvoltModel with 230 elements",
         lambda t: len(t) - 1),
        ("model array of 231", '{"format_version":1,"model":' + dump(values + [0]) + "}", "trailing characters",
         lambda t: len(t) - 2),
        ("seed -1", replaced(D, '"seed":1,', '"seed":-1,'), "invalid value: integer `-1`, expected u64",
         lambda t: end_of(t, '"seed":-1')),
        ("max_depth -1", replaced(D, '"max_depth":3,', '"max_depth":-1,'),
         "invalid value: integer `-1`, expected usize", lambda t: end_of(t, '"max_depth":-1')),
        ("u8 beyond range", replaced(D, '"complement_debias_mode":0', '"complement_debias_mode":256'),
         "invalid value: integer `256`, expected u8", lambda t: end_of(t, '"complement_debias_mode":256')),
        ("string for f64", replaced(D, '"learning_rate":0.3', '"learning_rate":"x"'),
         'invalid type: string "x", expected f64', lambda t: end_of(t, '"learning_rate":"x"')),
        ("repeated long key", replaced(D, '"model":{', '"model":{"cyclic_revisit_min_pressure_ratio":0.0,'),
         "duplicate field `cyclic_revisit_min_pressure_ratio`",
         lambda t: end_of(t, '"cyclic_revisit_min_pressure_ratio"', 2)),
        ("repeated other long key", replaced(D, '"model":{', '"model":{"cyclic_partner_min_pressure_ratio":0.0,'),
         "duplicate field `cyclic_partner_min_pressure_ratio`",
         lambda t: end_of(t, '"cyclic_partner_min_pressure_ratio"', 2)),
        ("missing max_depth and sumdiff_edges",
         replaced(replaced(D, '"max_depth":3,', ""), ',"sumdiff_edges":[]', ""), "missing field `max_depth`",
         lambda t: len(t) - 1),
        ("missing trees and gamma",
         replaced(replaced(D, dump(obj["trees"]), "[]").replace('"trees":[],', ""), '"gamma":0.0,', ""),
         "missing field `gamma`", lambda t: len(t) - 1),
        ("key in other letter case", replaced(D, '"max_depth"', '"Max_depth"'), "missing field `max_depth`",
         lambda t: len(t) - 1),
        ("vertical prior null", replaced(D, dump(obj["vertical_prior"]), "null"),
         "invalid type: null, expected struct VerticalPrior", lambda t: end_of(t, '"vertical_prior":null')),
        ("bins null then bins", replaced(D, '"binned":{', '"binned":null,"binned":{'), "duplicate field `binned`",
         lambda t: end_of(t, '"binned"', 2)),
        # Trees and lookup tables.
        ("trees null", replaced(D, dump(obj["trees"]), "null"), "invalid type: null, expected a sequence",
         lambda t: end_of(t, '"trees":null')),
        ("tree null", with_trees([None]), "invalid type: null, expected struct DecisionTree",
         lambda t: end_of(t, '"trees":[null')),
        ("tree without ramp_k", replaced(D, '"ramp_k":1,"leaf_pair_slopes"', '"leaf_pair_slopes"'), "missing field `ramp_k`",
         lambda t: first_tree_end(t) + 1),
        ("tree with values twice", replaced(D, '"values":', '"values":[],"values":'), "duplicate field `values`",
         lambda t: end_of(t, '"values"', 2)),
        ("tree array of 27", with_trees([tree_values[:27]]),
         "invalid length 27, expected struct DecisionTree with 28 elements", lambda t: at(t, ']],"dart', 0)),
        ("tree array of 29", with_trees([tree_values + [0]]), "trailing characters",
         lambda t: at(t, ',0]],"dart', 1)),
        ("feature id beyond u32", replaced(D, '"split_features":[', '"split_features":[4294967296,'),
         "invalid value: integer `4294967296`, expected u32", lambda t: end_of(t, "4294967296")),
        ("bin beyond u16", replaced(D, '"split_bins":[', '"split_bins":[65536,'),
         "invalid value: integer `65536`, expected u16", lambda t: end_of(t, "65536")),
        ("lookup true", replaced(D, '"cat_lookups":[', '"cat_lookups":[true,'),
         "invalid type: boolean `true`, expected struct CatLookup", lambda t: end_of(t, '"cat_lookups":[true')),
        ("lookup nul", replaced(D, '"cat_lookups":[null', '"cat_lookups":[nul,'), "expected ident",
         lambda t: end_of(t, '"cat_lookups":[nul,')),
        ("quad pair of 1", replaced(D, '"quad_pairs":[]', '"quad_pairs":[[3]]'),
         "invalid length 1, expected a tuple of size 2", lambda t: end_of(t, "[[3]")),
        ("quad pair of 3", replaced(D, '"quad_pairs":[]', '"quad_pairs":[[3,5,7]]'), "trailing characters",
         lambda t: end_of(t, "[[3,5,7")),
        # Bins.
        ("bins array of 19", replaced(D, dump(obj["binned"]), dump(binned_values[:19])),
         "invalid length 19, expected struct BinnedData with 22 elements", lambda t: at(t, '],"n_features"', 0)),
        ("bins array of 23", replaced(D, dump(obj["binned"]), dump(binned_values + [0])), "trailing characters",
         lambda t: at(t, ',0],"n_features"', 1)),
        # Virtual feature definitions.
        ("bare struct variant", with_defs('["Walsh2"]'), "invalid type: unit variant, expected struct variant",
         lambda t: end_of(t, '["Walsh2"')),
        ("bare Identity", with_defs('["Identity"]'), "invalid type: unit variant, expected newtype variant",
         lambda t: end_of(t, '["Identity"')),
        ("bare unknown name", with_defs('["walsh2"]'), "unknown variant `walsh2`, expected one of " + variants,
         lambda t: end_of(t, '["walsh2"')),
        ("unknown name", with_defs('[{"walsh2":{}}]'), "unknown variant `walsh2`, expected one of " + variants,
         lambda t: end_of(t, '[{"walsh2"')),
        ("negative Identity", with_defs('[{"Identity":-1}]'), "invalid value: integer `-1`, expected u32",
         lambda t: end_of(t, '"Identity":-1')),
        ("fractional Identity", with_defs('[{"Identity":7.0}]'), "invalid type: floating point `7.0`, expected u32",
         lambda t: end_of(t, '"Identity":7.0')),
        ("short variant array", with_defs('[{"HingePos":[2]}]'),
         "invalid length 1, expected struct variant VirtualFeatureDef::HingePos with 2 elements",
         lambda t: end_of(t, '"HingePos":[2]')),
        ("long variant array", with_defs('[{"HingePos":[2,0.5,1]}]'), "trailing characters",
         lambda t: end_of(t, '"HingePos":[2,0.5,1')),
        ("empty one-key variant", with_defs('[{"Square":[]}]'),
         "invalid length 0, expected struct variant VirtualFeatureDef::Square with 1 element",
         lambda t: end_of(t, '"Square":[]')),
        ("variant key missing", with_defs('[{"Ratio":{"j":1,"i":0,"note":"x"}}]'), "missing field `eps_floor`",
         lambda t: end_of(t, '"note":"x"}')),
        ("variant key twice", with_defs('[{"Ratio":{"i":0,"i":1}}]'), "duplicate field `i`",
         lambda t: end_of(t, '"i":0,"i"')),
        ("variant body of wrong type", with_defs('[{"Diff":5}]'),
         "invalid type: integer `5`, expected struct variant VirtualFeatureDef::Diff", lambda t: end_of(t, '"Diff":5')),
        ("second variant key", with_defs('[{"Diff":{"i":0,"j":1},"Ratio":{}}]'), "expected value",
         lambda t: end_of(t, '"j":1},')),
        ("empty definition", with_defs("[{}]"), "expected value", lambda t: end_of(t, '"virtual_defs":[{}')),
        ("definition key not a string", with_defs("[{1:2}]"), "key must be a string",
         lambda t: end_of(t, '"virtual_defs":[{1')),
        ("definition not an object", with_defs("[7]"), "expected value", lambda t: end_of(t, '"virtual_defs":[7')),
        # Map keys.
        ("fractional map key", with_map('{"7.5":1.0}'), "invalid type: floating point `7.5`, expected i64",
         lambda t: end_of(t, '"7.5"')),
        ("map key not a number", with_map('{"x":1.0}'), "invalid value: expected key to be a number in quotes",
         lambda t: end_of(t, '{"x"')),
        ("map key beyond i64", with_map('{"9223372036854775808":1.0}'),
         "invalid value: integer `9223372036854775808`, expected i64", lambda t: end_of(t, '"9223372036854775808"')),
        # Syntax.
        ("no colon", replaced(D, '"max_depth":3', '"max_depth" 3'), "expected `:`", lambda t: end_of(t, '"max_depth" 3')),
        ("no comma", replaced(D, '"max_depth":3,', '"max_depth":3 '), "expected `,` or `}`",
         lambda t: end_of(t, '"max_depth":3 "')),
        ("trailing comma in object", '{"format_version":1,}', "trailing comma", len),
        ("key not a string", "{1:2}", "key must be a string", lambda t: 2),
        ("no comma in array", "[1 2]", "expected `,` or `]`", lambda t: 4),
        ("trailing comma in array", "[1,]", "trailing comma", len),
        ("end inside a list", "[", "EOF while parsing a list", len),
        ("end inside an object", "{", "EOF while parsing an object", len),
        ("end inside a string", '{"a', "EOF while parsing a string", len),
        ("misspelt literal", '{"a":tru}', "expected ident", len),
        ("leading zero", '{"a":01}', "invalid number", lambda t: 7),
        ("lone minus", '{"a":-}', "invalid number", lambda t: 7),
        ("unknown escape", '{"a":"\\x"}', "invalid escape", lambda t: 8),
        ("lone leading surrogate", '{"a":"\\ud800"}', "lone leading surrogate in hex escape", lambda t: 13),
        ("lone trailing surrogate", '{"a":"\\udc00"}', "invalid unicode code point", lambda t: 12),
        ("short hex escape", '{"a":"\\u12"}', "unexpected end of hex escape", lambda t: 11),
        ("raw control character", '{"a":"\x01"}', "control character (\\u0000-\\u001F) found while parsing a string",
         lambda t: 7),
        ("invalid UTF-8", b'{"a":"\xff"}', "invalid unicode code point", lambda t: 7),
        ("nesting too deep", '{"a":' + "[" * 200, "recursion limit exceeded", lambda t: 5 + 127),
        ("unknown key with a malformed value", D[:-1] + ',"note":[1,}', "expected value", lambda t: len(t)),
    ]
    return cases


def test_reader_messages_with_their_positions(tmp_path, doc_text):
    for name, text, message, offset in reader_cases(doc_text):
        path = write(tmp_path, text)
        with pytest.raises(RuntimeError) as e:
            M.load_model(path)
        shown = text.decode("latin-1") if isinstance(text, bytes) else text
        expected = f"deserialize model '{path}': {message}{position(shown, offset(shown))}"
        assert str(e.value) == expected, name


# (number text, 1-based place in it of the byte where a digit was wanted; one past
# the end is the comma after the value)
@pytest.mark.parametrize("number,wanted", [("1.", 3), ("1.e5", 3), ("0.e0", 3), ("1e", 3), ("1e+", 4),
                                           ("3E-", 4), ("0.3e", 5), ("-2.e-1", 4)])
def test_a_hand_edited_rate_without_its_digits_is_refused(tmp_path, doc_text, number, wanted):
    # A point or an exponent needs a digit after it: a lenient reader would load
    # another learning rate than the text shows, and every prediction with it.
    key = '"learning_rate":'
    text = replaced(doc_text, key + "0.3", key + number)
    path = write(tmp_path, text)
    with pytest.raises(RuntimeError) as e:
        M.load_model(path)
    stop = text.index(key) + len(key) + wanted
    assert str(e.value) == f"deserialize model '{path}': invalid number{position(text, stop)}"


@pytest.mark.parametrize("number", ["0.3", "3e-1", "3.0E-1", "0.30", "30e-2", "0.03e+1"])
def test_every_spelling_of_the_rate_loads_the_same_model(tmp_path, doc_text, number):
    path = write(tmp_path, replaced(doc_text, '"learning_rate":0.3', f'"learning_rate":{number}'))
    assert np.array_equal(M.load_model(path).predict(XS), MODEL.predict(XS))


def test_positions_count_lines_from_1_and_columns_from_1(tmp_path):
    for text, suffix in (("", "line 1 column 0"), ("x", "line 1 column 1"), ("\n\n  [1]", "line 3 column 5"),
                         ("[1,\n", "line 2 column 0")):
        path = write(tmp_path, text)
        with pytest.raises(RuntimeError, match=f" at {suffix}$"):
            M.load_model(path)


def test_documents_that_load(tmp_path, doc_text):
    D = doc_text
    model = D[len('{"format_version":1,"model":'):-1]
    expected = MODEL.predict(XS)
    for text in ("[1," + model + "]", D + " \n\t\r\n", D[:-1] + ',"note":[1,2]}',
                 D[:-1] + ',"deep":' + "[" * 126 + "]" * 126 + "}",
                 replaced(D, '"cat_offset_maps":[]', '"cat_offset_maps":[{"-7":0.5,"3":1.0,"3":2.0}]'),
                 # The bins' last two keys may be absent (files written before they existed).
                 re.sub(r',"signal_gate":0\.0,"other_category_rows":\[[a-z,]*\]\}', "}", D)):
        path = write(tmp_path, text)
        assert np.array_equal(M.load_model(path).predict(XS), expected)


def test_unsupported_version_after_a_complete_parse(tmp_path, doc_text):
    for version in (2, 0):  # newer and older alike
        path = write(tmp_path, replaced(doc_text, '"format_version":1', f'"format_version":{version}'))
        with pytest.raises(RuntimeError, match=rf"^unsupported model format version {version} \(expected 1\)$"):
            M.load_model(path)
    # A model that does not parse reports the parse error, whatever its version.
    path = write(tmp_path, '{"format_version":2,"model":null}')
    with pytest.raises(RuntimeError, match="^deserialize model .*: invalid type: null, expected struct TarvoltModel"):
        M.load_model(path)


# ---- Damaged files: parse, but break an index or length the walks rely on.

def damaged_cases(doc):
    m = doc["model"]
    t0 = m["trees"][0]
    n = len(t0["split_features"])
    nf = m["binned"]["n_features"]
    split = next(v for v in range(n) if t0["split_features"][v] != 2**32 - 1 and v > 0)
    leaf = t0["split_features"].index(2**32 - 1)
    f0 = t0["split_features"][0]
    slots0 = len(m["binned"]["bin_edges"][f0]) + (1 if m["binned"]["is_categorical"][f0] else 0)
    lookup = {"feature": 0, "feature2": 1, "feature3": 2**32 - 1, "bin_values": [0.5, 1.0], "default_value": 0.0,
              "is_numeric": False, "n_coarse_bins": 0, "pair_stride": 0, "triple_stride": 0}

    def tree(**changes):
        def edit(d):
            d["model"]["trees"][0].update(changes)
        return edit

    def model(**changes):
        def edit(d):
            d["model"].update(changes)
        return edit

    def bins(**changes):
        def edit(d):
            d["model"]["binned"].update(changes)
        return edit

    def column(key, i, value):
        def edit(d):
            d["model"]["trees"][0][key][i] = value
        return edit

    def every_tree(values):
        def edit(d):
            for t in d["model"]["trees"]:
                t["values"] = [values] * len(t["values"])
        return edit

    def lookup_at(node, table):
        return column("cat_lookups", node, table)

    def both(a, b):
        def edit(d):
            a(d)
            b(d)
        return edit

    return [
        ("child past the node list", column("left_children", 0, 999),
         f"tree 0: node 0 has child 999 beyond its {n} nodes"),
        ("cycle back to the root", column("left_children", split, 0), "tree 0: node 0 is reached twice (a cycle or a shared child)"),
        ("shared child", column("right_children", 0, t0["left_children"][0]),
         f"tree 0: node {t0['left_children'][0]} is reached twice (a cycle or a shared child)"),
        ("feature past the width", column("split_features", 0, nf + 5),
         f"tree 0: node 0 splits on feature {nf + 5}, which the bin definitions do not know"),
        ("score feature as an oblique feature", both(column("is_oblique_split", 0, True),
                                                     column("oblique_features", 1, 2**32 - 2)),
         f"tree 0: node 0 has oblique feature {2**32 - 2}, which the bin definitions do not know"),
        ("pair feature past the width", column("cat_pair_feat2", 0, nf),
         f"tree 0: node 0 pairs with feature {nf}, which the bin definitions do not know"),
        ("bin threshold past the bins", column("split_bins", 0, 65000),
         f"tree 0: node 0 has bin threshold 65000 beyond the {slots0} bins of feature {f0}"),
        ("bin threshold at the bin count", column("split_bins", 0, slots0),
         f"tree 0: node 0 has bin threshold {slots0} beyond the {slots0} bins of feature {f0}"),
        ("values shorter than the nodes", tree(values=t0["values"][:-1]),
         f"tree 0: `values` holds {n - 1} entries for {n} nodes (expected {n})"),
        ("lookup list shorter than the nodes", tree(cat_lookups=t0["cat_lookups"][:1]),
         f"tree 0: `cat_lookups` holds 1 entries for {n} nodes (expected {n})"),
        ("oblique pairs short", tree(oblique_weights=t0["oblique_weights"][:n]),
         f"tree 0: `oblique_weights` holds {n} entries for {n} nodes (expected {2 * n})"),
        ("ramp slopes past the nodes", tree(ramp_slopes=[0.5] * (n + 1)),
         f"tree 0: `ramp_slopes` holds {n + 1} entries for {n} nodes (expected at most {n} x 1)"),
        ("pair features past the nodes", tree(leaf_pair_features=[2**32 - 1] * (2 * n + 2)),
         f"tree 0: `leaf_pair_features` holds {2 * n + 2} entries for {n} nodes (expected at most {n} x 2)"),
        ("quad pairs against their count", tree(quad_n_interactions=1),
         "tree 0: `quad_pairs` holds 0 pairs for 1 quadratic terms"),
        ("tree without nodes", tree(**{k: [] for k in t0 if isinstance(t0[k], list)}), "tree 0: no nodes"),
        ("lookup on an unknown feature", lookup_at(leaf, {**lookup, "feature": nf}),
         f"tree 0: node {leaf} has a lookup table on feature {nf}, which the bin definitions do not know"),
        ("lookup strides that overflow", lookup_at(leaf, {**lookup, "pair_stride": 2**60}),
         f"tree 0: lookup table of node {leaf} has strides whose cells overflow"),
        ("ramp term on an unknown feature", tree(ramp_slopes=[0.1] * n, ramp_features=[nf] * n),
         f"tree 0: node 0 has a ramp term on feature {nf}, which the bin definitions do not know"),
        ("tree weights against trees", model(dart_tree_weights=[1.0]),
         f"`dart_tree_weights` holds 1 weights for {len(m['trees'])} trees"),
        ("more tree weights than trees", model(dart_tree_weights=[1.0] * (len(m["trees"]) + 1)),
         f"`dart_tree_weights` holds {len(m['trees']) + 1} weights for {len(m['trees'])} trees"),
        ("tree weights without trees", model(trees=[], dart_tree_weights=[1.0, 1.0]),
         "`dart_tree_weights` holds 2 weights for 0 trees"),
        ("multiclass without classes", model(task="multiclass", n_classes=0),
         "a multiclass model with trees has `n_classes` 0"),
        ("class start scores against classes", model(task="multiclass", n_classes=3, class_base_scores=[0.0]),
         "`class_base_scores` holds 1 entries for 3 classes"),
        ("edges against features", bins(bin_edges=m["binned"]["bin_edges"][:-1]),
         f"binned: `bin_edges` holds {nf - 1} entries for {nf} features"),
        ("categorical flags against features", bins(is_categorical=[]),
         f"binned: `is_categorical` holds 0 entries for {nf} features"),
        ("virtual ids past the width", bins(virtual_first_id=nf - 1, virtual_defs=[{"Identity": 0}] * 2),
         f"binned: 2 virtual features from id {nf - 1} exceed the {nf} features"),
        ("model width past the bins", model(n_features=nf + 1), f"`n_features` {nf + 1} exceeds the {nf} binned features"),
        ("other-category flags past the features", bins(other_category_rows=[False] * (nf + 1)),
         f"binned: `other_category_rows` holds {nf + 1} entries for {nf} features"),
        ("fold-evidence prior short", model(cfe_tuples=[[0]], cfe_tables=[{}], cfe_n_out=2, cfe_prior=[0.5]),
         "`cfe_prior` holds 1 entries for 2 outputs"),
        ("fold-evidence tuple without features", model(cfe_tuples=[[]], cfe_tables=[{}], cfe_n_out=1, cfe_prior=[0.5]),
         "`cfe_tuples` 0 names no feature"),
        ("fold-evidence entry with too few sums",
         model(cfe_tuples=[[0], [1]], cfe_tables=[{}, {"3": [2.0, [1.0]]}], cfe_n_out=2, cfe_prior=[0.5, 0.5]),
         "`cfe_tables` 1 has an entry with 1 sums for 2 outputs"),
        ("residual entry without sums", model(cfe_resid_tables=[{"-4": [2.0, []]}]),
         "`cfe_resid_tables` 0 has an entry with 0 sums for 1 outputs"),
        # Values no row can be scored finitely with: a slope times a bin code, or the
        # trees' largest outputs added up.
        ("ramp slope at the float64 limit", tree(ramp_slopes=[0.0] * leaf + [1e308] + [0.0] * (n - leaf - 1),
                                                 ramp_features=[0] * n),
         f"tree 0: `ramp_slopes` of node {leaf} can take the node's output beyond the float64 range"),
        ("negative ramp slope", tree(ramp_slopes=[-1e305] * n, ramp_features=[1] * n),
         "tree 0: `ramp_slopes` of node 0 can take the node's output beyond the float64 range"),
        ("pair slope at the float64 limit", tree(leaf_pair_slopes=[1e300] * n, leaf_pair_features=[0, 1] * n),
         "tree 0: `leaf_pair_slopes` of node 0 can take the node's output beyond the float64 range"),
        ("values that add up", both(model(learning_rate=1.0), every_tree(values=1.7e308)),
         "the trees' largest outputs (`values` and leaf terms) times `learning_rate` and "
         "`dart_tree_weights` add up beyond the float64 range"),
        ("tree weights that add up", model(dart_tree_weights=[1e308] * len(m["trees"]), learning_rate=1e10),
         "the trees' largest outputs (`values` and leaf terms) times `learning_rate` and "
         "`dart_tree_weights` add up beyond the float64 range"),
    ]


def test_damaged_files_are_refused_at_load(tmp_path, doc_text):
    for name, edit, what in damaged_cases(json.loads(doc_text)):
        doc = json.loads(doc_text)
        edit(doc)
        path = write(tmp_path, dump(doc))
        with pytest.raises(RuntimeError) as e:
            M.load_model(path)
        assert str(e.value) == f"deserialize model '{path}': {what}", name


def test_checked_files_that_are_sound_still_load(tmp_path, doc_text):
    # Hand-made parts a walk can follow: a lookup table, a virtual feature, leaf terms.
    doc = json.loads(doc_text)
    t0 = doc["model"]["trees"][0]
    n = len(t0["split_features"])
    leaf = t0["split_features"].index(2**32 - 1)
    t0["cat_lookups"][leaf] = {"feature": 0, "feature2": 1, "feature3": 2**32 - 1, "bin_values": [0.5] * 4,
                               "default_value": 0.0, "is_numeric": True, "n_coarse_bins": 2, "pair_stride": 0,
                               "triple_stride": 0}
    # Leaf terms on the first nodes only, as after re-splitting appended nodes.
    t0.update(ramp_slopes=[0.0] * (n - 2), ramp_features=[2**32 - 1] * (n - 2),
              leaf_pair_slopes=[0.0], leaf_pair_features=[0, 1])
    b = doc["model"]["binned"]
    b["virtual_first_id"] = b["n_features"]
    b["virtual_defs"] = [{"Walsh2": {"i": 0, "threshold_i": 0.5, "j": 1, "threshold_j": -1.25}}]
    b["bin_edges"].append([-1.0, 0.0, 1.0])
    b["is_categorical"].append(False)
    b["n_features"] += 1
    path = write(tmp_path, dump(doc))
    loaded = M.load_model(path)
    assert loaded.lookup_op_counts() != MODEL.lookup_op_counts()
    assert np.isfinite(loaded.predict(XS)).all()


def test_fitted_models_with_large_leaf_terms_still_load(tmp_path):
    # The load bound is the fit's own overflow guard: what a fit leaves, leaf terms on
    # labels near 1e300 included, loads again and predicts as it did.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(200, 3))
    for scale, task in ((1.0, "regression"), (1e300, "regression"), (1.0, "poisson")):
        y = (x[:, 0] + 0.1 * rng.normal(size=200)) * scale
        m = M(max_depth=2, leaf_linear=True, leaf_quadratic=True, n_refine=1, seed=2, task=task)
        m.fit(x, np.exp(y) if task == "poisson" else y, 4)
        path = str(tmp_path / "m.json")
        m.save_model(path)
        np.testing.assert_array_equal(M.load_model(path).predict(x), m.predict(x))


# ---- Failed saves.

def old_file(tmp_path, name="m.json"):
    path = tmp_path / name
    MODEL.save_model(str(path))
    return path, path.read_bytes()


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


def test_failed_saves_leave_the_previous_file(tmp_path):
    other, _ = small_model(learning_rate=0.1)
    # A directory that does not exist.
    missing = tmp_path / "missing" / "m.json"
    with pytest.raises(OSError) as e:
        other.save_model(str(missing))
    assert type(e.value) is OSError
    assert str(e.value) == f"write model '{missing}': No such file or directory (os error 2)"
    # A path that is a directory.
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(OSError) as e:
        other.save_model(str(folder))
    assert str(e.value) == f"write model '{folder}': Is a directory (os error 21)"
    assert folder.is_dir() and not any(folder.iterdir())
    # A NUL byte in the path.
    with pytest.raises(OSError, match=r"^write model '.*': file name contained an unexpected NUL byte$"):
        other.save_model(str(tmp_path / "a\0b.json"))
    path, before = old_file(tmp_path)
    assert leftovers(tmp_path, {"m.json", "missing", "folder"}) == []
    assert path.read_bytes() == before


def lock_directory(folder):
    """Makes `folder` refuse new entries; returns the os error number a write meets and
    how to undo it. Permission bits do not bind the root user, so root marks the
    folder immutable instead (where the file system allows it)."""
    if not ROOT:
        folder.chmod(0o555)
        return 13, lambda: folder.chmod(0o755)
    if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("no way to make a directory read-only for the root user here")
    return 1, lambda: subprocess.run(["chattr", "-i", str(folder)], check=True)


def test_save_into_a_read_only_directory_leaves_the_file(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    path, before = old_file(folder)
    other, _ = small_model(learning_rate=0.1)
    errno_, unlock = lock_directory(folder)
    try:
        with pytest.raises(OSError) as e:
            other.save_model(str(path))
    finally:
        unlock()
    assert str(e.value).startswith(f"write model '{path}': ")
    assert str(e.value).endswith(f" (os error {errno_})")
    assert path.read_bytes() == before
    assert leftovers(folder, {"m.json"}) == []


WRITE_FAILS_MIDWAY = r"""
import resource, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy as np, tarvolt
import test_model_file_errors as t
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
other, _ = t.small_model(learning_rate=0.1)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, resource.RLIM_INFINITY))
try:
    other.save_model(sys.argv[2])
except OSError as e:
    print(type(e).__name__, e)
"""


def test_write_that_fails_midway_leaves_the_file(tmp_path):
    # A file-size limit makes the write fail after the new file was opened, as a full
    # disk would.
    path, before = old_file(tmp_path)
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", WRITE_FAILS_MIDWAY, here, str(path)], check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == f"OSError write model '{path}': File too large (os error 27)"
    assert path.read_bytes() == before
    assert leftovers(tmp_path, {"m.json"}) == []


def test_replaced_file_keeps_its_mode_and_links_are_followed(tmp_path):
    path, _ = old_file(tmp_path)
    path.chmod(0o640)
    link = tmp_path / "latest.json"
    link.symlink_to(path.name)
    other, x = small_model(learning_rate=0.1)
    other.save_model(str(link))
    assert link.is_symlink()
    assert (path.stat().st_mode & 0o777) == 0o640
    assert np.array_equal(M.load_model(str(path)).predict(x), other.predict(x))


@pytest.mark.parametrize("target", ["new.json", "sub/new.json", "ABSOLUTE"])
def test_a_dangling_link_is_followed_and_its_target_created(tmp_path, target):
    # Opening the link for writing would create the file it names: so does a save,
    # and the link stays a link, also through a chain of links.
    (tmp_path / "sub").mkdir()
    name = str(tmp_path / "abs.json") if target == "ABSOLUTE" else target
    link = tmp_path / "latest.json"
    link.symlink_to(name)
    chain = tmp_path / "chain.json"
    chain.symlink_to(link.name)
    _, document = old_file(tmp_path)
    for path in (link, chain):
        MODEL.save_model(str(path))
        assert link.is_symlink() and chain.is_symlink()
        assert os.readlink(link) == name
        assert (tmp_path / name).read_bytes() == document
        (tmp_path / name).unlink()
    assert leftovers(tmp_path, {"m.json", "sub", "latest.json", "chain.json"}) == []


def test_a_link_that_loops_is_refused_and_kept(tmp_path):
    one, two, own = tmp_path / "one.json", tmp_path / "two.json", tmp_path / "own.json"
    one.symlink_to(two.name)
    two.symlink_to(one.name)
    own.symlink_to(own.name)
    for path in (one, own):
        with pytest.raises(OSError) as e:
            MODEL.save_model(str(path))
        assert type(e.value) is OSError
        assert str(e.value) == f"write model '{path}': Too many levels of symbolic links (os error 40)"
    assert [os.readlink(p) for p in (one, two, own)] == ["two.json", "one.json", "own.json"]
    assert leftovers(tmp_path, {"one.json", "two.json", "own.json"}) == []


def make_device(path, major, minor):
    """A character device node at `path` for the driver (major, minor); skips where
    nodes cannot be made or opened in the temporary directory."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.close(os.open(path, os.O_WRONLY))
    except PermissionError:
        pytest.skip("no device nodes in the temporary directory here")


def test_special_files_are_written_in_place_never_replaced(tmp_path):
    # A pipe receives the whole document and stays a pipe, also behind a link.
    _, document = old_file(tmp_path)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    link = tmp_path / "to-pipe"
    link.symlink_to(fifo.name)
    for target in (fifo, link):
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
        try:
            MODEL.save_model(str(target))
            received = reader.communicate(timeout=60)[0]
        finally:
            reader.kill()
        assert received == document
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    # Devices (made here, for the drivers that discard and that are always full).
    sink = tmp_path / "sink"
    make_device(sink, 1, 3)
    MODEL.save_model(str(sink))
    assert stat.S_ISCHR(os.stat(sink).st_mode)
    full = tmp_path / "full"
    make_device(full, 1, 7)
    with pytest.raises(OSError) as e:
        MODEL.save_model(str(full))
    assert type(e.value) is OSError
    assert str(e.value) == f"write model '{full}': No space left on device (os error 28)"
    assert stat.S_ISCHR(os.stat(full).st_mode)
    assert os.major(os.stat(full).st_rdev) == 1 and os.minor(os.stat(full).st_rdev) == 7
    assert leftovers(tmp_path, {"m.json", "pipe", "to-pipe", "sink", "full"}) == []


def test_failed_loads(tmp_path):
    missing = tmp_path / "none.json"
    with pytest.raises(OSError) as e:
        M.load_model(str(missing))
    assert type(e.value) is OSError
    assert str(e.value) == f"read model '{missing}': No such file or directory (os error 2)"
    with pytest.raises(OSError) as e:
        M.load_model(str(tmp_path))
    assert str(e.value) == f"read model '{tmp_path}': Is a directory (os error 21)"
    with pytest.raises(OSError, match=r"^read model '.*': file name contained an unexpected NUL byte$"):
        M.load_model("a\0b")


def test_argument_conversion():
    with pytest.raises(TypeError):
        M.load_model()
    with pytest.raises(TypeError):
        M.load_model(b"m.json")
    with pytest.raises(TypeError):
        M.load_model("a", "b")
    with pytest.raises(TypeError):
        MODEL.save_model(pathname="x")
    with pytest.raises(TypeError):
        MODEL.save_model(os.path.join)
