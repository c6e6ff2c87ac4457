// Node histograms through the row-major code cache: per-thread scratch, the walks
// over one- and two-byte codes (gathered or in place), chunk arrays accumulated in
// batches and merged in chunk order, and the feature blocks handed to the workers.
#include "search/histogram_fast_path.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "numeric/saturating.hpp"
#include "platform/cache_info.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/histogram_kernels.hpp"

namespace tarvolt {

namespace {

// Chunk arrays of the fast path live at most this many bytes at a time: chunks are
// accumulated in batches and each batch is merged before the next starts.
constexpr std::size_t CHUNK_BATCH_BYTES = std::size_t{64} << 20;
// Slots per task when merging a batch of chunk arrays.
constexpr std::size_t MERGE_BLOCK_SLOTS = 1024;
// Chunks per thread in one batch: enough that a slow chunk rarely holds up a batch
// and that few batches (each ends in a merge every thread waits for) make a node.
constexpr std::size_t CHUNKS_PER_THREAD = 8;
// A chunk walks a list whose slots outgrow half the core's second-level cache in
// passes over its rows of at most this many entries each: the slots one pass updates
// stay nearer the core, and the rows, read again by the next pass, are still in the
// cache. About a fifth faster on wide lists (500 columns) on a Xeon of 1 MiB; on an
// EPYC of 512 KiB passes of 50 took 1.03 and of 100 1.11 of the time of 25. A list
// that fits goes in as few passes as the walk's table of first slots covers
// (hist_kernels::MAX_BASE_ENTRIES entries a pass): a longer pass falls back to the
// walk's slot arithmetic: 50 columns in one such pass took 1.58 times the
// instructions of two passes of 25, in one pass through the table 0.96 times.
constexpr std::size_t PASS_MAX_ENTRIES = 25;
// With several passes the rows go a block at a time (pass_block_rows), every pass
// over a block before the next, so the next pass finds the rows in the core's
// second-level cache: 4,096 rows of 50 one-byte codes on a core of 1 MiB, 2,048 on
// one of 512 KiB, where 4,096 doubled the second-level misses of a scattered node's
// walk.
constexpr std::size_t PASS_BLOCK_MIN_ROWS = 512;
constexpr std::size_t PASS_BLOCK_MAX_ROWS = 8192;
// Fast-path nodes below this many (rows x list entries) stay on the calling thread:
// handing feature blocks to the workers would cost more than it saves.
constexpr std::size_t FEATURE_BLOCK_MIN_WORK = 32768;
// A block over at least this many rows per slot of its stride goes through an
// interleaved array; a block over fewer is summed straight into the histogram.
constexpr std::size_t INTERLEAVE_ROWS_PER_SLOT = 4;
// Rows per task when gathering a node's rows: gathered nodes are often a few
// thousand rows, which larger tasks would leave to fewer tasks than threads. And the
// most bytes of codes gathered for one node, beyond which the blocks walk the rows in
// place. Every thread that builds a node keeps its gathered rows for the next, so
// this bounds what each holds.
constexpr std::size_t GATHER_ROWS_PER_TASK = 512;
constexpr std::size_t GATHER_MAX_BYTES = std::size_t{4} << 20;

// Scratch of the fast path, kept per thread across calls so that steady-state
// building allocates nothing and touches no fresh pages. The thread that builds a
// node owns `batch` (chunk arrays of one batch, at most CHUNK_BATCH_BYTES) and the
// gathered rows; `block` holds the partial sums of whichever task runs on a thread.
struct FastPathScratch {
  std::vector<double> batch;
  std::vector<double> block;
  std::vector<std::uint16_t> gathered_codes;
  std::vector<std::uint8_t> gathered_narrow_codes;
  std::vector<double> gathered_grad;
  std::vector<double> gathered_hess;
  std::vector<std::uint32_t> positions;  // 0, 1, 2, ...: the gathered rows in order
  // A block of rows widened from one-byte codes with ninth bits.
  std::vector<std::uint16_t> widened_codes;
  std::vector<double> widened_grad;
  std::vector<double> widened_hess;
};

FastPathScratch& thread_scratch() { return par::thread_scratch<FastPathScratch>(); }

template <class T>
T* scratch_of(std::vector<T>& buf, std::size_t len) {
  if (buf.size() < len) buf.resize(len);
  return buf.data();
}

// positions of the calling thread, at least n of them.
const std::uint32_t* positions_of(FastPathScratch& scratch, std::size_t n) {
  if (scratch.positions.size() < n) {
    const std::size_t old = scratch.positions.size();
    scratch.positions.resize(n);
    for (std::size_t k = old; k < n; ++k) scratch.positions[k] = static_cast<std::uint32_t>(k);
  }
  return scratch.positions.data();
}

// Rows a block of widened codes holds: their two-byte codes stay in the first- or
// second-level cache between widening and the walk.
constexpr std::size_t WIDEN_BLOCK_ROWS = 512;
// How far ahead widening asks for rows: it runs through them much faster than a walk.
constexpr std::size_t WIDEN_PREFETCH_ROWS = 32;

// Gathered codes of the calling thread, in the walk's code width.
template <class Code>
std::vector<Code>& gathered_codes_of(FastPathScratch& scratch) {
  if constexpr (sizeof(Code) == 1)
    return scratch.gathered_narrow_codes;
  else
    return scratch.gathered_codes;
}

// A row-major code matrix walked for one node: the matrix's cache (one- or two-byte
// codes), or the node's rows gathered from it. kIdentity: list entry i reads column
// i (the list is 0, 1, ..., or the rows are gathered), so no indirection. kNinth:
// one-byte codes with the cache's ninth-bit plane; gathering widens them to two bytes.
template <class Code, bool kIdentity, bool kNinth = false>
struct RowMajorWalk {
  using CodeType = Code;
  using GatheredCode = std::conditional_t<kNinth, std::uint16_t, Code>;
  static constexpr bool identity = kIdentity;
  static constexpr bool ninth_bit = kNinth;

