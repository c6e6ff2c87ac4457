// Lookup layouts shared by the classes of a multi-output tree, and their joint fit.
#include "multiclass/joint_lookups.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "leaf/leaf_rows.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Direct pair and triple tables hold at most this many cells; a larger pair is hashed
// into one cell per HASHED_ROWS_PER_CELL leaf rows, within [HASHED_MIN, HASHED_MAX].
constexpr std::uint64_t DIRECT_MAX_CELLS = 256;
constexpr std::uint64_t HASHED_ROWS_PER_CELL = 10;
constexpr std::uint64_t HASHED_MIN = 8;
constexpr std::uint64_t HASHED_MAX = 32;
// With this many candidate columns, pairs and triples combine only the best few.
constexpr std::size_t MANY_COLUMNS = 13;
// Six columns make at most 15 pairs and 20 triples per leaf, each costing a full pass over the
// leaf's rows.
constexpr std::size_t COMBINED_COLUMNS = 6;
// Triples need this many leaf rows per class.
constexpr std::size_t TRIPLE_ROWS_PER_CLASS = 16;

// Multipliers of the gamma penalty in layout_gain, so a layout over more columns must earn more:
// with 4 used cells a single column pays 2 gamma, a pair 3 gamma and a triple 4 gamma.
constexpr double MU_SINGLE = 1.0, MU_PAIR = 1.5, MU_TRIPLE = 2.0;

std::uint16_t lookup_code(const BinnedData& b, std::uint32_t f, std::size_t row) {
  TV_CHECK(f < b.n_features, "column beyond the lookup columns");
  return b.lookup_bucket(f, row);
}

// A column without a stored count is treated as having one bucket, so the cell products and
// strides built from these counts are not 0.
std::uint64_t bucket_count(const BinnedData& b, std::uint32_t f) {
  return std::max<std::uint64_t>(f < b.cll_n_bins.size() ? b.cll_n_bins[f] : 0, 1);
}

// G^2 / (H + lambda); a class with no hessian and no ridge in a cell adds nothing
// instead of 0 / 0.
double score_term(double g, double h, double lambda) {
  const double d = h + lambda;
  return d > 0.0 ? g * g / d : 0.0;
}

// Per-cell, per-class sums of one candidate layout over a leaf's rows.
struct CellSums {
  std::vector<double> g, h;  // cells x K
  // Clears the sums for the next candidate. The vectors are reused across a leaf's candidates, so
  // their storage grows only when a layout has more cells than those before it.
  void reset(std::uint64_t cells, std::size_t k) {
    g.assign(static_cast<std::size_t>(cells) * k, 0.0);
    h.assign(static_cast<std::size_t>(cells) * k, 0.0);
  }
};

// The working state of one leaf's search. `parent` must be set before layout_gain is called, and
// `sums` is scratch that each call overwrites, so a context belongs to one leaf and one thread.
struct LeafContext {
  const BinnedData& binned;
  std::span<const double> grad, hess;  // output-major
  std::span<const std::uint32_t> rows;
  const LayoutSearchParams& params;
  double parent = 0.0;  // sum over classes of G_k^2 / (H_k + lambda) over the whole leaf
  CellSums sums;
};

