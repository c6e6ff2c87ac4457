// Refinement passes over a trained single-output ensemble.
#include "refine/refine_trees.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "binning/binned_data.hpp"
#include "model/model.hpp"
#include "objective/loss_weights.hpp"
#include "objective/objectives.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"
#include "leaf/leaf_rows.hpp"
#include "leaf/leaf_step_rule.hpp"
#include "leaf/step_gate.hpp"
#include "leaf/step_routes.hpp"
#include "refine/ensemble_margins.hpp"
#include "sample/route_facts.hpp"
#include "refine/leaf_term_fit.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"
#include "tree/monotone_bounds.hpp"

namespace tarvolt {
namespace {

// Rows per block of the per-row loops and of the step sums. Step sums are formed per
// block and added in block order, so they never depend on the thread count.
constexpr std::size_t ROW_BLOCK = 1024;
// Row masks are drawn only with several passes over more than this many rows.
constexpr std::uint64_t MASK_MIN_ROWS = 101;
constexpr double MASK_KEEP = 0.8;
constexpr std::uint64_t MASK_SEED_OFFSET = 999;
constexpr int STEP_NEWTON_ITERATIONS = 5;
constexpr double STEP_MAX = 2.0;
// Below this curvature of the step (per unit of the rows' mean weight) the step is not
// solved for: the refitted outputs hardly move any row.
constexpr double STEP_CURVATURE_FLOOR = 1e-30;

enum class Loss : std::uint8_t { logistic, squared, task };

Loss loss_of(const TarvoltModel& m) {
  switch (m.task.kind()) {
    case TaskKind::binary: return Loss::logistic;
    // Poisson and ranking scores are not residuals of the label: their trees are refitted
    // on the task's own derivatives, as they were grown.
    case TaskKind::poisson:
    case TaskKind::rank: return Loss::task;
    case TaskKind::regression:
    case TaskKind::multiclass:
    case TaskKind::other: break;
  }
  return Loss::squared;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }


struct PairSum {
  double a = 0.0;
  double b = 0.0;
};

// Sums of row(r, acc) over the rows, per block of ROW_BLOCK rows, blocks added in order.
template <class Row>
PairSum sum_rows(std::size_t n, Row&& row) {
  const std::size_t n_blocks = (n + ROW_BLOCK - 1) / ROW_BLOCK;
  std::vector<PairSum> part(n_blocks);
  par::parallel_for(n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t blk = b0; blk < b1; ++blk) {
      const std::size_t end = std::min(n, (blk + 1) * ROW_BLOCK);
      for (std::size_t r = blk * ROW_BLOCK; r < end; ++r) row(r, part[blk]);
    }
  });
  PairSum total;
  for (const PairSum& p : part) {
    total.a += p.a;
    total.b += p.b;
  }
  return total;
}

// Everything one call owns.
struct RefineState {
  RefineState(TarvoltModel& model, const EnsembleRows& r) : m(model), rows(r), rng(0) {}
  TarvoltModel& m;
  const EnsembleRows& rows;
  const BinnedData* b = nullptr;
  std::size_t n = 0;
  Loss loss = Loss::squared;
  TermPlan plan;
  std::vector<std::vector<std::uint32_t>> leaf_cache;  // per tree, when it fits
  std::vector<std::uint32_t> ids;
  // The ensemble's training margins, moved by gated trees only.
  TrainingScores margin;
  std::vector<double> grad, hess, old_out, new_out;
  std::vector<double> trial, kept, trial_grad, trial_hess;
  std::optional<std::vector<std::size_t>> rank_partners;
  // `eligible`: rows outside the tree's growth sample; `selected`: those the pass's mask
  // keeps, which the refit and its step are fitted on.
  std::vector<std::uint8_t> mask, eligible, selected;
  bool masking = false;
  ChaCha12Rng rng;
  NodeRowLists groups;
  // Per-node leaf models of the tree being refitted.
  std::vector<double> values, slopes, qslopes;
  std::vector<std::uint8_t> fitted;
  // Each refitted leaf's plain value, the rule of the refine route (none for the tasks
  // that route does not judge) and the tree as it was, put back when a judged refit is
  // not kept.
  std::vector<double> plain;
  StepGateQuery query;
  std::optional<LeafStepRule> rule;
  DecisionTree before;
  // Per tree, 1 while it stays as stored because laying its terms out for the plan
  // would change a leaf's output (empty: every tree was laid out); `stored` holds such a
  // tree while it is refitted.
  std::vector<std::uint8_t> unlaid;
  DecisionTree stored;
  // The fit has monotone signs: a refitted tree is clamped into its splits' order before
  // it is judged.
  bool ordered = false;
  LeafFitScratch scratch;
  // Each row's weight in the loss the loop fitted (sample weight times, for the
  // logistic loss, its class weight); empty when every row weighs 1.
  std::vector<double> w;
  // The rows' mean sample weight (fit_weight_unit): the unit of the floors on the step's
  // curvature and on the leaves' denominators.
  double weight_unit = 1.0;
};

