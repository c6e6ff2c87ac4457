// Leaf-term trial, soft-leaf bandwidth search and categorical offsets.
#include "train/post_loop_trials.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "leaf/soft_leaf_refit.hpp"
#include "model/model.hpp"
#include "objective/metrics.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "refine/ensemble_margins.hpp"
#include "tree/leaf_terms.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Raw trees can be walked only when the bins hold exactly the raw columns.
bool bins_are_raw(const PostLoopInputs& in) {
  return in.n_features_raw > 0 && in.binned != nullptr && in.n_features_raw == in.binned->n_features;
}

bool judged_by_auc(const TarvoltModel& m) {
  std::string metric = m.eval_metric;
  for (char& c : metric) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m.task.kind() == TaskKind::binary && (metric == "auc" || metric == "1-auc" || metric == "roc_auc");
}

double eval_loss_at(const TarvoltModel& m, const PostLoopInputs& in, double bandwidth,
                    std::span<const double> spans) {
  return eval_set_loss(m, *in.binned, in.eval, in.eval_start,
                       static_cast<std::size_t>(in.n_features_raw), bandwidth, spans);
}

// The leaf values and the statistics that describe them, of every tree.
struct LeafState {
  NodeVector<double> values;
  NodeVector<double> h_sum;
  NodeVector<std::uint32_t> count;
};

std::vector<LeafState> save_leaf_states(const TarvoltModel& m) {
  std::vector<LeafState> out;
  out.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) out.push_back({t.values, t.node_h_sum, t.node_count});
  return out;
}

void restore_leaf_states(TarvoltModel& m, const std::vector<LeafState>& saved) {
  TV_CHECK(saved.size() == m.trees.size(), "saved leaves of another ensemble");
  for (std::size_t t = 0; t < saved.size(); ++t) {
    m.trees[t].values = saved[t].values;
    m.trees[t].node_h_sum = saved[t].h_sum;
    m.trees[t].node_count = saved[t].count;
  }
}

bool refit_soft(TarvoltModel& m, const PostLoopInputs& in, double bandwidth,
                std::span<const double> spans, bool up_to_start = false) {
  return refit_soft_leaves(m, *in.binned, in.y, static_cast<std::size_t>(in.n_rows), in.x_raw, bandwidth,
                    static_cast<std::size_t>(in.n_features_raw), in.sample_weight, in.init_score,
                    spans, up_to_start);
}

// Folds each leaf's terms into its value: the value grows by the terms' mean over the
// leaf's training rows, weighted as its Newton fit weighs them (the hessian at the
// model's margins times the sample weight). That is the constant that best stands in
// for the leaf's linear model; without it, zeroed slopes take with them the share of
// the leaf's level the joint fit put into them (class-weighted fits kept that way ended
// at twice their starting training loss). Lookup leaves take no terms.
void fold_terms_into_values(TarvoltModel& m, const PostLoopInputs& in) {
  const BinnedData& b = *in.binned;
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  if (n == 0) return;
  EnsembleRows rows{in.binned, in.y, in.n_rows, in.init_score, in.sample_weight};
  const std::vector<double> margins = ensemble_margins(m, rows);
  std::vector<double> grad(n), weight(n);
  compute_gradients(m, in.y, margins, grad, weight);
  if (in.sample_weight && in.sample_weight->size() >= n)
    for (std::size_t r = 0; r < n; ++r) weight[r] *= usable_sample_weight((*in.sample_weight)[r]);
  std::vector<std::uint32_t> ids(n);
  std::vector<double> term_sum, weight_sum;
  for (DecisionTree& t : m.trees) {
    if (!t.terms().any_slopes()) continue;
    collect_leaf_ids(t, b, ids);
    term_sum.assign(t.n_nodes(), 0.0);
    weight_sum.assign(t.n_nodes(), 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t v = ids[r];
      if (walk::lookup_at(t, v) != nullptr || !(weight[r] > 0.0)) continue;
      term_sum[v] += weight[r] * leaf_linear_terms_binned(t, v, b.bin_indices, b.n_rows, r);
      weight_sum[v] += weight[r];
    }
    for (std::size_t v = 0; v < t.n_nodes(); ++v)
      if (weight_sum[v] > 0.0) t.values[v] += term_sum[v] / weight_sum[v];
  }
}

}  // namespace

bool eval_rows_usable(const PostLoopInputs& in) {
  if (in.eval == nullptr || in.eval->n_rows == 0) return false;
  std::uint64_t cells = 0;
  return !__builtin_mul_overflow(in.eval->n_rows, in.n_features_raw, &cells) &&
         in.eval->x_raw.size() == cells;
}

