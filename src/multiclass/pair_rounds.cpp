// Class-pair rounds of the multiclass trainer.
#include "multiclass/pair_rounds.hpp"

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/multiclass_state.hpp"
#include "objective/class_labels.hpp"
#include "platform/errors.hpp"
#include "sample/feature_sampling.hpp"
#include "sample/feature_signal.hpp"
#include "sample/member_features.hpp"
#include "sample/row_sampling.hpp"
#include "tree/decision_tree.hpp"
#include "tree/predict_binned.hpp"

namespace tarvolt {
namespace {

// Runs one boosting round on a single pair of classes. The current probabilities pick the pair,
// its gradients grow one tree, and one gated step of that tree moves the two score columns in
// opposite directions. s.probs must hold the probabilities of the round's start, because both the
// choice of pair and the gradients read it. The result is stored as k signed copies, so the model
// keeps its class order.
constexpr double PAIR_HESSIAN_FLOOR = 1e-16;

// A zero sign assigns 0.0 instead of multiplying, because infinity or NaN times 0 is NaN.
void scale_outputs(std::span<double> v, double sign) {
  for (double& x : v) x = sign == 0.0 ? 0.0 : x * sign;
}

}  // namespace

bool pair_rounds_apply(const TarvoltModel& m, std::size_t n_classes) {
  return !m.multi_output_tree && m.n_trees_per_round == 1 && n_classes >= 2 &&
         m.multiclass_pair_sequence && !m.honest;
}

ClassPair most_confused_pair(std::span<const double> probs, std::span<const double> labels,
                             std::size_t n_rows, std::size_t k) {
  // Dividing probs.size() by k, rather than multiplying n_rows by k, keeps the check from
  // overflowing.
  TV_CHECK(k >= 2 && labels.size() >= n_rows && probs.size() / k >= n_rows,
           "pair statistics shorter than the rows");
  std::vector<double> count(k, 1e-12), confusion(k * k, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint64_t y = label_to_class(labels[r]);
    // A label outside the k classes would index past count and confusion.
    if (y >= k) continue;
    count[y] += 1.0;
    for (std::size_t c = 0; c < k; ++c)
      if (c != y) confusion[y * k + c] += probs[r * k + c];
  }
  ClassPair best;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a + 1; b < k; ++b) {
      // Dividing by class size keeps a large class from winning by row count alone. If 10 rows of
      // class a put 2.0 in total on b, and 4 rows of class b put 1.2 on a, the score is 0.2 + 0.3
      // = 0.5. A class without rows divides by 1.
      const double s = confusion[a * k + b] / std::max(count[a], 1.0) +
                       confusion[b * k + a] / std::max(count[b], 1.0);
      if (s > best_score) {
        best_score = s;
        best = ClassPair{a, b};
      }
    }
  return best;
}

void pair_gradients(std::span<const double> probs, std::span<const double> labels, std::size_t k,
                    ClassPair pair, const ClassTargetRule& rule, std::span<double> grad,
                    std::span<double> hess) {
  const std::size_t n = grad.size();
  TV_CHECK(pair.a < k && pair.b < k && hess.size() >= n && labels.size() >= n &&
               probs.size() / k >= n,
           "pair gradient buffers shorter than the rows");
  const bool weighted = rule.class_weights.size() == k;
  const bool smooth = rule.label_smooth > 0.0;
  const double spread = smooth ? rule.label_smooth / static_cast<double>(k) : 0.0;
  // With label_smooth 0.1 and k = 4, spread is 0.025, so the row's own class has target 0.925 and
  // the others 0.025.
  const auto target = [&](std::uint64_t y, std::size_t c) {
    const double t = y == c ? 1.0 : 0.0;
    return smooth ? (1.0 - rule.label_smooth) * t + spread : t;
  };
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t y = label_to_class(labels[r]);
    // A label of k or more gets weight 1 and matches neither class of the pair, so the row pulls
    // both scores down towards the spread.
    const double w = weighted && y < k ? rule.class_weights[static_cast<std::size_t>(y)] : 1.0;
    const double pa = probs[r * k + pair.a], pb = probs[r * k + pair.b];
    grad[r] = w * (pa - target(y, pair.a)) - w * (pb - target(y, pair.b));
    // For w = 1, pa = 0.5, pb = 0.3 and an unsmoothed row of class a, the gradient is -0.5 - 0.3 =
    // -0.8 and h is 0.8 - 0.04 = 0.76.
    const double h = w * (pa + pb - (pa - pb) * (pa - pb));
    // h reaches 0 when one class holds all the probability or both hold none. The comparison is
    // false for NaN too, so NaN also becomes the floor.
    hess[r] = h > PAIR_HESSIAN_FLOOR ? h : PAIR_HESSIAN_FLOOR;
  }
}

