// Evidence formulas and column assembly of the categorical fold evidence, shared by
// the fit (out-of-fold statistics) and the replay (full-table statistics), so the two
// give the same columns in the same order.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "encode/cfe.hpp"
#include "encode/cfe_detail.hpp"
#include "encode/keys.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// The aggregates divide a sum over N tuples by N^0.723: between a mean and a sum.
constexpr double AGGREGATE_EXPONENT = 0.723;

// The divisor sits between 1 (a plain sum) and n (a mean): with 4 tuples it is about 2.72, so four
// evidences of 0.5 give 0.73. Zero tuples count as one, which keeps the divisor at 1 instead of 0.
double aggregate_scale(std::size_t n) {
  return std::pow(static_cast<double>(std::max<std::size_t>(n, 1)), AGGREGATE_EXPONENT);
}

// Running maximum that skips NaN; a maximum that stays non-finite is written as 0.
struct RunningMax {
  // Comparing with NaN is false, so NaN never replaces v. With no usable value v stays at minus
  // infinity, which value() turns into 0, as it does plus infinity.
  double v = -std::numeric_limits<double>::infinity();
  void add(double x) {
    if (x > v) v = x;
  }
  double value() const { return std::isfinite(v) ? v : 0.0; }
};

}  // namespace

namespace cfe_detail {

double logit(double z) {
  // The clamp keeps both the ratio and its logarithm finite at z = 0 and z = 1, bounding the
  // result to about -13.8 to 13.8. A NaN passes through both comparisons and comes out as NaN.
  const double c = std::min(std::max(z, EVIDENCE_PROB_LO), EVIDENCE_PROB_HI);
  return std::log(c / (1.0 - c));
}

double clip_bound(std::size_t tuple_size) {
  // Wider tuples have rarer keys, whose logit distances are noisier.
  return tuple_size <= 1 ? 3.605 : tuple_size == 2 ? 2.699 : 2.02;
}

EvidenceConsts evidence_consts(double t, std::size_t tuple_size, CfeMode mode) {
  // The values are matched to the fields of EvidenceConsts by position, so reordering those fields
  // means reordering this list.
  return EvidenceConsts{t, 1.32 * t, 16.0 * t, clip_bound(tuple_size), mode};
}

CfeTupleColumns zero_tuple_columns(std::size_t tuple_size, std::size_t k, std::size_t n_rows,
                                   CfeWanted wanted) {
  CfeTupleColumns out;
  out.size = tuple_size;
  out.n_outputs = k;
  // Values are stored row by row: output j of row i is at i * k + j, the index used by
  // write_row_evidence and assemble_cfe_columns.
  out.evidence.assign(n_rows * k, 0.0);
  if (wanted.dual) out.dual_evidence.assign(n_rows * k, 0.0);
  if (wanted.counts) out.counts.assign(n_rows, 0.0);
  return out;
}

void write_row_evidence(CfeTupleColumns& out, std::size_t i, double n, const double* s,
                        std::span<const double> prior, const EvidenceConsts& c, CfeWanted wanted) {
  const std::size_t k = static_cast<std::size_t>(out.n_outputs);
  // In the fit, n is a key's total less its own fold's part and can be 0, which gives a count
  // column value of log(1) = 0.
  if (wanted.counts) out.counts[i] = std::log(1.0 + std::max(n, 0.0));
  for (std::size_t j = 0; j < k; ++j) {
    double dual = 0.0;
    // Raw-mode example with t = 10, prior 0.2, n = 10 and s = 6: the smoothed mean is (2 + 6) / 20
    // = 0.4, its shift 0.2, and the evidence 0.2 * 10 / (13.2 + 10), about 0.086. With n = 0 the
    // result is 0, provided t is positive.
    out.evidence[i * k + j] = evidence(n, s[j], prior[j], c, dual);
    if (wanted.dual) out.dual_evidence[i * k + j] = dual;
  }
}

}  // namespace cfe_detail

CfeMode cfe_mode_of(TaskKind task) {
  return task == TaskKind::binary || task == TaskKind::multiclass ? CfeMode::logit : CfeMode::raw;
}

// The floor keeps denominators such as t + n above 0 when a key has no rows left outside a fold. A
// NaN fails the comparison and also becomes 1e-6.
double cfe_prior_weight(double cfe_smooth) { return cfe_smooth > 1e-6 ? cfe_smooth : 1e-6; }

CfeWanted cfe_wanted(const CfeLayout& layout) {
  // Only single-output layouts emit per-tuple columns.
  return CfeWanted{layout.k == 1 && layout.dual_prior, layout.k == 1 && layout.counter};
}

