// Evaluation of virtual-feature formulas on one raw row and on per-feature columns.
#include "binning/virtual_feature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "binning/binned_data.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Computes derived features from raw values, for one row or for whole columns, and codes them
// against stored edges. Each evaluation walks the same variant twice: for_each_input names the raw
// features so the caller can test them, then apply_formula reads them unchecked. The two
// dispatches must therefore agree on the inputs of a kind. The row path turns absent or NaN inputs
// into NaN; the column path also rejects infinite ones, Identity aside. bin_virtual_features
// builds on the row path and appends one column of codes per definition.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using VF = VirtualFeatureDef;

// Sign of v against t: +1 above, -1 at or below.
inline double walsh_sign(double v, double t) { return v > t ? 1.0 : -1.0; }

// max(a, 0) that yields +0.0 for a zero of either sign.
inline double positive_part(double a) { return a > 0.0 ? a : 0.0; }

// Position of the last level not greater than v when it equals v exactly and has a
// value entry; -1 otherwise. The bisection shape is fixed so that hand-edited
// (unsorted) level lists behave the same everywhere.
inline std::ptrdiff_t find_level(const std::vector<double>& levels, std::size_t n_values,
                                 double v) {
  // The bisection ends by reading levels[base], which needs at least one level.
  if (levels.empty()) return -1;
  std::size_t base = 0, size = levels.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    // The negated test moves right on equality, so the last of several equal levels is found. With
    // levels 1, 3, 5, 7 and v = 5, base goes 0 to 2, then stays because 7 > 5. A NaN v also moves
    // right and then fails the equality test below.
    if (!(levels[base + half] > v)) base += half;
    size -= half;
  }
  // The level and value lists may differ in length; a matched level without a value entry counts
  // as unknown.
  if (levels[base] == v && base < n_values) return static_cast<std::ptrdiff_t>(base);
  return -1;
}

// The formula on already-read inputs; `x(f)` returns the value of raw feature f and
// is only called for inputs that the caller has checked (present and usable).
template <class X>
double apply_formula(const VF& def, X&& x) {
  return std::visit(
      [&](const auto& d) -> double {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, VF::Identity>) {
          return x(d.index);
        } else if constexpr (std::is_same_v<T, VF::Ratio>) {
          // Only the magnitude of the denominator counts: 6 over -2 with eps_floor 1 gives 6 / (2
          // + 1) = 2.
          return x(d.i) / (std::fabs(x(d.j)) + d.eps_floor);
        } else if constexpr (std::is_same_v<T, VF::Diff>) {
          return x(d.i) - x(d.j);
        } else if constexpr (std::is_same_v<T, VF::Product>) {
          return x(d.i) * x(d.j);
        } else if constexpr (std::is_same_v<T, VF::HingePos>) {
          return positive_part(x(d.i) - d.threshold);
        } else if constexpr (std::is_same_v<T, VF::HingeNeg>) {
          return positive_part(d.threshold - x(d.i));
        } else if constexpr (std::is_same_v<T, VF::GatedAbove>) {
          // A closed gate yields 0.0, yet value_j was still checked beforehand, so a missing
          // value_j gives NaN whatever the gate says.
          return x(d.gate_i) > d.threshold ? x(d.value_j) : 0.0;
        } else if constexpr (std::is_same_v<T, VF::GatedBelow>) {
          return x(d.gate_i) <= d.threshold ? x(d.value_j) : 0.0;
        } else if constexpr (std::is_same_v<T, VF::CatMeanBy> || std::is_same_v<T, VF::CatStdBy>) {
          const auto p = find_level(d.levels, d.values.size(), x(d.cat_j));
          return p >= 0 ? d.values[static_cast<std::size_t>(p)] : d.default_value;
        } else if constexpr (std::is_same_v<T, VF::CatDevBy>) {
          const auto p = find_level(d.levels, d.means.size(), x(d.cat_j));
          // An unknown category is measured against default_mean instead of a level's own mean.
          return x(d.num_i) - (p >= 0 ? d.means[static_cast<std::size_t>(p)] : d.default_mean);
        } else if constexpr (std::is_same_v<T, VF::Log1p>) {
          double a = x(d.i) - d.shift + 1.0;
          // Keeps the logarithm's argument positive: with shift 2, an input of 5 gives log(4),
          // while an input of 1 gives 0 and is raised to 1e-9.
          if (!(a > 1e-9)) a = 1e-9;
          return std::log(a);
        } else if constexpr (std::is_same_v<T, VF::SqrtAbs>) {
          return std::sqrt(std::fabs(x(d.i)));
        } else if constexpr (std::is_same_v<T, VF::Square>) {
          return x(d.i) * x(d.i);
        } else if constexpr (std::is_same_v<T, VF::Walsh2>) {
          return walsh_sign(x(d.i), d.threshold_i) * walsh_sign(x(d.j), d.threshold_j);
        } else {
          // A kind added to the variant without a branch above stops compilation here.
          static_assert(std::is_same_v<T, VF::Walsh3>);
          return walsh_sign(x(d.i), d.threshold_i) * walsh_sign(x(d.j), d.threshold_j) *
                 walsh_sign(x(d.k), d.threshold_k);
        }
      },
      def.kind);
}

