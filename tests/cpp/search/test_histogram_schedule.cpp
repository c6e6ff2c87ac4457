// Row-major histogram building under every schedule (one walk, feature blocks, chunk
// batches, chunks split by feature blocks, nested in a parallel loop): the sums must
// equal, bit for bit, the fixed rule of row order within 8,192-row chunks and chunk
// order between them, missing values included, whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

// Slot counts of the shared matrix: full, tiny and odd-sized rows, so that unused
// stride tails, one-slot features and block edges all occur. Wide enough that a
// whole-list walk overflows the first-level cache.
const std::vector<std::size_t> SLOTS = {256, 2, 7, 256, 33, 256, 1, 64, 256, 3,
                                        200, 256, 5, 256, 128, 17, 256, 9, 256, 100};
constexpr std::size_t STRIDE = 256;
constexpr std::size_t N_ROWS = 150000;

struct Fixture {
  BinnedData b;       // with the one-byte cache (every slot count is at most 256)
  BinnedData b_wide;  // the same codes with the two-byte cache only
  Grads g;
};

const Fixture& fixture() {
  static const Fixture fx = [] {
    Fixture f;
    f.b = random_matrix(N_ROWS, SLOTS, std::vector<double>(SLOTS.size(), 0.0), 77,
                        {false, false, false, false, true});
    f.b.build_row_major_cache();
    // Every code fits a byte, so the two-byte cache is written here by hand.
    f.b_wide = f.b;
    f.b_wide.row_major_cache_narrow.clear();
    f.b_wide.row_major_cache.resize(N_ROWS * SLOTS.size());
    for (std::size_t r = 0; r < N_ROWS; ++r)
      for (std::size_t c = 0; c < SLOTS.size(); ++c)
        f.b_wide.row_major_cache[r * SLOTS.size() + c] = f.b.bin_indices[c * N_ROWS + r];
    f.g = random_grads(N_ROWS, 78);
    return f;
  }();
  return fx;
}

// The sums the fast path must give, written from the rule alone: below 16,384 rows
// each slot adds its rows in list order from zero; from 16,384 rows each 8,192-row
// chunk is summed from zero and the chunk sums are added to zero in chunk order. The
// missing values of a feature (MISSING_BIN) follow the same rule in their own sum.
NodeHistogram reference(const BinnedData& b, const Grads& grads,
                        const std::vector<std::uint32_t>& rows,
                        const std::vector<std::uint64_t>& features, std::size_t stride = STRIDE) {
  NodeHistogram h;
  h.stride = stride;
  h.n_features = features.size();
  h.grad.assign(features.size() * stride, 0.0);
  h.hess.assign(features.size() * stride, 0.0);
  h.missing_grad.assign(features.size(), 0.0);
  h.missing_hess.assign(features.size(), 0.0);
  const std::size_t chunk = rows.size() < 16384 ? rows.size() : 8192;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::size_t f = features[i];
    for (std::size_t begin = 0; begin < rows.size(); begin += chunk) {
      // Slot s of the chunk at cg[s], its missing values at cg[stride].
      std::vector<double> cg(stride + 1, 0.0), ch(stride + 1, 0.0);
      for (std::size_t k = begin; k < std::min(rows.size(), begin + chunk); ++k) {
        const std::uint32_t r = rows[k];
        const std::uint16_t c = b.bin_indices[f * b.n_rows + r];
        const std::size_t at = c == MISSING_BIN ? stride : c;
        cg[at] += grads.grad[r];
        ch[at] += grads.hess[r];
      }
      for (std::size_t sl = 0; sl < stride; ++sl) {
        h.grad[i * stride + sl] += cg[sl];
        h.hess[i * stride + sl] += ch[sl];
      }
      h.missing_grad[i] += cg[stride];
      h.missing_hess[i] += ch[stride];
    }
  }
  return h;
}

// A recycled buffer full of NaN, so any slot the build forgets to set shows.
NodeHistogram stale_buffer(std::size_t list) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  NodeHistogram h;
  h.stride = STRIDE;
  h.n_features = list;
  h.grad.assign(list * STRIDE, nan);
  h.hess.assign(list * STRIDE, nan);
  h.missing_grad.assign(list, nan);
  h.missing_hess.assign(list, nan);
  return h;
}

