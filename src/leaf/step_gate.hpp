// The one door through which a tree's outputs reach a training loop's scores: a tree
// becomes a GatedTree only by passing the gate, which asks route_step_rule for its
// route's rule and applies it, and the training scores move by a tree only when handed
// one. Evaluation margins, prediction and the probes that build throwaway margins walk
// trees with the plain functions of tree/margins.hpp: nothing they compute feeds a step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "leaf/leaf_step_rule.hpp"
#include "leaf/step_routes.hpp"

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// What the gate asks route_step_rule: the loss the rule judges by (none: the objective
// holds no loss the rule reads), the route, the task's facts and the L2 term.
struct StepGateQuery {
  std::optional<StepLoss> loss;
  StepRoute route = StepRoute::grown;
  StepRouteFacts facts;
  double lambda = 0.0;
};

// A tree that has passed the gate at `rate()`: the proof the training scores ask for.
// It refers to the tree, which must outlive it. Only the gate makes one.
class GatedTree {
 public:
  const DecisionTree& tree() const { return *tree_; }
  double rate() const { return rate_; }
  // Whether the route took a rule (false: the gate found none for it).
  bool ruled() const { return ruled_; }

 private:
  GatedTree(const DecisionTree& tree, double rate, bool ruled) : tree_(&tree), rate_(rate), ruled_(ruled) {}

  template <class Judge>
  friend GatedTree pass_step_gate(const StepGateQuery& q, DecisionTree& tree, double rate, Judge&& judge);
  friend GatedTree pass_stored_tree(std::span<const DecisionTree> trees, std::size_t i, double rate);

  const DecisionTree* tree_;
  double rate_;
  bool ruled_;
};

// The gate: the rule of the query's route (route_step_rule), handed to `judge` (which
// applies it to `tree` on the rows the tree moves) when there is one, and the tree at
// `rate` let through either way.
template <class Judge>
GatedTree pass_step_gate(const StepGateQuery& q, DecisionTree& tree, double rate, Judge&& judge) {
  const std::optional<LeafStepRule> rule = route_step_rule(q.loss, q.route, q.facts, q.lambda);
  if (rule) std::forward<Judge>(judge)(*rule);
  return GatedTree(tree, rate, rule.has_value());
}

// A tree already in the model (`trees`: the model's trees): it passed the gate when it
// entered the scores, and is let through again to be taken out, reweighed or put back.
GatedTree pass_stored_tree(std::span<const DecisionTree> trees, std::size_t i, double rate);

// A loop's training scores (single-output margins, or n x k class scores row-major).
// They start from the base or given scores and then move by gated trees only; every
// other access reads.
class TrainingScores {
 public:
  // A copy of the scores as they stood, to be put back whole.
  class Saved {
   public:
    std::span<const double> values() const { return v_; }
    std::size_t size() const { return v_.size(); }

   private:
    friend class TrainingScores;
    std::vector<double> v_;
  };

  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const double* data() const { return v_.data(); }
  double operator[](std::size_t i) const { return v_[i]; }
  std::vector<double>::const_iterator begin() const { return v_.begin(); }
  std::vector<double>::const_iterator end() const { return v_.end(); }
  std::span<const double> values() const { return v_; }
  operator std::span<const double>() const { return v_; }  // NOLINT: read-only view

  // The scores before any tree: `n` rows at `value`, or the given start scores (their
  // storage touched across the pool first, as the loop's other per-row arrays); or the
  // model's own scores, rebuilt from its stored trees.
  void start(std::size_t n, double value);
  void start(std::span<const double> values);
  void start(std::vector<double>&& values) { v_ = std::move(values); }

  // score[r] <- out(r) * rate + score[r] over every row (multiply, then add), the leaf
  // ids taken from `leaf_cache` when it has one per row and the tree is plain-value.
  void add(const GatedTree& step, const BinnedData& binned, std::span<const std::uint32_t> leaf_cache = {});
  // The same with -rate: the step taken back out (to be refitted and let in again).
  void take_out(const GatedTree& step, const BinnedData& binned);
  // Class `cls` of n x k scores moves by the tree's full output times rate x sign.
  void add_to_class(const GatedTree& step, const BinnedData& binned, std::size_t k, std::size_t cls,
                    double sign = 1.0);
  // score[r] <- out[r] * rate + score[r] (subtract: score[r] - rate * out[r]), with `out`
  // the gated tree's outputs at every row (or a multiple of them), already walked
  // (cached, or needed elsewhere too).
  void add_outputs(const GatedTree& step, std::span<const double> out, double rate);
  void subtract_outputs(const GatedTree& step, std::span<const double> out, double rate);
  // The same for class `cls` of n x k scores: score[r k + cls] <- out[r] * rate + score,
  // for rows first_row .. first_row + out.size() - 1 (a block of several score sets).
  void add_class_outputs(const GatedTree& step, std::span<const double> out, double rate, std::size_t k,
                         std::size_t cls, std::size_t first_row = 0);
  // score[r k + cls] <- score - rate * out[r], for rows 0 .. out.size() - 1.
  void subtract_class_outputs(const GatedTree& step, std::span<const double> out, double rate, std::size_t k,
                              std::size_t cls);

  // Class columns of n x k scores moved between the scores and a one-column copy of
  // them (a class job's), the copy's storage reused: the copy becomes class `cls` of
  // `from`; class `cls` becomes the copy; or both in one pass over the rows, the copy
  // then holding class `next`.
  void take_column(const TrainingScores& from, std::size_t k, std::size_t cls, std::vector<double>&& storage);
  void put_column(const TrainingScores& column, std::size_t k, std::size_t cls);
  void put_column_take_next(TrainingScores& column, std::size_t k, std::size_t cls, std::size_t next);
  // The storage, for another column to reuse; the scores are left empty.
  std::vector<double> release() { return std::exchange(v_, {}); }

  void save_to(Saved& saved) const { saved.v_.assign(v_.begin(), v_.end()); }
  Saved save() const {
    Saved s;
    save_to(s);
    return s;
  }
  void restore(const Saved& saved) { v_.assign(saved.v_.begin(), saved.v_.end()); }
  // Every score times f (a change of scale, e.g. a training temperature's end).
  void scale(double f);

  friend bool operator==(const TrainingScores&, const TrainingScores&) = default;

 private:
  std::vector<double> v_;
};

}  // namespace tarvolt
