// Automatic interaction columns: the probe boosting run, the pairs it reveals, the
// correlation screen, and the product and pair-code columns.
#include "derived/interactions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "derived/column_append.hpp"
#include "derived/ltso_scoring.hpp"
#include "grow/grow_depthwise.hpp"
#include "model/model.hpp"
#include "objective/objectives.hpp"
#include "platform/errors.hpp"
#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The probe: rounds below / from PROBE_MANY_ROWS rows, its depth cap and step size.
constexpr std::uint64_t PROBE_MANY_ROWS = 5000;
constexpr std::uint64_t PROBE_ROUNDS_FEW_ROWS = 15;
constexpr std::uint64_t PROBE_ROUNDS_MANY_ROWS = 6;
constexpr std::uint64_t PROBE_MAX_DEPTH = 6;
constexpr double PROBE_RATE = 0.3;
// Keeps the second derivative above zero once a prediction saturates: a binary margin of 40 rounds
// p to 1, so p * (1 - p) would be 0.
constexpr double HESS_FLOOR = 1e-16;
constexpr std::uint64_t DEFAULT_PAIR_CAP = 10;
constexpr std::uint64_t MAX_CATEGORICAL_PAIRS = 8;
// The screen: feature and row limits, least gain over the better factor.
constexpr std::size_t SCREEN_MAX_FEATURES = 128;
constexpr std::uint64_t SCREEN_MIN_ROWS = 64;
constexpr double SCREEN_MIN_GAIN = 0.025;
constexpr double SCREEN_MIN_ROWS_PER_HALF = 8.0;
constexpr double SCREEN_VARIANCE_FLOOR = 1e-24;

bool by_score_then_ids(const ScoredPair& a, const ScoredPair& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.i != b.i ? a.i < b.i : a.j < b.j;
}

struct FeatureLists {
  std::vector<std::uint64_t> numeric, categorical;
};

// Features beyond the end of cat_features count as numeric. Both lists come out ascending, which
// the binary search in probe_tree_pairs relies on.
FeatureLists split_feature_kinds(const std::vector<bool>& cat_features, std::uint64_t n_features) {
  FeatureLists l;
  for (std::uint64_t f = 0; f < n_features; ++f)
    (f < cat_features.size() && cat_features[f] ? l.categorical : l.numeric).push_back(f);
  return l;
}

// Writes the first and second derivatives of the loss by the margin into g and h, which must
// already hold margin.size() values. A regression with huber_delta at or below 0 falls through to
// squared error, as does a task not named here.
void probe_gradients(TaskKind task, double huber_delta, std::span<const double> margin,
                     std::span<const double> y, std::vector<double>& g, std::vector<double>& h) {
  const std::size_t n = margin.size();
  for (std::size_t r = 0; r < n; ++r) {
    const double m = margin[r];
    if (task == TaskKind::binary) {
      const double p = 1.0 / (1.0 + std::exp(-m));
      g[r] = p - y[r];
      h[r] = std::fmax(p * (1.0 - p), HESS_FLOOR);
    } else if (task == TaskKind::poisson) {
      const double mu = std::fmin(std::exp(m), POISSON_MEAN_CAP);
      g[r] = mu - y[r];
      h[r] = std::fmax(mu, HESS_FLOOR);
    } else if (task == TaskKind::regression && huber_delta > 0.0) {
      const double d = m - y[r];
      if (std::fabs(d) <= huber_delta) {
        g[r] = d;
        h[r] = 1.0;
      } else {
        // A NaN residual fails the comparison above and lands here; copysign alone would turn it
        // into a plain plus or minus huber_delta and hide it.
        g[r] = std::isnan(d) ? NaN : std::copysign(huber_delta, d);
        // Scales the hessian so that g / h is still the residual: with huber_delta 1 and d = 4, g
        // is 1 and h is 0.25.
        h[r] = huber_delta / std::fabs(d);
      }
    } else {
      g[r] = m - y[r];
      h[r] = 1.0;
    }
  }
}