double weight_of(const RefineState& s, std::size_t r) { return s.w.empty() ? 1.0 : s.w[r]; }

void compute_derivatives(RefineState& s, std::span<const double> margin, std::span<double> g,
                         std::span<double> h) {
  const std::span<const double> y = s.rows.y;
  switch (s.loss) {
    case Loss::logistic:
      par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
        const double p = sigmoid(margin[r]);
        g[r] = p - y[r];
        h[r] = std::max(p * (1.0 - p), 1e-16);
      });
      break;
    case Loss::squared:
      par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
        g[r] = margin[r] - y[r];
        h[r] = 1.0;
      });
      break;
    case Loss::task:
      compute_gradients(s.m, y, margin, g, h);
      break;
  }
  if (!s.w.empty())
    par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
      g[r] *= s.w[r];
      h[r] *= s.w[r];
    });
}

std::span<const std::uint32_t> leaf_ids_of(RefineState& s, std::size_t t) {
  if (!s.leaf_cache.empty()) return s.leaf_cache[t];
  collect_leaf_ids(s.m.trees[t], *s.b, s.ids);
  return s.ids;
}

LeafModel model_slot(RefineState& s, std::size_t v) {
  const std::size_t k = s.plan.terms_on() ? s.plan.k : 0;
  const std::size_t q = s.plan.n_pairs();
  return LeafModel{s.values[v], std::span<double>(s.slopes).subspan(v * k, k),
                   std::span<double>(s.qslopes).subspan(v * q, q)};
}

bool has_lookup(const DecisionTree& t, std::size_t v) {
  return v < t.cat_lookups.size() && t.cat_lookups[v].has_value();
}

// The step that scales the refitted part of tree t, from the selected rows.
double choose_step(RefineState& s, double rate) {
  const std::span<const double> y = s.rows.y;
  if (s.loss == Loss::squared) {
    const PairSum sums = sum_rows(s.n, [&](std::size_t r, PairSum& acc) {
      if (!s.selected[r]) return;
      const double x = s.new_out[r];
      const double w = weight_of(s, r);
      acc.a += w * x * (s.margin[r] - y[r]);
      acc.b += w * x * x;
    });
    if (!(sums.b > STEP_CURVATURE_FLOOR * s.weight_unit)) return 1.0;
    return std::clamp(-sums.a / (sums.b * rate), 0.0, STEP_MAX);
  }
  double step = 1.0;
  for (int it = 0; it < STEP_NEWTON_ITERATIONS; ++it) {
    PairSum sums;
    if (s.loss == Loss::logistic) {
      sums = sum_rows(s.n, [&](std::size_t r, PairSum& acc) {
        if (!s.selected[r]) return;
        const double d = rate * s.new_out[r];
        const double p = sigmoid(s.margin[r] + step * d);
        const double w = weight_of(s, r);
        acc.a += w * d * (p - y[r]);
        acc.b += w * std::max(p * (1.0 - p), 1e-16) * d * d;
      });
    } else {
      par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) { s.trial[r] = s.margin[r] + step * (rate * s.new_out[r]); });
      compute_gradients(s.m, y, s.trial, s.trial_grad, s.trial_hess);
      sums = sum_rows(s.n, [&](std::size_t r, PairSum& acc) {
        if (!s.selected[r]) return;
        const double d = rate * s.new_out[r];
        const double w = weight_of(s, r);
        acc.a += w * d * s.trial_grad[r];
        acc.b += w * s.trial_hess[r] * d * d;
      });
    }
    if (!(std::fabs(sums.b) >= STEP_CURVATURE_FLOOR * s.weight_unit)) break;
    step = std::clamp(step - sums.a / sums.b, 0.0, STEP_MAX);
  }
  return step;
}

