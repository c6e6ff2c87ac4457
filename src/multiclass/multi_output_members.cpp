// Pieces shared by the multiclass rounds of multi-output trees.
#include "multiclass/multi_output_members.hpp"

#include <utility>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "grow/grow_multi_output.hpp"
#include "grow/grow_multi_output_oblivious.hpp"
#include "leaf/leaf_refit.hpp"
#include "model/model.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "sample/feature_signal.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {

// Supplies the steps a multi-output round is built from. Softmax gradients of every class go into
// one buffer, each planned member is grown from it, and the class trees cloned from that member
// have their leaves re-estimated or overwritten with coupled values before they move the
// evaluation scores. The buffer must be filled before the main-effect choice and the growth, as
// both read it. Gradients hold class c of row r at c * n + r, evaluation margins at r * k + c.
bool coupled_leaves(const TarvoltModel& m) { return m.multiclass_coupled_leaves && !m.prob_avg; }

void fill_multi_output_grads(const MulticlassState& s, MultiOutputGrads& g) {
  const TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  g.grad.resize(n * k);
  g.hess.resize(n * k);
  // The resize comes first, so an empty round also drops the columns of an earlier one.
  if (n == 0 || k == 0) return;
  // Each class writes only its own slice: with n = 100, class 2 fills entries 200 to 299.
  for (std::size_t c = 0; c < k; ++c)
    class_gradients(s.probs, s.in.labels, k, c, ClassTargetRule{m.class_weights, m.label_smooth},
                    std::span<double>(g.grad).subspan(c * n, n),
                    std::span<double>(g.hess).subspan(c * n, n));
}

std::optional<std::size_t> main_effect_feature(const MulticlassState& s, const MultiOutputGrads& g,
                                               std::uint64_t round) {
  const TarvoltModel& m = s.model;
  // The zero test must precede the modulo, which would otherwise divide by zero. An interval of 5
  // picks rounds 4, 9, 14, counted from 0.
  if (s.in.n_features == 0 || m.main_effect_interval == 0 || (round + 1) % m.main_effect_interval != 0)
    return std::nullopt;
  const std::size_t n = s.n_rows();
  std::vector<std::pair<std::size_t, double>> scored;
  for (std::size_t f = 0; f < s.in.n_features; ++f) {
    double score = 0.0;
    for (std::size_t c = 0; c < s.n_classes; ++c)
      score += feature_signal_score(s.binned, f, std::span<const double>(g.grad).subspan(c * n, n),
                                    std::span<const double>(g.hess).subspan(c * n, n),
                                    m.split_pessimism, m.lambda_reg);
    scored.emplace_back(f, score);
  }
  return select_top_features(std::move(scored), false, 0, m.gamma);
}

DecisionTree grow_multi_output_job(const MulticlassState& s, const MultiOutputGrads& g,
                                   const MultiOutputJob& job) {
  const TarvoltModel& m = s.model;
  MultiOutputGrowParams p;
  p.binned = &s.binned;
  p.grad = g.grad;
  p.hess = g.hess;
  p.lambda = job.lambda;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.colsample_bylevel = m.colsample_bylevel;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.gain_penalty = m.gain_penalty;
  p.weight_unit = s.weight_unit;
  p.probs = s.probs;
  p.n_outputs = s.n_classes;
  // Honest members choose splits on grow_rows alone; their leaf values are later estimated on
  // honest_rows, which had no say in the structure.
  p.rows = m.honest ? job.grow_rows : job.rows;
  p.max_depth = job.max_depth;
  p.feature_mask = job.feature_mask;
  p.seed = job.seed;
  p.extra_trees = job.extra_trees;
  p.coupled = coupled_leaves(m);
  p.cat_pairs = s.catpair;
  // Changes this member's copy only, so the shared settings still hold for the other members.
  if (job.no_cat_pairs) p.cat_pairs.enabled = false;
  p.adaptive = job.adaptive;
  return job.oblivious ? grow_multi_output_oblivious(p) : grow_multi_output_tree(p);
}

bool refits_class_leaves_by_newton(const TarvoltModel& m) {
  // Written as !(x > 0.0), the first, third and fourth tests read a NaN or negative setting as
  // off, whereas a negative kappa selects the robust refit.
  return !(m.leaf_trim_pct > 0.0) && !m.leaf_median && !(m.leaf_median_blend > 0.0) &&
         !(m.leaf_mad_clip > 0.0) && m.leaf_adaptive_blend_kappa == 0.0;
}

void refit_class_leaves(const TarvoltModel& m, DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> grad, std::span<const double> hess, double lambda,
                        double weight_unit, std::span<const std::uint32_t> rows,
                        std::span<const std::uint32_t> leaf_ids) {
  // The grown values came from other gradients (shared or fold-track ones): none is kept.
  constexpr WeightlessLeaf weightless = WeightlessLeaf::zero;
  // Only the Newton branch reads leaf_ids; the robust refit ignores them.
  if (refits_class_leaves_by_newton(m) && !leaf_ids.empty())
    refit_leaves_newton_routed(tree, binned, grad, hess, lambda, 0.0, weightless, 0.0, rows, leaf_ids,
                               weight_unit);
  else if (refits_class_leaves_by_newton(m))
    refit_leaves_newton(tree, binned, grad, hess, lambda, 0.0, weightless, 0.0, rows, weight_unit);
  else
    refit_leaves_robust(tree, binned, grad, hess, lambda, 0.0, weightless,
                        robust_leaf_settings(m, weight_unit), rows);
}

void take_coupled_values(DecisionTree& tree, const CoupledLeafValues& cv, std::size_t k, std::size_t cls) {
  const std::size_t nodes = tree.n_nodes();
  TV_CHECK(cls < k && cv.row_counts.size() >= nodes && cv.values.size() >= nodes * k &&
               tree.values.size() >= nodes,
           "coupled values shorter than the tree");
  // Values are stored node by node: with k = 3, class 2 of node 4 is entry 14. Nodes without rows
  // keep what the preceding refit gave them.
  for (std::size_t nd = 0; nd < nodes; ++nd)
    if (cv.row_counts[nd] != 0) tree.values[nd] = cv.values[nd * k + cls];
}

// Needs an evaluation set, since s.in.eval is dereferenced at once; callers test eval_active
// first. Each call adds to the margins, so a tree must be passed once.
void add_eval_class_scores(MulticlassState& s, const DecisionTree& tree, std::size_t cls, double rate) {
  const EvalSet& e = *s.in.eval;
  const std::size_t n = s.n_eval(), k = s.n_classes;
  TV_CHECK(cls < k && s.eval_margins.size() >= n * k, "evaluation margins shorter than the rows");
  for (std::size_t r = 0; r < n; ++r) {
    double& sc = s.eval_margins[r * k + cls];
    sc = leaf_value_strided(tree, e.codes, n, r, e.cat_codes) * rate + sc;
  }
}

}  // namespace tarvolt
