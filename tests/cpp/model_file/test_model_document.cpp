// The model document: keys in the field table's order, defaults of absent keys from
// the table, every value kind written and read back unchanged, string escapes, the
// tagged virtual feature definitions and the saved form without training rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "json_test_util.hpp"
#include "model_file/model_document.hpp"
#include "model_file/value_codec.hpp"

namespace tarvolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string model_json(const TarvoltModel& m) {
  std::string s;
  write_model_json(m, s);
  return s;
}

// Wraps the full model text by hand, rows included, in the envelope that parse_model_document
// reads. The saved form that drops the rows comes from saved_model_document instead.
std::string snapshot_text(const TarvoltModel& m) {
  return "{\"format_version\":1,\"model\":" + model_json(m) + "}";
}

// Top-level keys of an object text, in order.
std::vector<std::string> keys_of(std::string_view text) {
  json::Reader r(text);
  std::vector<std::string> keys;
  EXPECT_EQ(r.peek_value(), '{');
  r.enter();
  bool first = true;
  std::string scratch;
  std::string_view key;
  while (r.next_key(first, key, scratch)) {
    // The key is a view that may point into scratch, so it is copied before the next key is read.
    keys.emplace_back(key);
    r.read_colon();
    // Skipping the whole value, nested objects included, is what limits the result to top-level
    // keys.
    r.skip_value();
  }
  return keys;
}

// Builds a three-node tree: the pushed leaf is slot 0, the split is applied to it, and slots 1 and
// 2 get their values afterwards, so the zeros passed to the split do not end up in them.
DecisionTree two_leaf_tree() {
  DecisionTree t;
  TreeBuilder b = TreeBuilder::with_capacity(3);
  b.push_leaf();
  b.apply_split(0, 1, 3, true, false, 0.25, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false, {});
  b.values[1] = -1.5;
  b.values[2] = 2.0;
  return DecisionTree::from_builder(std::move(b));
}

