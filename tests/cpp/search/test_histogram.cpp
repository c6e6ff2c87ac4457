// Node histograms: every building path against brute-force sums, the path choice,
// sibling subtraction, thread-count independence, the buffer pool and row sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram.hpp"
#include "split_test_util.hpp"

namespace {

using namespace split_test;

NodeHistogram shaped(std::size_t n_features, std::size_t stride) {
  HistogramPool pool;
  pool.n_features = n_features;
  pool.stride = stride;
  return pool.take();
}

// Checks every listed feature's meaningful slots and missing sums against the
// brute-force sums of the same rows.
void expect_matches_brute_force(const BinnedData& b, const Grads& g,
                                const std::vector<std::uint32_t>& rows,
                                const std::vector<std::uint64_t>& features,
                                const NodeHistogram& hist, const std::string& label) {
  for (std::size_t i = 0; i < features.size(); ++i) {
    const BruteHistogram want = brute_histogram(b, features[i], g, rows);
    for (std::size_t s = 0; s < want.grad.size(); ++s) {
      ASSERT_NEAR(hist.grad[i * hist.stride + s], want.grad[s], 1e-9) << label << " f" << i << " s" << s;
      ASSERT_NEAR(hist.hess[i * hist.stride + s], want.hess[s], 1e-9) << label << " f" << i << " s" << s;
    }
    EXPECT_NEAR(hist.missing_grad[i], want.missing_grad, 1e-9) << label << " f" << i;
    EXPECT_NEAR(hist.missing_hess[i], want.missing_hess, 1e-9) << label << " f" << i;
  }
}

// Rows 0..n-1 with one row drawn twice in place of another: n entries, first 0,
// last n-1, but not distinct.
std::vector<std::uint32_t> full_looking_with_repeat(std::size_t n) {
  std::vector<std::uint32_t> r = all_rows(n);
  r[n / 2] = r[n / 2 - 1];
  return r;
}

std::vector<std::uint32_t> bootstrap(std::size_t n, std::size_t draws, std::uint64_t seed) {
  Lcg rng(seed);
  std::vector<std::uint32_t> r(draws);
  for (auto& x : r) x = static_cast<std::uint32_t>(rng.below(n));
  return r;
}

// A road through build_node_histograms: the matrix, the rows and what the plan must say.
struct PathCase {
  std::string name;
  std::vector<double> missing;  // per feature
  bool cache = false;           // build the row-major cache
  bool flag = false;            // the sparse-blocks switch
  std::vector<std::uint32_t> (*rows)(std::size_t n) = nullptr;
  bool fast = false;
  bool chunked = false;
  bool full = false;
  bool mask = false;
};

TEST(NodeHistograms, EveryPathEqualsBruteForceSums) {
  const std::size_t n = 20000;
  const std::vector<double> dense(5, 0.0);
  // Features 0, 3 and 4 are 90% missing (sparse-eligible); 1 and 2 are mixed.
  const std::vector<double> sparse = {0.9, 0.3, 0.0, 0.9, 0.9};
  const std::vector<PathCase> cases = {
      {.name = "fast", .missing = dense, .cache = true,
       .rows = [](std::size_t k) { return strided_rows(k, 3, 1); }, .fast = true},
      {.name = "fast chunked", .missing = dense, .cache = true,
       .rows = [](std::size_t k) { return strided_rows(k, 1, 1); }, .fast = true, .chunked = true},
      {.name = "general dense", .missing = sparse,
       .rows = [](std::size_t k) { return strided_rows(k, 7, 2); }},
      // With the cache, lists with missing values go the fast path (in row chunks from
      // 16,384 rows); the mostly-missing features keep their sparse walks beside it.
      {.name = "missing slots beside sparse walks", .missing = sparse, .cache = true,
       .rows = [](std::size_t k) { return strided_rows(k, 7, 2); }, .fast = true},
      {.name = "missing slots beside a masked walk", .missing = sparse, .cache = true,
       .flag = true, .rows = [](std::size_t k) { return strided_rows(k, 2, 0); }, .fast = true,
       .mask = true},
      {.name = "missing slots beside full-node walks", .missing = sparse, .cache = true,
       .rows = all_rows, .fast = true, .chunked = true, .full = true},
      {.name = "missing slots only", .missing = {0.3, 0.3, 0.0, 0.1, 0.5}, .cache = true,
       .rows = [](std::size_t k) { return strided_rows(k, 1, 1); }, .fast = true,
       .chunked = true},
      {.name = "full node, flag off", .missing = sparse, .rows = all_rows, .full = true},
      {.name = "permuted full node", .missing = sparse,
       .rows =
           [](std::size_t k) {
             std::vector<std::uint32_t> r = all_rows(k);
             std::reverse(r.begin() + 1, r.end() - 1);
             return r;
           },
       .full = true},
      {.name = "masked walk", .missing = sparse, .flag = true,
       .rows = [](std::size_t k) { return strided_rows(k, 2, 0); }, .mask = true},
      // A repeated row must not take either sparse walk: they count it once.
      {.name = "full-looking list with a repeat", .missing = sparse,
       .rows = full_looking_with_repeat},
      {.name = "bootstrap with the mask switch on", .missing = sparse, .flag = true,
       .rows = [](std::size_t k) { return bootstrap(k, k / 2 + 17, 5); }, .mask = true},
  };
  for (const PathCase& c : cases) {
    BinnedData b = random_matrix(n, {12, 40, 7, 256, 3}, c.missing, 11);
    if (c.cache) b.build_row_major_cache();
    const Grads g = random_grads(n, 3);
    const std::vector<std::uint32_t> rows = c.rows(n);
    const std::vector<std::uint64_t> features = {4, 0, 2, 3, 1};
    NodeHistogram hist = shaped(features.size(), 256);
    const HistogramPlan plan = plan_node_histograms(b, rows, features, hist, c.flag);
    EXPECT_EQ(plan.fast_path, c.fast) << c.name;
    EXPECT_EQ(plan.chunked, c.chunked) << c.name;
    EXPECT_EQ(plan.full, c.full) << c.name;
    EXPECT_EQ(plan.wants_mask, c.mask) << c.name;
    build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, c.flag, hist);
    expect_matches_brute_force(b, g, rows, features, hist, c.name);
  }
}

