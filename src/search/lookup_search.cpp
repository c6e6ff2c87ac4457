// The leaf-model search: order of stages, the fixed-shape, single-feature and
// coarse numeric table stages.
#include "search/lookup_search.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/errors.hpp"
#include "search/lookup_stages.hpp"

namespace tarvolt {

using lookup_stages::NodeView;
using lookup_stages::RunningBest;

// Finds the leaf model with the largest gain for one node. Control starts in cat_lookup_search,
// which wraps the inputs in a NodeView and passes it with one RunningBest through a fixed order of
// stages. A table stage gets gradient and hessian sums per cell, turns them into a bucket gain,
// shrinks that gain for the cells spent and then compares it with the running best. Each stage
// meets the gain left by the earlier ones, so on a tie between two tables offered here the earlier
// one stands.
std::optional<double> leaf_model_gain(const LeafModelChoice& choice) {
  if (const auto* l = std::get_if<LookupLeafModel>(&choice)) return l->gain;
  if (const auto* r = std::get_if<RampLeafModel>(&choice)) return r->gain;
  if (const auto* p = std::get_if<RampPairLeafModel>(&choice)) return p->gain;
  return std::nullopt;
}

namespace {

// Penalty multipliers of the bucket gain: tables over more features pay more per cell.
constexpr double MU_SINGLE = 1.0;
constexpr double MU_PAIR = 1.5;
constexpr double MU_NUMERIC = 1.25;
// Shrink constants: a categorical cell costs 4 rows of evidence, a numeric one 8.
constexpr double SHRINK_CATEGORICAL = 4.0;
constexpr double SHRINK_NUMERIC = 8.0;

bool shape_feature_usable(const BinnedData& b, std::uint32_t f) {
  return f < b.n_features && lookup_stages::lookup_flagged(b, f);
}

// A table the search offers: the candidate fitted with the strength it was judged by.
void offer_table(const NodeView& node, const LookupCandidate& c, double strength, double gain,
                 RunningBest& best) {
  if (!best.beaten_by(gain)) return;
  const LeafModelSearchParams& p = node.params;
  best.take(LookupLeafModel{build_cat_lookup(c, node.value, strength, p.lambda, p.min_child_weight),
                            gain},
            gain);
}

// Refits a given cell structure on this node's rows: the cells come from the shape, the sums from
// the node. A shape naming an unusable feature offers nothing and leaves best as it was.
void run_shape_stage(const NodeView& node, const LookupShape& shape, RunningBest& best) {
  const BinnedData& b = node.binned;
  const bool pair = shape.feature2 != NO_FEATURE;
  if (!shape_feature_usable(b, shape.feature) || (pair && !shape_feature_usable(b, shape.feature2)))
    return;
  // At least one cell keeps the remainder below from dividing by zero when n_buckets is 0.
  const std::uint64_t n = std::max<std::uint64_t>(shape.n_buckets, 1);
  LookupCandidate c;
  c.grad_sums.assign(n, 0.0);
  c.hess_sums.assign(n, 0.0);
  const std::span<const std::uint16_t> c1 = lookup_codes(b, shape.feature);
  const std::span<const std::uint16_t> c2 =
      pair ? lookup_codes(b, shape.feature2) : std::span<const std::uint16_t>();
  for (const std::uint32_t r : node.rows) {
    const std::uint16_t b1 = c1[r];
    // Rows with a missing code join no cell, yet the node sums in the gain's baseline still count
    // them.
    if (b1 == MISSING_BIN) continue;
    std::uint64_t key = b1;
    if (pair) {
      const std::uint16_t b2 = c2[r];
      if (b2 == MISSING_BIN) continue;
      // A stride of 0 means hashed pairs, where different pairs may share a cell. For codes 3 and
      // 5, hashing into 64 cells gives 776 % 64 = 8, while a stride of 10 gives cell 35.
      key = shape.pair_stride == 0 ? (std::uint64_t{b1} * 257 + b2) % n
                                   : std::uint64_t{b1} * shape.pair_stride + b2;
      // The caller sizes strided shapes to hold every key; one that does not is a
      // broken invariant, not a cell to invent.
      TV_CHECK(key < n, "strided lookup shape smaller than its keys");
    } else if (key >= n) {
      // Unlike a strided pair, a single-feature code past the shape's cells is left out in the
      // same way as a missing one.
      continue;
    }
    c.grad_sums[key] += node.grad[r];
    c.hess_sums[key] += node.hess[r];
  }
  const BucketGain bg = lookup_bucket_gain(c.grad_sums, c.hess_sums, node.node_grad, node.node_hess,
                                           node.gain_params(), pair ? MU_PAIR : MU_SINGLE);
  // One filled cell cannot tell rows apart, so a table needs at least two cells that pass the
  // hessian threshold.
  if (bg.k < 2) return;
  c.gain = bg.gain;
  c.feature = shape.feature;
  c.feature2 = pair ? shape.feature2 : NO_LOOKUP_FEATURE;
  c.n_buckets = n;
  c.buckets_used = bg.k;
  c.pair_stride = pair ? shape.pair_stride : 0;
  // The strength that shrinks the gain also goes to offer_table, so the cell values are fitted
  // with the prior they were judged by.
  const double s_eff = node.prior_strength(c);
  const double gain = node.shrink(c.gain, c.hess_sums, s_eff, SHRINK_CATEGORICAL);
  if (gain > 0.0) offer_table(node, c, s_eff, gain, best);
}

void run_single_feature_stage(const NodeView& node, RunningBest& best) {
  const std::optional<LookupCandidate> c =
      find_cat_lookup_feature(node.binned, node.grad, node.hess,
                              {node.rows, node.node_grad, node.node_hess}, node.gain_params());
  if (!c) return;
  const double s_eff = node.prior_strength(*c);
  const double gain = node.shrink(c->gain, c->hess_sums, s_eff, SHRINK_CATEGORICAL);
  if (gain > 0.0) offer_table(node, *c, s_eff, gain, best);
}

void run_numeric_stage(const NodeView& node, RunningBest& best) {
  const BinnedData& b = node.binned;
  // One cell per 8 rows, held between 2 and 4: 10 rows give 2 cells, 24 give 3 and 100 give 4.
  const std::uint64_t n_c = std::min<std::uint64_t>(
      std::max<std::uint64_t>(node.rows.size() / 8, 2), 4);
  struct Coarse {
    double gain = 0.0;
    std::vector<double> gs, hs;
  };
  auto score = [&](std::size_t f) -> std::optional<Coarse> {
    if (!lookup_stages::numeric_for_leaf_models(b, f)) return std::nullopt;
    const std::span<const std::uint16_t> codes = lookup_stages::bin_codes(b, f);
    Coarse c{0.0, std::vector<double>(n_c, 0.0), std::vector<double>(n_c, 0.0)};
    for (const std::uint32_t r : node.rows) {
      const std::uint16_t code = codes[r];
      if (code == MISSING_BIN) continue;
      const std::uint64_t cell = lookup_coarse_cell(code, n_c);
      c.gs[cell] += node.grad[r];
      c.hs[cell] += node.hess[r];
    }
    const BucketGain bg =
        lookup_bucket_gain(c.gs, c.hs, node.node_grad, node.node_hess, node.gain_params(), MU_NUMERIC);
    if (bg.k < 2) return std::nullopt;
    c.gain = bg.gain;
    return c;
  };
  std::vector<std::optional<Coarse>> scored =
      score_lookup_features<std::optional<Coarse>>(b.n_features, node.rows.size(), score);
  std::optional<std::uint64_t> best_f;
  for (std::uint64_t f = 0; f < scored.size(); ++f) {
    const std::optional<Coarse>& c = scored[f];
    // The first winner needs a positive gain and later ones a strictly greater one, so equal gains
    // go to the lowest feature number and a NaN gain is passed over.
    if (!c || (best_f ? !(c->gain > scored[*best_f]->gain) : !(c->gain > 0.0))) continue;
    best_f = f;
  }
  if (!best_f) return;
  const Coarse& win = *scored[*best_f];
  const std::vector<double>& best_gs = win.gs;
  const std::vector<double>& best_hs = win.hs;
  const LeafModelSearchParams& p = node.params;
  // The numeric table is judged and fitted with the base strength, never the adaptive one.
  const double gain = node.shrink(win.gain, best_hs, p.strength, SHRINK_NUMERIC);
  // While no model has been taken the running gain is 0, so this also rejects a gain of zero or
  // below.
  if (!best.beaten_by(gain)) return;
  CatLookup t;
  t.bin_values.resize(n_c);
  for (std::size_t c = 0; c < n_c; ++c)
    t.bin_values[c] =
        lookup_cell_value(best_gs[c], best_hs[c], node.value, p.strength, p.lambda, p.min_child_weight);
  t.default_value = node.value;
  t.n_coarse_bins = n_c;
  t.feature = static_cast<std::uint32_t>(*best_f);
  t.feature2 = NO_FEATURE;
  t.feature3 = NO_FEATURE;
  t.pair_stride = 0;
  t.triple_stride = 0;
  t.is_numeric = true;
  best.take(LookupLeafModel{std::move(t), gain}, gain);
}

}  // namespace

// A shape takes the place of both the single-feature and the tuple stages, so tuple is ignored
// when one is given. Either pointer may be null.
LeafModelChoice cat_lookup_search(const LeafModelSearchParams& params, const SplitNode& node_in,
                                  double node_value, const LookupShape* shape,
                                  const CatTupleSettings* tuple) {
  TV_CHECK(params.binned != nullptr, "leaf-model search without its matrix");
  const BinnedData& binned = *params.binned;
  // The table stages here index codes, gradients and hessians by row number without a bounds test
  // of their own, so this has to come before them.
  check_lookup_rows(binned, params.grad, params.hess, node_in.rows);
  const NodeView node{binned,      params.grad,  params.hess, node_in.rows,
                      node_in.grad, node_in.hess, node_value, params};
  RunningBest best;
  if (params.strength > 0.0) {
    if (shape != nullptr) {
      run_shape_stage(node, *shape, best);
    } else {
      run_single_feature_stage(node, best);
      if (tuple != nullptr) lookup_stages::run_tuple_stages(node, *tuple, best);
    }
    run_numeric_stage(node, best);
  }
  lookup_stages::run_ramp_stages(node, best);
  if (!(best.gain > 0.0)) return NoLeafModel{};
  // best.model is a member, so without std::move the return would copy the model and its cell
  // values.
  return std::move(best.model);
}

}  // namespace tarvolt