// Loss of row r at scores z, for the derivatives the refit used.
double row_loss(const RefineState& s, std::span<const double> z, std::size_t r) {
  const double y = s.rows.y[r];
  switch (s.loss) {
    case Loss::squared:
      return (z[r] - y) * (z[r] - y);
    case Loss::logistic:
      return softplus(z[r]) - y * z[r];
    case Loss::task:
      break;
  }
  if (s.m.task.kind() == TaskKind::poisson) return std::exp(z[r]) - y * z[r];
  if (!s.rank_partners) return softplus(z[r]) - y * z[r];
  const double d = z[r] - z[(*s.rank_partners)[r]];
  return y > 0.5 ? softplus(-d) : softplus(d);
}

// Whether the refitted tree at this step lowers the loss of the rows it is judged on
// (eligible rows of refitted leaves) below the loss with the tree as it was. Leaves
// that were not refitted score the same either way. The rows a pass's mask leaves out
// are judged too: judged on the masked rows alone, a refit that fits them lost the left
// out ones, and with heavy weights and no L2 a few passes ran the loss to twice its start.
bool refit_lowers_loss(RefineState& s, std::span<const std::uint32_t> ids, double rate,
                       double step) {
  const double moved = rate * step;
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
    const bool refitted = s.fitted[ids[r]] != 0;
    s.trial[r] = s.margin[r] + moved * s.new_out[r];
    s.kept[r] = refitted ? s.margin[r] + rate * s.old_out[r] : s.margin[r];
  });
  auto judged = [&](std::size_t r) { return s.eligible[r] && s.fitted[ids[r]]; };
  const PairSum sums = sum_rows(s.n, [&](std::size_t r, PairSum& acc) {
    // Row r's "rank" term is its pair with its partner, whose gradient reached both
    // rows: the pair counts when either of them does.
    const bool counts = judged(r) || (s.rank_partners && judged((*s.rank_partners)[r]));
    if (!counts) return;
    const double w = weight_of(s, r);
    acc.a += w * row_loss(s, s.trial, r);
    acc.b += w * row_loss(s, s.kept, r);
  });
  return sums.a < sums.b;
}

// Scales node v's value and the terms refinement fits (ramp and quadratic slopes) by f.
void scale_refittable(const TermPlan& plan, DecisionTree& tree, std::size_t v, double f) {
  tree.values[v] *= f;
  LeafTerms* terms = tree.held_terms();
  if (!terms) return;
  auto scale_block = [&](std::vector<double>& slopes, std::size_t width) {
    for (std::size_t i = v * width; i < (v + 1) * width && i < slopes.size(); ++i) slopes[i] *= f;
  };
  if (plan.terms_on()) scale_block(terms->ramp_slopes, plan.k);
  scale_block(terms->quad_slopes, plan.n_pairs());
}

bool holds_refitted_terms(const TermPlan& plan, const DecisionTree& tree, std::size_t v) {
  const LeafTerms& terms = tree.terms();
  auto any_in = [&](const std::vector<double>& slopes, std::size_t width) {
    for (std::size_t i = v * width; i < (v + 1) * width && i < slopes.size(); ++i)
      if (slopes[i] != 0.0) return true;
    return false;
  };
  return (plan.terms_on() && any_in(terms.ramp_slopes, plan.k)) || any_in(terms.quad_slopes, plan.n_pairs());
}

// Whether a refitted plain value moves its rows past the gate once scaled by the tree's
// step. With lambda_reg small beside the hessian sums (weights of 1e40), a leaf of a few
// confidently wrong rows outside the growth sample takes a Newton value near 1 / p, which
// the line search over the whole tree does not see.
bool refitted_value_past_gate(const RefineState& s, const DecisionTree& tree, double rate, double step) {
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (s.fitted[v] && std::fabs(step * s.values[v] * rate) > LEAF_STEP_GATE) return true;
  return false;
}

