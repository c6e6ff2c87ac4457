// The leaf-model search: order of stages, the shape, single-feature and coarse
// numeric stages, and the categorical pair and tuple stages.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "lookup_test_util.hpp"
#include "platform/parallel.hpp"
#include "search/lookup_search.hpp"
#include "search/lookup_stages.hpp"
#include "tree/predict_binned.hpp"

namespace {

using namespace tarvolt;
using lookup_test::lookup_matrix;
using lookup_test::MISS;

// The search settings besides the node's matrix and gradients.
struct Settings {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double strength = 0.0;
  bool adaptive = false;
};

struct Node {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint32_t> rows;
  double g() const { return split_test::sum_of(grad, rows); }
  double h() const { return split_test::sum_of(hess, rows); }
  LeafModelChoice search(const Settings& s, const LookupShape* shape = nullptr,
                         const CatTupleSettings* tuple = nullptr, double a = 0.0) const {
    const LeafModelSearchParams p{.binned = &binned,
                                  .grad = grad,
                                  .hess = hess,
                                  .lambda = s.lambda,
                                  .gamma = s.gamma,
                                  .min_child_weight = s.min_child_weight,
                                  .strength = s.strength,
                                  .adaptive = s.adaptive};
    return cat_lookup_search(p, {rows, g(), h()}, a, shape, tuple);
  }
};

const CatLookup* lookup_of(const LeafModelChoice& c) {
  const auto* l = std::get_if<LookupLeafModel>(&c);
  return l ? &l->lookup : nullptr;
}

// Two categorical features of 4 kept categories (5 buckets); feature 0 separates the
// gradients exactly, feature 1 is noise.
Node separable_categorical(std::size_t n) {
  Node node;
  std::vector<std::uint16_t> f0(n), f1(n);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<std::uint16_t>(r % 4);
    f1[r] = static_cast<std::uint16_t>((r / 4) % 4);
    node.grad.push_back(f0[r] < 2 ? -1.0 : 1.0);
  }
  node.binned = lookup_matrix({f0, f1}, {5, 5}, {true, true});
  node.hess.assign(n, 1.0);
  node.rows = split_test::all_rows(n);
  return node;
}

TEST(LeafModelSearch, WithoutStrengthNoTableIsChosenEvenWhenOneSeparatesTheRows) {
  const Node node = separable_categorical(40);
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(node.search({1.0, 0.0, 1.0, 0.0, false})));
  EXPECT_TRUE(std::holds_alternative<NoLeafModel>(node.search({1.0, 0.0, 1.0, -2.0, false})));
  const LeafModelChoice with = node.search({1.0, 0.0, 1.0, 2.0, false});
  ASSERT_NE(lookup_of(with), nullptr);
  EXPECT_EQ(lookup_of(with)->feature, 0u);
  EXPECT_GT(*leaf_model_gain(with), 0.0);
}

TEST(LeafModelSearch, FixedStrengthFitsTheSingleTableWithExactlyS) {
  const Node node = separable_categorical(40);
  const double s = 3.0, a = 0.25;
  const CatLookup* t = nullptr;
  const LeafModelChoice fixed = node.search({1.0, 0.0, 1.0, s, false}, nullptr, nullptr, a);
  ASSERT_NE(t = lookup_of(fixed), nullptr);
  // Bucket 0 holds 10 rows of gradient -1.
  EXPECT_DOUBLE_EQ(t->bin_values[0], (a * s - 10.0 * -10.0 / 11.0) / (s + 10.0));
  EXPECT_EQ(t->bin_values[4], a);  // the empty other-categories bucket
  EXPECT_EQ(t->default_value, a);
  const LeafModelChoice adaptive = node.search({1.0, 0.0, 1.0, s, true}, nullptr, nullptr, a);
  ASSERT_NE(lookup_of(adaptive), nullptr);
  EXPECT_NE(lookup_of(adaptive)->bin_values[0], t->bin_values[0]);
}

// One numeric feature of 256 bins: 3 rows at code 0 (gradient -1), 2 at code 255
// (+1), the rest missing. Five present rows are too few for any ramp, so only the
// coarse table can answer.
Node coarse_only(std::size_t n) {
  Node node;
  std::vector<std::uint16_t> codes(n, MISS);
  node.grad.assign(n, 0.0);
  for (std::size_t r = 0; r < 5; ++r) {
    codes[r] = r < 3 ? 0 : 255;
    node.grad[r] = r < 3 ? -1.0 : 1.0;
  }
  node.binned = lookup_matrix({codes}, {256}, {false});
  node.hess.assign(n, 1.0);
  node.rows = split_test::all_rows(n);
  return node;
}