// Maps the mean target to the margin scale of the task. For a binary task with targets 1, 0, 0, 0
// the mean 0.25 becomes log(0.25 / 0.75), about -1.10.
double start_margin(TaskKind task, std::span<const double> y, std::uint64_t n_rows) {
  double sum = 0.0;
  for (double v : y) sum += v;
  const double m0 = sum / static_cast<double>(n_rows);
  if (task == TaskKind::poisson) return std::log(std::fmax(m0, 1e-6));
  if (task == TaskKind::binary) {
    const double p = std::clamp(m0, 1e-6, 0.999999);
    return std::log(p / (1.0 - p));
  }
  return m0;
}

// The screen's correlation of the usable rows of a half (every value involved finite):
// centred sums, no spread floor but a zero below 8 rows or without spread.
double screen_correlation(const CorrelationSums& s) {
  if (s.count < SCREEN_MIN_ROWS_PER_HALF) return 0.0;
  const double n = s.count;
  const double vu = std::fmax(s.sxx - s.sx * s.sx / n, 0.0);
  const double vv = std::fmax(s.syy - s.sy * s.sy / n, 0.0);
  if (!(vu > SCREEN_VARIANCE_FLOOR) || !(vv > SCREEN_VARIANCE_FLOOR)) return 0.0;
  return (s.sxy - s.sx * s.sy / n) / (std::sqrt(vu) * std::sqrt(vv));
}

// corr of x_f (or x_i * x_j) with y on the even (half 0) or odd (half 1) rows.
double half_correlation(std::span<const double> x, std::uint64_t n_rows, std::uint64_t width,
                        std::span<const double> y, std::uint64_t i, std::optional<std::uint64_t> j,
                        std::uint64_t half) {
  CorrelationSums s;
  for (std::uint64_t r = half; r < n_rows; r += 2) {
    const double a = x[r * width + i];
    if (!std::isfinite(a) || !std::isfinite(y[r])) continue;
    double u = a;
    if (j) {
      const double b = x[r * width + *j];
      u = a * b;
      // Two finite factors can still overflow, as 1e200 * 1e200 does; such a row is left out like
      // one with a missing factor.
      if (!std::isfinite(b) || !std::isfinite(u)) continue;
    }
    s.add(u, y[r]);
  }
  return screen_correlation(s);
}

// Keeps the order of pairs, so column q belongs to pairs[q]; add_interaction_columns records pairs
// and edges on that basis. A NaN factor makes the product NaN.
std::vector<std::vector<double>> product_columns(std::span<const double> x, std::uint64_t n_rows,
                                                 std::uint64_t width,
                                                 std::span<const FeaturePair> pairs) {
  std::vector<std::vector<double>> cols;
  for (const auto& [i, j] : pairs) {
    std::vector<double>& c = cols.emplace_back(n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r) c[r] = x[r * width + i] * x[r * width + j];
  }
  return cols;
}

}  // namespace

// Worked example: a = 1 and b = 2 give 67 XOR 194 = 129, while a = 2 and b = 1 give 134 XOR 97 =
// 231, so the argument order matters. With 256 possible codes, different value pairs can share
// one.
double categorical_pair_code(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NaN;
  // Unsigned arithmetic wraps on overflow, which is defined for large or negative keys where a
  // signed product would not be.
  const auto ka = static_cast<std::uint64_t>(category_key(a));
  const auto kb = static_cast<std::uint64_t>(category_key(b));
  return static_cast<double>(((ka * 67) ^ (kb * 97)) & 0xFF);
}

