// The joint descent test of a multi-output member's class trees on the softmax loss.
#include "multiclass/joint_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "binning/binned_data.hpp"
#include "leaf/tree_scaling.hpp"
#include "model/model.hpp"
#include "multiclass/class_trees.hpp"
#include "objective/class_labels.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "train/training_margins.hpp"
#include "tree/margins.hpp"

namespace tarvolt {
namespace {

constexpr int MAX_HALVINGS = 6;
// Rows per chunk of the loss sums; the chunking depends on the row count alone, and the
// chunks' partial sums are added in chunk order.
constexpr std::size_t JOINT_CHUNK = 8192;

}  // namespace

bool keep_joint_descent(const MulticlassState& s, std::span<DecisionTree* const> trees, const DecisionTree& shape,
                        std::span<const double> base, double rate) {
  const TarvoltModel& m = s.model;
  const std::size_t n = s.n_rows(), k = s.n_classes, n_nodes = shape.n_nodes();
  if (n == 0 || n_nodes == 0 || trees.size() != k) return false;
  TV_CHECK(base.size() >= n * k, "scores shorter than the rows");
  std::vector<std::uint32_t> ids(n);
  collect_leaf_ids(shape, s.binned, ids);
  // Every class's move of every row, on the loss's scale.
  const double unit = class_score_unit(s);
  std::vector<double> move(n * k);
  for (std::size_t c = 0; c < k; ++c) {
    TV_CHECK(trees[c] != nullptr && trees[c]->n_nodes() == n_nodes, "class tree unlike its member");
    const std::vector<double> out = tree_outputs_binned(*trees[c], s.binned, n);
    for (std::size_t i = 0; i < n; ++i) move[i * k + c] = out[i] * rate * unit;
  }
  std::vector<double> weight(n), target(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t y = label_to_class(s.in.labels[i]);
    weight[i] = row_class_weight(m, y, k);
    for (std::size_t c = 0; c < k; ++c) target[i * k + c] = class_target(m, y, c, k);
  }
  const auto row_loss = [&](std::size_t i, double a) {
    const double* b = base.data() + i * k;
    const double* d = move.data() + i * k;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) top = std::max(top, b[c] * unit + a * d[c]);
    double sum = 0.0, dot = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double z = b[c] * unit + a * d[c];
      sum += std::exp(z - top);
      dot += target[i * k + c] * (z - top);
    }
    return std::log(sum) - dot;
  };
  // Per leaf, the sums of the rows' losses at share a (a < 0: before the step).
  std::vector<std::uint8_t> open(n_nodes, 0);
  for (std::size_t i = 0; i < n; ++i) {
    TV_CHECK(ids[i] < n_nodes, "leaf id beyond the tree");
    if (weight[i] > 0.0) open[ids[i]] = 1;
  }
  const std::size_t n_chunks = (n + JOINT_CHUNK - 1) / JOINT_CHUNK;
  const auto leaf_sums = [&](double a) {
    std::vector<double> part(n_chunks * n_nodes, 0.0);
    par::run_chunks(n_chunks, [&](std::size_t ch) {
      double* acc = part.data() + ch * n_nodes;
      const std::size_t e = std::min(n, (ch + 1) * JOINT_CHUNK);
      for (std::size_t i = ch * JOINT_CHUNK; i < e; ++i)
        if (open[ids[i]] && weight[i] > 0.0) acc[ids[i]] += weight[i] * row_loss(i, a);
    });
    std::vector<double> total(n_nodes, 0.0);
    for (std::size_t ch = 0; ch < n_chunks; ++ch)
      for (std::size_t v = 0; v < n_nodes; ++v) total[v] += part[ch * n_nodes + v];
    return total;
  };
  const std::vector<double> before = leaf_sums(0.0);
  std::vector<double> share(n_nodes, 1.0);
  double a = 1.0;
  for (int h = 0; h <= MAX_HALVINGS; ++h, a *= 0.5) {
    const std::vector<double> after = leaf_sums(a);
    bool any_open = false;
    for (std::size_t v = 0; v < n_nodes; ++v) {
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
  bool changed = false;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (open[v]) share[v] = 0.0;
    if (share[v] < 1.0) {
      changed = true;
      for (DecisionTree* t : trees) scale_leaf(*t, v, share[v]);
    }
  }
  return changed;
}

}  // namespace tarvolt