double leaf_term_margin(const TarvoltModel& m, const EvalSet& eval, double loss_without) {
  if (judged_by_auc(m)) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(eval.n_rows), eval.y.size());
    double pos = 0.0;
    for (std::size_t r = 0; r < n; ++r) pos += eval.y[r] > 0.5 ? 1.0 : 0.0;
    const double neg = std::max(static_cast<double>(eval.n_rows) - pos, 0.0);
    return 1.0 / std::max(pos * neg, 1.0);
  }
  return 5e-4 * std::max(std::fabs(loss_without), 1e-12);
}

double add_category_offsets(const TarvoltModel& m, std::span<const double> row, double s) {
  if (m.task.kind() != TaskKind::binary || m.cat_offset_maps.empty()) return s;
  const std::size_t n_maps = std::min(m.cat_offset_maps.size(), row.size());
  for (std::size_t i = 0; i < n_maps; ++i) {
    const CategoryValueMap& map = m.cat_offset_maps[i];
    if (map.empty() || !std::isfinite(row[i])) continue;
    const auto it = map.find(category_key(row[i]));
    if (it != map.end()) s += it->second;
  }
  return s;
}

void run_leaf_term_trial(TarvoltModel& m, const PostLoopInputs& in) {
  if (!m.leaf_linear || !bins_are_raw(in) || !eval_rows_usable(in)) return;
  const bool any_terms = std::any_of(m.trees.begin(), m.trees.end(), [](const DecisionTree& t) {
    return !t.terms().ramp_slopes.empty();
  });
  if (!any_terms) return;
  const std::vector<double> spans =
      feature_edge_spans(in.binned->bin_edges, static_cast<std::size_t>(in.n_features_raw));
  const double with_terms = eval_loss_at(m, in, 0.0, spans);
  if (!std::isfinite(with_terms)) return;

  struct Slopes {
    std::vector<double> ramp, pair, quad;
  };
  std::vector<Slopes> saved;
  saved.reserve(m.trees.size());
  // The model without terms is judged with the leaf values that go with it.
  const std::vector<LeafState> saved_values = save_leaf_states(m);
  fold_terms_into_values(m, in);
  for (DecisionTree& t : m.trees) {
    saved.push_back({t.terms().ramp_slopes, t.terms().leaf_pair_slopes, t.terms().quad_slopes});
    if (LeafTerms* terms = t.held_terms()) {
      std::fill(terms->ramp_slopes.begin(), terms->ramp_slopes.end(), 0.0);
      std::fill(terms->leaf_pair_slopes.begin(), terms->leaf_pair_slopes.end(), 0.0);
      std::fill(terms->quad_slopes.begin(), terms->quad_slopes.end(), 0.0);
    }
  }
  const double without = eval_loss_at(m, in, 0.0, spans);
  const double margin = leaf_term_margin(m, *in.eval, without);
  // The trial trades training fit for evaluation fit, never past the start: the folded
  // constants follow the rows of large hessians, and on rows weighted 1e4 that the model
  // fits with certainty they ended a fit at 19 times its weighted training start.
  if (!std::isfinite(without) || without > with_terms + margin ||
      training_loss_above_start(m, EnsembleRows{in.binned, in.y, in.n_rows, in.init_score, in.sample_weight})) {
    restore_leaf_states(m, saved_values);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      LeafTerms* terms = m.trees[t].held_terms();
      if (!terms) continue;  // it had none to put back
      terms->ramp_slopes = std::move(saved[t].ramp);
      terms->leaf_pair_slopes = std::move(saved[t].pair);
      terms->quad_slopes = std::move(saved[t].quad);
    }
  }
}

void run_soft_leaf_search(TarvoltModel& m, const PostLoopInputs& in) {
  const double setting = m.soft_leaf_bandwidth;
  if (setting == 0.0 || in.n_rows == 0 || m.trees.empty() || !bins_are_raw(in)) return;
  if (m.task.kind() != TaskKind::regression && m.task.kind() != TaskKind::binary) return;
  const std::vector<double> spans =
      feature_edge_spans(in.binned->bin_edges, static_cast<std::size_t>(in.n_features_raw));
  std::vector<double> candidates;
  if (setting < 0.0) candidates = {0.3, 0.5, 0.8, 1.2};
  else candidates = {setting};  // NaN counts as a single candidate, as any non-zero value

  // Values and the node statistics that go with them: a rejected candidate leaves the
  // hard-fitted leaves exactly as they were.
  const std::vector<LeafState> saved = save_leaf_states(m);
  const bool usable = eval_rows_usable(in);
  double best = INF;
  if (usable) best = eval_loss_at(m, in, 0.0, spans);
  else if (setting < 0.0) return;

  double best_bw = 0.0;
  for (const double c : candidates) {
    restore_leaf_states(m, saved);
    // With evaluation rows the bandwidth is judged where smoothing should pay, on them,
    // trading training fit for it but never past the start (judged on them alone, one
    // ended a fit of two rounds at seven times its starting training loss); without, a
    // refit that leaves the training loss above the hard-routed model's is no candidate.
    if (!refit_soft(m, in, c, spans, usable)) continue;
    const double loss = usable ? eval_loss_at(m, in, c, spans) : -INF;
    if (loss < best) {
      best = loss;
      best_bw = c;
    }
  }
  restore_leaf_states(m, saved);
  if (best_bw > 0.0) refit_soft(m, in, best_bw, spans);
  m.soft_predict_bandwidth = best_bw;
}

