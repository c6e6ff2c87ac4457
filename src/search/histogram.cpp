// Node histogram building: the path choice, the chunked row-major fast path, the
// per-feature dense and sparse-index paths, subtraction and the buffer pool.
#include "search/histogram.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "numeric/saturating.hpp"
#include "platform/env.hpp"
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
// A chunk walks a long list in passes over its rows of at most this many entries
// each: the slots one pass updates stay nearer the core, and the rows, read again by
// the next pass, are still in the cache. About a fifth faster on wide lists.
constexpr std::size_t PASS_MAX_ENTRIES = 25;
constexpr std::size_t PASS_BLOCK_ROWS = 4096;
// Fast-path nodes below this many (rows x list entries) stay on the calling thread:
// handing feature blocks to the workers would cost more than it saves.
constexpr std::size_t FEATURE_BLOCK_MIN_WORK = 32768;
// Fewest list entries per feature block: each block re-reads every row's gradients
// and codes, which pays only over a few entries at least.
constexpr std::size_t MIN_BLOCK_ENTRIES = 4;
// A block over at least this many rows per slot of its stride goes through an
// interleaved array; a block over fewer is summed straight into the histogram.
constexpr std::size_t INTERLEAVE_ROWS_PER_SLOT = 4;
// Rows per task when gathering a node's rows: gathered nodes are often a few
// thousand rows, which larger tasks would leave to fewer tasks than threads. And the
// most bytes of codes gathered for one node, beyond which the blocks walk the rows in
// place. Every thread that builds a node keeps its gathered rows for the next, so
// this bounds what each holds.
constexpr std::size_t GATHER_ROWS_PER_TASK = 512;
// A subtraction of at least this many slots (two 64 KiB arrays) is shared out in
// ranges of the chunk size; a smaller one costs less than the hand-off. Leaf-wise
// trees subtract once a split, between two builds the workers wait for: 50 features
// of 256 bins took 28 us on one thread.
constexpr std::size_t SUBTRACT_PARALLEL_SLOTS = 8192;
constexpr std::size_t SUBTRACT_CHUNK_SLOTS = 4096;
// From this many rows a node's gradient lanes and hessian lanes run as two tasks.
constexpr std::size_t SUM_LANES_PARALLEL_ROWS = std::size_t{1} << 16;
constexpr std::size_t GATHER_MAX_BYTES = std::size_t{4} << 20;

bool has_missing_entry(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}
bool known_without_missing(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && !b.feature_has_missing[f];
}

std::uint64_t non_missing_count(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_non_missing_count.size() ? b.feature_non_missing_count[f] : b.n_rows;
}

// Mostly-missing features are cheaper to walk through their non-missing index than
// through the node's rows. A feature without an index range is never walked this
// way: an absent range would read as "every row missing". Binning lists exactly the
// features indexes_non_missing accepts.
bool sparse_eligible(const BinnedData& b, std::uint64_t f, std::size_t node_rows) {
  if (!has_missing_entry(b, f)) return false;
  if (b.non_missing_offsets.size() <= f + 1) return false;
  const std::uint64_t nnz = non_missing_count(b, f);
  return indexes_non_missing(nnz, b.n_rows) && nnz < saturating_mul(2, node_rows);
}

// The rows are exactly 0 .. n_rows - 1, each once (any order with 0 first and
// n_rows - 1 last). Distinctness matters: the full-node walk counts each row once.
bool is_full_node(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  if (rows.empty() || rows.size() != n_rows) return false;
  if (rows.front() != 0 || rows.back() != n_rows - 1) return false;
  bool identity = true;
  for (std::size_t i = 0; i < rows.size() && identity; ++i) identity = rows[i] == i;
  if (identity) return true;
  std::vector<std::uint8_t> seen(rows.size(), 0);
  for (const std::uint32_t r : rows) {
    if (r >= n_rows || seen[r]) return false;
    seen[r] = 1;
  }
  return true;
}

