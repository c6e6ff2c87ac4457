// Prediction: checks, per-call working data and the per-row kernels.
#include "predict/predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "fit/derived_columns.hpp"
#include "fit/fit_checks.hpp"
#include "model/model.hpp"
#include "numeric/saturating.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "train/post_loop_trials.hpp"
#include "train/vertical_prior.hpp"
#include "tree/flat_tree.hpp"
#include "tree/predict_binned.hpp"
#include "tree/predict_raw.hpp"
#include "tree/predict_soft.hpp"

namespace tarvolt {
namespace {

// Floor of a class share before its log in averaging mode.
constexpr double MIN_CLASS_SHARE = 1e-15;

bool has_derived_columns(const TarvoltModel& m) {
  return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
         !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
         !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() ||
         !m.cfe_resid_tables.empty();
}

bool any_set(const NodeColumn<bool>& flags) {
  if (!flags.stored()) return false;
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

bool any_feature(const NodeColumn<std::uint32_t, NoFeatureFill>& ids) {
  if (!ids.stored()) return false;
  for (std::uint32_t f : ids)
    if (f != NO_FEATURE) return true;
  return false;
}

// What a tree holds, for its classes: one pass over each column they read.
struct TreeShape {
  bool oblique = false;   // an oblique flag or oblique feature
  bool cat_pair = false;  // a categorical-pair node
  bool lookup = false;    // a lookup table
  bool cat_split = false; // a bitset split
  bool leaf_terms = false;
};

TreeShape shape_of(const DecisionTree& t) {
  TreeShape s;
  s.oblique = any_set(t.is_oblique_split) || any_feature(t.oblique_features);
  s.cat_pair = any_feature(t.cat_pair_feat2);
  for (const auto& l : t.cat_lookups)
    if (l.has_value()) {
      s.lookup = true;
      break;
    }
  s.cat_split = any_set(t.is_cat_split);
  s.leaf_terms = t.terms().any_slopes();
  return s;
}

// Classes of trees 0 .. n - 1 (sized to n); true when every one is row-major ready.
bool classify_trees(const TarvoltModel& m, std::size_t n, const std::vector<std::uint8_t>& score_split,
                    std::vector<std::uint8_t>& plain_numeric, std::vector<std::uint8_t>& plain,
                    std::vector<std::uint8_t>& row_major_ready) {
  bool all_row_major = true;
  plain_numeric.resize(n);
  plain.resize(n);
  row_major_ready.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const TreeShape shape = shape_of(m.trees[t]);
    // Row-major ready: no oblique, categorical-pair or score split and no lookup
    // table. Plain (is_plain_tree): that, and no leaf terms either.
    const bool ready = !shape.oblique && !shape.cat_pair && !score_split[t] && !shape.lookup;
    const bool is_plain = ready && !shape.leaf_terms;
    plain[t] = is_plain;
    plain_numeric[t] = is_plain && !shape.cat_split;
    row_major_ready[t] = ready;
    all_row_major &= ready;
  }
  return all_row_major;
}

std::vector<std::uint8_t> score_split_trees(const TarvoltModel& m, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t t = 0; t < n; ++t) out[t] = has_score_splits(m.trees[t]);
  return out;
}

// Calls of fewer tree walks (rows x trees) than this are scored on the calling
// thread: handing them to the pool costs more than the walks.
constexpr std::uint64_t INLINE_TREE_ROWS = 32768;

// Coding a row costs a search per column, walking it raw instead makes each node test
// read eight bytes instead of two: the raw walk pays once the columns outnumber the
// node tests of a row by this factor's inverse.
constexpr std::uint64_t RAW_WALK_COLUMNS_PER_TEST = 2;

// Bytes of raw rows a block of the threshold walk spans: every tree of the forest
// revisits the block's rows, so wide rows get fewer rows a block to stay in the
// second-level cache (at least MIN_RAW_BLOCK, so the level walk still overlaps loads).
constexpr std::size_t RAW_BLOCK_BYTES = 48 * 1024;
constexpr std::size_t MIN_RAW_BLOCK = 16;

// The rows a call codes: the extended matrix when there is one, else the input.
std::span<const double> coded_rows(const PredictContext& c) {
  return c.extended.empty() ? c.input : std::span<const double>(c.extended);
}

// Asks for rows first .. first + n - 1 ahead of their walk: the raw walk reads wide rows
// in an order the hardware cannot foresee, so without this each line comes from memory
// while the walk waits.
void prefetch_rows(const PredictContext& c, std::span<const double> rows, std::size_t first,
                   std::size_t n) {
  constexpr std::size_t LINE_VALUES = 64 / sizeof(double);
  const std::size_t begin = first * c.width, end = std::min((first + n) * c.width, rows.size());
  for (std::size_t i = begin; i < end; i += LINE_VALUES) __builtin_prefetch(rows.data() + i, 0, 2);
}

std::size_t block_rows(const PredictContext& c) {
  if (!c.threshold_walk) return FLAT_BLOCK;
  const std::size_t row_bytes = std::max<std::size_t>(c.width, 1) * sizeof(double);
  return std::clamp(RAW_BLOCK_BYTES / row_bytes, MIN_RAW_BLOCK, FLAT_BLOCK);
}

// Soft-routing scale of one column: the mean edge spacing, 1.0 without a usable span.
double soft_scale(const std::vector<double>& e) {
  const std::size_t n = e.size();
  if (n < 2) return 1.0;
  const double span = e[n - 1] - e[0];
  return span > 0.0 ? span / static_cast<double>(n) : 1.0;
}

// Category offsets and the Poisson link: the last steps of a single-output score.
double finish_score(const PredictContext& c, std::size_t r, double s) {
  const TarvoltModel& m = *c.model;
  if (c.category_offsets) s = add_category_offsets(m, c.input_row(r), s);
  return m.task.kind() == TaskKind::poisson ? poisson_mean(s) : s;
}

// Flat copies of the walked trees whose evaluator is a simple form on bin codes
// (leaf_value_row_major_fast or leaf_value_strided_simple). They give the same leaf as
// that evaluator; every other tree keeps its own evaluator through tree_output.
// Copying a tree costs about as much as walking a few rows through it one by one, so
// a tree is copied only when the call has at least one row per FLAT_NODES_PER_ROW
// nodes (a single-row call walks as before).
constexpr std::uint64_t FLAT_NODES_PER_ROW = 8;

bool worth_copying(const PredictContext& c, const DecisionTree& tree) {
  return c.n_rows * FLAT_NODES_PER_ROW >= tree.n_nodes();
}

FlatPlan plan_flat_trees(const PredictContext& c) {
  FlatPlan p;
  if (c.route == PredictRoute::raw_rows || c.plain.size() < c.n_walked) return p;
  p.forest.width = c.width;
  p.of_tree.assign(c.n_walked, NOT_FLAT);
  std::size_t n_nodes = 0;
  for (std::size_t t = 0; t < c.n_walked; ++t)
    if (c.plain[t] && worth_copying(c, c.model->trees[t])) n_nodes += c.model->trees[t].n_nodes();
  p.forest.nodes.reserve(n_nodes);
  p.forest.values.reserve(n_nodes);
  p.forest.source.reserve(n_nodes);
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    if (!c.plain[t] || !worth_copying(c, c.model->trees[t])) continue;
    if (const std::optional<std::uint32_t> i = append_flat_tree(p.forest, c.model->trees[t])) {
      p.of_tree[t] = *i;
      p.any = true;
    }
  }
  return p;
}