// The Newton gain of a layout's cells over the leaf rows, or nothing with fewer than
// `min_used` cells of enough hessian.
std::optional<double> layout_gain(LeafContext& ctx, const LookupLayout& layout, double mu,
                                  std::size_t min_used) {
  const std::size_t k = ctx.params.k, n = ctx.binned.n_rows;
  const std::uint64_t cells = std::max<std::uint64_t>(layout.n_buckets, 1);
  ctx.sums.reset(cells, k);
  for (const std::uint32_t r : ctx.rows) {
    const std::optional<std::uint64_t> cell = layout_cell(layout, ctx.binned, r);
    // A row without a cell is missing from the cell sums but still counted in `parent`, so a
    // layout that leaves many rows out scores lower for it.
    if (!cell) continue;
    double* g = ctx.sums.g.data() + *cell * k;
    double* h = ctx.sums.h.data() + *cell * k;
    for (std::size_t c = 0; c < k; ++c) {
      // Gradients are stored class by class, so class c of row r is at c * n + r, with n the row
      // count of the whole data and not of the leaf.
      g[c] += ctx.grad[c * n + r];
      h[c] += ctx.hess[c * n + r];
    }
  }
  const double lambda = ctx.params.lambda;
  double score = 0.0;
  std::size_t used = 0;
  for (std::uint64_t cell = 0; cell < cells; ++cell) {
    const double* g = ctx.sums.g.data() + cell * k;
    const double* h = ctx.sums.h.data() + cell * k;
    double h_total = 0.0;
    for (std::size_t c = 0; c < k; ++c) h_total += h[c];
    // The weight test takes the hessian summed over classes, so a cell passes or fails for all of
    // them together. The negated form also drops a cell whose total is NaN. A dropped cell adds
    // nothing to the score.
    if (!(h_total >= ctx.params.min_child_weight)) continue;
    ++used;
    for (std::size_t c = 0; c < k; ++c) score += score_term(g[c], h[c], lambda);
  }
  if (used < min_used) return std::nullopt;
  // Half the score gained over the undivided leaf, less a penalty growing with the root of the
  // used cells. A score of 12 against a parent of 4, with 4 used cells, mu 1.5 and gamma 0.5,
  // gives 0.5 * 8 - 2 * 1.5 * 0.5 = 2.5.
  return 0.5 * (score - ctx.parent) - std::sqrt(static_cast<double>(used)) * mu * ctx.params.gamma;
}

LookupLayout single_layout(const BinnedData& b, std::uint32_t f) {
  // The zeros are the pair and triple strides, which layout_cell does not read when there is no
  // second column.
  return {bucket_count(b, f), 0, 0, f, NO_FEATURE, NO_FEATURE};
}

LookupLayout pair_layout(const BinnedData& b, std::uint32_t fa, std::uint32_t fb, std::size_t rows) {
  // Bucket counts 12 and 20 make 240 cells and fit a direct table with stride 20, while 20 and 20
  // make 400 and are hashed.
  const std::uint64_t na = bucket_count(b, fa), nb = bucket_count(b, fb);
  // The first two tests keep the product from overflowing.
  if (na <= DIRECT_MAX_CELLS && nb <= DIRECT_MAX_CELLS && na * nb <= DIRECT_MAX_CELLS)
    return {na * nb, nb, 0, fa, fb, NO_FEATURE};
  // 95 leaf rows give 9 cells, 50 rows are raised from 5 to 8, and 1000 rows are cut from 100 to
  // 32. The pair stride of 0 returned below is what tells layout_cell to hash.
  const std::uint64_t hashed =
      std::min(std::max<std::uint64_t>(rows / HASHED_ROWS_PER_CELL, HASHED_MIN), HASHED_MAX);
  return {hashed, 0, 0, fa, fb, NO_FEATURE};
}

// Keeps the candidate when its finite gain beats the best so far (which starts at 0).
void offer(std::optional<double> gain, const LookupLayout& layout, double& best_gain,
           std::optional<LookupLayout>& best) {
  // The strict comparison keeps the earlier candidate on a tie, so the result follows the search
  // order.
  if (!gain || !std::isfinite(*gain) || !(*gain > best_gain)) return;
  best_gain = *gain;
  best = layout;
}