std::vector<DecisionTree> grow_interaction_probe(const TarvoltModel& m, const BinnedData& bins,
                                                 std::span<const double> y, std::uint64_t n_rounds) {
  const std::uint64_t n = bins.n_rows;
  TV_CHECK(y.size() >= n, "probe targets shorter than the rows");
  const std::uint64_t rounds =
      std::min(n_rounds, n < PROBE_MANY_ROWS ? PROBE_ROUNDS_FEW_ROWS : PROBE_ROUNDS_MANY_ROWS);
  std::vector<DecisionTree> trees;
  if (rounds == 0 || n == 0) return trees;
  std::vector<double> margin(n, start_margin(m.task.kind(), y.first(n), n));
  std::vector<double> g(n), h(n);
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // The mask admits each binned column, including those that are not raw features;
  // probe_tree_pairs discards ids at or beyond n_features afterwards.
  const std::vector<std::uint8_t> mask(bins.n_features, 1);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    poll_cancel();
    probe_gradients(m.task.kind(), m.huber_delta, margin, y.first(n), g, h);
    TreeGrowParams p;
    p.binned = &bins;
    p.grad = g;
    p.hess = h;
    p.lambda_reg = m.lambda_reg;
    p.gamma = m.gamma;
    p.min_child_weight = m.min_child_weight;
    p.rows = rows;
    p.max_depth = std::min<std::uint64_t>(m.max_depth, PROBE_MAX_DEPTH);
    p.feature_mask = mask;
    p.seed = m.seed + r;
    DecisionTree t = grow_tree_depthwise(p);
    // A probe's own throwaway margins: no step of the model, so outside the step gate.
    add_tree_to_margin(t, bins, margin, PROBE_RATE);
    trees.push_back(std::move(t));
  }
  return trees;
}

// Counts each feature's splits over the trees, then walks every tree from the root and counts
// parent-child edges between different raw features. If a root splits on 3, its child on 5 and
// that child's child on 3, pair (3, 5) has weight 2, the features have 2 and 1 splits, and the
// score is 2 * sqrt(2), about 2.83.
std::vector<ScoredPair> probe_tree_pairs(std::span<const DecisionTree> trees,
                                         std::uint64_t n_features,
                                         std::span<const std::uint64_t> allowed) {
  // Ordered maps: nothing drawn from them depends on hashing, and the list is sorted
  // with a total order anyway.
  std::map<std::uint32_t, double> splits;
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> adjacent;
  for (const DecisionTree& t : trees) {
    for (std::uint32_t f : t.split_features)
      if (f != NO_FEATURE) splits[f] += 1.0;
    struct Visit {
      std::uint32_t node;
      bool has_parent;
      std::uint32_t parent_feature;
    };
    std::vector<Visit> stack{{0, false, 0}};
    while (!stack.empty()) {
      const Visit v = stack.back();
      stack.pop_back();
      if (v.node >= t.n_nodes() || t.split_features[v.node] == NO_FEATURE) continue;
      const std::uint32_t f = t.split_features[v.node];
      // Only direct neighbours count: a path 3, derived column, 5 gives no pair (3, 5), because
      // the derived column becomes the parent of 5.
      if (v.has_parent && f < n_features && v.parent_feature < n_features && f != v.parent_feature)
        adjacent[{std::min(f, v.parent_feature), std::max(f, v.parent_feature)}] += 1.0;
      TV_CHECK(v.node < t.left_children.size() && v.node < t.right_children.size(),
               "probe tree without child columns");
      stack.push_back({t.left_children[v.node], true, f});
      stack.push_back({t.right_children[v.node], true, f});
    }
  }
  const auto is_allowed = [&](std::uint64_t f) {
    return std::binary_search(allowed.begin(), allowed.end(), f);
  };
  const auto count_of = [&](std::uint32_t f) {
    const auto it = splits.find(f);
    return it == splits.end() ? 0.0 : it->second;
  };
  std::vector<ScoredPair> out;
  for (const auto& [key, w] : adjacent)
    if (is_allowed(key.first) && is_allowed(key.second))
      out.push_back({key.first, key.second, w * std::sqrt(count_of(key.first) * count_of(key.second))});
  std::stable_sort(out.begin(), out.end(), by_score_then_ids);
  return out;
}