// `block` holds the block's own codes (row first first) when the call codes by block.
void flat_block_leaves(const PredictContext& c, const FlatPlan& p, std::uint32_t flat,
                       std::size_t first, std::size_t n, std::span<const std::uint16_t> block,
                       std::uint32_t* leaves) {
  if (c.block_coder)
    flat_leaves_row_major(p.forest, flat, block, 0, n, leaves);
  else if (c.threshold_walk)
    flat_leaves_raw(p.forest, flat, *p.thresholds, c.extended_rows(), first, n, leaves);
  else if (c.route == PredictRoute::row_major_codes)
    flat_leaves_row_major(p.forest, flat, c.codes, first, n, leaves);
  else
    flat_leaves_strided(p.forest, flat, c.codes, static_cast<std::size_t>(c.n_rows), first, n,
                        leaves);
}

// score_row for rows first .. first + n - 1 (n <= FLAT_BLOCK), trees outermost so a
// tree's nodes stay in cache across the block. Each row still adds the trees in tree
// order with the same operations, so every score equals score_row's bit for bit.
void score_block(const PredictContext& c, const FlatPlan& p, std::size_t first, std::size_t n,
                 std::span<const std::uint16_t> block, double* out) {
  double s[FLAT_BLOCK];
  std::uint32_t leaves[FLAT_BLOCK];
  for (std::size_t i = 0; i < n; ++i) s[i] = start_score(c, first + i);
  const double* values = p.forest.values.data();
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    const double wr = c.tree_weight(t) * c.rate;
    const std::uint32_t flat = p.of_tree[t];
    if (flat != NOT_FLAT) {
      flat_block_leaves(c, p, flat, first, n, block, leaves);
      for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + wr * values[leaves[i]];
    } else {
      for (std::size_t i = 0; i < n; ++i)
        s[i] = s[i] + wr * tree_output(c, t, first + i, s[i], c.plain_numeric_shortcut);
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = finish_score(c, first + i, s[i]);
}

// score_row_multiclass for a block of rows; out holds the block's n x K scores.
void score_block_multiclass(const PredictContext& c, const FlatPlan& p, std::size_t first,
                            std::size_t n, std::span<const std::uint16_t> block, double* out) {
  const TarvoltModel& m = *c.model;
  const std::size_t k = static_cast<std::size_t>(m.n_classes);
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  TV_CHECK(c.n_walked == 0 || k > 0, "multiclass trees without classes");
  std::uint32_t leaves[FLAT_BLOCK];
  const double* values = p.forest.values.data();
  const bool averaging = averages_class_shares(m);
  if (averaging) {
    std::fill(out, out + n * k, 0.0);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      start_scores_multiclass(c, first + i, std::span<double>(out + i * k, k));
  }
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    const std::size_t cls = static_cast<std::size_t>((t / per_class) % k);
    const std::uint32_t flat = p.of_tree[t];
    if (flat != NOT_FLAT) flat_block_leaves(c, p, flat, first, n, block, leaves);
    const auto output = [&](std::size_t i, bool shortcut) {
      return flat != NOT_FLAT ? values[leaves[i]] : tree_output(c, t, first + i, 0.0, shortcut);
    };
    if (averaging) {
      for (std::size_t i = 0; i < n; ++i) out[i * k + cls] += output(i, c.plain_numeric_shortcut);
    } else {
      const double wr = c.tree_weight(t) * c.rate;
      for (std::size_t i = 0; i < n; ++i)
        out[i * k + cls] = output(i, false) * wr + out[i * k + cls];
    }
  }
  if (averaging) {
    const double inv = 1.0 / static_cast<double>(per_class);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j) out[i * k + j] *= inv;
      log_normalize_class_shares(std::span<double>(out + i * k, k));
    }
  }
}

}  // namespace

