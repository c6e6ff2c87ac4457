// The leaf step rule: damped Newton values and the descent test of leaf outputs.
#include "leaf/leaf_step_rule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "binning/binned_data.hpp"
#include "leaf/tree_scaling.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "tree/cat_lookup.hpp"
#include "tree/decision_tree.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/margins.hpp"
#include "tree/monotone_bounds.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

constexpr int MAX_HALVINGS = 6;

// Rows per chunk of the step check's sums, at least; more rows a chunk past
// STEP_MAX_CHUNKS chunks. The chunks' partial sums are added in chunk order, and the
// chunking depends on the row count alone, so no share depends on the thread count.
constexpr std::size_t STEP_CHUNK = 8192;
constexpr std::size_t STEP_MAX_CHUNKS = 512;

// Per node marked open, the sums over its rows of weight x f(r)[j] for j < W, in fixed
// chunks of rows added in chunk order: sums[j][node]. The partial sums hold the open
// nodes only, densely numbered.
template <std::size_t W, class RowTerms>
std::array<std::vector<double>, W> node_sums(std::optional<std::span<const double>> sample_weight,
                                             std::span<const std::uint32_t> ids, std::size_t n,
                                             std::size_t n_nodes, const std::vector<std::uint8_t>& open,
                                             const RowTerms& f) {
  constexpr std::uint32_t CLOSED = 0xFFFFFFFFu;
  std::vector<std::uint32_t> slot(n_nodes, CLOSED);
  std::size_t n_open = 0;
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (open[v]) slot[v] = static_cast<std::uint32_t>(n_open++);
  std::array<std::vector<double>, W> total;
  for (std::vector<double>& t : total) t.assign(n_nodes, 0.0);
  if (n_open == 0 || n == 0) return total;
  const std::size_t chunk = std::max(STEP_CHUNK, (n + STEP_MAX_CHUNKS - 1) / STEP_MAX_CHUNKS);
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(n_chunks * n_open * W, 0.0);
  par::run_chunks(n_chunks, [&](std::size_t c) {
    double* acc = part.data() + c * n_open * W;
    const std::size_t e = std::min(n, (c + 1) * chunk);
    for (std::size_t r = c * chunk; r < e; ++r) {
      TV_CHECK(ids[r] < n_nodes, "leaf id beyond the tree");
      const std::uint32_t k = slot[ids[r]];
      if (k == CLOSED) continue;
      const double w = sample_weight ? usable_sample_weight((*sample_weight)[r]) : 1.0;
      if (!(w > 0.0)) continue;
      const std::array<double, W> t = f(r);
      for (std::size_t j = 0; j < W; ++j) acc[k * W + j] += w * t[j];
    }
  });
  for (std::size_t c = 0; c < n_chunks; ++c)
    for (std::size_t v = 0; v < n_nodes; ++v)
      if (slot[v] != CLOSED)
        for (std::size_t j = 0; j < W; ++j) total[j][v] += part[(c * n_open + slot[v]) * W + j];
  return total;
}

// The halvings shared by both checks: for a = 1, 1/2, ..., 1/64, the open nodes'
// losses at share a (`at_full` at a = 1, else `loss_at(a)`); a node whose `accepts(v,
// loss, a)` holds keeps a and closes; a node still open at the end keeps 0.
template <class LossAt, class Accepts>
void halve_open_nodes(std::vector<std::uint8_t>& open, std::vector<double>& share,
                      const std::vector<double>& at_full, const LossAt& loss_at, const Accepts& accepts) {
  const std::size_t n_nodes = share.size();
  double a = 1.0;
  for (int k = 0; k <= MAX_HALVINGS; ++k, a *= 0.5) {
    const std::vector<double> after = k == 0 ? at_full : loss_at(a);
    bool any_open = false;
    for (std::size_t v = 0; v < n_nodes; ++v) {
      if (!open[v]) continue;
      if (accepts(v, after[v], a)) {
        share[v] = a;
        open[v] = 0;
      } else {
        any_open = true;
      }
    }
    if (!any_open) return;
  }
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (open[v]) share[v] = 0.0;
}

