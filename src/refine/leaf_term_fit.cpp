// Leaf models of refinement: term plan, layout, leaf fit and evaluation.
#include "refine/leaf_term_fit.hpp"

#include <algorithm>
#include <cmath>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "numeric/newton_step.hpp"
#include "numeric/solve_spd.hpp"
#include "platform/errors.hpp"
#include "tree/decision_tree.hpp"
#include "tree/leaf_terms.hpp"

namespace tarvolt {
namespace {

// Rows from which automatic interaction pairs replace the all-pairs quadratic terms.
constexpr std::uint64_t INTERACTION_PAIR_MIN_ROWS = 5000;
// Below this many rows reaching a leaf, a leaf with two or more terms keeps a value only.
constexpr std::size_t JOINT_MIN_ROWS = 3;
// Least ridge of a term fit, as a share of the mean hessian-weighted second moment of its
// terms. ramp_lambda is a fixed size: on weights of 1e40 it is nothing, and a term the
// leaf's rows hold constant (or two terms they hold equal) keeps a centred variance made
// of rounding alone, which a slope of 1e20 and a value cancelling it to the last bit then
// "fit". Their stored sum misses by 2^23, and any other code moves a row as far. A share
// this small binds only where the fixed ridge has vanished against the weights.
constexpr double TERM_RIDGE_SHARE = 1e-12;

bool is_categorical(const BinnedData& b, std::uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[static_cast<std::size_t>(f)];
}

// Code of feature f on training row r, or MISSING_BIN for an id outside the matrix.
std::uint16_t code_of(const BinnedData& b, std::uint64_t f, std::size_t r) {
  if (f >= b.n_features) return MISSING_BIN;
  return b.bin_indices[static_cast<std::size_t>(f) * static_cast<std::size_t>(b.n_rows) + r];
}

// Term value of feature f: its bin position scaled to about [0, 1], 0 when missing.
double term_value(const TermPlan& p, const BinnedData& b, std::uint64_t f, std::size_t r) {
  const std::uint16_t c = code_of(b, f, r);
  return c == MISSING_BIN ? 0.0 : double(c) / p.scale[static_cast<std::size_t>(f)];
}

// The term features of each node as the plan lays them out (k per node).
std::vector<std::uint32_t> planned_term_features(const DecisionTree& t, const TermPlan& p) {
  const std::size_t n = t.n_nodes();
  const std::size_t k = p.k;
  std::vector<std::uint32_t> out(n * k, NO_FEATURE);
  if (p.mode == TermMode::linear) {
    for (std::size_t v = 0; v < n; ++v) std::copy(p.numeric.begin(), p.numeric.end(), out.begin() + v * k);
  } else if (k == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t f = t.split_features[i];
      if (f == NO_FEATURE) continue;
      for (const std::uint32_t c : {t.left_children[i], t.right_children[i]})
        if (c < n) out[c] = f;
    }
  } else {
    // A path entry below zero (no ancestor, or a score split) becomes a non-feature id.
    const std::vector<std::int32_t> path = path_feature_table(t, k);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint32_t>(path[j]);
  }
  return out;
}

// The leaf's term features in slot order, with their slots; none for no-term mode.
void collect_term_features(const TermPlan& p, const DecisionTree& t, const BinnedData& b,
                           std::size_t leaf, LeafFitScratch& s) {
  s.term_features.clear();
  s.term_positions.clear();
  if (p.mode == TermMode::linear) {
    for (std::size_t i = 0; i < p.numeric.size(); ++i) {
      s.term_features.push_back(p.numeric[i]);
      s.term_positions.push_back(i);
    }
  } else if (p.mode == TermMode::ramp) {
    for (std::size_t j = 0; j < p.k; ++j) {
      const std::size_t pos = leaf * p.k + j;
      if (pos >= t.terms().ramp_features.size()) break;
      const std::uint32_t f = t.terms().ramp_features[pos];
      if (f == NO_FEATURE || f >= b.n_features || is_categorical(b, f)) continue;
      s.term_features.push_back(f);
      s.term_positions.push_back(j);
    }
  }
}

double soft_threshold_value(double w, double t) {
  if (w > t) return w - t;
  if (w < -t) return w + t;
  return 0.0;
}

// One term, closed form: the centred slope with the ridge, the value moved so that
// the leaf's mean output stays at the base value.
void fit_one_term(const LeafFitInputs& in, std::span<const std::uint32_t> rows,
                  std::span<const std::uint8_t> selected, std::uint32_t f, std::size_t slot,
                  double big_g, double big_h, double w, LeafModel& out) {
  double sh = 0.0, sg = 0.0, shh = 0.0;
  for (const std::uint32_t r : rows) {
    if (!selected[r]) continue;
    const double x = term_value(in.plan, in.binned, f, r);
    sh += in.hess[r] * x;
    sg += in.grad[r] * x;
    shh += in.hess[r] * x * x;
  }
  const double xbar = sh / big_h;
  const double d = shh - sh * xbar + std::max(in.ramp_lambda, TERM_RIDGE_SHARE * shh);
  const double beta = d > 1e-12 ? -(sg - big_g * xbar) / d : 0.0;
  out.slopes[slot] = beta / in.plan.scale[f];
  out.value = w - xbar * beta;
}

// Two or more coefficients: the centred ridge system over the selected rows.
void fit_joint(const LeafFitInputs& in, std::span<const std::uint32_t> rows,
               std::span<const std::uint8_t> selected, LeafFitScratch& s, double big_g,
               double big_h, double w, LeafModel& out) {
  const TermPlan& p = in.plan;
  const std::size_t m_lin = s.term_features.size();
  const std::size_t m = m_lin + p.n_pairs();
  s.z.assign(m, 0.0);
  s.b1.assign(m, 0.0);
  s.b2.assign(m, 0.0);
  s.gram.assign(m * m, 0.0);
  for (const std::uint32_t r : rows) {
    if (!selected[r]) continue;
    for (std::size_t i = 0; i < m_lin; ++i) s.z[i] = term_value(p, in.binned, s.term_features[i], r);
    for (std::size_t q = 0; q < p.n_pairs(); ++q)
      s.z[m_lin + q] = term_value(p, in.binned, p.pairs[q].first, r) *
                       term_value(p, in.binned, p.pairs[q].second, r);
    const double g = in.grad[r], h = in.hess[r];
    for (std::size_t i = 0; i < m; ++i) {
      s.b1[i] += g * s.z[i];
      s.b2[i] += h * s.z[i];
      const double hz = h * s.z[i];
      double* row = &s.gram[i * m];
      for (std::size_t j = i; j < m; ++j) row[j] += hz * s.z[j];
    }
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < i; ++j) s.gram[i * m + j] = s.gram[j * m + i];

  s.xbar.resize(m);
  s.rhs.resize(m);
  s.centred.resize(m * m);
  for (std::size_t i = 0; i < m; ++i) s.xbar[i] = s.b2[i] / big_h;
  double moment = 0.0;
  for (std::size_t i = 0; i < m; ++i) moment += s.gram[i * m + i];
  const double ridge = std::max(std::max(double(m) / double(rows.size()), 1.0) * in.ramp_lambda,
                                TERM_RIDGE_SHARE * moment / double(m));
  for (std::size_t i = 0; i < m; ++i) {
    s.rhs[i] = -(s.b1[i] - s.xbar[i] * big_g);
    for (std::size_t j = 0; j < m; ++j) s.centred[i * m + j] = s.gram[i * m + j] - s.xbar[j] * s.b2[i];
    s.centred[i * m + i] += ridge;
  }
  // A failed solve (coinciding terms without a ridge) leaves the base value alone.
  if (!solve_spd(m, s.centred, s.rhs, s.work_matrix, s.work_vector, s.solution)) {
    out.value = w;
    return;
  }
  double value = w;
  for (std::size_t i = 0; i < m; ++i) value -= s.solution[i] * s.xbar[i];
  out.value = value;
  for (std::size_t i = 0; i < m_lin; ++i)
    out.slopes[s.term_positions[i]] = s.solution[i] / p.scale[s.term_features[i]];
  for (std::size_t q = 0; q < p.n_pairs(); ++q) {
    const double qscale = 1.0 / (p.scale[p.pairs[q].first] * p.scale[p.pairs[q].second]);
    out.qslopes[q] = s.solution[m_lin + q] * qscale;
  }
}

// Sum of a node's ramp slots and quadratic terms with the given slopes on raw codes.
double term_sum(const TermPlan& p, const DecisionTree& t, const BinnedData& b, std::size_t leaf,
                std::span<const double> slopes, std::span<const double> qslopes, std::size_t r) {
  double sum = 0.0;
  if (p.terms_on()) {
    for (std::size_t j = 0; j < p.k && j < slopes.size(); ++j) {
      const std::size_t pos = leaf * p.k + j;
      if (pos >= t.terms().ramp_features.size()) break;
      const std::uint16_t c = code_of(b, t.terms().ramp_features[pos], r);
      if (c != MISSING_BIN) sum += slopes[j] * double(c);
    }
  }
  for (std::size_t q = 0; q < p.n_pairs() && q < qslopes.size(); ++q) {
    const std::uint16_t ca = code_of(b, p.pairs[q].first, r);
    const std::uint16_t cb = code_of(b, p.pairs[q].second, r);
    if (ca != MISSING_BIN && cb != MISSING_BIN) sum += qslopes[q] * double(ca) * double(cb);
  }
  return sum;
}

// The slice of a node-major column for node v, cut at the column's end.
std::span<const double> node_block(const std::vector<double>& column, std::size_t v,
                                   std::size_t width) {
  if (width == 0 || v >= column.size() / width + 1) return {};
  const std::size_t begin = v * width;
  if (begin >= column.size()) return {};
  const std::size_t end = std::min(column.size(), begin + width);
  return std::span<const double>(column).subspan(begin, end - begin);
}

}  // namespace