  const BinnedData& b;
  std::span<const std::uint64_t> features;  // the list; slot counts come from here
  const Code* cache;
  std::size_t n_cols;
  std::size_t stride;          // of the node histogram
  const double* grad;
  const double* hess;
  std::size_t row_limit;
  // Missing values are summed in the slot past each feature's bins, so chunk arrays
  // hold one slot per entry more than the histogram's stride, and the list is always
  // summed through them.
  bool missing_slots = false;
  // Histogram row of list entry i; nullptr: row i.
  const std::size_t* hist_rows = nullptr;
  hist_kernels::NinthBits ninth{};

  // Adds rows [rows, rows + n) for list entries [a, e) into slots starting at entry
  // a: interleaved (grad, hess) pairs in g, chunk_stride slots per entry
  // (kInterleaved), else g and h apart at the histogram's stride.
  template <bool kInterleaved>
  void walk(std::size_t a, std::size_t e, const std::uint32_t* rows, std::size_t n, double* g,
            double* h) const {
    if constexpr (kNinth) {
      walk_widened<kInterleaved>(a, e, rows, n, g, h);
    } else {
      // An identity list's block starts at its own first column.
      const Code* codes = kIdentity ? cache + a : cache;
      hist_kernels::accumulate_row_major<kIdentity, kInterleaved>(
          codes, n_cols, features.data() + a, e - a, kInterleaved ? chunk_stride() : stride,
          grad, hess, rows, n, row_limit, g, h);
    }
  }