// Checks that the per-row inputs of a step check cover its n rows (and the candidate
// flags its nodes) and returns the nodes it opens: the candidates, or every node.
std::vector<std::uint8_t> open_checked_nodes(std::span<const double> y,
                                             std::optional<std::span<const double>> sample_weight,
                                             std::span<const double> per_row,
                                             std::span<const std::uint32_t> ids, std::size_t n,
                                             std::size_t n_nodes,
                                             std::span<const std::uint8_t> candidates) {
  TV_CHECK(y.size() >= n && per_row.size() >= n && ids.size() >= n &&
               (!sample_weight || sample_weight->size() >= n) &&
               (candidates.empty() || candidates.size() >= n_nodes),
           "step check inputs shorter than the rows");
  std::vector<std::uint8_t> open(n_nodes, 1);
  if (!candidates.empty()) std::copy(candidates.begin(), candidates.begin() + n_nodes, open.begin());
  return open;
}

// A row loss as the shares read it: row r's loss where it sits, and moved by `move`,
// and the slopes there.
template <class Loss>
struct MarginLoss {
  const Loss& loss;
  std::span<const double> base, y;
  // Whether a step whose end still slopes down may keep 1 unevaluated (not under the
  // focal loss, whose descent test evaluates every output).
  static constexpr bool SLOPE_SHORTCUT = !std::is_same_v<Loss, FocalRowLoss>;
  double at(std::size_t r) const { return loss(base[r], y[r]); }
  double at(std::size_t r, double move) const { return loss(base[r] + move, y[r]); }
  double slope(std::size_t r) const { return loss.slope(base[r], y[r]); }
  double slope(std::size_t r, double move) const { return loss.slope(base[r] + move, y[r]); }
};

struct PairMarginLoss {
  const PairRowLoss& loss;
  std::span<const double> base, y;
  static constexpr bool SLOPE_SHORTCUT = true;
  double at(std::size_t r, double move = 0.0) const {
    return PairRowLoss::loss(base[r], loss.log_b[r], loss.log_rest[r], y[r], move);
  }
  double slope(std::size_t r, double move = 0.0) const {
    return PairRowLoss::slope(base[r], loss.log_b[r], loss.log_rest[r], y[r], move);
  }
};

struct MixMarginLoss {
  const MixRowLoss& loss;
  std::span<const double> base, y;
  static constexpr bool SLOPE_SHORTCUT = true;
  double at(std::size_t r, double move = 0.0) const { return loss.loss(base[r], y[r], r, move); }
  double slope(std::size_t r, double move = 0.0) const { return loss.slope(base[r], y[r], r, move); }
};

// The partners' margins come from `base` too: every partner sits where it was before the
// step.
struct RankMarginLoss {
  const RankRowLoss& loss;
  std::span<const double> base, y;
  static constexpr bool SLOPE_SHORTCUT = true;
  double at(std::size_t r, double move = 0.0) const { return loss.loss(base, y[r], r, move); }
  double slope(std::size_t r, double move = 0.0) const { return loss.slope(base, y[r], r, move); }
};

template <class Rows>
std::vector<double> step_shares(const Rows& f, std::size_t n,
                                std::optional<std::span<const double>> sample_weight,
                                std::span<const double> step, std::span<const std::uint32_t> ids,
                                std::size_t n_nodes, std::span<const std::uint8_t> candidates) {
  std::vector<std::uint8_t> open =
      open_checked_nodes(f.y, sample_weight, step, ids, n, n_nodes, candidates);
  std::vector<double> share(n_nodes, 1.0);
  if constexpr (Rows::SLOPE_SHORTCUT) {
    const std::vector<double> end_slope =
        node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{step[r] == 0.0 ? 0.0 : f.slope(r, step[r]) * step[r]};
        })[0];
    for (std::size_t v = 0; v < n_nodes; ++v) open[v] = open[v] && !(end_slope[v] <= 0.0);  // NaN: none
  }
  bool any_open = false;
  for (std::size_t v = 0; v < n_nodes; ++v) any_open = any_open || open[v];
  if (!any_open) return share;
  // The loss before the step and at the full step in one pass (with the slope where the
  // step starts), then the halvings.
  std::array<std::vector<double>, 3> first =
      node_sums<3>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
        return std::array<double, 3>{f.at(r), f.at(r, step[r]),
                                     Rows::SLOPE_SHORTCUT && step[r] != 0.0 ? f.slope(r) * step[r] : 0.0};
      });
  const std::vector<double>& before = first[0];
  if constexpr (Rows::SLOPE_SHORTCUT) {
    // The rows' loss along a leaf's step is convex (every loss these rows read is): a
    // step that starts uphill and rises at its end raises it at every share, and the
    // halvings could only end at 0 (but for a halving whose rise is below the sums'
    // rounding). Leaves of a sampled tree whose weak signal the sample read the other way are
    // such leaves (one in sixteen on a 300,000-row subsampled fit, seven passes each).
    for (std::size_t v = 0; v < n_nodes; ++v)
      if (open[v] && first[2][v] > 0.0 && !(first[1][v] <= before[v])) {
        share[v] = 0.0;
        open[v] = 0;
      }
  }
  halve_open_nodes(
      open, share, first[1],
      [&](double a) {
        return node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{f.at(r, a * step[r])};
        })[0];
      },
      // A NaN loss is no decrease.
      [&](std::size_t v, double after, double) { return after <= before[v]; });
  return share;
}