// A model with every value kind holding something (single-entry maps, so that the
// text does not depend on hash order).
TarvoltModel populated_model() {
  TarvoltModel m;
  // Mixes a tab, a control character, a quote, a backslash, a slash and a two-byte character, so
  // writing and reading must agree on every escape. It also names no known task, so the text
  // itself has to survive.
  m.task = "binary\t\x01\"\\/é";
  m.phase_schedule = "0:2";
  // JSON has no number literal for NaN or the infinities, so these three fields check that the
  // codec's own form for them reads back.
  m.gamma = kNaN;
  m.lambda_reg = kInf;
  m.l1_reg = -kInf;
  m.learning_rate = 1e-7;
  // All 64 bits set is 18446744073709551615; a reader that went through a double would not return
  // it exactly.
  m.seed = ~std::uint64_t{0};
  m.monotone_constraints = {-1, 0, 1, -128, 127};
  m.feature_view_groups = {0, 4294967295u};
  m.cat_features = {true, false};
  m.complement_debias_mode = 255;
  m.class_base_scores = {0.5, -0.25};
  m.cfe_tuples = {{0, 1}, {}};
  m.cfe_tables = {CfeTable{{-7, CfeEntry{3.0, {0.5, 1.5}}}}};
  // The smallest 64-bit key is written as a subtraction because 9223372036854775808 does not fit
  // in a long long literal.
  m.cat_offset_maps = {CategoryValueMap{{-9223372036854775807LL - 1, 0.125}}, CategoryValueMap{}};
  m.ordered_ctr_pair_features = {U64Pair{1, 2}};
  m.ordered_ctr_triple_features = {U64Triple{1, 2, 3}};
  m.numeric_interaction_edges = {{0.1, 0.2}, {}};
  m.vertical_prior = VerticalPrior{0.3, {{1.0, 2.0}, {}}, {{0.1, 0.2, 0.3}, {}}};
  m.tree_in_sample = {{3, 1}, {}};

  DecisionTree t = two_leaf_tree();
  t.is_oblique_split[0] = true;
  // Six features and six weights over three nodes make two per node, with NO_FEATURE filling the
  // unused places; the thresholds are one per node.
  t.oblique_features = {0, 1, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE};
  t.oblique_weights = {0.1f, -2.5f, 0.0f, 0.0f, 1e-7f, 3e38f};
  t.oblique_thresholds = {0.3f, 0.0f, 0.0f};
  t.split_features[2] = SCORE_FEATURE;
  t.cat_left_masks[0] = {~std::uint64_t{0}, 5};
  t.cat_lookups[1] = CatLookup{0, 1, NO_FEATURE, {0.5, 1.5}, -0.5, false, 0, 3, 0};
  t.cat_lookups[2] = CatLookup{1, NO_FEATURE, NO_FEATURE, {2.0}, 0.0, true, 4, 0, 0};
  t.edit_terms().ramp_k = 2;
  // With ramp_k at 2, three nodes need 3 * 2 = 6 slopes and 6 features.
  t.edit_terms().ramp_slopes = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  t.edit_terms().ramp_features = {0, NO_FEATURE, 1, 0, NO_FEATURE, 1};
  t.edit_terms().leaf_pair_slopes = {0.0, 1.0, 2.0};
  t.edit_terms().leaf_pair_features = {0, 1, 1, 0, NO_FEATURE, NO_FEATURE};
  t.edit_terms().quad_n_interactions = 1;
  t.edit_terms().quad_pairs = {{0, 1}};
  t.edit_terms().quad_slopes = {0.5, 0.25, 0.125};
  t.cat_pair_feat2[0] = 1;
  t.cat_pair_bucket_map_a[0] = {0, 1, 255};
  t.cat_pair_bucket_map_b[0] = {2};
  // The highest and lowest bits are set, so the value exceeds the signed 64-bit range and must be
  // written and read as unsigned.
  t.cat_pair_cell_mask[0] = 0x8000000000000001ull;
  t.cat_pair_k_buckets[0] = 3;
  m.trees = {t, two_leaf_tree()};
  m.dart_tree_weights = {1.0, 0.5};

  BinnedData b;
  b.n_features = 2;
  b.n_rows = 2;
  // Bins are stored feature by feature: feature 0 has 0 and 1, feature 1 has a missing value and
  // then 2. The fields below must agree with this: feature 1 has one non-missing value, offsets 0
  // to 1 select it, and it is bin 2 in row 1.
  b.bin_indices = {0, 1, MISSING_BIN, 2};
  b.bin_edges = {{0.5}, {1.0, 2.0, 3.0}};
  b.is_categorical = {false, true};
  b.feature_has_missing = {false, true};
  b.feature_non_missing_count = {2, 1};
  b.non_missing_offsets = {0, 0, 1};
  b.non_missing_row_indices = {1};
  b.non_missing_bin_values = {2};
  b.cll_hash_bins = {0, 0, 1, 1};
  b.cll_is_categorical = {false, true};
  b.cll_n_bins = {1, 2};
  b.n_raw_features = 2;
  b.virtual_first_id = 2;
  // The same bins row by row. The cache is filled here so that the round trip can show it comes
  // back empty.
  b.row_major_cache = {0, MISSING_BIN, 1, 2};
  namespace vf = virtual_feature;
  // One definition of each kind, in tag order, because the round-trip test expects entry i to have
  // tag i. A new kind has to be added at the position of its tag.
  b.virtual_defs = {
      {vf::Identity{7}},
      {vf::Ratio{0, 1, 1e-3}},
      {vf::Diff{0, 1}},
      {vf::Product{1, 0}},
      {vf::HingePos{2, 0.5}},
      {vf::HingeNeg{2, -0.5}},
      {vf::GatedAbove{0, 1, 2.5}},
      {vf::GatedBelow{1, 0, -2.5}},
      {vf::CatMeanBy{1, 3, {1.0, 2.0}, {0.25, 0.75}, 0.5}},
      {vf::CatDevBy{1, 3, {1.0}, {0.5}, kNaN}},
      {vf::CatStdBy{1, 3, {}, {}, 0.0}},
      {vf::Log1p{0, 1.0}},
      {vf::SqrtAbs{1}},
      {vf::Square{0}},
      {vf::Walsh2{3, 0.5, 7, -1.25}},
      {vf::Walsh3{0, 0.0, 1, 1.0, 2, 2.0}},
  };
  b.split_pessimism = 0.5;
  b.signal_gate = 0.25;
  m.binned = std::move(b);
  return m;
}