// Searches in stages: score the undivided leaf, rank the single columns, then try pairs and
// triples built only from columns that gained alone. A pair that helps only in combination is
// therefore not found.
std::optional<LookupLayout> leaf_layout(LeafContext& ctx, std::span<const std::uint32_t> candidates) {
  const BinnedData& b = ctx.binned;
  const std::size_t k = ctx.params.k, n = b.n_rows;
  ctx.parent = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    double g = 0.0, h = 0.0;
    for (const std::uint32_t r : ctx.rows) {
      g += ctx.grad[c * n + r];
      h += ctx.hess[c * n + r];
    }
    // Each class is scored on its own sums and the results are added, in the same way as
    // layout_gain treats a cell, so the two totals can be compared.
    ctx.parent += score_term(g, h, ctx.params.lambda);
  }

  std::vector<std::pair<double, std::uint32_t>> singles;
  for (const std::uint32_t f : candidates) {
    const std::optional<double> gain = layout_gain(ctx, single_layout(b, f), MU_SINGLE, 2);
    if (gain && std::isfinite(*gain) && *gain > 0.0) singles.emplace_back(*gain, f);
  }
  // A leaf with a single useful column gets no layout at all, not even that column's own.
  if (singles.size() < 2) return std::nullopt;
  // A stable sort keeps columns of equal gain in candidate order, which makes the cut below and
  // the final choice repeatable.
  std::stable_sort(singles.begin(), singles.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  // The switch looks at how many columns were offered, not how many gained: with 12 candidates all
  // the useful ones are combined, with 13 only the best six.
  if (candidates.size() >= MANY_COLUMNS && singles.size() > COMBINED_COLUMNS)
    singles.resize(COMBINED_COLUMNS);
  const std::size_t m = singles.size();

  double pair_gain = 0.0;
  std::optional<LookupLayout> pair;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) {
      // Columns come in order of falling gain, so the stronger one is the pair's first feature and
      // the weaker one sets the stride.
      const LookupLayout layout = pair_layout(b, singles[i].second, singles[j].second, ctx.rows.size());
      offer(layout_gain(ctx, layout, MU_PAIR, 2), layout, pair_gain, pair);
    }

  double triple_gain = 0.0;
  std::optional<LookupLayout> triple;
  // With 3 classes this asks for 48 rows in the leaf.
  if (ctx.rows.size() >= TRIPLE_ROWS_PER_CLASS * k && m >= 3)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = i + 1; j < m; ++j)
        for (std::size_t l = j + 1; l < m; ++l) {
          const std::uint32_t fa = singles[i].second, fb = singles[j].second, fc = singles[l].second;
          const std::uint64_t na = bucket_count(b, fa), nb = bucket_count(b, fb), nc = bucket_count(b, fc);
          // The first test keeps the product of three counts from overflowing.
          if (na * nb > DIRECT_MAX_CELLS || na * nb * nc > DIRECT_MAX_CELLS) continue;
          // Triples over the direct limit were skipped just above, so a triple chosen here has
          // both strides set and is not hashed.
          const LookupLayout layout{na * nb * nc, nb, nc, fa, fb, fc};
          offer(layout_gain(ctx, layout, MU_TRIPLE, 3), layout, triple_gain, triple);
        }

  const double single_gain = singles.front().first;
  // The comparisons are strict, so on equal gains the layout with fewer columns wins. The single
  // gain is positive here, since only columns that gained were kept.
  if (triple && triple_gain > std::max(single_gain, pair ? pair_gain : 0.0)) return triple;
  if (pair && single_gain < pair_gain) return pair;
  return single_layout(b, singles.front().second);
}

// The leaves of the tree holding at least `min_rows` rows of the lists, ascending.
std::vector<std::size_t> leaves_with_rows(const DecisionTree& tree, const NodeRowLists& lists,
                                          std::size_t min_rows) {
  std::vector<std::size_t> out;
  for (std::size_t l = 0; l < tree.n_nodes(); ++l)
    if (tree.split_features[l] == NO_FEATURE && lists.of(l).size() >= min_rows) out.push_back(l);
  return out;
}

// An unused second or third column is marked NO_FEATURE and passes; a real one has to lie within
// the data.
bool feature_or_none_within(std::uint32_t f, std::uint64_t n_features) {
  return f == NO_FEATURE || f < n_features;
}

}  // namespace

