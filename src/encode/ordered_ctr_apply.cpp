// Replay of the ordered target statistics on new rows from the stored full-data
// tables: the fit's column layout, with the prior and a zero count for unseen keys.
#include <algorithm>
#include <cstdint>

#include "encode/keys.hpp"
#include "encode/ordered_ctr.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Rebuilds the fitted columns for new rows by table lookup, with no targets and no random numbers.
// apply_ordered_ctr walks the stored singles, then pairs, then triples, derives each row's key
// with the key functions the fit uses, and falls back to a prior or a zero count where a key is
// absent. Pairs and triples go through emit_tuple, which also compares them with their members'
// single statistics. The usable checks decide which entries give columns; ordered_ctr_column_count
// relies on the same checks, so both must change together.
double value_or(const CategoryValueMap& map, std::int64_t key, double fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// The count table of entry u, or none when the list is shorter.
const CategoryValueMap* count_map_at(const std::vector<CategoryValueMap>& maps, std::size_t u) {
  return u < maps.size() ? &maps[u] : nullptr;
}

// A member's single table: its first position in ordered_ctr_features, when that
// position has a table.
const CategoryValueMap* member_map(const TarvoltModel& m, std::uint64_t f) {
  const auto it = std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), f);
  const std::size_t i = static_cast<std::size_t>(it - m.ordered_ctr_features.begin());
  return it != m.ordered_ctr_features.end() && i < m.ordered_ctr_maps.size()
             ? &m.ordered_ctr_maps[i]
             : nullptr;
}

// The width check keeps a feature index from reading into the next row. A missing count table does
// not disqualify an entry; its count column is then all zero.
bool single_usable(const TarvoltModel& m, std::size_t u, std::size_t width) {
  return m.ordered_ctr_features[u] < width && u < m.ordered_ctr_maps.size();
}
bool pair_usable(const TarvoltModel& m, std::size_t v, std::size_t width) {
  const U64Pair& f = m.ordered_ctr_pair_features[v];
  return f[0] < width && f[1] < width && v < m.ordered_ctr_pair_maps.size();
}
bool triple_usable(const TarvoltModel& m, std::size_t w, std::size_t width) {
  const U64Triple& f = m.ordered_ctr_triple_features[w];
  return f[0] < width && f[1] < width && f[2] < width && w < m.ordered_ctr_triple_maps.size();
}

// The three columns of a pair or triple entry: its CTR (g when unseen), its count
// (0 when unseen) and the CTR minus the mean of its members' full-data statistics.
template <std::size_t N>
void emit_tuple(const TarvoltModel& m, std::span<const double> x, std::size_t n_rows,
                std::size_t width, const std::array<std::uint64_t, N>& features,
                const CategoryValueMap& ctr, const CategoryValueMap* count,
                std::vector<std::vector<double>>& out) {
  const double g = m.ordered_ctr_prior;
  std::array<const CategoryValueMap*, N> members;
  // The member tables are resolved once per entry, so the linear search through the feature list
  // is not repeated for each row.
  for (std::size_t q = 0; q < N; ++q) members[q] = member_map(m, features[q]);
  std::vector<double> c(n_rows), n(n_rows, 0.0), d(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = x.data() + r * width;
    std::array<std::int64_t, N> k;
    for (std::size_t q = 0; q < N; ++q) k[q] = ctr_category_key(row[features[q]]);
    std::int64_t key;
    // The members must be mixed in their stored order, since swapped members give another key and
    // the lookup would miss.
    if constexpr (N == 2) key = pair_key(k[0], k[1]);
    else key = triple_key(k[0], k[1], k[2]);
    c[r] = value_or(ctr, key, g);
    if (count) n[r] = value_or(*count, key, 0.0);
    double s = 0.0;
    // A member with no table or an unseen key counts as g, so the divisor stays N. With g = 0.3, a
    // pair value of 0.9, one member at 0.5 and the other unseen, the mean is 0.4 and the
    // difference 0.5.
    for (std::size_t q = 0; q < N; ++q) s += members[q] ? value_or(*members[q], k[q], g) : g;
    d[r] = c[r] - s / static_cast<double>(N);
  }
  out.push_back(std::move(c));
  out.push_back(std::move(n));
  out.push_back(std::move(d));
}

}  // namespace

std::vector<std::vector<double>> apply_ordered_ctr(const TarvoltModel& m,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t width) {
  std::size_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, width, &cells) && x.size() >= cells,
           "ordered statistics replay: rows shorter than n x width");
  std::vector<std::vector<double>> out;
  const double g = m.ordered_ctr_prior;
  for (std::size_t u = 0; u < m.ordered_ctr_features.size(); ++u) {
    // A skipped entry leaves no placeholder, so later columns move forward and the layout depends
    // on the width.
    if (!single_usable(m, u, width)) continue;
    const std::uint64_t f = m.ordered_ctr_features[u];
    // Multiclass entries each carry their class frequency as prior, which differs from the global
    // one; g only serves a priors list that is too short.
    const double prior = u < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[u] : g;
    const CategoryValueMap& ctr = m.ordered_ctr_maps[u];
    const CategoryValueMap* count = count_map_at(m.ordered_ctr_count_maps, u);
    std::vector<double> c(n_rows), n(n_rows, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::int64_t k = ctr_category_key(x[r * width + f]);
      c[r] = value_or(ctr, k, prior);
      if (count) n[r] = value_or(*count, k, 0.0);
    }
    // The count column is pushed even without a count table, which keeps two columns per single
    // entry.
    out.push_back(std::move(c));
    out.push_back(std::move(n));
  }
  for (std::size_t v = 0; v < m.ordered_ctr_pair_features.size(); ++v)
    if (pair_usable(m, v, width))
      emit_tuple<2>(m, x, n_rows, width, m.ordered_ctr_pair_features[v],
                    m.ordered_ctr_pair_maps[v], count_map_at(m.ordered_ctr_pair_count_maps, v), out);
  for (std::size_t w = 0; w < m.ordered_ctr_triple_features.size(); ++w)
    if (triple_usable(m, w, width))
      emit_tuple<3>(m, x, n_rows, width, m.ordered_ctr_triple_features[w],
                    m.ordered_ctr_triple_maps[w],
                    count_map_at(m.ordered_ctr_triple_count_maps, w), out);
  return out;
}

std::size_t ordered_ctr_column_count(const TarvoltModel& m, std::size_t width) {
  // Counts what apply_ordered_ctr pushes: three usable singles and one usable pair give 3 * 2 + 3
  // = 9 columns.
  std::size_t n = 0;
  for (std::size_t u = 0; u < m.ordered_ctr_features.size(); ++u) n += single_usable(m, u, width) ? 2 : 0;
  for (std::size_t v = 0; v < m.ordered_ctr_pair_features.size(); ++v) n += pair_usable(m, v, width) ? 3 : 0;
  for (std::size_t w = 0; w < m.ordered_ctr_triple_features.size(); ++w)
    n += triple_usable(m, w, width) ? 3 : 0;
  return n;
}

}  // namespace tarvolt