TEST(NodeHistograms, PublicBuilderAgreesWithTheFlaggedOne) {
  BinnedData b = random_matrix(3000, {9, 30, 4, 17}, {0.85, 0.0, 0.2, 0.9}, 21);
  const Grads g = random_grads(3000, 8);
  const std::vector<std::uint32_t> rows = strided_rows(3000, 2, 1);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  NodeHistogram hist = shaped(4, 32);
  build_node_histograms(b, g.grad, g.hess, rows, features, hist);
  expect_matches_brute_force(b, g, rows, features, hist, "public");
}

// The layout of a tree's list is decided from the matrix, the list and the stride
// alone; a builder made once gives, node after node, the public builder's sums.
TEST(NodeHistograms, LayoutOnceAndTheTreeBuilderAgreesWithThePublicOne) {
  struct Case {
    const char* name = "";
    std::vector<double> missing;  // per feature of 4, 12 slots each
    std::vector<std::uint64_t> features;
    std::size_t stride = 12;
    bool wide_only = false;  // drop the one-byte cache
    bool no_cache = false;
    HistogramLayout want;
  };
  const std::vector<double> dense(4, 0.0);
  const std::vector<Case> cases = {
      {.name = "in order", .missing = dense, .features = {0, 1, 2, 3},
       .want = {.row_major = true, .narrow_codes = true, .identity_list = true}},
      {.name = "a prefix in order", .missing = dense, .features = {0, 1},
       .want = {.row_major = true, .narrow_codes = true, .identity_list = true}},
      {.name = "reordered", .missing = dense, .features = {2, 0, 3},
       .want = {.row_major = true, .narrow_codes = true}},
      {.name = "two-byte cache", .missing = dense, .features = {0, 1, 2, 3}, .wide_only = true,
       .want = {.row_major = true, .identity_list = true}},
      {.name = "no cache", .missing = dense, .features = {0, 1, 2, 3}, .no_cache = true,
       .want = {.identity_list = true}},
      {.name = "a listed feature with missing values", .missing = {0.0, 0.0, 0.5, 0.0},
       .features = {0, 2},
       .want = {.row_major = true, .missing_slots = true, .narrow_codes = true}},
      {.name = "missing values and the two-byte cache", .missing = {0.0, 0.0, 0.5, 0.0},
       .features = {0, 1, 2}, .wide_only = true,
       .want = {.row_major = true, .missing_slots = true, .identity_list = true}},
      {.name = "an unlisted feature with missing values", .missing = {0.0, 0.0, 0.5, 0.0},
       .features = {0, 1}, .want = {.row_major = true, .narrow_codes = true, .identity_list = true}},
      {.name = "stride below a slot count", .missing = dense, .features = {0, 1}, .stride = 8,
       .want = {.narrow_codes = true, .identity_list = true}},
  };
  const std::size_t n = 20000;
  const Grads g = random_grads(n, 6);
  for (const Case& c : cases) {
    BinnedData b = random_matrix(n, {12, 12, 12, 12}, c.missing, 13);
    b.build_row_major_cache();
    if (c.wide_only) b.row_major_cache.assign(b.row_major_cache_narrow.begin(),
                                              b.row_major_cache_narrow.end());
    if (c.wide_only || c.no_cache) b.row_major_cache_narrow.clear();
    if (c.no_cache) b.row_major_cache.clear();
    const HistogramBuilder builder = make_histogram_builder(b, g.grad, g.hess, c.features, c.stride);
    EXPECT_EQ(builder.layout.row_major, c.want.row_major) << c.name;
    EXPECT_EQ(builder.layout.missing_slots, c.want.missing_slots) << c.name;
    EXPECT_EQ(builder.layout.narrow_codes, c.want.narrow_codes) << c.name;
    EXPECT_EQ(builder.layout.identity_list, c.want.identity_list) << c.name;
    if (c.stride < 12) continue;  // such a buffer cannot hold the list's sums
    for (const std::vector<std::uint32_t>& rows : {all_rows(n), strided_rows(n, 3, 1)}) {
      NodeHistogram got = shaped(c.features.size(), c.stride);
      NodeHistogram want = shaped(c.features.size(), c.stride);
      builder.build(rows, got);
      build_node_histograms(b, g.grad, g.hess, rows, c.features, want);
      EXPECT_EQ(got.grad, want.grad) << c.name;
      EXPECT_EQ(got.hess, want.hess) << c.name;
      EXPECT_EQ(got.missing_grad, want.missing_grad) << c.name;
      expect_matches_brute_force(b, g, rows, c.features, got, c.name);
    }
  }
}