TermPlan plan_leaf_terms(const TarvoltModel& m, const BinnedData& b, std::uint64_t n_rows) {
  TermPlan p;
  const std::size_t nf = static_cast<std::size_t>(b.n_features);
  p.scale.resize(nf, 1.0);
  for (std::size_t f = 0; f < nf && f < b.bin_edges.size(); ++f)
    p.scale[f] = static_cast<double>(std::max<std::size_t>(b.bin_edges[f].size(), 1));
  for (std::size_t f = 0; f < nf; ++f)
    if (!is_categorical(b, f)) p.numeric.push_back(static_cast<std::uint32_t>(f));

  if (m.leaf_linear && !p.numeric.empty()) {
    p.mode = TermMode::linear;
    p.k = p.numeric.size();
    const bool interaction_pairs_instead =
        m.auto_interactions && !m.numeric_interaction_pairs.empty() &&
        n_rows >= INTERACTION_PAIR_MIN_ROWS;
    if (m.leaf_quadratic && !interaction_pairs_instead)
      for (std::size_t a = 0; a < p.numeric.size(); ++a)
        for (std::size_t c = a + 1; c < p.numeric.size(); ++c)
          p.pairs.emplace_back(p.numeric[a], p.numeric[c]);
  } else if (m.ramp && m.ramp_k >= 1) {
    // ramp with ramp_k 0 (only a hand-made model file holds it) has no path to take
    // features from; it refines values only.
    p.mode = TermMode::ramp;
    p.k = static_cast<std::size_t>(m.ramp_k);
  } else {
    p.k = static_cast<std::size_t>(std::max<std::uint64_t>(m.ramp_k, 1));
  }
  return p;
}