TEST(ModelDocument, KeysFollowTheFieldTable) {
  const std::vector<std::string> keys = keys_of(model_json(TarvoltModel{}));
  // Asserted rather than expected, since the loop below indexes keys up to the field count.
  ASSERT_EQ(keys.size(), kModelFieldCount);
  for (std::size_t i = 0; i < kModelFieldCount; ++i) EXPECT_EQ(keys[i], kModelFields[i].name);
}

TEST(ModelDocument, EveryKindWritesAndReadsBackUnchanged) {
  const TarvoltModel m = populated_model();
  const std::string text = snapshot_text(m);
  const ModelSnapshot s = parse_model_document(text);
  EXPECT_EQ(s.format_version, 1u);
  // Comparing texts avoids comparing models directly, where a NaN would never equal itself.
  EXPECT_EQ(snapshot_text(s.model), text);
  // Values that text equality alone would not pin down.
  EXPECT_TRUE(std::isnan(s.model.gamma));
  EXPECT_EQ(s.model.l1_reg, -kInf);
  EXPECT_EQ(s.model.seed, ~std::uint64_t{0});
  EXPECT_EQ(s.model.task, m.task);
  ASSERT_TRUE(s.model.binned.has_value());
  EXPECT_TRUE(s.model.binned->row_major_cache.empty());
  EXPECT_EQ(s.model.binned->virtual_defs.size(), VIRTUAL_FEATURE_KIND_COUNT);
  for (std::size_t i = 0; i < VIRTUAL_FEATURE_KIND_COUNT; ++i) EXPECT_EQ(s.model.binned->virtual_defs[i].tag(), i);
  EXPECT_EQ(s.model.trees[0].split_features[2], SCORE_FEATURE);
  EXPECT_EQ(s.model.trees[0].oblique_weights[5], 3e38f);
  EXPECT_EQ(s.model.cat_offset_maps[0].at(-9223372036854775807LL - 1), 0.125);
}

TEST(ModelDocument, AbsentKeysTakeTheTableDefaults) {
  // An object with only the required keys, built from the table; every other key must
  // read as the zero value of its kind (true for the two flags so marked), whatever
  // the constructor's default.
  const TarvoltModel full = populated_model();
  std::string text = "{\"format_version\":1,\"model\":{";
  json::Writer w(text);
  bool first = true;
  std::size_t optional = 0;
  visit_model_fields(full, [&](const FieldInfo& info, const auto& ref) {
    // Optional fields are counted but not written, which makes them the absent keys of this
    // document.
    if (info.file_absent != FileAbsent::required) {
      ++optional;
      return;
    }
    if (!first) w.raw(',');
    first = false;
    w.key(info.name);
    write_value(w, ref);
  });
  // The writer must hand over everything it holds before the closing braces are appended directly
  // to the same string.
  w.flush();
  text += "}}";
  // Pins the number of optional fields, so adding one to the table or changing whether it is
  // required means updating this count.
  EXPECT_EQ(optional, 39u);
  const ModelSnapshot s = parse_model_document(text);
  visit_model_fields(s.model, [&](const FieldInfo& info, const auto& ref) {
    using T = std::remove_cvref_t<decltype(ref)>;
    if (info.file_absent == FileAbsent::required) return;
    // The branch is chosen at compile time because comparing with a bool would not compile for the
    // container types. Flags need their own case, as T{} is false even for those marked true.
    if constexpr (std::is_same_v<T, bool>)
      EXPECT_EQ(ref, info.file_absent == FileAbsent::true_value) << info.name;
    else
      EXPECT_EQ(value_text(ref), value_text(T{})) << info.name;
  });
}