// Least share of the decrease a leaf value's quadratic model promises that its rows'
// regularised loss must show (the sufficient-decrease rule of a line search). The
// logistic loss is flatter than its quadratic model past the model's minimum, so a
// value whose model is good keeps 1; below a quarter, the model's curvature was far
// too small for where the value takes the rows.
constexpr double SUFFICIENT_DECREASE = 0.25;

template <class Rows>
std::vector<double> value_shares(const Rows& f, std::size_t n,
                                 std::optional<std::span<const double>> sample_weight,
                                 std::span<const double> value, std::span<const std::uint32_t> ids,
                                 std::span<const double> node_values, double lambda,
                                 std::span<const std::uint8_t> candidates) {
  const std::size_t n_nodes = node_values.size();
  std::vector<std::uint8_t> open =
      open_checked_nodes(f.y, sample_weight, value, ids, n, n_nodes, candidates);
  std::vector<double> share(n_nodes, 1.0);
  const double l2 = std::max(lambda, 0.0);
  // The loss before, its slope along the value, the loss at the full value, and the
  // rows' weight.
  std::array<std::vector<double>, 4> first =
      node_sums<4>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
        return std::array<double, 4>{f.at(r), f.slope(r) * value[r], f.at(r, value[r]), 1.0};
      });
  const std::vector<double>& before = first[0];
  const std::vector<double>& slope = first[1];
  // An element without weighted rows (an inner node, a leaf of rows weighted 0, a
  // table's node value) moves no row's loss: it keeps its value, where the L2 term
  // alone would take it to 0 (an inner node's value is what predict_pruned shrinks
  // towards).
  for (std::size_t v = 0; v < n_nodes; ++v) open[v] = open[v] && first[3][v] > 0.0;
  halve_open_nodes(
      open, share, first[2],
      [&](double a) {
        return node_sums<1>(sample_weight, ids, n, n_nodes, open, [&](std::size_t r) {
          return std::array<double, 1>{f.at(r, a * value[r])};
        })[0];
      },
      // A NaN loss or slope is no decrease.
      [&](std::size_t v, double after, double a) {
        const double w = a * node_values[v];
        return after + 0.5 * l2 * w * w <= before[v] + SUFFICIENT_DECREASE * a * slope[v];
      });
  return share;
}

// A tree's outputs as the rule's elements: node v is element v (a leaf's value, with its
// terms when it holds any); a lookup table of node v adds one element per cell from
// `first_cell[v]` on and one for its default after them (the node's own value is then
// no output: no row lands on it).
struct OutputElements {
  std::size_t count = 0;
  std::vector<std::size_t> first_cell;                         // per node with a table
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;  // per table element: node, cell
  bool tables = false, terms = false;
};

OutputElements output_elements(const DecisionTree& tree) {
  OutputElements e;
  const std::size_t n_nodes = tree.n_nodes();
  e.count = n_nodes;
  e.terms = tree.terms().any_slopes();
  for (std::size_t v = 0; v < n_nodes; ++v) {
    const CatLookup* L = walk::lookup_at(tree, v);
    if (!L) continue;
    if (!e.tables) e.first_cell.assign(n_nodes, 0);
    e.tables = true;
    e.first_cell[v] = e.count;
    for (std::size_t c = 0; c <= L->bin_values.size(); ++c)
      e.cells.emplace_back(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(c));
    e.count += L->bin_values.size() + 1;
  }
  return e;
}

bool is_leaf(const DecisionTree& tree, std::size_t v) { return tree.split_features[v] == NO_FEATURE; }

// The stored output of element i: a node's value, a table's cell or default.
double element_value(const DecisionTree& tree, const OutputElements& e, std::size_t i) {
  if (i < tree.n_nodes()) return tree.values[i];
  const auto [v, c] = e.cells[i - tree.n_nodes()];
  const CatLookup& L = *tree.cat_lookups[v];
  return c < L.bin_values.size() ? L.bin_values[c] : L.default_value;
}