// Maps a row to its cell, or to nothing when one of the layout's columns is missing. The search
// and the fit both go through this function, which is what makes their cells agree.
std::optional<std::uint64_t> layout_cell(const LookupLayout& layout, const BinnedData& binned,
                                         std::size_t row) {
  const std::uint64_t n = std::max<std::uint64_t>(layout.n_buckets, 1);
  const std::uint64_t a = lookup_code(binned, layout.feature, row);
  if (a == MISSING_BIN) return std::nullopt;
  if (layout.feature2 == NO_FEATURE) {
    // A single column's code past the table gives no cell, whereas the direct pair and triple
    // tables below check for it.
    if (a >= n) return std::nullopt;
    return a;
  }
  const std::uint64_t b = lookup_code(binned, layout.feature2, row);
  if (b == MISSING_BIN) return std::nullopt;
  if (layout.feature3 == NO_FEATURE) {
    // Hashed pairs may share a cell: codes 3 and 5 in 9 cells give (257 * 3 + 5) % 9 = 776 % 9 =
    // 2.
    if (layout.pair_stride == 0) return (257 * a + b) % n;
    // The second column varies fastest: codes 3 and 5 with stride 20 give 5 + 20 * 3 = 65. A
    // second code of 20 or more would run into the next block, which the check below rules out.
    const std::uint64_t cell = b + layout.pair_stride * a;
    TV_CHECK(b < layout.pair_stride && cell < n, "lookup code beyond its column's bucket count");
    return cell;
  }
  const std::uint64_t c = lookup_code(binned, layout.feature3, row);
  if (c == MISSING_BIN) return std::nullopt;
  if (layout.pair_stride == 0 || layout.triple_stride == 0) return (257 * a + 17 * b + c) % n;
  // The third column varies fastest, then the second. Codes 1, 2 and 3 with pair stride 4 and
  // triple stride 5 give 3 + 5 * (2 + 4 * 1) = 33.
  const std::uint64_t cell = c + layout.triple_stride * (b + layout.pair_stride * a);
  TV_CHECK(b < layout.pair_stride && c < layout.triple_stride && cell < n,
           "lookup code beyond its column's bucket count");
  return cell;
}

bool round_searches_layouts(const TarvoltModel& m, std::size_t k, std::size_t trees) {
  return m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0 && k >= 3 && trees >= 1;
}

bool round_fits_joint_lookups(const TarvoltModel& m, bool coupled_for_every_tree) {
  return m.multiclass_joint_cll && m.multiclass_coupled_leaves && !m.prob_avg && coupled_for_every_tree;
}

// 3 classes need 8 rows and 5 classes need 10. The search and the fit share this bound.
std::size_t joint_lookup_min_rows(std::size_t k) { return std::max<std::size_t>(2 * k, 8); }

// Returns one entry per node, empty for inner nodes, for leaves with too few rows and for leaves
// where no layout paid off.
NodeLayouts search_lookup_layouts(const BinnedData& binned, std::span<const double> grad,
                                  std::span<const double> hess, const DecisionTree& tree,
                                  std::span<const std::uint32_t> leaf_rows,
                                  const LayoutSearchParams& params) {
  const std::size_t nodes = tree.n_nodes();
  NodeLayouts out(nodes);
  TV_CHECK(grad.size() >= params.k * binned.n_rows && hess.size() >= params.k * binned.n_rows,
           "class gradients shorter than the rows");
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t f = 0; f < binned.n_features; ++f)
    if (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] &&
        f < binned.cll_n_bins.size() && binned.cll_n_bins[f] >= 2)
      candidates.push_back(f);
  // leaf_layout needs two columns that gain, so with fewer candidates it could find nothing, and
  // the row lists are not built.
  if (candidates.size() < 2) return out;
  const NodeRowLists lists = node_row_lists(tree, binned, leaf_rows);
  const std::vector<std::size_t> leaves = leaves_with_rows(tree, lists, joint_lookup_min_rows(params.k));
  // Each leaf is searched alone, so running them side by side changes nothing.
  std::vector<std::optional<LookupLayout>> found =
      par::parallel_map<std::optional<LookupLayout>>(leaves.size(), [&](std::size_t i) {
        // Each task builds its own context, so the scratch sums are not shared between threads.
        LeafContext ctx{binned, grad, hess, lists.of(leaves[i]), params, 0.0, {}};
        return leaf_layout(ctx, candidates);
      });
  for (std::size_t i = 0; i < leaves.size(); ++i) out[leaves[i]] = std::move(found[i]);
  return out;
}