// Reachable slots equal bit for bit and the missing sums are zero, as the fast path
// sets them; the rest of each stride is never read, and no build writes it (a feature
// of many bins makes the stride many times most entries' slots): it keeps the NaN of
// the recycled buffer.
void expect_same_bits(const BinnedData& b, const NodeHistogram& want, const NodeHistogram& got,
                      const std::vector<std::uint64_t>& features, const std::string& label) {
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::size_t m = b.slot_count(features[i]);
    for (std::size_t s = 0; s < STRIDE; ++s) {
      const std::size_t j = i * STRIDE + s;
      if (s < m) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(want.grad[j]), std::bit_cast<std::uint64_t>(got.grad[j]))
            << label << " entry " << i << " slot " << s;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(want.hess[j]), std::bit_cast<std::uint64_t>(got.hess[j]))
            << label << " entry " << i << " slot " << s;
      } else {
        ASSERT_TRUE(std::isnan(got.grad[j])) << label << " entry " << i << " unused slot " << s;
        ASSERT_TRUE(std::isnan(got.hess[j])) << label << " entry " << i << " unused slot " << s;
      }
    }
    ASSERT_EQ(got.missing_grad[i], 0.0) << label;
    ASSERT_EQ(got.missing_hess[i], 0.0) << label;
  }
}

struct RowPattern {
  const char* name;
  std::vector<std::uint32_t> (*make)(std::size_t n);
};

std::vector<std::uint32_t> prefix(std::size_t n) { return all_rows(n); }

// A sorted subset spread over the whole matrix, as a deep node holds.
std::vector<std::uint32_t> spread(std::size_t n) {
  std::vector<std::uint32_t> r;
  const std::size_t step = n == 0 ? 1 : N_ROWS / n;
  for (std::size_t i = 0; i < n; ++i)
    r.push_back(static_cast<std::uint32_t>(i * step + (i * 7919) % step));
  return r;
}

// Rows drawn with replacement, unsorted: order and repeats both reach the sums.
std::vector<std::uint32_t> drawn(std::size_t n) {
  Lcg rng(n + 3);
  std::vector<std::uint32_t> r(n);
  for (auto& x : r) x = static_cast<std::uint32_t>(rng.below(N_ROWS));
  return r;
}

TEST(HistogramSchedule, EveryScheduleGivesTheRuleSumsBitForBit) {
  const Fixture& fx = fixture();
  // 16,383 / 16,384 cross the chunk threshold; 24,577 has a one-row last chunk;
  // 150,000 rows are 19 chunks, more than one batch on any thread count.
  const std::vector<std::size_t> sizes = {0,     1,     300,   2000,  9000,  16383,
                                          16384, 16385, 24577, 70000, 150000};
  const std::vector<RowPattern> patterns = {{"prefix", prefix}, {"spread", spread}, {"drawn", drawn}};
  std::vector<std::uint64_t> identity(SLOTS.size());
  for (std::size_t f = 0; f < identity.size(); ++f) identity[f] = f;
  // A list longer than one pass of a chunk walk: every feature three times over.
  std::vector<std::uint64_t> long_list;
  for (int k = 0; k < 3; ++k) long_list.insert(long_list.end(), identity.rbegin(), identity.rend());
  const std::vector<std::vector<std::uint64_t>> lists = {
      identity, {10, 3, 0, 7, 4, 19, 13, 6, 1, 18, 16, 2}, {6}, long_list};
  ASSERT_EQ(fx.b.row_major_cache_narrow.size(), N_ROWS * SLOTS.size());
  ASSERT_TRUE(fx.b.row_major_cache.empty());
  ASSERT_TRUE(fx.b_wide.row_major_cache_narrow.empty());
  par::Pool one(1), three(3), eight(8);
  for (const BinnedData* b : {&fx.b, &fx.b_wide}) {
    const std::string width = b == &fx.b ? "one-byte codes, " : "two-byte codes, ";
    for (const std::size_t n : sizes) {
      for (const RowPattern& pattern : patterns) {
        const std::vector<std::uint32_t> rows = pattern.make(n);
        for (std::size_t li = 0; li < lists.size(); ++li) {
          const std::vector<std::uint64_t>& features = lists[li];
          const NodeHistogram want = reference(*b, fx.g, rows, features);
          const std::string label = width + pattern.name + " rows " + std::to_string(n) +
                                    " list " + std::to_string(li);
          for (par::Pool* pool : {&one, &three, &eight}) {
            NodeHistogram got = stale_buffer(features.size());
            pool->install([&] {
              build_node_histograms_with_flag(*b, fx.g.grad, fx.g.hess, rows, features, false, got);
            });
            expect_same_bits(*b, want, got, features,
                             label + " threads " + std::to_string(pool->num_threads()));
          }
          // Two nodes built at once from inside a parallel loop: each build runs
          // inline on its own thread with its own scratch.
          std::vector<NodeHistogram> nested = {stale_buffer(features.size()),
                                               stale_buffer(features.size())};
          eight.install([&] {
            par::parallel_for(2, 1, [&](std::size_t k, std::size_t) {
              build_node_histograms_with_flag(*b, fx.g.grad, fx.g.hess, rows, features, false,
                                              nested[k]);
            });
          });
          expect_same_bits(*b, want, nested[0], features, label + " nested 0");
          expect_same_bits(*b, want, nested[1], features, label + " nested 1");
        }
      }
    }
  }
}