namespace {

// The slopes of node v's block of the tree's own ramp columns that move its output: the
// block lies within the feature column (as the walks read it), and each entry has a slope,
// a feature and a slope other than 0.
template <class Visit>
void for_each_own_ramp_term(const LeafTerms& terms, std::size_t v, Visit&& visit) {
  const std::uint64_t k = terms.ramp_k;
  if (k == 0 || v >= terms.ramp_features.size() / k) return;
  const std::size_t stop = std::min<std::size_t>((v + 1) * k, terms.ramp_slopes.size());
  for (std::size_t j = v * k; j < stop; ++j)
    if (terms.ramp_features[j] != NO_FEATURE && terms.ramp_slopes[j] != 0.0)
      visit(terms.ramp_features[j], terms.ramp_slopes[j]);
}

// Carries node v's own ramp slopes into its block of the new columns, each to the first
// free slot of its feature. Returns whether the block's sum on every row is the old one:
// every slope placed, and with more than two, in the old order (two terms added to 0 give
// the same sum in either order).
bool carry_ramp_slopes(const LeafTerms& old, std::size_t v, std::span<const std::uint32_t> features,
                       std::span<double> slopes) {
  bool placed = true, in_order = true;
  std::size_t count = 0, last = 0;
  for_each_own_ramp_term(old, v, [&](std::uint32_t f, double slope) {
    std::size_t i = 0;
    while (i < features.size() && !(features[i] == f && slopes[i] == 0.0)) ++i;
    if (i == features.size()) {
      placed = false;
      return;
    }
    slopes[i] = slope;
    in_order = in_order && (count == 0 || i > last);
    last = i;
    ++count;
  });
  return placed && (in_order || count <= 2);
}

bool is_leaf(const DecisionTree& t, std::size_t v) { return t.split_features[v] == NO_FEATURE; }

}  // namespace

