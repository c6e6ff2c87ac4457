// Quantile edges and codes of the numeric features of a large row-major matrix from
// one parallel pass over its rows, which counts each feature's values per value
// bucket and notes every value's bucket in the code matrix. Only the values of the
// few buckets that hold a wanted sorted position are then read again to find the
// edges; every other value's code follows from its bucket alone.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "binning/binned_data.hpp"
#include "binning/binning_detail.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt::binning_detail {

namespace {

// Below this many rows the per-feature column path is as quick.
constexpr std::size_t MIN_ROWS = 4096;
// Rows sampled to place each feature's bucket scale. The scale only decides how
// evenly the values spread over the buckets, never which values are found.
constexpr std::size_t SAMPLE_ROWS = 1024;
// Features per group: one part's bucket counts for a group (64 x 4096 x 4 bytes) stay
// in the second-level cache.
constexpr std::size_t GROUP_FEATURES = 64;
constexpr std::size_t MAX_BUCKETS = 4096;
// Rows per block: each block is copied feature-major so that the per-feature loops run
// over contiguous values with that feature's scale and counts at hand.
constexpr std::size_t BLOCK_ROWS = 64;
// Rows per part at least, so that small inputs are not split into tiny parts.
constexpr std::size_t MIN_PART_ROWS = 8192;
// Pieces of the rows per part that the counting tasks claim, and the fewest rows of
// a piece.
constexpr std::size_t PIECES_PER_PART = 16;
constexpr std::size_t MIN_PIECE_ROWS = 4096;
constexpr std::uint32_t NO_SEGMENT = ~std::uint32_t{0};
// A segment's bucket usually holds one or two edges, which a scan compares quickest;
// a clustered column can put thousands in one bucket, which need a search.
constexpr std::size_t LINEAR_EDGES = 8;

static_assert(MAX_BUCKETS <= MISSING_BIN, "bucket numbers must stay below the missing code");

struct PartStats {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool neg_zero = false;
  bool pos_zero = false;
};

// Folds n values into s. Four running minima and maxima break the dependency chain;
// the order of folding cannot matter since NaN never wins a comparison and a column
// that keeps this path (both zeros excluded) has no distinct equal values.
void block_stats(const double* v, std::size_t n, PartStats& s) {
  double lo[4] = {s.min, s.min, s.min, s.min};
  double hi[4] = {s.max, s.max, s.max, s.max};
  std::size_t zeros = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t u = 0; u < 4; ++u) {
      const double a = v[i + u];
      lo[u] = a < lo[u] ? a : lo[u];
      hi[u] = a > hi[u] ? a : hi[u];
      zeros += a == 0.0;
    }
  }
  for (; i < n; ++i) {
    const double a = v[i];
    lo[0] = a < lo[0] ? a : lo[0];
    hi[0] = a > hi[0] ? a : hi[0];
    zeros += a == 0.0;
  }
  s.min = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  s.max = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  if (zeros != 0) {
    for (std::size_t j = 0; j < n; ++j) {
      if (v[j] != 0.0) continue;
      s.neg_zero |= std::signbit(v[j]);
      s.pos_zero |= !std::signbit(v[j]);
    }
  }
}

