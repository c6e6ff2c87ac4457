// Exact quantile edges of a numeric column: the values at fixed sorted positions,
// found by bucket counting over the value range instead of partial sorting.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "platform/errors.hpp"

namespace tarvolt {

namespace binning_detail {

namespace {

// Up to this many values a level sorts them instead of counting buckets.
constexpr std::size_t SORT_LIMIT = 512;
// Levels of bucket counting before the rest is left to partial sorting: each level
// narrows the range by its bucket count, so only contrived columns get that far.
constexpr unsigned MAX_DEPTH = 4;
constexpr std::size_t MAX_BUCKETS = std::size_t{1} << 16;
constexpr std::uint32_t NO_SLOT = ~std::uint32_t{0};

// Places the order statistics at the sorted positions idx[lo, hi) of v[begin, end)
// (positions are absolute) by recursive selection: each level partitions once, so
// g quantiles cost O(n log g) instead of a full sort, with the same values. This is
// the reference path, kept for columns holding both -0.0 and 0.0, whose edge bits
// depend on where the partitioning leaves each zero.
void select_positions(std::vector<double>& v, std::size_t begin, std::size_t end,
                      const std::vector<std::size_t>& idx, std::size_t lo, std::size_t hi) {
  while (lo < hi && end - begin > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t pos = idx[mid];
    std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(begin),
                     v.begin() + static_cast<std::ptrdiff_t>(pos),
                     v.begin() + static_cast<std::ptrdiff_t>(end));
    // Positions equal to pos are placed; the others lie strictly on one side.
    std::size_t left_hi = mid;
    while (left_hi > lo && idx[left_hi - 1] == pos) --left_hi;
    std::size_t right_lo = mid + 1;
    while (right_lo < hi && idx[right_lo] == pos) ++right_lo;
    select_positions(v, begin, pos, idx, lo, left_hi);
    begin = pos + 1;
    lo = right_lo;
  }
}

bool is_nan(double x) { return x != x; }

// The wanted positions of n values by sorting or partial sorting of a copy.
template <bool SkipNan>
void select_by_sorting(const double* v, std::size_t len, std::size_t n, const std::size_t* pos,
                       std::size_t k, double* out, std::vector<double>& tmp,
                       std::vector<std::size_t>& idx) {
  tmp.clear();
  tmp.reserve(n);
  for (std::size_t i = 0; i < len; ++i)
    if (!SkipNan || !is_nan(v[i])) tmp.push_back(v[i]);
  if (n <= SORT_LIMIT && k > 2) {
    std::sort(tmp.begin(), tmp.end());
  } else {
    idx.assign(pos, pos + k);
    select_positions(tmp, 0, n, idx, 0, k);
  }
  for (std::size_t j = 0; j < k; ++j) out[j] = tmp[pos[j]];
}

template <bool SkipNan>
void select_level(const double* v, std::size_t len, std::size_t n, const std::size_t* pos,
                  std::size_t k, double* out, unsigned depth, SelectScratch& s) {
  if (k == 0) return;
  if (n <= SORT_LIMIT || depth >= MAX_DEPTH) {
    select_by_sorting<SkipNan>(v, len, n, pos, k, out, s.sorted, s.positions);
    return;
  }
  // Finite range and infinity counts in one pass.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  std::size_t neg_inf = 0, pos_inf = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const double x = v[i];
    if (SkipNan && is_nan(x)) continue;
    if (std::isinf(x)) {
      neg_inf += x < 0.0;
      pos_inf += x > 0.0;
      continue;
    }
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  if (!(lo < hi)) {
    // At most three distinct values: -inf, one finite value, +inf.
    for (std::size_t j = 0; j < k; ++j)
      out[j] = pos[j] < neg_inf ? -std::numeric_limits<double>::infinity()
               : pos[j] < n - pos_inf ? lo
                                      : std::numeric_limits<double>::infinity();
    return;
  }
  const std::size_t nb = std::clamp<std::size_t>(std::bit_floor(n / 8), 64, MAX_BUCKETS);
  const double scale = static_cast<double>(nb) / (hi - lo);
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    // A range beyond the double range, or a subnormal one.
    select_by_sorting<SkipNan>(v, len, n, pos, k, out, s.sorted, s.positions);
    return;
  }
  const ValueBuckets bucket{lo, scale, static_cast<double>(nb - 1)};

  std::vector<std::uint32_t>& counts = s.counts;
  counts.assign(nb, 0);
  for (std::size_t i = 0; i < len; ++i) {
    const double x = v[i];
    if (SkipNan && is_nan(x)) continue;
    ++counts[bucket(x)];
  }

  // Buckets holding a wanted position get a slot; their values are gathered in
  // bucket order, so each slot's values form one segment.
  std::vector<std::uint32_t>& slot = s.slot;
  slot.assign(nb, NO_SLOT);
  std::vector<SelectSegment>& segs = s.segments[depth];
  segs.clear();
  std::size_t start = 0, gathered = 0, j = 0;
  for (std::size_t b = 0; b < nb && j < k; ++b) {
    const std::size_t end = start + counts[b];
    if (pos[j] < end) {
      const std::size_t j_begin = j;
      while (j < k && pos[j] < end) ++j;
      slot[b] = static_cast<std::uint32_t>(segs.size());
      segs.push_back(SelectSegment{start, counts[b], gathered, j_begin, j});
      gathered += counts[b];
    }
    start = end;
  }
  std::vector<double>& buf = s.gathered[depth];
  buf.resize(gathered);
  std::vector<std::size_t>& cursor = s.cursors;
  cursor.resize(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) cursor[i] = segs[i].offset;
  for (std::size_t i = 0; i < len; ++i) {
    const double x = v[i];
    if (SkipNan && is_nan(x)) continue;
    const std::uint32_t sl = slot[bucket(x)];
    if (sl != NO_SLOT) buf[cursor[sl]++] = x;
  }