std::vector<std::uint8_t> lay_out_leaf_terms(DecisionTree& t, const TermPlan& p) {
  const std::size_t n = t.n_nodes();
  std::vector<std::uint8_t> changed;
  const auto mark = [&](std::size_t v) {
    if (!is_leaf(t, v)) return;
    changed.resize(n, 0);
    changed[v] = 1;
  };
  if (p.terms_on()) {
    const std::size_t k = p.k;
    std::vector<std::uint32_t> features = planned_term_features(t, p);
    std::vector<double> slopes(n * k, 0.0);
    const LeafTerms& old = t.terms();
    for (std::size_t v = 0; v < n; ++v) {
      const std::size_t b = v * k;
      const bool same = old.ramp_k == k && b + k <= old.ramp_features.size() &&
                        b + k <= old.ramp_slopes.size() &&
                        std::equal(features.begin() + b, features.begin() + b + k, old.ramp_features.begin() + b);
      if (same) {
        std::copy_n(old.ramp_slopes.begin() + b, k, slopes.begin() + b);
      } else if (!carry_ramp_slopes(old, v, std::span<const std::uint32_t>(features).subspan(b, k),
                                    std::span<double>(slopes).subspan(b, k))) {
        mark(v);
      }
    }
    t.edit_terms().ramp_k = k;
    t.edit_terms().ramp_features = std::move(features);
    t.edit_terms().ramp_slopes = std::move(slopes);
  }
  if (p.n_pairs() > 0) {
    const std::size_t q = p.n_pairs();
    std::vector<double> qslopes(n * q, 0.0);
    const LeafTerms& old = t.terms();
    if (old.quad_n_interactions == q && old.quad_pairs == p.pairs) {
      std::copy_n(old.quad_slopes.begin(), std::min(old.quad_slopes.size(), qslopes.size()), qslopes.begin());
    } else if (const std::uint64_t oq = old.quad_n_interactions; oq > 0) {
      for (std::size_t v = 0; v < n && v < old.quad_slopes.size() / oq; ++v)
        if (std::any_of(old.quad_slopes.begin() + v * oq, old.quad_slopes.begin() + (v + 1) * oq,
                        [](double x) { return x != 0.0; }))
          mark(v);
    }
    t.edit_terms().quad_pairs = p.pairs;
    t.edit_terms().quad_n_interactions = q;
    t.edit_terms().quad_slopes = std::move(qslopes);
  }
  return changed;
}

std::vector<std::uint8_t> lay_out_unchanged_trees(std::vector<DecisionTree>& trees, const TermPlan& p) {
  std::vector<std::uint8_t> left;
  if (!p.terms_on() && p.n_pairs() == 0) return left;
  DecisionTree laid;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    laid = trees[i];
    if (lay_out_leaf_terms(laid, p).empty()) {
      trees[i] = std::move(laid);
    } else {
      left.resize(trees.size(), 0);
      left[i] = 1;
    }
  }
  return left;
}

