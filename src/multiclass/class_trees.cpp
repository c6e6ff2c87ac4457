// The per-class trees of a multiclass round.
#include "multiclass/class_trees.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "leaf/leaf_refit.hpp"
#include "leaf/leaf_shrinkage.hpp"
#include "leaf/leaf_shrinkers.hpp"
#include "leaf/multiclass_postprocess.hpp"
#include "model/model.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/feature_signal.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_margins.hpp"
#include "train/training_sampling.hpp"
#include "tree/margins.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Per-row score passes run inline below this many rows, else in chunks of ROW_CHUNK;
// every row is computed alone, so the chunking never changes a result.
constexpr std::size_t ROWS_PARALLEL_FROM = 4096;
constexpr std::size_t ROW_CHUNK = 1024;

template <class Body>
void for_rows(std::size_t n, Body&& body) {
  par::parallel_for_from(n, ROWS_PARALLEL_FROM, ROW_CHUNK, std::forward<Body>(body));
}

bool is_best_first_policy(const std::string& policy) {
  return policy == "leafwise" || policy == "trunk1_balanced";
}

// Leaf stage of a member tree after growth, up to the point its outputs enter the scores.
void run_class_leaf_stage(const MulticlassState& s, DecisionTree& tree, std::uint64_t round,
                          std::span<const std::uint32_t> fit_rows,
                          std::span<const std::uint32_t> honest_rows) {
  const TarvoltModel& m = s.model;
  const std::span<const double> grad = s.buffers.grad, hess = s.buffers.hess;
  if (m.stein_leaves && !m.honest)
    stein_shrink_leaves(tree, s.binned, grad, hess, m.lambda_reg, fit_rows,
                        /*clamp_noise=*/true, m.stein_levels);
  if (m.honest)
    refit_leaves_robust(tree, s.binned, grad, hess, m.lambda_reg, m.honest_tau,
                        robust_leaf_settings(m), honest_rows);
  // The lookup-table leaves come here once they exist: with honest rows and
  // cat_lookup_smooth > 0 (adaptive_leaf_experts off, not oblivious) the tables are
  // refitted on the honest rows; with adaptive_leaf_experts every leaf's best leaf
  // model is fitted; otherwise oblivious trees with cat_lookup_smooth > 0 get their
  // one-feature tables.
  postprocess_multiclass_tree(m, tree, round, s.in.n_rounds, s.members, s.member_factor,
                              s.count_shrink);
  shrink_leaves_empirical_bayes(m, tree);
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(m, tree, s.binned, grad, s.n_rows());
  if (m.newton_decrement_cap > 0.0) cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
}

// Class `cls` of every training row moves by `rate` x the tree's full output.
void add_class_tree_outputs(MulticlassState& s, std::span<const double> outputs, std::size_t cls,
                            double rate) {
  const std::size_t k = s.n_classes;
  for_rows(s.n_rows(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double& v = s.scores[i * k + cls];
      v = outputs[i] * rate + v;
    }
  });
}

void add_class_tree_to_eval(MulticlassState& s, const DecisionTree& tree, std::size_t cls) {
  const EvalSet& e = *s.in.eval;
  const std::size_t n = s.n_eval(), k = s.n_classes;
  const double rate = s.model.learning_rate;
  TV_CHECK(s.eval_margins.size() / k >= n, "evaluation margins shorter than rows x classes");
  for_rows(n, [&](std::size_t b, std::size_t end) {
    for (std::size_t r = b; r < end; ++r) {
      double& v = s.eval_margins[r * k + cls];
      v = leaf_value_strided(tree, e.codes, n, r, e.cat_codes) * rate + v;
    }
  });
}

