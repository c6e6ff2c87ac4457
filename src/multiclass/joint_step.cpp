// The joint descent test of class trees on the softmax loss.
#include "multiclass/joint_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "binning/binned_data.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/multi_output_members.hpp"
#include "objective/class_labels.hpp"
#include "objective/softmax.hpp"
#include "platform/errors.hpp"
#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "refine/ensemble_margins.hpp"
#include "refine/merge_siblings.hpp"
#include "refine/refine_multiclass.hpp"
#include "train/training_margins.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

constexpr int MAX_HALVINGS = 6;
// Rows per chunk of a member's loss sums; the chunking depends on the row count alone,
// and the chunks' partial sums are added in chunk order.
constexpr std::size_t JOINT_CHUNK = 8192;
// A round's sums run over chunks of about this many scores (rows x classes), so that
// many classes still spread over the workers; the chunking depends on n and K alone.
constexpr std::size_t ROUND_CHUNK_SCORES = 65536;
constexpr std::size_t ROUND_CHUNK_MIN_ROWS = 256;
// Below this a probability has lost digits to underflow, and the row's loss is taken from
// its scores instead.
constexpr double MIN_READ_PROBABILITY = 1e-300;

// Row i's softmax loss (smoothed targets, on the loss's scale) at base x unit + a x
// move(i, c): one log-sum-exp.
template <class Move>
double softmax_row_loss(const MulticlassState& s, std::span<const double> base, const Move& move, std::size_t i,
                        double a, double unit) {
  const std::size_t k = s.n_classes;
  const std::uint64_t y = label_to_class(s.in.labels[i]);
  const double* b = base.data() + i * k;
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < k; ++c) top = std::max(top, b[c] * unit + a * move(i, c));
  double sum = 0.0, dot = 0.0;
  if (!(s.model.label_smooth > 0.0)) {
    // One-hot targets: the other classes' terms of the dot product are zeros.
    for (std::size_t c = 0; c < k; ++c) sum += std::exp(b[c] * unit + a * move(i, c) - top);
    if (y < k) dot = b[y] * unit + a * move(i, y) - top;
    return std::log(sum) - dot;
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double z = b[c] * unit + a * move(i, c);
    sum += std::exp(z - top);
    dot += class_target(s.model, y, c, k) * (z - top);
  }
  return std::log(sum) - dot;
}

// Per group of rows (row i in group ids[i]; every row in group 0 when `ids` is empty),
// the first share a of 1, 1/2, ..., 1/64 at which the group's rows' softmax loss at
// base x unit + a x move(i, c) does not exceed their loss before the step (row i's:
// before(i), its weight aside; at the full step, full(i)), else 0. `move` is on the
// loss's scale. Groups without a row of positive weight keep 1.
// `sums`, when given, holds the groups' sums before the step when it is not empty (as an
// earlier call left them at its full step over the same rows), and is left holding the
// sums at the full step.
template <class Move, class Before, class Full>
std::vector<double> joint_shares(const MulticlassState& s, std::span<const double> base, const Move& move,
                                 const Before& before_row, const Full& full_row, std::span<const std::uint32_t> ids,
                                 std::size_t n_groups, std::size_t chunk_rows, std::vector<double>* sums = nullptr) {
  const TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  TV_CHECK(base.size() >= n * k && (ids.empty() || ids.size() >= n) && chunk_rows > 0, "scores shorter than the rows");
  const double unit = class_score_unit(s);
  const auto group = [&](std::size_t i) -> std::size_t { return ids.empty() ? 0 : ids[i]; };
  std::vector<double> weight(n);
  std::vector<std::uint8_t> open(n_groups, 0);
  for (std::size_t i = 0; i < n; ++i) {
    TV_CHECK(group(i) < n_groups, "row group beyond the count");
    weight[i] = row_class_weight(m, label_to_class(s.in.labels[i]), k);
    if (weight[i] > 0.0) open[group(i)] = 1;
  }
  const std::size_t n_chunks = (n + chunk_rows - 1) / chunk_rows;
  // Per group, the sums of row_loss(i) over its open rows of positive weight.
  const auto group_sums = [&](const auto& row_loss) {
    std::vector<double> part(n_chunks * n_groups, 0.0);
    par::run_chunks(n_chunks, [&](std::size_t ch) {
      double* acc = part.data() + ch * n_groups;
      const std::size_t e = std::min(n, (ch + 1) * chunk_rows);
      for (std::size_t i = ch * chunk_rows; i < e; ++i)
        if (open[group(i)] && weight[i] > 0.0) acc[group(i)] += weight[i] * row_loss(i);
    });
    std::vector<double> total(n_groups, 0.0);
    for (std::size_t ch = 0; ch < n_chunks; ++ch)
      for (std::size_t v = 0; v < n_groups; ++v) total[v] += part[ch * n_groups + v];
    return total;
  };
  std::vector<double> share(n_groups, 1.0);
  if (n == 0) return share;
  const std::vector<double> before = sums != nullptr && sums->size() == n_groups ? *sums : group_sums(before_row);
  double a = 1.0;
  for (int h = 0; h <= MAX_HALVINGS; ++h, a *= 0.5) {
    const std::vector<double> after =
        h == 0 ? group_sums(full_row)
               : group_sums([&](std::size_t i) { return softmax_row_loss(s, base, move, i, a, unit); });
    if (h == 0 && sums != nullptr) *sums = after;
    bool any_open = false;
    for (std::size_t v = 0; v < n_groups; ++v) {
      if (!open[v]) continue;
      if (after[v] <= before[v]) {  // a NaN loss is no decrease
        share[v] = a;
        open[v] = 0;
      } else {
        any_open = true;
      }
    }
    if (!any_open) break;
  }
  for (std::size_t v = 0; v < n_groups; ++v)
    if (open[v]) share[v] = 0.0;
  return share;
}

}  // namespace