// The one-byte cache holds the codes of the features the fast path reads, with a
// ninth-bit plane when some feature has 257 to 512 slots, its missing slot counted;
// it is left out (the two-byte cache alone is built) when a feature has more, and
// every change of the codes drops the caches.
TEST(HistogramSchedule, TheOneByteCacheIsBuiltOnlyWhenEveryReadCodeFits) {
  struct Case {
    const char* name = "";
    std::vector<std::size_t> slots;
    std::vector<double> missing;
    bool narrow = false;  // the one-byte cache is expected
    bool ninth = false;   // with its ninth-bit plane
  };
  const std::vector<Case> cases = {
      {.name = "all at most 256 slots", .slots = {256, 3, 100}, .missing = {0.0, 0.0, 0.0},
       .narrow = true},
      {.name = "257 slots without missing values", .slots = {256, 257, 4},
       .missing = {0.0, 0.0, 0.0}, .narrow = true, .ninth = true},
      {.name = "257 slots with missing values", .slots = {256, 257, 4},
       .missing = {0.0, 0.3, 0.0}, .narrow = true, .ninth = true},
      {.name = "256 slots and a missing slot", .slots = {256, 3}, .missing = {0.1, 0.0},
       .narrow = true, .ninth = true},
      {.name = "255 slots and a missing slot", .slots = {255, 3}, .missing = {0.1, 0.0},
       .narrow = true},
      {.name = "511 slots and a missing slot", .slots = {511, 3}, .missing = {0.1, 0.0},
       .narrow = true, .ninth = true},
      {.name = "512 slots and a missing slot", .slots = {512, 3}, .missing = {0.1, 0.0}},
      {.name = "513 slots", .slots = {2, 513}, .missing = {0.0, 0.0}},
  };
  const std::size_t n = 3000;
  for (const Case& c : cases) {
    BinnedData b = random_matrix(n, c.slots, c.missing, 5);
    b.build_row_major_cache();
    const std::size_t nf = c.slots.size();
    ASSERT_EQ(b.row_major_cache_narrow.empty(), !c.narrow) << c.name;
    ASSERT_EQ(b.row_major_cache_high.empty(), !c.ninth) << c.name;
    ASSERT_EQ(b.row_major_cache.empty(), c.narrow) << c.name;
    ASSERT_TRUE(b.has_row_major_cache()) << c.name;
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t f = 0; f < nf; ++f) {
        const std::uint16_t code = b.bin_indices[f * n + r];
        const std::size_t want = code == MISS ? b.slot_count(f) : code;
        std::size_t got = c.narrow ? b.row_major_cache_narrow[r * nf + f] : b.row_major_cache[r * nf + f];
        if (c.ninth) got |= ((b.row_major_cache_high[r] >> f) & 1) << 8;
        ASSERT_EQ(got, want) << c.name << " row " << r << " feature " << f;
      }
    // Re-binning a column rewrites codes at the same size: no cache survives.
    std::vector<double> column(n);
    for (std::size_t r = 0; r < n; ++r) column[r] = static_cast<double>(r % 17);
    b.rebin_column(std::uint64_t{0}, column, 16);
    EXPECT_TRUE(b.row_major_cache.empty()) << c.name;
    EXPECT_TRUE(b.row_major_cache_narrow.empty()) << c.name;
    EXPECT_TRUE(b.row_major_cache_high.empty()) << c.name;
  }
}