struct CoarseCase {
  std::size_t rows;
  std::uint64_t buckets;
};

class CoarseBuckets : public testing::TestWithParam<CoarseCase> {};

TEST_P(CoarseBuckets, FollowTheNodeRowCount) {
  const Node node = coarse_only(GetParam().rows);
  const LeafModelChoice c = node.search({1.0, 0.0, 0.5, 1.0, false}, nullptr, nullptr, 0.5);
  const LeafModelChoice t_choice = c;
  const CatLookup* t = lookup_of(t_choice);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->is_numeric);
  EXPECT_EQ(t->n_coarse_bins, GetParam().buckets);
  ASSERT_EQ(t->bin_values.size(), GetParam().buckets);
  EXPECT_DOUBLE_EQ(t->bin_values.front(), (0.5 * 1.0 - 3.0 * -3.0 / 4.0) / 4.0);
  EXPECT_DOUBLE_EQ(t->bin_values.back(), (0.5 * 1.0 - 2.0 * 2.0 / 3.0) / 3.0);
  for (std::size_t c2 = 1; c2 + 1 < t->bin_values.size(); ++c2) EXPECT_EQ(t->bin_values[c2], 0.5);
  EXPECT_EQ(t->feature2, NO_FEATURE);
  // Every row reads its own coarse cell back through the evaluator's rule.
  EXPECT_EQ(lookup_value_binned(*t, node.binned, 0), t->bin_values.front());
  EXPECT_EQ(lookup_value_binned(*t, node.binned, 4), t->bin_values.back());
  EXPECT_EQ(lookup_value_binned(*t, node.binned, 6), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Table, CoarseBuckets,
                         testing::Values(CoarseCase{8, 2}, CoarseCase{23, 2}, CoarseCase{24, 3},
                                         CoarseCase{31, 3}, CoarseCase{32, 4}, CoarseCase{400, 4}));

TEST(LeafModelSearch, NumericFeatureWithFewCodesFillsOnlyTheFirstCoarseBucket) {
  // 64 codes, 32 rows: 4 coarse buckets of 64 codes each, so every row lands in 0.
  Node node;
  std::vector<std::uint16_t> codes(32);
  for (std::size_t r = 0; r < 32; ++r) {
    codes[r] = static_cast<std::uint16_t>(r * 2);
    node.grad.push_back(r < 16 ? -1.0 : 1.0);
  }
  node.binned = lookup_matrix({codes}, {64}, {false});
  node.hess.assign(32, 1.0);
  node.rows = split_test::all_rows(32);
  const LeafModelChoice c = node.search({1.0, 0.0, 1.0, 1.0, false});
  EXPECT_EQ(lookup_of(c), nullptr);
  // The same rows spread over 256 codes do give a coarse table.
  for (std::size_t r = 0; r < 32; ++r) node.binned.bin_indices.mut()[r] = static_cast<std::uint16_t>(r * 8);
  node.binned.bin_edges[0].resize(256);
  const LeafModelChoice spread = node.search({1.0, 0.0, 1.0, 1.0, false});
  EXPECT_NE(lookup_of(spread), nullptr);
}

TEST(LeafModelSearch, ShapeOnAnUnflaggedFeatureStillLeavesTheNumericStage) {
  Node node = coarse_only(40);
  const LookupShape shape{4, 0, 0, 0, NO_FEATURE, NO_FEATURE};
  const LeafModelChoice t_choice = node.search({1.0, 0.0, 0.5, 1.0, false}, &shape);
  const CatLookup* t = lookup_of(t_choice);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->is_numeric);
}

TEST(LeafModelSearch, ShapeRefitsItsOwnCellsInsteadOfSearching) {
  const Node node = separable_categorical(40);
  // A shape on the noise feature: the search fits it although feature 0 is better.
  const LookupShape single{5, 0, 0, 1, NO_FEATURE, NO_FEATURE};
  const LeafModelChoice c = node.search({1.0, 0.0, 1.0, 1.0, false}, &single);
  // The noise feature's buckets have no signal (every bucket sums to 0): no table.
  EXPECT_EQ(lookup_of(c), nullptr);
  // A strided pair shape: key b0 x 5 + b1 over 25 cells.
  const LookupShape pair{25, 5, 0, 0, 1, NO_FEATURE};
  const LeafModelChoice t_choice = node.search({1.0, 0.0, 1.0, 1.0, false}, &pair);
  const CatLookup* t = lookup_of(t_choice);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bin_values.size(), 25u);
  EXPECT_EQ(t->feature2, 1u);
  EXPECT_EQ(t->pair_stride, 5u);
  for (const std::uint32_t r : node.rows) {
    const double v = lookup_value_binned(*t, node.binned, r);
    EXPECT_EQ(v < 0.0, node.grad[r] > 0.0) << r;
  }
  // A hashed pair shape keys (b0 x 257 + b1) mod n.
  const LookupShape hashed{7, 0, 0, 0, 1, NO_FEATURE};
  const LeafModelChoice th_choice = node.search({1.0, 0.0, 1.0, 1.0, false}, &hashed);
  const CatLookup* th = lookup_of(th_choice);
  if (th != nullptr) {
    EXPECT_EQ(th->bin_values.size(), 7u);
    EXPECT_EQ(th->pair_stride, 0u);
  }
}

