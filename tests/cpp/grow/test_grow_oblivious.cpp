// Oblivious grower: one rule per level with breadth-first ids, empty leaves across a
// table of depths, categorical rules, feature scoring edge cases, the level gate and
// gamma, the permutation gate, extra trees, deep noise trees and thread-count
// independence.
#include <gtest/gtest.h>

#include "grow/grow_oblivious.hpp"
#include "grow/split_acceptance.hpp"
#include "grow_test_util.hpp"
#include "search/split_categorical.hpp"

namespace {

using namespace grow_test;

// Checks the shape every oblivious tree has and returns its number of split levels:
// ids breadth-first, one rule per level, every node with rows split at each level
// but the last, and every node without rows a leaf with value 0 and zero statistics
// (what its descendants would hold, so leaving it unsplit changes no prediction).
std::size_t expect_oblivious_shape(const DecisionTree& t) {
  std::vector<std::uint32_t> level{0};
  std::uint32_t next = 1;
  std::size_t levels = 0;
  while (!level.empty()) {
    std::vector<std::uint32_t> split, children;
    for (const std::uint32_t node : level) {
      if (t.node_count[node] == 0) {
        EXPECT_EQ(t.split_features[node], NO_FEATURE) << "empty node " << node << " is split";
        EXPECT_EQ(t.values[node], 0.0) << node;
        EXPECT_EQ(t.node_h_sum[node], 0.0) << node;
      } else if (t.split_features[node] != NO_FEATURE) {
        split.push_back(node);
      }
    }
    for (const std::uint32_t node : level) {
      if (t.node_count[node] == 0) continue;
      // A level either splits every node with rows or none of them.
      EXPECT_EQ(t.split_features[node] != NO_FEATURE, !split.empty()) << node;
    }
    for (const std::uint32_t node : split) {
      const std::uint32_t first = split[0];
      EXPECT_EQ(t.split_features[node], t.split_features[first]);
      EXPECT_EQ(t.split_bins[node], t.split_bins[first]);
      EXPECT_EQ(t.missing_goes_left[node], t.missing_goes_left[first]);
      EXPECT_EQ(t.is_cat_split[node], t.is_cat_split[first]);
      EXPECT_EQ(t.cat_left_masks[node], t.cat_left_masks[first]);
      EXPECT_EQ(t.left_children[node], next);
      EXPECT_EQ(t.right_children[node], next + 1);
      children.push_back(next);
      children.push_back(next + 1);
      next += 2;
    }
    levels += !split.empty();
    level = std::move(children);
  }
  EXPECT_EQ(next, t.n_nodes());
  return levels;
}

TEST(GrowOblivious, OneRulePerLevelBreadthFirst) {
  GrowData d = make_grow_data(3000, 6, 16, 101);
  TreeGrowParams p = base_params(d, 3);
  const DecisionTree t = grow_tree_oblivious(p);
  ASSERT_EQ(t.n_nodes(), 15u);
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.right_children[2], 6u);
  expect_oblivious_shape(t);
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

TEST(GrowOblivious, EmptyLeavesStayLeavesWithValueZero) {
  // Level 0 splits on feature 0; level 1 on feature 1, which separates rows only
  // on the left side: the right side's rows all go left, leaving an empty leaf,
  // which level 2 does not split.
  const std::size_t n = 400;
  std::vector<std::uint16_t> f0(n), f1(n), f2(n);
  Grads g;
  g.grad.resize(n);
  g.hess.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = r % 2;
    f1[r] = f0[r] == 0 ? static_cast<std::uint16_t>((r / 2) % 2) : 0;
    f2[r] = static_cast<std::uint16_t>((r / 4) % 2);
    g.grad[r] = (f0[r] ? 4.0 : -4.0) + (f1[r] ? 2.0 : -2.0) * (f0[r] == 0) + (f2[r] ? 0.5 : -0.5);
  }
  GrowData d;
  d.binned = matrix_from_codes({f0, f1, f2}, {2, 2, 2});
  d.g = g;
  d.rows = all_rows(n);
  d.mask = {1, 1, 1};
  TreeGrowParams p = base_params(d, 3);
  const DecisionTree t = grow_tree_oblivious(p);
  ASSERT_EQ(t.n_nodes(), 13u);
  EXPECT_EQ(expect_oblivious_shape(t), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_features[1], 1u);
  // Node 2 (f0 = 1) sends everything left: node 6 is an empty leaf; the children of
  // the next level are those of nodes 3, 4 and 5 only.
  EXPECT_EQ(t.node_count[6], 0u);
  EXPECT_EQ(t.values[6], 0.0);
  EXPECT_EQ(t.split_features[6], NO_FEATURE);
  EXPECT_EQ(t.left_children[5], 11u);
  EXPECT_EQ(t.right_children[5], 12u);
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

TEST(GrowOblivious, EveryRowsLeafAcrossATableOfDepths) {
  // Few rows for many levels: empty leaves appear from a few levels on. At every
  // depth each row ends in a leaf of the last level whose statistics and value are
  // those of its rows, or in an empty leaf of value 0, so predictions are those of
  // the tree that splits empty leaves too.
  std::size_t with_empty_leaves = 0;
  for (std::uint64_t depth = 1; depth <= 12; ++depth) {
    for (const bool categorical : {false, true}) {
      GrowData d = make_grow_data(60, 5, 12, 131, {false, false, categorical});
      TreeGrowParams p = base_params(d, depth);
      p.min_child_weight = 0.1;
      p.l1_reg = 0.05;
      SCOPED_TRACE(testing::Message() << "depth " << depth << " categorical " << categorical);
      const DecisionTree t = grow_tree_oblivious(p);
      const std::size_t levels = expect_oblivious_shape(t);
      EXPECT_LE(levels, depth);
      expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
      for (std::size_t i = 0; i < t.n_nodes(); ++i)
        with_empty_leaves += t.node_count[i] == 0 && levels > 0;
    }
  }
  EXPECT_GT(with_empty_leaves, 0u);
}

TEST(GrowOblivious, CategoricalLevelRule) {
  GrowData d = make_grow_data(3000, 3, 9, 103, {true, false, false});
  // Categories 2, 5 and 7 of feature 0 pull one way, the rest the other.
  for (std::size_t r = 0; r < 3000; ++r) {
    const std::uint16_t c = d.binned.bin_indices[r];
    d.g.grad[r] = 0.2 * d.g.grad[r] + ((c == 2 || c == 5 || c == 7) ? 2.0 : -1.0);
  }
  TreeGrowParams p = base_params(d, 2);
  const DecisionTree t = grow_tree_oblivious(p);
  ASSERT_TRUE(t.is_cat_split[0]);
  EXPECT_EQ(t.split_features[0], 0u);
  const std::uint64_t mask = t.cat_left_masks[0].at(0);
  const std::uint64_t group = (1u << 2) | (1u << 5) | (1u << 7);
  EXPECT_TRUE((mask & 0x1FF) == group || (mask & 0x1FF) == (0x1FF & ~group)) << mask;
  expect_oblivious_shape(t);
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
}

TEST(GrowOblivious, FeatureScoringEdgeCases) {
  // Feature 0 has one slot; feature 1 is categorical with one populated bin.
  const std::size_t n = 50;
  std::vector<std::uint16_t> f0(n, 0), f1(n, 3);
  GrowData d;
  d.binned = matrix_from_codes({f0, f1}, {1, 6}, {false, true});
  d.g = random_grads(n, 3);
  d.rows = all_rows(n);
  d.mask = {1, 1};
  std::vector<GradMoments> sums(1);
  for (const std::uint32_t r : d.rows) {
    sums[0].grad += d.g.grad[r];
    sums[0].hess += d.g.hess[r];
    sums[0].grad_sq += d.g.grad[r] * d.g.grad[r];
    sums[0].count += 1.0;
  }
  const std::vector<NodeRowRange> ranges{{0, n}};
  LevelContext ctx;
  ctx.binned = &d.binned;
  ctx.leaf_ranges = ranges;
  ctx.rows = d.rows;
  ctx.hess = d.g.hess;
  ctx.lambda_reg = 1.0;
  ctx.leaf_sums = sums;
  ctx.min_child_weight = 1.0;
  const LevelSplit s0 = score_oblivious_feature(ctx, 0, d.g.grad);
  EXPECT_EQ(s0.gain, NEG_INF);
  EXPECT_EQ(s0.feature, 0u);
  EXPECT_EQ(score_oblivious_feature(ctx, 1, d.g.grad).gain, 0.0);
  const std::uint64_t both[] = {0, 1};
  const LevelSplit best = evaluate_oblivious_level(ctx, false, both, d.g.grad);
  EXPECT_EQ(best.gain, 0.0);
  // No rule with positive gain: the root leaf keeps its Newton value.
  const DecisionTree t = grow_tree_oblivious(base_params(d, 3));
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_NEAR(t.values[0], node_value(sums[0].grad, sums[0].hess, n, 1.0, 0.0, 1.0), 1e-12);
  EXPECT_EQ(t.node_count[0], n);
}

// The missing-value charge of a leaf of hessian sum `node_hess` whose missing rows
// weigh `miss_hess`: one bit (ln 2) in the gains' unit D, times their share.
double plain_missing_charge(double miss_hess, double node_hess, double dispersion) {
  const double present = std::max(node_hess - miss_hess, 0.0);
  if (!(miss_hess > 1e-12 && present > 1e-12)) return 0.0;
  return dispersion * std::log(2.0) * (miss_hess / (miss_hess + present));
}

// The level score of a numeric feature written out plainly: per leaf, the moments of
// each bin summed over the leaf's rows in list order, the cumulative left side of
// every cut with the missing rows on either side, and the Newton gain (shrunk by the
// leaf-variance rule when it is on) less the leaf's missing-value charge, summed over
// the leaves in order.
LevelSplit plain_level_score(const BinnedData& b, std::span<const std::uint32_t> rows,
                             std::span<const NodeRowRange> ranges, std::span<const double> grad,
                             std::span<const double> hess, double lambda, double mcw,
                             double shrink, std::uint64_t f, double dispersion) {
  const std::size_t slots = b.slot_count(f);
  const std::span<const std::uint16_t> codes = b.feature_codes(f);
  std::vector<double> totals(2 * (slots - 1), 0.0);
  auto gain = [&](const GradMoments& node, const GradMoments& left) {
    const GradMoments right{node.grad - left.grad, node.hess - left.hess,
                            node.grad_sq - left.grad_sq, node.count - left.count};
    if (left.hess < mcw || right.hess < mcw) return 0.0;
    double g = 0.5 * (left.grad * left.grad / (left.hess + lambda) +
                      right.grad * right.grad / (right.hess + lambda) -
                      node.grad * node.grad / (node.hess + lambda));
    if (shrink > 0.0 && g > 0.0) {
      if (const auto frac = attenuated_gain_fraction(node, left, right, lambda, 0.0, mcw, shrink))
        g *= *frac;
    }
    return g;
  };
  for (const NodeRowRange range : ranges) {
    GradMoments node, missing;
    std::vector<GradMoments> bins(slots);
    for (std::uint64_t j = range.start; j < range.end; ++j) {
      const std::uint32_t r = rows[j];
      const double g = grad[r];
      node.grad += g;
      node.hess += hess[r];
      node.grad_sq += g * g;
      node.count += 1.0;
      GradMoments& cell = codes[r] == MISSING_BIN ? missing : bins[codes[r]];
      cell.grad += g;
      cell.hess += hess[r];
      cell.grad_sq += g * g;
      cell.count += 1.0;
    }
    if (node.count < 2.0) continue;
    const double charge = plain_missing_charge(missing.hess, node.hess, dispersion);
    GradMoments left;
    for (std::size_t cut = 0; cut + 1 < slots; ++cut) {
      left.grad += bins[cut].grad;
      left.hess += bins[cut].hess;
      left.grad_sq += bins[cut].grad_sq;
      left.count += bins[cut].count;
      totals[2 * cut + 1] += gain(node, left);
      const GradMoments with_missing{left.grad + missing.grad, left.hess + missing.hess,
                                     left.grad_sq + missing.grad_sq, left.count + missing.count};
      totals[2 * cut] += gain(node, with_missing);
      if (charge > 0.0) {
        totals[2 * cut] -= charge;
        totals[2 * cut + 1] -= charge;
      }
    }
  }
  LevelSplit best;
  best.feature = f;
  for (std::size_t cut = 0; cut + 1 < slots; ++cut) {
    for (const bool mgl : {true, false}) {
      if (totals[2 * cut + (mgl ? 0 : 1)] > best.gain) {
        best.gain = totals[2 * cut + (mgl ? 0 : 1)];
        best.split_bin = static_cast<std::uint16_t>(cut);
        best.missing_goes_left = mgl;
      }
    }
  }
  return best;
}

TEST(GrowOblivious, LevelScoresAreTheListOrderSumsOfEveryLeaf) {
  // Shuffled rows cut into leaves of every kind (one row, none, large), a feature with
  // missing values, gradients and hessians that differ row by row: each feature's
  // level score equals the plain sums bit for bit, on one thread and on four, whether
  // the level's ordered moments come with the context or are built by the scoring.
  const std::size_t n = 3000;
  GrowData d = make_grow_data(n, 6, 24, 151);
  std::vector<std::uint32_t> rows = d.rows;
  Lcg rng(152);
  for (std::size_t i = n - 1; i > 0; --i) std::swap(rows[i], rows[rng.below(i + 1)]);
  const std::vector<NodeRowRange> ranges{{0, 1}, {1, 1}, {1, 900}, {900, 2200}, {2200, n}};
  for (const double shrink : {0.0, 0.7}) {
    SCOPED_TRACE(shrink);
    std::vector<GradMoments> sums;
    for (const NodeRowRange range : ranges) {
      GradMoments m;
      for (std::uint64_t j = range.start; j < range.end; ++j) {
        const std::uint32_t r = rows[j];
        m.grad += d.g.grad[r];
        m.hess += d.g.hess[r];
        m.grad_sq += d.g.grad[r] * d.g.grad[r];
        m.count += 1.0;
      }
      sums.push_back(m);
    }
    LevelContext ctx;
    ctx.binned = &d.binned;
    ctx.leaf_ranges = ranges;
    ctx.rows = rows;
    ctx.hess = d.g.hess;
    ctx.lambda_reg = 1.0;
    ctx.leaf_sums = sums;
    ctx.min_child_weight = 1.0;
    ctx.leaf_var_shrink = shrink;
    ctx.dispersion = 2.5;
    std::vector<double> ordered_grad, ordered_hess;
    for (const std::uint32_t r : rows) {
      ordered_grad.push_back(d.g.grad[r]);
      ordered_hess.push_back(d.g.hess[r]);
    }
    LevelContext given = ctx;
    given.ordered_grad = ordered_grad;
    given.ordered_hess = ordered_hess;
    LevelSplit want;
    std::vector<std::uint64_t> features;
    for (std::uint64_t f = 0; f < 6; ++f) {
      SCOPED_TRACE(f);
      features.push_back(f);
      const LevelSplit plain = plain_level_score(d.binned, rows, ranges, d.g.grad, d.g.hess,
                                                 1.0, 1.0, shrink, f, ctx.dispersion);
      if (plain.gain > want.gain) want = plain;
      EXPECT_GT(plain.gain, 0.0);
      for (const LevelContext* c : {&ctx, &given}) {
        const LevelSplit s = score_oblivious_feature(*c, f, d.g.grad);
        EXPECT_EQ(s.gain, plain.gain);
        EXPECT_EQ(s.split_bin, plain.split_bin);
        EXPECT_EQ(s.missing_goes_left, plain.missing_goes_left);
      }
    }
    for (const std::size_t threads : {1, 4}) {
      tarvolt::par::Pool pool(threads);
      for (const LevelContext* c : {&ctx, &given}) {
        const LevelSplit best =
            pool.install([&] { return evaluate_oblivious_level(*c, true, features, d.g.grad); });
        EXPECT_EQ(best.feature, want.feature);
        EXPECT_EQ(best.gain, want.gain);
        EXPECT_EQ(best.split_bin, want.split_bin);
      }
    }
  }
}

// The plain Newton gain of a leaf `node` split with `left` on the left, 0 where a side
// falls below the minimum weight.
double plain_gain(const GradMoments& node, const GradMoments& left, double lambda, double mcw) {
  const double rg = node.grad - left.grad, rh = node.hess - left.hess;
  if (left.hess < mcw || rh < mcw) return 0.0;
  return 0.5 * (left.grad * left.grad / (left.hess + lambda) + rg * rg / (rh + lambda) -
                node.grad * node.grad / (node.hess + lambda));
}

// The level rule of a categorical feature written out plainly: each leaf's bins summed
// over its rows in list order, the categories ordered by their sums over the level,
// and every admissible prefix of every order scored over the leaves in order, less each
// leaf's missing-value charge. The orders' row hessian is the level's hessian sum over
// its row count, their noise the gains' unit.
LevelSplit plain_categorical_score(const BinnedData& b, std::span<const std::uint32_t> rows,
                                   std::span<const NodeRowRange> ranges,
                                   std::span<const double> grad, std::span<const double> hess,
                                   double lambda, double mcw, std::uint64_t f,
                                   double dispersion) {
  const std::size_t slots = b.slot_count(f);
  const std::span<const std::uint16_t> codes = b.feature_codes(f);
  std::vector<std::vector<GradMoments>> leaf_bins;
  std::vector<GradMoments> nodes, missing;
  std::vector<GradMoments> level(slots);
  for (const NodeRowRange range : ranges) {
    GradMoments node, miss;
    std::vector<GradMoments> bins(slots);
    for (std::uint64_t j = range.start; j < range.end; ++j) {
      const std::uint32_t r = rows[j];
      node.grad += grad[r];
      node.hess += hess[r];
      node.count += 1.0;
      GradMoments& cell = codes[r] == MISSING_BIN ? miss : bins[codes[r]];
      cell.grad += grad[r];
      cell.hess += hess[r];
    }
    for (std::size_t bin = 0; bin < slots; ++bin) {
      level[bin].grad += bins[bin].grad;
      level[bin].hess += bins[bin].hess;
    }
    nodes.push_back(node);
    missing.push_back(miss);
    leaf_bins.push_back(std::move(bins));
  }
  std::vector<CatItem> items;
  double sg = 0.0, sh = 0.0;
  for (std::size_t bin = 0; bin < slots; ++bin)
    if (level[bin].hess > 0.0) items.push_back({bin, level[bin].grad, level[bin].hess});
  for (const CatItem& it : items) {
    sg += it.grad;
    sh += it.hess;
  }
  LevelSplit best;
  best.feature = f;
  if (items.size() < 2) return best;
  double level_hess = 0.0, level_rows = 0.0;
  for (const GradMoments& node : nodes) {
    level_hess += node.hess;
    level_rows += node.count;
  }
  const double row_hess = level_hess / level_rows;
  const auto orders = order_categories(items, b.cat_prototype_bins, sh > 1e-10 ? sg / sh : 0.0,
                                       lambda, {row_hess, dispersion});
  for (const std::vector<CatItem>& order : orders) {
    const std::vector<std::uint8_t> admissible = select_cut_candidates(order, b.cat_prototype_bins);
    for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
      if (pos >= admissible.size() || admissible[pos] == 0) continue;
      double total[2] = {0.0, 0.0};  // missing left, missing right
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (nodes[i].count < 2.0) continue;
        GradMoments running;
        for (std::size_t q = 0; q <= pos; ++q) {
          running.grad += leaf_bins[i][order[q].bin].grad;
          running.hess += leaf_bins[i][order[q].bin].hess;
        }
        total[1] += plain_gain(nodes[i], running, lambda, mcw);
        const GradMoments with_missing{running.grad + missing[i].grad,
                                       running.hess + missing[i].hess, 0.0, 0.0};
        total[0] += plain_gain(nodes[i], with_missing, lambda, mcw);
        const double charge = plain_missing_charge(missing[i].hess, nodes[i].hess, dispersion);
        if (charge > 0.0) {
          total[0] -= charge;
          total[1] -= charge;
        }
      }
      for (const bool mgl : {true, false}) {
        if (total[mgl ? 0 : 1] > best.gain) {
          best.gain = total[mgl ? 0 : 1];
          best.missing_goes_left = mgl;
          best.is_cat_split = true;
          best.cat_left_mask = bins_to_mask(std::span<const CatItem>(order.data(), pos + 1));
        }
      }
    }
  }
  return best;
}

