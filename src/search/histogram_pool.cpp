// Node histogram buffers and arithmetic: the pool and each thread's reserve of
// buffers, parent-minus-sibling subtraction, gathers and the node's gradient sums.
#include "search/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/cpu_features.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram_kernels.hpp"

namespace tarvolt {

namespace {

// A subtraction of at least this many slots (two 64 KiB arrays) is shared out in
// ranges of the chunk size; a smaller one costs less than the hand-off. Leaf-wise
// trees subtract once a split, between two builds the workers wait for: 50 features
// of 256 bins took 28 us on one thread.
constexpr std::size_t SUBTRACT_PARALLEL_SLOTS = 8192;
constexpr std::size_t SUBTRACT_CHUNK_SLOTS = 4096;
// From this many rows a node's gradient lanes and hessian lanes run as two tasks.
constexpr std::size_t SUM_LANES_PARALLEL_ROWS = std::size_t{1} << 16;

// Largest share of the operands a difference may hold and still be their rounding: the
// sums of one set of rows in two orders differ by at most about (rows x 2^-53) of their
// magnitude, far below this for any count of rows a node holds.
constexpr double RESIDUE_SHARE = 0x1p-30;

// out = parent - child over [0, n) of each array; out may be the parent itself (the
// growers subtract in place). A bin the derived child holds no row of is the parent's
// sum less the same rows summed in another order, which rounding leaves a few ulps off
// 0: such a difference is 0, so the child's searches see the bin empty whatever order
// the sums took (a cut at a bin left with 1e-17 of hessian would be scored, and weights
// one ulp off would move the fit). A row that is there keeps its share: its hessian or
// its gradient is more than the operands' rounding.
// Written so the compiler keeps it packed: no branch (the two tests joined by a bitwise
// and, a select rather than a jump), and ivdep because each slot is read before it is
// written, so in place is safe (the runtime overlap test would otherwise send every
// in-place subtraction down the scalar loop). Scalar, the test in every slot made the
// subtraction 3.5x the plain difference, a quarter of a small depth-10 fit.
[[gnu::always_inline]] inline void subtract_slots_body(const double* pg, const double* ph,
                                                       const double* cg, const double* ch,
                                                       double* og, double* oh, std::size_t n) {
#pragma GCC ivdep
  for (std::size_t j = 0; j < n; ++j) {
    const double a = pg[j], b = ph[j], c = cg[j], d = ch[j];
    const double g = a - c, h = b - d;
    const bool residue = (std::fabs(h) <= RESIDUE_SHARE * (std::fabs(b) + std::fabs(d))) &
                         (std::fabs(g) <= RESIDUE_SHARE * (std::fabs(a) + std::fabs(c)));
    og[j] = residue ? 0.0 : g;
    oh[j] = residue ? 0.0 : h;
  }
}

// Four slots a step where the processor has AVX2: the same operations (no fused
// multiply-add), so the same bits as the two-wide loop.
__attribute__((target("avx2"))) void subtract_slots_avx2(const double* pg, const double* ph,
                                                         const double* cg, const double* ch,
                                                         double* og, double* oh, std::size_t n) {
  subtract_slots_body(pg, ph, cg, ch, og, oh, n);
}

void subtract_slots(const double* pg, const double* ph, const double* cg, const double* ch,
                    double* og, double* oh, std::size_t n) {
  if (cpu_has_avx2())
    subtract_slots_avx2(pg, ph, cg, ch, og, oh, n);
  else
    subtract_slots_body(pg, ph, cg, ch, og, oh, n);
}

// out = parent - child over the first slots(i) slots of each list entry i in [a, e)
// and their missing sums; on the pool (in ranges of the stride-wide positions) when
// shared_out. Slot by slot, so the split into ranges leaves every difference as it is.
template <class Slots>
void subtract_entry_slots(const NodeHistogram& parent, const NodeHistogram& child,
                          NodeHistogram& out, std::size_t a, std::size_t e, Slots&& slots,
                          bool shared_out) {
  const std::size_t stride = static_cast<std::size_t>(parent.stride), n = e * stride;
  TV_CHECK(a <= e && parent.grad.size() >= n && parent.hess.size() >= n &&
               child.grad.size() >= n && child.hess.size() >= n && out.grad.size() >= n &&
               out.hess.size() >= n && parent.missing_grad.size() >= e &&
               parent.missing_hess.size() >= e && child.missing_grad.size() >= e &&
               child.missing_hess.size() >= e && out.missing_grad.size() >= e &&
               out.missing_hess.size() >= e,
           "histogram entries beyond the buffers");
  auto body = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo / stride; i < e && i * stride < hi; ++i) {
      const std::size_t used = slots(i);
      TV_CHECK(used <= stride, "a feature's slots beyond the histogram's stride");
      const std::size_t to = std::min(hi, i * stride + used);
      const std::size_t from = std::max(lo, i * stride);
      if (from < to)
        subtract_slots(parent.grad.data() + from, parent.hess.data() + from, child.grad.data() + from,
                       child.hess.data() + from, out.grad.data() + from, out.hess.data() + from,
                       to - from);
    }
  };
  if (shared_out)
    par::parallel_for(n - a * stride, SUBTRACT_CHUNK_SLOTS,
                      [&](std::size_t lo, std::size_t hi) { body(a * stride + lo, a * stride + hi); });
  else
    body(a * stride, n);
  if (a < e)
    subtract_slots(parent.missing_grad.data() + a, parent.missing_hess.data() + a,
                   child.missing_grad.data() + a, child.missing_hess.data() + a,
                   out.missing_grad.data() + a, out.missing_hess.data() + a, e - a);
}

}  // namespace