TEST(LeafModelSearch, CoarseTableOnTheSamePartitionLosesToTheCategoricalTable) {
  // Feature 0 categorical and feature 1 numeric split the rows identically: the
  // numeric table pays more per cell, so it never replaces the categorical one.
  Node node;
  std::vector<std::uint16_t> cat(40), num(40);
  for (std::size_t r = 0; r < 40; ++r) {
    cat[r] = r < 20 ? 0 : 1;
    num[r] = r < 20 ? 0 : 255;
    node.grad.push_back(r < 20 ? -1.0 : 1.0);
  }
  // The numeric feature has only two present codes far apart: ramps cannot beat a
  // table of two pure cells either, but they compete after the tables.
  node.binned = lookup_matrix({cat, num}, {3, 256}, {true, false});
  node.hess.assign(40, 1.0);
  node.rows = split_test::all_rows(40);
  const LeafModelChoice c = node.search({1.0, 0.0, 1.0, 1.0, false});
  const LeafModelChoice t_choice = c;
  const CatLookup* t = lookup_of(t_choice);
  if (t != nullptr) {
    EXPECT_FALSE(t->is_numeric);
  } else {
    EXPECT_TRUE(std::holds_alternative<RampLeafModel>(c));
  }
}

TEST(LeafModelSearch, SameAnswerOnOneAndEightThreads) {
  // Large enough that features and ramp pairs are scored in parallel.
  Node node;
  const std::size_t n = 30000;
  split_test::Lcg rng(17);
  std::vector<std::vector<std::uint16_t>> codes(8, std::vector<std::uint16_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < 8; ++f) codes[f][r] = static_cast<std::uint16_t>(rng.below(f < 6 ? 64 : 9));
    node.grad.push_back(0.01 * codes[0][r] - 0.02 * codes[1][r] + 0.0003 * codes[2][r] * codes[3][r] +
                        (codes[6][r] % 3 == 0 ? 0.4 : -0.2) + rng.uniform() - 0.5);
    node.hess.push_back(0.5 + rng.uniform());
  }
  node.binned = lookup_matrix(codes, {64, 64, 64, 64, 64, 64, 10, 10},
                              {false, false, false, false, false, false, true, true});
  node.rows = split_test::all_rows(n);
  for (const double s : {0.0, 2.0}) {
    auto run = [&](std::size_t threads) {
      par::Pool pool(threads);
      return pool.install([&] { return node.search({1.0, 0.1, 1.0, s, true}, nullptr, nullptr, 0.1); });
    };
    const LeafModelChoice a = run(1), b = run(8);
    ASSERT_EQ(a.index(), b.index()) << s;
    EXPECT_FALSE(std::holds_alternative<NoLeafModel>(a)) << s;
    EXPECT_EQ(leaf_model_gain(a), leaf_model_gain(b)) << s;
    if (const CatLookup* la = lookup_of(a)) {
      EXPECT_EQ(la->bin_values, lookup_of(b)->bin_values);
      EXPECT_EQ(la->feature, lookup_of(b)->feature);
    }
    if (const auto* ra = std::get_if<RampLeafModel>(&a)) {
      const auto& rb = std::get<RampLeafModel>(b);
      EXPECT_EQ(ra->features, rb.features);
      EXPECT_EQ(ra->slopes, rb.slopes);
      EXPECT_EQ(ra->value, rb.value);
    }
    if (const auto* pa = std::get_if<RampPairLeafModel>(&a)) {
      const auto& pb = std::get<RampPairLeafModel>(b);
      EXPECT_EQ(pa->slopes, pb.slopes);
      EXPECT_EQ(pa->pair_slope, pb.pair_slope);
      EXPECT_EQ(pa->value, pb.value);
    }
  }
}

// --- categorical pairs and tuples ---

