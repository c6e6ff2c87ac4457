// The step rule's routes: which damping and descent scope apply per task and route.
#include "leaf/step_routes.hpp"

#include <cmath>
#include <utility>

#include "leaf/row_losses.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"

namespace tarvolt {

namespace {

std::optional<LeafStepRule> route_scopes(const std::optional<StepLoss>& loss, StepRoute route,
                                         const StepRouteFacts& f, double lambda) {
  if (!loss) return std::nullopt;
  // A re-split's new leaf under the focal loss is a Newton value on the kernel's
  // hessian, which vanishes on rows the model already fits: on a leaf of such rows the
  // value runs off where no descent test can see it (their loss falls all the way), so
  // it is damped as well.
  if (f.focal)
    return LeafStepRule{*loss, route == StepRoute::resplit ? StepScope::past_gate : StepScope::none, lambda,
                        StepScope::every_output};
  const StepScope damp = f.damped ? StepScope::past_gate : StepScope::none;
  StepScope cut = StepScope::none;
  switch (route) {
    case StepRoute::grown:
      cut = f.centred_or_bagged || f.shaped_gradients || (f.damped && (f.honest || f.uneven_sample))
                ? StepScope::every_output
            : f.damped && f.sampled ? StepScope::past_gate
                                    : StepScope::none;
      break;
    case StepRoute::correction:
      if (!f.damped) return std::nullopt;
      return LeafStepRule{*loss, StepScope::none, 0.0, StepScope::past_gate};
    case StepRoute::refit:
      cut = StepScope::every_output;
      break;
    case StepRoute::resplit:
    case StepRoute::refine:
      cut = damp;
      break;
  }
  if (damp == StepScope::none && cut == StepScope::none) return std::nullopt;
  return LeafStepRule{*loss, damp, lambda, cut};
}

}  // namespace

std::optional<LeafStepRule> route_step_rule(const std::optional<StepLoss>& loss, StepRoute route,
                                            const StepRouteFacts& f, double lambda) {
  std::optional<LeafStepRule> rule = route_scopes(loss, route, f, lambda);
  if (rule) rule->monotone = f.monotone;
  return rule;
}

std::optional<SingleOutputStepLoss> single_output_step_loss(const TarvoltModel& m, std::span<const double> y) {
  const bool binary = m.task.kind() == TaskKind::binary;
  if (const std::optional<FocalRowLoss> focal = focal_row_loss(m, y))
    return SingleOutputStepLoss{*focal, StepRouteFacts{.focal = true, .monotone = m.monotone_constraints}};
  if (binary && m.binary_focus_gamma > 0.0 && !(m.rank_mix_alpha > 0.0)) {
    // Soft labels under the focal loss: the kernel's gradient (p - t) times the focal
    // factor has no closed-form loss the rule can read, but it vanishes at p = t and
    // nowhere else, as the logistic loss's does. Each row's two losses share their
    // minimum; the class-weighted logistic loss stands in, so that a leaf valued on the
    // kernel's small hessian cannot take its rows far past it.
    ObjectiveRowLoss logistic;
    logistic.kind = ObjectiveRowLoss::Kind::logistic;
    const LogisticWeights w = binary_class_weights(m);
    logistic.pos_weight = w.pos_weight;
    logistic.neg_weight = w.neg_weight;
    return SingleOutputStepLoss{logistic, StepRouteFacts{.focal = true, .monotone = m.monotone_constraints}};
  }
  const std::optional<ObjectiveRowLoss> loss = objective_row_loss(m, y);
  if (!loss) return std::nullopt;
  return SingleOutputStepLoss{*loss, StepRouteFacts{.damped = binary, .monotone = m.monotone_constraints}};
}

std::optional<SingleOutputStepLoss> rank_mix_step_loss(const TarvoltModel& m, std::span<const double> y,
                                                       std::span<const double> margins) {
  if (m.task.kind() != TaskKind::binary || !(m.rank_mix_alpha > 0.0)) return std::nullopt;
  const std::size_t n = margins.size();
  std::size_t n_pos = 0;
  for (std::size_t i = 0; i < n; ++i) n_pos += y[i] > 0.5;
  if (n_pos == 0 || n_pos == n) return std::nullopt;
  MixRowLoss mix;
  mix.logistic.kind = ObjectiveRowLoss::Kind::logistic;
  const LogisticWeights w = binary_class_weights(m);
  mix.logistic.pos_weight = w.pos_weight;
  mix.logistic.neg_weight = w.neg_weight;
  mix.alpha = m.rank_mix_alpha;
  // The temperature as the gradient kernel takes it.
  mix.pair_factor = 1.0 / std::fmax(m.rank_pair_temperature, 0.05);
  // Under binary_focus_gamma the logistic part's focal factor has no loss the rule can
  // read: the class-weighted logistic loss stands in for it, judged as the focal loss is
  // (every output takes the descent test), as for soft labels. Without a rule, bagged
  // trees on heavy rows ran margins to 1e6.
  if (m.binary_focus_gamma > 0.0)
    return SingleOutputStepLoss{std::move(mix), StepRouteFacts{.focal = true, .monotone = m.monotone_constraints}};
  return SingleOutputStepLoss{std::move(mix), StepRouteFacts{.damped = true, .monotone = m.monotone_constraints}};
}

std::optional<SingleOutputStepLoss> rank_step_loss(const TarvoltModel& m, std::span<const double> y) {
  if (m.task.kind() != TaskKind::rank) return std::nullopt;
  std::optional<RankRowLoss> loss = rank_row_loss(y, y.size());
  if (!loss) return std::nullopt;
  return SingleOutputStepLoss{std::move(*loss), StepRouteFacts{.damped = true, .monotone = m.monotone_constraints}};
}

}  // namespace tarvolt
