// Validation, early stopping and the out-of-bag plateau check of the single-output loop.
#include "train/training_validation.hpp"

#include <cmath>
#include <cstdio>

#include "binning/eval_set.hpp"
#include "model/model.hpp"
#include "objective/metrics.hpp"

namespace tarvolt {

// Scores the ensemble at the end of a round and turns the outcome into loop control. With an
// evaluation set, the loss is appended to the model and compared with the best one in the stop
// state, whose tree count and weights the wrap-up later cuts back to. The out-of-bag check works
// on its own sums and lowers a tree scale instead of stopping. Both read the model's tree count,
// so the round's trees must already be in the model.
std::string format_loss(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // printf writes the exact decimal expansion rounded to six places.
  // The largest finite value has 309 integer digits.
  char buf[400];
  const int len = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::string validation_line(std::uint64_t round_number, double loss, double best_loss,
                            std::uint64_t best_trees, std::string_view metric) {
  std::string line = "[";
  line += std::to_string(round_number);
  line += "]\t";
  line += metric;
  line += '=';
  line += format_loss(loss);
  line += "\tbest=";
  line += format_loss(best_loss);
  line += "\tbest_trees=";
  line += std::to_string(best_trees);
  line += '\n';
  return line;
}

std::string early_stopping_line(std::uint64_t round_number, std::uint64_t best_trees) {
  std::string line = "early stopping at round ";
  line += std::to_string(round_number);
  line += ", best_trees=";
  line += std::to_string(best_trees);
  line += '\n';
  return line;
}

void write_stderr_line(const std::string& line) {
  // One write per line, so lines of concurrent fits never interleave mid-line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool validate_round(LoopState& s, std::uint64_t round) {
  if (!s.has_eval()) return false;
  TarvoltModel& m = s.model;
  const EvalSet& e = *s.in.eval;
  EarlyStopState& st = s.stop;
  const double loss = eval_loss(m, e.y, s.eval_margins, static_cast<std::size_t>(e.n_rows));
  m.val_losses.push_back(loss);
  bool stop = false;
  // The comparison is strict: an equal loss counts as a round without improvement, and so does
  // NaN, which compares false. Positive infinity cannot beat the finite start value either.
  if (st.best_loss > loss) {
    st.best_loss = loss;
    st.best_trees = m.trees.size();
    st.rounds_since_best = 0;
    st.finite_best = std::isfinite(loss);
    if (m.dart_rate > 0.0) st.best_tree_weights = m.dart_tree_weights;
    // A copy kept for an earlier best round would no longer match best_trees, and the truncation
    // could restore the wrong trees.
    st.best_trees_as_scored.reset();
  } else {
    st.rounds_since_best += 1;
    stop = m.early_stopping_rounds != 0 && st.rounds_since_best >= m.early_stopping_rounds;
  }
  if (m.verbose != 0 && (round == 0 || (round + 1) % m.verbose == 0 || stop))
    write_stderr_line(validation_line(round + 1, loss, st.best_loss, st.best_trees));
  if (stop && m.verbose != 0) write_stderr_line(early_stopping_line(round + 1, st.best_trees));
  return stop;
}

void check_out_of_bag_plateau(LoopState& s) {
  OobState& o = s.oob;
  const TarvoltModel& m = s.model;
  if (!o.active || !o.enough_rows || m.trees.size() < 5) return;
  const double T = static_cast<double>(m.trees.size());
  const bool log_loss = m.task.kind() == TaskKind::binary || m.task.kind() == TaskKind::rank;
  double total = 0.0;
  std::size_t used = 0;
  for (std::size_t r = 0; r < o.count.size(); ++r) {
    if (o.count[r] < 2) continue;
    // Scales a sum over count[r] trees up to the whole ensemble: with 10 trees, a count of 4 and a
    // sum of 0.8, the row moves 2.0 from the base score.
    const double score = m.base_score + T / double(o.count[r]) * o.sum[r];
    const double y = s.in.y[r];
    double loss = 0.0;
    if (log_loss) {
      double p = 1.0 / (1.0 + std::exp(-score));
      p = std::fmin(std::fmax(p, 1e-15), 0.999999999999999);
      loss = -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
    } else {
      loss = (score - y) * (score - y);
    }
    total += loss;
    ++used;
  }
  if (used < 20) return;
  const double mean = total / static_cast<double>(used);
  // An improvement must exceed 0.1 percent of the best loss to reset the patience.
  if (0.999 * o.best_loss > mean) {
    o.best_loss = mean;
    o.patience = 0;
    return;
  }
  o.patience += 1;
  if (o.patience >= 3 && o.tree_scale > 0.25) {
    // Repeated plateaus take the scale from 1 to 0.7, 0.49, 0.343 and then 0.25, where it stays.
    o.tree_scale = std::fmax(0.7 * o.tree_scale, 0.25);
    o.patience = 0;
  }
}

}  // namespace tarvolt