bool keep_joint_descent(const MulticlassState& s, std::span<DecisionTree* const> trees, const DecisionTree& shape,
                        std::span<const double> base, double rate) {
  const std::size_t n = s.n_rows(), k = s.n_classes, n_nodes = shape.n_nodes();
  if (n == 0 || n_nodes == 0 || trees.size() != k) return false;
  TV_CHECK(base.size() >= n * k, "scores shorter than the rows");
  std::vector<std::uint32_t> ids(n);
  collect_leaf_ids(shape, s.binned, ids);
  for (std::size_t i = 0; i < n; ++i) TV_CHECK(ids[i] < n_nodes, "leaf id beyond the tree");
  // Every class's move of every row, on the loss's scale.
  const double unit = class_score_unit(s);
  std::vector<double> move(n * k);
  for (std::size_t c = 0; c < k; ++c) {
    TV_CHECK(trees[c] != nullptr && trees[c]->n_nodes() == n_nodes, "class tree unlike its member");
    const std::vector<double> out = tree_outputs_binned(*trees[c], s.binned, n);
    for (std::size_t i = 0; i < n; ++i) move[i * k + c] = out[i] * rate * unit;
  }
  const auto move_of = [&](std::size_t i, std::size_t c) { return move[i * k + c]; };
  const auto before = [&](std::size_t i) { return softmax_row_loss(s, base, move_of, i, 0.0, unit); };
  const auto full = [&](std::size_t i) { return softmax_row_loss(s, base, move_of, i, 1.0, unit); };
  const std::vector<double> share = joint_shares(s, base, move_of, before, full, ids, n_nodes, JOINT_CHUNK);
  bool changed = false;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (share[v] < 1.0) {
      changed = true;
      for (DecisionTree* t : trees) scale_leaf(*t, v, share[v]);
    }
  }
  return changed;
}