TEST(HistogramSchedule, AVeryWideListWalksItsRowsInPlace) {
  // 600 features x 15,000 rows is more than a node's rows are ever copied for, so
  // the feature blocks read the matrix in place; the sums stay the same.
  const std::size_t n = 15000, width = 600;
  std::vector<std::size_t> slots(width);
  for (std::size_t f = 0; f < width; ++f) slots[f] = f % 7 == 0 ? 2 : STRIDE;
  BinnedData b = random_matrix(n, slots, std::vector<double>(width, 0.0), 91);
  b.build_row_major_cache();
  const Grads g = random_grads(n, 92);
  std::vector<std::uint64_t> features(width);
  for (std::size_t f = 0; f < width; ++f) features[f] = width - 1 - f;
  const std::vector<std::uint32_t> rows = strided_rows(n, 1, 0);
  const NodeHistogram want = reference(b, g, rows, features);
  par::Pool eight(8);
  NodeHistogram got = stale_buffer(width);
  eight.install([&] { build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, false, got); });
  expect_same_bits(b, want, got, features, "wide list");
}

// Lists with missing values walk the row-major cache with each missing value in the
// slot past its feature's bins. Their sums must be, bit for bit, those of the
// per-feature walks below 16,384 rows (row order) and those of the chunk rule from
// there, while the mostly-missing features keep their sparse-index walks (the
// per-feature sums) beside them; on either cache width and any thread count.
TEST(HistogramSchedule, MissingSlotsGiveTheRuleSumsBesideTheSparseWalks) {
  const std::size_t n = 40000;
  // Features 2 and 5 are mostly missing (sparse walks at large nodes); feature 3 has
  // 256 slots and missing values, so its missing slot needs a ninth bit.
  const std::vector<std::size_t> slots = {200, 2, 9, 256, 33, 255, 17, 64};
  const std::vector<double> missing = {0.1, 0.0, 0.85, 0.3, 0.0, 0.9, 0.5, 0.05};
  const std::vector<bool> cats = {false, false, false, false, true, false, true};
  const BinnedData plain = random_matrix(n, slots, missing, 81, cats);
  // Feature 3's missing slot needs a ninth bit: the one-byte cache and its bit plane.
  BinnedData ninth = plain;
  ninth.build_row_major_cache();
  ASSERT_TRUE(ninth.row_major_cache.empty());
  ASSERT_EQ(ninth.row_major_cache_high.size(), n);
  // The same codes in the two-byte cache, written by hand.
  BinnedData wide = plain;
  wide.row_major_cache.resize(n * slots.size());
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t f = 0; f < slots.size(); ++f) {
      const std::uint16_t c = plain.bin_indices[f * n + r];
      wide.row_major_cache[r * slots.size() + f] =
          c == MISS ? static_cast<std::uint16_t>(plain.slot_count(f)) : c;
    }
  // Without feature 3 every code, missing slots included, fits one byte.
  std::vector<std::size_t> narrow_slots = slots;
  narrow_slots[3] = 250;
  const BinnedData narrow_plain = random_matrix(n, narrow_slots, missing, 81, cats);
  BinnedData narrow = narrow_plain;
  narrow.build_row_major_cache();
  ASSERT_TRUE(narrow.row_major_cache.empty());
  const Grads g = random_grads(n, 82);
  const std::vector<std::vector<std::uint64_t>> lists = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {7, 3, 5, 0, 4}, {2, 5}, {1, 4, 6}};
  auto prefix_of = [](std::size_t k) { return all_rows(k); };
  auto every_third = [](std::size_t k) { return strided_rows(n, 3, 1); };
  auto drawn_rows = [](std::size_t k) {
    Lcg rng(k + 5);
    std::vector<std::uint32_t> r(k);
    for (auto& x : r) x = static_cast<std::uint32_t>(rng.below(n));
    return r;
  };
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> nodes;
  for (const std::size_t k : {0, 1, 300, 5000, 16383, 16384, 24577, 40000})
    nodes.emplace_back("prefix " + std::to_string(k), prefix_of(k));
  nodes.emplace_back("every third row", every_third(0));
  nodes.emplace_back("drawn 30000", drawn_rows(30000));
  nodes.emplace_back("drawn 3000", drawn_rows(3000));
  par::Pool one(1), three(3), eight(8);
  for (const int width : {0, 1, 2}) {
    const bool narrow_width = width == 2;
    const BinnedData& with_cache = width == 0 ? wide : width == 1 ? ninth : narrow;
    const BinnedData& without = narrow_width ? narrow_plain : plain;
    for (const auto& [node, rows] : nodes) {
      for (std::size_t li = 0; li < lists.size(); ++li) {
        const std::vector<std::uint64_t>& features = lists[li];
        for (const bool flag : {false, true}) {
          const std::string label = std::string(width == 0   ? "two-byte, "
                                                : width == 1 ? "ninth-bit, "
                                                             : "one-byte, ") +
                                    node + " list " + std::to_string(li) +
                                    (flag ? " mask switch" : "");
          NodeHistogram want = stale_buffer(features.size());
          one.install([&] {
            build_node_histograms_with_flag(without, g.grad, g.hess, rows, features, flag, want);
          });
          NodeHistogram probe = stale_buffer(features.size());
          const HistogramPlan plan = plan_node_histograms(with_cache, rows, features, probe, flag);
          ASSERT_TRUE(plan.fast_path) << label;
          ASSERT_EQ(plan.chunked, rows.size() >= 16384) << label;
          if (plan.chunked) {
            // Features missing in a quarter of the rows or more (2, 3, 5 and 6) are
            // walked through their non-missing index at nodes this large; the others
            // sum by the chunk rule.
            const NodeHistogram rule = reference(without, g, rows, features);
            std::size_t sparse = 0;
            for (std::size_t i = 0; i < features.size(); ++i) {
              if (missing[features[i]] >= 0.25) {
                ++sparse;
                continue;
              }
              std::copy_n(rule.grad.begin() + i * STRIDE, STRIDE, want.grad.begin() + i * STRIDE);
              std::copy_n(rule.hess.begin() + i * STRIDE, STRIDE, want.hess.begin() + i * STRIDE);
              want.missing_grad[i] = rule.missing_grad[i];
              want.missing_hess[i] = rule.missing_hess[i];
            }
            ASSERT_EQ(plan.sparse_eligible, sparse) << label;
          }
          for (par::Pool* pool : {&one, &three, &eight}) {
            NodeHistogram got = stale_buffer(features.size());
            pool->install([&] {
              build_node_histograms_with_flag(with_cache, g.grad, g.hess, rows, features, flag,
                                              got);
            });
            for (std::size_t i = 0; i < features.size(); ++i) {
              const std::size_t m = with_cache.slot_count(features[i]);
              for (std::size_t sl = 0; sl < m; ++sl) {
                const std::size_t j = i * STRIDE + sl;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(want.grad[j]),
                          std::bit_cast<std::uint64_t>(got.grad[j]))
                    << label << " entry " << i << " slot " << sl;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(want.hess[j]),
                          std::bit_cast<std::uint64_t>(got.hess[j]))
                    << label << " entry " << i << " slot " << sl;
              }
              ASSERT_EQ(std::bit_cast<std::uint64_t>(want.missing_grad[i]),
                        std::bit_cast<std::uint64_t>(got.missing_grad[i]))
                  << label << " entry " << i << " threads " << pool->num_threads();
              ASSERT_EQ(std::bit_cast<std::uint64_t>(want.missing_hess[i]),
                        std::bit_cast<std::uint64_t>(got.missing_hess[i]))
                  << label << " entry " << i;
            }
          }
        }
      }
    }
  }
}