// Codes of up to 512 values (256 bins and a missing slot, say) take the one-byte cache
// and its ninth-bit plane instead of the two-byte cache: every road through the walk
// must give the two-byte cache's sums bit for bit, for lists that need the ninth bit
// and lists that do not, over more than 64 features (two words of bits a row).
TEST(NodeHistograms, NinthBitPlaneGivesTheTwoByteCachesSums) {
  const std::size_t n = 40000, n_features = 70;
  std::vector<std::size_t> bins(n_features);
  std::vector<double> missing(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    bins[f] = f % 5 == 0 ? 256 : f % 5 == 1 ? 300 : f % 5 == 2 ? 511 : f % 5 == 3 ? 12 : 255;
    missing[f] = f % 3 == 0 ? 0.1 : 0.0;
  }
  std::vector<std::uint64_t> all(n_features), narrow_only, reordered;
  for (std::size_t f = 0; f < n_features; ++f) all[f] = f;
  for (std::size_t f = 0; f < n_features; ++f)
    if (bins[f] + (missing[f] > 0 ? 1 : 0) <= 256) narrow_only.push_back(f);
  for (std::size_t f = n_features; f-- > 0;)
    if (f % 2 == 1 || f == 66) reordered.push_back(f);  // 66: 511 bins and missing values
  struct Road {
    const char* name;
    std::vector<double> missing;
    std::vector<std::uint64_t> features;
    std::vector<std::uint32_t> rows;
    bool ninth = true;  // the layout reads the ninth bits
  };
  const std::vector<double> none(n_features, 0.0);
  const std::vector<Road> roads = {
      {"every row, in place by blocks", missing, all, all_rows(n)},
      {"gathered node", missing, all, strided_rows(n, 3, 1)},
      {"small node in place", missing, all, strided_rows(n, 211, 5)},
      {"reordered list, gathered", missing, reordered, strided_rows(n, 4, 2)},
      {"reordered list, in place", missing, reordered, all_rows(n)},
      {"list that fits a byte", missing, narrow_only, strided_rows(n, 2, 0), false},
      {"chunked without missing values", none, all, all_rows(n)},
  };
  const Grads g = random_grads(n, 17);
  for (const Road& road : roads) {
    BinnedData ninth = random_matrix(n, bins, road.missing, 23);
    ninth.build_row_major_cache();
    ASSERT_TRUE(ninth.row_major_cache.empty()) << road.name;
    ASSERT_EQ(ninth.row_major_cache_narrow.size(), n * n_features) << road.name;
    ASSERT_EQ(ninth.row_major_cache_high.size(), n * 2) << road.name;
    ASSERT_TRUE(ninth.has_row_major_cache()) << road.name;
    // The same matrix with the two-byte cache the walks read before.
    BinnedData wide = ninth;
    wide.release_row_major_cache();
    wide.row_major_cache.resize(n * n_features);
    for (std::size_t f = 0; f < n_features; ++f)
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint16_t c = wide.bin_indices[f * n + r];
        wide.row_major_cache[r * n_features + f] =
            c == MISS ? static_cast<std::uint16_t>(wide.slot_count(f)) : c;
      }
    const std::size_t list = road.features.size();
    const HistogramBuilder b9 = make_histogram_builder(ninth, g.grad, g.hess, road.features, 512);
    const HistogramBuilder b16 = make_histogram_builder(wide, g.grad, g.hess, road.features, 512);
    EXPECT_TRUE(b9.layout.row_major && b9.layout.narrow_codes) << road.name;
    EXPECT_EQ(b9.layout.ninth_bit, road.ninth) << road.name;
    EXPECT_TRUE(b16.layout.row_major && !b16.layout.narrow_codes) << road.name;
    for (const std::size_t threads : {1, 4}) {
      par::Pool pool(threads);
      NodeHistogram got = shaped(list, 512), want = shaped(list, 512);
      pool.install([&] {
        b9.build(road.rows, got);
        b16.build(road.rows, want);
      });
      EXPECT_EQ(got.grad, want.grad) << road.name << ", " << threads << " threads";
      EXPECT_EQ(got.hess, want.hess) << road.name << ", " << threads << " threads";
      EXPECT_EQ(got.missing_grad, want.missing_grad) << road.name << ", " << threads << " threads";
      EXPECT_EQ(got.missing_hess, want.missing_hess) << road.name << ", " << threads << " threads";
    }
    expect_matches_brute_force(ninth, g, road.rows, road.features,
                               [&] {
                                 NodeHistogram h = shaped(list, 512);
                                 b9.build(road.rows, h);
                                 return h;
                               }(),
                               road.name);
  }
  // Past nine bits the two-byte cache serves, and alone.
  BinnedData big = random_matrix(500, {512, 12}, {0.1, 0.0}, 3);
  big.build_row_major_cache();
  EXPECT_EQ(big.row_major_cache.size(), 1000u);
  EXPECT_TRUE(big.row_major_cache_narrow.empty());
  EXPECT_TRUE(big.row_major_cache_high.empty());
  big.release_row_major_cache();
  EXPECT_FALSE(big.has_row_major_cache());
}

TEST(NodeHistograms, MissingIndexAbsentFallsBackToDenseSums) {
  // Without index ranges an eligible feature would read as all-missing in a walk.
  BinnedData b = random_matrix(2000, {10, 10, 10, 10}, {0.9, 0.9, 0.9, 0.9}, 4);
  b.non_missing_offsets.clear();
  b.non_missing_row_indices.clear();
  b.non_missing_bin_values.clear();
  const Grads g = random_grads(2000, 1);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  for (const bool flag : {false, true}) {
    const std::vector<std::uint32_t> rows = flag ? strided_rows(2000, 2, 0) : all_rows(2000);
    NodeHistogram hist = shaped(4, 10);
    EXPECT_EQ(plan_node_histograms(b, rows, features, hist, flag).sparse_eligible, 0u);
    build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, flag, hist);
    expect_matches_brute_force(b, g, rows, features, hist, flag ? "masked" : "full");
  }
}

TEST(NodeHistograms, FastPathChunksAtExactly16384Rows) {
  const std::vector<std::uint64_t> features = {0, 1};
  for (const std::size_t n : {std::size_t{16383}, std::size_t{16384}}) {
    BinnedData b = random_matrix(n, {5, 9}, {0.0, 0.0}, 2);
    b.build_row_major_cache();
    const Grads g = random_grads(n, 6);
    const std::vector<std::uint32_t> rows = all_rows(n);
    NodeHistogram hist = shaped(2, 9);
    const HistogramPlan plan = plan_node_histograms(b, rows, features, hist, false);
    ASSERT_TRUE(plan.fast_path);
    EXPECT_EQ(plan.chunked, n == 16384);
    build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, false, hist);
    // Expected: one walk in row order, or two 8,192-row chunks summed from zero and
    // added to the histogram in chunk order.
    const std::size_t chunk = n == 16384 ? 8192 : n;
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t s = 0; s < b.slot_count(i); ++s) {
        double want_g = 0.0, want_h = 0.0;
        for (std::size_t begin = 0; begin < n; begin += chunk) {
          double cg = 0.0, ch = 0.0;
          for (std::size_t r = begin; r < std::min(n, begin + chunk); ++r)
            if (b.bin_indices[i * n + r] == s) {
              cg += g.grad[r];
              ch += g.hess[r];
            }
          want_g += cg;
          want_h += ch;
        }
        EXPECT_EQ(hist.grad[i * 9 + s], want_g) << n << " f" << i << " s" << s;
        EXPECT_EQ(hist.hess[i * 9 + s], want_h) << n << " f" << i << " s" << s;
      }
    }
  }
}

