// Upper bounds of the scores a model can give any row, new rows included: what
// the fit's overflow guard, the model-file checks and the post-fit edits compare
// with the float64 range, so that a model they let through never scores an
// infinity.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvolt {

struct DecisionTree;
struct TarvoltModel;

// The largest factor a leaf term multiplies its slope by: a bin code (below
// 0xFFFF) or a raw bin position (below the longest edge list of the bins).
double largest_term_factor(const TarvoltModel& m);

// Bound of |output| of one tree for any row, in parts so that a refusal can name
// the field that makes it infinite.
struct TreeOutputBound {
  double values = 0.0;  // the largest stored value (lookup tables included)
  double terms = 0.0;   // the largest leaf-term sum of any node
  std::string terms_field;  // the term column with the largest share of `terms`
  std::size_t terms_node = 0;
  double total() const { return values + terms; }
};
TreeOutputBound tree_output_bound(const DecisionTree& t, double term_factor);

// Per output (one, or K for "multiclass" with trees), `start` plus every tree's
// bound times |rate| (the tree weight times the learning rate, and the class scale
// for "multiclass"). A NaN rate makes the bound NaN, which is not finite.
std::vector<double> ensemble_output_bounds(const TarvoltModel& m, double start);

// The largest trained start score prediction begins from without init_score:
// |base_score|, or the largest class start score for "multiclass" (whose base_score
// is not read).
double trained_start_magnitude(const TarvoltModel& m);

// Whether ensemble_output_bounds(m, trained_start_magnitude(m)) is finite
// everywhere: no row scores an infinity without init_score.
bool trained_outputs_finite(const TarvoltModel& m);

// Whether every entry is finite.
bool all_bounds_finite(const std::vector<double>& bounds);

}  // namespace tarvolt
