// Pieces of a multiclass round's per-class trees: the leave-one-out score update and
// the honest split of a member's sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Long samples (above the size whose sums run as passes at once: two on two threads,
// three on more): every score is the sequential rule's, bit for bit, on any thread
// count; drawn rows with repeats, every row once in order, the same with two rows
// swapped, and a prefix.
TEST(ClassTrees, LeaveOneOutOfALongSampleIsTheSequentialRuleOnAnyThreadCount) {
  constexpr std::size_t n = 90000, k = 3, cls = 2;
  const std::vector<double> raw = random_raw_rows(n, 3, 17);
  const BinnedData b = BinnedData::build(raw, n, 4, 32, {false, false, false, true}, 0);
  const DecisionTree tree = random_plain_tree(b, 4, 7, true);
  std::vector<double> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = std::cos(double(r) * 0.37) * 1e3 + 1e-3 * double(r % 7);
    h[r] = 0.5 + std::fabs(std::sin(double(r)));
  }
  std::vector<std::uint32_t> drawn, in_order(n);
  std::uint64_t x = 5;
  for (std::size_t i = 0; i < n * 3 / 4; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    drawn.push_back(static_cast<std::uint32_t>((x >> 33) % n));
  }
  for (std::size_t r = 0; r < n; ++r) in_order[r] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> swapped = in_order;
  std::swap(swapped[3], swapped[n - 9]);
  const std::vector<std::uint32_t> prefix(in_order.begin(), in_order.begin() + n * 4 / 5);
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> samples = {
      {"drawn", drawn}, {"every row in order", in_order}, {"two rows swapped", swapped},
      {"a prefix", prefix}};
  const double lambda = 1.5, member_factor = 0.5, count_shrink = 2.0, rate = 0.3;
  auto start = [&] {
    std::vector<double> s(n * k);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(double(i)) * 3.0;
    return s;
  };
  for (const auto& [name, rows] : samples) {
    const std::size_t nodes = tree.n_nodes();
    std::vector<double> G(nodes, 0.0), H(nodes, 0.0), count(nodes, 0.0);
    std::vector<bool> listed(n, false);
    for (const std::uint32_t i : rows) {
      const std::size_t l = leaf_index_binned(tree, b, i);
      G[l] += g[i];
      H[l] += h[i];
      count[l] += 1.0;
      listed[i] = true;
    }
    std::vector<double> want = start();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t l = leaf_index_binned(tree, b, i);
      double v = tree.values[l];
      if (listed[i] && count[l] >= 2.0) {
        const double d = H[l] - h[i] + lambda;
        if (d > 1e-10) {
          v = -(G[l] - g[i]) / d * member_factor;
          v *= (count[l] - 1.0) / (count_shrink + count[l] - 1.0);
        }
      }
      want[i * k + cls] = v * rate + want[i * k + cls];
    }
    for (const std::size_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(name + ", threads " + std::to_string(threads));
      std::vector<double> got = start();
      par::Pool pool(threads);
      pool.install([&] {
        add_class_tree_leave_one_out(tree, b, got, k, cls, g, h, rows, lambda, member_factor,
                                     count_shrink, rate);
      });
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    }
  }
  // A drawn row past the rows: the internal error, on one thread and from the pool.
  std::vector<std::uint32_t> bad = drawn;
  bad[bad.size() * 2 / 3] = static_cast<std::uint32_t>(n + 3);
  for (const std::size_t threads : {1, 8}) {
    par::Pool pool(threads);
    std::vector<double> scores = start();
    EXPECT_THROW(pool.install([&] {
      add_class_tree_leave_one_out(tree, b, scores, k, cls, g, h, bad, lambda, member_factor,
                                   count_shrink, rate);
    }),
                 InternalError);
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
