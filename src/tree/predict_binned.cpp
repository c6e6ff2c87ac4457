// Tree evaluators on bin codes in the three layouts.
#include "tree/predict_binned.hpp"

#include <cmath>

#include "tree/leaf_terms.hpp"
#include "tree/tree_walk.hpp"

namespace tarvolt {
namespace {

// Full leaf output for a strided source: lookup value, else value plus leaf terms.
double strided_output(const DecisionTree& t, std::uint32_t leaf, const walk::StridedCodes& codes,
                      std::span<const std::uint16_t> code_vector,
                      std::span<const std::uint16_t> lookup_codes) {
  // A lookup table replaces the leaf's output entirely, so neither the stored value nor the linear
  // terms are added to it.
  if (const CatLookup* L = walk::lookup_at(t, leaf)) {
    if (lookup_codes.empty()) {
      return walk::lookup_value_codes(*L, codes,
                                      [&](std::uint64_t f) { return codes.or_missing(f); });
    }
    // The bucket codes are read with the stride and row of `codes`, so both vectors must share one
    // layout. Only the categorical keys come from them; the table's other reads still go to
    // `codes`.
    const walk::StridedCodes keys(lookup_codes, codes.stride, codes.row);
    return walk::lookup_value_codes(*L, codes, [&](std::uint64_t f) { return keys.or_missing(f); });
  }
  return t.values[leaf] + leaf_linear_terms_binned(t, leaf, code_vector, codes.stride, codes.row);
}

}  // namespace

// One table on any node or one slope in the leaf terms is enough to fail. Split kinds are not
// looked at, so a tree with oblique or score splits can still pass.
bool is_plain_value_tree(const DecisionTree& t) {
  for (const auto& l : t.cat_lookups)
    if (l.has_value()) return false;
  return !t.terms().any_slopes();
}

bool has_score_splits(const DecisionTree& t) {
  for (std::uint32_t f : t.split_features)
    if (f == SCORE_FEATURE) return true;
  return false;
}

// Oblique features and oblique flags are tested separately, and either one disqualifies the tree.
// Ordinary categorical splits are not tested, so a tree that has them can still be plain.
bool is_plain_tree(const DecisionTree& t) {
  if (!is_plain_value_tree(t) || has_score_splits(t)) return false;
  for (std::uint32_t f : t.oblique_features)
    if (f != NO_FEATURE) return false;
  for (bool o : t.is_oblique_split)
    if (o) return false;
  for (std::uint32_t f2 : t.cat_pair_feat2)
    if (f2 != NO_FEATURE) return false;
  return true;
}

// As in the other evaluators here that walk a tree, the column check comes before the walk.
std::uint32_t leaf_index_binned(const DecisionTree& t, const BinnedData& b, std::size_t row) {
  walk::check_walk_columns(t);
  return walk::leaf_full(t, walk::binned_codes(b, row));
}

// Takes its codes and keys from the same sources as lookup_value_binned, so a cell chosen here is
// found from the same inputs when the value is read. The two must change together.
std::optional<std::uint64_t> lookup_cell_binned(const CatLookup& L, const BinnedData& b,
                                                std::size_t row) {
  const walk::StridedCodes codes = walk::binned_codes(b, row);
  return walk::lookup_cell_codes(L, codes,
                                 [&](std::uint64_t f) { return b.lookup_bucket(f, row); });
}

double lookup_value_binned(const CatLookup& L, const BinnedData& b, std::size_t row) {
  const walk::StridedCodes codes = walk::binned_codes(b, row);
  return walk::lookup_value_codes(L, codes,
                                  [&](std::uint64_t f) { return b.lookup_bucket(f, row); });
}

// The score only steers the walk to a leaf. From there the output is formed exactly as in
// leaf_value_binned, without the score.
double leaf_value_binned_score_splits(const DecisionTree& t, const BinnedData& b, std::size_t row,
                                      double score) {
  walk::check_walk_columns(t);
  const walk::StridedCodes codes = walk::binned_codes(b, row);
  const std::uint32_t leaf = walk::leaf_full_score(t, codes, score);
  if (const CatLookup* L = walk::lookup_at(t, leaf)) return lookup_value_binned(*L, b, row);
  // The training matrix is passed as a strided vector whose stride is the row count: with 100
  // rows, the code of feature 3 for row 7 sits at 7 + 100 * 3 = 307.
  return t.values[leaf] + leaf_linear_terms_binned(t, leaf, b.bin_indices, b.n_rows, row);
}

double leaf_value_binned(const DecisionTree& t, const BinnedData& b, std::size_t row) {
  walk::check_walk_columns(t);
  const walk::StridedCodes codes = walk::binned_codes(b, row);
  const std::uint32_t leaf = walk::leaf_full(t, codes);
  // This test must come before the sum below, because a leaf with a table does not output its
  // stored value.
  if (const CatLookup* L = walk::lookup_at(t, leaf)) return lookup_value_binned(*L, b, row);
  return t.values[leaf] + leaf_linear_terms_binned(t, leaf, b.bin_indices, b.n_rows, row);
}

double leaf_value_strided(const DecisionTree& t, std::span<const std::uint16_t> codes,
                          std::size_t stride, std::size_t row,
                          std::span<const std::uint16_t> lookup_codes) {
  walk::check_walk_columns(t);
  const walk::StridedCodes reader(codes, stride, row);
  // `codes` goes in twice: wrapped in the reader for the walk and the table, and as the raw span
  // for the linear terms.
  return strided_output(t, walk::leaf_full(t, reader), reader, codes, lookup_codes);
}

double leaf_value_strided_score_splits(const DecisionTree& t,
                                       std::span<const std::uint16_t> codes, std::size_t stride,
                                       std::size_t row,
                                       std::span<const std::uint16_t> lookup_codes, double score) {
  walk::check_walk_columns(t);
  const walk::StridedCodes reader(codes, stride, row);
  return strided_output(t, walk::leaf_full_score(t, reader, score), reader, codes, lookup_codes);
}

// Returns the stored value without looking for tables or terms, so a tree that has them would lose
// them without any error. Callers establish is_plain_tree first.
double leaf_value_strided_simple(const DecisionTree& t, std::span<const std::uint16_t> codes,
                                 std::size_t stride, std::size_t row) {
  walk::check_walk_columns(t);
  return t.values[walk::leaf_plain(t, walk::StridedCodes(codes, stride, row))];
}

// Has the same limits as the strided simple form, but one row's codes lie side by side: with width
// 10, feature 3 of row 2 is at 2 * 10 + 3 = 23.
double leaf_value_row_major_fast(const DecisionTree& t, std::span<const std::uint16_t> codes,
                                 std::size_t width, std::size_t row) {
  walk::check_walk_columns(t);
  return t.values[walk::leaf_plain(t, walk::RowMajorCodes(codes, width, row))];
}

// Walks like the fast form and then adds the leaf terms. Lookup tables are still ignored, so the
// tree must have none.
double leaf_value_row_major_linear(const DecisionTree& t, std::span<const std::uint16_t> codes,
                                   std::size_t width, std::size_t row) {
  walk::check_walk_columns(t);
  const walk::RowMajorCodes reader(codes, width, row);
  const std::uint32_t leaf = walk::leaf_plain(t, reader);
  const double terms = walk::leaf_terms_codes(t, leaf, [&](std::uint64_t g) -> std::int32_t {
    // Without the width test a feature past the row's end would read the next row: with width 10,
    // feature 12 of row 2 would land on index 32, which is feature 2 of row 3.
    return g < width ? std::int32_t{reader.base[g]} : walk::OUTSIDE;
  });
  return t.values[leaf] + terms;
}

}  // namespace tarvolt