void scale_element(DecisionTree& tree, const OutputElements& e, std::size_t i, double f) {
  if (i < tree.n_nodes()) {
    scale_leaf(tree, i, f);  // a node with a table has no rows: it keeps 1
    return;
  }
  const auto [v, c] = e.cells[i - tree.n_nodes()];
  CatLookup& L = *tree.cat_lookups[v];
  (c < L.bin_values.size() ? L.bin_values[c] : L.default_value) *= f;
}

// Per element: whether it outputs a step past the gate. Read from the stored outputs
// alone (leaves and table elements); a leaf with terms is read from its rows' outputs
// `out` when given, else counts as past.
std::vector<std::uint8_t> elements_past_gate(const DecisionTree& tree, const OutputElements& e, double rate,
                                            std::span<const std::uint32_t> element,
                                            std::span<const double> out) {
  std::vector<std::uint8_t> past(e.count, 0);
  const std::size_t n_nodes = tree.n_nodes();
  for (std::size_t i = 0; i < e.count; ++i) {
    if (i < n_nodes && (!is_leaf(tree, i) || walk::lookup_at(tree, i))) continue;
    if (i < n_nodes && e.terms && leaf_has_terms(tree, i)) {
      past[i] = out.empty();
      continue;
    }
    past[i] = std::fabs(element_value(tree, e, i) * rate) > LEAF_STEP_GATE;
  }
  if (e.terms && !out.empty())
    for (std::size_t r = 0; r < out.size(); ++r)
      if (element[r] < n_nodes && std::fabs(out[r] * rate) > LEAF_STEP_GATE) past[element[r]] = 1;
  return past;
}

bool any_flag(std::span<const std::uint8_t> flags) {
  return std::any_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; });
}

// Every row's element and the tree's output there. The grower's cache, completed here,
// spares the margin update its walk; with tables the rows of a table's leaf go to its
// cells in `own`, else `own` is left alone and the leaf ids are the elements.
std::span<const std::uint32_t> rows_elements(const BinnedData& binned, const DecisionTree& tree,
                                             const OutputElements& e, std::size_t n,
                                             std::vector<std::uint32_t>* leaf_cache,
                                             std::vector<std::uint32_t>& own, std::vector<double>& out) {
  const bool cached = leaf_cache != nullptr && leaf_cache->size() == n;
  if (cached) {
    complete_leaf_ids(tree, binned, *leaf_cache);
    if (e.tables) own.assign(leaf_cache->begin(), leaf_cache->end());
  } else {
    own.resize(n);
    collect_leaf_ids(tree, binned, own);
  }
  std::span<std::uint32_t> ids = cached && !e.tables ? std::span<std::uint32_t>(*leaf_cache)
                                                     : std::span<std::uint32_t>(own);
  out.resize(n);
  const bool plain = !e.tables && !e.terms;
  par::parallel_for(n, par::ROW_CHUNK, [&](std::size_t b, std::size_t end) {
    for (std::size_t i = b; i < end; ++i) {
      const std::uint32_t leaf = ids[i];
      TV_CHECK(leaf < tree.n_nodes(), "leaf id beyond the tree");
      if (plain) {
        out[i] = tree.values[leaf];
        continue;
      }
      if (const CatLookup* L = walk::lookup_at(tree, leaf)) {
        const std::optional<std::uint64_t> c = lookup_cell_binned(*L, binned, i);
        const std::uint64_t cell = c ? *c : L->bin_values.size();
        ids[i] = static_cast<std::uint32_t>(e.first_cell[leaf] + cell);
        out[i] = c ? L->bin_values[cell] : L->default_value;
      } else {
        out[i] = leaf_value_binned(tree, binned, i);
      }
    }
  });
  return ids;
}

// Whether the rule reads some output of the tree: every output when a test covers all,
// else only a tree with an output past the gate.
bool rule_reads_tree(const LeafStepRule& rule, const DecisionTree& tree, const OutputElements& e,
                     double model_rate) {
  if (rule.damp == StepScope::none && rule.cut == StepScope::none) return false;
  return rule.damp == StepScope::every_output || rule.cut == StepScope::every_output ||
         any_flag(elements_past_gate(tree, e, model_rate, {}, {}));
}

// The descent test on a whole tree: its rows at `f.base` move by step[r].
template <class Rows>
double whole_tree_share(const Rows& f, std::size_t n, std::optional<std::span<const double>> weight,
                        std::span<const double> step) {
  const std::vector<std::uint32_t> one(n, 0);
  return step_shares(f, n, weight, step, one, 1, {})[0];
}