// Feature a with na kept buckets and b with nb (other bucket included in the
// counts); the gradient is -1 when both codes are odd, else +0.5, `reps` rows per cell.
Node odd_pair(std::size_t na, std::size_t nb, std::size_t reps) {
  Node node;
  std::vector<std::uint16_t> fa, fb;
  for (std::size_t k = 0; k < reps; ++k)
    for (std::size_t a = 0; a < na; ++a)
      for (std::size_t b = 0; b < nb; ++b) {
        fa.push_back(static_cast<std::uint16_t>(a));
        fb.push_back(static_cast<std::uint16_t>(b));
        node.grad.push_back(a % 2 == 1 && b % 2 == 1 ? -1.0 : 0.5);
      }
  node.binned = lookup_matrix({fa, fb}, {na, nb}, {true, true});
  node.hess.assign(fa.size(), 1.0);
  node.rows = split_test::all_rows(fa.size());
  return node;
}

CatTupleSettings tuples(std::uint64_t hash_bins, std::uint64_t top = 5, double margin = 0.0,
                        std::uint64_t order = 3, std::uint64_t min_leaf = 2) {
  return CatTupleSettings{order, top, hash_bins, min_leaf, margin, true};
}

void expect_rows_read_their_own_cells(const Node& node, const CatLookup& t) {
  for (const std::uint32_t r : node.rows) {
    const double v = lookup_value_binned(t, node.binned, r);
    EXPECT_EQ(v > 0.0, node.grad[r] < 0.0) << "row " << r;
  }
}

TEST(TupleStages, SmallBucketCountsGiveAnExactPairTable) {
  const Node node = odd_pair(5, 7, 4);
  const CatTupleSettings t = tuples(64);
  const LeafModelChoice l_choice = node.search({1.0, 0.0, 1.0, 1.0, false}, nullptr, &t);
  const CatLookup* l = lookup_of(l_choice);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->feature2, NO_FEATURE);
  EXPECT_EQ(l->feature3, NO_FEATURE);
  EXPECT_EQ(l->bin_values.size(), 35u);
  EXPECT_EQ(l->pair_stride, node.binned.cll_n_bins[l->feature2]);
  expect_rows_read_their_own_cells(node, *l);
}

TEST(TupleStages, LargeBucketCountsGiveAHashedPairTable) {
  // The gradient follows the parity of a + b, which the hashed key (a x 257 + b) mod 64
  // = (a + b) mod 64 keeps apart, plus a small main effect of a.
  Node node = odd_pair(20, 30, 1);
  for (std::uint32_t r : node.rows) {
    const std::uint16_t a = node.binned.lookup_bucket(0, r);
    const std::uint16_t b = node.binned.lookup_bucket(1, r);
    node.grad[r] = ((a + b) % 2 == 0 ? -1.0 : 1.0) + (a < 10 ? 0.1 : -0.1);
  }
  const CatTupleSettings t = tuples(64);
  const LeafModelChoice l_choice = node.search({1.0, 0.0, 1.0, 1.0, false}, nullptr, &t);
  const CatLookup* l = lookup_of(l_choice);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->feature2, NO_FEATURE);
  EXPECT_EQ(l->bin_values.size(), 64u);
  EXPECT_EQ(l->pair_stride, 0u);
}

TEST(TupleStages, HashBinsAreClampedTo8Through512) {
  // 20 x 30 = 600 cells: hashed, at most 512 of them.
  const Node wide = odd_pair(20, 30, 1);
  const CatTupleSettings big = tuples(1000);
  const LeafModelChoice l_choice = wide.search({1.0, 0.0, 1.0, 1.0, false}, nullptr, &big);
  const CatLookup* l = lookup_of(l_choice);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bin_values.size(), 512u);
  // 2 x 3 = 6 cells fit the floor of 8, so a setting of 3 still gives the exact pair.
  const Node narrow = odd_pair(2, 3, 20);
  const CatTupleSettings tiny = tuples(3);
  const LeafModelChoice n_choice = narrow.search({1.0, 0.0, 1.0, 1.0, false}, nullptr, &tiny);
  const CatLookup* n = lookup_of(n_choice);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->feature2, NO_FEATURE);
  EXPECT_EQ(n->bin_values.size(), 6u);
  EXPECT_NE(n->pair_stride, 0u);
}

// Three binary categorical features (3 buckets each with the other bucket); the
// gradient is -1 when all three codes are 1, else +1/7: a triple explains every row.
Node triple_node(std::size_t n_rows) {
  Node node;
  std::vector<std::vector<std::uint16_t>> f(3);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t cell = r % 8;
    for (std::size_t j = 0; j < 3; ++j) f[j].push_back(static_cast<std::uint16_t>((cell >> j) & 1));
    node.grad.push_back(cell == 7 ? -1.0 : 1.0 / 7.0);
  }
  node.binned = lookup_matrix(f, {3, 3, 3}, {true, true, true});
  node.hess.assign(n_rows, 1.0);
  node.rows = split_test::all_rows(n_rows);
  return node;
}

