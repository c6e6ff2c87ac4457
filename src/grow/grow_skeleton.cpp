// Set-up, node steps, child creation and histogram hand-down shared by the growers.
#include "grow/grow_skeleton.hpp"

#include <algorithm>
#include <cmath>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/margins.hpp"

namespace tarvolt {

namespace {

// Thermal jitter: the strength grows with the expected maximum of the candidates'
// noise, sqrt(2 ln(THERMAL_SPREAD_BASE * c)) for c candidates (at least 2), and is
// capped where the jitter would swamp the gains themselves.
constexpr double THERMAL_SPREAD_BASE = 64.0;
constexpr double THERMAL_MAX_STRENGTH = 3.0;

// What a thread's last grower left for its next: a tree's row copy and partition
// buffers hold an entry per sampled row, and growing them again for every tree
// would fault in their pages again on the growing thread.
struct GrowerReserve {
  std::vector<std::uint32_t> rows;
  PartitionScratch scratch;
};

GrowerReserve& grower_reserve() { return par::thread_scratch<GrowerReserve>(); }

}  // namespace

// Resets the reserve of the calling thread only. It looks the scratch up without creating it, so a
// thread that never grew a tree allocates nothing here.
void release_grower_buffers() {
  if (GrowerReserve* r = par::existing_thread_scratch<GrowerReserve>()) *r = GrowerReserve{};
}

// Takes the thread's reserved buffers, then copies and checks the rows before anything reads them;
// a row id beyond the matrix or the gradients throws here. The pool's sizes must be set before the
// first histogram is taken.
TreeGrowth::TreeGrowth(const TreeGrowParams& params, const SplitParams& search_settings,
                       std::uint64_t capacity)
    : p(params), b(*params.binned), search(search_settings) {
  rows = std::move(grower_reserve().rows);
  // True means only that rows[i] == i for the rows given: 80 rows of a 100-row matrix can pass
  // too, which is why map_leaves_into also compares the counts.
  every_row = copy_checked_grow_rows(p.binned, p.grad, p.hess, p.rows, p.feature_mask, rows);
  partition_scratch = std::move(grower_reserve().scratch);
  m = floored_min_child_weight(p.min_child_weight, p.weight_unit);
  lookup = lookup_leaf_params(p);
  tree = TreeBuilder::with_capacity(
      static_cast<std::size_t>(row_bounded_capacity(capacity, rows.size())));
  // A split is applied to a node already in the tree, so the root has to exist first.
  tree.push_leaf();
  root = every_row ? sum_grad_hess_in_order(p.grad, p.hess, rows.size())
                   : sum_grad_hess(p.grad, p.hess, rows);
  base = base_feature_list(b, p.feature_mask);
  pool.n_features = base.size();
  pool.stride = max_slot_count(b);
  histograms = make_histogram_builder(b, p.grad, p.hess, base, pool.stride);
}

// Gives the buffers back to the thread that destroys the grower, so its next tree starts with
// their capacity.
TreeGrowth::~TreeGrowth() {
  pool.keep_in_reserve();
  grower_reserve().rows = std::move(rows);
  grower_reserve().scratch = std::move(partition_scratch);
}

GrowNode TreeGrowth::root_node(bool searched) {
  GrowNode n;
  n.range = {0, rows.size()};
  n.grad = root.grad;
  n.hess = root.hess;
  // Only a root that may be searched needs its histogram.
  if (searched && !stops_at_leaf(n)) n.histogram = build_histogram(n.range);
  return n;
}

// The Newton value of the node clamped into [lower, upper], the bounds make_children narrows below
// a monotone split.
double TreeGrowth::value_of(const GrowNode& n) const {
  return std::clamp(node_value(n.grad, n.hess, n.range.size(), search.lambda_reg, search.l1_reg,
                               search.weight_unit),
                    n.lower, n.upper);
}

void TreeGrowth::write_stats(const GrowNode& n) {
  tree.node_h_sum[n.node] = n.hess;
  tree.node_count[n.node] = node_count_u32(n.range.size());
}

bool TreeGrowth::stops_at_leaf(const GrowNode& n) const {
  return tarvolt::stops_at_leaf(n.range.size(), n.depth, p.max_depth, n.hess, m);
}

// Without a positive `thermal` (NaN included) this is random_strength. Otherwise, at depth 0 with
// thermal 0.1, exponent 0.5, 2 candidates and 100 rows, the spread is sqrt(2 ln 128) = 3.115 and
// the strength 0.1 * 3.115 / 10 = 0.031.
double TreeGrowth::jitter_strength(const GrowNode& n, std::size_t n_candidates) const {
  if (!(p.thermal > 0.0)) return p.random_strength;
  double depth_factor = 1.0;
  // The root keeps factor 1; a gamma of 0.5 gives 0.25 at depth 2.
  for (std::uint64_t i = 0; i < n.depth; ++i) depth_factor *= p.thermal_depth_gamma;
  const double spread = std::sqrt(
      2.0 * std::log(THERMAL_SPREAD_BASE *
                     static_cast<double>(std::max<std::size_t>(n_candidates, 2))));
  return std::fmin(THERMAL_MAX_STRENGTH,
                   p.thermal * spread * depth_factor /
                       std::pow(static_cast<double>(n.range.size()), p.thermal_n_exp));
}

void TreeGrowth::make_leaf(GrowNode& n, double value) {
  tree.values[n.node] = value;
  release(n.histogram);
  note_leaf(n);
}

// Leaves are recorded only once a map is set, so map_leaves_into must run before the first leaf is
// made.
void TreeGrowth::note_leaf(const GrowNode& n) {
  if (leaf_of_row != nullptr) leaves.push_back({n.range, n.node});
}

void TreeGrowth::map_leaves_into(std::vector<std::uint32_t>* map) {
  if (map == nullptr) return;
  leaf_of_row = map;
  // When the rows are the whole matrix in order, finish() writes every entry of the map, so the
  // old contents can stay until then. With any sample, the rows left out are never visited by
  // finish() and need the fill below.
  map_left_as_is = every_row && rows.size() == b.n_rows && map->size() == b.n_rows;
  if (map_left_as_is) return;
  par::assign_written(*map, static_cast<std::size_t>(b.n_rows), [map](std::size_t lo, std::size_t hi) {
    std::fill(map->begin() + static_cast<std::ptrdiff_t>(lo),
              map->begin() + static_cast<std::ptrdiff_t>(hi), NO_CACHED_LEAF);
  });
}

// Call once, after the last partition: the recorded ranges are read against the final row order,
// and the builder is moved out. When the map was not reset, positions outside the recorded leaves
// get NO_CACHED_LEAF here.
DecisionTree TreeGrowth::finish() {
  if (leaf_of_row != nullptr) write_leaf_map(rows, leaves, *leaf_of_row, map_left_as_is);
  return DecisionTree::from_builder(std::move(tree));
}

bool TreeGrowth::try_lookup_leaf(const GrowNode& n, double value,
                                 std::optional<double> must_beat) {
  return attach_lookup_leaf(lookup, tree, n.node, split_node(n), value, must_beat);
}

// The histogram comes from the pool; whoever ends up holding it has to give it back, usually
// through release().
NodeHistogram TreeGrowth::build_histogram(NodeRowRange r) {
  NodeHistogram h = pool.take();
  histograms.build(rows_of(r), h);
  return h;
}

void TreeGrowth::release(std::optional<NodeHistogram>& hist) {
  if (hist) pool.give_back(std::move(*hist));
  // Moving out of an optional leaves it engaged, so it is cleared explicitly; later has_value()
  // tests rely on that.
  hist.reset();
}

// Reorders the node's slice of `rows` so that the left child's rows come first. Returns nullopt
// when one side would be empty; the slice then still holds the same rows.
std::optional<NodePartition> TreeGrowth::partition(const GrowNode& n,
                                                   const SplitCandidate& candidate,
                                                   bool inside_task) {
  const std::span<std::uint32_t> node_rows(rows.data() + n.range.start,
                                           static_cast<std::size_t>(n.range.size()));
  // partition_scratch is a single buffer of the grower, so concurrent tasks must not share it and
  // take the overload without it.
  const std::size_t mid = inside_task ? partition_rows(candidate, b, node_rows)
                                      : partition_rows(candidate, b, node_rows, partition_scratch);
  if (mid == 0 || mid == node_rows.size()) return std::nullopt;
  // Must follow the partition: if the candidate's sums are not finite, they are added up over the
  // first `mid` rows.
  return NodePartition{mid, left_child_sums(candidate, p.grad, p.hess, node_rows.first(mid))};
}

// Range [100, 180) with mid 30 gives [100, 130) and [130, 180). The right sums are the parent's
// minus the left's, which saves a pass over the right rows. Node ids are left for make_children to
// set.
std::pair<GrowNode, GrowNode> TreeGrowth::child_nodes(const GrowNode& n,
                                                      const NodePartition& part) const {
  GrowNode left, right;
  left.range = {n.range.start, n.range.start + part.mid};
  right.range = {n.range.start + part.mid, n.range.end};
  left.depth = right.depth = n.depth + 1;
  left.lower = right.lower = n.lower;
  left.upper = right.upper = n.upper;
  left.grad = part.left.grad;
  left.hess = part.left.hess;
  right.grad = n.grad - part.left.grad;
  right.hess = n.hess - part.left.hess;
  return {std::move(left), std::move(right)};
}

std::pair<GrowNode, GrowNode> TreeGrowth::make_children(const GrowNode& n,
                                                        const NodePartition& part,
                                                        SplitCandidate&& candidate,
                                                        double value) {
  // Only a plain threshold split has a low and a high side for a monotone sign to order; for other
  // kinds the children just inherit the parent's bounds. This and the sign are read before the
  // candidate is moved into the tree.
  const bool threshold = !candidate.is_oblique_split && !candidate.is_cat_split &&
                         !candidate.is_cat_pair_split;
  const int sign = threshold ? monotone_sign(search.monotone_constraints, candidate.feature) : 0;
  const auto [l, r] = tree.apply_split_candidate(n.node, std::move(candidate), value);
  auto children = child_nodes(n, part);
  children.first.node = l;
  children.second.node = r;
  if (sign != 0) {
    const double vl = value_of(children.first), vr = value_of(children.second);
    // With bounds [-1, 1], child values 0.2 and 0.6 and a positive sign, mid is 0.4: the left
    // subtree stays in [-1, 0.4], the right in [0.4, 1], so no later split below can reverse the
    // order.
    const double mid = std::clamp(0.5 * vl + 0.5 * vr, n.lower, n.upper);
    GrowNode& low = sign > 0 ? children.first : children.second;
    GrowNode& high = sign > 0 ? children.second : children.first;
    low.upper = mid;
    high.lower = mid;
  }
  return children;
}

// A child at max_depth or with fewer than 2 rows becomes a leaf and is never searched, so it wants
// no histogram.
std::pair<bool, bool> TreeGrowth::depth_first_wants(const GrowNode& parent, const GrowNode& left,
                                                    const GrowNode& right) const {
  const bool deeper = parent.histogram.has_value() && parent.depth + 1 < p.max_depth;
  return {deeper && left.range.size() >= 2, deeper && right.range.size() >= 2};
}

void TreeGrowth::hand_down_depth_first(GrowNode& parent, GrowNode& left, GrowNode& right) {
  const auto [left_wants, right_wants] = depth_first_wants(parent, left, right);
  hand_down(parent.histogram, left, left_wants, right, right_wants);
}

// Picks the child whose rows are scanned, at least one child wanting a histogram. If both want
// one, the smaller is built (left on a tie) and the other derived.
HandDownPlan plan_hand_down(std::uint64_t left_rows, bool left_wants, std::uint64_t right_rows,
                            bool right_wants) {
  if (left_wants && right_wants) return {.build_right = right_rows < left_rows, .subtract = true};
  const std::uint64_t wanting = left_wants ? left_rows : right_rows;
  const std::uint64_t sibling = left_wants ? right_rows : left_rows;
  // If only the left wants one, with 900 rows against 100, the right is built, subtracted from the
  // parent and then dropped: 100 rows are scanned instead of 900.
  if (sibling < wanting)
    return {.build_right = left_wants, .subtract = true, .keep_built = false};
  return {.build_right = right_wants};
}

// Consumes the parent's histogram on every path: it is released or becomes a child's.
void TreeGrowth::hand_down(std::optional<NodeHistogram>& parent, GrowNode& left, bool left_wants,
                           GrowNode& right, bool right_wants) {
  if (!left_wants && !right_wants) {
    release(parent);
    return;
  }
  if (!parent) {
    if (left_wants) left.histogram = build_histogram(left.range);
    if (right_wants) right.histogram = build_histogram(right.range);
    return;
  }
  const HandDownPlan plan =
      plan_hand_down(left.range.size(), left_wants, right.range.size(), right_wants);
  GrowNode& built_child = plan.build_right ? right : left;
  GrowNode& other = plan.build_right ? left : right;
  NodeHistogram built = build_histogram(built_child.range);
  if (plan.subtract) {
    // Subtracts in place, so the parent's storage becomes the other child's histogram and no third
    // one is needed.
    subtract_histograms(*parent, built, *parent, b, base);
    other.histogram = std::move(*parent);
    parent.reset();
  } else {
    release(parent);
  }
  if (plan.keep_built)
    built_child.histogram = std::move(built);
  else
    pool.give_back(std::move(built));
}

}  // namespace tarvolt