CfeTupleColumns encode_cfe_tuple_columns(std::span<const std::uint64_t> tuple,
                                         const CfeTable& table, std::span<const double> x,
                                         std::size_t n_rows, std::size_t n_cols, std::size_t k,
                                         std::span<const double> prior, double t, CfeMode mode,
                                         CfeWanted wanted) {
  TV_CHECK(!tuple.empty(), "fold evidence: stored tuple without features");
  // write_row_evidence indexes the prior and the sums without checks of its own, so their lengths
  // are verified here and at each table entry.
  TV_CHECK(prior.size() >= k, "fold evidence: prior shorter than the output count");
  const std::vector<std::int64_t> keys = hash_cfe_tuple_keys(x, n_rows, n_cols, tuple);
  const cfe_detail::EvidenceConsts c = cfe_detail::evidence_consts(t, tuple.size(), mode);
  CfeTupleColumns out = cfe_detail::zero_tuple_columns(tuple.size(), k, n_rows, wanted);
  for (std::size_t i = 0; i < n_rows; ++i) {
    poll_cancel_at_row(i);
    // The row keeps the zeros from zero_tuple_columns, as a skipped row does in the fit.
    if (keys[i] == MISSING_TUPLE_KEY) continue;
    const auto it = table.find(keys[i]);
    if (it == table.end()) continue;  // a combination never seen in training
    // These are totals over all folds. A training row replayed here therefore generally gets
    // another value than its out-of-fold column from fit_cfe_tuple_columns.
    const CfeEntry& e = it->second;
    TV_CHECK(e.sums.size() >= k, "fold evidence: table entry with fewer sums than outputs");
    cfe_detail::write_row_evidence(out, i, e.count, e.sums.data(), prior, c, wanted);
  }
  return out;
}

// With a single output the buffers inside `tuples` are moved into the result, so callers must not
// read those columns afterwards.
std::vector<std::vector<double>> assemble_cfe_columns(std::vector<CfeTupleColumns>& tuples,
                                                      const CfeLayout& layout) {
  const std::size_t n = layout.n_rows;
  const std::size_t k = layout.k;
  TV_CHECK(layout.prior.size() >= k, "fold evidence: prior shorter than the output count");
  for (const CfeTupleColumns& tc : tuples)
    TV_CHECK(tc.evidence.size() >= n * k, "fold evidence: tuple column shorter than the rows");
  std::vector<std::vector<double>> out;
  if (k >= 2) {
    const double scale = aggregate_scale(tuples.size());
    for (std::size_t j = 0; j < k; ++j) {
      const double base = cfe_detail::logit(layout.prior[j]);
      std::vector<double> agg(n), top(layout.aggmax ? n : 0);
      for (std::size_t i = 0; i < n; ++i) {
        poll_cancel_at_row(i);
        double sum = 0.0;
        RunningMax mx;
        for (const CfeTupleColumns& tc : tuples) {
          sum += tc.evidence[i * k + j];
          mx.add(tc.evidence[i * k + j]);
        }
        // Evidence measures a deviation from the prior, so the prior's logit is added once, after
        // scaling. The maximum below is left without it.
        agg[i] = sum / scale + base;
        if (layout.aggmax) top[i] = mx.value();
      }
      out.push_back(std::move(agg));
      if (layout.aggmax) out.push_back(std::move(top));
    }
    return out;
  }
  // Single output: per-tuple columns, the total, then per order class (singles,
  // pairs, triples and quads together) its sum and maximum.
  const double base = layout.mode == CfeMode::raw ? layout.prior[0] : cfe_detail::logit(layout.prior[0]);
  // order_class returns 1 to 3, so slot 0 of these arrays stays unused.
  std::array<std::size_t, 4> n_class{};
  for (const CfeTupleColumns& tc : tuples) ++n_class[cfe_detail::order_class(tc.size)];
  std::vector<double> total(n);
  std::array<std::vector<double>, 4> class_sum, class_max;
  for (std::size_t o = 1; o <= 3; ++o)
    if (n_class[o] > 0) {
      class_sum[o].assign(n, 0.0);
      if (layout.aggmax) class_max[o].assign(n, 0.0);
    }
  const double total_scale = aggregate_scale(tuples.size());
  std::array<double, 4> class_scale{};
  // Each class is scaled by its own tuple count: two singles and one pair divide by about 1.65 and
  // 1, while the total divides by 3^0.723, about 2.21.
  for (std::size_t o = 1; o <= 3; ++o) class_scale[o] = aggregate_scale(n_class[o]);
  for (std::size_t i = 0; i < n; ++i) {
    poll_cancel_at_row(i);
    double all = 0.0;
    std::array<double, 4> sum{};
    std::array<RunningMax, 4> mx{};
    for (const CfeTupleColumns& tc : tuples) {
      const std::size_t o = cfe_detail::order_class(tc.size);
      const double v = tc.evidence[i];
      all += v;
      sum[o] += v;
      mx[o].add(v);
    }
    total[i] = all / total_scale + base;
    for (std::size_t o = 1; o <= 3; ++o) {
      if (n_class[o] == 0) continue;
      class_sum[o][i] = sum[o] / class_scale[o] + base;
      if (layout.aggmax) class_max[o][i] = mx[o].value();
    }
  }
  // The moves have to follow the row loop above, which still reads every evidence buffer.
  for (CfeTupleColumns& tc : tuples) {
    out.push_back(std::move(tc.evidence));
    if (layout.dual_prior) {
      TV_CHECK(tc.dual_evidence.size() >= n, "fold evidence: dual column missing");
      out.push_back(std::move(tc.dual_evidence));
    }
    if (layout.counter) {
      TV_CHECK(tc.counts.size() >= n, "fold evidence: count column missing");
      out.push_back(std::move(tc.counts));
    }
  }
  // For one single and one pair with dual, count and maximum columns enabled, the order is three
  // columns per tuple, the total, then sum and maximum for each of the two classes: 11 columns.
  out.push_back(std::move(total));
  for (std::size_t o = 1; o <= 3; ++o) {
    if (n_class[o] == 0) continue;
    out.push_back(std::move(class_sum[o]));
    if (layout.aggmax) out.push_back(std::move(class_max[o]));
  }
  return out;
}

}  // namespace tarvolt
