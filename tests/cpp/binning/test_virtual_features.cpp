// The 16 virtual-feature formulas per row and per column, and the binning of new rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "binning/binned_data.hpp"
#include "binning/virtual_feature.hpp"
#include "platform/errors.hpp"

namespace {

using namespace tarvolt;
using VF = VirtualFeatureDef;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Positions:            0    1     2    3    4    5     6    7    8    9    10
const std::vector<double> ROW = {3.0, -1.0, 2.0, NaN, INF, -INF, 5.0, 0.0, 3.5, 1.0, -5.0};

// The two expected values differ only for some infinite inputs. In the cases below, an infinite
// input gives NaN per column for every formula but Identity, while the row path computes with it:
// a hinge at plus infinity is INF per row and NaN per column.
struct VfCase {
  std::string name;
  VF def;
  double per_row;
  double per_column;  // same row given as one-entry columns
};

std::vector<VfCase> cases() {
  // Paired with vals by index. ROW[2] is 2.0 and finds 20, ROW[6] is 5.0 and finds 50, and ROW[0]
  // is 3.0, which matches no level and takes the fallback given as the last argument. A level
  // whose value is missing from a shorter list takes the fallback too.
  const std::vector<double> levels = {1.0, 2.0, 5.0};
  const std::vector<double> vals = {10.0, 20.0, 50.0};
  // The lowest result of Log1p, about -20.72, reached by -5 and, per row, by minus infinity.
  const double ln_floor = std::log(1e-9);
  // Some results traced: ratio is 3 / (|-1| + 0.5) = 2, and cat_dev_hit is 3 - 50 = -47. Walsh
  // formulas multiply signs, +1 above the threshold and -1 at or below it, so walsh2 with 2 at
  // threshold 2 and 3 above 0 gives -1. A gate equal to its threshold counts as below.
  return {
      {"identity", VF{VF::Identity{0}}, 3.0, 3.0},
      {"identity_nan", VF{VF::Identity{3}}, NaN, NaN},
      {"identity_inf", VF{VF::Identity{4}}, INF, INF},
      {"ratio", VF{VF::Ratio{0, 1, 0.5}}, 2.0, 2.0},
      {"ratio_inf_denominator", VF{VF::Ratio{0, 4, 0.5}}, 0.0, NaN},
      {"ratio_nan", VF{VF::Ratio{3, 0, 0.5}}, NaN, NaN},
      {"diff", VF{VF::Diff{0, 2}}, 1.0, 1.0},
      {"diff_equal_infinities", VF{VF::Diff{4, 4}}, NaN, NaN},
      {"product", VF{VF::Product{0, 2}}, 6.0, 6.0},
      {"product_inf_times_zero", VF{VF::Product{4, 7}}, NaN, NaN},
      {"hinge_pos", VF{VF::HingePos{8, 2.0}}, 1.5, 1.5},
      {"hinge_pos_below", VF{VF::HingePos{9, 2.0}}, 0.0, 0.0},
      {"hinge_pos_at_knot", VF{VF::HingePos{2, 2.0}}, 0.0, 0.0},
      {"hinge_pos_nan", VF{VF::HingePos{3, 2.0}}, NaN, NaN},
      {"hinge_pos_plus_inf", VF{VF::HingePos{4, 2.0}}, INF, NaN},
      {"hinge_pos_minus_inf", VF{VF::HingePos{5, 2.0}}, 0.0, NaN},
      {"hinge_neg", VF{VF::HingeNeg{1, 2.0}}, 3.0, 3.0},
      {"gated_above_at_threshold", VF{VF::GatedAbove{2, 0, 2.0}}, 0.0, 0.0},
      {"gated_below_at_threshold", VF{VF::GatedBelow{2, 0, 2.0}}, 3.0, 3.0},
      {"gated_above_infinite_gate", VF{VF::GatedAbove{4, 0, 2.0}}, 3.0, NaN},
      {"gated_below_nan_value", VF{VF::GatedBelow{2, 3, 2.0}}, NaN, NaN},
      {"cat_mean_hit", VF{VF::CatMeanBy{3, 2, levels, vals, 7.0}}, 20.0, 20.0},
      {"cat_mean_miss", VF{VF::CatMeanBy{3, 0, levels, vals, 7.0}}, 7.0, 7.0},
      {"cat_mean_nan", VF{VF::CatMeanBy{0, 3, levels, vals, 7.0}}, NaN, NaN},
      {"cat_mean_minus_inf", VF{VF::CatMeanBy{0, 5, levels, vals, 7.0}}, 7.0, NaN},
      {"cat_mean_short_values", VF{VF::CatMeanBy{0, 6, levels, {10.0}, 7.0}}, 7.0, 7.0},
      {"cat_mean_negative_zero_level", VF{VF::CatMeanBy{0, 7, {-0.0}, {4.0}, 7.0}}, 4.0, 4.0},
      {"cat_dev_no_levels", VF{VF::CatDevBy{0, 2, {}, {}, 0.5}}, 2.5, 2.5},
      {"cat_dev_hit", VF{VF::CatDevBy{0, 6, levels, vals, 0.5}}, -47.0, -47.0},
      {"cat_dev_nan_numeric", VF{VF::CatDevBy{3, 6, levels, vals, 0.5}}, NaN, NaN},
      {"cat_std_hit", VF{VF::CatStdBy{3, 6, levels, vals, 1.0}}, 50.0, 50.0},
      {"log1p", VF{VF::Log1p{0, 1.0}}, std::log(3.0), std::log(3.0)},
      {"log1p_floor", VF{VF::Log1p{10, 0.0}}, ln_floor, ln_floor},
      {"log1p_minus_inf", VF{VF::Log1p{5, 0.0}}, ln_floor, NaN},
      {"sqrt_abs", VF{VF::SqrtAbs{10}}, std::sqrt(5.0), std::sqrt(5.0)},
      {"square", VF{VF::Square{1}}, 1.0, 1.0},
      {"walsh2_at_threshold_is_minus", VF{VF::Walsh2{2, 2.0, 0, 0.0}}, -1.0, -1.0},
      {"walsh2_infinities", VF{VF::Walsh2{4, 0.0, 5, 0.0}}, -1.0, NaN},
      {"walsh3", VF{VF::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}, -1.0, -1.0},
      {"walsh3_nan", VF{VF::Walsh3{0, 0.0, 3, 0.0, 2, 0.0}}, NaN, NaN},
  };
}

// NaN compares unequal to itself and 0.0 equals -0.0, so plain equality would reject a correct NaN
// and accept a zero of the wrong sign. Other values must match exactly, without tolerance.
void expect_same(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected));  // +0.0 from max(a, 0)
  }
}