TEST(HistogramSchedule, ARowBeyondTheGradientsThrowsFromAWorker) {
  const Fixture& fx = fixture();
  std::vector<std::uint64_t> features(SLOTS.size());
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
  par::Pool eight(8);
  // Feature blocks of a small node, and chunk tasks of large ones (more than one batch
  // of them at 150,000 rows), the bad row in an early chunk or a late one.
  for (const std::size_t n : {std::size_t{5000}, std::size_t{40000}, N_ROWS}) {
    for (const std::size_t at : {n * 3 / 4, n / 9}) {
      std::vector<std::uint32_t> rows = all_rows(n);
      rows[at] = static_cast<std::uint32_t>(N_ROWS + 5);
      NodeHistogram hist = stale_buffer(features.size());
      EXPECT_THROW(eight.install([&] {
                     build_node_histograms_with_flag(fx.b, fx.g.grad, fx.g.hess, rows, features,
                                                     false, hist);
                   }),
                   InternalError)
          << n << " rows, bad row at " << at;
    }
  }
}

// A stop asked for while large nodes are built ends the builds whichever chunk task
// sees it first, and the pool then builds the next node whole.
TEST(HistogramSchedule, AStopEndsChunkedBuildsOnAnyPool) {
  const Fixture& fx = fixture();
  std::vector<std::uint64_t> features(SLOTS.size());
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
  const std::vector<std::uint32_t> rows = all_rows(N_ROWS);
  const NodeHistogram want = reference(fx.b, fx.g, rows, features);
  struct Stop {
    static bool check(void*) { return true; }
  };
  for (const std::size_t threads : {2u, 8u}) {
    par::Pool pool(threads);
    NodeHistogram hist = stale_buffer(features.size());
    EXPECT_THROW(pool.install([&] {
                   CancelScope scope(&Stop::check, nullptr);
                   for (int k = 0; k < 1000; ++k)
                     build_node_histograms_with_flag(fx.b, fx.g.grad, fx.g.hess, rows, features,
                                                     false, hist);
                 }),
                 Cancelled)
        << threads;
    pool.install([&] {
      build_node_histograms_with_flag(fx.b, fx.g.grad, fx.g.hess, rows, features, false, hist);
    });
    expect_same_bits(fx.b, want, hist, features, "after the stop, threads " + std::to_string(threads));
  }
}