// The shares the refine route's rule keeps of the open leaves' outputs s.new_out, whose
// rows sit at s.margin: damped values, then the descent test on the damped steps.
std::vector<double> refit_leaf_shares(RefineState& s, const LeafStepRule& rule, const DecisionTree& tree,
                                      std::span<const std::uint32_t> ids, double rate,
                                      const std::vector<std::uint8_t>& open) {
  const std::size_t n_nodes = tree.n_nodes();
  const std::span<const double> y = s.rows.y.first(s.n);
  const std::optional<std::span<const double>> w = s.rows.sample_weight;
  const auto read = [&](StepScope scope, const std::vector<double>& damped) {
    std::vector<std::uint8_t> which(n_nodes, 0);
    if (scope == StepScope::every_output) return open;
    for (std::size_t r = 0; r < s.n; ++r)
      if (open[ids[r]] && std::fabs(rate * s.new_out[r] * damped[ids[r]]) > LEAF_STEP_GATE) which[ids[r]] = 1;
    return which;
  };
  const auto any = [](const std::vector<std::uint8_t>& f) {
    return std::any_of(f.begin(), f.end(), [](std::uint8_t x) { return x != 0; });
  };
  std::vector<double> share(n_nodes, 1.0);
  if (rule.damp != StepScope::none) {
    if (const ObjectiveRowLoss* loss = std::get_if<ObjectiveRowLoss>(&rule.loss)) {
      const std::vector<std::uint8_t> which = read(rule.damp, share);
      // A refined leaf is the move the line search chose for the whole tree, not a
      // Newton value to be taken at the rate: its damped value is the move itself.
      if (any(which)) {
        std::vector<double> moves(tree.values.begin(), tree.values.end());
        for (double& v : moves) v *= rate;
        par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) { s.trial[r] = rate * s.new_out[r]; });
        share = newton_value_shares(*loss, y, w, s.margin, s.trial, ids, moves, rule.lambda, which);
      }
    }
  }
  if (rule.cut == StepScope::none) return share;
  const std::vector<std::uint8_t> which = read(rule.cut, share);
  if (!any(which)) return share;
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) { s.trial[r] = which[ids[r]] ? rate * s.new_out[r] * share[ids[r]] : 0.0; });
  const std::vector<double> cut = std::visit(
      [&](const auto& l) -> std::vector<double> {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, ObjectiveRowLoss>)
          return leaf_step_shares(l, y, w, s.margin, s.trial, ids, n_nodes, which);
        else if constexpr (std::is_same_v<L, FocalRowLoss>)
          return focal_leaf_step_shares(l, y, w, s.margin, s.trial, ids, n_nodes);
        else
          return {};
      },
      rule.loss);
  for (std::size_t v = 0; v < n_nodes && v < cut.size(); ++v) share[v] *= cut[v];
  return share;
}

// A leaf with terms moves each of its rows by its own amount, which no single value
// stands for: the refine route's rule judges each refitted leaf's whole output, value
// and terms, against the margins without the refitted part of the tree. A leaf with
// terms the rule would shrink drops them for its plain value times the step (a term the
// rule cannot judge alone is no step to take blind); that value is judged again as any
// leaf's is, and keeps its share. Returns whether a leaf changed; if none did,
// s.new_out holds the refitted leaves' stored outputs (0 on the other rows).
RuleApplied judge_refitted_leaves(RefineState& s, const LeafStepRule& rule, DecisionTree& tree,
                                  std::span<const std::uint32_t> ids, double rate, double step) {
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<std::uint8_t> open(s.fitted.begin(), s.fitted.begin() + static_cast<std::ptrdiff_t>(n_nodes));
  bool changed = false;
  for (int round = 0; round < 2; ++round) {
    par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
      s.new_out[r] = open[ids[r]] ? stored_refittable_output(s.plan, tree, *s.b, ids[r], r) : 0.0;
    });
    const std::vector<double> share = refit_leaf_shares(s, rule, tree, ids, rate, open);
    bool again = false;
    changed = changed || any_step_cut(share);
    if (s.ordered) {
      // Plain leaves only (leaf terms refuse monotone signs). Leaves that cross are
      // clamped back; the whole tree is then judged against the tree it replaces.
      std::vector<double> kept(n_nodes, 1.0);
      for (std::size_t v = 0; v < n_nodes; ++v)
        if (open[v]) kept[v] = share[v];
      bool reclamped = false;
      scale_leaves_in_order(tree, kept, s.m.monotone_constraints, reclamped);
      break;
    }
    for (std::size_t v = 0; v < n_nodes; ++v) {
      if (!open[v]) continue;
      open[v] = 0;
      if (!(share[v] < 1.0)) continue;
      if (round == 0 && holds_refitted_terms(s.plan, tree, v)) {
        scale_refittable(s.plan, tree, v, 0.0);
        tree.values[v] = step * s.plain[v];
        open[v] = 1;
        again = true;
      } else {
        scale_refittable(s.plan, tree, v, share[v]);
      }
    }
    if (!again) break;
  }
  return rule_applied_by_own_shares(rule, tree, changed);
}