TEST(GrowOblivious, CategoricalLevelScoresAreThePlainSumsOfEveryLeaf) {
  // Nine leaves of shuffled rows (one of a single row, one empty), a categorical feature
  // with missing values: with 30 categories the leaves' histograms are kept between the
  // scoring's two passes, with 4,000 they are built twice. Either way the rule is the
  // plain one, bit for bit.
  for (const std::size_t categories : {30, 4000}) {
    SCOPED_TRACE(categories);
    const std::size_t n = 20000;
    BinnedData b = random_matrix(n, {categories, 8}, {0.05, 0.0}, 161, {true, false});
    Grads g = random_grads(n, 162);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint16_t c = b.bin_indices[r];
      if (c != MISSING_BIN && c % 3 == 0) g.grad[r] += 0.8 * g.hess[r];
    }
    std::vector<std::uint32_t> rows = all_rows(n);
    Lcg rng(163);
    for (std::size_t i = n - 1; i > 0; --i) std::swap(rows[i], rows[rng.below(i + 1)]);
    const std::vector<NodeRowRange> ranges{{0, 1},        {1, 1},         {1, 2500},
                                           {2500, 5000},  {5000, 7000},   {7000, 11000},
                                           {11000, 14000}, {14000, 17500}, {17500, n}};
    std::vector<GradMoments> sums;
    for (const NodeRowRange range : ranges) {
      GradMoments m;
      for (std::uint64_t j = range.start; j < range.end; ++j) {
        m.grad += g.grad[rows[j]];
        m.hess += g.hess[rows[j]];
        m.grad_sq += g.grad[rows[j]] * g.grad[rows[j]];
        m.count += 1.0;
      }
      sums.push_back(m);
    }
    LevelContext ctx;
    ctx.binned = &b;
    ctx.leaf_ranges = ranges;
    ctx.rows = rows;
    ctx.hess = g.hess;
    ctx.lambda_reg = 1.0;
    ctx.leaf_sums = sums;
    ctx.min_child_weight = 1.0;
    ctx.dispersion = 2.5;
    const LevelSplit plain =
        plain_categorical_score(b, rows, ranges, g.grad, g.hess, 1.0, 1.0, 0, ctx.dispersion);
    ASSERT_TRUE(plain.is_cat_split);
    const LevelSplit s = score_oblivious_feature(ctx, 0, g.grad);
    EXPECT_TRUE(s.is_cat_split);
    EXPECT_EQ(s.gain, plain.gain);
    EXPECT_EQ(s.missing_goes_left, plain.missing_goes_left);
    EXPECT_EQ(s.cat_left_mask, plain.cat_left_mask);
  }
}