double tree_output(const PredictContext& c, std::size_t t, std::size_t r, double score,
                   bool plain_numeric_shortcut) {
  const DecisionTree& tree = c.model->trees[t];
  switch (c.route) {
    case PredictRoute::row_major_codes: {
      std::vector<std::uint16_t> own;
      std::span<const std::uint16_t> codes = c.codes;
      std::size_t row = r;
      if (c.block_coder) {
        // The call codes rows a block at a time as it walks them; a lone walk codes its row.
        own.resize(c.width);
        std::vector<double> scratch;
        code_rows_row_major(*c.block_coder, coded_rows(c), r, r + 1, scratch, own.data());
        codes = own;
        row = 0;
      }
      return c.plain[t] ? leaf_value_row_major_fast(tree, codes, c.width, row)
                        : leaf_value_row_major_linear(tree, codes, c.width, row);
    }
    case PredictRoute::feature_major_codes:
      if (c.score_split[t])
        return leaf_value_strided_score_splits(tree, c.codes, c.n_rows, r, c.lookup_codes, score);
      if (c.plain[t]) return leaf_value_strided_simple(tree, c.codes, c.n_rows, r);
      return leaf_value_strided(tree, c.codes, c.n_rows, r, c.lookup_codes);
    case PredictRoute::raw_rows:
      break;
  }
  const std::span<const double> row = c.extended_row(r);
  if (c.score_split[t]) return predict_raw_mixing_score_splits(tree, 0, *c.binned, row, score);
  if (c.soft) return predict_soft(tree, *c.binned, row, c.soft_scales, c.bandwidth, c.input_width);
  if (plain_numeric_shortcut && c.plain_numeric[t]) return leaf_value_raw_simple(tree, *c.binned, row);
  return predict_raw_mixing(tree, 0, *c.binned, row);
}