namespace {

// Row i's loss at `scores` (row-major n x k) read from their probabilities where one log
// does (one-hot targets, a probability not lost to underflow), else its log-sum-exp at
// scores + a x move.
template <class Move>
double read_row_loss(const MulticlassState& s, std::span<const double> scores, std::span<const double> probs,
                     const Move& move, std::size_t i, double a) {
  const std::size_t k = s.n_classes;
  const std::uint64_t y = label_to_class(s.in.labels[i]);
  if (!(s.model.label_smooth > 0.0) && !probs.empty() && y < k && probs[i * k + y] >= MIN_READ_PROBABILITY)
    return -std::log(probs[i * k + y]);
  return softmax_row_loss(s, scores, move, i, a, class_score_unit(s));
}

std::size_t round_chunk_rows(std::size_t k) {
  return std::clamp(ROUND_CHUNK_SCORES / std::max<std::size_t>(k, 1), ROUND_CHUNK_MIN_ROWS, JOINT_CHUNK);
}

// The sum over the training rows of positive class weight of weight x row_loss(i), in a
// round's chunks and order (as joint_shares sums a single group); `prepare(b, e)` runs
// on a chunk's rows b .. e - 1 before they are read.
template <class RowLoss, class Prepare = void (*)(std::size_t, std::size_t)>
double round_sum(const MulticlassState& s, const RowLoss& row_loss,
                 const Prepare& prepare = [](std::size_t, std::size_t) {}) {
  const std::size_t n = s.n_rows(), k = s.n_classes;
  const std::size_t chunk = round_chunk_rows(k), n_chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(n_chunks, 0.0);
  par::run_chunks(n_chunks, [&](std::size_t ch) {
    double acc = 0.0;
    prepare(ch * chunk, std::min(n, (ch + 1) * chunk));
    for (std::size_t i = ch * chunk; i < std::min(n, (ch + 1) * chunk); ++i) {
      const double w = row_class_weight(s.model, label_to_class(s.in.labels[i]), k);
      if (w > 0.0) acc += w * row_loss(i);
    }
    part[ch] = acc;
  });
  double total = 0.0;
  for (const double v : part) total += v;
  return total;
}

// The round's move of every score (round_start to s.scores), on the loss's scale.
auto round_move(const MulticlassState& s, std::span<const double> round_start) {
  return [&s, round_start, k = s.n_classes, unit = class_score_unit(s)](std::size_t i, std::size_t c) {
    return (s.scores[i * k + c] - round_start[i * k + c]) * unit;
  };
}

// Row i's loss at the round's end, read from `end_probs` where one log does.
auto round_full_loss(const MulticlassState& s, std::span<const double> round_start,
                     std::span<const double> end_probs) {
  return [&s, round_start, end_probs, move_of = round_move(s, round_start)](std::size_t i) {
    return read_row_loss(s, round_start, end_probs, move_of, i, 1.0);
  };
}

}  // namespace

double round_loss_sum(const MulticlassState& s, std::span<const double> scores, std::span<const double> probs) {
  const std::size_t n = s.n_rows(), k = s.n_classes;
  TV_CHECK(scores.size() >= n * k && (probs.empty() || probs.size() >= n * k), "scores shorter than the rows");
  const auto no_move = [](std::size_t, std::size_t) { return 0.0; };
  return round_sum(s, [&](std::size_t i) { return read_row_loss(s, scores, probs, no_move, i, 0.0); });
}

double round_descent_share(const MulticlassState& s, std::span<const double> round_start,
                           std::span<const double> end_probs, std::vector<double>* loss_sums) {
  const std::size_t n = s.n_rows(), k = s.n_classes;
  if (n == 0) return 1.0;
  TV_CHECK(round_start.size() >= n * k && s.scores.size() >= n * k, "scores shorter than the rows");
  TV_CHECK(end_probs.empty() || end_probs.size() >= n * k, "class probabilities shorter than the rows");
  const auto move_of = round_move(s, round_start);
  const auto before = [&](std::size_t i) { return read_row_loss(s, round_start, {}, move_of, i, 0.0); };
  const auto full = round_full_loss(s, round_start, end_probs);
  // Most rounds lower the loss whole: one pass over the rows settles them, the halvings
  // only when it rose.
  if (loss_sums != nullptr && loss_sums->size() == 1) {
    const double after = round_sum(s, full);
    if (after <= (*loss_sums)[0]) {  // a NaN loss is no decrease
      (*loss_sums)[0] = after;
      return 1.0;
    }
  }
  return joint_shares(s, round_start, move_of, before, full, {}, 1, round_chunk_rows(k), loss_sums)[0];
}