// A linear scale over the sampled finite values of feature f. Any finite lo and
// positive finite scale gives a monotone map; a poor one only costs speed.
ValueBuckets sample_scale(const double* x, std::size_t n_rows, std::size_t n_features,
                          std::size_t f, std::size_t nb) {
  const std::size_t samples = std::min(n_rows, SAMPLE_ROWS);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (std::size_t i = 0; i < samples; ++i) {
    const double v = x[(i * n_rows / samples) * n_features + f];
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double nbd = static_cast<double>(nb);
  ValueBuckets b;
  b.top = nbd - 1.0;
  if (!(lo <= hi)) {  // no finite sample
    b.lo = 0.0;
    b.scale = 1.0;
    return b;
  }
  b.lo = lo;
  // Halves keep the width finite for ranges beyond the double range.
  b.scale = (nbd * 0.5) / (hi * 0.5 - lo * 0.5);
  if (!(lo < hi) || !std::isfinite(b.scale) || !(b.scale > 0.0))
    b.scale = nbd / std::max(std::fabs(lo), 1.0);
  return b;
}

// Buffers of the per-feature work, reused across the features of one task.
struct FeatureScratch {
  std::vector<std::uint64_t> total;
  std::vector<std::uint32_t> slot;
  std::vector<SelectSegment> segments;
  std::unique_ptr<double[]> values;  // gathered values, by segment
  std::unique_ptr<std::uint32_t[]> rows;
  std::unique_ptr<std::uint32_t[]> wanted;  // rows in row order
  std::size_t capacity = 0;
  std::vector<std::size_t> cursor;
  std::vector<std::size_t> local;
  std::vector<double> at;
  std::vector<std::size_t> segment_bucket;
  std::vector<std::uint32_t> edges_below;  // per bucket: edges in lower buckets
  std::vector<std::uint16_t> code_of_bucket;
  SelectScratch select;
};

// The numeric features ("members") through the counting pass, then a task each.
struct RowPasses {
  std::span<const double> x;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::uint64_t num_bins = 0;
  std::size_t nb = 0;
  std::size_t n_parts = 1;
  std::uint16_t* codes = nullptr;     // feature-major, n_rows per feature
  std::vector<std::size_t> features;  // matrix column of each member
  std::vector<ValueBuckets> scales;
  std::vector<std::uint32_t> counts;  // [part][member][bucket, then NaN]
  std::vector<PartStats> stats;       // [part][member]


  // Writes each member's value buckets (MISSING_BIN for NaN) as provisional codes and
  // counts them. One task per group of members and part; each task claims pieces of
  // the rows in turn until none is left and counts them into its part, so a thread
  // that starts late or runs slow takes fewer pieces instead of holding up the pass.
  void count_buckets() {
    const std::size_t k_count = features.size();
    const std::size_t n_groups = (k_count + GROUP_FEATURES - 1) / GROUP_FEATURES;
    counts.assign(n_parts * k_count * (nb + 1), 0);
    stats.assign(n_parts * k_count, PartStats{});
    const std::size_t n_pieces = std::clamp<std::size_t>(
        n_parts * PIECES_PER_PART, 1, std::max<std::size_t>(1, n_rows / MIN_PIECE_ROWS));
    const auto next_piece = std::make_unique<std::atomic<std::size_t>[]>(n_groups);
    par::run_chunks(n_groups * n_parts, [&](std::size_t task) {
      const std::size_t p = task % n_parts, group = task / n_parts;
      const std::size_t k_first = group * GROUP_FEATURES;
      const std::size_t k_end = std::min(k_count, k_first + GROUP_FEATURES);
      const std::size_t* members = features.data() + k_first;
      const std::size_t width = k_end - k_first;
      std::vector<double> block(width * BLOCK_ROWS);
      for (;;) {
        const std::size_t piece = next_piece[group].fetch_add(1, std::memory_order_relaxed);
        if (piece >= n_pieces) return;
        const std::size_t end = n_rows * (piece + 1) / n_pieces;
        for (std::size_t r = n_rows * piece / n_pieces; r < end; r += BLOCK_ROWS) {
          const std::size_t n = std::min(BLOCK_ROWS, end - r);
          for (std::size_t i = 0; i < n; ++i) {
            const double* row = x.data() + (r + i) * n_features;
            for (std::size_t j = 0; j < width; ++j) block[j * BLOCK_ROWS + i] = row[members[j]];
          }
          for (std::size_t j = 0; j < width; ++j) {
            const std::size_t k = k_first + j;
            const double* v = block.data() + j * BLOCK_ROWS;
            block_stats(v, n, stats[p * k_count + k]);
            const ValueBuckets bucket = scales[k];
            std::uint16_t* out = codes + members[j] * n_rows + r;
            for (std::size_t i = 0; i < n; ++i)
              out[i] = v[i] != v[i] ? MISSING_BIN : static_cast<std::uint16_t>(bucket(v[i]));
            // Count slot nb counts the NaN.
            std::uint32_t* h = counts.data() + (p * k_count + k) * (nb + 1);
            for (std::size_t i = 0; i < n; ++i) ++h[std::min<std::size_t>(out[i], nb)];
          }
        }
      }
    });
  }

  // Edges and codes of member k, or false when it is left to the column path.
  bool finish_feature(std::size_t k, ColumnSummary& c, FeatureScratch& s) const {
    const std::size_t k_count = features.size();
    const std::size_t f = features[k];
    ValueSummary sum;
    std::vector<std::uint64_t>& total = s.total;
    total.assign(nb, 0);
    std::size_t nan = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
      const std::uint32_t* hist = counts.data() + (p * k_count + k) * (nb + 1);
      for (std::size_t b = 0; b < nb; ++b) total[b] += hist[b];
      nan += hist[nb];
      const PartStats& ps = stats[p * k_count + k];
      sum.min = std::min(sum.min, ps.min);
      sum.max = std::max(sum.max, ps.max);
      sum.has_neg_zero |= ps.neg_zero;
      sum.has_pos_zero |= ps.pos_zero;
    }
    sum.n_valid = n_rows - nan;
    // Which zero is the first minimum or lands at a position depends on row order:
    // the column path keeps that.
    if (sum.has_neg_zero && sum.has_pos_zero) return false;

    const std::vector<std::size_t> pos = quantile_positions(sum.n_valid, num_bins);
    // Buckets holding a wanted position become segments, gathered in bucket order.
    std::vector<std::uint32_t>& slot = s.slot;
    slot.assign(nb + 1, NO_SEGMENT);
    std::vector<SelectSegment>& segs = s.segments;
    segs.clear();
    s.segment_bucket.clear();
    std::size_t gathered = 0;
    if (sum.n_valid != 0 && sum.min != sum.max) {
      std::size_t start = 0, j = 0;
      for (std::size_t b = 0; b < nb && j < pos.size(); ++b) {
        const std::size_t end = start + total[b];
        if (pos[j] < end) {
          const std::size_t j_begin = j;
          while (j < pos.size() && pos[j] < end) ++j;
          slot[b] = static_cast<std::uint32_t>(segs.size());
          segs.push_back(SelectSegment{start, static_cast<std::size_t>(total[b]), gathered,
                                       j_begin, j});
          s.segment_bucket.push_back(b);
          gathered += total[b];
        }
        start = end;
      }
    }

    // Gather the segments' values with their rows.
    if (gathered > s.capacity) {
      s.values.reset(new double[gathered]);
      s.rows.reset(new std::uint32_t[gathered]);
      // One more than wanted: the compaction writes a row before deciding to keep it.
      s.wanted.reset(new std::uint32_t[gathered + 1]);
      s.capacity = gathered;
    }
    std::uint16_t* col = codes + f * n_rows;
    if (!segs.empty()) {
      // First the rows, without branches (slot[nb] stands for MISSING_BIN), then their
      // values: the loads from the matrix are then independent of each other and
      // overlap.
      slot[nb] = NO_SEGMENT;
      std::uint32_t* wanted = s.wanted.get();
      std::size_t n_wanted = 0;
      const std::size_t nb_local = nb;
      for (std::size_t r = 0; r < n_rows; ++r) {
        wanted[n_wanted] = static_cast<std::uint32_t>(r);
        n_wanted += slot[std::min<std::size_t>(col[r], nb_local)] != NO_SEGMENT;
      }
      TV_CHECK(n_wanted == gathered, "bucket counts and codes out of step");
      s.cursor.resize(segs.size());
      for (std::size_t i = 0; i < segs.size(); ++i) s.cursor[i] = segs[i].offset;
      const double* src = x.data() + f;
      const std::size_t stride = n_features;
      for (std::size_t i = 0; i < n_wanted; ++i) {
        const std::uint32_t r = wanted[i];
        const std::size_t at = s.cursor[slot[col[r]]]++;
        s.values[at] = src[r * stride];
        s.rows[at] = r;
      }
    }

    // Edges: trivial lists follow from the summary, as in edges_from_summary.
    c.is_categorical = false;
    c.non_missing_count = static_cast<std::uint32_t>(sum.n_valid);
    c.has_missing = sum.n_valid != n_rows;
    if (sum.n_valid == 0) {
      c.edges = {0.0};
    } else if (sum.min == sum.max) {
      c.edges = {sum.min};
    } else if (pos.empty()) {
      c.edges = {sum.max};
    } else {
      s.at.assign(pos.size(), 0.0);
      for (const SelectSegment& g : segs) {
        s.local.clear();
        for (std::size_t j = g.j_begin; j < g.j_end; ++j) s.local.push_back(pos[j] - g.first_rank);
        select_sorted_values(s.values.get() + g.offset, g.count, g.count, s.local,
                             s.at.data() + g.j_begin, s.select);
      }
      c.edges = edges_from_selected(s.at, sum.max);
    }

    // Codes. Every edge is a value at a wanted position, so it lies in a segment's
    // bucket, except the maximum, which lies in the last bucket in use. Buckets are
    // monotone, so a value is above every edge of a lower bucket and below every edge
    // of a higher one: in a bucket without a segment its code is the count of edges in
    // lower buckets (capped as usual), and in a segment's bucket only that bucket's
    // few edges need comparing.
    const std::vector<double>& e = c.edges;
    const std::size_t m = e.size();
    std::vector<std::uint32_t>& below = s.edges_below;
    below.resize(nb + 1);
    const ValueBuckets bucket = scales[k];
    std::size_t n_below = 0;
    for (std::size_t b = 0; b <= nb; ++b) {
      while (n_below < m && bucket(e[n_below]) < b) ++n_below;
      below[b] = static_cast<std::uint32_t>(n_below);
    }
    std::vector<std::uint16_t>& code_of = s.code_of_bucket;
    code_of.resize(nb);
    for (std::size_t b = 0; b < nb; ++b)
      code_of[b] = static_cast<std::uint16_t>(std::min<std::size_t>(below[b], m - 1));
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint16_t b = col[r];
      if (b != MISSING_BIN) col[r] = code_of[b];
    }
    for (std::size_t g = 0; g < segs.size(); ++g) {
      const std::size_t b = s.segment_bucket[g];
      const std::size_t lo = below[b], hi = below[b + 1];
      const std::size_t first = segs[g].offset, last = first + segs[g].count;
      for (std::size_t i = first; i < last; ++i) {
        const double v = s.values[i];
        std::size_t p = lo;
        if (hi - lo <= LINEAR_EDGES) {
          while (p < hi && e[p] < v) ++p;
        } else {
          p += count_edges_below(e.data() + lo, hi - lo, v);
        }
        col[s.rows[i]] = static_cast<std::uint16_t>(std::min(p, m - 1));
      }
    }
    return true;
  }
};

}  // namespace