TEST(NodeHistograms, WithoutTheCacheTheGeneralPathGivesTheSameSums) {
  const std::size_t n = 5000;
  BinnedData b = random_matrix(n, {6, 20, 3}, {0.0, 0.0, 0.0}, 9);
  const Grads g = random_grads(n, 2);
  const std::vector<std::uint32_t> rows = strided_rows(n, 2, 1);
  const std::vector<std::uint64_t> features = {2, 0, 1};
  NodeHistogram general = shaped(3, 20), fast = shaped(3, 20);
  build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, false, general);
  b.build_row_major_cache();
  ASSERT_TRUE(plan_node_histograms(b, rows, features, fast, false).fast_path);
  build_node_histograms_with_flag(b, g.grad, g.hess, rows, features, false, fast);
  // Below 16,384 rows both paths add each slot's rows in row order.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t s = 0; s < b.slot_count(features[i]); ++s) {
      EXPECT_EQ(general.grad[i * 20 + s], fast.grad[i * 20 + s]);
      EXPECT_EQ(general.hess[i * 20 + s], fast.hess[i * 20 + s]);
    }
}

TEST(NodeHistograms, ResultsAreBitIdenticalAcrossThreadCounts) {
  const std::size_t n = 60000;
  BinnedData dense = random_matrix(n, {64, 200, 17, 5, 31}, std::vector<double>(5, 0.0), 13);
  dense.build_row_major_cache();
  const BinnedData mixed = random_matrix(n, {64, 200, 17, 5, 31}, {0.1, 0.0, 0.9, 0.5, 0.0}, 14);
  const Grads g = random_grads(n, 4);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4};
  struct Road {
    const BinnedData* b = nullptr;
    std::vector<std::uint32_t> rows;
    bool flag = false;  // the sparse-blocks switch
  };
  const std::vector<Road> roads = {{.b = &dense, .rows = strided_rows(n, 1, 0)},
                                   {.b = &mixed, .rows = strided_rows(n, 3, 0)},
                                   {.b = &mixed, .rows = strided_rows(n, 3, 0), .flag = true}};
  for (const Road& road : roads) {
    std::vector<NodeHistogram> results;
    for (const std::size_t threads : {1, 3, 8}) {
      par::Pool pool(threads);
      NodeHistogram h = shaped(5, 200);
      pool.install([&] {
        build_node_histograms_with_flag(*road.b, g.grad, g.hess, road.rows, features, road.flag, h);
      });
      results.push_back(std::move(h));
    }
    for (std::size_t k = 1; k < results.size(); ++k) {
      EXPECT_EQ(0, std::memcmp(results[0].grad.data(), results[k].grad.data(),
                               results[0].grad.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(results[0].hess.data(), results[k].hess.data(),
                               results[0].hess.size() * sizeof(double)));
      EXPECT_EQ(results[0].missing_grad, results[k].missing_grad);
      EXPECT_EQ(results[0].missing_hess, results[k].missing_hess);
    }
  }
}

TEST(NodeHistograms, SiblingBySubtractionEqualsADirectBuild) {
  const std::size_t n = 8000;
  const BinnedData b = random_matrix(n, {16, 50, 4}, {0.2, 0.0, 0.6}, 31);
  const Grads g = random_grads(n, 12);
  const std::vector<std::uint64_t> features = {0, 1, 2};
  std::vector<std::uint32_t> left, right;
  for (std::uint32_t r = 0; r < n; ++r) (b.bin_indices[n + r] < 20 ? left : right).push_back(r);
  NodeHistogram parent = shaped(3, 50), child = shaped(3, 50), sibling = shaped(3, 50),
                direct = shaped(3, 50);
  build_node_histograms(b, g.grad, g.hess, all_rows(n), features, parent);
  build_node_histograms(b, g.grad, g.hess, left, features, child);
  build_node_histograms(b, g.grad, g.hess, right, features, direct);
  subtract_histograms(parent, child, sibling);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t s = 0; s < b.slot_count(features[i]); ++s) {
      EXPECT_NEAR(sibling.grad[i * 50 + s], direct.grad[i * 50 + s], 1e-9);
      EXPECT_NEAR(sibling.hess[i * 50 + s], direct.hess[i * 50 + s], 1e-9);
    }
    EXPECT_NEAR(sibling.missing_grad[i], direct.missing_grad[i], 1e-9);
    EXPECT_NEAR(sibling.missing_hess[i], direct.missing_hess[i], 1e-9);
  }
  // In place into the parent's buffer, as growers do; and a histogram minus itself.
  subtract_histograms(parent, child, parent);
  EXPECT_EQ(parent.grad, sibling.grad);
  subtract_histograms(parent, parent, parent);
  EXPECT_TRUE(std::all_of(parent.grad.begin(), parent.grad.end(), [](double v) { return v == 0.0; }));
  EXPECT_TRUE(std::all_of(parent.missing_hess.begin(), parent.missing_hess.end(),
                          [](double v) { return v == 0.0; }));
}

// A bin the derived sibling holds no row of is the parent's rows summed in one order
// less the same rows summed in another: exactly 0 after the subtraction, in the bins and
// the missing sums, so no search sees a bin of 1e-17 hessian as one that holds rows. A
// bin left with a row keeps it, even one of tiny hessian and a gradient that counts.
TEST(NodeHistograms, ABinTheSiblingDoesNotHoldIsExactlyEmpty) {
  NodeHistogram parent = shaped(1, 4), child = shaped(1, 4);
  // Slot 0: the same three rows in two orders (0.1 + 0.2 + 0.3 is not 0.3 + 0.2 + 0.1).
  parent.grad[0] = (0.1 + 0.2) + 0.3;
  parent.hess[0] = (0.7 + 1.1) + 0.3;
  child.grad[0] = (0.3 + 0.2) + 0.1;
  child.hess[0] = (0.3 + 1.1) + 0.7;
  ASSERT_NE(parent.grad[0] - child.grad[0], 0.0);
  // Slot 1: one row of hessian 1e-16 (a row classified with confidence) and gradient 1
  // stays with the sibling.
  parent.grad[1] = 2.0 + 1.0;
  parent.hess[1] = 0.25 + 1e-16;
  child.grad[1] = 2.0;
  child.hess[1] = 0.25;
  // Slot 2: an ordinary difference.
  parent.grad[2] = 1.5;
  parent.hess[2] = 3.0;
  child.grad[2] = 0.5;
  child.hess[2] = 1.0;
  parent.missing_grad[0] = (0.1 + 0.2) + 0.3;
  parent.missing_hess[0] = (0.1 + 0.7) + 0.3;
  child.missing_grad[0] = (0.3 + 0.2) + 0.1;
  child.missing_hess[0] = (0.3 + 0.7) + 0.1;
  NodeHistogram out = shaped(1, 4);
  subtract_histograms(parent, child, out);
  EXPECT_EQ(out.grad[0], 0.0);
  EXPECT_EQ(out.hess[0], 0.0);
  EXPECT_EQ(out.grad[1], 1.0);
  EXPECT_GT(out.hess[1], 0.0);
  EXPECT_EQ(out.grad[2], 1.0);
  EXPECT_EQ(out.hess[2], 2.0);
  EXPECT_EQ(out.missing_grad[0], 0.0);
  EXPECT_EQ(out.missing_hess[0], 0.0);
  // Each entry point of the subtraction gives the same.
  const BinnedData b = random_matrix(4, {4}, {0.0}, 1);
  const std::vector<std::uint64_t> features = {0};
  NodeHistogram listed = shaped(1, 4), entries = shaped(1, 4);
  subtract_histograms(parent, child, listed, b, features);
  subtract_histogram_entries(parent, child, entries, 0, 1);
  for (const NodeHistogram* got : {&listed, &entries}) {
    EXPECT_EQ(got->grad, out.grad);
    EXPECT_EQ(got->hess, out.hess);
    EXPECT_EQ(got->missing_grad, out.missing_grad);
    EXPECT_EQ(got->missing_hess, out.missing_hess);
  }
}