std::vector<double> offset_start_margins(const TarvoltModel& m, const PostLoopInputs& in) {
  const BinnedData& b = *in.binned;
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  std::vector<double> out(n, m.base_score);
  if (in.init_score && in.init_score->size() >= n)
    std::copy(in.init_score->begin(), in.init_score->begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  std::vector<bool> score_tree(m.trees.size());
  for (std::size_t t = 0; t < m.trees.size(); ++t) score_tree[t] = has_score_splits(m.trees[t]);
  // Each row sums its trees in order on its own, so the chunking changes nothing.
  par::parallel_for(n, par::ENSEMBLE_ROW_CHUNK, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      double s = out[r];
      for (std::size_t t = 0; t < m.trees.size(); ++t) {
        const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
        const double v = score_tree[t]
                             ? leaf_value_binned_score_splits(m.trees[t], b, r, s)
                             : leaf_value_binned(m.trees[t], b, r);
        s += m.learning_rate * w * v;
      }
      out[r] = s;
    }
  });
  return out;
}

void fit_category_offsets(TarvoltModel& m, const PostLoopInputs& in) {
  m.cat_offset_maps.clear();
  const std::size_t nfr = static_cast<std::size_t>(in.n_features_raw);
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  if (m.task.kind() != TaskKind::binary || m.cat_offset_smooth <= 0.0 || nfr == 0 || n == 0 ||
      m.cat_offset_passes == 0 || in.binned == nullptr)
    return;
  std::vector<std::size_t> features;
  for (std::size_t f = 0; f < std::min(m.cat_features.size(), nfr); ++f)
    if (m.cat_features[f]) features.push_back(f);
  if (features.empty()) return;
  TV_CHECK(in.x_raw.size() / n >= nfr && in.y.size() >= n, "raw rows shorter than rows x width");

  std::vector<double> margins = offset_start_margins(m, in);
  m.cat_offset_maps.assign(nfr, CategoryValueMap{});
  const double smooth = std::isnan(m.cat_offset_smooth) ? 0.0 : m.cat_offset_smooth;
  const std::uint64_t passes = std::min<std::uint64_t>(m.cat_offset_passes, 4);
  std::unordered_map<std::int64_t, std::pair<double, double>> sums;
  std::unordered_map<std::int64_t, double> offsets;
  // The class weights of the loss the loop fitted: offsets fitted without them hand the
  // heavy class back the share its weight gave it.
  const LogisticWeights cw = binary_class_weights(m);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    for (const std::size_t f : features) {
      sums.clear();
      offsets.clear();
      for (std::size_t r = 0; r < n; ++r) {
        const double x = in.x_raw[r * nfr + f];
        if (!std::isfinite(x)) continue;
        const double mr = margins[r];
        const double p = mr > 35.0 ? 0.9999999999999993 : 1.0 / (1.0 + std::exp(-std::max(mr, -35.0)));
        double g = p - in.y[r];
        double h = std::max(p * (1.0 - p), 1e-12);
        double w = in.y[r] > 0.5 ? cw.pos_weight : cw.neg_weight;
        if (in.sample_weight) w *= usable_sample_weight((*in.sample_weight)[r]);
        if (w != 1.0) {
          g *= w;
          h *= w;
        }
        std::pair<double, double>& s = sums[category_key(x)];
        s.first += g;
        s.second += h;
      }
      // Each key's offset depends on its own sums only, so the maps' iteration order
      // never shows in a result.
      for (const auto& [key, s] : sums) {
        if (!(s.second > 0.0)) continue;
        const double o = std::clamp(-s.first / (s.second + smooth), -2.0, 2.0);
        if (!(std::fabs(o) > 1e-12)) continue;
        offsets[key] = o;
        m.cat_offset_maps[f][key] += o;
      }
      if (offsets.empty()) continue;
      for (std::size_t r = 0; r < n; ++r) {
        const double x = in.x_raw[r * nfr + f];
        if (!std::isfinite(x)) continue;
        const auto it = offsets.find(category_key(x));
        if (it != offsets.end()) margins[r] += it->second;
      }
    }
  }
}

}  // namespace tarvolt