std::vector<ScoredPair> screen_numeric_pairs(std::span<const double> x, std::uint64_t n_rows,
                                             std::uint64_t width, std::span<const double> y,
                                             std::span<const std::uint64_t> numeric,
                                             std::uint64_t cap) {
  std::vector<ScoredPair> out;
  std::uint64_t cells = 0;
  // The product n_rows * width is checked for overflow before it is compared with x, since the row
  // loops index x without further checks.
  if (numeric.size() < 2 || numeric.size() > SCREEN_MAX_FEATURES || n_rows < SCREEN_MIN_ROWS ||
      __builtin_mul_overflow(n_rows, width, &cells) || x.size() < cells || y.size() < n_rows)
    return out;
  const std::size_t k = numeric.size();
  std::vector<double> single_even(k), single_odd(k);
  // Each factor's own correlations are computed once and shared by the k - 1 pairs it takes part
  // in. Tasks write separate slots, so the result does not depend on how the range is split.
  par::parallel_for(k, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      single_even[a] = half_correlation(x, n_rows, width, y, numeric[a], std::nullopt, 0);
      single_odd[a] = half_correlation(x, n_rows, width, y, numeric[a], std::nullopt, 1);
    }
  });
  struct Job {
    std::size_t a, b;
  };
  std::vector<Job> jobs;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a + 1; b < k; ++b) jobs.push_back({a, b});
  std::vector<double> scores(jobs.size(), 0.0);
  par::parallel_for(jobs.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t q = lo; q < hi; ++q) {
      const auto [a, b] = jobs[q];
      const double ce = half_correlation(x, n_rows, width, y, numeric[a], numeric[b], 0);
      const double co = half_correlation(x, n_rows, width, y, numeric[a], numeric[b], 1);
      // A product must point the same way in both halves. The negated test also drops a NaN or a
      // zero correlation.
      if (!(ce * co > 0.0)) continue;
      // The gain over the better factor is taken in each half and the smaller one counts. With
      // even values 0.30 against 0.20 and odd values 0.25 against 0.18, the gains are 0.10 and
      // 0.07, so g is 0.07 and the score 0.07 * 0.55 / 2 = 0.01925.
      const double g = std::min(
          std::fabs(ce) - std::max(std::fabs(single_even[a]), std::fabs(single_even[b])),
          std::fabs(co) - std::max(std::fabs(single_odd[a]), std::fabs(single_odd[b])));
      if (!(g > SCREEN_MIN_GAIN)) continue;
      const double score = g * (std::fabs(ce) + std::fabs(co)) / 2.0;
      if (std::isfinite(score) && score > 0.0) scores[q] = score;
    }
  });
  for (std::size_t q = 0; q < jobs.size(); ++q)
    if (scores[q] > 0.0) out.push_back({numeric[jobs[q].a], numeric[jobs[q].b], scores[q]});
  std::stable_sort(out.begin(), out.end(), by_score_then_ids);
  if (out.size() > cap) out.resize(cap);
  return out;
}

std::vector<FeaturePair> select_numeric_pairs(std::span<const ScoredPair> screened,
                                              std::span<const ScoredPair> tree_pairs,
                                              std::uint64_t cap) {
  std::vector<FeaturePair> out;
  // A cap of 10 takes at most 5 screened pairs, a cap of 1 takes 1 and a cap of 0 none. Places the
  // screen leaves open go to tree pairs, but places the tree pairs leave open do not go back to
  // the screen.
  const std::uint64_t from_screen = std::min(cap, std::max<std::uint64_t>(1, cap / 2));
  for (const ScoredPair& p : screened) {
    if (out.size() >= from_screen) break;
    out.push_back({p.i, p.j});
  }
  for (const ScoredPair& p : tree_pairs) {
    if (out.size() >= cap) break;
    const FeaturePair fp{p.i, p.j};
    if (std::find(out.begin(), out.end(), fp) == out.end()) out.push_back(fp);
  }
  return out;
}

