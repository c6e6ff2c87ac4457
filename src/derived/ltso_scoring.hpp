// Numeric routines the virtual-feature search builds and judges candidates with: the
// correlation rule, winsorising, the knot of a feature, sign columns around a knot and
// the one-split stump. NaN and infinities count as missing everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

// Running sums of the correlation rule, fed one usable row at a time, so that columns
// formed on the fly (sign products) score exactly as materialised ones.
struct CorrelationSums {
  double count = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  void add(double x, double y) {
    count += 1.0;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  // Pearson correlation on raw moments; 0 with fewer than 2 rows or no spread.
  double value() const;
};

// Mean of the finite values and their count (mean 0 without any).
struct FiniteMean {
  double mean = 0.0;
  std::size_t count = 0;
};
FiniteMean finite_mean(std::span<const double> x);

// Correlation of x and y over the rows below the shorter length where both are finite.
double ltso_correlation(std::span<const double> x, std::span<const double> y);

// x clamped to its 0.1% and 99.9% order statistics (of the finite values), with every
// non-finite entry 0.0. With fewer than 2 finite values only the zeroing applies.
std::vector<double> winsorize_column(std::span<const double> x);
// The same in place; `scratch` is reused between calls.
void winsorize_in_place(std::vector<double>& x, std::vector<double>& scratch);

// Best single split point of y along x (between-group sum of squares of the raw sums,
// at least 16 pairs a side, never between equal x): the midpoint of the two x values
// around it. Nothing with fewer than 32 usable pairs or no positive split.
std::optional<double> find_feature_knot(std::span<const double> x, std::span<const double> y);

// A base feature turned into signs around its knot (or median): -1 at or below the
// threshold, +1 above, NaN where the value is not finite.
struct SignCandidate {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  std::vector<double> signs;
};

// Walks the base list in order, yielding one sign column per usable feature.
struct SignCandidateIterator {
  std::vector<std::uint64_t> remaining;  // feature ids in base order
  std::span<const std::vector<double>> columns;
  std::span<const double> residual;
  std::size_t position = 0;
};

// The next sign column, or nothing once the base list is exhausted. A feature without
// a knot takes the median of its finite values; one with fewer than 2 finite values,
// or an infinite median, is skipped.
std::optional<SignCandidate> next_sign_candidate(SignCandidateIterator& it);

// A one-split regression stump of a target on a candidate column.
struct VirtualStump {
  double threshold = 0.0;
  double left_mean = 0.0;
  double right_mean = 0.0;
  double train_gain = 0.0;  // share of the training sum of squares explained
};

// Buffers of the sorted (x, y) pairs, kept between calls by a caller that fits many
// stumps, so that large columns do not map fresh memory every time.
struct PairScratch {
  struct XY {
    double x;
    double y;
  };
  std::vector<XY> pairs, buffer;
  std::vector<std::size_t> count;
};

// The stump fitted on the training pairs: minimum leaf min(max(pairs / 20, 8), 64),
// never split between equal x. Nothing when too few pairs, no spread or no gain.
std::optional<VirtualStump> fit_virtual_stump(std::span<const double> x, std::span<const double> y);
std::optional<VirtualStump> fit_virtual_stump(std::span<const double> x, std::span<const double> y,
                                              PairScratch& scratch);

// 1 - squared error / sum of squares of y_eval (predicting 0 for a non-finite x) over
// the rows with a finite target. Nothing with fewer than 2 such rows or no spread.
std::optional<double> stump_eval_gain(const VirtualStump& stump, std::span<const double> x_eval,
                                      std::span<const double> y_eval);

struct StumpGains {
  double train_gain = 0.0;
  double eval_gain = 0.0;
};

// fit_virtual_stump on the training pairs, then stump_eval_gain on the evaluation rows.
std::optional<StumpGains> score_virtual_stump(std::span<const double> x_train,
                                              std::span<const double> y_train,
                                              std::span<const double> x_eval,
                                              std::span<const double> y_eval);

}  // namespace tarvolt