void bin_by_row_passes(std::span<const double> x, std::uint64_t n_rows, std::uint64_t n_features,
                       std::uint64_t num_bins, const std::vector<bool>& cat_features,
                       std::vector<ColumnSummary>& cols, std::vector<char>& done,
                       std::uint16_t* codes) {
  const std::size_t nr = static_cast<std::size_t>(n_rows);
  const std::size_t nf = static_cast<std::size_t>(n_features);
  TV_CHECK(cols.size() == nf && done.size() == nf, "per-feature results of the wrong length");
  TV_CHECK(x.size() >= nr * nf, "input matrix shorter than n_rows x n_features");
  if (nr < MIN_ROWS) return;
  RowPasses g;
  g.x = x;
  g.n_rows = nr;
  g.n_features = nf;
  g.num_bins = num_bins;
  g.codes = codes;
  g.nb = std::clamp<std::size_t>(std::bit_floor(nr / 16), 64, MAX_BUCKETS);
  for (std::size_t f = 0; f < nf; ++f)
    if (!(f < cat_features.size() && cat_features[f])) g.features.push_back(f);
  if (g.features.empty()) return;
  // Enough tasks of groups x parts for every thread, and no more parts than that:
  // each part holds its own counts. The part count only decides who counts which
  // rows, and counts are integer sums, so nothing depends on it.
  const std::size_t n_groups = (g.features.size() + GROUP_FEATURES - 1) / GROUP_FEATURES;
  const std::size_t threads = par::current_num_threads();
  g.n_parts = std::clamp<std::size_t>((threads + n_groups - 1) / n_groups, 1,
                                      std::max<std::size_t>(1, nr / MIN_PART_ROWS));
  for (const std::size_t f : g.features) g.scales.push_back(sample_scale(x.data(), nr, nf, f, g.nb));
  g.count_buckets();
  par::parallel_for(g.features.size(), 1, [&](std::size_t begin, std::size_t end) {
    FeatureScratch scratch;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t f = g.features[k];
      done[f] = g.finish_feature(k, cols[f], scratch) ? 1 : 0;
    }
  });
}

}  // namespace tarvolt::binning_detail
