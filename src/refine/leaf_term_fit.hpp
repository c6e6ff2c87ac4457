// The leaf models of refinement: which linear and quadratic terms a leaf gets, how
// the trees' term columns are laid out for them, how one leaf's value and slopes are
// fitted from its rows' derivatives, and how such a model reads a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarvolt {

struct BinnedData;
struct DecisionTree;
struct TarvoltModel;

enum class TermMode : std::uint8_t {
  none,    // a value per leaf only
  linear,  // every numeric feature is a term of every leaf (leaf_linear)
  ramp,    // each leaf's own ramp_features row (ramp)
};

// Decided once per refinement call from the settings and the training matrix.
struct TermPlan {
  TermMode mode = TermMode::none;
  std::size_t k = 1;                        // term slots per node (the trees' ramp_k)
  std::vector<std::uint32_t> numeric;       // numeric features, ascending (linear mode)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // quadratic pairs
  std::vector<double> scale;                // per feature: max(number of edges, 1)

  bool terms_on() const { return mode != TermMode::none; }
  std::size_t n_pairs() const { return pairs.size(); }
};

// Linear mode when leaf_linear is set and the matrix has a numeric feature; else ramp
// mode when ramp is set with ramp_k >= 1; else no terms. Quadratic pairs (every pair
// of numeric features) only in linear mode with leaf_quadratic, and none when
// auto_interactions found numeric interaction pairs on 5000 or more rows.
TermPlan plan_leaf_terms(const TarvoltModel& model, const BinnedData& binned,
                         std::uint64_t n_rows);

// Lays out a tree's term columns for the plan: ramp_k, ramp_features (linear: the
// numeric list; ramp k = 1: the parent's split feature; ramp k > 1: the last k split
// features on the path), ramp_slopes, and with pairs quad_pairs, quad_n_interactions
// and quad_slopes. A node keeps its slopes where its term features (or the pair list)
// are unchanged; otherwise each slope moves to the slot of its own feature, so a slope
// never lands on a feature it was not fitted for. Returns, per node, 1 for a leaf whose
// output the new columns change (a slope with no slot of its feature, or more than two
// slopes summed in another order); empty when no leaf's output changes.
std::vector<std::uint8_t> lay_out_leaf_terms(DecisionTree& tree, const TermPlan& plan);

// Lays out in place every tree whose lay-out changes no leaf's output; the others stay
// as stored, to be laid out when a pass refits them (their refit is then judged against
// the tree as stored). Returns, per tree, 1 for a tree left as stored; empty when none.
std::vector<std::uint8_t> lay_out_unchanged_trees(std::vector<DecisionTree>& trees, const TermPlan& plan);

// What every leaf fit of one tree reads.
struct LeafFitInputs {
  const TermPlan& plan;
  const BinnedData& binned;
  std::span<const double> grad;  // per training row
  std::span<const double> hess;
  double lambda = 0.0;
  double l1 = 0.0;
  double ramp_lambda = 0.0;
  // The multiclass refit solves slopes only jointly: a leaf with fewer than two terms,
  // or fewer than two rows per term, keeps a value only (no one-term closed form).
  bool joint_terms_only = false;
  double weight_unit = 1.0;  // the fit's mean row weight: the unit of the denominator floor
};

// Buffers of the joint system, reused from leaf to leaf.
struct LeafFitScratch {
  std::vector<std::uint32_t> term_features;
  std::vector<std::size_t> term_positions;
  std::vector<double> z, b1, b2, xbar, gram, centred, rhs, work_matrix, work_vector, solution;
};

// A leaf's fitted model: value, k slopes by slot and one slope per quadratic pair,
// in raw bin-code units.
struct LeafModel {
  double value = 0.0;
  std::span<double> slopes;   // k entries
  std::span<double> qslopes;  // n_pairs entries
  // The leaf's Newton value without terms: the constant that stands in for the fitted
  // model (the terms are centred on the leaf's hessian-weighted rows).
  double plain = 0.0;
};

// Fits leaf `leaf` of `tree` on its rows whose `selected` flag (indexed by row id) is
// set; `rows` are all rows that reach the leaf, ascending. Returns false, leaving the
// model untouched, when the selected rows carry no hessian weight.
bool fit_leaf_model(const LeafFitInputs& in, const DecisionTree& tree, std::size_t leaf,
                    std::span<const std::uint32_t> rows, std::span<const std::uint8_t> selected,
                    LeafFitScratch& scratch, LeafModel& out);

// The part of a leaf's output refinement fits: the value, plus with terms on the ramp
// terms of its slots, plus the quadratic terms, on raw bin codes (missing codes and
// ids outside the matrix drop a term). `slopes` and `qslopes` may be shorter than the
// plan's widths (missing slopes count as 0).
double refittable_output(const TermPlan& plan, const DecisionTree& tree,
                         const BinnedData& binned, std::size_t leaf, double value,
                         std::span<const double> slopes, std::span<const double> qslopes,
                         std::size_t row);

// The same part as the tree stores it now.
double stored_refittable_output(const TermPlan& plan, const DecisionTree& tree,
                                const BinnedData& binned, std::size_t leaf, std::size_t row);

// The same part of a tree not laid out for the plan: the value, with the ramp terms in
// the tree's own columns when the plan refits ramp terms, and its quadratic terms when the
// plan has pairs.
double own_layout_refittable_output(const TermPlan& plan, const DecisionTree& tree,
                                    const BinnedData& binned, std::size_t leaf, std::size_t row);

// Scales a fitted model by s and writes it into the leaf's value and slopes.
void write_leaf_model(const TermPlan& plan, DecisionTree& tree, std::size_t leaf,
                      const LeafModel& model, double s);

}  // namespace tarvolt
