// Pieces of a multiclass round's per-class trees: the score update, the honest split
// of a member's sample and the honest rows that value a member's leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "tree/predict_binned.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

// Every row of the class moves by the stored tree's output (lookup tables and leaf
// terms included), whether or not it was in the tree's sample; the other classes stay.
// The same bits on any thread count.
TEST(ClassTrees, ScoreUpdateMovesEveryRowByTheStoredOutput) {
  constexpr std::size_t n = 9000, k = 3, cls = 2;
  const std::vector<double> raw = random_raw_rows(n, 3, 17);
  const BinnedData b = BinnedData::build(raw, n, 4, 32, {false, false, false, true}, 0);
  DecisionTree tree = random_plain_tree(b, 4, 7, true);
  // A ramp on the first leaf: the update must read the leaf's full output.
  std::size_t first_leaf = 0;
  while (tree.split_features[first_leaf] != NO_FEATURE) ++first_leaf;
  tree.edit_terms().ramp_k = 1;
  tree.edit_terms().ramp_features.assign(tree.n_nodes(), NO_FEATURE);
  tree.edit_terms().ramp_slopes.assign(tree.n_nodes(), 0.0);
  tree.edit_terms().ramp_features[first_leaf] = 0;
  tree.edit_terms().ramp_slopes[first_leaf] = 0.75;
  const double rate = 0.3;
  auto start = [&] {
    std::vector<double> s(n * k);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(double(i)) * 3.0;
    return s;
  };
  std::vector<double> want = start();
  for (std::size_t i = 0; i < n; ++i)
    want[i * k + cls] = leaf_value_binned(tree, b, i) * rate + want[i * k + cls];
  for (const std::size_t threads : {1, 2, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<double> got = start();
    par::Pool pool(threads);
    pool.install([&] { add_class_tree_to_scores(tree, b, got, k, cls, rate); });
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
  }
  std::vector<double> scores = start();
  EXPECT_THROW(add_class_tree_to_scores(tree, b, scores, k, k, rate), InternalError);
}

TEST(ClassTrees, HonestSplitForms) {
  const std::vector<std::uint32_t> sample = {9, 2, 4, 7, 0, 5, 3};
  auto split = [&](bool honest, double fraction, double subsample, std::uint64_t n_refine,
                   TarvoltModel& m) {
    m.honest = honest;
    m.honest_fraction = fraction;
    m.subsample_rate = subsample;
    m.n_refine = n_refine;
    ChaCha12Rng rng(5);
    return split_honest_rows(m, rng, RowSample(sample), 12);
  };
  auto sorted = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  TarvoltModel m = make_default_model();

  ClassMemberRows plain = split(false, 0.5, 1.0, 0, m);
  EXPECT_EQ(plain.grow_rows, sample);
  EXPECT_TRUE(plain.honest_rows.empty());

  // Fraction 0.5 of 7 rows: 3.5 rounds away from zero to 4 honest rows.
  ClassMemberRows half = split(true, 0.5, 1.0, 0, m);
  EXPECT_EQ(half.grow_rows.size(), 3u);
  EXPECT_EQ(half.honest_rows.size(), 4u);
  std::vector<std::uint32_t> all = half.grow_rows;
  all.insert(all.end(), half.honest_rows.begin(), half.honest_rows.end());
  EXPECT_EQ(sorted(all), sorted(sample));

  // A fraction <= 0 with every row sampled is the fraction form at its floor 0.1.
  ClassMemberRows floor = split(true, 0.0, 1.0, 0, m);
  EXPECT_EQ(floor.honest_rows.size(), 1u);

  // Out of bag: grown on the sample, refitted on every other row in ascending order;
  // the sample's bitset is kept only when refinement passes will use it.
  ClassMemberRows oob = split(true, 0.0, 0.5, 0, m);
  EXPECT_EQ(oob.grow_rows, sample);
  EXPECT_EQ(oob.honest_rows, (std::vector<std::uint32_t>{1, 6, 8, 10, 11}));
  EXPECT_TRUE(m.tree_in_sample.empty());
  split(true, 0.0, 0.5, 2, m);
  ASSERT_EQ(m.tree_in_sample.size(), 1u);
  EXPECT_EQ(m.tree_in_sample[0], (std::vector<std::uint64_t>{(1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) |
                                                             (1u << 5) | (1u << 7) | (1u << 9)}));
}

// An honest member's leaves are valued on its honest rows alone: a stump whose growth
// rows (0-9) pull each leaf one way and whose honest rows (10-19) pull it the other.
// Newton values without a prior weight, -G / (H + 2 lambda) for five rows of a leaf:
// left (even rows) G = -10 on the honest rows, +5 on the growth rows; right (odd rows)
// G = +5 and -15.
TEST(ClassTrees, HonestMembersAreValuedOnTheirHonestRows) {
  constexpr std::size_t n = 20;
  std::vector<std::uint16_t> codes(n);
  std::vector<double> labels(n, 0.0), grad(n), hess(n, 1.0);
  ClassMemberRows rows;
  for (std::size_t r = 0; r < n; ++r) {
    codes[r] = static_cast<std::uint16_t>(r % 2);
    const bool honest = r >= n / 2;
    (honest ? rows.honest_rows : rows.grow_rows).push_back(static_cast<std::uint32_t>(r));
    grad[r] = r % 2 == 0 ? (honest ? -2.0 : 1.0) : (honest ? 1.0 : -3.0);
  }
  BinnedData b = make_binned({codes}, {{0.5}});
  TarvoltModel m = make_default_model();
  m.task = "multiclass";
  m.honest = true;
  m.lambda_reg = 1.0;
  MulticlassState s(m, b, MulticlassInputs{labels, n, 1, 1, nullptr, std::nullopt, std::nullopt});
  s.n_classes = 3;
  DecisionTree tree = stump(numeric_split(0, 0, true));
  run_member_leaf_stage(s, grad, hess, tree, 0, rows, GrowPolicy::depthwise);
  EXPECT_DOUBLE_EQ(tree.values[1], 10.0 / 7.0);
  EXPECT_DOUBLE_EQ(tree.values[2], -5.0 / 7.0);
}

}  // namespace