std::span<const double> PredictContext::extended_row(std::size_t r) const {
  if (extended.empty() && width == input_width) return input_row(r);
  return std::span<const double>(extended).subspan(r * width, width);
}

std::span<const double> PredictContext::extended_rows() const {
  if (extended.empty() && width == input_width) return input;
  return extended;
}

std::span<const double> PredictContext::input_row(std::size_t r) const {
  return input.subspan(r * input_width, input_width);
}

double PredictContext::tree_weight(std::size_t t) const {
  const std::vector<double>& w = model->dart_tree_weights;
  return weighted && t < w.size() ? w[t] : 1.0;
}

std::optional<std::uint64_t> fitted_input_width(const TarvoltModel& m) {
  if (!m.binned) return std::nullopt;
  const std::uint64_t before_virtual = std::min(m.binned->virtual_first_id, m.n_features);
  // Counted for rows as wide as the non-virtual columns, wider than any column a
  // derived definition names.
  const std::uint64_t derived =
      derived_column_count(m, static_cast<std::size_t>(before_virtual));
  if (derived > before_virtual) return std::nullopt;
  return before_virtual - derived;
}

std::size_t predict_outputs_per_row(const TarvoltModel& m) {
  return m.task.kind() == TaskKind::multiclass ? static_cast<std::size_t>(m.n_classes) : 1;
}

void check_predict_input_width(const TarvoltModel& m, std::uint64_t width,
                               std::string_view method) {
  // Columns are matched by position: a missing or extra column would shift every
  // derived column and bin code after it.
  const std::optional<std::uint64_t> fitted = fitted_input_width(m);
  if (fitted && width != *fitted)
    throw ValueError(std::string(method) + ": x width (" + std::to_string(width) +
                     ") must equal the fitted width (" + std::to_string(*fitted) + ")");
}

void check_init_score_finite(std::optional<std::span<const double>> init_score, std::size_t n_used,
                             std::string_view method) {
  if (!init_score) return;
  const std::span<const double> used = init_score->first(std::min(n_used, init_score->size()));
  check_scores_finite(used, (std::string(method) + ": init_score").c_str());
}

double poisson_mean(double s) {
  const double e = std::exp(s);
  return e == std::numeric_limits<double>::infinity() && std::isfinite(s) ? std::numeric_limits<double>::max() : e;
}

void check_predict_call(const TarvoltModel& m, std::uint64_t n_rows, std::uint64_t width,
                        std::optional<std::size_t> init_score_len, std::string_view method) {
  if (init_score_len) {
    const std::uint64_t expected =
        m.task.kind() == TaskKind::multiclass
            ? saturating_mul(n_rows, std::max<std::uint64_t>(m.n_classes, 1))
            : n_rows;
    if (*init_score_len != expected)
      throw ValueError(std::string(method) + ": init_score length (" +
                       std::to_string(*init_score_len) + ") must equal expected length (" +
                       std::to_string(expected) + ")");
  }
  if (!m.binned) throw RuntimeError("Model not trained yet. Call fit() first.");
  check_predict_input_width(m, width, method);
  if (m.task.kind() == TaskKind::multiclass && m.n_classes == 0 && !m.trees.empty())
    throw RuntimeError(std::string(method) + ": multiclass model has trees but n_classes is 0");
}