TEST(TreeVirtualFeatures, PerRowAndPerColumn) {
  std::vector<std::vector<double>> columns;
  // Two entries per column show that the column path fills more than its first row.
  for (double v : ROW) columns.push_back({v, v});  // two identical rows
  std::vector<bool> kinds_seen(VIRTUAL_FEATURE_KIND_COUNT, false);
  for (const VfCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // Marks the kind by its tag, so that the loop at the end fails for a kind that has no case in
    // the table.
    kinds_seen[c.def.tag()] = true;
    expect_same(eval_virtual_feature(c.def, ROW), c.per_row);
    const std::vector<double> col = eval_virtual_feature_column(c.def, columns);
    // Must stop the test on a wrong size, because both entries are indexed next.
    ASSERT_EQ(col.size(), 2u);
    expect_same(col[0], c.per_column);
    expect_same(col[1], c.per_column);
  }
  for (std::size_t k = 0; k < VIRTUAL_FEATURE_KIND_COUNT; ++k)
    EXPECT_TRUE(kinds_seen[k]) << virtual_feature_variant_name(k);
}

TEST(TreeVirtualFeatures, InputsBeyondTheRowAreMissing) {
  const std::vector<double> narrow = {1.0, 2.0};
  EXPECT_TRUE(std::isnan(eval_virtual_feature(VF{VF::Identity{2}}, narrow)));
  // One input beyond the row is enough for a missing result, although feature 0 is present.
  EXPECT_TRUE(std::isnan(eval_virtual_feature(VF{VF::Ratio{0, 5, 1.0}}, narrow)));
  EXPECT_TRUE(std::isnan(eval_virtual_feature(VF{VF::Walsh3{0, 0, 1, 0, 9, 0}}, narrow)));
  // CatMeanBy reads only its category feature.
  EXPECT_EQ(eval_virtual_feature(VF{VF::CatMeanBy{9, 1, {2.0}, {4.0}, 0.0}}, narrow), 4.0);
  // Per column a missing or short column is a broken invariant; no columns is empty.
  const std::vector<std::vector<double>> cols = {{1.0, 2.0}, {3.0}};
  // Column 1 has one entry where column 0 has two; in the next check column 2 does not exist.
  EXPECT_THROW(eval_virtual_feature_column(VF{VF::Diff{0, 1}}, cols), InternalError);
  EXPECT_THROW(eval_virtual_feature_column(VF{VF::Diff{0, 2}}, cols), InternalError);
  EXPECT_TRUE(eval_virtual_feature_column(VF{VF::Diff{0, 1}}, {}).empty());
}