// Every reachable slot and the missing sums equal, bit for bit.
void expect_reachable_bits(const BinnedData& b, const std::vector<std::uint64_t>& list,
                           const NodeHistogram& want, const NodeHistogram& got,
                           const std::string& label) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t s = 0; s < b.slot_count(list[i]); ++s) {
      const std::size_t j = i * want.stride + s;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(want.grad[j]), std::bit_cast<std::uint64_t>(got.grad[j]))
          << label << " entry " << i << " slot " << s;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(want.hess[j]), std::bit_cast<std::uint64_t>(got.hess[j]))
          << label << " entry " << i << " slot " << s;
    }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(want.missing_grad[i]),
              std::bit_cast<std::uint64_t>(got.missing_grad[i]))
        << label << " entry " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(want.missing_hess[i]),
              std::bit_cast<std::uint64_t>(got.missing_hess[i]))
        << label << " entry " << i;
  }
}

}  // namespace

// Lists with missing values follow the rule of every other list, the missing slot
// included: row order below 16,384 rows, 8,192-row chunks added in chunk order from
// there. Sizes across the threshold, a one-row last chunk, chunks split by feature
// blocks (fewer chunks than threads) and several batches of chunks (150,000 rows on
// two threads); a list longer than one pass, walked pass by pass over blocks of rows.
TEST(HistogramSchedule, ListsWithMissingValuesSumByTheChunkRule) {
  const std::size_t n_rows = 150000, width = 30;
  std::vector<std::size_t> slots(width);
  std::vector<double> missing(width);
  for (std::size_t f = 0; f < width; ++f) {
    slots[f] = f % 5 == 0 ? 3 : STRIDE - 1;
    missing[f] = f % 2 == 0 ? 0.15 : 0.0;
  }
  BinnedData b = random_matrix(n_rows, slots, missing, 41);
  b.build_row_major_cache();
  const Grads g = random_grads(n_rows, 42);
  std::vector<std::uint64_t> list;
  for (int k = 0; k < 2; ++k)
    for (std::size_t f = 0; f < width; ++f) list.push_back(k == 0 ? f : width - 1 - f);
  par::Pool one(1), two(2), three(3), eight(8);
  for (const std::size_t n : {500, 5000, 16383, 16384, 24577, 60000, 150000}) {
    Lcg rng(n);
    std::vector<std::uint32_t> rows(n);
    for (auto& r : rows) r = static_cast<std::uint32_t>(rng.below(n_rows));
    const NodeHistogram want = reference(b, g, rows, list);
    NodeHistogram probe = stale_buffer(list.size());
    ASSERT_EQ(plan_node_histograms(b, rows, list, probe, false).chunked, n >= 16384) << n;
    for (par::Pool* pool : {&one, &two, &three, &eight}) {
      NodeHistogram got = stale_buffer(list.size());
      pool->install([&] {
        build_node_histograms_with_flag(b, g.grad, g.hess, rows, list, false, got);
      });
      const std::string label =
          std::to_string(n) + " rows, threads " + std::to_string(pool->num_threads());
      expect_reachable_bits(b, list, want, got, label);
    }
  }
}