PredictContext make_predict_context(const TarvoltModel& m, std::span<const double> x,
                                    std::uint64_t n_rows, std::uint64_t width,
                                    std::optional<std::span<const double>> init_score,
                                    const PredictOptions& options, const PredictPlan* plan) {
  TV_CHECK(m.binned.has_value(), "prediction context of an untrained model");
  std::uint64_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, width, &cells) && x.size() >= cells,
           "prediction input shorter than n_rows x width");
  PredictContext c;
  c.model = &m;
  c.binned = &*m.binned;
  c.n_rows = n_rows;
  c.input = x.first(cells);
  c.input_width = width;
  c.width = width;
  c.init_score = init_score;
  if (has_derived_columns(m)) {
    DerivedRows d = materialize_derived_features(m, c.input, n_rows, width);
    c.extended = std::move(d.values);
    c.width = d.width;
  }
  c.rate = m.learning_rate * (m.task.kind() == TaskKind::multiclass ? m.multiclass_tree_lr_scale : 1.0);
  c.weighted = !m.dart_tree_weights.empty();
  c.soft = options.allow_soft && m.soft_predict_bandwidth > 0.0;
  c.bandwidth = m.soft_predict_bandwidth;
  c.category_offsets = options.category_offsets;
  c.plain_numeric_shortcut = options.plain_numeric_shortcut;

  // Only the walked trees are classified, so an unwalked tree never forces a layout.
  const std::size_t n_trees = static_cast<std::size_t>(
      std::min<std::uint64_t>(options.tree_limit, m.trees.size()));
  c.n_walked = n_trees;
  if (plan != nullptr && plan->n_trees == n_trees) c.plan = plan;
  c.score_split = c.plan ? c.plan->score_split : score_split_trees(m, n_trees);
  c.hard_score = c.soft && std::find(c.score_split.begin(), c.score_split.end(), 1) != c.score_split.end();
  bool all_row_major = true;
  if (!c.soft && n_trees > 0) {
    if (c.plan) {
      c.plain_numeric = c.plan->plain_numeric;
      c.plain = c.plan->plain;
      c.row_major_ready = c.plan->row_major_ready;
      all_row_major = c.plan->all_row_major;
    } else {
      all_row_major =
          classify_trees(m, n_trees, c.score_split, c.plain_numeric, c.plain, c.row_major_ready);
    }
  }

  const BinnedData& b = *c.binned;
  const std::span<const double> rows = coded_rows(c);
  // A width of 0 has nothing to bin; trees without columns are single leaves.
  if (c.soft || !options.allow_binning || c.width != b.n_features || c.width == 0) {
    c.route = PredictRoute::raw_rows;
  } else if (all_row_major && c.plan && c.plan->flat.thresholds &&
             saturating_mul(c.width, RAW_WALK_COLUMNS_PER_TEST) >= c.plan->flat.walk_steps) {
    // Every tree tests raw values against thresholds: no column is coded.
    c.route = PredictRoute::raw_rows;
    c.threshold_walk = true;
  } else if (all_row_major) {
    c.route = PredictRoute::row_major_codes;
    // Coding a block just before its walk keeps the codes in cache and spares writing
    // (and faulting in) a code matrix as large as the input's quarter.
    if (c.plan && c.plan->flat.all_flat)
      c.block_coder = make_row_major_coder(b.bin_edges, b.is_categorical, b.other_category_rows,
                                           c.width, n_rows);
    else
      c.codes = bin_rows_row_major(rows, n_rows, c.width, b.bin_edges, b.is_categorical,
                                   b.other_category_rows);
  } else {
    c.route = PredictRoute::feature_major_codes;
    c.codes = bin_rows_column_major(rows, n_rows, c.width, b.bin_edges, b.is_categorical,
                                    b.other_category_rows);
    if (m.cat_lookup_smooth > 0.0)
      c.lookup_codes = bin_categorical_and_hashed(rows, n_rows, c.width, m.cat_features,
                                                  b.is_categorical, b.bin_edges,
                                                  b.other_category_rows);
  }
  if (c.soft) {
    c.soft_scales.resize(c.width);
    for (std::size_t f = 0; f < c.width; ++f)
      c.soft_scales[f] = f < b.bin_edges.size() ? soft_scale(b.bin_edges[f]) : 1.0;
  }
  return c;
}