  // Codes of list entries [a, e) of one row with their ninth bits, written to dst;
  // unless `exact`, up to 15 entries past e - a are written too.
  void widen_row(std::uint32_t r, std::size_t a, std::size_t e, std::uint16_t* dst,
                 bool exact) const {
    const std::uint8_t* src = cache + static_cast<std::size_t>(r) * n_cols;
    const std::uint64_t* hw = ninth.bits + static_cast<std::size_t>(r) * ninth.words;
    if constexpr (kIdentity) {
      for (std::size_t i0 = a; i0 < e; i0 += 64) {
        const std::size_t len = std::min<std::size_t>(64, e - i0);
        hist_kernels::widen_ninth(src + i0, hist_kernels::ninth_bits_of(hw, i0, len), len,
                                  static_cast<std::size_t>(ninth.end - (src + i0)),
                                  exact ? len : len + 64, dst + i0 - a);
      }
    } else {
      for (std::size_t i = a; i < e; ++i) {
        const std::size_t col = static_cast<std::size_t>(features[i]);
        dst[i - a] = static_cast<std::uint16_t>(src[col] | ((hw[col / 64] >> (col % 64)) & 1) << 8);
      }
    }
  }

  // The walk over one-byte codes with ninth bits: a block of rows at a time, their
  // codes widened into two-byte scratch first and walked there with their gradients,
  // in row order. A bit test per code inside the walk costs more than the histogram
  // update itself; widening a block at once costs little.
  template <bool kInterleaved>
  void walk_widened(std::size_t a, std::size_t e, const std::uint32_t* rows, std::size_t n,
                    double* g, double* h) const;