// A node below the chunked size whose codes take more than the 4 MB a node's rows are
// ever gathered into is walked in place by the feature blocks, each block reading
// every row. Each slot must still add the node's rows in row order, bit for bit, on
// any thread count: lists with missing values (ninth bits included, 16,000 rows x 160
// two-byte codes), reordered and short lists, rows drawn with repeats, and a wide
// list without missing values whose small stride sums its slots in the histogram
// itself.
TEST(HistogramSchedule, NodesTooLargeToGatherKeepRowOrder) {
  struct Matrix {
    const char* name;
    std::size_t n_rows, width, stride;
    bool missing;
  };
  const std::vector<Matrix> matrices = {{"missing values, ninth bits", 16000, 160, 257, true},
                                        {"wide, no missing values", 12000, 600, 16, false}};
  par::Pool one(1), three(3), eight(8);
  for (const Matrix& mx : matrices) {
    std::vector<std::size_t> slots(mx.width);
    std::vector<double> missing(mx.width, 0.0);
    for (std::size_t f = 0; f < mx.width; ++f) {
      slots[f] = mx.stride == 16 ? (f % 3 == 0 ? 16 : 5) : (f % 4 == 0 ? 256 : f % 4 == 1 ? 3 : 255);
      if (mx.missing && f % 2 == 0) missing[f] = 0.1;
    }
    BinnedData b = random_matrix(mx.n_rows, slots, missing, 51);
    b.build_row_major_cache();
    const Grads g = random_grads(mx.n_rows, 52);
    std::vector<std::uint64_t> identity(mx.width), reversed(mx.width), short_list;
    for (std::size_t f = 0; f < mx.width; ++f) {
      identity[f] = f;
      reversed[f] = mx.width - 1 - f;
    }
    for (std::size_t f = 0; f < mx.width; f += 5) short_list.push_back(f);
    Lcg rng(53);
    std::vector<std::uint32_t> drawn_rows(mx.n_rows - mx.n_rows / 10);
    for (auto& r : drawn_rows) r = static_cast<std::uint32_t>(rng.below(mx.n_rows));
    const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> lists = {
        {"in order", identity}, {"reversed", reversed}, {"every fifth", short_list}};
    for (const auto& [list_name, list] : lists)
      for (const auto& rows : {all_rows(mx.n_rows), drawn_rows}) {
        const std::size_t s = mx.stride;
        const NodeHistogram want = reference(b, g, rows, list, s);
        for (par::Pool* pool : {&one, &three, &eight}) {
          NodeHistogram got;
          got.stride = s;
          got.n_features = list.size();
          got.grad.assign(list.size() * s, std::numeric_limits<double>::quiet_NaN());
          got.hess = got.grad;
          got.missing_grad.assign(list.size(), std::numeric_limits<double>::quiet_NaN());
          got.missing_hess = got.missing_grad;
          pool->install([&] {
            build_node_histograms_with_flag(b, g.grad, g.hess, rows, list, false, got);
          });
          const std::string label = std::string(mx.name) + ", " + list_name + ", " +
                                    std::to_string(rows.size()) + " rows, threads " +
                                    std::to_string(pool->num_threads());
          expect_reachable_bits(b, list, want, got, label);
        }
      }
  }
}
