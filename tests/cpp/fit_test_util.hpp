// Helpers shared by the fit, dataset and prediction suites.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace fit_test {

// Bit-for-bit equality of two float64 vectors (NaN equals NaN of the same bits).
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The message of the ValueError f throws, or "<no ValueError>".
template <class F>
std::string value_error_of(F&& f) {
  try {
    f();
  } catch (const tarvolt::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

}  // namespace fit_test