  std::size_t chunk_stride() const { return missing_slots ? stride + 1 : stride; }
  // Bytes a walk reads for one listed row: its cache row (whole lines of it, near
  // enough), ninth bits, gradient, hessian and row id.
  std::size_t row_bytes() const {
    return n_cols * sizeof(Code) + (kNinth ? ninth.words * sizeof(std::uint64_t) : 0) +
           2 * sizeof(double) + sizeof(std::uint32_t);
  }
  std::size_t hist_row(std::size_t i) const { return hist_rows ? hist_rows[i] : i; }
  // Slots of list entry i that a code can reach; the rest of its stride is never read.
  std::size_t used_slots(std::size_t i) const {
    return b.slot_count(static_cast<std::size_t>(features[i]));
  }
  // Entry i's missing values are summed in slot used_slots(i) of a chunk array.
  bool has_missing_slot(std::size_t i) const {
    return missing_slots && b.may_have_missing(static_cast<std::size_t>(features[i]));
  }
};

// The walk over one widened block, kept out of line: inlined into the widening loop
// it runs short of registers and reloads its invariants at every update.
template <bool kInterleaved>
[[gnu::noinline]] void walk_widened_block(const std::uint16_t* codes, std::size_t len,
                                          std::size_t stride, const double* grad,
                                          const double* hess, const std::uint32_t* positions,
                                          std::size_t m, double* g, double* h) {
  hist_kernels::accumulate_row_major<true, kInterleaved, std::uint16_t, false>(
      codes, len, nullptr, len, stride, grad, hess, positions, m, m, g, h);
}

template <class Code, bool kIdentity, bool kNinth>
template <bool kInterleaved>
void RowMajorWalk<Code, kIdentity, kNinth>::walk_widened(std::size_t a, std::size_t e,
                                                         const std::uint32_t* rows, std::size_t n,
                                                         double* g, double* h) const {
  FastPathScratch& scratch = thread_scratch();
  const std::size_t len = e - a;
  const std::size_t block = std::min(n, WIDEN_BLOCK_ROWS);
  std::uint16_t* codes = scratch_of(scratch.widened_codes, block * len + 64);
  double* gb = scratch_of(scratch.widened_grad, block);
  double* hb = scratch_of(scratch.widened_hess, block);
  const std::uint32_t* positions = positions_of(scratch, block);
  const std::size_t lo = kIdentity ? a : 0, hi = kIdentity ? e - 1 : n_cols - 1;
  for (std::size_t k0 = 0; k0 < n; k0 += block) {
    const std::size_t m = std::min(block, n - k0);
    for (std::size_t k = 0; k < m; ++k) {
      if (k0 + k + WIDEN_PREFETCH_ROWS < n) {
        const std::uint32_t ahead = rows[k0 + k + WIDEN_PREFETCH_ROWS];
        hist_kernels::prefetch_row(cache, n_cols, lo, hi, grad, hess, ahead, row_limit);
        if (ahead < row_limit)
          __builtin_prefetch(ninth.bits + static_cast<std::size_t>(ahead) * ninth.words);
      }
      const std::uint32_t r = rows[k0 + k];
      if (r >= row_limit) [[unlikely]] hist_kernels::fail_row();
      widen_row(r, a, e, codes + k * len, false);
      gb[k] = grad[r];
      hb[k] = hess[r];
    }
    walk_widened_block<kInterleaved>(codes, len, kInterleaved ? chunk_stride() : stride, gb, hb,
                                     positions, m, g, h);
  }
}

// Clears the slots of list entry i that a code can reach, in histogram row `row`; the
// rest of the row is never read (a wide feature makes the stride many times most
// entries' slots).
template <class Walk>
void zero_entry_slots(const Walk& w, NodeHistogram& hist, std::size_t row, std::size_t i) {
  const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(row * w.stride);
  const std::ptrdiff_t to = from + static_cast<std::ptrdiff_t>(w.used_slots(i));
  std::fill(hist.grad.begin() + from, hist.grad.begin() + to, 0.0);
  std::fill(hist.hess.begin() + from, hist.hess.begin() + to, 0.0);
}

// The same for entries [a, e) in rows [a, e).
template <class Walk>
void zero_entries(const Walk& w, NodeHistogram& hist, std::size_t a, std::size_t e) {
  for (std::size_t i = a; i < e; ++i) zero_entry_slots(w, hist, i, i);
}

// Zeroes the histogram slots of list entries [a, e) that chunk sums are then added
// into, their missing sums too when the list has missing slots.
template <class Walk>
void zero_chunk_targets(const Walk& w, std::size_t a, std::size_t e, NodeHistogram& hist) {
  for (std::size_t i = a; i < e; ++i) {
    const std::size_t row = w.hist_row(i);
    zero_entry_slots(w, hist, row, i);
    if (w.missing_slots) {
      hist.missing_grad[row] = 0.0;
      hist.missing_hess[row] = 0.0;
    }
  }
}

// One chunk of the fast path for list entries [a, e): its rows summed from zero into
// an array of interleaved (grad, hess) pairs, (e - a) x stride slots, in passes over
// parts of the list (each slot still adds its rows in order). Only the reachable
// slots are zeroed; the others are neither written nor merged.
template <class Walk>
void accumulate_histogram_chunk(const Walk& w, std::size_t a, std::size_t e,
                                const std::uint32_t* rows, std::size_t n, double* gh) {
  const std::size_t cs = w.chunk_stride();
  for (std::size_t i = a; i < e; ++i) {
    double* row = gh + 2 * (i - a) * cs;
    std::fill(row, row + 2 * (w.used_slots(i) + (w.has_missing_slot(i) ? 1 : 0)), 0.0);
  }
  const std::size_t passes = walk_pass_count(cache_sizes().l2, e - a, 2 * sizeof(double) * cs);
  // With several passes the rows go a block at a time, all passes over one block
  // before the next, so the second pass finds them in the cache. Each slot still adds
  // its rows in row order into the same sum.
  const std::size_t block =
      passes > 1 ? pass_block_rows(cache_sizes().l2, w.row_bytes(),
                                   2 * sizeof(double) * cs * ((e - a + passes - 1) / passes))
                 : std::max<std::size_t>(n, 1);
  for (std::size_t b = 0; b < n; b += block) {
    const std::size_t len = std::min(block, n - b);
    for (std::size_t p = 0; p < passes; ++p) {
      const std::size_t pa = a + p * (e - a) / passes, pe = a + (p + 1) * (e - a) / passes;
      w.template walk<true>(pa, pe, rows + b, len, gh + 2 * (pa - a) * cs, nullptr);
    }
  }
}

// Adds (kAssign: copies) an interleaved array of entries [a, e) into the histogram,
// missing sums included.
template <bool kAssign, class Walk>
void merge_chunk(const Walk& w, std::size_t a, std::size_t e, const double* gh,
                 NodeHistogram& hist) {
  const std::size_t cs = w.chunk_stride();
  for (std::size_t i = a; i < e; ++i) {
    const double* src = gh + 2 * (i - a) * cs;
    const std::size_t row = w.hist_row(i);
    double* g = hist.grad.data() + row * w.stride;
    double* h = hist.hess.data() + row * w.stride;
    const std::size_t m = w.used_slots(i);
    for (std::size_t s = 0; s < m; ++s) {
      if constexpr (kAssign) {
        g[s] = src[2 * s];
        h[s] = src[2 * s + 1];
      } else {
        g[s] += src[2 * s];
        h[s] += src[2 * s + 1];
      }
    }
    if (!w.missing_slots) continue;
    const double mg = w.has_missing_slot(i) ? src[2 * m] : 0.0;
    const double mh = w.has_missing_slot(i) ? src[2 * m + 1] : 0.0;
    if constexpr (kAssign) {
      hist.missing_grad[row] = mg;
      hist.missing_hess[row] = mh;
    } else {
      hist.missing_grad[row] += mg;
      hist.missing_hess[row] += mh;
    }
  }
}

// How many feature blocks to cut a list into so that every thread gets work, or 1
// when the node is too small to pay for handing out tasks. Only the schedule
// depends on the thread count: every slot is summed the same way in any block.
std::size_t feature_block_count(std::size_t list, std::size_t node_rows) {
  const std::size_t threads = par::current_num_threads();
  if (threads <= 1 || par::in_parallel_region() || node_rows * list < FEATURE_BLOCK_MIN_WORK)
    return 1;
  return std::clamp<std::size_t>(list / MIN_BLOCK_ENTRIES, 1, threads);
}

// Runs body(a, e) over n_blocks near-equal consecutive ranges of the list.
template <class F>
void for_feature_blocks(std::size_t list, std::size_t n_blocks, F&& body) {
  if (n_blocks <= 1) {
    body(std::size_t{0}, list);
    return;
  }
  par::run_chunks(n_blocks,
                  [&](std::size_t k) { body(k * list / n_blocks, (k + 1) * list / n_blocks); });
}

// Sums rows [rows, rows + n) for entries [a, e) straight into the histogram, each
// slot from zero in row order. A block over enough rows is summed in an interleaved
// scratch array and copied over instead: one cache line per update instead of two
// pays for the copy once the slots see several rows each, even when both arrays fit
// the first-level cache (the feature blocks of a node of a few thousand rows walk
// about 40% faster). Both add the same values to each slot in the same order.
template <class Walk>
void walk_rows_into(const Walk& w, std::size_t a, std::size_t e,
                    const std::uint32_t* rows, std::size_t n, NodeHistogram& hist) {
  if (!w.missing_slots) {
    zero_entries(w, hist, a, e);
    if (n < INTERLEAVE_ROWS_PER_SLOT * w.stride) {
      w.template walk<false>(a, e, rows, n, hist.grad.data() + a * w.stride,
                             hist.hess.data() + a * w.stride);
      return;
    }
  }
  double* gh = scratch_of(thread_scratch().block, 2 * (e - a) * w.chunk_stride());
  accumulate_histogram_chunk(w, a, e, rows, n, gh);
  merge_chunk<true>(w, a, e, gh, hist);
}

// Copies the listed codes and the gradients of the node's rows, in row order, into
// contiguous scratch. Walking them is then a stream, where walking the rows in
// place costs a cache (and often a page) miss per row for every feature block.
template <class Walk>
RowMajorWalk<typename Walk::GatheredCode, true> gather_rows(const Walk& w,
                                                            std::span<const std::uint32_t> rows) {
  using Code = typename Walk::GatheredCode;
  FastPathScratch& scratch = thread_scratch();
  const std::size_t n = rows.size(), list = w.features.size();
  Code* codes = scratch_of(gathered_codes_of<Code>(scratch), n * list);
  double* grad = scratch_of(scratch.gathered_grad, n);
  double* hess = scratch_of(scratch.gathered_hess, n);
  positions_of(scratch, n);
  par::parallel_for(n, GATHER_ROWS_PER_TASK, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      // The rows lie far apart: fetch a row some way ahead while this one is copied,
      // or each copy waits on memory.
      if (w.n_cols > 0 && k + hist_kernels::PREFETCH_ROWS_AHEAD < hi) {
        const std::uint32_t ahead = rows[k + hist_kernels::PREFETCH_ROWS_AHEAD];
        hist_kernels::prefetch_row(w.cache, w.n_cols, 0, w.n_cols - 1, w.grad, w.hess, ahead,
                                   w.row_limit);
        if constexpr (Walk::ninth_bit)
          if (ahead < w.row_limit)
            __builtin_prefetch(w.ninth.bits + static_cast<std::size_t>(ahead) * w.ninth.words);
      }
      const std::uint32_t r = rows[k];
      if (r >= w.row_limit) [[unlikely]] hist_kernels::fail_row();
      const auto* src = w.cache + static_cast<std::size_t>(r) * w.n_cols;
      Code* dst = codes + k * list;
      if constexpr (Walk::ninth_bit) {
        // Widening may write a little past the row: into the next row, which this
        // task writes after; a task's last row is widened exactly.
        w.widen_row(r, 0, list, dst, k + 1 == hi);
      } else if constexpr (Walk::identity) {
        std::copy(src, src + list, dst);
      } else {
        for (std::size_t i = 0; i < list; ++i) dst[i] = src[w.features[i]];
      }
      grad[k] = w.grad[r];
      hess[k] = w.hess[r];
    }
  });
  return RowMajorWalk<Code, true>{w.b,    w.features, codes, list,           w.stride,
                                  grad,   hess,       n,     w.missing_slots, w.hist_rows, {}};
}

