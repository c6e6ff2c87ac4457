// Keeps a new tree's lookup tables only when they clearly help on the evaluation rows.
#pragma once

#include <span>

namespace tarvolt {

struct DecisionTree;
struct EvalSet;
struct TarvoltModel;

// With `adaptive_leaf_experts`, `cat_lookup_smooth` > 0, lookup cells in the tree and
// an evaluation set covered by the margins and labels: compares the evaluation loss
// of the margins plus rate x the tree with and without its lookup tables, and removes
// every table unless they lower the loss by more than a small margin that grows with
// the cell count.
void audit_tree_cat_lookups(const TarvoltModel& model, DecisionTree& tree, const EvalSet* eval,
                            std::span<const double> eval_margins, double rate);

}  // namespace tarvolt