TEST(ModelDocument, SavedDocumentLeavesTheRowsOutAndTheModelAlone) {
  const TarvoltModel m = populated_model();
  const std::string saved = saved_model_document(m);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(saved.rfind("{\"format_version\":1,\"model\":{", 0), 0u);
  const ModelSnapshot s = parse_model_document(saved);
  EXPECT_TRUE(s.model.tree_in_sample.empty());
  const BinnedData& b = *s.model.binned;
  EXPECT_TRUE(b.bin_indices.empty() && b.feature_has_missing.empty() && b.feature_non_missing_count.empty() &&
              b.non_missing_offsets.empty() && b.non_missing_row_indices.empty() &&
              b.non_missing_bin_values.empty() && b.cll_hash_bins.empty());
  EXPECT_EQ(b.n_rows, 0u);
  EXPECT_EQ(value_text(b.bin_edges), value_text(m.binned->bin_edges));
  EXPECT_EQ(value_text(b.cll_n_bins), value_text(m.binned->cll_n_bins));
  EXPECT_EQ(value_text(b.virtual_defs), value_text(m.binned->virtual_defs));
  EXPECT_EQ(b.virtual_first_id, 2u);
  EXPECT_EQ(b.signal_gate, 0.25);
  // The model in memory keeps its rows.
  EXPECT_EQ(m.binned->bin_indices.size(), 4u);
  EXPECT_EQ(m.tree_in_sample.size(), 2u);
  // Saving the read model again gives the same text.
  EXPECT_EQ(saved_model_document(s.model), saved);
}

TEST(ModelDocument, VirtualFeatureTextForms) {
  namespace vf = virtual_feature;
  const std::vector<VirtualFeatureDef> defs = {{vf::HingePos{2, 0.5}}, {vf::Identity{4}},
                                               {vf::CatMeanBy{1, 3, {1.0, 2.0}, {0.25, 0.75}, 0.5}}};
  // Identity is written as a bare number, while the other two kinds here are objects with named
  // fields.
  EXPECT_EQ(value_text(defs),
            "[{\"HingePos\":{\"i\":2,\"threshold\":0.5}},{\"Identity\":4},"
            "{\"CatMeanBy\":{\"num_i\":1,\"cat_j\":3,\"levels\":[1.0,2.0],\"values\":[0.25,0.75],"
            "\"default\":0.5}}]");
  // Both texts must read as the same definitions. The first gives fields by position, with 1
  // standing for 1.0; the second has extra spaces, reordered keys and an unknown key "x" that is
  // ignored.
  for (const std::string text :
       {"[{\"HingePos\":[2,0.5]},{\"Identity\":4},{\"CatMeanBy\":[1,3,[1,2],[0.25,0.75],0.5]}]",
        " [ { \"HingePos\" : { \"threshold\" : 0.5 , \"i\" : 2 , \"x\" : [ ] } } ,{\"Identity\" :4},"
        "{\"CatMeanBy\":{\"default\":0.5,\"values\":[0.25,0.75],\"levels\":[1.0,2.0],\"cat_j\":3,"
        "\"num_i\":1}}]"}) {
    json::Reader r(text);
    std::vector<VirtualFeatureDef> read;
    read_value(r, read, U64Name::none);
    r.expect_end();
    EXPECT_EQ(value_text(read), value_text(defs)) << text;
  }
}

TEST(ModelDocument, StringEscapes) {
  std::string out;
  // The explicit length counts bytes, with the last character taking two. The slash, 0x7f and the
  // non-ASCII bytes are expected to pass through unescaped.
  json::append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  // The surrogate pair d83d de00 combines to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is
  // the four bytes f0 9f 98 80 in UTF-8.
  json::Reader r("\"\\/\\u00e9\\ud83d\\ude00\\\"x\"");
  EXPECT_EQ(r.read_string_value(), "/\xc3\xa9\xf0\x9f\x98\x80\"x");
}

TEST(ModelDocument, MapsKeepEveryEntryAndTheLaterOfTwo) {
  // Four entries give three keys, because 3 appears twice and 2.5 replaces 1. The largest 64-bit
  // key must be parsed as an integer, since a double would round it.
  json::Reader r("{\"-7\":0.5,\"3\":1,\"3\":2.5,\"9223372036854775807\":-1}");
  CategoryValueMap m;
  read_value(r, m, U64Name::none);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(-7), 0.5);
  EXPECT_EQ(m.at(3), 2.5);
  EXPECT_EQ(m.at(9223372036854775807LL), -1.0);
  CategoryValueMap back;
  const std::string text = value_text(m);
  json::Reader again(text);
  read_value(again, back, U64Name::none);
  // Compared as maps, because with several entries the order in the text depends on hashing.
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace tarvolt
