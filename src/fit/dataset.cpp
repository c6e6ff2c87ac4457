// Building a TarvoltDataset: training bins first, the evaluation set after.
#include "fit/dataset.hpp"

#include <cmath>

#include "fit/fit_checks.hpp"
#include "platform/errors.hpp"
#include "platform/fingerprint.hpp"

namespace tarvolt {

// A comparison with NaN is false, so NaN falls to 0.0 along with negative values. bin_dataset
// refuses NaN before it calls this, so there the fallback only meets numbers.
double normalize_split_pessimism(double split_pessimism) {
  return split_pessimism > 0.0 ? split_pessimism : 0.0;
}

// Every argument check runs before the bins are built, so bad input throws without paying for the
// binning and no partly filled dataset is returned.
TarvoltDataset bin_dataset(DatasetRows x, std::uint64_t n_rows, std::uint64_t n_features_raw,
                           std::vector<double> y, std::vector<bool> cat_features,
                           std::uint64_t num_bins, std::uint64_t max_cat_bins,
                           double split_pessimism) {
  // Below 0 means off, as in the constructor; NaN is no strength at all.
  if (std::isnan(split_pessimism)) throw ValueError("split_pessimism must be a number (got nan)");
  const double pessimism = normalize_split_pessimism(split_pessimism);
  check_y_length(y.size(), n_rows);
  if (cat_features.empty()) {
    // Filled in before the build, which takes the flags; the same vector is later stored in the
    // dataset.
    cat_features.assign(n_features_raw, false);
  } else if (cat_features.size() != n_features_raw) {
    throw ValueError("cat_features length (" + std::to_string(cat_features.size()) +
                     ") must equal X width (" + std::to_string(n_features_raw) + ")");
  }
  check_has_rows(n_rows);
  check_has_columns(n_features_raw);
  check_num_bins(num_bins);
  // Every task refuses non-finite labels, so the costly binning is not started for them.
  check_labels("", y, "y");
  // The product is tested for overflow because a wrapped one could match by accident: 2^33 rows of
  // 2^31 columns would wrap to 0 and agree with an empty matrix.
  std::uint64_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, n_features_raw, &cells) && x.rows().size() == cells,
           "dataset matrix size differs from n_rows x n_features_raw");

  TarvoltDataset ds;
  // Must come before x and cat_features are moved into the dataset, since an owned matrix is empty
  // after the move. The effective bin count is used only here; num_bins keeps the requested value.
  ds.binned = BinnedData::build(x.rows(), n_rows, n_features_raw, effective_bin_count(num_bins, n_rows),
                                cat_features, max_cat_bins);
  ds.binned.split_pessimism = pessimism;
  ds.y = std::move(y);
  ds.cat_features = std::move(cat_features);
  ds.n_rows = n_rows;
  ds.n_features_raw = n_features_raw;
  ds.num_bins = num_bins;
  ds.max_cat_bins = max_cat_bins;
  // Owned rows skip the hash and leave x_fingerprint at 0.
  if (x.is_borrowed) ds.x_fingerprint = fingerprint_words(x.rows());
  ds.x = std::move(x);
  return ds;
}

// Meant for borrowed rows only: owned rows have no stored hash to compare with.
void check_dataset_rows_unchanged(std::span<const double> rows, std::uint64_t fingerprint) {
  if (fingerprint_words(rows) != fingerprint)
    throw ValueError("x was changed after the TarvoltDataset was built; build the dataset again");
}

void check_dataset_eval_pair(bool has_eval_x, bool has_eval_y) {
  if (has_eval_x != has_eval_y) throw ValueError("eval_x and eval_y must be provided together");
}

// Needs a dataset whose bins are already built, because the edges and category rows come from
// ds.binned. The set is assembled in a local and attached last, so a failed check leaves ds as it
// was; an earlier evaluation set is replaced.
void attach_dataset_eval(TarvoltDataset& ds, std::vector<double> eval_x, std::uint64_t eval_rows,
                         std::uint64_t eval_width, std::vector<double> eval_y) {
  check_eval_shapes(eval_width, ds.n_features_raw, eval_y.size(), eval_rows);
  check_labels("", eval_y, "eval_y");
  std::uint64_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(eval_rows, eval_width, &cells) && eval_x.size() == cells,
           "evaluation matrix size differs from rows x width");
  EvalSet ev;
  // Both codings read eval_x, so its move into x_raw has to wait until they are done.
  ev.codes = bin_rows_column_major(eval_x, eval_rows, ds.n_features_raw, ds.binned.bin_edges,
                                   ds.binned.is_categorical, ds.binned.other_category_rows);
  ev.cat_codes = bin_categorical_and_hashed(eval_x, eval_rows, ds.n_features_raw, ds.cat_features,
                                            ds.binned.is_categorical, ds.binned.bin_edges,
                                            ds.binned.other_category_rows);
  ev.y = std::move(eval_y);
  ev.x_raw = std::move(eval_x);
  ev.n_rows = eval_rows;
  ds.eval = std::move(ev);
}

}  // namespace tarvolt
