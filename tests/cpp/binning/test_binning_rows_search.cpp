// Row-major coding of many new rows (lockstep searches, bucketed edge index) against
// the one-value coding of the feature-major path, over edge lists of every shape the
// index must handle or refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binning/binned_data.hpp"
#include "platform/parallel.hpp"

namespace {

using tarvolt::bin_rows_column_major;
using tarvolt::bin_rows_row_major;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The position of a list in edge_lists() becomes its feature column in x.
struct EdgeList {
  std::string name;
  std::vector<double> edges;
  bool categorical = false;
  bool other_rows = false;  // unkept categories take the other-categories code
};

std::vector<EdgeList> edge_lists() {
  std::vector<EdgeList> lists;
  // Keeps edge(0) to edge(m - 1) in call order without sorting or checking them, so a generator
  // can produce lists that break ascending order.
  auto make = [&](std::string name, std::size_t m, auto&& edge, bool categorical = false,
                  bool other_rows = false) {
    EdgeList l{std::move(name), {}, categorical, other_rows};
    for (std::size_t j = 0; j < m; ++j) l.edges.push_back(edge(j));
    lists.push_back(std::move(l));
  };
  make("uniform", 255, [](std::size_t j) { return double(j) / 254.0; });
  make("exponential", 255, [](std::size_t j) { return std::exp(double(j) / 8.0) - 40.0; });
  // Integer division gives runs of seven equal edges, so both paths must agree on which of them
  // supplies the code.
  make("runs_of_equal_edges", 200, [](std::size_t j) { return double(j / 7) * 0.5; });
  // 119 edges lie within 0 to 0.118 and the last at 1e300, so equal-width buckets over the whole
  // span would put nearly all edges in one.
  make("one_far_outlier", 120, [](std::size_t j) { return j == 119 ? 1e300 : double(j) * 1e-3; });
  make("tiny_span", 64, [](std::size_t j) { return 1.0 + double(j) * 1e-15; });
  // The span is 63 times the smallest subnormal, so 1 divided by it overflows to infinity.
  make("subnormal_span", 64, [](std::size_t j) { return double(j) * 5e-324; });
  make("negative", 255, [](std::size_t j) { return -1e6 + double(j) * 3.5e3; });
  make("sixteen_edges", 16, [](std::size_t j) { return double(j) * double(j); });
  make("fifteen_edges", 15, [](std::size_t j) { return double(j) * double(j); });
  // The edges are finite, from -1.7e308 to about 1.67e308, but last minus first overflows to
  // infinity.
  make("huge_values", 100, [](std::size_t j) { return -1.7e308 + double(j) * 3.4e306; });
  // Edge lists a model file may hold: the index must leave them to the plain search.
  make("unsorted", 100, [](std::size_t j) { return double((j * 37) % 100); });
  // The NaN sits in the middle while the ends are 0 and 39, so a look at the ends alone does not
  // reveal it.
  make("with_nan", 40, [](std::size_t j) { return j == 20 ? NaN : double(j); });
  make("with_infinity", 40, [](std::size_t j) { return j == 39 ? INF : double(j); });
  make("categories", 300, [](std::size_t j) { return double(j * 3) - 100.0; }, true);
  make("categories_few", 5, [](std::size_t j) { return double(j * 2); }, true);
  // Same values as "categories", but an unkept value codes as 300, the number of kept values,
  // instead of missing.
  make("categories_other_rows", 300, [](std::size_t j) { return double(j * 3) - 100.0; }, true, true);
  make("categories_few_other_rows", 5, [](std::size_t j) { return double(j * 2); }, true, true);
  make("empty", 0, [](std::size_t) { return 0.0; });
  return lists;
}

// Values that probe each edge list: random values across and beyond its range, the
// edges themselves and their neighbours, signed zeros, infinities and NaN.
double probe(const std::vector<double>& e, std::mt19937_64& rng) {
  // Of eight kinds, one gives special values, two an edge, one each neighbour, and the other three
  // a value from the padded range.
  const std::size_t kind = rng() % 8;
  if (e.empty() || kind == 0) {
    const double specials[] = {0.0, -0.0, INF, -INF, NaN, 1e308, -1e308, 5e-324};
    return specials[rng() % 8];
  }
  const double edge = e[rng() % e.size()];
  switch (kind) {
    case 1:
    case 2:
      return edge;
    case 3:
      // The closest value that must leave the edge's bin: with edges 1, 3, 5 the value 3 has code
      // 1 and the next double above it code 2.
      return std::nextafter(edge, INF);
    case 4:
      return std::nextafter(edge, -INF);
    default: {
      double lo = e.front(), hi = e.back();
      // The distribution needs ordered bounds with a finite difference. The negated test also
      // catches NaN bounds; the second catches an infinite last edge or an overflowing span.
      if (!(lo < hi) || !std::isfinite(hi - lo)) return std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
      // Edges from 0 to 1 give values from -0.1 to 1.1, so values beyond both ends are drawn too.
      const double pad = (hi - lo) * 0.1;
      return std::uniform_real_distribution<double>(lo - pad, hi + pad)(rng);
    }
  }
}

TEST(BinRowsSearch, RowMajorCodesEqualOneValueCoding) {
  const std::vector<EdgeList> lists = edge_lists();
  const std::size_t width = lists.size();
  std::vector<std::vector<double>> edges;
  std::vector<bool> categorical, other;
  for (const EdgeList& l : lists) {
    edges.push_back(l.edges);
    categorical.push_back(l.categorical);
    other.push_back(l.other_rows);
  }
  std::mt19937_64 rng(42);
  // Calls above and below the row count at which the edge index is built.
  for (const std::size_t n : {std::size_t{300}, std::size_t{5000}}) {
    std::vector<double> x(n * width);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t f = 0; f < width; ++f) x[r * width + f] = probe(edges[f], rng);
    const std::vector<std::uint16_t> rows = bin_rows_row_major(x, n, width, edges, categorical, other);
    const std::vector<std::uint16_t> cols = bin_rows_column_major(x, n, width, edges, categorical, other);
    ASSERT_EQ(rows.size(), cols.size());
    // The layouts differ: feature f of row r is at r * width + f in rows but at f * n + r in cols.
    for (std::size_t f = 0; f < width; ++f) {
      SCOPED_TRACE(lists[f].name + ", " + std::to_string(n) + " rows");
      for (std::size_t r = 0; r < n; ++r)
        ASSERT_EQ(rows[r * width + f], cols[f * n + r]) << "row " << r << " value " << x[r * width + f];
    }
  }
}

TEST(BinRowsSearch, ThreadCountDoesNotChangeCodes) {
  const std::vector<EdgeList> lists = edge_lists();
  std::vector<std::vector<double>> edges;
  std::vector<bool> categorical, other;
  for (const EdgeList& l : lists) {
    edges.push_back(l.edges);
    categorical.push_back(l.categorical);
    other.push_back(l.other_rows);
  }
  const std::size_t n = 7000, width = lists.size();
  std::mt19937_64 rng(7);
  std::vector<double> x(n * width);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t f = 0; f < width; ++f) x[r * width + f] = probe(edges[f], rng);
  tarvolt::par::Pool one(1), many(8);
  // Both calls read the same inputs, so only the pool size differs.
  EXPECT_EQ(one.install([&] { return bin_rows_row_major(x, n, width, edges, categorical, other); }),
            many.install([&] { return bin_rows_row_major(x, n, width, edges, categorical, other); }));
}

}  // namespace
