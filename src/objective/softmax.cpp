// Softmax probabilities, class gradients and the multiclass validation log-loss.
#include "objective/softmax.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "objective/class_labels.hpp"
#include "objective/metrics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Turns row-major score matrices into class probabilities, turns those into the gradient and
// hessian of one class per call, and separately scores margins with a mean log-loss. The gradient
// pass reads probabilities its caller has already filled, while the log-loss starts from margins
// and needs no probabilities. Each pass hands row ranges to a shared block runner, and a block
// writes only the output slots of its own rows, so blocks need no locking.
constexpr double HESSIAN_FLOOR = 1e-16;
constexpr std::size_t CLASS_ROW_BLOCK = 1024;

template <class Body>
void for_row_blocks(std::size_t n, std::size_t block, Body&& body) {
  par::parallel_for_from(n, CLASS_ROWS_PARALLEL_FROM, block, std::forward<Body>(body));
}

void softmax_rows_tempered(const double* scores, double* probs, std::size_t n_rows,
                           std::size_t k, double inv_t) {
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* s = scores + r * k;
    double* p = probs + r * k;
    // Subtracting the row maximum makes the largest exponent 0 at a positive temperature, so large
    // scores cannot overflow exp. With scores 1 and 3 and inv_t 0.5 the terms are exp(-1) = 0.368
    // and 1, giving 0.269 and 0.731. A NaN score is skipped here but still enters the sum, which
    // turns the whole row NaN.
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c)
      if (!std::isnan(s[c]) && s[c] > mx) mx = s[c];
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      p[c] = std::exp((s[c] - mx) * inv_t);
      sum += p[c];
    }
    for (std::size_t c = 0; c < k; ++c) p[c] /= sum;
  }
}

}  // namespace

bool is_plain_temperature(double temperature) { return std::fabs(temperature + (-1.0)) < 1e-9; }

void class_probabilities(std::span<const double> scores, std::span<double> probs,
                         std::size_t n_rows, std::size_t k, double temperature) {
  if (n_rows == 0 || k == 0) return;
  // Dividing the size by k avoids a rows x k product that could wrap; the early return above keeps
  // k nonzero.
  TV_CHECK(scores.size() / k >= n_rows && probs.size() / k >= n_rows,
           "probability buffers shorter than rows x classes");
  for_row_blocks(n_rows, SOFTMAX_BLOCK_ROWS,
                 [&](std::size_t b, std::size_t e) { class_probability_rows(scores, probs, b, e, k, temperature); });
}

void class_probability_rows(std::span<const double> scores, std::span<double> probs, std::size_t first_row,
                            std::size_t end_row, std::size_t k, double temperature) {
  if (end_row <= first_row || k == 0) return;
  TV_CHECK(scores.size() / k >= end_row && probs.size() / k >= end_row,
           "probability buffers shorter than rows x classes");
  const std::size_t b = first_row, len = end_row - first_row;
  if (is_plain_temperature(temperature))
    softmax_rows(scores.subspan(b * k, len * k), probs.subspan(b * k, len * k), len, k);
  else
    softmax_rows_tempered(scores.data() + b * k, probs.data() + b * k, len, k, 1.0 / temperature);
}

void class_gradients(std::span<const double> probs, std::span<const double> labels,
                     std::size_t k, std::size_t cls, const ClassTargetRule& rule,
                     std::span<double> grad, std::span<double> hess) {
  const std::size_t n = grad.size();
  TV_CHECK(cls < k && hess.size() >= n && labels.size() >= n && probs.size() / k >= n,
           "class gradient buffers shorter than the rows");
  // A weight list of another length is ignored without an error, leaving every row at weight 1.
  const bool weighted = rule.class_weights.size() == k;
  const bool smooth = rule.label_smooth > 0.0;
  const double spread = smooth ? rule.label_smooth / static_cast<double>(k) : 0.0;
  for_row_blocks(n, CLASS_ROW_BLOCK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint64_t c = label_to_class(labels[r]);
      // The c < k test must come before the lookup. A label beyond the classes also matches no
      // cls, so its unsmoothed target is 0 in every class.
      const double w = weighted && c < k ? rule.class_weights[static_cast<std::size_t>(c)] : 1.0;
      double t = c == cls ? 1.0 : 0.0;
      // With label_smooth 0.1 and k = 4, spread is 0.025: the row's own class gets 0.925 and the
      // other three 0.025, still summing to 1.
      if (smooth) t = (1.0 - rule.label_smooth) * t + spread;
      const double p = probs[r * k + cls];
      grad[r] = w * (p - t);
      const double h = w * p * (1.0 - p);
      // The floor scales with the weight, as the weight scales the rest: a fixed floor
      // binds on confidently fitted rows of the lighter of two fits whose weights differ
      // by a factor, and their hessians then differ by more than that factor.
      const double floor = w > 0.0 ? w * HESSIAN_FLOOR : HESSIAN_FLOOR;
      // A NaN h fails the comparison and takes the floor, while the gradient stays NaN.
      hess[r] = h > floor ? h : floor;
    }
  });
}

double multiclass_log_loss(std::span<const double> margins, std::span<const double> labels,
                           std::size_t n, std::size_t k) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  TV_CHECK(k > 0 && labels.size() >= n && margins.size() / k >= n,
           "log-loss inputs shorter than rows x classes");
  std::vector<double> row_loss(n);
  for_row_blocks(n, CLASS_ROW_BLOCK, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const double* m = margins.data() + r * k;
      const std::uint64_t c = label_to_class(labels[r]);
      // Must precede the read of m[c] below, which would otherwise run past the row.
      TV_CHECK(c < k, "evaluation label beyond the class count");
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < k; ++j)
        if (!std::isnan(m[j]) && m[j] > mx) mx = m[j];
      double z = 0.0;
      for (std::size_t j = 0; j < k; ++j) z += std::exp(m[j] - mx);
      // Equals -ln of the class probability without forming it, so a class 1000 behind the maximum
      // costs about 1000 rather than infinity. Margins 0 and 2 with class 0 give ln(1.135) + 2 =
      // 2.127.
      row_loss[r] = std::log(z) - (m[static_cast<std::size_t>(c)] - mx);
    }
  });
  double sum = 0.0;
  for (const double v : row_loss) sum += v;
  return sum / static_cast<double>(n);
}

}  // namespace tarvolt