bool fit_leaf_model(const LeafFitInputs& in, const DecisionTree& tree, std::size_t leaf,
                    std::span<const std::uint32_t> rows, std::span<const std::uint8_t> selected,
                    LeafFitScratch& s, LeafModel& out) {
  double big_g = 0.0, big_h = 0.0;
  for (const std::uint32_t r : rows) {
    TV_CHECK(r < selected.size() && r < in.grad.size() && r < in.hess.size(),
             "leaf row beyond the gradients");
    if (!selected[r]) continue;
    big_g += in.grad[r];
    big_h += in.hess[r];
  }
  if (!(big_h > 0.0)) return false;
  const double denom = floored_newton_denominator(in.lambda + big_h, in.weight_unit);
  double w = -big_g / denom;
  if (in.l1 > 0.0) w = soft_threshold_value(w, in.l1 / denom);

  std::fill(out.slopes.begin(), out.slopes.end(), 0.0);
  std::fill(out.qslopes.begin(), out.qslopes.end(), 0.0);
  out.value = w;
  out.plain = w;
  collect_term_features(in.plan, tree, in.binned, leaf, s);
  const std::size_t m_lin = s.term_features.size();
  if (in.joint_terms_only) {
    const std::size_t m = m_lin + in.plan.n_pairs();
    if (m < 2 || rows.size() < 2 * m) return true;
    fit_joint(in, rows, selected, s, big_g, big_h, w, out);
    return true;
  }
  if (m_lin <= 1 && in.plan.n_pairs() == 0) {
    if (m_lin == 1)
      fit_one_term(in, rows, selected, s.term_features[0], s.term_positions[0], big_g, big_h, w, out);
    return true;
  }
  if (rows.size() < JOINT_MIN_ROWS) return true;
  fit_joint(in, rows, selected, s, big_g, big_h, w, out);
  return true;
}

double refittable_output(const TermPlan& p, const DecisionTree& t, const BinnedData& b,
                         std::size_t leaf, double value, std::span<const double> slopes,
                         std::span<const double> qslopes, std::size_t row) {
  return value + term_sum(p, t, b, leaf, slopes, qslopes, row);
}

double stored_refittable_output(const TermPlan& p, const DecisionTree& t, const BinnedData& b,
                                std::size_t leaf, std::size_t row) {
  const std::span<const double> slopes =
      p.terms_on() ? node_block(t.terms().ramp_slopes, leaf, p.k) : std::span<const double>{};
  const std::span<const double> qslopes = node_block(t.terms().quad_slopes, leaf, p.n_pairs());
  return refittable_output(p, t, b, leaf, t.values[leaf], slopes, qslopes, row);
}

double own_layout_refittable_output(const TermPlan& p, const DecisionTree& t, const BinnedData& b,
                                    std::size_t leaf, std::size_t row) {
  double sum = 0.0;
  const LeafTerms& terms = t.terms();
  if (p.terms_on())
    for_each_own_ramp_term(terms, leaf, [&](std::uint32_t f, double slope) {
      const std::uint16_t c = code_of(b, f, row);
      if (c != MISSING_BIN) sum += double(c) * slope;
    });
  const std::uint64_t q = terms.quad_n_interactions;
  if (p.n_pairs() > 0 && q > 0 && leaf < terms.quad_slopes.size() / q && terms.quad_pairs.size() >= q)
    for (std::size_t j = 0; j < q; ++j) {
      const std::uint16_t ca = code_of(b, terms.quad_pairs[j].first, row);
      const std::uint16_t cb = code_of(b, terms.quad_pairs[j].second, row);
      if (ca != MISSING_BIN && cb != MISSING_BIN) sum += double(cb) * (double(ca) * terms.quad_slopes[leaf * q + j]);
    }
  return t.values[leaf] + sum;
}

void write_leaf_model(const TermPlan& p, DecisionTree& t, std::size_t leaf, const LeafModel& m,
                      double s) {
  t.values[leaf] = s * m.value;
  LeafTerms* terms = t.held_terms();
  if (!terms) return;
  if (p.terms_on())
    for (std::size_t j = 0; j < p.k && j < m.slopes.size(); ++j) {
      const std::size_t pos = leaf * p.k + j;
      if (pos < terms->ramp_slopes.size()) terms->ramp_slopes[pos] = s * m.slopes[j];
    }
  const std::size_t q = p.n_pairs();
  for (std::size_t j = 0; j < q && j < m.qslopes.size(); ++j) {
    const std::size_t pos = leaf * q + j;
    if (pos < terms->quad_slopes.size()) terms->quad_slopes[pos] = s * m.qslopes[j];
  }
}

}  // namespace tarvolt
