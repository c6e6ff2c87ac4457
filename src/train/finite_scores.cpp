// Finiteness check of a round's training scores and gradient sums.
#include "train/finite_scores.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"

namespace tarvolt {
namespace {

constexpr const char* LIKELY_CAUSE =
    "likely cause: labels, sample_weight or init_score so large in magnitude, or settings such as "
    "learning_rate so large, that the scores overflow float64";

// Values are checked in fixed pieces across the pool: a round's scores and gradients
// are as long as the training set, and a pass on one thread would add to every round
// what the workers spent on it. The pieces do not depend on the thread count, and their
// partial sums add up in piece order, so the verdict is the same on any pool.
constexpr std::size_t PIECE = std::size_t{1} << 16;

struct Finiteness {
  bool values = true;  // every value finite and at most the bound
  bool sum = true;     // their sum finite (a NaN, an infinity or a total beyond float64 is not)
};

Finiteness check_values(std::span<const double> v, double max) {
  const std::size_t n_pieces = v.size() / PIECE + (v.size() % PIECE != 0 ? 1 : 0);
  std::vector<double> sums(n_pieces, 0.0);
  std::vector<unsigned char> bad(n_pieces, 0);
  par::parallel_for(v.size(), PIECE, [&](std::size_t b, std::size_t e) {
    double sum = 0.0;
    bool out = false;
    for (std::size_t i = b; i < e; ++i) {
      sum += v[i];
      out |= !(std::isfinite(v[i]) && v[i] <= max);  // NaN fails every comparison
    }
    sums[b / PIECE] = sum;
    bad[b / PIECE] = out;
  });
  Finiteness f;
  double total = 0.0;
  for (std::size_t p = 0; p < n_pieces; ++p) {
    total += sums[p];
    f.values = f.values && !bad[p];
  }
  f.sum = std::isfinite(total);
  return f;
}

constexpr double NO_BOUND = std::numeric_limits<double>::infinity();

// Every value finite and at most `max`.
bool all_finite(std::span<const double> v, double max = NO_BOUND) { return check_values(v, max).values; }

}  // namespace

double max_finite_score(TaskKind task) {
  return task == TaskKind::poisson ? std::log(std::numeric_limits<double>::max())
                                   : std::numeric_limits<double>::infinity();
}

void check_round_finite(std::span<const double> scores, std::span<const double> grad,
                        std::span<const double> hess, std::uint64_t round, double score_max) {
  const char* what = nullptr;
  if (!all_finite(scores, score_max))
    what = "the training scores (or their predictions)";
  else if (!check_values(grad, NO_BOUND).sum || !check_values(hess, NO_BOUND).sum)
    what = "the gradient sums";
  else
    return;
  throw ValueError("training overflowed in round " + std::to_string(round) + ": " + what +
                   " are no longer finite (" + LIKELY_CAUSE + ")");
}

namespace {

double largest_magnitude(std::span<const double> v) {
  double top = 0.0;
  for (double x : v) top = std::fmax(top, std::fabs(x));  // fmax drops NaN: caught elsewhere
  return top;
}

// An upper bound of |score| over every row: the largest starting score plus each
// tree's largest value (lookup tables included) times its rate. Leaf terms are left
// out (their output grows with the feature values); `leaf_terms` says whether any
// tree has them.
double score_bound(const TarvoltModel& m, const EnsembleRows& rows, bool& leaf_terms) {
  double bound = rows.start_scores ? largest_magnitude(*rows.start_scores) : std::fabs(m.base_score);
  leaf_terms = false;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    leaf_terms = leaf_terms || tree.terms().any_slopes();
    double top = largest_magnitude(tree.values);
    for (const std::optional<CatLookup>& lookup : tree.cat_lookups)
      if (lookup) top = std::fmax(top, std::fmax(largest_magnitude(lookup->bin_values),
                                                 std::fabs(lookup->default_value)));
    bound += top * std::fabs(tree_rate(m, t));
  }
  return bound;
}

// Whether a tree splits on the running score: such an ensemble is scored row by row
// with the score as a feature, which the bins do not hold.
bool has_score_split(const TarvoltModel& m) {
  for (const DecisionTree& tree : m.trees)
    for (std::uint32_t f : tree.split_features)
      if (f == SCORE_FEATURE) return true;
  return false;
}

}  // namespace

void check_final_scores_finite(const TarvoltModel& m, const EnsembleRows& rows) {
  const double limit = max_finite_score(m.task.kind());
  bool leaf_terms = false;
  const double bound = score_bound(m, rows, leaf_terms);
  if (!std::isfinite(bound))
    // A row reaching the largest value of every tree, a new row included, would score
    // an infinity, whatever the training rows score.
    throw ValueError(std::string("training overflowed after the last round: the trees' values add up beyond "
                                 "the float64 range (") +
                     LIKELY_CAUSE + ")");
  // Below the float64 limit only a task's link can overflow (exp for "poisson"); the
  // bound is loose there, so the training rows' scores decide.
  if ((bound <= limit && !leaf_terms) || !std::isfinite(limit) || has_score_split(m)) return;
  if (all_finite(ensemble_margins(m, rows), limit)) return;
  throw ValueError(std::string("training overflowed after the last round: the training scores' predictions "
                               "are no longer finite (") +
                   LIKELY_CAUSE + ")");
}

void check_trained_state_finite(const TarvoltModel& m) {
  std::string what;
  if (!all_finite({&m.base_score, 1}, max_finite_score(m.task.kind()))) {
    what = "the start score (base_score)";
  } else if (!all_finite(m.class_base_scores)) {
    what = "a class start score";
  } else {
    for (std::size_t t = 0; t < m.trees.size() && what.empty(); ++t) {
      const DecisionTree& tree = m.trees[t];
      for (std::size_t n = 0; n < tree.values.size(); ++n) {
        // Only leaves: an internal node's value is never a prediction of hard routing.
        const bool leaf = n >= tree.split_features.size() || tree.split_features[n] == NO_FEATURE;
        if (leaf && !std::isfinite(tree.values[n])) {
          what = "a leaf value of tree " + std::to_string(t);
          break;
        }
      }
    }
  }
  if (what.empty()) return;
  throw ValueError("training overflowed: " + what + " is not finite (" + LIKELY_CAUSE + ")");
}

}  // namespace tarvolt