  std::vector<std::size_t>& local = s.local_pos[depth];
  for (const SelectSegment& g : segs) {
    local.clear();
    for (std::size_t i = g.j_begin; i < g.j_end; ++i) local.push_back(pos[i] - g.first_rank);
    select_level<false>(buf.data() + g.offset, g.count, g.count, local.data(), local.size(),
                        out + g.j_begin, depth + 1, s);
  }
}

}  // namespace

SelectScratch::SelectScratch()
    : segments(MAX_DEPTH), gathered(MAX_DEPTH), local_pos(MAX_DEPTH) {}

void select_sorted_values(const double* v, std::size_t len, std::size_t n_valid,
                          std::span<const std::size_t> pos, double* out, SelectScratch& s) {
  if (n_valid == len)
    select_level<false>(v, len, n_valid, pos.data(), pos.size(), out, 0, s);
  else
    select_level<true>(v, len, n_valid, pos.data(), pos.size(), out, 0, s);
}

std::vector<std::size_t> quantile_positions(std::size_t n, std::uint64_t num_bins) {
  // Capped so that every code (at most edges - 1) stays below MISSING_BIN.
  const std::uint64_t g = std::min(num_bins, MAX_NUMERIC_EDGES);
  std::vector<std::size_t> idx;
  if (n == 0 || g < 2) return idx;
  idx.reserve(static_cast<std::size_t>(g - 1));
  const double gd = static_cast<double>(g);
  const double nd = static_cast<double>(n);
  for (std::uint64_t j = 1; j < g; ++j) {
    const double q = (static_cast<double>(j) / gd) * nd;
    const std::size_t i = std::min(static_cast<std::size_t>(std::floor(q)), n - 1);
    if (idx.empty() || idx.back() != i) idx.push_back(i);  // q is non-decreasing in j
  }
  return idx;
}

namespace {

ValueSummary summarize_values(const double* v, std::size_t len) {
  ValueSummary s;
  constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
  for (std::size_t i = 0; i < len; ++i) {
    const double x = v[i];
    if (is_nan(x)) continue;
    ++s.n_valid;
    // The first minimum and the last maximum, as std::minmax_element reports them.
    if (x < s.min) s.min = x;
    if (!(x < s.max)) s.max = x;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    s.has_neg_zero |= bits == SIGN;
    s.has_pos_zero |= bits == 0;
  }
  return s;
}

// Quantile edges of the non-NaN values of v[0, len) (left unchanged), with `summary`
// their summary; both signs of zero only when all values are equal.
std::vector<double> edges_from_summary(const double* v, std::size_t len,
                                       const ValueSummary& summary, std::uint64_t num_bins,
                                       SelectScratch& s) {
  const std::size_t n = summary.n_valid;
  if (n == 0) return {0.0};
  if (summary.min == summary.max) return {summary.min};
  if (std::min(num_bins, MAX_NUMERIC_EDGES) < 2) return {summary.max};
  TV_CHECK(!(summary.has_neg_zero && summary.has_pos_zero),
           "bucketed quantiles need one sign of zero");
  const std::vector<std::size_t> idx = quantile_positions(n, num_bins);
  std::vector<double>& at = s.selected;
  at.resize(idx.size());
  select_sorted_values(v, len, n, idx, at.data(), s);
  return edges_from_selected(at, summary.max);
}

}  // namespace

std::vector<double> edges_from_selected(std::span<const double> selected, double max) {
  std::vector<double> edges;
  edges.reserve(selected.size() + 1);
  for (const double e : selected)
    if (edges.empty() || e > edges.back()) edges.push_back(e);
  if (edges.empty() || max > edges.back()) edges.push_back(max);
  return edges;
}

std::vector<double> quantile_edges(std::vector<double>& v, std::uint64_t num_bins,
                                   SelectScratch& scratch) {
  const ValueSummary summary = summarize_values(v.data(), v.size());
  TV_CHECK(summary.n_valid == v.size(), "quantile values must exclude NaN");
  if (!(summary.has_neg_zero && summary.has_pos_zero) || summary.min == summary.max)
    return edges_from_summary(v.data(), v.size(), summary, num_bins, scratch);

  // Both zeros present: which one lands at a position is decided by the partial sort,
  // so this column keeps it.
  const std::size_t n = v.size();
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  const double vmin = *lo_it;
  const double vmax = *hi_it;
  if (vmin == vmax) return {vmin};
  if (std::min(num_bins, MAX_NUMERIC_EDGES) < 2) return {vmax};
  const std::vector<std::size_t> idx = quantile_positions(n, num_bins);
  select_positions(v, 0, n, idx, 0, idx.size());
  std::vector<double> edges;
  edges.reserve(idx.size() + 1);
  for (std::size_t i : idx)
    if (edges.empty() || v[i] > edges.back()) edges.push_back(v[i]);
  if (vmax > edges.back()) edges.push_back(vmax);
  return edges;
}

}  // namespace binning_detail

std::vector<double> numeric_bin_edges(std::vector<double>& v, std::uint64_t num_bins) {
  binning_detail::SelectScratch scratch;
  return binning_detail::quantile_edges(v, num_bins, scratch);
}

}  // namespace tarvolt