// A subtraction large enough to be shared out in ranges over the pool gives every slot
// and missing sum as one pass does, in place into the parent as well: 50 features of
// 256 bins (the ranges of a leaf-wise split), a wider one, and one too small to share.
TEST(NodeHistograms, SubtractionSharedOutGivesEverySlotOfOnePass) {
  for (const std::size_t list : {std::size_t{50}, std::size_t{160}, std::size_t{20}}) {
    const std::size_t stride = 256;
    NodeHistogram parent = shaped(list, stride), child = shaped(list, stride);
    Lcg rng(list);
    for (std::size_t j = 0; j < list * stride; ++j) {
      parent.grad[j] = rng.uniform() * 1e3 - 500.0;
      parent.hess[j] = rng.uniform() * 1e3;
      child.grad[j] = rng.uniform() * 1e3 - 500.0;
      child.hess[j] = rng.uniform() * 1e3;
    }
    for (std::size_t i = 0; i < list; ++i) {
      parent.missing_grad[i] = rng.uniform();
      parent.missing_hess[i] = rng.uniform();
      child.missing_grad[i] = rng.uniform();
      child.missing_hess[i] = rng.uniform();
    }
    NodeHistogram want = shaped(list, stride);
    for (std::size_t j = 0; j < list * stride; ++j) {
      want.grad[j] = parent.grad[j] - child.grad[j];
      want.hess[j] = parent.hess[j] - child.hess[j];
    }
    for (std::size_t i = 0; i < list; ++i) {
      want.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
      want.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
    }
    for (const std::size_t threads : {3, 8}) {
      par::Pool pool(threads);
      NodeHistogram out = shaped(list, stride), in_place = parent;
      pool.install([&] {
        subtract_histograms(parent, child, out);
        subtract_histograms(in_place, child, in_place);
      });
      for (const NodeHistogram* got : {&out, &in_place}) {
        EXPECT_EQ(got->grad, want.grad) << list << " entries, " << threads << " threads";
        EXPECT_EQ(got->hess, want.hess) << list << " entries, " << threads << " threads";
        EXPECT_EQ(got->missing_grad, want.missing_grad) << list << " entries";
        EXPECT_EQ(got->missing_hess, want.missing_hess) << list << " entries";
      }
    }
  }
}

// A node's build cut into ranges of list entries, each built on its own (as a level's
// build loop runs them), gives the whole build's sums bit for bit on every road of the
// fast path: row chunks, rows in order, missing slots, the ninth-bit plane, identity
// and reordered lists; a node with a sparse-index walk is never cut.
TEST(NodeHistograms, EntryRangesSumWhatTheWholeBuildSums) {
  const std::size_t n = 40000, n_features = 30;
  std::vector<std::size_t> bins(n_features);
  for (std::size_t f = 0; f < n_features; ++f) bins[f] = f % 3 == 0 ? 255 : f % 3 == 1 ? 12 : 300;
  std::vector<double> none(n_features, 0.0), some = none, sparse = none;
  some[4] = some[17] = 0.1;
  sparse[7] = 0.8;  // walked through the non-missing index
  std::vector<std::uint64_t> all(n_features), reordered;
  for (std::size_t f = 0; f < n_features; ++f) all[f] = f;
  for (std::size_t f = n_features; f-- > 0;)
    if (f % 4 != 2) reordered.push_back(f);
  struct Road {
    const char* name;
    const std::vector<double>& missing;
    const std::vector<std::uint64_t>& features;
    std::vector<std::uint32_t> rows;
    std::size_t cuts;  // what entry_blocks allows when asked for 5
  };
  const std::vector<Road> roads = {
      {"row chunks", none, all, all_rows(n), 5},
      {"row chunks, strided", none, all, strided_rows(n, 2, 1), 5},
      {"rows in order", none, all, strided_rows(n, 3, 0), 5},
      {"reordered list", none, reordered, strided_rows(n, 2, 0), 5},
      {"missing slots", some, all, all_rows(n), 5},
      {"missing slots, small node", some, reordered, strided_rows(n, 7, 3), 5},
      {"a sparse-index feature", sparse, all, strided_rows(n, 2, 0), 1},
  };
  const Grads g = random_grads(n, 29);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    BinnedData b = random_matrix(n, bins, road.missing, 37);
    b.build_row_major_cache();
    const std::size_t list = road.features.size();
    const HistogramBuilder builder = make_histogram_builder(b, g.grad, g.hess, road.features, 512);
    NodeHistogram whole = shaped(list, 512), cut = shaped(list, 512);
    par::Pool pool(4);
    pool.install([&] { builder.build(road.rows, whole); });
    const std::size_t m = builder.entry_blocks(road.rows, cut, 5);
    ASSERT_EQ(m, road.cuts);
    if (m == 1) continue;
    EXPECT_EQ(builder.entry_blocks(road.rows, cut, 100), list / 4);
    std::fill(cut.grad.begin(), cut.grad.end(), 7.0);
    std::fill(cut.missing_hess.begin(), cut.missing_hess.end(), 7.0);
    for (std::size_t j = m; j-- > 0;)  // any order: the ranges are disjoint
      builder.build_entries(road.rows, cut, j * list / m, (j + 1) * list / m);
    for (std::size_t i = 0; i < list; ++i) {
      const std::size_t slots = b.slot_count(road.features[i]);
      for (std::size_t k = 0; k < slots; ++k) {
        ASSERT_EQ(cut.grad[i * 512 + k], whole.grad[i * 512 + k]) << "entry " << i << " slot " << k;
        ASSERT_EQ(cut.hess[i * 512 + k], whole.hess[i * 512 + k]) << "entry " << i << " slot " << k;
      }
      EXPECT_EQ(cut.missing_grad[i], whole.missing_grad[i]) << "entry " << i;
      EXPECT_EQ(cut.missing_hess[i], whole.missing_hess[i]) << "entry " << i;
    }
    expect_matches_brute_force(b, g, road.rows, road.features, cut, road.name);
  }
}