std::size_t row_limit_of(const BinnedData& b, std::span<const double> grad,
                         std::span<const double> hess) {
  return std::min<std::size_t>({static_cast<std::size_t>(b.n_rows), grad.size(), hess.size()});
}

// The one-byte cache covers the matrix (which features it serves is asked per
// feature: narrow_code_fits).
bool has_narrow_cache(const BinnedData& b) {
  return !b.row_major_cache_narrow.empty() &&
         b.row_major_cache_narrow.size() == b.n_features * b.n_rows;
}

// The ninth-bit plane covers the matrix beside the one-byte cache (which features it
// serves: ninth_bit_code_fits).
bool has_ninth_bits(const BinnedData& b) {
  return has_narrow_cache(b) && !b.row_major_cache_high.empty() &&
         b.row_major_cache_high.size() == b.n_rows * b.high_words();
}

bool is_identity_list(std::span<const std::uint64_t> features) {
  for (std::size_t i = 0; i < features.size(); ++i)
    if (features[i] != i) return false;
  return true;
}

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

void zero_entries(NodeHistogram& hist, std::size_t stride, std::size_t a, std::size_t e) {
  std::fill(hist.grad.begin() + a * stride, hist.grad.begin() + e * stride, 0.0);
  std::fill(hist.hess.begin() + a * stride, hist.hess.begin() + e * stride, 0.0);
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
  const std::size_t passes = (e - a + PASS_MAX_ENTRIES - 1) / PASS_MAX_ENTRIES;
  // With several passes the rows go a block at a time, all passes over one block
  // before the next, so the second pass finds them in the cache. Each slot still adds
  // its rows in row order into the same sum.
  const std::size_t block = passes > 1 ? PASS_BLOCK_ROWS : std::max<std::size_t>(n, 1);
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
    zero_entries(hist, w.stride, a, e);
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
  zero_entries(hist, w.stride, a, e);
  double* partial = scratch_of(thread_scratch().block, 2 * (e - a) * w.stride);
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
  const std::size_t chunk_len = 2 * list * w.stride;
  const std::size_t by_memory = std::max<std::size_t>(
      1, CHUNK_BATCH_BYTES / std::max<std::size_t>(chunk_len * sizeof(double), 1));
  const std::size_t batch =
      std::clamp<std::size_t>(std::min(CHUNKS_PER_THREAD * threads, by_memory), 1, n_chunks);
  // Rounded up: three chunks on four threads, the last often a few rows, would
  // otherwise leave two threads with a whole chunk each and the others idle.
  const std::size_t n_blocks = std::clamp<std::size_t>(
      (threads + batch - 1) / batch, 1, std::max<std::size_t>(1, list / MIN_BLOCK_ENTRIES));
  double* arrays = scratch_of(thread_scratch().batch, batch * chunk_len);
  zero_entries(hist, w.stride, 0, list);
  const std::size_t entries_per_task = std::max<std::size_t>(1, MERGE_BLOCK_SLOTS / w.stride);
  for (std::size_t first = 0; first < n_chunks; first += batch) {
    const std::size_t count = std::min(batch, n_chunks - first);
    par::run_chunks(count * n_blocks, [&](std::size_t t) {
      const std::size_t j = t / n_blocks, k = t % n_blocks;
      const std::size_t a = k * list / n_blocks, e = (k + 1) * list / n_blocks;
      const std::size_t begin = (first + j) * HIST_CHUNK_ROWS;
      const std::size_t end = std::min(begin + HIST_CHUNK_ROWS, rows.size());
      accumulate_histogram_chunk(w, a, e, rows.data() + begin, end - begin,
                                 arrays + j * chunk_len + 2 * a * w.stride);
    });
    par::parallel_for(list, entries_per_task, [&](std::size_t a, std::size_t e) {
      for (std::size_t j = 0; j < count; ++j)
        merge_chunk<false>(w, a, e, arrays + j * chunk_len + 2 * a * w.stride, hist);
    });
  }
}

