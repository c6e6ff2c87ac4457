// The leaf step rule: every leaf output (a node's value, a lookup table's cells and
// default, a leaf with terms as a whole) passes it before the tree moves any margin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "leaf/row_losses.hpp"

namespace tarvolt {

struct BinnedData;
struct DecisionTree;

// Step, in logits (an output times the rate), up to which a leaf output is taken as it
// is: it moves no probability by more than a factor e, which the next trees mend. The
// gate reads the outputs alone, never the weights, so scaling every weight (with the
// settings that scale with them) leaves the same leaves tested, and the tests below
// compare sums that all scale alike.
inline constexpr double LEAF_STEP_GATE = 1.0;

// The loss a leaf is judged by.
using StepLoss = std::variant<FocalRowLoss, ObjectiveRowLoss, PairRowLoss, MixRowLoss, RankRowLoss>;

// The rows a tree moves: their margins before the step, labels and weights (for a
// class-pair tree: log p_a, t_a - t_b and the class weights, see PairRowLoss).
struct StepRows {
  std::span<const double> base, y;
  std::optional<std::span<const double>> weight;
};

// Which outputs a test reads: none, those stepping past the gate, or all.
enum class StepScope : std::uint8_t { none, past_gate, every_output };

// The rule, as a route sets it up.
//  - damp: each output read is taken as the damped Newton step it is
//    on its rows' loss regularised by lambda (newton_value_shares), read from the
//    loss's slope (for the focal loss, FocalRowLoss's own). A value of heavy rows the model fits with certainty, or
//    of heavy rows it gets confidently wrong, has a curvature sum near 0 and its Newton
//    value takes the rows far past where their loss stops falling.
//  - cut: the outputs read then keep only the share of their step (times the rate) that
//    does not raise their rows' loss (leaf_step_shares): for trees whose outputs were
//    fitted on other rows than the ones they move (row samples, centred or bagged
//    gradients) or on a loss the kernel's hessian understates (the focal loss).
//  - monotone: the fit's monotone signs (empty: none). A tree with a split on a
//    constrained feature is clamped into the order of its splits before any test reads
//    it, and its shares are taken so that it keeps that order (scale_leaves_in_order):
//    a clamp after the rule would move leaves past what the tests saw.
struct LeafStepRule {
  StepLoss loss;
  StepScope damp = StepScope::none;
  double lambda = 0.0;
  StepScope cut = StepScope::none;
  std::span<const std::int8_t> monotone = {};
};

// The proof the step gate asks for: the rule was applied to this tree, or found nothing
// in it to read. Made only by the functions below that read the rule, so a caller of
// the gate cannot hand one over without having applied it.
class RuleApplied {
 public:
  const DecisionTree& tree() const { return *tree_; }
  // Whether the rule changed any output (the monotone clamp included).
  bool changed() const { return changed_; }

 private:
  RuleApplied(const DecisionTree& tree, bool changed) : tree_(&tree), changed_(changed) {}

  friend RuleApplied apply_leaf_step_rule(const LeafStepRule&, const BinnedData&, DecisionTree&, double,
                                          const StepRows&, std::vector<std::uint32_t>*, double);
  friend std::optional<RuleApplied> rule_finds_nothing(const LeafStepRule&, const DecisionTree&, double,
                                                       std::size_t);
  friend RuleApplied rule_applied_by_own_shares(const LeafStepRule&, const DecisionTree&, bool);

  const DecisionTree* tree_;
  bool changed_;
};

// Applies the rule to `tree`, whose output moves row r of `rows` by output x `rate` x
// `unit` (`unit`: the move of a row's margin in `rows` per unit of the score the tree
// is added to, 1 unless the loss is on another scale). The damped values are judged at
// output x `unit` with the L2 term on that move, the descent test at output x rate x
// unit. `leaf_cache`, a grower's leaf map, is completed and read when it covers every
// row. The proof tells whether any output changed (the monotone clamp included). Trees
// whose every output steps within the gate are not walked at all (unless the cut reads
// every output).
RuleApplied apply_leaf_step_rule(const LeafStepRule& rule, const BinnedData& binned, DecisionTree& tree,
                          double rate, const StepRows& rows,
                          std::vector<std::uint32_t>* leaf_cache = nullptr, double unit = 1.0);

// The proof for a tree the rule has nothing to read in, none otherwise: no rows, no
// nodes, or (for a rule that reads only outputs stepping past the gate) no output of
// the tree stepping past it at `model_rate` (see may_step_past_gate).
std::optional<RuleApplied> rule_finds_nothing(const LeafStepRule& rule, const DecisionTree& tree,
                                              double model_rate, std::size_t n_rows);

// The proof for a pass that reads the rule's scopes itself and applies the shares it
// takes from leaf_step_shares and newton_value_shares (the refinement's refitted leaves,
// whose values are moves already sized by a line search). Its callers are listed by the
// route test.
RuleApplied rule_applied_by_own_shares(const LeafStepRule& rule, const DecisionTree& tree, bool changed);

// The descent test on a whole tree: `rows` at their base move by step[r]; the first of
// 1, 1/2, ..., 1/64 of the step at which their loss does not rise, else 0.
double whole_step_share(const StepLoss& loss, const StepRows& rows, std::span<const double> step);

// Whether some leaf output of the tree may step past the gate at `rate`: a leaf value
// or a table's cell or default does, or a leaf holds terms (its outputs vary by row).
bool may_step_past_gate(const DecisionTree& tree, double rate);

// The shares the rule keeps, per element (a node, or a table's cell) of rows that land
// in elements `ids`.
//
// Descent test: rows sit at `base` and move by `step`; an element keeps 1 when its
// rows' loss (times the sample weights when given) does not rise at the full step, else
// the largest of 1/2, 1/4, ..., 1/64 at which it does not, else 0. Elements without rows
// keep 1. A convex loss cannot rise over a step whose end still slopes down along it, so
// an element whose rows' derivatives at the full step, times the step, sum to at most 0
// keeps 1 without its losses being evaluated (not under the focal loss, which keeps no
// derivative). With `candidates` (one flag per element), only the flagged elements are
// tested; the others keep 1. Sums run over fixed chunks of rows added in order, so the
// result is the same on any thread count.
std::vector<double> leaf_step_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight,
                                     std::span<const double> base, std::span<const double> step,
                                     std::span<const std::uint32_t> ids, std::size_t n_elements,
                                     std::span<const std::uint8_t> candidates = {});
std::vector<double> focal_leaf_step_shares(const FocalRowLoss& loss, std::span<const double> y,
                                           std::optional<std::span<const double>> sample_weight,
                                           std::span<const double> base, std::span<const double> step,
                                           std::span<const std::uint32_t> ids, std::size_t n_elements);

// Damped Newton values: element v's rows sit at `base` and its value `values[v]` moves
// each of them by value[r] (the element's value, or its output for the row). An
// element keeps the first of 1, 1/2, ..., 1/64 at which the rows' loss plus lambda / 2
// times the kept value squared falls by at least a quarter of what the loss's slope
// along the value promises, else 0. Elements without rows of positive weight keep 1.
// Only flagged elements are tested when `candidates` is given. Sums as above.
std::vector<double> newton_value_shares(const ObjectiveRowLoss& loss, std::span<const double> y,
                                        std::optional<std::span<const double>> sample_weight,
                                        std::span<const double> base, std::span<const double> value,
                                        std::span<const std::uint32_t> ids,
                                        std::span<const double> values, double lambda,
                                        std::span<const std::uint8_t> candidates = {});

// Whether any share is below 1.
bool any_step_cut(std::span<const double> shares);

}  // namespace tarvolt