// One member tree of class `cls`, from its sample to its storage.
void grow_class_member(MulticlassState& s, std::uint64_t round, std::size_t cls, std::uint64_t j,
                       const RowSample& sample, std::optional<std::size_t> main_feature) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const bool main_effect = j == 0 && main_feature.has_value();
  const FeatureMask mask =
      main_effect ? main_effect_mask(s.in.n_features, *main_feature)
                  : sample_features_for_round(m, s.rng, static_cast<std::size_t>(s.in.n_features),
                                              round, j);
  const ClassMemberRows rows = split_honest_rows(m, s.rng, sample, s.in.n_rows);
  const std::uint64_t seed = s.rng.next_u64();
  const std::string& policy = main_effect ? std::string("depthwise") : s.grow_policy;
  DecisionTree tree = grow_class_tree(s, policy, main_effect, rows.grow_rows, mask, seed);
  run_class_leaf_stage(s, tree, round, rows.grow_rows, rows.honest_rows);

  const double rate = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> outputs;  // the tree's full output per training row, when needed
  const bool ncl = j + 1 < s.members && m.ncl_lambda > 0.0 && n > 0;
  if (m.honest || ncl) outputs = tree_outputs_binned(tree, s.binned, n);
  if (m.honest)
    add_class_tree_outputs(s, outputs, cls, m.learning_rate);
  else
    add_class_tree_leave_one_out(tree, s.binned, s.scores, s.n_classes, cls, s.buffers.grad,
                                 s.buffers.hess, sample, m.lambda_reg, s.member_factor,
                                 s.count_shrink, rate);
  if (s.eval_active) add_class_tree_to_eval(s, tree, cls);
  // Negative correlation: the class's next member grows on gradients shifted by this
  // member's output; the next class starts from fresh ones.
  if (ncl) {
    const double f = s.member_factor, lambda = m.ncl_lambda;
    std::vector<double>& g = s.buffers.grad;
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) g[i] = outputs[i] * f * lambda + g[i];
    });
  }
  m.dart_tree_weights.push_back(1.0);
  m.trees.push_back(std::move(tree));
}

}  // namespace

ClassMemberRows split_honest_rows(TarvoltModel& m, ChaCha12Rng& rng,
                                  std::span<const std::uint32_t> sample, std::uint64_t n_rows) {
  ClassMemberRows out;
  if (!m.honest) {
    out.grow_rows.assign(sample.begin(), sample.end());
    return out;
  }
  if (honest_out_of_bag_form(m)) {
    std::vector<std::uint64_t> in_sample = sample_bitmap(sample, n_rows);
    out.grow_rows.assign(sample.begin(), sample.end());
    for (std::uint64_t r = 0; r < n_rows; ++r)
      if (!bitmap_has(in_sample, static_cast<std::size_t>(r)))
        out.honest_rows.push_back(static_cast<std::uint32_t>(r));
    if (m.n_refine != 0) m.tree_in_sample.push_back(std::move(in_sample));
    return out;
  }
  std::vector<std::uint32_t> shuffled(sample.begin(), sample.end());
  if (shuffled.size() >= 2) rng.shuffle(std::span<std::uint32_t>(shuffled));
  // NaN counts as the lower bound.
  const double f = std::fmin(std::fmax(m.honest_fraction, 0.1), 0.9);
  const std::size_t len = shuffled.size();
  const std::size_t h = static_cast<std::size_t>(
      std::min<std::uint64_t>(round_count(f * static_cast<double>(len)), len));
  out.grow_rows.assign(shuffled.begin(), shuffled.end() - static_cast<std::ptrdiff_t>(h));
  out.honest_rows.assign(shuffled.end() - static_cast<std::ptrdiff_t>(h), shuffled.end());
  return out;
}