FeatureHistogram NodeHistogram::feature_row(std::size_t i) const {
  const std::size_t s = static_cast<std::size_t>(stride);
  TV_CHECK((i + 1) * s <= grad.size() && (i + 1) * s <= hess.size() && i < missing_grad.size() &&
               i < missing_hess.size(),
           "histogram row outside the node histogram");
  return {std::span<const double>(grad.data() + i * s, s),
          std::span<const double>(hess.data() + i * s, s), missing_grad[i], missing_hess[i]};
}

namespace {

// Most buffers a thread keeps in reserve between grower calls.
constexpr std::size_t RESERVE_MAX_BUFFERS = 512;

struct HistogramReserve {
  std::vector<NodeHistogram> buffers;
};

std::vector<NodeHistogram>& thread_reserve() { return par::thread_scratch<HistogramReserve>().buffers; }

}  // namespace

void HistogramPool::keep_in_reserve() {
  std::vector<NodeHistogram>& reserve = thread_reserve();
  for (NodeHistogram& h : free) {
    if (reserve.size() >= RESERVE_MAX_BUFFERS) break;
    reserve.push_back(std::move(h));
  }
  free.clear();
}

void release_histogram_buffers() {
  if (HistogramReserve* r = par::existing_thread_scratch<HistogramReserve>()) std::vector<NodeHistogram>().swap(r->buffers);
}

NodeHistogram HistogramPool::take() {
  const std::size_t len = static_cast<std::size_t>(n_features * stride);
  NodeHistogram h;
  std::vector<NodeHistogram>& reserve = thread_reserve();
  if (!free.empty()) {
    h = std::move(free.back());
    free.pop_back();
  } else if (!reserve.empty()) {
    h = std::move(reserve.back());
    reserve.pop_back();
  }
  // A fresh buffer grows from empty, so it comes out zeroed.
  h.grad.resize(len, 0.0);
  h.hess.resize(len, 0.0);
  h.missing_grad.resize(static_cast<std::size_t>(n_features), 0.0);
  h.missing_hess.resize(static_cast<std::size_t>(n_features), 0.0);
  h.stride = stride;
  h.n_features = n_features;
  return h;
}

void HistogramPool::give_back(NodeHistogram&& hist) {
  if (hist.stride == stride && hist.n_features == n_features) free.push_back(std::move(hist));
}

void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out) {
  TV_CHECK(child.grad.size() >= parent.grad.size() && child.hess.size() >= parent.grad.size() &&
               parent.hess.size() >= parent.grad.size() &&
               child.missing_grad.size() >= parent.missing_grad.size() &&
               child.missing_hess.size() >= parent.missing_grad.size() &&
               parent.missing_hess.size() >= parent.missing_grad.size(),
           "histograms of different shapes");
  const std::size_t n = parent.grad.size(), nm = parent.missing_grad.size();
  if (out.grad.size() < n) out.grad.resize(n);
  if (out.hess.size() < n) out.hess.resize(n);
  if (out.missing_grad.size() < nm) out.missing_grad.resize(nm);
  if (out.missing_hess.size() < nm) out.missing_hess.resize(nm);
  // Slot by slot, so the split into ranges leaves every difference as it is.
  par::parallel_for_from(n, SUBTRACT_PARALLEL_SLOTS, SUBTRACT_CHUNK_SLOTS,
                         [&](std::size_t a, std::size_t e) {
                           subtract_slots(parent.grad.data() + a, parent.hess.data() + a,
                                          child.grad.data() + a, child.hess.data() + a,
                                          out.grad.data() + a, out.hess.data() + a, e - a);
                         });
  subtract_slots(parent.missing_grad.data(), parent.missing_hess.data(), child.missing_grad.data(),
                 child.missing_hess.data(), out.missing_grad.data(), out.missing_hess.data(), nm);
  out.stride = parent.stride;
  out.n_features = parent.n_features;
}