// Pins the numbering of the kinds, which run from 0 to 15, so 16 must throw. The copy is changed
// both in place and by growing a list, and the source must keep its values and size.
TEST(TreeVirtualFeatures, NamesAndDeepCopies) {
  EXPECT_EQ(virtual_feature_variant_name(0), "Identity");
  EXPECT_EQ(virtual_feature_variant_name(8), "CatMeanBy");
  EXPECT_EQ(virtual_feature_variant_name(15), "Walsh3");
  EXPECT_EQ(virtual_feature_op_name(4), "hinge_pos");
  EXPECT_EQ(virtual_feature_op_name(10), "cat_std_by");
  EXPECT_THROW(virtual_feature_op_name(16), InternalError);
  EXPECT_EQ((VF{VF::Walsh2{}}).tag(), 14u);
  VF a{VF::CatDevBy{0, 1, {1.0, 2.0}, {3.0, 4.0}, 0.0}};
  VF b = clone_virtual_feature_def(a);
  std::get<VF::CatDevBy>(b.kind).levels[0] = 9.0;
  std::get<VF::CatDevBy>(b.kind).means.push_back(1.0);
  EXPECT_EQ(std::get<VF::CatDevBy>(a.kind).levels[0], 1.0);
  EXPECT_EQ(std::get<VF::CatDevBy>(a.kind).means.size(), 2u);
}

TEST(TreeVirtualFeatures, BinningNewRows) {
  BinnedData b;
  b.n_features = 3;
  b.virtual_first_id = 1;
  // Feature 0 is the raw input. Definition k takes the edges at virtual_first_id + k, so Identity
  // uses index 1 and Square the empty list at index 2.
  b.bin_edges = {{}, {1.0, 2.0, 3.0}, {}};
  b.virtual_defs = {VF{VF::Identity{0}}, VF{VF::Square{0}}};
  const std::vector<double> rows = {0.5, 1.0, 1.5, 3.0, 9.0, INF, NaN};
  // The 42 already in codes must survive, which shows that new codes are appended.
  std::vector<std::uint16_t> codes = {42}, second;
  bin_virtual_features(b, codes, &second, rows, 7, 1);
  // With edges 1, 2, 3 the values 0.5 and 1.0 code as 0, 1.5 as 1, and both 3.0 and 9.0 as 2, the
  // last bin. Infinity is missing here, unlike in bin_rows_column_major, which puts it in the last
  // bin.
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{42, 0, 0, 1, 2, 2, 0xFFFF, 0xFFFF,  // identity
                                               0, 0, 0, 0, 0, 0xFFFF, 0xFFFF}));    // no edges
  // The second output gets a zero for each code: two definitions times seven rows.
  EXPECT_EQ(second, std::vector<std::uint16_t>(14, 0));
  // Two definitions over 3 rows of width 2: 6 codes, first feature first.
  b.bin_edges[2] = {4.0};
  std::vector<std::uint16_t> c2;
  // The second output is optional. The values 1, 2.5, 3 code as 0, 2, 2; their squares all code as
  // 0, since a single edge leaves one bin.
  bin_virtual_features(b, c2, nullptr, std::vector<double>{1.0, 0, 2.5, 0, 3.0, 0}, 3, 2);
  EXPECT_EQ(c2, (std::vector<std::uint16_t>{0, 2, 2, 0, 0, 0}));
  BinnedData none;
  std::vector<std::uint16_t> c3;
  bin_virtual_features(none, c3, &second, rows, 7, 1);
  EXPECT_TRUE(c3.empty());
  // Without definitions nothing is appended, so the 14 entries from the first call remain.
  EXPECT_EQ(second.size(), 14u);
  b.bin_edges.resize(2);  // the second definition has no edge list
  EXPECT_THROW(bin_virtual_features(b, c3, nullptr, rows, 7, 1), InternalError);
}

}  // namespace