// The refitted leaves' rows take back tree t's old outputs (the tree as the model
// stores it again): the margins as they were before the refit.
void put_back_stored_tree(RefineState& s, std::size_t t, std::span<const std::uint32_t> ids, double rate) {
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) { s.trial[r] = s.fitted[ids[r]] ? s.old_out[r] : 0.0; });
  s.margin.add_outputs(pass_unruled(UnruledRoute::put_back, s.m.trees, t, rate, s.trial));
}

bool moves_an_unfitted_leaf(const RefineState& s, const std::vector<std::uint8_t>& leaves) {
  for (std::size_t v = 0; v < leaves.size(); ++v)
    if (leaves[v] && !s.fitted[v]) return true;
  return false;
}

bool moved_unfitted_leaf(const RefineState& s, const DecisionTree& tree) {
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (tree.split_features[v] == NO_FEATURE && !s.fitted[v] && !(tree.values[v] == s.before.values[v]))
      return true;
  return false;
}

// With leaf terms the refitted tree is written first and judged as stored: a value and
// slopes that nearly cancel sum, in the stored order, to another output than the fit's,
// and a row moves by what the tree holds.
void write_and_judge_refitted_tree(RefineState& s, std::size_t t, std::span<const std::uint32_t> ids,
                                   double rate, double step, bool relaid) {
  DecisionTree& tree = s.m.trees[t];
  if (relaid)
    std::swap(s.before, s.stored);
  else
    s.before = tree;
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (s.fitted[v]) write_leaf_model(s.plan, tree, v, model_slot(s, v), step);
  // The refit knows no monotone order: the clamp comes before the tests, which then
  // read the tree the model keeps.
  const bool clamped = s.ordered && clamp_tree_to_monotone(tree, s.m.monotone_constraints);
  std::optional<RuleApplied> judged;
  if (s.rule) judged = judge_refitted_leaves(s, *s.rule, tree, ids, rate, step);
  if (!judged || judged->changed() || clamped)
    par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
      s.new_out[r] = s.fitted[ids[r]] ? stored_refittable_output(s.plan, tree, *s.b, ids[r], r) : 0.0;
    });
  // The margins hold the leaves that were not refitted as they were: a clamp that moved
  // one leaves the tree as it was.
  if (!refit_lowers_loss(s, ids, rate, 1.0) || (s.ordered && moved_unfitted_leaf(s, tree))) {
    std::swap(tree, s.before);
    put_back_stored_tree(s, t, ids, rate);
    return;
  }
  s.margin.add_outputs(pass_step_gate(s.query, tree, rate, judged, s.new_out));
  if (relaid) s.unlaid[t] = 0;
}

// Whether the tree with its refitted leaves written at `step` holds the monotone order.
bool refit_holds_order(RefineState& s, const DecisionTree& tree, double step) {
  if (!has_monotone_split(tree, s.m.monotone_constraints)) return true;
  s.before = tree;
  for (std::size_t v = 0; v < tree.n_nodes(); ++v)
    if (s.fitted[v]) write_leaf_model(s.plan, s.before, v, model_slot(s, v), step);
  return holds_monotone_order(s.before, s.m.monotone_constraints);
}