void subtract_histogram_entries(const NodeHistogram& parent, const NodeHistogram& child,
                                NodeHistogram& out, std::size_t a, std::size_t e) {
  const std::size_t stride = static_cast<std::size_t>(parent.stride);
  subtract_entry_slots(parent, child, out, a, e, [stride](std::size_t) { return stride; }, false);
}

void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out, const BinnedData& binned,
                         std::span<const std::uint64_t> features) {
  const std::size_t list = features.size();
  const auto slots = [&](std::size_t i) { return binned.slot_count(features[i]); };
  std::size_t used = 0;
  for (std::size_t i = 0; i < list; ++i) used += slots(i);
  subtract_entry_slots(parent, child, out, 0, list, slots, used >= SUBTRACT_PARALLEL_SLOTS);
  out.stride = parent.stride;
  out.n_features = parent.n_features;
}

void subtract_histogram_entries(const NodeHistogram& parent, const NodeHistogram& child,
                                NodeHistogram& out, std::size_t a, std::size_t e,
                                const BinnedData& binned, std::span<const std::uint64_t> features) {
  TV_CHECK(e <= features.size(), "histogram entries beyond the feature list");
  subtract_entry_slots(parent, child, out, a, e,
                       [&](std::size_t i) { return binned.slot_count(features[i]); }, false);
}

void gather_in_list_order(std::span<const double> values, std::span<const std::uint32_t> rows,
                          std::vector<double>& out) {
  const std::size_t limit = values.size();
  par::assign_written(out, rows.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= limit) [[unlikely]] hist_kernels::fail_row();
      out[i] = values[r];
    }
  });
}

namespace {

// Lane k sums positions k, k + 4, k + 8, ... in order, then the lanes pair up and the
// last positions follow one by one; row_at(i) is the row at position i, every row
// below `limit`. On a long list the gradients' four lanes and the hessians' run as two
// tasks, each reading one array once: each lane's additions, and so every bit of the
// result, stay the same.
template <class RowAt>
GradHessSum sum_in_lanes(std::span<const double> grad, std::span<const double> hess,
                         std::size_t n, std::size_t limit, RowAt&& row_at) {
  const std::size_t n4 = n / 4 * 4;
  double g[4] = {0.0, 0.0, 0.0, 0.0}, h[4] = {0.0, 0.0, 0.0, 0.0};
  auto lanes = [&](const double* v, double* out) {
    double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    for (std::size_t i = 0; i < n4; i += 4) {
      const std::uint32_t r0 = row_at(i), r1 = row_at(i + 1), r2 = row_at(i + 2),
                          r3 = row_at(i + 3);
      if ((r0 >= limit) | (r1 >= limit) | (r2 >= limit) | (r3 >= limit)) [[unlikely]]
        hist_kernels::fail_row();
      l0 += v[r0];
      l1 += v[r1];
      l2 += v[r2];
      l3 += v[r3];
    }
    out[0] = l0;
    out[1] = l1;
    out[2] = l2;
    out[3] = l3;
  };
  if (n4 >= SUM_LANES_PARALLEL_ROWS && !par::in_parallel_region() &&
      par::current_num_threads() > 1) {
    par::run_chunks(2, [&](std::size_t k) {
      if (k == 0)
        lanes(grad.data(), g);
      else
        lanes(hess.data(), h);
    });
  } else {
    for (std::size_t i = 0; i < n4; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t r = row_at(i + k);
        if (r >= limit) [[unlikely]] hist_kernels::fail_row();
        g[k] += grad[r];
        h[k] += hess[r];
      }
    }
  }
  GradHessSum out{(g[0] + g[1]) + (g[2] + g[3]), (h[0] + h[1]) + (h[2] + h[3])};
  for (std::size_t i = n4; i < n; ++i) {
    const std::uint32_t r = row_at(i);
    if (r >= limit) [[unlikely]] hist_kernels::fail_row();
    out.grad += grad[r];
    out.hess += hess[r];
  }
  return out;
}

}  // namespace

GradHessSum sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> rows) {
  const std::size_t limit = std::min(grad.size(), hess.size());
  return sum_in_lanes(grad, hess, rows.size(), limit, [&rows](std::size_t i) { return rows[i]; });
}

GradHessSum sum_grad_hess_in_order(std::span<const double> grad, std::span<const double> hess,
                                   std::size_t n) {
  const std::size_t limit = std::min(grad.size(), hess.size());
  if (n > limit) hist_kernels::fail_row();
  // The list's reads of row ids are left out: the row is the position.
  return sum_in_lanes(grad, hess, n, limit,
                      [](std::size_t i) { return static_cast<std::uint32_t>(i); });
}

}  // namespace tarvolt