template <class Rows>
bool apply_rule_on(const LeafStepRule& rule, const Rows& f, const BinnedData& binned, DecisionTree& tree,
                   double rate, std::optional<std::span<const double>> weight,
                   std::vector<std::uint32_t>* leaf_cache, double unit) {
  const std::size_t n = f.base.size();
  if (tree.n_nodes() == 0 || n == 0) return false;
  const OutputElements e = output_elements(tree);
  // Monotone splits hold plain leaves only (the settings with tables or terms refuse them).
  const bool ordered = !e.tables && !e.terms && has_monotone_split(tree, rule.monotone);
  const bool clamped = ordered && clamp_tree_to_monotone(tree, rule.monotone);
  const double model_rate = rate * unit;
  if (!ordered && !rule_reads_tree(rule, tree, e, model_rate)) return false;
  std::vector<std::uint32_t> own;
  std::vector<double> out, move;
  std::span<const std::uint32_t> ids = rows_elements(binned, tree, e, n, leaf_cache, own, out);
  bool changed = clamped, cut = false;
  const auto scale = [&](const std::vector<double>& share) {
    if (!any_step_cut(share)) return;
    changed = cut = true;
    for (std::size_t i = 0; i < share.size(); ++i)
      if (share[i] < 1.0) scale_element(tree, e, i, share[i]);
    // The outputs the next test reads: a scaled value, cell or default is its output; a
    // leaf with terms is walked again.
    par::parallel_for(n, par::ROW_CHUNK, [&](std::size_t b, std::size_t end) {
      for (std::size_t r = b; r < end; ++r)
        if (share[ids[r]] < 1.0)
          out[r] = e.terms && ids[r] < tree.n_nodes() ? leaf_value_binned(tree, binned, r)
                                                      : out[r] * share[ids[r]];
    });
  };
  // The elements a scope reads (empty: every one), or none to read.
  const auto read = [&](StepScope scope) -> std::optional<std::vector<std::uint8_t>> {
    if (scope == StepScope::none) return std::nullopt;
    if (scope == StepScope::every_output) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> past = elements_past_gate(tree, e, model_rate, ids, out);
    if (!any_flag(past)) return std::nullopt;
    return past;
  };
  if (const std::optional<std::vector<std::uint8_t>> which = read(rule.damp)) {
    move.resize(n);
    for (std::size_t r = 0; r < n; ++r) move[r] = out[r] * unit;
    std::vector<double> values(e.count);
    for (std::size_t i = 0; i < e.count; ++i) values[i] = element_value(tree, e, i) * unit;
    scale(value_shares(f, n, weight, move, ids, values, rule.lambda, *which));
  }
  // The leaves of a tree with monotone splits are held in ranges (by the grower, or the
  // clamp above), so they are no Newton values of their rows: each takes the descent test.
  if (const std::optional<std::vector<std::uint8_t>> which = read(ordered ? StepScope::every_output : rule.cut)) {
    move.resize(n);
    for (std::size_t r = 0; r < n; ++r) move[r] = out[r] * model_rate;
    scale(step_shares(f, n, weight, move, ids, e.count, *which));
  }
  // Leaves of one constrained split shrunk unevenly can cross: the tree goes back into
  // order, and the leaves the clamp moved sit where no test read them, so the tree is
  // judged as a whole (one factor on every leaf keeps the order).
  if (ordered && cut && clamp_tree_to_monotone(tree, rule.monotone)) {
    move.resize(n);
    for (std::size_t r = 0; r < n; ++r) move[r] = tree.values[ids[r]] * model_rate;
    const double whole = whole_tree_share(f, n, weight, move);
    if (whole < 1.0) scale_tree(tree, whole);
  }
  return changed;
}

}  // namespace