// Fits one table per class for each leaf that has a layout. Cells take a coupled step over all
// classes, blended with the leaf's coupled value; the result is indexed by class, then node.
JointLookupColumns fit_joint_lookups(const TarvoltModel& model, const DecisionTree& tree,
                                     const BinnedData& binned, std::span<const double> labels,
                                     std::span<const double> probs, std::size_t k,
                                     std::span<const std::uint32_t> leaf_rows,
                                     const NodeLayouts& layouts, const CoupledLeafValues& coupled) {
  const std::size_t nodes = tree.n_nodes();
  JointLookupColumns out(k, std::vector<std::optional<CatLookup>>(nodes));
  // Inputs of another shape yield empty tables for all classes and nodes, not a failure.
  if (coupled.values.size() != nodes * k || layouts.size() != nodes) return out;
  const NodeRowLists lists = node_row_lists(tree, binned, leaf_rows);
  const std::size_t min_rows = joint_lookup_min_rows(k);
  std::vector<std::size_t> fitted;
  for (std::size_t l = 0; l < nodes; ++l) {
    const std::optional<LookupLayout>& layout = layouts[l];
    // The columns are tested before any row is read, as lookup_code requires them to be in range.
    if (layout && lists.of(l).size() >= min_rows && layout->feature < binned.n_features &&
        feature_or_none_within(layout->feature2, binned.n_features) &&
        feature_or_none_within(layout->feature3, binned.n_features))
      fitted.push_back(l);
  }
  const double mcw = model.min_child_weight, s = model.cat_lookup_smooth;
  const double cap = model.newton_decrement_cap > 0.0 ? model.newton_decrement_cap : 1.0;
  // Per fitted node, each class's cells (none with fewer than two cells of enough
  // hessian). Nodes are fitted alone, so running them side by side changes nothing.
  using ClassCells = std::optional<std::vector<std::vector<double>>>;
  std::vector<ClassCells> found = par::parallel_map<ClassCells>(fitted.size(), [&](std::size_t at) -> ClassCells {
    const std::size_t l = fitted[at];
    const LookupLayout& layout = *layouts[l];
    const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(layout.n_buckets, 1));
    std::vector<std::uint64_t> count(n, 0);
    std::vector<double> G(n * k, 0.0), H(n * k * k, 0.0), h_total(n, 0.0);
    // Created inside the task because read overwrites the object's buffers; sharing one between
    // nodes would mix their rows.
    SoftmaxRowTerms terms(model, labels, model.label_smooth, probs, k);
    for (const std::uint32_t r : lists.of(l)) {
      const std::optional<std::uint64_t> cell = layout_cell(layout, binned, r);
      if (!cell) continue;
      const std::size_t c = static_cast<std::size_t>(*cell);
      // The trace serves as the cell's weight, summed over classes like the total in layout_gain.
      // read also fills grad and hess, so it has to run before the two sums below.
      h_total[c] += terms.read(r);
      count[c] += 1;
      for (std::size_t i = 0; i < k; ++i) G[c * k + i] += terms.grad[i];
      for (std::size_t i = 0; i < k * k; ++i) H[c * k * k + i] += terms.hess[i];
    }
    std::size_t used = 0;
    for (const double h : h_total) used += h >= mcw ? 1 : 0;
    if (used < 2) return std::nullopt;
    const double* u = coupled.values.data() + l * k;
    std::vector<std::vector<double>> cells(k);
    // Starting from the leaf's value means that cells with too little hessian, or with no rows,
    // predict what the leaf would without a table.
    for (std::size_t i = 0; i < k; ++i) cells[i].assign(n, u[i]);
    for (std::size_t c = 0; c < n; ++c) {
      if (!(h_total[c] >= mcw)) continue;
      const std::vector<double> v =
          coupled_newton_step(k, std::span<const double>(H).subspan(c * k * k, k * k),
                              std::span<const double>(G).subspan(c * k, k),
                              coupled_ridge(model.lambda_reg, count[c]), cap);
      const double denom = s + h_total[c];
      if (!(denom > 0.0)) continue;  // no weight on either side: the cell keeps u
      // Weights the cell's step by its hessian and the leaf's value by the smoothing: v = 2 with
      // hessian 3, s = 1 and u = 0.4 give (6 + 0.4) / 4 = 1.6. A larger s pulls cells closer to
      // the leaf.
      for (std::size_t i = 0; i < k; ++i) cells[i][c] = (v[i] * h_total[c] + s * u[i]) / denom;
    }
    return cells;
  });
  for (std::size_t at = 0; at < fitted.size(); ++at) {
    if (!found[at]) continue;
    const std::size_t l = fitted[at];
    const LookupLayout& layout = *layouts[l];
    // The classes share the layout's columns and strides and differ only in cell values and
    // default, so a row lands in the same cell for each of them.
    for (std::size_t i = 0; i < k; ++i) {
      CatLookup t;
      t.feature = layout.feature;
      t.feature2 = layout.feature2;
      t.feature3 = layout.feature3;
      t.bin_values = std::move((*found[at])[i]);
      // The default is the class's own leaf value, the same one the thin cells hold.
      t.default_value = coupled.values[l * k + i];
      t.is_numeric = false;
      t.n_coarse_bins = 0;
      t.pair_stride = layout.pair_stride;
      t.triple_stride = layout.triple_stride;
      out[i][l] = std::move(t);
    }
  }
  return out;
}

