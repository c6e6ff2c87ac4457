// Flat tree copies and the block kernels built on them, against the one-row walkers:
// leaves in both code layouts, every node-test corner, the trees a copy must refuse,
// prediction's block kernel against score_row, and the margin updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "predict/predict.hpp"
#include "tree/flat_tree.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tree_test;

constexpr std::size_t N_ROWS = 1500;  // not a multiple of the block size
constexpr std::size_t N_NUMERIC = 5;
constexpr std::size_t WIDTH = N_NUMERIC + 1;

// Raw rows with missing values; the categorical last column keeps 8 of its 20
// categories, so the other-categories code occurs.
struct Matrix {
  std::vector<double> raw = random_raw_rows(N_ROWS, N_NUMERIC, 3);
  BinnedData binned = BinnedData::build(raw, N_ROWS, WIDTH, 24,
                                        {false, false, false, false, false, true}, 8);
  std::vector<std::uint16_t> row_major = transpose(binned);
};

const Matrix& matrix() {
  static const Matrix m;
  return m;
}

// Values that name their node, so equal values mean the same leaf.
DecisionTree with_unique_values(DecisionTree t) {
  for (std::size_t v = 0; v < t.values.size(); ++v) t.values[v] = double(v) + 0.25;
  return t;
}

// A lopsided tree: every split sends its right side on to the next split, `length`
// times, with random numeric and bitset tests.
DecisionTree chain_tree(const BinnedData& b, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  TreeBuilder tb = TreeBuilder::with_capacity(2 * length + 1);
  std::uint32_t node = tb.push_leaf();
  for (std::size_t k = 0; k < length; ++k) {
    const std::size_t f = rng() % b.n_features;
    SplitCandidate c = SplitCandidate::empty(f);
    c.gain = 1.0;
    c.missing_goes_left = rng() % 2 == 0;
    if (b.is_categorical[f]) {
      c.is_cat_split = true;
      c.cat_left_mask = {rng() & 0x1FF};
    } else {
      c.split_bin = static_cast<std::uint16_t>(rng() % b.bin_edges[f].size());
    }
    node = tb.apply_split_candidate(node, std::move(c), 0.0).second;
  }
  return DecisionTree::from_builder(std::move(tb));
}

std::vector<DecisionTree> mixed_plain_trees(const BinnedData& b) {
  std::vector<DecisionTree> trees;
  for (std::uint64_t seed = 1; seed <= 16; ++seed)
    trees.push_back(random_plain_tree(b, seed, 1 + int(seed % 5) * 3, seed % 4 != 0));
  trees.push_back(chain_tree(b, 30, 5));
  trees.push_back(chain_tree(b, 3, 6));
  TreeBuilder leaf = TreeBuilder::with_capacity(1);
  leaf.push_leaf();
  trees.push_back(DecisionTree::from_builder(std::move(leaf)));
  for (DecisionTree& t : trees) t = with_unique_values(std::move(t));
  return trees;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FlatTree, LeavesMatchTheOneRowWalkInBothLayouts) {
  const Matrix& mx = matrix();
  const BinnedData& b = mx.binned;
  const std::vector<DecisionTree> trees = mixed_plain_trees(b);
  FlatForest forest;
  forest.width = WIDTH;
  bool level_walk = false, row_walk = false, padded = false, padded_short_leaf = false;
  for (const DecisionTree& t : trees) {
    const std::optional<std::uint32_t> i = append_flat_tree(forest, t);
    ASSERT_TRUE(i.has_value());
    const FlatTree& ft = forest.trees[*i];
    if (ft.heap_tests != FlatTree::NO_HEAP) {
      padded = true;
      padded_short_leaf |= t.n_nodes() + 1 < (std::size_t{2} << ft.depth);
    } else {
      (ft.level_walk ? level_walk : row_walk) = true;
    }
  }
  // Every walk is exercised: padded complete trees (with leaves above the last level),
  // the level walk without padding and the row walk.
  ASSERT_TRUE(level_walk && row_walk && padded && padded_short_leaf);

  // Whole blocks, a short last block, and a block starting off the block grid.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t first = 0; first < N_ROWS; first += FLAT_BLOCK)
    blocks.push_back({first, std::min(FLAT_BLOCK, N_ROWS - first)});
  blocks.push_back({5, 77});
  std::uint32_t by_rows[FLAT_BLOCK], by_features[FLAT_BLOCK];
  for (std::uint32_t t = 0; t < trees.size(); ++t) {
    for (const auto& [first, n] : blocks) {
      flat_leaves_row_major(forest, t, mx.row_major, first, n, by_rows);
      flat_leaves_strided(forest, t, b.bin_indices, N_ROWS, first, n, by_features);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = first + i;
        SCOPED_TRACE("tree " + std::to_string(t) + " row " + std::to_string(r));
        ASSERT_EQ(forest.source[by_rows[i]], leaf_index_binned(trees[t], b, r));
        ASSERT_EQ(by_features[i], by_rows[i]);
        ASSERT_TRUE(same_bits(forest.values[by_rows[i]],
                              leaf_value_row_major_fast(trees[t], mx.row_major, WIDTH, r)));
        ASSERT_TRUE(same_bits(forest.values[by_rows[i]],
                              leaf_value_strided_simple(trees[t], b.bin_indices, N_ROWS, r)));
      }
    }
  }
  // Rows or trees outside what the call may read are broken invariants.
  EXPECT_THROW(flat_leaves_row_major(forest, 0, mx.row_major, N_ROWS - 2, 3, by_rows),
               InternalError);
  EXPECT_THROW(flat_leaves_strided(forest, 0, b.bin_indices, N_ROWS, N_ROWS - 2, 3, by_rows),
               InternalError);
  EXPECT_THROW(flat_leaves_row_major(forest, std::uint32_t(trees.size()), mx.row_major, 0, 1,
                                     by_rows),
               InternalError);
}