RuleApplied apply_leaf_step_rule(const LeafStepRule& rule, const BinnedData& binned, DecisionTree& tree,
                                 double rate, const StepRows& rows, std::vector<std::uint32_t>* leaf_cache,
                                 double unit) {
  const bool changed = std::visit(
      [&](const auto& loss) {
        using Loss = std::decay_t<decltype(loss)>;
        if constexpr (std::is_same_v<Loss, PairRowLoss>) {
          TV_CHECK(loss.log_b.size() >= rows.base.size() && loss.log_rest.size() >= rows.base.size(),
                   "pair probabilities shorter than the rows");
          return apply_rule_on(rule, PairMarginLoss{loss, rows.base, rows.y}, binned, tree, rate, rows.weight,
                               leaf_cache, unit);
        } else if constexpr (std::is_same_v<Loss, MixRowLoss>) {
          // The pair terms cost a pass over every pair: taken for a tree the rule reads (every
          // tree with a monotone split is read).
          if (tree.n_nodes() == 0 || (!has_monotone_split(tree, rule.monotone) &&
                                      !rule_reads_tree(rule, tree, output_elements(tree), rate * unit)))
            return false;
          MixRowLoss mix = loss;
          take_pair_terms(mix, rows.base, rows.y);
          return apply_rule_on(rule, MixMarginLoss{mix, rows.base, rows.y}, binned, tree, rate, rows.weight,
                               leaf_cache, unit);
        } else if constexpr (std::is_same_v<Loss, RankRowLoss>) {
          TV_CHECK(loss.first.size() == rows.base.size() + 1, "rank pairs of other rows");
          return apply_rule_on(rule, RankMarginLoss{loss, rows.base, rows.y}, binned, tree, rate, rows.weight,
                               leaf_cache, unit);
        } else {
          return apply_rule_on(rule, MarginLoss<Loss>{loss, rows.base, rows.y}, binned, tree, rate,
                               rows.weight, leaf_cache, unit);
        }
      },
      rule.loss);
  return RuleApplied(tree, changed);
}

std::optional<RuleApplied> rule_finds_nothing(const LeafStepRule& rule, const DecisionTree& tree,
                                              double model_rate, std::size_t n_rows) {
  const bool reads_every = rule.cut == StepScope::every_output || rule.damp == StepScope::every_output;
  if (n_rows == 0 || tree.n_nodes() == 0 || (!reads_every && !may_step_past_gate(tree, model_rate)))
    return RuleApplied(tree, false);
  return std::nullopt;
}

RuleApplied rule_applied_by_own_shares(const LeafStepRule&, const DecisionTree& tree, bool changed) {
  return RuleApplied(tree, changed);
}

double whole_step_share(const StepLoss& loss, const StepRows& rows, std::span<const double> step) {
  const std::size_t n = rows.base.size();
  return std::visit(
      [&](const auto& l) {
        using Loss = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<Loss, PairRowLoss>) {
          return whole_tree_share(PairMarginLoss{l, rows.base, rows.y}, n, rows.weight, step);
        } else if constexpr (std::is_same_v<Loss, MixRowLoss>) {
          MixRowLoss mix = l;
          take_pair_terms(mix, rows.base, rows.y);
          return whole_tree_share(MixMarginLoss{mix, rows.base, rows.y}, n, rows.weight, step);
        } else if constexpr (std::is_same_v<Loss, RankRowLoss>) {
          return whole_tree_share(RankMarginLoss{l, rows.base, rows.y}, n, rows.weight, step);
        } else {
          return whole_tree_share(MarginLoss<Loss>{l, rows.base, rows.y}, n, rows.weight, step);
        }
      },
      loss);
}

bool may_step_past_gate(const DecisionTree& tree, double rate) {
  return any_flag(elements_past_gate(tree, output_elements(tree), rate, {}, {}));
}

std::vector<double> newton_value_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight,
                                        std::span<const double> base, std::span<const double> value,
                                        std::span<const std::uint32_t> ids,
                                        std::span<const double> values, double lambda,
                                        std::span<const std::uint8_t> candidates) {
  return value_shares(MarginLoss<ObjectiveRowLoss>{loss, base, y}, base.size(), sample_weight, value, ids,
                      values, lambda, candidates);
}

std::vector<double> focal_leaf_step_shares(const FocalRowLoss& loss, std::span<const double> y,
                                           std::optional<std::span<const double>> sample_weight,
                                           std::span<const double> base, std::span<const double> step,
                                           std::span<const std::uint32_t> ids, std::size_t n_elements) {
  return step_shares(MarginLoss<FocalRowLoss>{loss, base, y}, base.size(), sample_weight, step, ids,
                     n_elements, {});
}

std::vector<double> leaf_step_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight,
                                     std::span<const double> base, std::span<const double> step,
                                     std::span<const std::uint32_t> ids, std::size_t n_elements,
                                     std::span<const std::uint8_t> candidates) {
  return step_shares(MarginLoss<ObjectiveRowLoss>{loss, base, y}, base.size(), sample_weight, step, ids,
                     n_elements, candidates);
}

bool any_step_cut(std::span<const double> shares) {
  for (const double a : shares)
    if (a < 1.0) return true;
  return false;
}

}  // namespace tarvolt