std::vector<double> append_pair_code_column(BinnedData& b, std::span<const double> column) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  TV_CHECK(column.size() == n, "pair-code column does not hold n_rows values");
  std::vector<double> cats;
  for (double v : column)
    if (!std::isnan(v)) cats.push_back(v);
  std::sort(cats.begin(), cats.end());
  cats.erase(std::unique(cats.begin(), cats.end()), cats.end());
  // An all-NaN column still gets one category, so its stored list is not empty, although each of
  // its codes is MISSING_BIN.
  if (cats.empty()) cats.push_back(0.0);
  // Tested before begin_appended_column grows the matrix, so a failed check comes ahead of any
  // change to it.
  TV_CHECK(cats.size() <= MAX_KEPT_CATEGORIES, "more pair codes than the code range holds");
  const std::span<std::uint16_t> codes = begin_appended_column(b);
  for (std::size_t r = 0; r < n; ++r)
    codes[r] = std::isnan(column[r]) ? MISSING_BIN
                                     : static_cast<std::uint16_t>(
                                           std::lower_bound(cats.begin(), cats.end(), column[r]) - cats.begin());
  finish_appended_column(b, codes, cats, true);
  // finish_appended_column raises n_features alone; a pair-code column counts as raw too.
  b.n_raw_features += 1;
  return cats;
}

void add_interaction_columns(TarvoltModel& m, BinnedData& bins, std::span<const double> x,
                             std::uint64_t n_rows, std::uint64_t n_features,
                             std::span<const double> y, std::uint64_t n_rounds,
                             std::uint64_t num_bins) {
  const FeatureLists kinds = split_feature_kinds(m.cat_features, n_features);
  const bool numeric_pairs = m.auto_interactions && kinds.numeric.size() >= 2;
  const bool cat_pairs = m.auto_cat_interactions && kinds.categorical.size() >= 2 &&
                         m.task.kind() != TaskKind::regression && m.task.kind() != TaskKind::poisson;
  if (!numeric_pairs && !cat_pairs) return;
  const std::vector<DecisionTree> probe = grow_interaction_probe(m, bins, y, n_rounds);
  const std::uint64_t cap = m.max_interaction_features == 0 ? DEFAULT_PAIR_CAP : m.max_interaction_features;

  // This can run with fewer than two numeric features when only the categorical side qualified;
  // the screen and the tree pairs then come back empty and nothing is appended.
  if (m.auto_interactions) {
    const std::vector<ScoredPair> screened =
        screen_numeric_pairs(x, n_rows, n_features, y, kinds.numeric, cap);
    const std::vector<ScoredPair> from_trees = probe_tree_pairs(probe, n_features, kinds.numeric);
    const std::vector<FeaturePair> pairs = select_numeric_pairs(screened, from_trees, cap);
    if (!pairs.empty()) {
      // Taken before the append, because the new columns' edges start at the old feature count.
      const std::uint64_t first = bins.n_features;
      bins.append_quantile_columns(product_columns(x, n_rows, n_features, pairs), num_bins);
      m.numeric_interaction_pairs.assign(pairs.begin(), pairs.end());
      m.numeric_interaction_edges.assign(bins.bin_edges.begin() + static_cast<std::ptrdiff_t>(first),
                                         bins.bin_edges.end());
    }
  }
  if (cat_pairs) {
    std::vector<ScoredPair> from_trees = probe_tree_pairs(probe, n_features, kinds.categorical);
    // Pairs are sorted best first, so cutting the tail keeps the strongest ones; the minimum
    // includes the current size, so resize does not add entries.
    from_trees.resize(std::min<std::size_t>({from_trees.size(), cap, MAX_CATEGORICAL_PAIRS}));
    std::vector<double> column(n_rows);
    for (const ScoredPair& p : from_trees) {
      // The row stride is the raw width n_features, not bins.n_features, which earlier appended
      // columns may have raised already.
      for (std::uint64_t r = 0; r < n_rows; ++r)
        column[r] = categorical_pair_code(x[r * n_features + p.i], x[r * n_features + p.j]);
      // Edges and pairs are pushed once per column and match by index. The pair keeps the (i, j)
      // order used for coding, since swapped values can code differently.
      m.categorical_interaction_edges.push_back(append_pair_code_column(bins, column));
      m.categorical_interaction_pairs.push_back({p.i, p.j});
    }
  }
}

}  // namespace tarvolt
