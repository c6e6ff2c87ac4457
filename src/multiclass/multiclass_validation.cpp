// Validation log-loss, verbose lines, early stopping and best-round truncation of the
// multiclass trainer.
#include "multiclass/multiclass_validation.hpp"

#include <algorithm>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "numeric/saturating.hpp"
#include "objective/softmax.hpp"
#include "train/training_validation.hpp"

namespace tarvolt {
namespace {

std::uint64_t best_trees_of(const MulticlassState& s) {
  return multiclass_best_tree_count(s.stop.best_round, s.model.multiclass_trees_per_class,
                                    s.n_classes);
}

}  // namespace

std::string multiclass_validation_line(std::uint64_t round_number, double loss,
                                       double best_loss, std::uint64_t best_trees) {
  return validation_line(round_number, loss, best_loss, best_trees, "valid-logloss");
}

std::uint64_t multiclass_best_tree_count(std::uint64_t best_round, std::uint64_t trees_per_class,
                                         std::uint64_t n_classes) {
  return saturating_mul(saturating_mul(best_round, std::max<std::uint64_t>(trees_per_class, 1)),
                        n_classes);
}

bool validate_multiclass_round(MulticlassState& s, std::uint64_t round) {
  if (!s.eval_active) return false;
  TarvoltModel& m = s.model;
  // The loss of the probabilities the model will predict: on the loop's scale, of the
  // scores over the temperature.
  double loss;
  if (s.tempered()) {
    std::vector<double> model_scale(s.eval_margins);
    for (double& v : model_scale) v /= s.temperature;
    loss = multiclass_log_loss(model_scale, s.in.eval->y, s.n_eval(), s.n_classes);
  } else {
    loss = multiclass_log_loss(s.eval_margins, s.in.eval->y, s.n_eval(), s.n_classes);
  }
  m.val_losses.push_back(loss);
  MulticlassStop& st = s.stop;
  bool stop = false;
  // Strictly better only: an equal loss or NaN counts as no improvement.
  if (st.best_loss > loss) {
    st.best_loss = loss;
    st.best_round = round + 1;
    st.since_best = 0;
    st.best_trees_as_scored.reset();
  } else {
    st.since_best += 1;
    stop = st.early_stopping && st.since_best >= m.early_stopping_rounds;
  }
  if (m.verbose != 0 && (round == 0 || (round + 1) % m.verbose == 0 || stop))
    write_stderr_line(multiclass_validation_line(round + 1, loss, st.best_loss, best_trees_of(s)));
  if (stop && m.verbose != 0) write_stderr_line(early_stopping_line(round + 1, best_trees_of(s)));
  return stop;
}

void finish_multiclass_rounds(MulticlassState& s) {
  TarvoltModel& m = s.model;
  m.best_round = best_trees_of(s);
  // Cutting back to a round that never scored a finite improvement would hand back
  // an empty ensemble as a success; only a scored best round is cut to.
  if (!s.eval_active || !s.stop.early_stopping || m.keep_all_trees || s.stop.best_round == 0) return;
  std::optional<std::vector<DecisionTree>>& scored = s.stop.best_trees_as_scored;
  if (m.best_round > m.trees.size() || (m.best_round == m.trees.size() && !scored)) return;
  const std::size_t keep = static_cast<std::size_t>(m.best_round);
  // A backfit after the best round rewrote the kept trees: they take back the values
  // they were scored with.
  if (scored && scored->size() == keep)
    m.trees = std::move(*scored);
  else
    m.trees.resize(keep);
  // The weights go with their trees, so no weight outlives the tree it belongs to.
  if (m.dart_tree_weights.size() > keep) m.dart_tree_weights.resize(keep);
  if (!m.tree_in_sample.empty() && m.tree_in_sample.size() >= keep) m.tree_in_sample.resize(keep);
}

}  // namespace tarvolt