TEST(TupleStages, TriplesNeedFortyEightRowsAndThreeRankedFeatures) {
  const Settings p{0.1, 0.0, 1.0, 0.5, false};
  const CatTupleSettings t = tuples(64);
  const LeafModelChoice with_choice = triple_node(48).search(p, nullptr, &t);
  const CatLookup* with = lookup_of(with_choice);
  ASSERT_NE(with, nullptr);
  EXPECT_NE(with->feature3, NO_FEATURE);
  EXPECT_EQ(with->bin_values.size(), 27u);
  EXPECT_EQ(with->pair_stride, 3u);
  EXPECT_EQ(with->triple_stride, 3u);
  const Node n48 = triple_node(48);
  expect_rows_read_their_own_cells(n48, *with);

  const LeafModelChoice few_choice = triple_node(47).search(p, nullptr, &t);
  const CatLookup* few = lookup_of(few_choice);
  EXPECT_TRUE(few == nullptr || few->feature3 == NO_FEATURE);
  // top_features 0 or 1 still combines the two best features, never three.
  const CatTupleSettings two = tuples(64, 1);
  const LeafModelChoice pair_choice = triple_node(48).search(p, nullptr, &two);
  const CatLookup* pair = lookup_of(pair_choice);
  EXPECT_TRUE(pair == nullptr || pair->feature3 == NO_FEATURE);
  const CatTupleSettings order2 = tuples(64, 5, 0.0, 2);
  const LeafModelChoice o2_choice = triple_node(48).search(p, nullptr, &order2);
  const CatLookup* o2 = lookup_of(o2_choice);
  EXPECT_TRUE(o2 == nullptr || o2->feature3 == NO_FEATURE);
}

TEST(TupleStages, StageAPairNeedsTwentyFourRows) {
  // Gradient by the parity of a + b: the hashed key (a x 257 + b) mod 64 = a + b
  // separates it; stage B is off (not enabled), single features carry no signal.
  auto parity = [](std::size_t n) {
    Node node;
    std::vector<std::uint16_t> fa, fb;
    for (std::size_t r = 0; r < n; ++r) {
      fa.push_back(static_cast<std::uint16_t>(r % 2));
      fb.push_back(static_cast<std::uint16_t>((r / 2) % 2));
      node.grad.push_back((fa.back() + fb.back()) % 2 == 0 ? -1.0 : 1.0);
    }
    node.binned = lookup_matrix({fa, fb}, {3, 3}, {true, true});
    node.hess.assign(n, 1.0);
    node.rows = split_test::all_rows(n);
    return node;
  };
  CatTupleSettings t = tuples(64);
  t.enabled = false;
  const Settings p{0.1, 0.0, 1.0, 0.5, false};
  const LeafModelChoice l24_choice = parity(24).search(p, nullptr, &t);
  const CatLookup* l24 = lookup_of(l24_choice);
  ASSERT_NE(l24, nullptr);
  EXPECT_EQ(l24->bin_values.size(), 64u);
  EXPECT_NE(l24->feature2, NO_FEATURE);
  const LeafModelChoice l23_choice = parity(23).search(p, nullptr, &t);
  const CatLookup* l23 = lookup_of(l23_choice);
  EXPECT_TRUE(l23 == nullptr || l23->feature2 == NO_FEATURE);
  // Without tuple settings no pair is ever tried.
  const LeafModelChoice none_choice = parity(24).search(p);
  const CatLookup* none = lookup_of(none_choice);
  EXPECT_TRUE(none == nullptr || none->feature2 == NO_FEATURE);
}

struct MarginCase {
  double tuple_gain, best_gain, margin;
  bool replaces;
};

class TupleMargin : public testing::TestWithParam<MarginCase> {};

TEST_P(TupleMargin, Table) {
  const MarginCase& k = GetParam();
  EXPECT_EQ(lookup_stages::tuple_beats(k.tuple_gain, k.best_gain, k.margin), k.replaces);
}

INSTANTIATE_TEST_SUITE_P(Table, TupleMargin,
                         testing::Values(MarginCase{1.4, 1.0, 0.5, false},
                                         MarginCase{1.6, 1.0, 0.5, true},
                                         MarginCase{1.5, 1.0, 0.5, false},
                                         MarginCase{0.1, 0.0, 0.5, true},
                                         MarginCase{0.0, 0.0, 0.0, false}));

}  // namespace