// Fast path. The sums follow one rule whatever the schedule: below
// HIST_SEQUENTIAL_ROWS each slot adds the node's rows in row order; above, the rows
// are cut into fixed 8,192-row chunks, each slot sums each chunk's rows from zero and
// adds those chunk sums in chunk order. Chunk boundaries and the order of every
// addition depend only on the rows, so the result is the same for any thread count.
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
  // Lists with missing slots are summed in row order at any size (plan_for_node).
  if (!chunked || w.missing_slots) {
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

// The fast path over the walk the layout chose: code width (the one-byte cache when
// there is one: the walk is bound by memory traffic, and half the bytes per row make
// it faster; both give the same sums) and list indirection are fixed at compile time.
void build_fast_path(const HistogramBuilder& tree, std::span<const std::uint32_t> rows,
                     bool chunked, std::span<const std::uint64_t> features,
                     const std::size_t* hist_rows, NodeHistogram& hist, std::size_t a = 0,
                     std::size_t e = SIZE_MAX) {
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

// A row mask pays off when building it (n_rows bytes) plus walking the eligible
// features' entries costs less than walking the node rows once per such feature.
void settle_mask(HistogramPlan& plan, std::uint64_t n_rows, std::size_t node_rows,
                 bool sparse_blocks) {
  plan.wants_mask = sparse_blocks && !plan.full && plan.sparse_eligible > 0 &&
                    saturating_add(plan.sparse_entries, n_rows) <
                        saturating_mul(plan.sparse_eligible, node_rows);
}

bool has_room(const NodeHistogram& hist, std::size_t list) {
  const std::uint64_t cells = saturating_mul(list, static_cast<std::size_t>(hist.stride));
  return hist.grad.size() >= cells && hist.hess.size() >= cells &&
         hist.missing_grad.size() >= list && hist.missing_hess.size() >= list;
}

// The road of one node under its tree's layout: the fast path when the layout allows
// it and the buffer has room, else the per-feature walks with their node-dependent
// choices (sparse walks, full node, row mask, parallel features). Under missing slots
// the features the sparse index walks cheaper keep their per-feature walks (and their
// sums), the rest go the fast path.
HistogramPlan plan_for_node(const HistogramLayout& layout, const BinnedData& b,
                            std::span<const std::uint32_t> rows,
                            std::span<const std::uint64_t> features, bool room,
                            bool sparse_blocks) {
  HistogramPlan plan;
  std::size_t list = features.size();
  if (layout.row_major && room) {
    plan.fast_path = true;
    // Lists with missing values keep the per-feature walks' order: each slot adds the
    // node's rows in row order, whatever the node's size.
    plan.chunked = !layout.missing_slots && rows.size() >= HIST_SEQUENTIAL_ROWS;
    if (!layout.missing_slots) return plan;
  }
  std::uint64_t nnz_sum = 0;
  for (const std::uint64_t f : features) {
    if (!sparse_eligible(b, f, rows.size())) continue;
    ++plan.sparse_eligible;
    nnz_sum = saturating_add(nnz_sum, non_missing_count(b, f));
  }
  plan.sparse_entries = nnz_sum;
  if (plan.sparse_eligible > 0) plan.full = is_full_node(rows, b.n_rows);
  settle_mask(plan, b.n_rows, rows.size(), sparse_blocks);
  if (plan.fast_path) list = plan.sparse_eligible;
  plan.parallel_features = list >= 4 && saturating_mul(rows.size(), list) >= HIST_PARALLEL_WORK;
  return plan;
}

// The per-feature walks of the list entries that `walks(i)` picks.
template <class Picked>
void build_per_feature(const HistogramPlan& plan, const HistogramBuilder& tree,
                       std::span<const std::uint32_t> rows, Picked&& walks, NodeHistogram& hist) {
  const BinnedData& binned = *tree.binned;
  const std::span<const double> grad = tree.grad, hess = tree.hess;
  const std::span<const std::uint64_t> features = tree.features;
  const std::size_t list = features.size();
  const std::size_t stride = static_cast<std::size_t>(hist.stride);
  TV_CHECK(hist.grad.size() >= list * stride && hist.hess.size() >= list * stride &&
               hist.missing_grad.size() >= list && hist.missing_hess.size() >= list,
           "node histogram has no room for the feature list");

  std::vector<std::uint8_t> mask;
  GradHessSum totals;
  if (plan.wants_mask) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    const std::size_t limit = row_limit_of(binned, grad, hess);
    mask.assign(n_rows, 0);
    bool repeated = false;
    for (const std::uint32_t r : rows) {
      if (r >= limit) hist_kernels::fail_row();
      if (mask[r]) {
        repeated = true;
        break;
      }
      mask[r] = 1;
      totals.grad += grad[r];
      totals.hess += hess[r];
    }
    // The mask tests membership, so a row listed twice (a bootstrap draw) would be
    // counted once by the walk but twice by the totals: such nodes take the dense
    // path, which counts every occurrence.
    if (repeated) {
      mask.clear();
      totals = {};
    }
  } else if (plan.full && plan.sparse_eligible > 0) {
    totals = sum_grad_hess(grad, hess, rows);
  }

  auto build_entry = [&](std::size_t i) {
    if (!walks(i)) return;
    const GradHessSum miss = build_feature_histogram(
        features[i], binned, grad, hess, totals.grad, totals.hess, rows, mask, plan.full,
        std::span<double>(hist.grad.data() + i * stride, stride),
        std::span<double>(hist.hess.data() + i * stride, stride));
    hist.missing_grad[i] = miss.grad;
    hist.missing_hess[i] = miss.hess;
  };
  if (plan.parallel_features) {
    par::run_chunks(list, [&](std::size_t i) { build_entry(i); });
  } else {
    for (std::size_t i = 0; i < list; ++i) build_entry(i);
  }
}

void build_with_plan(const HistogramPlan& plan, const HistogramBuilder& tree,
                     std::span<const std::uint32_t> rows, NodeHistogram& hist) {
  const auto every = [](std::size_t) { return true; };
  if (!plan.fast_path) {
    build_per_feature(plan, tree, rows, every, hist);
    return;
  }
  if (plan.sparse_eligible == 0) {
    build_fast_path(tree, rows, plan.chunked, tree.features, nullptr, hist);
    return;
  }
  // The sparse-index features keep their own walks; the rest of the list goes the
  // fast path, each entry into its own row.
  const BinnedData& b = *tree.binned;
  const std::span<const std::uint64_t> features = tree.features;
  std::vector<std::uint8_t> sparse(features.size(), 0);
  std::vector<std::uint64_t> walked;
  std::vector<std::size_t> walked_rows;
  for (std::size_t i = 0; i < features.size(); ++i) {
    sparse[i] = sparse_eligible(b, features[i], rows.size()) ? 1 : 0;
    if (sparse[i]) continue;
    walked.push_back(features[i]);
    walked_rows.push_back(i);
  }
  build_fast_path(tree, rows, plan.chunked, walked, walked_rows.data(), hist);
  build_per_feature(plan, tree, rows, [&](std::size_t i) { return sparse[i] != 0; }, hist);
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

HistogramLayout plan_histogram_layout(const BinnedData& b,
                                      std::span<const std::uint64_t> features,
                                      std::uint64_t stride) {
  for (const std::uint64_t f : features)
    TV_CHECK(f < b.n_features, "listed feature beyond the matrix");
  HistogramLayout layout;
  bool within_stride = true, narrow = has_narrow_cache(b), ninth = false;
  const bool has_ninth = has_ninth_bits(b);
  for (const std::uint64_t f : features) {
    within_stride = within_stride && b.slot_count(f) <= stride;
    if (!b.narrow_code_fits(f)) {
      ninth = true;
      narrow = narrow && has_ninth && b.ninth_bit_code_fits(f);
    }
    layout.missing_slots = layout.missing_slots || b.may_have_missing(f);
  }
  const bool wide = !b.row_major_cache.empty() && b.row_major_cache.size() == b.n_features * b.n_rows;
  layout.row_major = within_stride && (narrow || wide);
  layout.narrow_codes = narrow;
  layout.ninth_bit = narrow && ninth;
  layout.identity_list = is_identity_list(features);
  return layout;
}

HistogramPlan plan_node_histograms(const BinnedData& b, std::span<const std::uint32_t> rows,
                                   std::span<const std::uint64_t> features,
                                   const NodeHistogram& hist, bool sparse_blocks) {
  const HistogramLayout layout = plan_histogram_layout(b, features, hist.stride);
  return plan_for_node(layout, b, rows, features, has_room(hist, features.size()), sparse_blocks);
}

HistogramBuilder make_histogram_builder(const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const std::uint64_t> features,
                                        std::uint64_t stride) {
  return {&binned, grad, hess, features, plan_histogram_layout(binned, features, stride)};
}

void HistogramBuilder::build(std::span<const std::uint32_t> rows, NodeHistogram& hist) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  // The switch is read only once some node actually walks a sparse index.
  if (plan.sparse_eligible > 0)
    settle_mask(plan, binned->n_rows, rows.size(), read_sparse_blocks_flag());
  build_with_plan(plan, *this, rows, hist);
}

std::size_t HistogramBuilder::entry_blocks(std::span<const std::uint32_t> rows,
                                          const NodeHistogram& hist, std::size_t most) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  const HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  if (!plan.fast_path || plan.sparse_eligible > 0) return 1;
  return std::clamp<std::size_t>(most, 1, std::max<std::size_t>(1, features.size() / MIN_BLOCK_ENTRIES));
}