void refine_one_tree(RefineState& s, std::size_t t) {
  DecisionTree& tree = s.m.trees[t];
  const double rate = tree_rate(s.m, t);
  if (!rate_moves_scores(rate)) return;
  const std::size_t n_nodes = tree.n_nodes();
  const std::span<const std::uint32_t> ids = leaf_ids_of(s, t);
  const bool relaid = !s.unlaid.empty() && s.unlaid[t];

  // Take the refittable part of the tree out; lookup leaves and pair terms stay in.
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
    const std::uint32_t v = ids[r];
    s.old_out[r] = has_lookup(tree, v) ? 0.0
                   : relaid            ? own_layout_refittable_output(s.plan, tree, *s.b, v, r)
                                       : stored_refittable_output(s.plan, tree, *s.b, v, r);
  });
  s.margin.subtract_outputs(pass_unruled(UnruledRoute::taken_out, s.m.trees, t, rate, s.old_out));
  // A tree whose lay-out changes a leaf is refitted laid out and judged against the tree
  // as stored; the refit is kept only when every such leaf was refitted.
  std::vector<std::uint8_t> relaid_leaves;
  if (relaid) {
    s.stored = tree;
    relaid_leaves = lay_out_leaf_terms(tree, s.plan);
  }
  compute_derivatives(s, s.margin, s.grad, s.hess);

  const std::vector<std::vector<std::uint64_t>>& samples = s.m.tree_in_sample;
  const std::vector<std::uint64_t>* bits = t < samples.size() ? &samples[t] : nullptr;
  if (bits != nullptr)
    TV_CHECK(bits->size() * 64 >= s.n, "growth-sample bitset shorter than the rows");
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
    s.eligible[r] = !row_in_sample(bits, r);
    s.selected[r] = s.eligible[r] && (!s.masking || s.mask[r]);
  });

  bucket_rows_by_node(ids.first(s.n), n_nodes, {}, s.groups);
  LeafFitInputs in{s.plan, *s.b, s.grad, s.hess, s.m.lambda_reg, s.m.l1_reg, s.m.ramp_lambda};
  in.weight_unit = s.weight_unit;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    s.fitted[v] = 0;
    if (tree.split_features[v] != NO_FEATURE || has_lookup(tree, v)) continue;
    const std::span<const std::uint32_t> leaf_rows = s.groups.of(v);
    LeafModel model = model_slot(s, v);
    if (fit_leaf_model(in, tree, v, leaf_rows, s.selected, s.scratch, model)) {
      s.values[v] = model.value;
      s.plain[v] = model.plain;
      s.fitted[v] = 1;
    }
  }
  if (relaid && moves_an_unfitted_leaf(s, relaid_leaves)) {
    std::swap(tree, s.stored);
    s.margin.add_outputs(pass_unruled(UnruledRoute::put_back, s.m.trees, t, rate, s.old_out));
    return;
  }

  // A leaf that was not refitted goes back in unchanged and takes no part in the step.
  bool unfitted = false;
  for (std::size_t v = 0; v < n_nodes && !unfitted; ++v)
    unfitted = tree.split_features[v] == NO_FEATURE && !s.fitted[v];
  par::for_each_index(s.n, 0, ROW_BLOCK, [&](std::size_t r) {
    const std::uint32_t v = ids[r];
    if (s.fitted[v]) {
      const LeafModel model = model_slot(s, v);
      s.new_out[r] = refittable_output(s.plan, tree, *s.b, v, model.value, model.slopes, model.qslopes, r);
      if (unfitted) s.trial[r] = 0.0;
    } else {
      s.new_out[r] = 0.0;
      s.trial[r] = s.old_out[r];
    }
  });
  if (unfitted) s.margin.add_outputs(pass_unruled(UnruledRoute::put_back, s.m.trees, t, rate, s.trial));
  const double step = choose_step(s, rate);
  if (s.plan.terms_on() || (s.rule && refitted_value_past_gate(s, tree, rate, step)) ||
      (s.ordered && !refit_holds_order(s, tree, step))) {
    write_and_judge_refitted_tree(s, t, ids, rate, step, relaid);
    return;
  }
  // The step is bounded, so a refit can fall short of the tree it replaces; the tree
  // then stays as it was.
  if (!refit_lowers_loss(s, ids, rate, step)) {
    put_back_stored_tree(s, t, ids, rate);
    return;
  }
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (s.fitted[v]) write_leaf_model(s.plan, tree, v, model_slot(s, v), step);
  // The route's rule reads the outputs that move a row past the gate, and no refitted
  // value does here: the refit enters as the line search sized it.
  TV_CHECK(!s.rule || !refitted_value_past_gate(s, tree, rate, step), "a refitted value past the gate went unjudged");
  s.margin.add_outputs(pass_unruled(UnruledRoute::line_searched, s.m.trees, t, rate * step, s.new_out));
}