// Subtraction of a range of entries: their slots and missing sums as the whole
// subtraction gives them, in place into the parent as well; the other entries untouched.
TEST(NodeHistograms, SubtractingARangeOfEntriesLeavesTheOthers) {
  const std::size_t n = 6000;
  const BinnedData b = random_matrix(n, {16, 50, 4, 9, 30}, {0.2, 0.0, 0.6, 0.0, 0.1}, 5);
  const Grads g = random_grads(n, 8);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4};
  NodeHistogram parent = shaped(5, 50), child = shaped(5, 50), whole = shaped(5, 50);
  build_node_histograms(b, g.grad, g.hess, all_rows(n), features, parent);
  build_node_histograms(b, g.grad, g.hess, strided_rows(n, 3, 1), features, child);
  subtract_histograms(parent, child, whole);
  for (const auto& [a, e] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {1, 3}, {4, 5}, {2, 2}}) {
    SCOPED_TRACE(testing::Message() << "entries " << a << " to " << e);
    NodeHistogram out = parent;
    subtract_histogram_entries(parent, child, out, a, e);
    NodeHistogram in_place = parent;
    subtract_histogram_entries(in_place, child, in_place, a, e);
    for (std::size_t i = 0; i < 5; ++i) {
      const NodeHistogram& want = i >= a && i < e ? whole : parent;
      for (std::size_t k = 0; k < 50; ++k) {
        ASSERT_EQ(out.grad[i * 50 + k], want.grad[i * 50 + k]) << "entry " << i;
        ASSERT_EQ(out.hess[i * 50 + k], want.hess[i * 50 + k]) << "entry " << i;
        ASSERT_EQ(in_place.grad[i * 50 + k], want.grad[i * 50 + k]) << "entry " << i;
      }
      EXPECT_EQ(out.missing_grad[i], want.missing_grad[i]) << "entry " << i;
      EXPECT_EQ(out.missing_hess[i], want.missing_hess[i]) << "entry " << i;
      EXPECT_EQ(in_place.missing_hess[i], want.missing_hess[i]) << "entry " << i;
    }
  }
  NodeHistogram out = parent;
  EXPECT_THROW(subtract_histogram_entries(parent, child, out, 3, 6), InternalError);
}

// Subtraction over the slots a build fills: each entry's slot-count slots and its
// missing sums as the whole subtraction gives them, the rest of each stride untouched
// (a stride set by one wide feature), on and off the pool, in place as well; the
// range form the same over its entries alone.
TEST(NodeHistograms, SubtractingTheFilledSlotsLeavesTheRestOfEachStride) {
  const std::size_t n = 6000, stride = 3000;
  const std::vector<std::size_t> slots = {16, 2999, 4, 256, 30};
  BinnedData b = random_matrix(n, slots, {0.2, 0.0, 0.6, 0.0, 0.1}, 9, {false, true});
  const Grads g = random_grads(n, 4);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4};
  ASSERT_EQ(b.slot_count(1), 2999u);
  // Recycled buffers: what the builds leave unwritten differs between the two.
  NodeHistogram parent = shaped(5, stride), child = shaped(5, stride), whole = shaped(5, stride);
  parent.grad.assign(5 * stride, 7.0);
  parent.hess.assign(5 * stride, 7.0);
  child.grad.assign(5 * stride, 3.0);
  child.hess.assign(5 * stride, 3.0);
  build_node_histograms(b, g.grad, g.hess, all_rows(n), features, parent);
  build_node_histograms(b, g.grad, g.hess, strided_rows(n, 3, 1), features, child);
  subtract_histograms(parent, child, whole);
  auto expect = [&](const NodeHistogram& got, std::size_t a, std::size_t e, const std::string& label) {
    for (std::size_t i = 0; i < 5; ++i) {
      const bool done = i >= a && i < e;
      for (std::size_t k = 0; k < stride; ++k) {
        const std::size_t j = i * stride + k;
        const NodeHistogram& want = done && k < b.slot_count(features[i]) ? whole : parent;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.grad[j]), std::bit_cast<std::uint64_t>(want.grad[j]))
            << label << " entry " << i << " slot " << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.hess[j]), std::bit_cast<std::uint64_t>(want.hess[j]))
            << label << " entry " << i << " slot " << k;
      }
      EXPECT_EQ(got.missing_grad[i], (done ? whole : parent).missing_grad[i]) << label;
      EXPECT_EQ(got.missing_hess[i], (done ? whole : parent).missing_hess[i]) << label;
    }
  };
  for (const std::size_t threads : {1, 3, 8}) {
    par::Pool pool(threads);
    const std::string label = std::to_string(threads) + " threads";
    NodeHistogram out = parent, in_place = parent;
    pool.install([&] {
      subtract_histograms(parent, child, out, b, features);
      subtract_histograms(in_place, child, in_place, b, features);
    });
    expect(out, 0, 5, label);
    expect(in_place, 0, 5, label + ", in place");
    for (const auto& [a, e] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {4, 5}, {2, 2}}) {
      NodeHistogram part = parent;
      pool.install([&] { subtract_histogram_entries(part, child, part, a, e, b, features); });
      expect(part, a, e, label + ", entries " + std::to_string(a) + " to " + std::to_string(e));
    }
  }
  NodeHistogram out = parent;
  EXPECT_THROW(subtract_histogram_entries(parent, child, out, 3, 6, b, features), InternalError);
}