void HistogramBuilder::build_entries(std::span<const std::uint32_t> rows, NodeHistogram& hist,
                                     std::size_t a, std::size_t e) const {
  TV_CHECK(binned != nullptr, "histogram builder without a matrix");
  TV_CHECK(a <= e && e <= features.size(), "histogram entries beyond the list");
  const HistogramPlan plan =
      plan_for_node(layout, *binned, rows, features, has_room(hist, features.size()), false);
  TV_CHECK(plan.fast_path && plan.sparse_eligible == 0,
           "a node built by entry ranges must take the fast path over its whole list");
  build_fast_path(*this, rows, plan.chunked, features, nullptr, hist, a, e);
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const std::uint32_t> rows,
                           std::span<const std::uint64_t> features, NodeHistogram& hist) {
  make_histogram_builder(binned, grad, hess, features, hist.stride).build(rows, hist);
}

void build_node_histograms_with_flag(const BinnedData& binned, std::span<const double> grad,
                                     std::span<const double> hess,
                                     std::span<const std::uint32_t> rows,
                                     std::span<const std::uint64_t> features,
                                     bool sparse_blocks, NodeHistogram& hist) {
  const HistogramBuilder tree = make_histogram_builder(binned, grad, hess, features, hist.stride);
  const HistogramPlan plan = plan_for_node(tree.layout, binned, rows, features,
                                           has_room(hist, features.size()), sparse_blocks);
  build_with_plan(plan, tree, rows, hist);
}