void size_buffers(RefineState& s) {
  std::size_t max_nodes = 0;
  for (const DecisionTree& t : s.m.trees) max_nodes = std::max(max_nodes, t.n_nodes());
  const std::size_t k = s.plan.terms_on() ? s.plan.k : 0;
  s.values.assign(max_nodes, 0.0);
  s.slopes.assign(max_nodes * k, 0.0);
  s.qslopes.assign(max_nodes * s.plan.n_pairs(), 0.0);
  s.fitted.assign(max_nodes, 0);
  s.plain.assign(max_nodes, 0.0);
  if (s.leaf_cache.empty()) s.ids.resize(s.n);
  s.grad.resize(s.n);
  s.hess.resize(s.n);
  s.old_out.resize(s.n);
  s.new_out.resize(s.n);
  s.eligible.resize(s.n);
  s.selected.resize(s.n);
  s.mask.assign(s.n, 1);
  s.trial.resize(s.n);
  s.kept.resize(s.n);
  if (s.loss == Loss::task) {
    s.trial_grad.resize(s.n);
    s.trial_hess.resize(s.n);
  }
}

}  // namespace

void refine_trees(TarvoltModel& m, const EnsembleRows& rows, std::uint64_t passes) {
  TV_CHECK(rows.binned != nullptr && rows.n_rows <= rows.binned->n_rows,
           "refinement rows beyond the bins");
  TV_CHECK(rows.y.size() >= rows.n_rows, "fewer labels than refinement rows");
  if (passes == 0 || m.trees.empty() || rows.n_rows == 0) return;
  for (const DecisionTree& t : m.trees) TV_CHECK(t.n_nodes() > 0, "tree without nodes");
  RefineState s(m, rows);
  s.b = rows.binned;
  s.n = static_cast<std::size_t>(rows.n_rows);
  s.loss = loss_of(m);
  // The weights of the loss the loop fitted. Refitted without them, the passes would
  // hand a heavy class or heavy rows back the share the weights gave them.
  const bool by_row = rows.sample_weight && rows.sample_weight->size() >= s.n;
  s.w = loss_row_weights(m, rows.y.first(s.n), by_row ? rows.sample_weight : std::nullopt);
  s.weight_unit = fit_weight_unit(s.n, rows.sample_weight);
  if (m.task.kind() == TaskKind::rank) s.rank_partners = rank_partners(rows.y, s.n);
  s.leaf_cache = build_leaf_id_cache(m, *s.b, s.n);
  s.plan = plan_leaf_terms(m, *s.b, rows.n_rows);
  s.query.route = StepRoute::refine;
  s.query.lambda = m.lambda_reg;
  if (const std::optional<SingleOutputStepLoss> loss = single_output_step_loss(m, rows.y.first(s.n))) {
    s.query.loss = loss->loss;
    s.query.facts = step_route_facts(m, loss->facts, std::nullopt);
  }
  s.rule = gate_rule(s.query);
  s.ordered = std::any_of(m.monotone_constraints.begin(), m.monotone_constraints.end(),
                          [](std::int8_t sign) { return sign != 0; });
  s.unlaid = lay_out_unchanged_trees(m.trees, s.plan);
  size_buffers(s);
  s.margin.start(ensemble_margins(m, rows));
  s.masking = passes >= 2 && rows.n_rows >= MASK_MIN_ROWS;
  s.rng = ChaCha12Rng(m.seed + MASK_SEED_OFFSET);

  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    if (s.masking)
      for (std::size_t r = 0; r < s.n; ++r) s.mask[r] = s.rng.next_f64() < MASK_KEEP ? 1 : 0;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      poll_cancel();
      refine_one_tree(s, t);
    }
  }
}

}  // namespace tarvolt