// Calls visit(f) for every raw feature the formula reads (CatMeanBy and CatStdBy read
// only their category feature); stops and returns false when visit returns false.
template <class V>
bool for_each_input(const VF& def, V&& visit) {
  return std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, VF::Identity>) {
          return visit(d.index);
        } else if constexpr (std::is_same_v<T, VF::Ratio> || std::is_same_v<T, VF::Diff> ||
                             std::is_same_v<T, VF::Product>) {
          return visit(d.i) && visit(d.j);
        } else if constexpr (std::is_same_v<T, VF::GatedAbove> ||
                             std::is_same_v<T, VF::GatedBelow>) {
          return visit(d.gate_i) && visit(d.value_j);
        } else if constexpr (std::is_same_v<T, VF::CatMeanBy> || std::is_same_v<T, VF::CatStdBy>) {
          return visit(d.cat_j);
        } else if constexpr (std::is_same_v<T, VF::CatDevBy>) {
          return visit(d.num_i) && visit(d.cat_j);
        } else if constexpr (std::is_same_v<T, VF::Walsh2>) {
          return visit(d.i) && visit(d.j);
        } else if constexpr (std::is_same_v<T, VF::Walsh3>) {
          return visit(d.i) && visit(d.j) && visit(d.k);
        } else {
          // Hinges, Log1p, SqrtAbs and Square end here. A new kind that reads more than `i` needs
          // its own branch, or its other inputs reach apply_formula unchecked.
          return visit(d.i);
        }
      },
      def.kind);
}

// Both name tables are indexed by tag, so their entries must keep the same order, with Identity at
// 0, the tag that the evaluators test for.
constexpr std::string_view VARIANT_NAMES[VIRTUAL_FEATURE_KIND_COUNT] = {
    "Identity",  "Ratio",    "Diff",     "Product",  "HingePos", "HingeNeg",
    "GatedAbove", "GatedBelow", "CatMeanBy", "CatDevBy", "CatStdBy", "Log1p",
    "SqrtAbs",   "Square",   "Walsh2",   "Walsh3"};
constexpr std::string_view OP_NAMES[VIRTUAL_FEATURE_KIND_COUNT] = {
    "identity",  "ratio",    "diff",       "product",    "hinge_pos", "hinge_neg",
    "gated_above", "gated_below", "cat_mean_by", "cat_dev_by", "cat_std_by", "log1p",
    "sqrt_abs",  "square",   "walsh2",     "walsh3"};

}  // namespace

std::string_view virtual_feature_variant_name(std::size_t tag) {
  TV_CHECK(tag < VIRTUAL_FEATURE_KIND_COUNT, "virtual feature tag out of range");
  return VARIANT_NAMES[tag];
}

std::string_view virtual_feature_op_name(std::size_t tag) {
  TV_CHECK(tag < VIRTUAL_FEATURE_KIND_COUNT, "virtual feature tag out of range");
  return OP_NAMES[tag];
}

VirtualFeatureDef clone_virtual_feature_def(const VirtualFeatureDef& def) { return def; }

