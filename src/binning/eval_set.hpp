// The binned evaluation set the trainers validate on.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvolt {

// Evaluation rows binned with the training edges. Starting scores are not part of
// it: they travel beside it.
struct EvalSet {
  std::vector<std::uint16_t> codes;  // feature-major: f * n_rows + r, MISSING_BIN when missing
  std::vector<double> y;
  std::vector<double> x_raw;         // row-major raw rows; may be empty
  std::uint64_t n_rows = 0;
  std::vector<std::uint16_t> cat_codes;  // lookup-bucket codes, feature-major
};

}  // namespace tarvolt
