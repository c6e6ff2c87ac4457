// Each row's weight in the loss the loop fits.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace tarvolt {

struct TarvoltModel;

// Row r's weight in the loss the loop fitted: its usable sample weight (1 past the end of
// `sample_weight`), times on "binary" its class weight (by y[r] > 0.5). Empty when every
// row weighs 1 (no sample weights, and no class weight other than 1).
std::vector<double> loss_row_weights(const TarvoltModel& m, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight);

}  // namespace tarvolt