double start_score(const PredictContext& c, std::size_t r) {
  const TarvoltModel& m = *c.model;
  if (c.init_score) return (*c.init_score)[r];
  if (vertical_prior_has_effects(m.vertical_prior))
    return vertical_prior_row_score(m.vertical_prior, c.input_row(r));
  return m.base_score;
}

void start_scores_multiclass(const PredictContext& c, std::size_t r, std::span<double> out) {
  const TarvoltModel& m = *c.model;
  const std::size_t k = static_cast<std::size_t>(m.n_classes);
  TV_CHECK(out.size() >= k, "multiclass output slot shorter than the class count");
  if (c.init_score) {
    for (std::size_t j = 0; j < k; ++j) out[j] = (*c.init_score)[r * k + j];
  } else if (m.class_base_scores.size() == k) {
    for (std::size_t j = 0; j < k; ++j) out[j] = m.class_base_scores[j];
  } else {
    std::fill(out.begin(), out.begin() + k, 0.0);
  }
}

bool averages_class_shares(const TarvoltModel& m) {
  if (!m.prob_avg || !m.multi_output_tree || m.n_classes == 0) return false;
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  return m.trees.size() == saturating_mul(m.n_classes, per_class);
}

void log_normalize_class_shares(std::span<double> out) {
  double total = 0.0;
  for (double v : out) total += v;
  if (std::isfinite(total) && total > 0.0) {
    for (double& v : out) v = std::log(std::fmax(v / total, MIN_CLASS_SHARE));
  } else {
    const double uniform = -std::log(static_cast<double>(out.size()));
    for (double& v : out) v = uniform;
  }
}

double score_row(const PredictContext& c, std::size_t r) {
  double s = start_score(c, r);
  if (c.hard_score) {
    // A score split was grown on the hard model's running score; read from the blended
    // one, a row's score drifts across the split's threshold and every later score
    // split compounds the drift. The score splits route hard, on the hard score.
    double hard = s;
    const std::span<const double> row = c.extended_row(r);
    for (std::size_t t = 0; t < c.n_walked; ++t) {
      const double w = c.tree_weight(t) * c.rate;
      const double o = tree_output(c, t, r, hard, false);
      const double h = c.score_split[t] ? o : predict_raw_mixing(c.model->trees[t], 0, *c.binned, row);
      s = s + w * o;
      hard = hard + w * h;
    }
    return finish_score(c, r, s);
  }
  for (std::size_t t = 0; t < c.n_walked; ++t) {
    const double o = tree_output(c, t, r, s, c.plain_numeric_shortcut);
    s = s + (c.tree_weight(t) * c.rate) * o;
  }
  return finish_score(c, r, s);
}

void score_row_multiclass(const PredictContext& c, std::size_t r, std::span<double> out) {
  const TarvoltModel& m = *c.model;
  const std::size_t k = static_cast<std::size_t>(m.n_classes);
  TV_CHECK(out.size() >= k, "multiclass output slot shorter than the class count");
  const std::uint64_t per_class = std::max<std::uint64_t>(m.multiclass_trees_per_class, 1);
  const std::size_t n_trees = c.n_walked;
  TV_CHECK(n_trees == 0 || k > 0, "multiclass trees without classes");
  const auto class_of = [&](std::size_t t) {
    return static_cast<std::size_t>((t / per_class) % k);
  };

  if (averages_class_shares(m)) {
    // Trees output class probabilities: average them per class, then normalise.
    std::fill(out.begin(), out.begin() + k, 0.0);
    for (std::size_t t = 0; t < n_trees; ++t)
      out[class_of(t)] += tree_output(c, t, r, 0.0, c.plain_numeric_shortcut);
    const double inv = 1.0 / static_cast<double>(per_class);
    for (std::size_t j = 0; j < k; ++j) out[j] *= inv;
    log_normalize_class_shares(out.first(k));
    return;
  }

  start_scores_multiclass(c, r, out);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::size_t cls = class_of(t);
    out[cls] = tree_output(c, t, r, 0.0, false) * (c.tree_weight(t) * c.rate) + out[cls];
  }
}

