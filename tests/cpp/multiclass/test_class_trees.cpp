// Pieces of a multiclass round's per-class trees: the leave-one-out score update and
// the honest split of a member's sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "platform/random.hpp"
#include "tree_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

struct LooCase {
  const char* name;
  std::vector<std::uint32_t> rows;
  double lambda, member_factor, count_shrink;
  std::vector<double> hess;
  std::vector<double> step;  // expected step of rows 0 .. 5 (class 1 gains 0.1 x step)
};

TEST(ClassTrees, LeaveOneOutScoreUpdate) {
  // Rows 0-2 reach the left leaf (value 1), rows 3-5 the right leaf (value 2).
  const BinnedData b = make_binned({{0, 0, 0, 1, 1, 2}}, {{0.5, 1.5}});
  const DecisionTree tree = stump(numeric_split(0, 0, true));
  const std::vector<double> g = {0.5, -0.25, 0.75, 0.1, 0.2, 0.3};
  const std::vector<double> h1 = {0.5, 0.25, 1.0, 1.0, 1.0, 1.0};
  const std::vector<double> tiny(6, 1e-16);
  const std::vector<LooCase> cases = {
      // Rows 0 and 1 share the left leaf: each takes the Newton value of the other,
      // halved by the member factor; row 2 is not listed; row 3 is alone in its leaf.
      {"two listed rows", {0, 1, 3}, 1.0, 0.5, 0.0, h1,
       {-(-0.25) / (0.25 + 1.0) * 0.5, -0.5 / (0.5 + 1.0) * 0.5, 1.0, 2.0, 2.0, 2.0}},
      {"count shrink (c - 1) / (W + c - 1)", {0, 1, 3}, 1.0, 1.0, 4.0, h1,
       {0.25 / 1.25 / 5.0, -0.5 / 1.5 / 5.0, 1.0, 2.0, 2.0, 2.0}},
      // A row listed twice counts twice in the sums and is taken out once.
      {"repeated row", {0, 0, 1}, 1.0, 1.0, 0.0, h1,
       {-(0.5 - 0.25) / (0.5 + 0.25 + 1.0), -(2 * 0.5) / (2 * 0.5 + 1.0), 1.0, 2.0, 2.0, 2.0}},
      {"denominator at the guard keeps the node value", {0, 1, 3, 4}, 0.0, 1.0, 0.0, tiny,
       {1.0, 1.0, 1.0, 2.0, 2.0, 2.0}},
  };
  for (const LooCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> scores(12, 3.0);
    add_class_tree_leave_one_out(tree, b, scores, 2, 1, g, c.hess, c.rows, c.lambda,
                                 c.member_factor, c.count_shrink, 0.1);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(scores[i * 2], 3.0) << i;  // the other class is untouched
      EXPECT_DOUBLE_EQ(scores[i * 2 + 1], c.step[i] * 0.1 + 3.0) << i;
    }
  }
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

}  // namespace
