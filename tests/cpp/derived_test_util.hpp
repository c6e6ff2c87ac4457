// Fixtures for the derived-feature suites: environment switches set for one scope,
// seeded column sets, and the search's inputs built from them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "derived/ltso_search.hpp"

namespace derived_test {

// Sets (or, with nullptr, unsets) an environment variable and restores it on exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Uniform draws in [lo, hi) and standard normal draws from one seeded engine.
struct Draws {
  std::mt19937_64 engine;
  explicit Draws(std::uint64_t seed) : engine(seed) {}
  double uniform(double lo = 0.0, double hi = 1.0) {
    return lo + (hi - lo) * static_cast<double>(engine() >> 11) * 0x1.0p-53;
  }
  double normal() {
    const double u = uniform(1e-12, 1.0), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

// One column set: `width` columns of `n` values uniform in [0.5, 3).
inline std::vector<std::vector<double>> uniform_columns(Draws& d, std::size_t n, std::size_t width) {
  std::vector<std::vector<double>> cols(width, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t f = 0; f < width; ++f) cols[f][r] = d.uniform(0.5, 3.0);
  return cols;
}

inline void centre(std::vector<double>& y) {
  double s = 0.0;
  for (double v : y) s += v;
  for (double& v : y) v -= s / static_cast<double>(y.size());
}

// Training and evaluation columns with a residual of f(columns) plus noise.
struct SearchData {
  std::vector<std::vector<double>> train, eval;
  std::vector<double> train_residual, eval_residual;
  std::vector<std::uint64_t> numeric, categorical;

  tarvolt::LtsoInputs inputs(bool honest = true) const {
    tarvolt::LtsoInputs in;
    in.columns = train;
    in.numeric = numeric;
    in.categorical = categorical;
    in.residual = train_residual;
    if (honest) {
      in.eval_columns = std::span<const std::vector<double>>(eval);
      in.eval_residual = std::span<const double>(eval_residual);
    }
    return in;
  }
};

template <class F>
SearchData make_search_data(std::uint64_t seed, std::size_t n, std::size_t width, double noise, F&& f) {
  Draws d(seed);
  SearchData s;
  s.train = uniform_columns(d, n, width);
  s.eval = uniform_columns(d, n / 2, width);
  const auto target = [&](const std::vector<std::vector<double>>& cols, std::size_t r) {
    std::vector<double> row(cols.size());
    for (std::size_t c = 0; c < cols.size(); ++c) row[c] = cols[c][r];
    return f(row) + noise * d.normal();
  };
  for (std::size_t r = 0; r < n; ++r) s.train_residual.push_back(target(s.train, r));
  for (std::size_t r = 0; r < n / 2; ++r) s.eval_residual.push_back(target(s.eval, r));
  centre(s.train_residual);
  centre(s.eval_residual);
  for (std::size_t c = 0; c < width; ++c) s.numeric.push_back(c);
  return s;
}

}  // namespace derived_test
