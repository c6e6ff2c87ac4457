// The step rule's route facts: the loss's, the fit's and a grown tree's, built in one place.
#include "sample/route_facts.hpp"

#include <algorithm>

#include "model/model.hpp"
#include "objective/class_labels.hpp"
#include "objective/objectives.hpp"
#include "sample/residual_focus.hpp"

namespace tarvolt {

bool uneven_loss_weights(const TarvoltModel& m, std::span<const double> labels,
                         std::optional<std::span<const double>> sample_weight, std::size_t n_classes) {
  const std::size_t n = labels.size();
  const TaskKind task = m.task.kind();
  const LogisticWeights binary = binary_class_weights(m);
  const bool by_class = task == TaskKind::multiclass && m.class_weights.size() == n_classes;
  const auto class_weight = [&](double y) {
    if (task == TaskKind::binary) return y > 0.5 ? binary.pos_weight : binary.neg_weight;
    if (!by_class) return 1.0;
    const std::uint64_t c = label_to_class(y);
    return c < n_classes ? m.class_weights[static_cast<std::size_t>(c)] : 1.0;
  };
  double lo = 0.0, hi = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double sw = sample_weight && r < sample_weight->size() ? usable_sample_weight((*sample_weight)[r]) : 1.0;
    const double w = sw * class_weight(labels[r]);
    if (!(w > 0.0)) continue;
    lo = hi == 0.0 ? w : std::min(lo, w);
    hi = std::max(hi, w);
    if (hi - lo > UNEVEN_WEIGHT_SPREAD * hi) return true;
  }
  return false;
}

StepRouteFacts step_route_facts(const TarvoltModel& m, const StepRouteFacts& loss_facts,
                                const std::optional<GrowthFacts>& grown) {
  StepRouteFacts f = loss_facts;
  f.honest = m.honest;
  if (!grown) return f;
  f.sampled = m.subsample_rate < 1.0 || m.use_bootstrap || grown->goss;
  f.uneven_sample = grown->goss || (f.sampled && grown->uneven_weights);
  // The multiclass trainer grows its trees on the softmax gradients as they are: the
  // shaping settings act on the single-output loop alone.
  if (m.task.kind() == TaskKind::multiclass) return f;
  f.centred_or_bagged = (m.ortho_alpha > 0.0 && grown->round >= 1) || m.bagging_temperature > 0.0 ||
                        residual_focus_outsteps_newton(m);
  // Momentum acts from the second round (the first round's gradients are the loss's own).
  f.shaped_gradients = m.grad_clip > 0.0 || (m.grad_momentum > 0.0 && grown->round >= 1);
  return f;
}

}  // namespace tarvolt
