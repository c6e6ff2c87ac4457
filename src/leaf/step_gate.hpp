// The one door through which a tree's outputs reach a training loop's scores: a tree
// becomes a GatedTree only by passing the gate, which asks route_step_rule for its
// route's rule and takes the proof that it was applied, or on one of the named routes
// that take no rule; the training scores move by a tree only when handed one, at its
// rate and outputs. Evaluation margins, prediction and the probes that build throwaway
// margins walk trees with the plain functions of tree/margins.hpp: nothing they compute
// feeds a step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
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

// The moves that reach the scores with no rule, on purpose: each undoes, restores or
// rescales a move the gate let in, or was judged by a test of its own. Listed, with the
// reason, in UNRULED_ROUTES; entered only through pass_unruled.
enum class UnruledRoute : std::uint8_t {
  taken_out,
  put_back,
  dart_reweighted,
  sibling_factors,
  round_rescaled,
  class_shares,
  line_searched,
  merged_leaves,
};

struct UnruledRouteEntry {
  UnruledRoute route;
  std::string_view name;
  std::string_view reason;
};

// The one table of moves without a rule (docs/development.md lists the same).
inline constexpr std::array<UnruledRouteEntry, 8> UNRULED_ROUTES{{
    {UnruledRoute::taken_out, "taken_out",
     "a stored tree leaves the scores at the rate it entered with, to be refitted, re-split, refined or dropped"},
    {UnruledRoute::put_back, "put_back",
     "a stored tree goes back unchanged (or only its leaves a refit left alone): a move the gate let in before"},
    {UnruledRoute::dart_reweighted, "dart_reweighted",
     "a dropped tree goes back at k / (k + 1) of its weight: a shrink of a move the gate let in"},
    {UnruledRoute::sibling_factors, "sibling_factors",
     "a sibling block's trees, each gated when grown, are rescaled by the factors the block's own fit chose"},
    {UnruledRoute::round_rescaled, "round_rescaled",
     "a class round's gated trees, scaled by the share of their joint step that lowers the loss, rebuilt from the "
     "round's start"},
    {UnruledRoute::class_shares, "class_shares",
     "a single averaged round's class tree, whose values are rewritten as class shares once the round ends: no step"},
    {UnruledRoute::line_searched, "line_searched",
     "a refinement's refit, judged as a whole tree by its loss against the tree it replaces (single-output: at "
     "the line search's step)"},
    {UnruledRoute::merged_leaves, "merged_leaves",
     "a stored tree whose merged leaves were cut to the share of their step that lowers their rows' loss"},
}};

// The table's entry of `r` (an internal error for a route missing from it).
const UnruledRouteEntry& unruled_route_entry(UnruledRoute r);

// A tree let through to the training scores: the tree, the rate that multiplies its
// outputs and, when the caller walked the tree already, those outputs at every row of
// the scores (empty: the movers walk the tree). The training scores move by nothing
// else. It refers to the tree and the outputs, which must outlive it. Only the gate
// (pass_step_gate) and the named unruled routes (pass_unruled) make one.
class GatedTree {
 public:
  const DecisionTree& tree() const { return *tree_; }
  double rate() const { return rate_; }
  std::span<const double> outputs() const { return outputs_; }
  // Whether the route took a rule (false: the gate found none for it, or the move is
  // an unruled route's).
  bool ruled() const { return ruled_; }

 private:
  GatedTree(const DecisionTree& tree, double rate, std::span<const double> outputs, bool ruled)
      : tree_(&tree), rate_(rate), outputs_(outputs), ruled_(ruled) {}

  friend GatedTree pass_step_gate(const StepGateQuery& q, const DecisionTree& tree, double rate,
                                  const std::optional<RuleApplied>& proof, std::span<const double> outputs);
  friend GatedTree pass_unruled(UnruledRoute route, std::span<const DecisionTree> trees, std::size_t i,
                                double rate, std::span<const double> outputs);

  const DecisionTree* tree_;
  double rate_;
  std::span<const double> outputs_;
  bool ruled_;
};

// The rule of the query's route (route_step_rule), for a caller that applies it amid
// changes of its own and passes the gate once the tree is final.
std::optional<LeafStepRule> gate_rule(const StepGateQuery& q);

// The gate: the tree, final, at `rate` (and its `outputs`, when walked already), let
// through with `proof` that the rule of the query's route was applied to it (none when
// the route has no rule). A proof missing where the route has a rule, present where it
// has none, or made on another tree is an internal error.
GatedTree pass_step_gate(const StepGateQuery& q, const DecisionTree& tree, double rate,
                         const std::optional<RuleApplied>& proof, std::span<const double> outputs = {});

// The same with the rule applied here: `judge` (called only when the route has a rule)
// applies it to `tree` on the rows the tree moves and hands back the proof (a judge
// that hands back none does not compile).
template <class Judge>
concept StepJudge = std::is_same_v<std::invoke_result_t<Judge, const LeafStepRule&>, RuleApplied>;

template <StepJudge Judge>
GatedTree pass_step_gate(const StepGateQuery& q, DecisionTree& tree, double rate, Judge&& judge,
                         std::span<const double> outputs = {}) {
  const std::optional<LeafStepRule> rule = gate_rule(q);
  std::optional<RuleApplied> proof;
  if (rule) proof.emplace(std::forward<Judge>(judge)(*rule));
  return pass_step_gate(q, tree, rate, proof, outputs);
}

// Tree i of `trees` (the model's trees, or a round's copies of them) let through with no
// rule on the named route, at `rate` (and with `outputs`, when walked already).
GatedTree pass_unruled(UnruledRoute route, std::span<const DecisionTree> trees, std::size_t i, double rate,
                       std::span<const double> outputs = {});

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

  // score[r] <- out(r) * rate + score[r] over every row (multiply, then add), the tree
  // walked, the leaf ids taken from `leaf_cache` when it has one per row and the tree is
  // plain-value.
  void add(const GatedTree& step, const BinnedData& binned, std::span<const std::uint32_t> leaf_cache = {});
  // The same at -rate: the step taken back out (to be refitted and let in again).
  void take_out(const GatedTree& step, const BinnedData& binned);
  // Class `cls` of n x k scores moves by the tree's walked output times rate (down:
  // times -rate, a pair tree's second class).
  enum class Side : std::uint8_t { up, down };
  void add_to_class(const GatedTree& step, const BinnedData& binned, std::size_t k, std::size_t cls,
                    Side side = Side::up);
  // score[r] <- out[r] * rate + score[r] (subtract: score[r] - rate * out[r]), `out` the
  // outputs the step carries (walked already: cached, or needed elsewhere too), one per
  // row of the scores.
  void add_outputs(const GatedTree& step);
  void subtract_outputs(const GatedTree& step);
  // The same for class `cls` of n x k scores: score[r k + cls] <- out[r] * rate + score,
  // for rows first_row .. first_row + out.size() - 1 (a block of several score sets);
  // `shared_by` sets of scores the step moves together each take rate / shared_by.
  void add_class_outputs(const GatedTree& step, std::size_t k, std::size_t cls, std::size_t first_row = 0,
                         std::size_t shared_by = 1);
  // score[r k + cls] <- score - rate * out[r], for rows 0 .. out.size() - 1.
  void subtract_class_outputs(const GatedTree& step, std::size_t k, std::size_t cls);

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