GradHessSum build_feature_histogram(std::uint64_t f, const BinnedData& binned,
                                    std::span<const double> grad, std::span<const double> hess,
                                    double node_grad, double node_hess,
                                    std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> row_mask, bool full,
                                    std::span<double> grad_slots, std::span<double> hess_slots) {
  const std::size_t m = binned.slot_count(f);
  TV_CHECK(grad_slots.size() >= m && hess_slots.size() >= m,
           "histogram slices shorter than the feature's slot count");
  std::fill(grad_slots.begin(), grad_slots.begin() + m, 0.0);
  std::fill(hess_slots.begin(), hess_slots.begin() + m, 0.0);
  const std::uint16_t* codes = binned.feature_codes(f).data();
  const std::size_t row_limit = row_limit_of(binned, grad, hess);
  if (known_without_missing(binned, f)) {
    hist_kernels::accumulate_column<false>(codes, grad.data(), hess.data(), rows.data(),
                                           rows.size(), row_limit, grad_slots.data(),
                                           hess_slots.data(), m);
    return {};
  }
  const bool masked = !row_mask.empty();
  if (sparse_eligible(binned, f, rows.size()) && (full || masked)) {
    const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
    TV_CHECK(grad.size() >= n_rows && hess.size() >= n_rows,
             "gradient slices shorter than the matrix rows");
    TV_CHECK(!masked || row_mask.size() >= n_rows, "row mask shorter than the matrix rows");
    const std::size_t begin = static_cast<std::size_t>(binned.non_missing_offsets[f]);
    const std::size_t end = static_cast<std::size_t>(binned.non_missing_offsets[f + 1]);
    TV_CHECK(begin <= end && end <= binned.non_missing_row_indices.size() &&
                 end <= binned.non_missing_bin_values.size(),
             "non-missing index range outside its entries");
    const GradHessSum seen =
        full ? hist_kernels::walk_sparse_index<false>(
                   binned.non_missing_row_indices.data(), binned.non_missing_bin_values.data(),
                   begin, end, n_rows, nullptr, grad.data(), hess.data(), grad_slots.data(),
                   hess_slots.data(), m)
             : hist_kernels::walk_sparse_index<true>(
                   binned.non_missing_row_indices.data(), binned.non_missing_bin_values.data(),
                   begin, end, n_rows, row_mask.data(), grad.data(), hess.data(),
                   grad_slots.data(), hess_slots.data(), m);
    return {node_grad - seen.grad, node_hess - seen.hess};
  }
  return hist_kernels::accumulate_column<true>(codes, grad.data(), hess.data(), rows.data(),
                                               rows.size(), row_limit, grad_slots.data(),
                                               hess_slots.data(), m);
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
                           for (std::size_t j = a; j < e; ++j) {
                             out.grad[j] = parent.grad[j] - child.grad[j];
                             out.hess[j] = parent.hess[j] - child.hess[j];
                           }
                         });
  for (std::size_t j = 0; j < nm; ++j) {
    out.missing_grad[j] = parent.missing_grad[j] - child.missing_grad[j];
    out.missing_hess[j] = parent.missing_hess[j] - child.missing_hess[j];
  }
  out.stride = parent.stride;
  out.n_features = parent.n_features;
}

void subtract_histogram_entries(const NodeHistogram& parent, const NodeHistogram& child,
                                NodeHistogram& out, std::size_t a, std::size_t e) {
  const std::size_t stride = static_cast<std::size_t>(parent.stride);
  const std::size_t n = e * stride;
  TV_CHECK(a <= e && parent.grad.size() >= n && parent.hess.size() >= n &&
               child.grad.size() >= n && child.hess.size() >= n && out.grad.size() >= n &&
               out.hess.size() >= n && parent.missing_grad.size() >= e &&
               parent.missing_hess.size() >= e && child.missing_grad.size() >= e &&
               child.missing_hess.size() >= e && out.missing_grad.size() >= e &&
               out.missing_hess.size() >= e,
           "histogram entries beyond the buffers");
  for (std::size_t j = a * stride; j < n; ++j) {
    out.grad[j] = parent.grad[j] - child.grad[j];
    out.hess[j] = parent.hess[j] - child.hess[j];
  }
  for (std::size_t j = a; j < e; ++j) {
    out.missing_grad[j] = parent.missing_grad[j] - child.missing_grad[j];
    out.missing_hess[j] = parent.missing_hess[j] - child.missing_hess[j];
  }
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