TEST(GrowOblivious, GammaIsChargedPerLeaf) {
  // Level 0 splits on feature 0; at level 1 feature 1 gains x in each of the two
  // leaves. A gamma of 1.5x is below the level's 2x but above each leaf's x, so
  // charging it per leaf refuses the level.
  const std::size_t n = 200;
  std::vector<std::uint16_t> f0(n), f1(n);
  Grads g;
  g.hess.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = r % 2;
    f1[r] = (r / 2) % 2;
    g.grad.push_back((f0[r] ? 1.5 : -1.5) + (f1[r] ? 1.0 : -1.0));
  }
  GrowData d;
  d.binned = matrix_from_codes({f0, f1}, {2, 2});
  d.g = g;
  d.rows = all_rows(n);
  d.mask = {1, 1};
  // Leaf f0 = 1 at level 1: 50 rows of 0.5 and 50 rows of 2.5, lambda 1.
  const double x = 0.5 * (25.0 * 25.0 / 51.0 + 125.0 * 125.0 / 51.0 - 150.0 * 150.0 / 101.0);
  TreeGrowParams p = base_params(d, 2);
  EXPECT_EQ(grow_tree_oblivious(p).n_nodes(), 7u);
  p.gamma = 0.99 * x;
  EXPECT_EQ(grow_tree_oblivious(p).n_nodes(), 7u);
  p.gamma = 1.5 * x;
  const DecisionTree t = grow_tree_oblivious(p);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
}

