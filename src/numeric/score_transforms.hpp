// Rank and sign transforms of the per-row gradients used to grow a tree's structure.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolt {

// (gradients, hessians) after the transform named by `criterion` ("rank": centred
// tie-averaged ranks; "sign": +1 / -1 / 0 with a 1e-12 dead zone), hessians all 1.0.
// None for any other criterion or no gradients. The input is not changed.
std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_gradients(
    std::span<const double> grad, std::string_view criterion);

}  // namespace tarvolt