TEST(NodeHistograms, PathThresholds) {
  const std::size_t n = 10000;
  // nnz 80% (never eligible) and 75% (eligible for nodes above 3,750 rows).
  std::vector<std::vector<std::uint16_t>> codes(2, std::vector<std::uint16_t>(n, 1));
  for (std::size_t r = 0; r < n; ++r) {
    if (r % 5 == 0) codes[0][r] = MISS;
    if (r % 4 == 0) codes[1][r] = MISS;
  }
  const BinnedData b = matrix_from_codes(codes, {3, 3});
  NodeHistogram hist = shaped(4, 3);
  const std::vector<std::uint64_t> f0 = {0}, f1 = {1};
  EXPECT_EQ(plan_node_histograms(b, all_rows(n), f0, hist, true).sparse_eligible, 0u);
  EXPECT_EQ(plan_node_histograms(b, all_rows(n), f1, hist, true).sparse_eligible, 1u);
  EXPECT_EQ(plan_node_histograms(b, strided_rows(n, 3, 0), f1, hist, true).sparse_eligible, 0u);

  const BinnedData wide = random_matrix(4096, {3, 3, 3, 3}, {0.1, 0.1, 0.1, 0.1}, 3);
  const std::vector<std::uint64_t> three = {0, 1, 2}, four = {0, 1, 2, 3};
  EXPECT_FALSE(plan_node_histograms(wide, all_rows(4096), three, hist, false).parallel_features);
  EXPECT_TRUE(plan_node_histograms(wide, all_rows(4096), four, hist, false).parallel_features);
  EXPECT_FALSE(plan_node_histograms(wide, all_rows(4095), four, hist, false).parallel_features);
}

TEST(NodeHistograms, BrokenInvariantsThrowInternalError) {
  const BinnedData b = random_matrix(100, {4, 4}, {0.0, 0.3}, 1);
  const Grads g = random_grads(100, 1);
  const std::vector<std::uint64_t> features = {0, 1};
  NodeHistogram small = shaped(1, 4), narrow = shaped(2, 3), ok = shaped(2, 4);
  const std::vector<std::uint32_t> bad_rows = {0, 5, 100};
  EXPECT_THROW(build_node_histograms(b, g.grad, g.hess, all_rows(100), features, small),
               InternalError);
  EXPECT_THROW(build_node_histograms(b, g.grad, g.hess, all_rows(100), features, narrow),
               InternalError);
  EXPECT_THROW(build_node_histograms(b, g.grad, g.hess, bad_rows, features, ok), InternalError);
  const std::vector<double> short_grad(50, 0.0);
  EXPECT_THROW(build_node_histograms(b, short_grad, g.hess, all_rows(100), features, ok),
               InternalError);
  EXPECT_THROW(sum_grad_hess(short_grad, g.hess, all_rows(100)), InternalError);
}

// A code past its histogram row in the row-major cache (here a ninth bit set on a
// byte that is not 0, so past the 257 slots of a 256-bin feature with missing
// values) is reported, never added out of bounds: in place on one thread (the walk
// of widened blocks) and over the gathered rows on four.
TEST(NodeHistograms, ACodePastItsRowIsReportedOnEveryWalk) {
  // Twelve features over 3,000 rows: enough work for four threads to take the list
  // in feature blocks over the gathered rows.
  const std::size_t n = 3000, width = 12;
  std::vector<std::size_t> bins(width);
  std::vector<double> missing(width);
  std::vector<std::uint64_t> features(width);
  for (std::size_t f = 0; f < width; ++f) {
    bins[f] = f % 2 == 0 ? 256 : 12;
    missing[f] = f % 2 == 0 ? 0.1 : 0.0;
    features[f] = f;
  }
  BinnedData b = random_matrix(n, bins, missing, 7);
  b.build_row_major_cache();
  ASSERT_EQ(b.row_major_cache_high.size(), n * b.high_words());
  const Grads g = random_grads(n, 8);
  const HistogramBuilder builder = make_histogram_builder(b, g.grad, g.hess, features, 256);
  ASSERT_TRUE(builder.layout.ninth_bit);
  for (const std::size_t r : {std::size_t{0}, n / 2, n - 1}) {
    BinnedData bad = b;
    // Row r of feature 2, given a byte above 0 and its ninth bit.
    bad.row_major_cache_narrow[r * width + 2] = 5;
    bad.row_major_cache_high[r * bad.high_words()] |= std::uint64_t{1} << 2;
    const HistogramBuilder broken = make_histogram_builder(bad, g.grad, g.hess, features, 256);
    for (const std::size_t threads : {1, 4}) {
      par::Pool pool(threads);
      NodeHistogram h = shaped(features.size(), 256);
      const std::vector<std::uint32_t> rows = all_rows(n);
      EXPECT_THROW(pool.install([&] { broken.build(rows, h); }), InternalError)
          << "row " << r << ", " << threads << " threads";
      NodeHistogram fine = shaped(features.size(), 256);
      EXPECT_NO_THROW(pool.install([&] { builder.build(rows, fine); }));
    }
  }
}

TEST(HistogramPool, RecyclesOnlyBuffersOfItsShape) {
  HistogramPool pool;
  pool.n_features = 2;
  pool.stride = 3;
  NodeHistogram h = pool.take();
  EXPECT_EQ(h.grad, std::vector<double>(6, 0.0));
  EXPECT_EQ(h.missing_hess, std::vector<double>(2, 0.0));
  h.grad[5] = 7.0;  // a stale value left by an earlier node
  const double* storage = h.grad.data();
  pool.give_back(std::move(h));
  ASSERT_EQ(pool.free.size(), 1u);
  NodeHistogram again = pool.take();
  EXPECT_EQ(again.grad.data(), storage);
  EXPECT_EQ(again.grad[5], 7.0);
  EXPECT_TRUE(pool.free.empty());

  NodeHistogram other;
  other.stride = 4;
  other.n_features = 2;
  pool.give_back(std::move(other));
  EXPECT_TRUE(pool.free.empty());
}