// Nodes below HIST_SEQUENTIAL_ROWS: every slot sums the node's rows in row order
// from zero. Large enough nodes split the list into feature blocks, one task per
// block walking all rows (gathered first unless that would take too much memory),
// which leaves each slot's additions exactly as they are.
template <class Walk>
void build_rows_in_order(const Walk& w, std::span<const std::uint32_t> rows,
                         NodeHistogram& hist) {
  const std::size_t list = w.features.size();
  const std::size_t n_blocks = feature_block_count(list, rows.size());
  if (n_blocks == 1) {
    walk_rows_into(w, 0, list, rows.data(), rows.size(), hist);
    return;
  }
  if (rows.size() * list * sizeof(typename Walk::GatheredCode) > GATHER_MAX_BYTES) {
    for_feature_blocks(list, n_blocks, [&](std::size_t a, std::size_t e) {
      walk_rows_into(w, a, e, rows.data(), rows.size(), hist);
    });
    return;
  }
  const auto gathered = gather_rows(w, rows);
  const std::uint32_t* positions = thread_scratch().positions.data();
  for_feature_blocks(list, n_blocks, [&](std::size_t a, std::size_t e) {
    walk_rows_into(gathered, a, e, positions, rows.size(), hist);
  });
}

// Chunked nodes on one thread (or inside a parallel loop): the chunks in order,
// each summed from zero into one reused array and added into the histogram before
// the next.
template <class Walk>
void build_chunks_in_sequence(const Walk& w, std::span<const std::uint32_t> rows, std::size_t a,
                              std::size_t e, NodeHistogram& hist) {
  zero_chunk_targets(w, a, e, hist);
  double* partial = scratch_of(thread_scratch().block, 2 * (e - a) * w.chunk_stride());
  for (std::size_t begin = 0; begin < rows.size(); begin += HIST_CHUNK_ROWS) {
    const std::size_t end = std::min(begin + HIST_CHUNK_ROWS, rows.size());
    accumulate_histogram_chunk(w, a, e, rows.data() + begin, end - begin, partial);
    merge_chunk<false>(w, a, e, partial, hist);
  }
}

