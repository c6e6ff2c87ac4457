// transform_gradients: centred ranks or signs of the gradients.
#include "numeric/score_transforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace tarvolt {
namespace {

// Replaces gradients by centred ranks or by signs, so that only their order or direction counts.
// Ranks come from sorting row indices, giving each run of near-equal gradients its mean rank, and
// writing the results back in row order.
std::vector<double> centred_ranks(std::span<const double> g) {
  const std::size_t n = g.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN gradients go last; equal gradients keep row order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool an = std::isnan(g[a]), bn = std::isnan(g[b]);
    if (an != bn) return bn;
    return !an && g[a] < g[b];
  });
  std::vector<double> out(n);
  const double centre = (static_cast<double>(n) + 1.0) / 2.0;
  for (std::size_t s = 0; s < n;) {
    const double first = g[order[s]];
    // The equality test joins equal infinities, whose difference is NaN. A NaN gradient fails both
    // tests and so forms a group of its own.
    std::size_t end = s + 1;
    // Each gradient is compared with the group's first, not with its neighbour.
    while (end < n && (g[order[end]] == first || std::fabs(g[order[end]] - first) < 1e-12)) ++end;
    // For gradients 3, 1, 1, 5 the two ones have s = 0 and end = 2, hence rank 1.5, and centre 2.5
    // makes it -1.
    const double rank = static_cast<double>(s + end - 1) / 2.0 + 1.0;
    for (std::size_t j = s; j < end; ++j) out[order[j]] = rank - centre;
    s = end;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_gradients(
    std::span<const double> grad, std::string_view criterion) {
  if (grad.empty()) return std::nullopt;
  std::vector<double> out;
  if (criterion == "rank") {
    out = centred_ranks(grad);
  } else if (criterion == "sign") {
    // A NaN gradient fails both comparisons and becomes 0.0.
    out.resize(grad.size());
    for (std::size_t i = 0; i < grad.size(); ++i)
      out[i] = grad[i] > 1e-12 ? 1.0 : (grad[i] < -1e-12 ? -1.0 : 0.0);
  } else {
    return std::nullopt;
  }
  return std::make_pair(std::move(out), std::vector<double>(grad.size(), 1.0));
}

}  // namespace tarvolt