// Both sums of `got` bit for bit those of `want`.
void expect_same_bits(const GradHessSum& got, const GradHessSum& want, const std::string& where) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.grad), std::bit_cast<std::uint64_t>(want.grad))
      << where;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.hess), std::bit_cast<std::uint64_t>(want.hess))
      << where;
}

TEST(SumGradHess, FourPartialSumsThenTheTailInOrder) {
  // Values whose sum depends on the order of the additions.
  const std::vector<double> grad = {1e16, 1.0, -1e16, 1.0, 3.0, 1e-3, 5.0};
  const std::vector<double> hess = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5, 6, 1};  // row 1 twice
  double s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) s[i % 4] += grad[rows[i]];
  const double want = (s[0] + s[1]) + (s[2] + s[3]);
  const GradHessSum got = sum_grad_hess(grad, hess, rows);
  EXPECT_EQ(got.grad, want);
  EXPECT_EQ(got.hess, 30.0);
  const std::vector<std::uint32_t> odd = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(sum_grad_hess(grad, hess, odd).grad, (((1e16 + 1.0) + (-1e16 + 1.0)) + 3.0) + 1e-3);
  EXPECT_EQ(sum_grad_hess(grad, hess, {}).grad, 0.0);
}

// A list long enough that the lanes run as tasks: the same lanes, the same bits, on
// any thread count, and a row beyond the gradients still fails from a worker. Besides
// random rows, a list whose lanes read rows of very different sizes (lane 0 large, lane
// 2 its negative, lanes 1 and 3 small): the lanes' pairing then shows in the bits.
TEST(SumGradHess, LongListsKeepTheLanesOnAnyThreadCount) {
  const std::size_t n_rows = 50000, n = 200003;  // repeats, and a tail of three
  std::vector<double> grad(n_rows), hess(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    grad[r] = std::cos(double(r)) * (r % 5 == 0 ? 1e12 : 1.0);
    hess[r] = 1.0 + std::sin(double(r)) * 1e-3;
  }
  grad[0] = 3e15;
  grad[2] = -3e15;
  hess[0] = 7e15;
  hess[2] = -7e15;
  Lcg rng(5);
  std::vector<std::uint32_t> random_rows(n), by_lane(n);
  for (auto& r : random_rows) r = static_cast<std::uint32_t>(rng.below(n_rows));
  for (std::size_t i = 0; i < n; ++i)
    by_lane[i] = i % 4 == 0 ? 0u : i % 4 == 2 ? 2u : static_cast<std::uint32_t>(5 + rng.below(100));
  for (const auto* list : {&random_rows, &by_lane}) {
    const std::vector<std::uint32_t>& rows = *list;
    double g[4] = {0, 0, 0, 0}, h[4] = {0, 0, 0, 0};
    const std::size_t n4 = n / 4 * 4;
    for (std::size_t i = 0; i < n4; ++i) {
      g[i % 4] += grad[rows[i]];
      h[i % 4] += hess[rows[i]];
    }
    GradHessSum want{(g[0] + g[1]) + (g[2] + g[3]), (h[0] + h[1]) + (h[2] + h[3])};
    for (std::size_t i = n4; i < n; ++i) {
      want.grad += grad[rows[i]];
      want.hess += hess[rows[i]];
    }
    const std::string name = list == &by_lane ? "rows by lane" : "random rows";
    for (const std::size_t threads : {1, 3, 8}) {
      par::Pool pool(threads);
      expect_same_bits(pool.install([&] { return sum_grad_hess(grad, hess, rows); }), want,
                       name + ", " + std::to_string(threads) + " threads");
      std::vector<std::uint32_t> bad = rows;
      bad[n / 2 + 1] = static_cast<std::uint32_t>(n_rows);
      EXPECT_THROW(pool.install([&] { return sum_grad_hess(grad, hess, bad); }), InternalError)
          << name << ", " << threads << " threads";
    }
  }
}

// Rows 0, 1, ..., n - 1 without their list: the list's bits, short and long, with a
// tail or without, on any thread count; more rows than gradients fail.
TEST(SumGradHess, RowsInOrderGiveTheListsBits) {
  const std::size_t n_rows = 200003;
  std::vector<double> grad(n_rows), hess(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    grad[r] = std::cos(double(r)) * (r % 5 == 0 ? 1e12 : 1.0) + (r % 4 == 0 ? 3e15 : 0.0);
    hess[r] = 1.0 + std::sin(double(r)) * 1e-3 - (r % 4 == 2 ? 7e15 : 0.0);
  }
  for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{200000}, n_rows}) {
    std::vector<std::uint32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
    const GradHessSum want = sum_grad_hess(grad, hess, rows);
    for (const std::size_t threads : {1, 3, 8}) {
      par::Pool pool(threads);
      expect_same_bits(pool.install([&] { return sum_grad_hess_in_order(grad, hess, n); }), want,
                       std::to_string(n) + " rows, " + std::to_string(threads) + " threads");
    }
  }
  EXPECT_THROW(sum_grad_hess_in_order(grad, std::span<const double>(hess).first(10), 11),
               InternalError);
}

}  // namespace

namespace {

// A pool's buffers kept in the thread's reserve serve the next pool on the thread
// (shaped to it), and release_histogram_buffers frees them.
TEST(NodeHistograms, PoolBuffersOutliveTheirPoolOnTheThread) {
  release_histogram_buffers();
  const double* kept = nullptr;
  {
    HistogramPool first;
    first.n_features = 3;
    first.stride = 40;
    NodeHistogram h = first.take();
    kept = h.grad.data();
    first.give_back(std::move(h));
    first.keep_in_reserve();
    EXPECT_TRUE(first.free.empty());
  }
  HistogramPool next;
  next.n_features = 2;
  next.stride = 16;
  NodeHistogram again = next.take();
  EXPECT_EQ(again.grad.data(), kept);
  EXPECT_EQ(again.grad.size(), 32u);
  EXPECT_EQ(again.missing_grad.size(), 2u);
  EXPECT_EQ(again.stride, 16u);
  next.give_back(std::move(again));
  next.keep_in_reserve();
  release_histogram_buffers();
  HistogramPool last;
  last.n_features = 2;
  last.stride = 16;
  NodeHistogram fresh = last.take();
  EXPECT_EQ(fresh.grad, std::vector<double>(32, 0.0));  // a new buffer comes out zeroed
}

}  // namespace