TEST(GrowOblivious, SignalGateStopsOnNoise) {
  GrowData noise = make_grow_data(2000, 4, 8, 109);
  noise.g = random_grads(2000, 110);
  noise.binned.signal_gate = 3.0;
  EXPECT_EQ(grow_tree_oblivious(base_params(noise, 3)).n_nodes(), 1u);
  GrowData signal = make_grow_data(2000, 4, 8, 109);
  signal.binned.signal_gate = 3.0;
  EXPECT_GT(grow_tree_oblivious(base_params(signal, 3)).n_nodes(), 1u);
  // Below 16 rows the gate does not run.
  GrowData tiny = make_grow_data(15, 2, 4, 111);
  for (std::size_t r = 0; r < 15; ++r) tiny.g.grad[r] = tiny.binned.bin_indices[r] < 2 ? -3.0 : 3.0;
  tiny.binned.signal_gate = 1e9;
  TreeGrowParams tp = base_params(tiny, 1);
  tp.min_child_weight = 0.1;
  EXPECT_EQ(grow_tree_oblivious(tp).n_nodes(), 3u);
}

TEST(GrowOblivious, ExtraTreesUseOneHashedCutPerFeatureAndLevel) {
  GrowData d = make_grow_data(3000, 5, 16, 113);
  TreeGrowParams p = base_params(d, 4);
  p.extra_trees = true;
  const DecisionTree a = grow_tree_oblivious(p);
  expect_same_tree(a, grow_tree_oblivious(p));
  expect_oblivious_shape(a);
  // The cut depends on seed, depth and feature only.
  std::vector<std::uint64_t> depth_of(a.n_nodes(), 0);
  for (std::size_t i = 0; i < a.n_nodes(); ++i) {
    if (a.split_features[i] == NO_FEATURE) continue;
    depth_of[a.left_children[i]] = depth_of[a.right_children[i]] = depth_of[i] + 1;
    if (a.is_cat_split[i]) continue;
    const std::uint64_t u =
        ((depth_of[i] + a.split_features[i] + p.seed * 0x517CC1B727220A95ull) * 0x9E3779B97F4A7C15ull) >> 33;
    EXPECT_EQ(a.split_bins[i], u < 15 ? u : u % 15) << i;
  }
}