double keep_round_descent(MulticlassState& s, const TrainingScores::Saved& saved_start,
                          std::span<const double> eval_start, double rate) {
  const std::span<const double> round_start = saved_start.values();
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  const std::size_t per_class = static_cast<std::size_t>(s.members), count = k * per_class;
  s.next_probs_ready = false;
  if (n == 0 || count == 0) return 1.0;
  TV_CHECK(m.trees.size() >= count, "fewer trees than the round grew");
  // The probabilities of the training scores at the round's start (the round's, or
  // under fold_ordered the model's): the loss before the round is read from them, unless
  // the last round left it; then they are not read again and become those of the scores
  // the round leaves, which the next round takes unless the scores move before it.
  std::vector<double>& probs = s.folds.on ? s.folds.model_probs : s.probs;
  TV_CHECK(probs.size() >= n * k, "class probabilities shorter than the rows");
  std::vector<double> sums{s.probs_loss ? *s.probs_loss : round_loss_sum(s, round_start, probs)};
  // The end probabilities are made chunk by chunk as the loss after the round reads
  // them; the halvings only when it rose.
  const double after = round_sum(s, round_full_loss(s, round_start, probs), [&](std::size_t b, std::size_t e) {
    class_probability_rows(s.scores, probs, b, e, k, s.temperature);
  });
  double share = 1.0;
  if (after <= sums[0])  // a NaN loss is no decrease
    sums[0] = after;
  else
    share = round_descent_share(s, round_start, probs, &sums);
  s.next_probs_ready = share >= 1.0;
  s.next_probs_loss = sums.at(0);
  if (share >= 1.0) return 1.0;
  // The scores are built as the scaled trees give them, so they stay what the stored
  // model predicts.
  const std::size_t first = m.trees.size() - count;
  for (std::size_t t = first; t < m.trees.size(); ++t) scale_tree(m.trees[t], share);
  s.scores.restore(saved_start);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t j = 0; j < per_class; ++j)
      s.scores.add_to_class(pass_unruled(UnruledRoute::round_rescaled, m.trees, first + c * per_class + j, rate),
                            s.binned, k, c);
  if (s.eval_active) {
    TV_CHECK(eval_start.size() >= s.n_eval() * k, "evaluation margins shorter than the rows");
    s.eval_margins.assign(eval_start.begin(), eval_start.begin() + static_cast<std::ptrdiff_t>(s.n_eval() * k));
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t j = 0; j < per_class; ++j)
        add_eval_class_scores(s, m.trees[first + c * per_class + j], c, rate);
  }
  return share;
}

void keep_merged_class_leaves_descent(MulticlassState& s, std::vector<double> model_scores,
                                      const std::vector<std::vector<std::uint8_t>>& merged_leaves) {
  TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes;
  if (n == 0 || k == 0) return;
  TV_CHECK(model_scores.size() >= n * k, "scores shorter than the rows");
  TrainingScores scores;
  scores.start(std::move(model_scores));
  const double unit = class_score_unit(s);
  std::vector<double> out(n), base;
  std::vector<std::uint32_t> ids(n);
  const auto rate_of = [&](std::size_t t) { return multiclass_tree_rate(m, t); };
  for_each_merged_tree(m.trees, merged_leaves, rate_of, [&](std::size_t t, DecisionTree& tree,
                                                             const std::vector<std::uint8_t>& merged, double rate) {
    const std::size_t n_nodes = tree.n_nodes();
    const std::size_t c = multiclass_tree_class(m, t, k);
    collect_leaf_ids(tree, s.binned, ids);
    tree_outputs_on_bins(tree, s.binned, out);
    base.assign(scores.begin(), scores.end());
    for (std::size_t i = 0; i < n; ++i) base[i * k + c] = scores[i * k + c] - rate * out[i];
    const auto move_of = [&](std::size_t i, std::size_t cc) { return cc == c ? out[i] * rate * unit : 0.0; };
    const auto before = [&](std::size_t i) { return softmax_row_loss(s, base, move_of, i, 0.0, unit); };
    const auto full = [&](std::size_t i) { return softmax_row_loss(s, base, move_of, i, 1.0, unit); };
    const std::vector<double> share = joint_shares(s, base, move_of, before, full, ids, n_nodes, JOINT_CHUNK);
    bool changed = false;
    for (std::size_t v = 0; v < n_nodes; ++v) {
      if (!merged[v] || share[v] >= 1.0) continue;
      scale_leaf(tree, v, share[v]);
      changed = true;
    }
    if (!changed) return;
    // The tree as the model stores it, its merged leaves judged just above: out of the
    // scores with its old outputs (the column becomes `base`), back in with its new ones.
    scores.subtract_class_outputs(pass_unruled(UnruledRoute::taken_out, m.trees, t, rate, out), k, c);
    tree_outputs_on_bins(tree, s.binned, out);
    scores.add_class_outputs(pass_unruled(UnruledRoute::merged_leaves, m.trees, t, rate, out), k, c);
  });
}

}  // namespace tarvolt