std::vector<double> predict_rows(const PredictContext& c) {
  const std::size_t n = static_cast<std::size_t>(c.n_rows);
  const bool multiclass = c.model->task.kind() == TaskKind::multiclass;
  const std::size_t k = predict_outputs_per_row(*c.model);
  std::vector<double> out(n * k);
  // The model's flat copies serve whenever the call walks codes (or raw thresholds).
  const bool planned = c.plan && (c.threshold_walk || (c.route != PredictRoute::raw_rows &&
                                                       c.plain.size() >= c.n_walked));
  const FlatPlan own = planned ? FlatPlan{} : plan_flat_trees(c);
  const FlatPlan& plan = planned ? c.plan->flat : own;
  const auto for_rows = [&](const auto& body) {
    if (saturating_mul(c.n_rows, std::max<std::uint64_t>(c.n_walked, 1)) < INLINE_TREE_ROWS)
      body(std::size_t{0}, n);
    else
      par::parallel_for(n, par::adaptive_chunk(n), body);
  };
  if (plan.any) {
    const std::span<const double> rows = coded_rows(c);
    for_rows([&](std::size_t begin, std::size_t end) {
      std::vector<std::uint16_t> block;
      std::vector<double> scratch;
      // One code past the block's last: the walk may read it (and ignores it).
      if (c.block_coder) block.resize(std::min(FLAT_BLOCK, end - begin) * c.width + 1);
      const std::size_t rows_a_block = block_rows(c);
      for (std::size_t b = begin; b < end; b += rows_a_block) {
        poll_cancel();
        const std::size_t len = std::min(rows_a_block, end - b);
        if (c.threshold_walk)
          prefetch_rows(c, rows, b + len, std::min(rows_a_block, end - b - len));
        if (c.block_coder)
          code_rows_row_major(*c.block_coder, rows, b, b + len, scratch, block.data());
        const std::span<const std::uint16_t> codes(block.data(),
                                                   c.block_coder ? len * c.width + 1 : 0);
        if (multiclass)
          score_block_multiclass(c, plan, b, len, codes, out.data() + b * k);
        else
          score_block(c, plan, b, len, codes, out.data() + b);
      }
    });
    return out;
  }
  for_rows([&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      poll_cancel_at_row(r, CANCEL_POLL_WALKED_ROWS);
      if (multiclass) {
        score_row_multiclass(c, r, std::span<double>(out).subspan(r * k, k));
      } else {
        out[r] = score_row(c, r);
      }
    }
  });
  return out;
}

std::vector<double> predict_core(const TarvoltModel& m, std::span<const double> x,
                                 std::uint64_t n_rows, std::uint64_t width,
                                 std::optional<std::span<const double>> init_score,
                                 const PredictPlan* plan) {
  check_predict_call(m, n_rows, width,
                     init_score ? std::optional<std::size_t>(init_score->size()) : std::nullopt);
  check_init_score_finite(init_score, init_score ? init_score->size() : 0, "predict");
  const PredictContext c = make_predict_context(m, x, n_rows, width, init_score, {}, plan);
  return predict_rows(c);
}

PredictPlan make_predict_plan(const TarvoltModel& m) {
  TV_CHECK(m.binned.has_value(), "prediction plan of an untrained model");
  PredictPlan p;
  const std::size_t n = m.trees.size();
  p.n_trees = n;
  p.score_split = score_split_trees(m, n);
  p.all_row_major = classify_trees(m, n, p.score_split, p.plain_numeric, p.plain,
                                   p.row_major_ready);
  FlatPlan& f = p.flat;
  f.forest.width = static_cast<std::size_t>(m.binned->n_features);
  f.of_tree.assign(n, NOT_FLAT);
  bool all_flat = true;
  for (std::size_t t = 0; t < n; ++t) {
    const std::optional<std::uint32_t> i =
        p.plain[t] ? append_flat_tree(f.forest, m.trees[t]) : std::nullopt;
    all_flat = all_flat && i.has_value();
    if (!i) continue;
    f.of_tree[t] = *i;
    f.any = true;
    f.walk_steps += f.forest.trees[*i].depth;
  }
  f.all_flat = all_flat && f.any;
  if (all_flat && f.any && !has_derived_columns(m)) f.thresholds = flat_thresholds(f.forest, *m.binned);
  return p;
}

}  // namespace tarvolt
