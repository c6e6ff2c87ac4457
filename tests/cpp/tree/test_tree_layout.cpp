// The stored tree's layout: a one-leaf tree holds no storage beyond its record, the
// first write to a rarely used column gives that column (and only it) storage, and
// the model-file text of a tree reads back to the same bytes with and without such
// columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "json_test_util.hpp"
#include "model_file/value_codec.hpp"
#include "tree/decision_tree.hpp"

namespace tarvolt {
namespace {

// Baseline tree for the tests below, built anew on each call so that a test may write to its copy.
// The count, sum and value are all non-zero, so a dense column lost in a round trip shows up. The
// values -0.125 and 3.5 are exact in binary, so tests can compare them with plain equality.
DecisionTree one_leaf_tree() {
  TreeBuilder b = TreeBuilder::with_capacity(8);
  b.push_leaf();
  b.values[0] = -0.125;
  b.node_h_sum[0] = 3.5;
  b.node_count[0] = 200;
  // The builder gives up its columns here, so b must not be read after this line.
  return DecisionTree::from_builder(std::move(b));
}

// Columns and records other than the dense ones that hold storage.
std::vector<std::string> stored_rare_columns(const DecisionTree& t) {
  std::vector<std::string> out;
  // Names are appended in the fixed order of the calls below. Tests compare the whole list, so an
  // expected list has to follow the same order.
  const auto note = [&](const char* name, bool stored) {
    if (stored) out.push_back(name);
  };
  note("missing_goes_left", t.missing_goes_left.stored());
  note("is_oblique_split", t.is_oblique_split.stored());
  note("is_cat_split", t.is_cat_split.stored());
  note("cat_left_masks", t.cat_left_masks.stored());
  note("oblique_features", t.oblique_features.stored());
  note("oblique_weights", t.oblique_weights.stored());
  note("oblique_thresholds", t.oblique_thresholds.stored());
  note("cat_lookups", t.cat_lookups.stored());
  note("cat_pair_feat2", t.cat_pair_feat2.stored());
  note("cat_pair_bucket_map_a", t.cat_pair_bucket_map_a.stored());
  note("cat_pair_bucket_map_b", t.cat_pair_bucket_map_b.stored());
  note("cat_pair_cell_mask", t.cat_pair_cell_mask.stored());
  note("cat_pair_k_buckets", t.cat_pair_k_buckets.stored());
  // The ramp, pair and quad columns share one record, so a single name stands for all of them.
  note("leaf terms", t.holds_terms());
  return out;
}

// One column on the heap is enough for true, so a false result covers all seven dense columns.
bool dense_columns_on_heap(const DecisionTree& t) {
  return t.split_features.on_heap() || t.split_bins.on_heap() || t.values.on_heap() ||
         t.left_children.on_heap() || t.right_children.on_heap() || t.node_h_sum.on_heap() ||
         t.node_count.on_heap();
}


// Reads into a default-constructed tree, so whatever the result holds came from the text or from
// the defaults. Paired with value_text it makes the round trip used throughout these tests.
DecisionTree read_tree(const std::string& text) {
  json::Reader r(text);
  DecisionTree t;
  read_value(r, t, U64Name::none);
  return t;
}

TEST(TreeLayout, OneLeafTreeHoldsNoStorageBeyondItsRecord) {
  const DecisionTree built = one_leaf_tree();
  const DecisionTree loaded = read_tree(value_text(built));
  // The built and the loaded tree must meet the same expectations, so a reader that allocates for
  // absent columns fails here too. Pointers avoid a copy, which could have a different layout from
  // the tree being checked.
  for (const DecisionTree* t : {&built, &loaded}) {
    EXPECT_TRUE(stored_rare_columns(*t).empty());
    EXPECT_FALSE(dense_columns_on_heap(*t));
    EXPECT_EQ(t->n_nodes(), 1u);
    EXPECT_EQ(t->values[0], -0.125);
    EXPECT_EQ(t->node_count[0], 200u);
    // Reading a column without storage yields its default, which is true for this one.
    EXPECT_TRUE(t->missing_goes_left[0]);
    // The size is the logical one, two slots for each node, and is reported even though nothing is
    // stored.
    EXPECT_EQ(t->oblique_features.size(), 2u);
    // Without a record of its own the tree still answers terms(), with a ramp_k of 1 and empty
    // columns.
    EXPECT_EQ(t->terms().ramp_k, 1u);
    EXPECT_TRUE(t->terms().ramp_slopes.empty());
  }
  // Record only: a one-leaf tree costs at most a few hundred bytes.
  EXPECT_LE(sizeof(DecisionTree), 256u);
}

TEST(TreeLayout, WritingARareColumnStoresItAloneAndReadsBack) {
  // The column name serves both as the expected list entry and as the label on a failed check, and
  // reads_back runs on the written tree, the loaded tree and a copy.
  struct Case {
    const char* column;  // as stored_rare_columns names it
    std::function<void(DecisionTree&)> write;
    std::function<bool(const DecisionTree&)> reads_back;
  };
  CatLookup lookup;
  lookup.feature = 3;
  lookup.bin_values = {0.5, -1.0};
  // Each write must leave something that differs from the default. Otherwise compact() would drop
  // the storage again and the text would equal plain_text.
  const std::vector<Case> cases = {
      {"missing_goes_left", [](DecisionTree& t) { t.missing_goes_left[0] = false; },
       [](const DecisionTree& t) { return !t.missing_goes_left[0]; }},
      {"is_oblique_split", [](DecisionTree& t) { t.is_oblique_split[0] = true; },
       [](const DecisionTree& t) { return bool(t.is_oblique_split[0]); }},
      {"is_cat_split", [](DecisionTree& t) { t.is_cat_split[0] = true; },
       [](const DecisionTree& t) { return bool(t.is_cat_split[0]); }},
      {"cat_left_masks", [](DecisionTree& t) { t.cat_left_masks[0] = {0b101}; },
       [](const DecisionTree& t) { return t.cat_left_masks[0] == std::vector<std::uint64_t>{5}; }},
      {"oblique_features", [](DecisionTree& t) { t.oblique_features[1] = 4; },
       [](const DecisionTree& t) {
         // Slot 0 must still read as NO_FEATURE: giving the column storage has to fill the slots
         // that were not written with the default.
         return t.oblique_features[0] == NO_FEATURE && t.oblique_features[1] == 4;
       }},
      {"oblique_weights", [](DecisionTree& t) { t.oblique_weights[0] = 0.75f; },
       [](const DecisionTree& t) { return t.oblique_weights[0] == 0.75f; }},
      {"oblique_thresholds", [](DecisionTree& t) { t.oblique_thresholds[0] = -2.5f; },
       [](const DecisionTree& t) { return t.oblique_thresholds[0] == -2.5f; }},
      {"cat_lookups", [lookup](DecisionTree& t) { t.cat_lookups[0] = lookup; },
       [](const DecisionTree& t) {
         // has_value() comes first so that the arrows after it are reached only when the entry is
         // filled.
         return t.cat_lookups[0].has_value() && t.cat_lookups[0]->feature == 3 &&
                t.cat_lookups[0]->bin_values == std::vector<double>{0.5, -1.0};
       }},
      {"cat_pair_feat2", [](DecisionTree& t) { t.cat_pair_feat2[0] = 6; },
       [](const DecisionTree& t) { return t.cat_pair_feat2[0] == 6; }},
      {"cat_pair_bucket_map_a", [](DecisionTree& t) { t.cat_pair_bucket_map_a[0] = {1, 0, 2}; },
       [](const DecisionTree& t) {
         return t.cat_pair_bucket_map_a[0] == std::vector<std::uint8_t>{1, 0, 2};
       }},
      {"cat_pair_bucket_map_b", [](DecisionTree& t) { t.cat_pair_bucket_map_b[0] = {3}; },
       [](const DecisionTree& t) {
         return t.cat_pair_bucket_map_b[0] == std::vector<std::uint8_t>{3};
       }},
      {"cat_pair_cell_mask", [](DecisionTree& t) { t.cat_pair_cell_mask[0] = 9; },
       [](const DecisionTree& t) { return t.cat_pair_cell_mask[0] == 9; }},
      {"cat_pair_k_buckets", [](DecisionTree& t) { t.cat_pair_k_buckets[0] = 4; },
       [](const DecisionTree& t) { return t.cat_pair_k_buckets[0] == 4; }},
      {"leaf terms",
       [](DecisionTree& t) {
         // A ramp_k of 1 is already the default, so it is the feature and slope entries that make
         // this record worth keeping.
         LeafTerms& terms = t.edit_terms();
         terms.ramp_k = 1;
         terms.ramp_features = {2};
         terms.ramp_slopes = {0.5};
       },
       [](const DecisionTree& t) {
         return t.terms().ramp_features == std::vector<std::uint32_t>{2} &&
                t.terms().ramp_slopes == std::vector<double>{0.5};
       }},
      {"leaf terms",
       [](DecisionTree& t) {
         // Two features and one slope for the single node, the same two-to-one ratio the larger
         // tree below uses.
         LeafTerms& terms = t.edit_terms();
         terms.leaf_pair_features = {1, 2};
         terms.leaf_pair_slopes = {-0.25};
       },
       [](const DecisionTree& t) { return t.terms().leaf_pair_slopes == std::vector<double>{-0.25}; }},
      {"leaf terms",
       [](DecisionTree& t) {
         LeafTerms& terms = t.edit_terms();
         terms.quad_n_interactions = 1;
         terms.quad_pairs = {{0, 1}};
         terms.quad_slopes = {1.5};
       },
       [](const DecisionTree& t) {
         return t.terms().quad_n_interactions == 1u && t.terms().quad_slopes == std::vector<double>{1.5};
       }},
      // A count alone, with every column empty, is kept too.
      {"leaf terms", [](DecisionTree& t) { t.edit_terms().ramp_k = 3; },
       [](const DecisionTree& t) { return t.terms().ramp_k == 3u; }},
  };
  const std::string plain_text = value_text(one_leaf_tree());
  for (const Case& c : cases) {
    // A fresh tree for each case keeps storage from an earlier write out of the list checked
    // below.
    DecisionTree t = one_leaf_tree();
    c.write(t);
    // Compacting straight after the write shows that a non-default entry survives it.
    t.compact();
    // Comparing the whole list catches both a missing column and storage given to a second one.
    EXPECT_EQ(stored_rare_columns(t), std::vector<std::string>{c.column}) << c.column;
    EXPECT_TRUE(c.reads_back(t)) << c.column;
    EXPECT_EQ(t.values[0], -0.125) << c.column;
    const std::string text = value_text(t);
    EXPECT_NE(text, plain_text) << c.column;
    const DecisionTree loaded = read_tree(text);
    // The loaded tree must store the same single column, so reading may not allocate for columns
    // that hold only defaults.
    EXPECT_EQ(stored_rare_columns(loaded), std::vector<std::string>{c.column}) << c.column;
    EXPECT_TRUE(c.reads_back(loaded)) << c.column;
    EXPECT_EQ(value_text(loaded), text) << c.column;
    // Copies are deep: the copy keeps the entry when the original is written again.
    DecisionTree copy = t;
    // Assigning over t replaces all its columns. If the copy shared storage with it, the check on
    // the copy would fail, and t itself must end up with no rare storage left.
    t = one_leaf_tree();
    EXPECT_TRUE(c.reads_back(copy)) << c.column;
    EXPECT_TRUE(stored_rare_columns(t).empty()) << c.column;
  }
}

// Storage follows writes, not values: writing a default back leaves the column stored until
// compact() looks at the contents.
TEST(TreeLayout, WritingTheDefaultBackDropsTheStorageOnCompact) {
  DecisionTree t = one_leaf_tree();
  t.is_cat_split[0] = true;
  t.edit_terms().ramp_slopes = {0.5};
  t.is_cat_split[0] = false;
  // With the slopes cleared and ramp_k never changed, the record equals the default one again,
  // which is what lets compact() drop it.
  t.edit_terms().ramp_slopes.clear();
  EXPECT_EQ(stored_rare_columns(t), (std::vector<std::string>{"is_cat_split", "leaf terms"}));
  t.compact();
  EXPECT_TRUE(stored_rare_columns(t).empty());
  // After compacting, the text gives no hint that the columns were ever written.
  EXPECT_EQ(value_text(t), value_text(one_leaf_tree()));
}

TEST(TreeLayout, LargerTreesRoundTripByteForByte) {
  TreeBuilder b = TreeBuilder::with_capacity(16);
  b.push_leaf();
  b.apply_split(0, 2, 5, false, false, 0.5, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, false,
                {});
  // Splitting node 0 adds nodes 1 and 2, and splitting node 1 adds 3 and 4, which makes five
  // nodes. This second split is categorical, with bits 0, 1 and 3 set in its mask.
  b.apply_split(1, 3, 0, true, false, 0.25, 0.0f, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, true,
                {0b1011});
  for (std::size_t i = 0; i < b.n_nodes(); ++i) {
    // Most of these values have no short decimal form. Node 3 gets 0.1 * 3 - 0.2, which is
    // 0.10000000000000003 in doubles, so rounded digits in the text would change the value.
    b.values[i] = 0.1 * double(i) - 0.2;
    b.node_h_sum[i] = 1.0 + double(i);
    b.node_count[i] = static_cast<std::uint32_t>(10 * i);
  }
  const DecisionTree plain = DecisionTree::from_builder(std::move(b));
  // A deep copy, so the terms added below leave plain without any and the loop covers both forms.
  DecisionTree with_terms = plain;
  // Two features for each node and one slope, so 10 and 5 entries for this tree.
  with_terms.edit_terms().leaf_pair_features.assign(2 * plain.n_nodes(), NO_FEATURE);
  with_terms.edit_terms().leaf_pair_slopes.assign(plain.n_nodes(), 0.0);
  with_terms.edit_terms().leaf_pair_slopes[3] = -0.0;  // kept as written, sign and all
  for (const DecisionTree* t : std::vector<const DecisionTree*>{&plain, &with_terms}) {
    const std::string text = value_text(*t);
    const DecisionTree loaded = read_tree(text);
    // Since -0.0 == 0.0 holds, comparing fields would miss a sign dropped on loading. Comparing
    // the text does not depend on that equality.
    EXPECT_EQ(value_text(loaded), text);
    EXPECT_EQ(loaded.holds_terms(), t->holds_terms());
    EXPECT_TRUE(loaded.values.on_heap());  // five doubles do not fit in place
    // The capacity equals the node count, so the loaded column carries no spare room.
    EXPECT_EQ(loaded.values.capacity(), 5u);
  }
}

}  // namespace
}  // namespace tarvolt
