// Plain records the model owns besides trees and bins: the vertical prior and
// the hash-map records of the categorical encodings.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tarvolt {

// Per-raw-feature additive start scores (logit scale for "binary").
struct VerticalPrior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;    // per raw feature, its bucket edges
  std::vector<std::vector<double>> effects;  // per raw feature, its bucket effects
};

// Category key (a value truncated toward zero to int64) -> one value. Iteration
// order is unspecified; no result may depend on it.
using CategoryValueMap = std::unordered_map<int64_t, double>;

// One entry of a fold-evidence table: the training rows with the key and their
// per-output target sums (residual tables hold one sum).
struct CfeEntry {
  double count = 0.0;
  std::vector<double> sums;
};

// Tuple key -> entry. Iteration order is unspecified; no result may depend on it.
using CfeTable = std::unordered_map<int64_t, CfeEntry>;

}  // namespace tarvolt
