// Virtual features: small formulas over one to three raw features of a row, and
// their evaluation per row, per column and as bin codes of new rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvolt {

struct BinnedData;

// The 16 formulas of VirtualFeatureDef, fields in the model file's order. Declared
// outside the record so that each is complete (and default-constructible) where the
// variant is formed. Every u32 field names a raw feature: a position in the rows the
// evaluators read.
namespace virtual_feature {
struct Identity { std::uint32_t index = 0; };
struct Ratio { std::uint32_t i = 0, j = 0; double eps_floor = 0.0; };
struct Diff { std::uint32_t i = 0, j = 0; };
struct Product { std::uint32_t i = 0, j = 0; };
struct HingePos { std::uint32_t i = 0; double threshold = 0.0; };
struct HingeNeg { std::uint32_t i = 0; double threshold = 0.0; };
struct GatedAbove { std::uint32_t gate_i = 0, value_j = 0; double threshold = 0.0; };
struct GatedBelow { std::uint32_t gate_i = 0, value_j = 0; double threshold = 0.0; };
struct CatMeanBy {
  std::uint32_t num_i = 0, cat_j = 0;
  std::vector<double> levels, values;
  double default_value = 0.0;  // `default` in the model file (a C++ keyword)
};
struct CatDevBy {
  std::uint32_t num_i = 0, cat_j = 0;
  std::vector<double> levels, means;
  double default_mean = 0.0;
};
struct CatStdBy {
  std::uint32_t num_i = 0, cat_j = 0;
  std::vector<double> levels, values;
  double default_value = 0.0;  // `default` in the model file
};
struct Log1p { std::uint32_t i = 0; double shift = 0.0; };
struct SqrtAbs { std::uint32_t i = 0; };
struct Square { std::uint32_t i = 0; };
struct Walsh2 { std::uint32_t i = 0; double threshold_i = 0.0; std::uint32_t j = 0; double threshold_j = 0.0; };
struct Walsh3 {
  std::uint32_t i = 0; double threshold_i = 0.0;
  std::uint32_t j = 0; double threshold_j = 0.0;
  std::uint32_t k = 0; double threshold_k = 0.0;
};

}  // namespace virtual_feature

// A closed set of 16 formulas; the variant index is the tag (0 Identity ... 15 Walsh3).
struct VirtualFeatureDef {
  using Identity = virtual_feature::Identity;
  using Ratio = virtual_feature::Ratio;
  using Diff = virtual_feature::Diff;
  using Product = virtual_feature::Product;
  using HingePos = virtual_feature::HingePos;
  using HingeNeg = virtual_feature::HingeNeg;
  using GatedAbove = virtual_feature::GatedAbove;
  using GatedBelow = virtual_feature::GatedBelow;
  using CatMeanBy = virtual_feature::CatMeanBy;
  using CatDevBy = virtual_feature::CatDevBy;
  using CatStdBy = virtual_feature::CatStdBy;
  using Log1p = virtual_feature::Log1p;
  using SqrtAbs = virtual_feature::SqrtAbs;
  using Square = virtual_feature::Square;
  using Walsh2 = virtual_feature::Walsh2;
  using Walsh3 = virtual_feature::Walsh3;

  using Kind = std::variant<Identity, Ratio, Diff, Product, HingePos, HingeNeg, GatedAbove,
                            GatedBelow, CatMeanBy, CatDevBy, CatStdBy, Log1p, SqrtAbs, Square,
                            Walsh2, Walsh3>;
  Kind kind;

  std::size_t tag() const { return kind.index(); }
};

inline constexpr std::size_t VIRTUAL_FEATURE_KIND_COUNT = 16;

// Variant names in tag order ("Identity" ... "Walsh3") and snake_case op names.
std::string_view virtual_feature_variant_name(std::size_t tag);
std::string_view virtual_feature_op_name(std::size_t tag);

// Deep copy (the category variants own their two lists).
VirtualFeatureDef clone_virtual_feature_def(const VirtualFeatureDef& def);

// Value on one raw row (width = row.size()). NaN input gives NaN (Identity copies);
// an input position at or beyond the row width counts as missing, so NaN too.
// Infinite inputs go through the formula. Pure and allocation-free.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

// Value on every row of per-feature columns (rows = length of the first column).
// A non-finite input gives NaN (Identity copies). A named column that does not exist
// or is shorter than the first is a broken invariant.
std::vector<double> eval_virtual_feature_column(const VirtualFeatureDef& def,
                                                std::span<const std::vector<double>> columns);
// The same into `out` (resized; its capacity is reused by callers that build many
// columns one after another).
void eval_virtual_feature_column_into(const VirtualFeatureDef& def,
                                      std::span<const std::vector<double>> columns,
                                      std::vector<double>& out);

// Appends, per registered virtual feature in order, n bin codes of the rows (row r at
// r * width) to `codes`, and n zeros to `second` when it is given.
void bin_virtual_features(const BinnedData& binned, std::vector<std::uint16_t>& codes,
                          std::vector<std::uint16_t>* second, std::span<const double> rows,
                          std::uint64_t n, std::uint64_t width);

}  // namespace tarvolt