// Puts the table on node n and clears that node's ramp, pair and quadratic terms, so they are not
// left standing beside it. Other nodes keep theirs.
void install_joint_lookup(DecisionTree& tree, std::size_t n, const CatLookup& table) {
  TV_CHECK(n < tree.cat_lookups.size(), "lookup column shorter than the node");
  tree.cat_lookups[n] = table;
  LeafTerms* terms = tree.held_terms();
  // A tree that holds no such terms has nothing to clear.
  if (!terms) return;
  const std::size_t ramp = static_cast<std::size_t>(terms->ramp_k);
  // Each node owns ramp_k entries in a row: with ramp_k 2, node 3 owns 6 and 7. The two arrays are
  // tested separately because either may be shorter or empty.
  for (std::size_t at = n * ramp; at < n * ramp + ramp; ++at) {
    if (at >= terms->ramp_features.size() && at >= terms->ramp_slopes.size()) break;
    if (at < terms->ramp_features.size()) terms->ramp_features[at] = NO_FEATURE;
    if (at < terms->ramp_slopes.size()) terms->ramp_slopes[at] = 0.0;
  }
  // Two pair features are stored per node but only one slope, hence the different indexing of the
  // next two steps.
  for (std::size_t j = 2 * n; j < 2 * n + 2; ++j)
    if (j < terms->leaf_pair_features.size()) terms->leaf_pair_features[j] = NO_FEATURE;
  if (n < terms->leaf_pair_slopes.size()) terms->leaf_pair_slopes[n] = 0.0;
  const std::size_t q = static_cast<std::size_t>(terms->quad_n_interactions);
  // Zero slopes are enough to switch these terms off. With 4 interactions per node, node 3 owns
  // entries 12 to 15.
  for (std::size_t j = n * q; j < n * q + q && j < terms->quad_slopes.size(); ++j)
    terms->quad_slopes[j] = 0.0;
}

}  // namespace tarvolt