struct NodeCase {
  std::string name;
  bool bitset;
  std::uint16_t split_bin;
  std::vector<std::uint64_t> mask;
};

// Every code (MISSING_BIN included) through one node of each kind and corner, with
// either missing side.
TEST(FlatTree, EveryCodeTakesTheSameSideAsThePlainNodeTest) {
  constexpr std::size_t N_CODES = 65536;
  // One code past the last row, so the wide-gather walks serve every block, the one
  // holding MISSING_BIN too.
  std::vector<std::uint16_t> codes(N_CODES + 1);
  for (std::size_t c = 0; c < N_CODES; ++c) codes[c] = static_cast<std::uint16_t>(c);
  const std::vector<NodeCase> cases = {
      {"numeric_lowest", false, 0, {}},
      {"numeric_below_missing", false, 0xFFFE, {}},
      {"numeric_every_code_left", false, 0xFFFF, {}},
      {"bitset_empty_mask", true, 0, {}},
      {"bitset_one_word", true, 0, {0x8000000000000005ull}},
      {"bitset_beyond_the_code_range", true, 0, std::vector<std::uint64_t>(1100, ~0ull)},
      {"bitset_alternating_words", true, 0, std::vector<std::uint64_t>(700, 0xF0F0F0F0F0F0F0F0ull)},
  };
  for (const NodeCase& nc : cases) {
    for (const bool missing_left : {false, true}) {
      SCOPED_TRACE(nc.name + (missing_left ? " missing left" : " missing right"));
      SplitCandidate c = numeric_split(0, nc.split_bin, missing_left);
      if (nc.bitset) {
        c.is_cat_split = true;
        c.cat_left_mask = nc.mask;
      }
      const DecisionTree t = stump(std::move(c));
      FlatForest forest;
      forest.width = 1;
      ASSERT_TRUE(append_flat_tree(forest, t).has_value());
      std::uint32_t leaves[FLAT_BLOCK];
      for (std::size_t first = 0; first < N_CODES; first += FLAT_BLOCK) {
        flat_leaves_row_major(forest, 0, codes, first, FLAT_BLOCK, leaves);
        for (std::size_t i = 0; i < FLAT_BLOCK; ++i)
          ASSERT_EQ(forest.values[leaves[i]],
                    leaf_value_row_major_fast(t, codes, 1, first + i))
              << "code " << first + i;
      }
    }
  }
}

struct RefusalCase {
  std::string name;
  std::function<void(DecisionTree&)> damage;
};