double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row) {
  // An input beyond the row counts as missing; a NaN input makes the value NaN,
  // except for Identity, which returns what it reads.
  const bool usable = for_each_input(def, [&](std::uint32_t f) {
    // The bounds test comes first, so row[f] is read only when it exists.
    return f < row.size() && (def.tag() == 0 || !std::isnan(row[f]));
  });
  if (!usable) return NaN;
  return apply_formula(def, [&](std::uint32_t f) { return row[f]; });
}

std::vector<double> eval_virtual_feature_column(const VirtualFeatureDef& def,
                                                std::span<const std::vector<double>> columns) {
  std::vector<double> out;
  eval_virtual_feature_column_into(def, columns, out);
  return out;
}

void eval_virtual_feature_column_into(const VirtualFeatureDef& def,
                                      std::span<const std::vector<double>> columns,
                                      std::vector<double>& out) {
  // The first column sets the row count even if the formula does not read it; longer columns are
  // used only up to n.
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  out.resize(n);
  if (n == 0) return;
  // Checked once up front so the row loop can index freely; returning true lets the walk go on to
  // the next input.
  for_each_input(def, [&](std::uint32_t f) {
    TV_CHECK(f < columns.size() && columns[f].size() >= n,
             "virtual feature names a column that is missing or too short");
    return true;
  });
  const bool identity = def.tag() == 0;
  for (std::size_t r = 0; r < n; ++r) {
    // Column values feed the fit's searches, so every non-finite input marks the row.
    const bool finite = identity || for_each_input(def, [&](std::uint32_t f) {
                          return std::isfinite(columns[f][r]);
                        });
    // Only the inputs are tested, so a finite pair such as 1e200 * 1e200 can still store infinity.
    out[r] = finite ? apply_formula(def, [&](std::uint32_t f) { return columns[f][r]; }) : NaN;
  }
}

void bin_virtual_features(const BinnedData& binned, std::vector<std::uint16_t>& codes,
                          std::vector<std::uint16_t>* second, std::span<const double> rows,
                          std::uint64_t n, std::uint64_t width) {
  if (n == 0) return;
  std::uint64_t cells = 0;
  // A wrapped product could pass the size test, and the row offsets below rely on the true one.
  TV_CHECK(!__builtin_mul_overflow(n, width, &cells) && rows.size() >= cells,
           "rows shorter than n x width");
  std::vector<std::uint16_t> column(n);
  for (std::size_t k = 0; k < binned.virtual_defs.size(); ++k) {
    // The first test keeps the unsigned subtraction in the second from wrapping.
    TV_CHECK(binned.virtual_first_id <= binned.bin_edges.size() &&
                 k < binned.bin_edges.size() - binned.virtual_first_id,
             "virtual feature without bin edges");
    const std::vector<double>& e = binned.bin_edges[binned.virtual_first_id + k];
    TV_CHECK(e.size() <= MAX_NUMERIC_EDGES, "bin definition longer than the code range");
    for (std::uint64_t r = 0; r < n; ++r) {
      const double v = eval_virtual_feature(binned.virtual_defs[k], rows.subspan(r * width, width));
      // Tests the result, so an overflowed formula or an infinite Identity value is coded as
      // missing too.
      if (!std::isfinite(v)) {
        column[r] = MISSING_BIN;
      } else if (e.empty()) {
        // Without edges there is a single bin; this branch also keeps e.size() - 1 below from
        // wrapping.
        column[r] = 0;
      } else {
        // Counts the edges strictly below v. With edges 1, 2, 4, v = 2 gives code 1, and v = 9
        // counts 3 and is capped to the last code, 2.
        std::size_t lo = 0, hi = e.size();
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (v > e[mid]) lo = mid + 1; else hi = mid;
        }
        column[r] = static_cast<std::uint16_t>(std::min(lo, e.size() - 1));
      }
    }
    codes.insert(codes.end(), column.begin(), column.end());
    // Adds n zeros per feature, so the second matrix grows in step with codes.
    if (second != nullptr) second->insert(second->end(), n, std::uint16_t{0});
  }
}

}  // namespace tarvolt
