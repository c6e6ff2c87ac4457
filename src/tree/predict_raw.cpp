// Tree evaluators on raw float64 rows.
#include "tree/predict_raw.hpp"

#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "tree/raw_walk.hpp"

namespace tarvolt {

// Scores one row of raw doubles against a tree: a walk picks a leaf, then the leaf becomes a
// number through its lookup table, or through its stored value plus terms on bin positions. Node
// tests, lookup keys and leaf terms all read features with raw::feature_value, so a virtual or
// missing value means the same at each stage. The walks index the tree's columns without bounds
// checks, so walk::check_walk_columns has to run before them. Trees and binned data are only read,
// and no state is kept between calls.
double raw_feature_value(const BinnedData& b, std::span<const double> row, std::uint64_t f) {
  return raw::feature_value(b, row, f);
}

std::optional<std::size_t> bin_position_raw(std::span<const double> edges, double x) {
  const std::size_t p = raw::position(edges, x);
  return p == raw::NO_POSITION ? std::nullopt : std::optional<std::size_t>(p);
}

std::optional<std::uint64_t> lookup_bucket_raw(std::uint64_t f, std::span<const double> row,
                                               const BinnedData& b) {
  const double x = raw::feature_value(b, row, f);
  if (std::isnan(x)) return std::nullopt;
  // Either flag list may be shorter than the feature count, and an absent entry reads as false. A
  // feature set in both lists takes the category position, not the hash.
  const bool flagged = f < b.cll_is_categorical.size() && b.cll_is_categorical[f];
  const bool categorical = f < b.is_categorical.size() && b.is_categorical[f];
  if (flagged && !categorical) return hashed_bucket(x);
  // Training's lookup column copies the bin codes: an unkept category has the
  // other-categories bucket only where that bin held rows.
  const std::size_t i = raw::category_position(b, f, x);
  // The position can equal the edge count. With edges {2, 5, 9}, the value 7 is 2 away from its
  // lower bound 9, so it gets 3 if the other-categories bin held rows and no bucket otherwise.
  if (i == raw::NO_POSITION) return std::nullopt;
  return i;
}

std::optional<double> oblique_projection_raw(const DecisionTree& tree, std::size_t node,
                                             const BinnedData& b, std::span<const double> row) {
  return raw::oblique_projection(tree, node, b, row);
}

CatPairDecision cat_pair_goes_left_raw(const DecisionTree& tree, std::size_t node,
                                       const BinnedData& b, std::span<const double> row) {
  // raw::cat_pair_decision indexes cat_pair_feat2 unchecked, so the node kind must be settled
  // first.
  TV_CHECK(node < tree.split_features.size() && walk::is_pair_node(tree, node),
           "categorical-pair test on a node of another kind");
  return raw::cat_pair_decision(tree, node, b, row);
}

double lookup_value_raw(const CatLookup& L, const BinnedData& b, std::span<const double> row) {
  if (L.is_numeric) {
    // A raw value is coded by the numeric binning rule first and then takes the coarse
    // cell of that code, so a row lands in the same cell raw or binned.
    auto code = [&](std::uint64_t f) -> std::uint16_t {
      const double x = raw::feature_value(b, row, f);
      if (std::isnan(x)) return MISSING_BIN;
      const std::span<const double> e = raw::edges_of(b, f);
      // A feature without edges still has code 0, so the row keeps a cell; only a missing value
      // leads to the default.
      return e.empty() ? 0 : numeric_bin_code(e, x);
    };
    // A numeric table asks only the first reader for codes; the second just fills the template's
    // category slot.
    return walk::lookup_value_codes(L, code, [](std::uint64_t) { return MISSING_BIN; });
  }
  // A bucket that no 16-bit code can hold (only a doctored edge list makes one) has
  // no cell.
  auto bucket = [&](std::uint64_t f) -> std::uint16_t {
    const std::optional<std::uint64_t> c = lookup_bucket_raw(f, row, b);
    // The range test comes before the narrowing cast: bucket 65536 would otherwise wrap to code 0
    // and read another bucket's cell.
    return c && *c < MISSING_BIN ? static_cast<std::uint16_t>(*c) : MISSING_BIN;
  };
  return walk::lookup_value_codes(L, [](std::uint64_t) { return MISSING_BIN; }, bucket);
}

double leaf_value_raw(const DecisionTree& t, std::size_t leaf, const BinnedData& b,
                      std::span<const double> row) {
  TV_CHECK(leaf < t.values.size(), "leaf beyond the tree");
  // A lookup table replaces the whole output, so the stored value and the leaf terms below do not
  // apply.
  if (const CatLookup* L = walk::lookup_at(t, leaf)) return lookup_value_raw(*L, b, row);
  double out = t.values[leaf] + raw::ramp_sum_raw(t, leaf, b, row);
  // Pair term: both features present with edges, else 0.
  double pair = 0.0;
  if (leaf < t.terms().leaf_pair_slopes.size() &&
      2 * leaf + 1 < t.terms().leaf_pair_features.size()) {
    const std::uint32_t ga = t.terms().leaf_pair_features[2 * leaf];
    const std::uint32_t gb = t.terms().leaf_pair_features[2 * leaf + 1];
    if (ga != NO_FEATURE && gb != NO_FEATURE) {
      const std::size_t pa = raw::position(raw::edges_of(b, ga), raw::feature_value(b, row, ga));
      const std::size_t pb = raw::position(raw::edges_of(b, gb), raw::feature_value(b, row, gb));
      // The grouping, second position times (first position times slope), matches
      // walk::leaf_terms_codes; regrouping could change the last bits. Positions 2 and 1 with
      // slope 0.5 give 1 * (2 * 0.5) = 1.
      if (pa != raw::NO_POSITION && pb != raw::NO_POSITION)
        pair = double(pb) * (double(pa) * t.terms().leaf_pair_slopes[leaf]);
    }
  }
  out = out + pair;
  const std::uint64_t q = t.terms().quad_n_interactions;
  // The division test keeps q * (leaf + 1) from overflowing. With q = 3, leaf 1 owns slopes 3 to 5
  // and needs a list of at least 6; a shorter list drops all of this leaf's quad terms.
  if (!t.terms().quad_slopes.empty() && q > 0 && leaf < (~std::uint64_t{0}) / q - 1 &&
      q * (leaf + 1) <= t.terms().quad_slopes.size()) {
    // The pairs are shared by all leaves and indexed by j alone, while each leaf has its own q
    // slopes.
    TV_CHECK(t.terms().quad_pairs.size() >= q, "quad_pairs shorter than quad_n_interactions");
    double quad = 0.0;
    for (std::uint64_t j = 0; j < q; ++j) {
      const auto [ga, gb] = t.terms().quad_pairs[j];
      const double xa = raw::feature_value(b, row, ga), xb = raw::feature_value(b, row, gb);
      // A missing value drops this pair only; the leaf's other pairs still count.
      if (std::isnan(xa) || std::isnan(xb)) continue;
      // A feature without edges contributes position 0.
      const std::size_t pa = raw::position(raw::edges_of(b, ga), xa);
      const std::size_t pb = raw::position(raw::edges_of(b, gb), xb);
      const double da = pa == raw::NO_POSITION ? 0.0 : double(pa);
      const double db = pb == raw::NO_POSITION ? 0.0 : double(pb);
      quad += db * (da * t.terms().quad_slopes[leaf * q + j]);
    }
    out = out + quad;
  }
  return out;
}

double leaf_value_raw_simple(const DecisionTree& t, const BinnedData& b,
                             std::span<const double> row) {
  walk::check_walk_columns(t);
  const std::uint32_t leaf = walk::descend(t, [&](std::uint32_t n, std::uint32_t f) -> bool {
    const double x = raw::feature_value(b, row, f);
    // NaN has to be caught before the comparison below, which would be false for it and send the
    // row right whatever the node's missing side is.
    if (std::isnan(x)) return t.missing_goes_left[n];
    TV_CHECK(f < b.bin_edges.size(), "split feature without bin definition");
    const std::vector<double>& e = b.bin_edges[f];
    const std::size_t s = t.split_bins[n];
    // The edge itself belongs to the left side. With edges {1, 3} and split bin 1, 3.0 goes left
    // and 3.5 right; split bin 2 has no edge, so any present value goes left.
    return s < e.size() ? x <= e[s] : true;
  });
  return t.values[leaf];
}

std::uint32_t leaf_id_raw(const DecisionTree& t, std::size_t start, const BinnedData& b,
                          std::span<const double> row, const double* score) {
  walk::check_walk_columns(t);
  // Tested at full width, before the cast to 32 bits could wrap a large start onto a valid node.
  TV_CHECK(start < t.split_features.size(), "start node beyond the tree");
  const std::size_t n = t.split_features.size();
  std::uint32_t node = static_cast<std::uint32_t>(start);
  // A path longer than the node count can only come from a damaged tree with a cycle.
  for (std::size_t steps = 1;; ++steps) {
    const std::uint32_t f = t.split_features[node];
    if (f == NO_FEATURE) return node;
    // In a tree of 3 nodes a path without repeats ends by its third node, so needing a child at
    // step 3 proves a repeat.
    TV_CHECK(steps < n, "tree walk left the tree");
    node = raw::child(t, node, raw::goes_left(t, node, f, b, row, score));
  }
}

double predict_raw_mixing(const DecisionTree& t, std::size_t start, const BinnedData& b,
                          std::span<const double> row) {
  return leaf_value_raw(t, leaf_id_raw(t, start, b, row, nullptr), b, row);
}

double predict_raw_mixing_score_splits(const DecisionTree& t, std::size_t start,
                                       const BinnedData& b, std::span<const double> row,
                                       double score) {
  // The pointer refers to this call's own copy of the score, which outlives the walk. A score of
  // 0.0 still counts as a score; only a null pointer turns score splits off.
  return leaf_value_raw(t, leaf_id_raw(t, start, b, row, &score), b, row);
}

std::vector<std::uint32_t> collect_leaf_ids_raw(std::span<const DecisionTree> trees,
                                                const BinnedData& b,
                                                std::span<const double> rows, std::size_t width) {
  // A zero width means no rows and avoids dividing by zero.
  const std::size_t n_rows = width == 0 ? 0 : rows.size() / width;
  const std::size_t n_trees = trees.size();
  // walk::descend leaves this check to its caller; here it runs once per tree, before any parallel
  // work starts.
  for (const DecisionTree& t : trees) walk::check_walk_columns(t);
  // Sized in full up front, so chunks write separate slots without locking. With 3 trees, row 2
  // and tree 1 use slot 2 * 3 + 1 = 7.
  std::vector<std::uint32_t> ids(n_rows * n_trees);
  par::parallel_for(n_rows, par::adaptive_chunk(n_rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      poll_cancel_at_row(r, CANCEL_POLL_WALKED_ROWS);
      const std::span<const double> row = rows.subspan(r * width, width);
      for (std::size_t k = 0; k < n_trees; ++k) {
        const DecisionTree& t = trees[k];
        ids[r * n_trees + k] = walk::descend(t, [&](std::uint32_t n, std::uint32_t f) {
          return raw::goes_left(t, n, f, b, row, nullptr);
        });
      }
    }
  });
  return ids;
}

}  // namespace tarvolt
