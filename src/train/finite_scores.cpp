// Finiteness check of a round's training scores and gradient sums.
#include "train/finite_scores.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/model.hpp"
#include "model/output_bounds.hpp"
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
// what the workers spent on it. The pieces do not depend on the thread count, so the
// verdict is the same on any pool.
constexpr std::size_t PIECE = std::size_t{1} << 16;

struct Finiteness {
  bool values = true;  // every value finite and at most the bound
  bool sum = true;     // their sum finite (a NaN, an infinity or a total beyond float64 is not)
};

// One array to check and the bound its values must stay within.
struct Checked {
  std::span<const double> v;
  double max;
};

// What one piece holds: its largest magnitude, and whether a value is not finite or
// is above the bound.
struct PieceScan {
  double top = 0.0;
  bool not_finite = false;
  bool above = false;
};

std::size_t pieces_of(std::size_t n) { return n / PIECE + (n % PIECE != 0 ? 1 : 0); }

PieceScan scan_piece(const double* v, std::size_t n, double max) {
  // Running maxima in several lanes: a maximum does not depend on the order it is
  // taken in, and one chain of comparisons would wait on itself at every value.
  // NaN fails every comparison: it is caught as not finite, never taken as a maximum.
  constexpr double LARGEST = std::numeric_limits<double>::max();
  double top = 0.0;
  bool not_finite = false, above = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0), largest = _mm_set1_pd(LARGEST), bound = _mm_set1_pd(max);
  __m128d t0 = _mm_setzero_pd(), t1 = _mm_setzero_pd();
  __m128d bad_value = _mm_setzero_pd(), bad_bound = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    const __m128d x0 = _mm_loadu_pd(v + i), x1 = _mm_loadu_pd(v + i + 2);
    const __m128d a0 = _mm_andnot_pd(sign, x0), a1 = _mm_andnot_pd(sign, x1);
    t0 = _mm_max_pd(a0, t0);  // t0 when a0 is NaN
    t1 = _mm_max_pd(a1, t1);
    bad_value = _mm_or_pd(bad_value, _mm_or_pd(_mm_cmpnle_pd(a0, largest), _mm_cmpnle_pd(a1, largest)));
    bad_bound = _mm_or_pd(bad_bound, _mm_or_pd(_mm_cmpnle_pd(x0, bound), _mm_cmpnle_pd(x1, bound)));
  }
  double lanes[2];
  _mm_storeu_pd(lanes, _mm_max_pd(t0, t1));
  top = std::max(lanes[0], lanes[1]);
  not_finite = _mm_movemask_pd(bad_value) != 0;
  above = _mm_movemask_pd(bad_bound) != 0;
#endif
  for (; i < n; ++i) {
    const double a = std::fabs(v[i]);
    top = a > top ? a : top;
    not_finite |= !(a <= LARGEST);
    above |= !(v[i] <= max);
  }
  return {top, not_finite, above};
}

// Whether v's sum, added in pieces (each from zero in order, the pieces' sums in
// piece order), is finite.
bool piecewise_sum_finite(std::span<const double> v) {
  std::vector<double> sums(pieces_of(v.size()), 0.0);
  par::parallel_for(v.size(), PIECE, [&](std::size_t b, std::size_t e) {
    double sum = 0.0;
    for (std::size_t i = b; i < e; ++i) sum += v[i];
    sums[b / PIECE] = sum;
  });
  double total = 0.0;
  for (const double s : sums) total += s;
  return std::isfinite(total);
}

// Checks every array in one pass across the pool (a round checks three). A sum is
// added up only when its values could overflow it: a NaN or an infinity makes any sum
// of them non-finite, and n finite values of magnitude at most `top` cannot sum
// beyond float64 in any order while n x top is at most half the largest double (each
// rounding grows a partial sum by far less than that margin).
template <std::size_t N>
std::array<Finiteness, N> check_values(const std::array<Checked, N>& arrays) {
  std::array<std::size_t, N + 1> first{};
  for (std::size_t a = 0; a < N; ++a) first[a + 1] = first[a] + pieces_of(arrays[a].v.size());
  std::vector<PieceScan> scans(first[N]);
  par::run_chunks(first[N], [&](std::size_t p) {
    std::size_t a = 0;
    while (p >= first[a + 1]) ++a;
    const std::span<const double> v = arrays[a].v;
    const std::size_t b = (p - first[a]) * PIECE, e = std::min(v.size(), b + PIECE);
    scans[p] = scan_piece(v.data() + b, e - b, arrays[a].max);
  });
  std::array<Finiteness, N> f;
  for (std::size_t a = 0; a < N; ++a) {
    double top = 0.0;
    bool not_finite = false, above = false;
    for (std::size_t p = first[a]; p < first[a + 1]; ++p) {
      top = std::max(top, scans[p].top);
      not_finite = not_finite || scans[p].not_finite;
      above = above || scans[p].above;
    }
    f[a].values = !not_finite && !above;
    const double n = static_cast<double>(arrays[a].v.size());
    f[a].sum = !not_finite && (n * top <= std::numeric_limits<double>::max() / 2 ||
                               piecewise_sum_finite(arrays[a].v));
  }
  return f;
}

constexpr double NO_BOUND = std::numeric_limits<double>::infinity();

// Every value finite and at most `max`.
bool all_finite(std::span<const double> v, double max = NO_BOUND) {
  return check_values<1>({Checked{v, max}})[0].values;
}

}  // namespace

double max_finite_score(TaskKind task) {
  return task == TaskKind::poisson ? std::log(std::numeric_limits<double>::max())
                                   : std::numeric_limits<double>::infinity();
}

void check_round_finite(std::span<const double> scores, std::span<const double> grad,
                        std::span<const double> hess, std::uint64_t round, double score_max) {
  const char* what = nullptr;
  const auto f = check_values<3>({Checked{scores, score_max}, Checked{grad, NO_BOUND},
                                  Checked{hess, NO_BOUND}});
  if (!f[0].values)
    what = "the training scores (or their predictions)";
  else if (!f[1].sum || !f[2].sum)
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

// An upper bound of |score| over every row, new rows included: the largest starting
// score (the trained one too, which prediction uses without init_score) plus each
// tree's largest output, leaf terms at their largest codes included, times its rate.
// `leaf_terms` says whether any tree has terms (the bound is loosest there).
double score_bound(const TarvoltModel& m, const EnsembleRows& rows, bool& leaf_terms) {
  double bound = rows.start_scores ? std::fmax(largest_magnitude(*rows.start_scores), std::fabs(m.base_score))
                                   : std::fabs(m.base_score);
  leaf_terms = false;
  const double factor = largest_term_factor(m);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    leaf_terms = leaf_terms || tree.terms().any_slopes();
    bound += tree_output_bound(tree, factor).total() * std::fabs(tree_rate(m, t));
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

void check_final_class_scores_finite(const TarvoltModel& m, std::span<const double> init_score) {
  double start = std::fmax(largest_magnitude(m.class_base_scores), largest_magnitude(init_score));
  if (all_bounds_finite(ensemble_output_bounds(m, start))) return;
  throw ValueError(std::string("training overflowed after the last round: the trees' values add up beyond "
                               "the float64 range (") +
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