// Chunked nodes on several threads: chunks are accumulated in parallel in batches,
// each into its own array of the whole list, and each batch is added into the
// histogram in chunk order before the next starts, so at most CHUNK_BATCH_BYTES of
// chunk arrays exist at once. A node of fewer chunks than threads also splits each
// chunk by feature blocks, so that every thread gets a task. The merge runs in
// parallel over list entries: every slot still adds the chunk arrays in chunk order.
template <class Walk>
void build_chunks_in_batches(const Walk& w, std::span<const std::uint32_t> rows,
                             NodeHistogram& hist) {
  const std::size_t list = w.features.size();
  const std::size_t threads = par::current_num_threads();
  const std::size_t n_chunks = (rows.size() + HIST_CHUNK_ROWS - 1) / HIST_CHUNK_ROWS;
  const std::size_t cs = w.chunk_stride();
  const std::size_t chunk_len = 2 * list * cs;
  const std::size_t by_memory = std::max<std::size_t>(
      1, CHUNK_BATCH_BYTES / std::max<std::size_t>(chunk_len * sizeof(double), 1));
  const std::size_t batch =
      std::clamp<std::size_t>(std::min(CHUNKS_PER_THREAD * threads, by_memory), 1, n_chunks);
  // Rounded up: three chunks on four threads, the last often a few rows, would
  // otherwise leave two threads with a whole chunk each and the others idle.
  const std::size_t n_blocks = std::clamp<std::size_t>(
      (threads + batch - 1) / batch, 1, std::max<std::size_t>(1, list / MIN_BLOCK_ENTRIES));
  double* arrays = scratch_of(thread_scratch().batch, batch * chunk_len);
  zero_chunk_targets(w, 0, list, hist);
  const std::size_t entries_per_task = std::max<std::size_t>(1, MERGE_BLOCK_SLOTS / w.stride);
  for (std::size_t first = 0; first < n_chunks; first += batch) {
    const std::size_t count = std::min(batch, n_chunks - first);
    par::run_chunks(count * n_blocks, [&](std::size_t t) {
      const std::size_t j = t / n_blocks, k = t % n_blocks;
      const std::size_t a = k * list / n_blocks, e = (k + 1) * list / n_blocks;
      const std::size_t begin = (first + j) * HIST_CHUNK_ROWS;
      const std::size_t end = std::min(begin + HIST_CHUNK_ROWS, rows.size());
      accumulate_histogram_chunk(w, a, e, rows.data() + begin, end - begin,
                                 arrays + j * chunk_len + 2 * a * cs);
    });
    par::parallel_for(list, entries_per_task, [&](std::size_t a, std::size_t e) {
      for (std::size_t j = 0; j < count; ++j)
        merge_chunk<false>(w, a, e, arrays + j * chunk_len + 2 * a * cs, hist);
    });
  }
}