// A tree the flat walk could not reproduce exactly is refused and leaves the forest as
// it was; callers then run the one-row walk, which fails (or routes) as it always did.
TEST(FlatTree, RefusesTreesItCannotCopyExactly) {
  // Root 0 splits into 1 and 2, node 1 into 3 and 4, node 2 into 5 and 6.
  TreeBuilder tb = TreeBuilder::with_capacity(7);
  tb.push_leaf();
  tb.apply_split_candidate(0, numeric_split(0, 2, true), 0.0);
  tb.apply_split_candidate(1, numeric_split(1, 3, false), 0.0);
  SplitCandidate bitset = numeric_split(WIDTH - 1, 0, true);
  bitset.is_cat_split = true;
  bitset.cat_left_mask = {0x35};
  tb.apply_split_candidate(2, std::move(bitset), 0.0);
  const DecisionTree base = DecisionTree::from_builder(std::move(tb));
  ASSERT_EQ(base.n_nodes(), 7u);
  ASSERT_EQ(base.left_children[2], 5u);
  const std::vector<RefusalCase> cases = {
      {"no_nodes", [](DecisionTree& t) { t = DecisionTree{}; }},
      {"child_beyond_the_tree", [](DecisionTree& t) { t.right_children[0] = 1000; }},
      {"both_children_one_node", [](DecisionTree& t) { t.right_children[0] = 1; }},
      {"cycle_to_the_root", [](DecisionTree& t) { t.left_children[2] = 0; }},
      // Still a walkable tree for the one-row walk, but the copy would need node 3 twice.
      {"node_with_two_parents", [](DecisionTree& t) { t.left_children[2] = 3; }},
      {"feature_beyond_the_width", [](DecisionTree& t) { t.split_features[0] = WIDTH; }},
      {"short_value_column", [](DecisionTree& t) { t.values.pop_back(); }},
      {"short_mask_column", [](DecisionTree& t) { t.cat_left_masks.pop_back(); }},
      {"score_split", [](DecisionTree& t) { t.split_features[0] = SCORE_FEATURE; }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlatForest forest;
    forest.width = WIDTH;
    ASSERT_TRUE(append_flat_tree(forest, base).has_value());
    const FlatForest before = forest;
    DecisionTree t = base;
    c.damage(t);
    EXPECT_FALSE(append_flat_tree(forest, t).has_value());
    EXPECT_EQ(forest.nodes.size(), before.nodes.size());
    EXPECT_EQ(forest.values, before.values);
    EXPECT_EQ(forest.source, before.source);
    EXPECT_EQ(forest.masks, before.masks);
    EXPECT_EQ(forest.trees.size(), before.trees.size());
  }
}

// A model over the matrix with the given trees.
TarvoltModel model_of(std::vector<DecisionTree> trees, const std::string& task) {
  TarvoltModel m = make_default_model();
  m.task = task;
  m.learning_rate = 0.3;
  m.base_score = -0.125;
  m.cat_features = {false, false, false, false, false, true};
  m.trees = std::move(trees);
  m.n_features = WIDTH;
  m.binned = matrix().binned;
  return m;
}

std::vector<double> rows_one_by_one(const PredictContext& c) {
  const std::size_t k = predict_outputs_per_row(*c.model);
  std::vector<double> out(c.n_rows * k);
  for (std::size_t r = 0; r < c.n_rows; ++r) {
    if (c.model->task == "multiclass")
      score_row_multiclass(c, r, std::span<double>(out).subspan(r * k, k));
    else
      out[r] = score_row(c, r);
  }
  return out;
}

// predict_rows walks plain trees flat a block at a time; score_row and
// score_row_multiclass walk one row through each tree's own evaluator. They must agree
// bit for bit with flat and ordinary trees mixed, on both code layouts, for every task
// kind, with any thread count.
// Raw rows walked against the thresholds reach the leaves their codes reach: fresh
// values, every edge itself, the values next to it, signed zeros, infinities and NaN.
TEST(FlatTree, RawThresholdsTakeTheSideOfTheCodedValue) {
  const Matrix& mx = matrix();
  const BinnedData& b = mx.binned;
  FlatForest forest;
  forest.width = WIDTH;
  for (std::uint64_t seed = 1; seed <= 12; ++seed)
    ASSERT_TRUE(append_flat_tree(forest, random_plain_tree(b, seed, 1 + int(seed % 4) * 2, false)));
  // A lopsided numeric chain, so both walk orders run.
  TreeBuilder tb = TreeBuilder::with_capacity(81);
  std::uint32_t node = tb.push_leaf();
  for (std::size_t k = 0; k < 40; ++k) {
    SplitCandidate c = SplitCandidate::empty(k % N_NUMERIC);
    c.gain = 1.0;
    c.missing_goes_left = k % 3 == 0;
    // Every split bin, the last (which keeps every value left) included.
    c.split_bin = static_cast<std::uint16_t>(k % b.bin_edges[k % N_NUMERIC].size());
    node = tb.apply_split_candidate(node, std::move(c), 0.0).second;
  }
  ASSERT_TRUE(append_flat_tree(forest, DecisionTree::from_builder(std::move(tb))));
  const std::optional<std::vector<double>> thr = flat_thresholds(forest, b);
  ASSERT_TRUE(thr.has_value());

  std::vector<double> x = mx.raw;
  const double inf = std::numeric_limits<double>::infinity();
  std::size_t r = 0;
  for (std::size_t f = 0; f < N_NUMERIC; ++f)
    for (const double e : b.bin_edges[f])
      for (const double v : {e, std::nextafter(e, -inf), std::nextafter(e, inf)})
        x[(r++ % N_ROWS) * WIDTH + f] = v;
  for (const double v : {0.0, -0.0, inf, -inf, NaN})
    for (std::size_t f = 0; f < N_NUMERIC; ++f) x[(r++ % N_ROWS) * WIDTH + f] = v;
  const std::vector<std::uint16_t> codes = bin_rows_row_major(
      x, N_ROWS, WIDTH, b.bin_edges, b.is_categorical, b.other_category_rows);
  std::uint32_t raw[FLAT_BLOCK], coded[FLAT_BLOCK];
  for (std::uint32_t t = 0; t < forest.trees.size(); ++t) {
    for (std::size_t first = 0; first < N_ROWS; first += FLAT_BLOCK) {
      const std::size_t n = std::min(FLAT_BLOCK, N_ROWS - first);
      flat_leaves_raw(forest, t, *thr, x, first, n, raw);
      flat_leaves_row_major(forest, t, codes, first, n, coded);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(raw[i], coded[i]) << "tree " << t << " row " << first + i;
    }
  }
  EXPECT_THROW(flat_leaves_raw(forest, 0, *thr, x, N_ROWS - 2, 3, raw), InternalError);
  EXPECT_THROW(flat_leaves_raw(forest, 0, std::span<const double>(*thr).first(1), x, 0, 1, raw),
               InternalError);
}

// Trees or bins whose coding is not a plain threshold get none.
TEST(FlatTree, ThresholdsOnlyForPlainNumericTests) {
  const BinnedData& b = matrix().binned;
  auto thresholds_of = [](const DecisionTree& t, const BinnedData& bins) {
    FlatForest forest;
    forest.width = WIDTH;
    EXPECT_TRUE(append_flat_tree(forest, t).has_value());
    return flat_thresholds(forest, bins).has_value();
  };
  const DecisionTree numeric = random_plain_tree(b, 9, 4, false);
  EXPECT_TRUE(thresholds_of(numeric, b));
  // A split on the categorical column.
  EXPECT_FALSE(thresholds_of(chain_tree(b, 30, 5), b));
  BinnedData unsorted = b;
  BinnedData nan_edge = b;
  for (std::size_t f = 0; f < N_NUMERIC; ++f) {
    std::swap(unsorted.bin_edges[f][0], unsorted.bin_edges[f][1]);
    nan_edge.bin_edges[f][1] = NaN;
  }
  EXPECT_FALSE(thresholds_of(numeric, unsorted));
  EXPECT_FALSE(thresholds_of(numeric, nan_edge));
  // A single leaf tests nothing: it walks raw rows too.
  TreeBuilder leaf = TreeBuilder::with_capacity(1);
  leaf.push_leaf();
  EXPECT_TRUE(thresholds_of(DecisionTree::from_builder(std::move(leaf)), b));
}

TEST(FlatPredict, BlockKernelEqualsTheRowKernel) {
  const Matrix& mx = matrix();
  std::vector<DecisionTree> trees = mixed_plain_trees(mx.binned);
  // Leaf terms keep a tree row-major ready but not plain: the linear evaluator runs.
  DecisionTree terms = random_plain_tree(mx.binned, 77, 5, true);
  terms.edit_terms().ramp_k = 1;
  terms.edit_terms().ramp_features.assign(terms.n_nodes(), 2);
  terms.edit_terms().ramp_slopes.assign(terms.n_nodes(), 0.0625);
  trees.insert(trees.begin() + 3, terms);
  // Repeated values across trees make the sums depend on the order of addition.
  trees.push_back(random_plain_tree(mx.binned, 3, 6, true));
  trees.push_back(random_plain_tree(mx.binned, 3, 6, true));

  struct Variant {
    std::string name;
    std::function<void(TarvoltModel&)> set;
  };
  const std::vector<Variant> variants = {
      {"regression", [](TarvoltModel&) {}},
      {"dart_weights", [](TarvoltModel& m) { m.dart_tree_weights = {0.5, 2.0, 1.0 / 3.0}; }},
      {"binary_offsets",
       [](TarvoltModel& m) {
         m.task = "binary";
         m.cat_offset_maps.resize(WIDTH);
         m.cat_offset_maps[WIDTH - 1][3] = 0.75;
       }},
      {"poisson", [](TarvoltModel& m) { m.task = "poisson"; }},
      {"lookup_forces_feature_major",
       [](TarvoltModel& m) {
         DecisionTree& t = m.trees[5];
         for (std::size_t v = 0; v < t.n_nodes(); ++v)
           if (t.split_features[v] == NO_FEATURE) {
             t.cat_lookups[v] = CatLookup{.feature = WIDTH - 1, .bin_values = {0.5, -1.0, 2.0}};
             break;
           }
         m.cat_lookup_smooth = 0.5;
       }},
      {"multiclass",
       [](TarvoltModel& m) {
         m.task = "multiclass";
         m.n_classes = 3;
         m.multiclass_trees_per_class = 2;
         m.multiclass_tree_lr_scale = 0.5;
         m.class_base_scores = {0.1, -0.2, 0.3};
         m.dart_tree_weights = {1.5, 0.25};
       }},
      {"multiclass_averaging",
       [](TarvoltModel& m) {
         m.task = "multiclass";
         m.n_classes = 2;
         m.multiclass_trees_per_class = 3;
         m.prob_avg = true;
         for (DecisionTree& t : m.trees)
           for (double& v : t.values) v = std::fabs(v) / 64.0;
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    TarvoltModel m = model_of(trees, "regression");
    v.set(m);
    const PredictContext c = make_predict_context(m, mx.raw, N_ROWS, WIDTH, std::nullopt);
    EXPECT_EQ(c.route, v.name == "lookup_forces_feature_major"
                           ? PredictRoute::feature_major_codes
                           : PredictRoute::row_major_codes);
    const std::vector<double> expected = rows_one_by_one(c);
    for (const std::size_t threads : {1, 8}) {
      par::Pool pool(threads);
      EXPECT_TRUE(fit_test::same_bits(pool.install([&] { return predict_rows(c); }), expected))
          << threads << " threads";
    }
  }
  // With init_score and a tree limit (the truncated form), too.
  TarvoltModel m = model_of(trees, "regression");
  std::vector<double> init(N_ROWS);
  for (std::size_t r = 0; r < N_ROWS; ++r) init[r] = std::cos(double(r));
  PredictOptions limited;
  limited.tree_limit = 7;
  const PredictContext c =
      make_predict_context(m, mx.raw, N_ROWS, WIDTH, std::span<const double>(init), limited);
  EXPECT_TRUE(fit_test::same_bits(predict_rows(c), rows_one_by_one(c)));
}

// The model's plan (its trees' classes and flat copies, made once) serves a call as
// the call's own would: the same scores, bit for bit, through codes and through raw
// thresholds, for whole blocks, single rows and a truncated call (which takes none).
TEST(FlatPredict, APlanGivesTheCallsOwnScores) {
  const Matrix& mx = matrix();
  std::vector<DecisionTree> mixed = mixed_plain_trees(mx.binned);
  std::vector<DecisionTree> numeric;
  for (std::uint64_t seed = 1; seed <= 3; ++seed)
    numeric.push_back(with_unique_values(random_plain_tree(mx.binned, seed, 1, false)));
  struct Case {
    std::string name;
    std::vector<DecisionTree> trees;
    bool raw = false;  // walked against thresholds
  };
  // Three one-level trees test fewer values than a row has columns: they walk raw.
  const std::vector<Case> cases = {{"mixed trees", mixed, false},
                                   {"shallow numeric trees", numeric, true}};
  for (const Case& k : cases) {
    for (const std::string task : {"regression", "binary", "poisson"}) {
      SCOPED_TRACE(k.name + " " + task);
      TarvoltModel m = model_of(k.trees, task);
      const PredictPlan plan = make_predict_plan(m);
      ASSERT_EQ(plan.n_trees, k.trees.size());
      const PredictContext own = make_predict_context(m, mx.raw, N_ROWS, WIDTH, std::nullopt);
      const PredictContext planned =
          make_predict_context(m, mx.raw, N_ROWS, WIDTH, std::nullopt, {}, &plan);
      EXPECT_EQ(planned.threshold_walk, k.raw);
      EXPECT_EQ(planned.route, k.raw ? PredictRoute::raw_rows : PredictRoute::row_major_codes);
      // Every tree is flat: a coded call codes each block as it walks it, never the whole.
      EXPECT_EQ(planned.block_coder.has_value(), !k.raw);
      EXPECT_TRUE(planned.codes.empty());
      const std::vector<double> expected = predict_rows(own);
      EXPECT_TRUE(fit_test::same_bits(rows_one_by_one(own), expected));
      // One-by-one on the planned context runs the raw evaluator on a raw route.
      EXPECT_TRUE(fit_test::same_bits(rows_one_by_one(planned), expected));
      for (const std::size_t threads : {1, 8}) {
        par::Pool pool(threads);
        EXPECT_TRUE(fit_test::same_bits(pool.install([&] { return predict_rows(planned); }),
                                        expected));
      }
      for (const std::size_t r : {std::size_t{0}, std::size_t{777}, N_ROWS - 1}) {
        const std::span<const double> row(mx.raw.data() + r * WIDTH, WIDTH);
        EXPECT_TRUE(fit_test::same_bits(predict_core(m, row, 1, WIDTH, std::nullopt, &plan),
                                        {expected[r]}));
      }
      PredictOptions limited;
      limited.tree_limit = 2;
      EXPECT_EQ(make_predict_context(m, mx.raw, N_ROWS, WIDTH, std::nullopt, limited, &plan).plan,
                nullptr);
    }
  }
}

// The per-tree classes a call builds decide which trees are walked flat; they must be
// exactly the plain and row-major-ready definitions for every kind of tree.
TEST(FlatPredict, TreeClassesFollowTheirDefinitions) {
  const BinnedData& b = matrix().binned;
  const DecisionTree numeric = random_plain_tree(b, 4, 4, false);
  ASSERT_TRUE(std::find(numeric.is_cat_split.begin(), numeric.is_cat_split.end(), true) ==
              numeric.is_cat_split.end());
  const std::size_t n = numeric.n_nodes();
  struct Kind {
    std::string name;
    std::function<void(DecisionTree&)> make;
    bool row_major_ready;
  };
  const std::vector<Kind> kinds = {
      {"numeric", [](DecisionTree&) {}, true},
      {"bitset", [&](DecisionTree& t) { t = random_plain_tree(b, 4, 4, true); }, true},
      {"oblique_flag", [](DecisionTree& t) { t.is_oblique_split.back() = true; }, false},
      {"oblique_feature", [](DecisionTree& t) { t.oblique_features.back() = 1; }, false},
      {"categorical_pair", [](DecisionTree& t) { t.cat_pair_feat2.back() = 2; }, false},
      {"score_split", [](DecisionTree& t) { t.split_features[0] = SCORE_FEATURE; }, false},
      {"lookup", [](DecisionTree& t) { t.cat_lookups.back() = CatLookup{}; }, false},
      {"ramp_terms", [&](DecisionTree& t) { t.edit_terms().ramp_slopes.assign(n, 0.5); }, true},
      {"pair_terms", [&](DecisionTree& t) { t.edit_terms().leaf_pair_slopes.assign(n, 0.5); }, true},
      {"quad_terms", [&](DecisionTree& t) { t.edit_terms().quad_slopes.assign(n, 0.5); }, true},
  };
  std::vector<DecisionTree> trees;
  for (const Kind& k : kinds) {
    trees.push_back(numeric);
    k.make(trees.back());
  }
  const TarvoltModel m = model_of(trees, "regression");
  const PredictContext c = make_predict_context(m, matrix().raw, N_ROWS, WIDTH, std::nullopt);
  for (std::size_t t = 0; t < kinds.size(); ++t) {
    SCOPED_TRACE(kinds[t].name);
    const bool has_bitset = std::find(trees[t].is_cat_split.begin(), trees[t].is_cat_split.end(),
                                      true) != trees[t].is_cat_split.end();
    EXPECT_EQ(c.plain[t] != 0, is_plain_tree(trees[t]));
    EXPECT_EQ(c.plain_numeric[t] != 0, is_plain_tree(trees[t]) && !has_bitset);
    EXPECT_EQ(c.row_major_ready[t] != 0, kinds[t].row_major_ready);
    EXPECT_EQ(c.score_split[t] != 0, has_score_splits(trees[t]));
  }
  EXPECT_EQ(c.route, PredictRoute::feature_major_codes);
}

// A damaged tree is left to its own evaluator, which still fails on the rows that
// reach the damage.
TEST(FlatPredict, DamagedTreesStillFail) {
  const Matrix& mx = matrix();
  std::vector<DecisionTree> trees = mixed_plain_trees(mx.binned);
  trees[2].left_children[0] = 100000;
  const TarvoltModel m = model_of(trees, "regression");
  EXPECT_THROW(predict_core(m, mx.raw, N_ROWS, WIDTH, std::nullopt), InternalError);
}

// Updates that walk plain trees flat, against the one-row evaluators, including a
// -0.0 leaf value on a -0.0 margin (where adding the plain tree's 0.0 leaf-term sum
// changes the sign, as the strided and full-rule evaluators do).
TEST(FlatMargins, UpdatesMatchTheOneRowEvaluators) {
  const BinnedData& b = matrix().binned;
  std::vector<DecisionTree> trees = mixed_plain_trees(b);
  DecisionTree zero = stump(numeric_split(0, 3, true));
  zero.values = {-0.0, -0.0, -0.0};
  trees.push_back(zero);
  const double rate = 0.375;
  std::vector<double> start(N_ROWS);
  for (std::size_t r = 0; r < N_ROWS; ++r) start[r] = r % 5 == 0 ? -0.0 : std::sin(double(r));
  for (const DecisionTree& t : trees) {
    std::vector<double> full = start, strided = start, expect_full = start,
                        expect_strided = start;
    for (std::size_t r = 0; r < N_ROWS; ++r) {
      expect_full[r] = t.values[leaf_index_binned(t, b, r)] * rate + expect_full[r];
      expect_strided[r] =
          leaf_value_strided(t, b.bin_indices, N_ROWS, r, {}) * rate + expect_strided[r];
    }
    add_tree_to_margin(t, b, full, rate);
    add_tree_to_margin_strided(t, b.bin_indices, N_ROWS, strided, rate, {});
    EXPECT_TRUE(fit_test::same_bits(full, expect_full));
    EXPECT_TRUE(fit_test::same_bits(strided, expect_strided));

    std::vector<std::uint32_t> ids(N_ROWS);
    collect_leaf_ids(t, b, ids);
    for (std::size_t r = 0; r < N_ROWS; ++r) ASSERT_EQ(ids[r], leaf_index_binned(t, b, r));
  }
  std::vector<double> expect_rec(N_ROWS, -0.0);
  for (std::size_t r = 0; r < N_ROWS; ++r)
    for (const DecisionTree& t : trees)
      expect_rec[r] = expect_rec[r] + leaf_value_binned(t, b, r) * rate;
  EXPECT_TRUE(fit_test::same_bits(recompute_margin_from_trees(trees, b, -0.0, rate, N_ROWS),
                                  expect_rec));
  // The -0.0 tree alone on a -0.0 start: (-0.0 + 0.0) * rate gives +0.0.
  const std::vector<double> zeros =
      recompute_margin_from_trees(std::span<const DecisionTree>(&zero, 1), b, -0.0, rate, N_ROWS);
  for (const double v : zeros) ASSERT_FALSE(std::signbit(v));
}

}  // namespace
