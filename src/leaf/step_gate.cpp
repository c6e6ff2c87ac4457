// The training scores' one door: gated trees in, reads out.
#include "leaf/step_gate.hpp"

#include <utility>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/row_chunks.hpp"
#include "tree/class_scores.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

// Class `cls` of rows first .. first + out.size() - 1 of n x k scores `v`:
// v[(first + i) k + cls] <- move(that score, out[i]).
template <class Move>
void move_class_column(std::vector<double>& v, std::span<const double> out, std::size_t k, std::size_t cls,
                       std::size_t first, Move move) {
  TV_CHECK(k > 0 && cls < k, "class beyond the score columns");
  // The first test must come before the second, as the unsigned difference would wrap if first
  // were past the last row. With 12 scores and k = 3 there are 4 rows, so first = 1 leaves room
  // for at most 3 outputs.
  TV_CHECK(first <= v.size() / k && out.size() <= v.size() / k - first, "class outputs beyond the scores");
  double* rows = v.data() + first * k;
  // Each i writes its own element, so the chunks share no writes and the result does not depend on
  // how the rows are split.
  par::parallel_for_from(out.size(), par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) rows[i * k + cls] = move(rows[i * k + cls], out[i]);
  });
}

}  // namespace

const UnruledRouteEntry& unruled_route_entry(UnruledRoute r) {
  const std::size_t i = static_cast<std::size_t>(r);
  // The enum value is used as the index, so the table must list its rows in enumerator order.
  // Comparing the stored route catches a reordered table as well as a short one.
  TV_CHECK(i < UNRULED_ROUTES.size() && UNRULED_ROUTES[i].route == r, "an unruled route missing from the table");
  return UNRULED_ROUTES[i];
}

std::optional<LeafStepRule> gate_rule(const StepGateQuery& q) {
  return route_step_rule(q.loss, q.route, q.facts, q.lambda);
}

GatedTree pass_step_gate(const StepGateQuery& q, const DecisionTree& tree, double rate,
                         const std::optional<RuleApplied>& proof, std::span<const double> outputs) {
  // The rule is worked out again from q, so q must hold the same loss, route and facts as when the
  // caller applied it.
  TV_CHECK(proof.has_value() == gate_rule(q).has_value(), "a tree at the gate without its route's rule applied");
  // Identity is by address: a proof made on a copy of the tree does not pass, even if the values
  // are equal.
  TV_CHECK(!proof || &proof->tree() == &tree, "a rule applied to another tree than the one at the gate");
  return GatedTree(tree, rate, outputs, proof.has_value());
}

GatedTree pass_unruled(UnruledRoute route, std::span<const DecisionTree> trees, std::size_t i, double rate,
                       std::span<const double> outputs) {
  // Called for its check alone; the entry it returns is not needed here.
  unruled_route_entry(route);
  TV_CHECK(i < trees.size(), "stored tree beyond the model's trees");
  return GatedTree(trees[i], rate, outputs, false);
}

void TrainingScores::start(std::size_t n, double value) {
  par::reserve_touched(v_, n);
  v_.assign(n, value);
}

void TrainingScores::start(std::span<const double> values) {
  par::reserve_touched(v_, values.size());
  // The values must not be a view of these same scores, since a vector cannot be assigned from its
  // own range.
  v_.assign(values.begin(), values.end());
}

void TrainingScores::add(const GatedTree& step, const BinnedData& binned,
                         std::span<const std::uint32_t> leaf_cache) {
  if (!leaf_cache.empty())
    add_tree_to_margin_cached(step.tree(), binned, leaf_cache, v_, step.rate());
  else
    add_tree_to_margin(step.tree(), binned, v_, step.rate());
}

void TrainingScores::take_out(const GatedTree& step, const BinnedData& binned) {
  // The rate must be the one the tree entered with. Rounding can still leave the last bits
  // different, so an exact return needs save and restore.
  add_tree_to_margin(step.tree(), binned, v_, -step.rate());
}

void TrainingScores::add_to_class(const GatedTree& step, const BinnedData& binned, std::size_t k,
                                  std::size_t cls, Side side) {
  add_class_tree_to_scores(step.tree(), binned, v_, k, cls, side == Side::down ? -step.rate() : step.rate());
}

void TrainingScores::add_outputs(const GatedTree& step) {
  add_scaled_outputs_to_margin(v_, step.outputs(), step.rate());
}

void TrainingScores::subtract_outputs(const GatedTree& step) {
  subtract_scaled_outputs_from_margin(v_, step.outputs(), step.rate());
}

void TrainingScores::add_class_outputs(const GatedTree& step, std::size_t k, std::size_t cls,
                                       std::size_t first_row, std::size_t shared_by) {
  TV_CHECK(shared_by > 0, "a step shared by no scores");
  // At rate 0.1 with four sets sharing the step, each moves by 0.025 times the output.
  const double rate = shared_by == 1 ? step.rate() : step.rate() / static_cast<double>(shared_by);
  move_class_column(v_, step.outputs(), k, cls, first_row, [rate](double sc, double o) { return o * rate + sc; });
}

void TrainingScores::subtract_class_outputs(const GatedTree& step, std::size_t k, std::size_t cls) {
  const double rate = step.rate();
  move_class_column(v_, step.outputs(), k, cls, 0, [rate](double sc, double o) { return sc - rate * o; });
}

void TrainingScores::take_column(const TrainingScores& from, std::size_t k, std::size_t cls,
                                 std::vector<double>&& storage) {
  TV_CHECK(k > 0 && cls < k, "class beyond the score columns");
  const std::size_t n = from.v_.size() / k;
  // The old storage is replaced before the scores are read, so `from` must be another object.
  // Whatever the reused storage held is overwritten in full by the loop.
  v_ = std::move(storage);
  v_.resize(n);
  par::parallel_for_from(n, par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) v_[i] = from.v_[i * k + cls];
  });
}

void TrainingScores::put_column(const TrainingScores& column, std::size_t k, std::size_t cls) {
  // A column shorter than the scores is allowed; the rows after its end keep their values.
  TV_CHECK(k > 0 && cls < k && column.v_.size() * k <= v_.size(), "class column beyond the scores");
  par::parallel_for_from(column.v_.size(), par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) v_[i * k + cls] = column.v_[i];
  });
}

void TrainingScores::put_column_take_next(TrainingScores& column, std::size_t k, std::size_t cls,
                                          std::size_t next) {
  TV_CHECK(k > 0 && cls < k && next < k && column.v_.size() * k <= v_.size(), "class column beyond the scores");
  par::parallel_for_from(column.v_.size(), par::ROWS_PARALLEL_FROM, par::ROW_CHUNK, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double* row = v_.data() + i * k;
      // The store comes before the read, so next == cls hands back the value just written. With
      // row {5, 7, 9}, cls 0, next 1 and a column value of 6, the row becomes {6, 7, 9} and the
      // column holds 7.
      row[cls] = column.v_[i];
      column.v_[i] = row[next];
    }
  });
}

void TrainingScores::scale(double f) {
  // Only the scores change, not the rate of any tree already added. After scaling by 0.5, a tree
  // that had added 2 accounts for 1, so taking it out at its old rate would remove too much.
  for (double& v : v_) v *= f;
}

}  // namespace tarvolt