TEST(GrowOblivious, DeepNoiseTreesStayProportionalToTheRows) {
  // 500 noise rows keep finding some split far past depth 20: a tree that split its
  // empty leaves would need 2^levels nodes and as many leaf histograms per level.
  const std::size_t n = 500;
  GrowData d = make_grow_data(n, 4, 64, 137);
  d.g = random_grads(n, 138);
  TreeGrowParams p = base_params(d, 40);
  p.min_child_weight = 0.1;
  const DecisionTree t = grow_tree_oblivious(p);
  const std::size_t levels = expect_oblivious_shape(t);
  EXPECT_GE(levels, 24u);
  // Each level splits only nodes with rows, at most one per row.
  EXPECT_LE(t.n_nodes(), 1 + 2 * n * levels);
  expect_consistent_statistics(t, d.binned, d.g, d.rows, p.lambda_reg, p.l1_reg);
  // Limits far past the depth the rows can use give the same tree.
  TreeGrowParams deeper = p;
  deeper.max_depth = 1000;
  if (levels < 40) expect_same_tree(t, grow_tree_oblivious(deeper));
}

TEST(GrowOblivious, IdenticalTreesOnOneAndEightThreads) {
  for (const bool extra : {false, true}) {
    GrowData d = make_grow_data(30000, 8, 32, 127, {false, false, false, false, false, true});
    d.binned.split_pessimism = 0.05;
    d.binned.split_contrast_penalty = 0.1;
    d.binned.signal_gate = 0.5;
    TreeGrowParams p = base_params(d, 5);
    p.leaf_var_shrink = 0.5;
    p.gain_penalty = 0.2;
    p.l1_reg = 0.3;
    p.extra_trees = extra;
    const DecisionTree one = grow_on_threads(1, [&] { return grow_tree_oblivious(p); });
    const DecisionTree eight = grow_on_threads(8, [&] { return grow_tree_oblivious(p); });
    SCOPED_TRACE(extra);
    EXPECT_GT(one.n_nodes(), 3u);
    expect_same_tree(one, eight);
  }
}