// Fast path. The sums follow one rule whatever the schedule: below
// HIST_SEQUENTIAL_ROWS each slot adds the node's rows in row order; above, the rows
// are cut into fixed 8,192-row chunks, each slot (a feature's missing slot too) sums
// each chunk's rows from zero and adds those chunk sums in chunk order. Chunk
// boundaries and the order of every addition depend only on the rows, so the result
// is the same for any thread count.
//
// A range of entries [a, e) short of the whole list is one task's share of the node:
// its slots are summed on the calling thread exactly as the whole list's are.
template <class Walk>
void build_fast_path_with(const Walk& w, std::span<const std::uint32_t> rows,
                          bool chunked, std::size_t a, std::size_t e, NodeHistogram& hist) {
  if (!w.missing_slots) {
    std::fill(hist.missing_grad.begin() + a, hist.missing_grad.begin() + e, 0.0);
    std::fill(hist.missing_hess.begin() + a, hist.missing_hess.begin() + e, 0.0);
  }
  const bool whole = a == 0 && e == w.features.size();
  if (!chunked) {
    if (whole)
      build_rows_in_order(w, rows, hist);
    else
      walk_rows_into(w, a, e, rows.data(), rows.size(), hist);
  } else if (!whole || par::current_num_threads() <= 1 || par::in_parallel_region()) {
    build_chunks_in_sequence(w, rows, a, e, hist);
  } else {
    build_chunks_in_batches(w, rows, hist);
  }
}

}  // namespace