DecisionTree grow_class_tree(const MulticlassState& s, const std::string& policy,
                             bool main_effect, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> feature_mask, std::uint64_t seed) {
  const TarvoltModel& m = s.model;
  TreeGrowParams p;
  p.binned = &s.binned;
  p.grad = s.buffers.grad;
  p.hess = s.buffers.hess;
  p.lambda_reg = m.lambda_reg;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.rows = rows;
  p.feature_mask = feature_mask;
  p.seed = seed;
  p.gain_penalty = m.gain_penalty;
  p.extra_trees = m.extra_trees && !main_effect;
  p.leaf_var_shrink = 0.0;
  if (policy == "oblivious") {
    // The oblivious grower takes no lookup smoothing, monotone signs or pair settings.
    p.l1_reg = m.l1_reg;
    p.max_depth = m.max_depth;
    return grow_tree_oblivious(p);
  }
  p.colsample_bylevel = m.colsample_bylevel;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.cat_lookup_smooth = m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
  p.monotone_constraints = s.monotone_signs;
  p.interval_splits = m.interval_splits;
  p.jit_catpair = s.catpair;
  if (is_best_first_policy(policy)) {
    p.l1_reg = m.l1_reg;
    p.max_depth = m.max_depth;
    p.sparse_oblique = m.sparse_oblique_splits;
    return grow_tree_best_first(p, s.leaf_budget, policy == "trunk1_balanced", nullptr);
  }
  // Depthwise: no L1 term, and a main-effect member stays a plain shallow tree on its
  // one feature.
  p.l1_reg = 0.0;
  p.max_depth = main_effect ? std::max<std::uint64_t>(std::min(m.max_depth, m.main_effect_depth), 1)
                            : m.max_depth;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_models = wants_leaf_models(m);
  p.sparse_oblique = m.sparse_oblique_splits && !main_effect;
  p.adaptive = policy == "adaptive" && !main_effect;
  p.jit_catpair.enabled = s.catpair.enabled && !main_effect;
  return grow_tree_depthwise(p);
}

void add_class_tree_leave_one_out(const DecisionTree& tree, const BinnedData& binned,
                                  std::span<double> scores, std::size_t k, std::size_t cls,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const std::uint32_t> rows, double lambda,
                                  double member_factor, double count_shrink, double rate) {
  const std::size_t n = grad.size();
  const std::size_t n_nodes = tree.n_nodes();
  TV_CHECK(cls < k && hess.size() >= n && scores.size() / k >= n && binned.n_rows >= n,
           "class scores or gradients shorter than the rows");
  TV_CHECK(tree.values.size() >= n_nodes, "tree values shorter than its nodes");
  std::vector<std::uint32_t> leaf(n);
  collect_leaf_ids(tree, binned, leaf);
  // Sums in list order on this thread, so they never depend on the thread count; a row
  // listed twice counts twice.
  std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
  std::vector<std::uint64_t> count(n_nodes, 0);
  std::vector<std::uint8_t> listed(n, 0);
  for (const std::uint32_t i : rows) {
    TV_CHECK(i < n, "sample row beyond the training rows");
    const std::uint32_t l = leaf[i];
    TV_CHECK(l < n_nodes, "leaf id beyond the tree");
    G[l] += grad[i];
    H[l] += hess[i];
    count[l] += 1;
    listed[i] = 1;
  }
  for_rows(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t l = leaf[i];
      TV_CHECK(l < n_nodes, "leaf id beyond the tree");
      double v = tree.values[l];
      if (listed[i] && count[l] >= 2) {
        const double d = H[l] - hess[i] + lambda;
        if (d > 1e-10) {
          v = -(G[l] - grad[i]) / d * member_factor;
          if (count_shrink > 0.0) {
            const double c = static_cast<double>(count[l]);
            v *= (c - 1.0) / (count_shrink + c - 1.0);
          }
        }
      }
      double& sc = scores[i * k + cls];
      sc = v * rate + sc;
    }
  });
}

void grow_class_trees(MulticlassState& s, std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows();
  const ClassTargetRule rule{m.class_weights, m.label_smooth};
  for (std::size_t cls = 0; cls < s.n_classes; ++cls) {
    class_gradients(s.probs, s.in.labels, s.n_classes, cls, rule, s.buffers.grad, s.buffers.hess);
    const std::vector<RowSample> samples =
        sample_rows_per_member(m, s.rng, n, static_cast<std::size_t>(s.members));
    std::optional<std::size_t> main_feature;
    if (s.in.n_features > 0 && m.main_effect_interval > 0 && (round + 1) % m.main_effect_interval == 0)
      main_feature = rank_features_by_signal(s.binned, s.buffers.grad, s.buffers.hess,
                                             /*exclude=*/false, m.gamma, m.split_pessimism,
                                             m.lambda_reg, /*excluded_feature=*/0);
    for (std::uint64_t j = 0; j < s.members; ++j) {
      TV_CHECK(j < samples.size(), "member without a row sample");
      grow_class_member(s, round, cls, j, samples[static_cast<std::size_t>(j)], main_feature);
    }
  }
}

}  // namespace tarvolt