// A thread keeps its last tree's row copy, ordered moments and decisions for the next
// tree: a small tree after a large one, and a large one after a small one (each with
// the gate's shuffled gradients too), are the trees a fresh thread grows.
TEST(GrowOblivious, BuffersKeptBetweenTreesChangeNoTree) {
  GrowData big = make_grow_data(200000, 6, 48, 7);
  GrowData small = make_grow_data(5000, 6, 48, 8);
  small.rows = strided_rows(5000, 3, 1);
  for (GrowData* d : {&big, &small}) d->binned.signal_gate = 0.5;
  TreeGrowParams pb = base_params(big, 6), ps = base_params(small, 6);
  ps.rows = small.rows;
  // One install, so the trees share the calling thread's kept buffers.
  tarvolt::par::Pool pool(4);
  pool.install([&] {
    release_oblivious_buffers();
    const DecisionTree big_fresh = grow_tree_oblivious(pb);
    const DecisionTree small_after_big = grow_tree_oblivious(ps);
    release_oblivious_buffers();
    const DecisionTree small_fresh = grow_tree_oblivious(ps);
    EXPECT_GT(small_fresh.n_nodes(), 3u);
    expect_same_tree(small_fresh, small_after_big);
    expect_same_tree(big_fresh, grow_tree_oblivious(pb));
    release_oblivious_buffers();
  });
}

}  // namespace