std::size_t walk_pass_count(std::size_t l2_bytes, std::size_t entries, std::size_t entry_slot_bytes) {
  if (entries == 0) return 1;
  const std::size_t budget = l2_bytes / 2;
  if (entry_slot_bytes == 0 || entries <= budget / entry_slot_bytes)
    return (entries + hist_kernels::MAX_BASE_ENTRIES - 1) / hist_kernels::MAX_BASE_ENTRIES;
  return (entries + PASS_MAX_ENTRIES - 1) / PASS_MAX_ENTRIES;
}

std::size_t pass_block_rows(std::size_t l2_bytes, std::size_t row_bytes,
                            std::size_t pass_slot_bytes) {
  const std::size_t budget = l2_bytes / 2;
  const std::size_t room = budget > pass_slot_bytes ? budget - pass_slot_bytes : 0;
  const std::size_t fit = room / std::max<std::size_t>(row_bytes, 1);
  std::size_t block = PASS_BLOCK_MIN_ROWS;
  while (block < PASS_BLOCK_MAX_ROWS && 2 * block <= fit) block *= 2;
  return block;
}

// The fast path over the walk the layout chose: code width (the one-byte cache when
// there is one: the walk is bound by memory traffic, and half the bytes per row make
// it faster; both give the same sums) and list indirection are fixed at compile time.
void build_fast_path(const HistogramBuilder& tree, std::span<const std::uint32_t> rows,
                     bool chunked, std::span<const std::uint64_t> features,
                     const std::size_t* hist_rows, NodeHistogram& hist, std::size_t a,
                     std::size_t e) {
  e = std::min(e, features.size());
  const BinnedData& b = *tree.binned;
  const HistogramLayout& layout = tree.layout;
  const std::span<const double> grad = tree.grad, hess = tree.hess;
  auto build_over = [&](const auto* cache, auto identity, auto ninth) {
    using Code = std::remove_cvref_t<decltype(*cache)>;
    const RowMajorWalk<Code, decltype(identity)::value, decltype(ninth)::value> w{
        b,
        features,
        cache,
        static_cast<std::size_t>(b.n_features),
        static_cast<std::size_t>(hist.stride),
        grad.data(),
        hess.data(),
        row_limit_of(b, grad, hess),
        layout.missing_slots,
        hist_rows,
        {b.row_major_cache_high.data(), b.high_words(),
         b.row_major_cache_narrow.data() + b.row_major_cache_narrow.size()}};
    build_fast_path_with(w, rows, chunked, a, e, hist);
  };
  auto over_cache = [&](auto identity) {
    if (layout.ninth_bit)
      build_over(b.row_major_cache_narrow.data(), identity, std::true_type{});
    else if (layout.narrow_codes)
      build_over(b.row_major_cache_narrow.data(), identity, std::false_type{});
    else
      build_over(b.row_major_cache.data(), identity, std::false_type{});
  };
  if (layout.identity_list && hist_rows == nullptr)
    over_cache(std::true_type{});
  else
    over_cache(std::false_type{});
}

}  // namespace tarvolt
