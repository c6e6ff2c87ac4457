// The per-key evidence formula of the categorical fold evidence, shared by its fit
// and its replay; internal to src/encode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "encode/cfe.hpp"

namespace tarvolt::cfe_detail {

inline constexpr double EVIDENCE_PROB_LO = 1e-6;
inline constexpr double EVIDENCE_PROB_HI = 0.999999;

// ln(z' / (1 - z')) with z' = z clamped to [1e-6, 0.999999].
double logit(double z);

// Clip of a logit-mode evidence by tuple size: 3.605, 2.699, then 2.02.
double clip_bound(std::size_t tuple_size);

// Order class of a tuple: 1 singles, 2 pairs, 3 triples and quads.
inline std::size_t order_class(std::uint64_t size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), 3));
}

struct EvidenceConsts {
  double t = 0.0;    // prior weight
  double t1 = 0.0;   // 1.32 t: shrinkage of the evidence toward 0 for rare keys
  double t16 = 0.0;  // 16 t: the dual prior
  double clip = 0.0;
  CfeMode mode = CfeMode::raw;
};
EvidenceConsts evidence_consts(double t, std::size_t tuple_size, CfeMode mode);

// Distance of the smoothed mean m from the prior p: m - p, or in logit mode the
// clipped logit difference.
inline double shift(double m, double p, const EvidenceConsts& c) {
  if (c.mode == CfeMode::raw) return m - p;
  return std::min(std::max(logit(m) - logit(p), -c.clip), c.clip);
}

// Evidence of a key with n rows and target sum s against prior p; the dual-prior
// evidence is written to `dual`. The same operands in fit and replay give the same
// bits.
inline double evidence(double n, double s, double p, const EvidenceConsts& c, double& dual) {
  const double m1 = (c.t * p + s) / (c.t + n);
  const double m16 = (s + c.t16 * p) / (c.t16 + n);
  dual = shift(m16, p, c) * n / (c.t16 + n);
  return shift(m1, p, c) * n / (c.t1 + n);
}

// Columns of a tuple of this size with every row at 0 (rows whose key is missing or
// unseen keep that); unwanted optional columns stay empty.
CfeTupleColumns zero_tuple_columns(std::size_t tuple_size, std::size_t k, std::size_t n_rows,
                                   CfeWanted wanted);

// Row i of `out` for a key with n rows and per-output target sums s[0..k): its count
// and, per output, its evidence and (when wanted) its dual-prior evidence.
void write_row_evidence(CfeTupleColumns& out, std::size_t i, double n, const double* s,
                        std::span<const double> prior, const EvidenceConsts& c, CfeWanted wanted);

}  // namespace tarvolt::cfe_detail