DecisionTree scaled_tree_copy(const DecisionTree& tree, double sign) {
  DecisionTree copy = tree;
  if (sign == 1.0) return copy;
  scale_outputs(copy.values, sign);
  // Slopes and lookup values take the same sign as the leaf values; a part left unscaled would
  // stop the copy from being the exact negation that class b needs.
  if (LeafTerms* terms = copy.held_terms()) {
    scale_outputs(terms->ramp_slopes, sign);
    scale_outputs(terms->leaf_pair_slopes, sign);
    scale_outputs(terms->quad_slopes, sign);
  }
  for (std::optional<CatLookup>& lookup : copy.cat_lookups) {
    if (!lookup) continue;
    scale_outputs(lookup->bin_values, sign);
    lookup->default_value = sign == 0.0 ? 0.0 : lookup->default_value * sign;
  }
  return copy;
}

void grow_pair_round(MulticlassState& s, std::uint64_t round) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  const ClassPair pair = most_confused_pair(s.probs, s.in.labels, n, k);
  std::vector<double> grad(n), hess(n);
  pair_gradients(s.probs, s.in.labels, k, pair, ClassTargetRule{m.class_weights, m.label_smooth},
                 grad, hess);

  // Draws in order: the row sample, the feature mask, the tree seed.
  std::vector<RowSample> samples = sample_rows_per_member(m, s.rng, n, 1);
  TV_CHECK(samples.size() == 1, "pair round without its row sample");
  ClassMemberRows rows;
  rows.grow_rows = std::move(samples[0]);
  std::optional<std::size_t> main_feature;
  // The round is 0-based, so an interval of 5 selects rounds 4, 9 and so on; the test for a
  // positive interval also guards the modulo. If the ranking returns no feature, the round grows
  // an ordinary tree.
  if (s.in.n_features > 0 && m.main_effect_interval > 0 && (round + 1) % m.main_effect_interval == 0)
    main_feature = rank_features_by_signal(s.binned, grad, hess, /*exclude=*/false, m.gamma,
                                           m.split_pessimism, m.lambda_reg, /*excluded_feature=*/0);
  // The main-effect mask does not take the generator, so in such a round the seed is drawn
  // straight after the row sample.
  const FeatureMask mask =
      main_feature ? main_effect_mask(s.in.n_features, *main_feature)
                   : sample_features_for_round(m, s.rng, static_cast<std::size_t>(s.in.n_features), round, 0);
  const std::uint64_t seed = s.rng.next_u64();

  const GrowPolicy policy = main_feature ? GrowPolicy::depthwise : s.grow_policy.kind();
  DecisionTree tree = grow_class_tree(s, policy, main_feature.has_value(), rows.grow_rows, mask, seed,
                                      grad, hess);
  // The leaf stage comes before the gate because the gate, the score updates and the stored copies
  // all work from its result.
  run_member_leaf_stage(s, grad, hess, tree, round, rows, policy);

  // Class a rises by the step and class b falls by the same amount.
  const double rate = class_tree_rate(m);
  // Both classes share one gated step, so their moves cancel and a row's score sum stays the same
  // up to rounding.
  const GatedTree step = gate_pair_tree(s, pair.a, pair.b, tree, rate);
  s.scores.add_to_class(step, s.binned, k, pair.a);
  s.scores.add_to_class(step, s.binned, k, pair.b, TrainingScores::Side::down);
  if (s.eval_active) {
    const EvalSet& e = *s.in.eval;
    const std::size_t ne = s.n_eval();
    for (std::size_t r = 0; r < ne; ++r) {
      // The rate is applied here because the tree's own values do not include it.
      const double o = leaf_value_strided(tree, e.codes, ne, r, e.cat_codes) * rate;
      s.eval_margins[r * k + pair.a] += o;
      s.eval_margins[r * k + pair.b] -= o;
    }
  }

  // With k = 4 and the pair (1, 3) the signs are 0, 1, 0, -1. The zero trees keep k trees per
  // round, and each tree gets its own weight entry.
  for (std::size_t c = 0; c < k; ++c) {
    const double sign = c == pair.a ? 1.0 : c == pair.b ? -1.0 : 0.0;
    m.dart_tree_weights.push_back(1.0);
    m.trees.push_back(scaled_tree_copy(tree, sign));
  }
}

}  // namespace tarvolt
