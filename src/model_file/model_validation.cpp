// Index and length checks of a loaded model.
#include "model_file/model_validation.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "model/output_bounds.hpp"

namespace tarvolt {
namespace {

// Refuses a loaded model by throwing at the first size, index or score bound that later walks
// could not rely on. The bins are checked first, because the FeatureSpace built on them decides
// which feature ids the trees may name; fold evidence, trees, weights, class counts and score
// bounds follow. Within a tree, column lengths come before the walk from the root, and the marks
// that walk leaves choose the nodes whose feature ids are looked up. Later steps index without
// testing again what earlier ones established, so the order must stay.
[[noreturn]] void fault(const std::string& what) { throw ModelFileFault(what); }

std::string num(std::uint64_t v) { return std::to_string(v); }

// What the bins let a tree name.
struct FeatureSpace {
  const BinnedData* bins = nullptr;  // nullptr: the model has no bins, ids are not checked

  // An id must lie inside the binned width and, from virtual_first_id on, also have a definition.
  // With 10 features, virtual_first_id 8 and one definition, ids 0 to 8 are known, 9 has no
  // definition and 10 is out of range.
  bool knows(std::uint64_t f) const {
    if (bins == nullptr) return true;
    if (f >= bins->n_features) return false;
    // The left test settles ids below virtual_first_id, so the subtraction cannot wrap.
    return f < bins->virtual_first_id || f - bins->virtual_first_id < bins->virtual_defs.size();
  }
  // For slots that may be left unset: NO_FEATURE is accepted before the range test could refuse
  // it.
  bool knows_or_none(std::uint64_t f) const { return f == NO_FEATURE || knows(f); }
};

// Must pass before a FeatureSpace uses these bins: knows() and the later per-feature reads rely on
// these sizes.
void check_bins(const BinnedData& b) {
  if (b.bin_edges.size() != b.n_features)
    fault("binned: `bin_edges` holds " + num(b.bin_edges.size()) + " entries for " +
          num(b.n_features) + " features");
  if (b.is_categorical.size() != b.n_features)
    fault("binned: `is_categorical` holds " + num(b.is_categorical.size()) + " entries for " +
          num(b.n_features) + " features");
  // Unlike the two lists above, this one may be shorter than the feature count, or empty.
  if (b.other_category_rows.size() > b.n_features)
    fault("binned: `other_category_rows` holds " + num(b.other_category_rows.size()) +
          " entries for " + num(b.n_features) + " features");
  // The largest 64-bit value as first id switches this test off. Otherwise the first id is
  // compared with the width before the subtraction, which could wrap if the id were larger. With
  // 10 features and first id 8, at most 2 definitions fit.
  if (b.virtual_first_id != std::numeric_limits<std::uint64_t>::max() &&
      (b.virtual_first_id > b.n_features ||
       b.virtual_defs.size() > b.n_features - b.virtual_first_id))
    fault("binned: " + num(b.virtual_defs.size()) + " virtual features from id " +
          num(b.virtual_first_id) + " exceed the " + num(b.n_features) + " features");
}

// Checks one tree. It keeps references to the tree and the feature space, so both must outlive it.
// The length of `split_features` is taken as the node count, and the other columns are measured
// against it.
class TreeCheck {
 public:
  TreeCheck(const DecisionTree& t, std::size_t index, const FeatureSpace& space)
      : t_(t), space_(space), prefix_("tree " + num(index) + ": "), n_(t.split_features.size()) {}

  void run() {
    // check_paths() marks node 0 unconditionally, so an empty tree has to stop here.
    if (n_ == 0) fault(prefix_ + "no nodes");
    check_columns();
    check_paths();
    // check_split() dereferences the bins, so without them the feature ids and bin thresholds stay
    // unchecked.
    if (space_.bins != nullptr) check_features();
  }

 private:
  void length(std::string_view column, std::size_t have, std::uint64_t want) const {
    if (have != want)
      fault(prefix_ + "`" + std::string(column) + "` holds " + num(have) + " entries for " +
            num(n_) + " nodes (expected " + num(want) + ")");
  }
  // Leaf-term columns are empty until leaf terms are fitted, and stop short of the
  // nodes that re-splitting appended after them (those nodes carry no terms).
  void length_at_most(std::string_view column, std::size_t have, std::uint64_t per_node) const {
    // The limit is nodes times entries per node: 5 nodes with 3 entries each allow up to 15. A
    // width of 0 allows only an empty list.
    std::uint64_t most = 0;
    if (have == 0) return;
    // A product beyond 64 bits is a limit no vector can exceed, so the column passes.
    if (__builtin_mul_overflow(std::uint64_t{n_}, per_node, &most)) return;
    if (have > most)
      fault(prefix_ + "`" + std::string(column) + "` holds " + num(have) + " entries for " +
            num(n_) + " nodes (expected at most " + num(n_) + " x " + num(per_node) + ")");
  }

  void check_columns() const {
    const std::uint64_t n = n_;
    length("split_bins", t_.split_bins.size(), n);
    length("values", t_.values.size(), n);
    length("left_children", t_.left_children.size(), n);
    length("right_children", t_.right_children.size(), n);
    length("missing_goes_left", t_.missing_goes_left.size(), n);
    length("is_oblique_split", t_.is_oblique_split.size(), n);
    length("is_cat_split", t_.is_cat_split.size(), n);
    length("cat_left_masks", t_.cat_left_masks.size(), n);
    // Node v owns entries 2v and 2v + 1, so 5 nodes need 10 entries.
    length("oblique_features", t_.oblique_features.size(), 2 * n);
    length("oblique_weights", t_.oblique_weights.size(), 2 * n);
    length("oblique_thresholds", t_.oblique_thresholds.size(), n);
    length("cat_lookups", t_.cat_lookups.size(), n);
    length("node_h_sum", t_.node_h_sum.size(), n);
    length("node_count", t_.node_count.size(), n);
    length("cat_pair_feat2", t_.cat_pair_feat2.size(), n);
    length("cat_pair_bucket_map_a", t_.cat_pair_bucket_map_a.size(), n);
    length("cat_pair_bucket_map_b", t_.cat_pair_bucket_map_b.size(), n);
    length("cat_pair_cell_mask", t_.cat_pair_cell_mask.size(), n);
    length("cat_pair_k_buckets", t_.cat_pair_k_buckets.size(), n);
    // The widths ramp_k and quad_n_interactions come from the same file as the lists, so the two
    // are tested against each other.
    length_at_most("ramp_slopes", t_.terms().ramp_slopes.size(), t_.terms().ramp_k);
    length_at_most("ramp_features", t_.terms().ramp_features.size(), t_.terms().ramp_k);
    length_at_most("leaf_pair_slopes", t_.terms().leaf_pair_slopes.size(), 1);
    length_at_most("leaf_pair_features", t_.terms().leaf_pair_features.size(), 2);
    length_at_most("quad_slopes", t_.terms().quad_slopes.size(), t_.terms().quad_n_interactions);
    // These pairs belong to the whole tree, not to a node, so their count must match exactly, also
    // when it is 0.
    if (t_.terms().quad_pairs.size() != t_.terms().quad_n_interactions)
      fault(prefix_ + "`quad_pairs` holds " + num(t_.terms().quad_pairs.size()) + " pairs for " +
            num(t_.terms().quad_n_interactions) + " quadratic terms");
  }

  // From the root, every split node's children lie inside the tree and no node is met
  // twice: every walk then ends at a leaf after at most n steps.
  void check_paths() {
    reached_.assign(n_, 0);
    // The root is marked before the loop, so a child that points back to node 0 counts as a second
    // visit.
    reached_[0] = 1;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      // A leaf's child entries are not followed, so their values do not matter.
      if (t_.split_features[v] == NO_FEATURE) continue;
      for (const std::uint32_t c : {t_.left_children[v], t_.right_children[v]}) {
        // The range test has to precede the lookup in reached_, which has n_ entries.
        if (c >= n_)
          fault(prefix_ + "node " + num(v) + " has child " + num(c) + " beyond its " + num(n_) +
                " nodes");
        if (reached_[c])
          fault(prefix_ + "node " + num(c) + " is reached twice (a cycle or a shared child)");
        // Marking when a child is pushed, not when it is popped, also catches a node whose left
        // and right child are the same. It limits the pushes to one per node, which is why the
        // loop ends even on a damaged tree.
        reached_[c] = 1;
        stack.push_back(c);
      }
    }
  }

  void feature(std::uint32_t v, std::string_view what, std::uint64_t f, bool none_allowed) const {
    if (none_allowed ? space_.knows_or_none(f) : space_.knows(f)) return;
    fault(prefix_ + "node " + num(v) + " " + std::string(what) + " " + num(f) +
          ", which the bin definitions do not know");
  }

  // The kinds of split are tried in a fixed order: score, oblique, category pair, category,
  // numeric. The first that fits decides which columns are checked, so only a numeric split has
  // its bin threshold tested.
  void check_split(std::uint32_t v) const {
    const std::uint32_t f = t_.split_features[v];
    // SCORE_FEATURE is a marker and not a binned feature, so it must leave before the id lookup.
    if (f == SCORE_FEATURE) return;
    feature(v, "splits on feature", f, false);
    if (t_.is_oblique_split[v]) {
      // Either half of the oblique pair may be NO_FEATURE.
      feature(v, "has oblique feature", t_.oblique_features[2 * std::size_t{v}], true);
      feature(v, "has oblique feature", t_.oblique_features[2 * std::size_t{v} + 1], true);
      return;
    }
    if (t_.cat_pair_feat2[v] != NO_FEATURE) {
      feature(v, "pairs with feature", t_.cat_pair_feat2[v], false);
      return;
    }
    if (t_.is_cat_split[v]) return;  // bits beyond the mask send a code right
    // The feature() call above has already shown that f is known to the bins. With 4 slots,
    // thresholds 0 to 3 pass.
    const std::size_t slots = space_.bins->slot_count(f);
    if (t_.split_bins[v] >= slots)
      fault(prefix_ + "node " + num(v) + " has bin threshold " + num(t_.split_bins[v]) +
            " beyond the " + num(slots) + " bins of feature " + num(f));
  }

  void check_lookup(std::uint32_t v, const CatLookup& L) const {
    // The first feature is mandatory; the second and third may be NO_FEATURE.
    feature(v, "has a lookup table on feature", L.feature, false);
    feature(v, "has a lookup table on feature", L.feature2, true);
    feature(v, "has a lookup table on feature", L.feature3, true);
    // The largest cell a key can address must not wrap around 64 bits, or a row
    // would read another cell than its own.
    constexpr std::uint64_t MAX_CODE = 0xFFFE;
    std::uint64_t top = 0;
    bool wraps = false;
    if (L.is_numeric) {
      // The highest coarse bin index, held at 0 for an empty table so that the subtraction does
      // not wrap.
      const std::uint64_t k = L.n_coarse_bins > 0 ? L.n_coarse_bins - 1 : 0;
      // A stride of 0 stands for the number of coarse bins. With 8 bins the largest cell is then 7
      // * 8 + 7 = 63, the last of 64.
      const std::uint64_t stride = L.pair_stride != 0 ? L.pair_stride : L.n_coarse_bins;
      wraps = __builtin_mul_overflow(k, stride, &top) || __builtin_add_overflow(top, k, &top);
    } else if (L.pair_stride != 0 && (L.feature3 == NO_FEATURE || L.triple_stride != 0)) {
      // The overflow builtins return true when the exact result does not fit, and the short
      // circuit keeps a wrapped product from being used further. A stride of 65535 gives 65534 *
      // 65535 + 65534 = 4294836224, which fits easily.
      wraps = __builtin_mul_overflow(MAX_CODE, L.pair_stride, &top) ||
              __builtin_add_overflow(top, MAX_CODE, &top);
      // A third feature scales the largest pair cell by its own stride and adds one more code.
      if (!wraps && L.feature3 != NO_FEATURE)
        wraps = __builtin_mul_overflow(top, L.triple_stride, &top) ||
                __builtin_add_overflow(top, MAX_CODE, &top);
    }
    if (wraps)
      fault(prefix_ + "lookup table of node " + num(v) + " has strides whose cells overflow");
  }

  // Only the terms inside the lists: a node past their end has none.
  void check_terms(std::uint32_t v) const {
    const std::uint64_t k = t_.terms().ramp_k;
    // Node v owns slots v * k up to (v + 1) * k - 1, cut off at the end of the list. With k = 2
    // and 5 entries, node 2 has only slot 4 checked and node 3 has none.
    for (std::uint64_t j = v * k; j < (v + 1) * k && j < t_.terms().ramp_features.size(); ++j)
      feature(v, "has a ramp term on feature", t_.terms().ramp_features[j], true);
    const std::vector<std::uint32_t>& pair_features = t_.terms().leaf_pair_features;
    // Testing the second index covers both halves: 4 entries serve nodes 0 and 1, while node 2
    // would need index 5.
    if (2 * std::size_t{v} + 1 < pair_features.size()) {
      feature(v, "has a pair term on feature", pair_features[2 * std::size_t{v}], true);
      feature(v, "has a pair term on feature", pair_features[2 * std::size_t{v} + 1], true);
    }
  }

  void check_features() const {
    for (std::uint32_t v = 0; v < n_; ++v) {
      if (!reached_[v]) continue;  // never walked
      if (t_.split_features[v] != NO_FEATURE) check_split(v);
      // Lookup tables and leaf terms are checked on split nodes and leaves alike.
      if (t_.cat_lookups[v]) check_lookup(v, *t_.cat_lookups[v]);
      check_terms(v);
    }
    // Checked once per tree, with no allowance for NO_FEATURE.
    for (const auto& [a, b] : t_.terms().quad_pairs) {
      if (!space_.knows(a) || !space_.knows(b))
        fault(prefix_ + "quadratic term on features " + num(a) + " and " + num(b) +
              ", which the bin definitions do not know");
    }
  }

  const DecisionTree& t_;
  const FeatureSpace& space_;
  std::string prefix_;
  std::size_t n_;
  // One flag per node, set when a path from the root meets it; check_paths() fills it and
  // check_features() reads it.
  std::vector<std::uint8_t> reached_;
};

// Fold-evidence replay reads cfe_n_out sums per table entry (one for the residual
// tables) and as many priors.
void check_fold_evidence(const TarvoltModel& m) {
  // The priors are only required when there are tuples, and more priors than outputs are accepted.
  const std::uint64_t k = m.cfe_n_out;
  if (!m.cfe_tuples.empty() && m.cfe_prior.size() < k)
    fault("`cfe_prior` holds " + num(m.cfe_prior.size()) + " entries for " + num(k) + " outputs");
  for (std::size_t t = 0; t < m.cfe_tuples.size(); ++t)
    if (m.cfe_tuples[t].empty()) fault("`cfe_tuples` " + num(t) + " names no feature");
  // `want` is a minimum, so longer sums pass; `key` only names the table list in the message.
  const auto sums = [&](const std::vector<CfeTable>& tables, std::string_view key,
                        std::uint64_t want) {
    for (std::size_t t = 0; t < tables.size(); ++t)
      for (const auto& [code, e] : tables[t])
        if (e.sums.size() < want)
          fault("`" + std::string(key) + "` " + num(t) + " has an entry with " +
                num(e.sums.size()) + " sums for " + num(want) + " outputs");
  };
  sums(m.cfe_tables, "cfe_tables", k);
  sums(m.cfe_resid_tables, "cfe_resid_tables", 1);
}

// The model's scores stay finite for every row, new ones included, by the bound the
// fit's overflow guard applies: a fitted model always passes, a file whose values or
// slopes reach the float64 limit would predict infinities.
void check_output_bounds(const TarvoltModel& m) {
  const double factor = largest_term_factor(m);
  // Trees are first bounded one by one, so that a message can name the tree and node. Finite trees
  // can still add up too far: two outputs of 1e308 at rate and weight 1 sum to 2e308, beyond the
  // limit of about 1.8e308, so the total is tested afterwards.
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const TreeOutputBound b = tree_output_bound(m.trees[t], factor);
    if (std::isfinite(b.total())) continue;
    if (!std::isfinite(b.values)) fault("tree " + num(t) + ": its `values` are not finite");
    fault("tree " + num(t) + ": `" + b.terms_field + "` of node " + num(b.terms_node) +
          " can take the node's output beyond the float64 range");
  }
  if (!trained_outputs_finite(m))
    fault("the trees' largest outputs (`values` and leaf terms) times `learning_rate` and "
          "`dart_tree_weights` add up beyond the float64 range");
}

}  // namespace

void validate_loaded_model(const TarvoltModel& m) {
  FeatureSpace space;
  if (m.binned) {
    check_bins(*m.binned);
    // Set only after check_bins() has passed. Without bins the pointer stays null and feature ids
    // go unchecked.
    space.bins = &*m.binned;
    if (m.n_features > m.binned->n_features)
      fault("`n_features` " + num(m.n_features) + " exceeds the " + num(m.binned->n_features) +
            " binned features");
  }
  check_fold_evidence(m);
  for (std::size_t t = 0; t < m.trees.size(); ++t) TreeCheck(m.trees[t], t, space).run();
  // No weights means 1.0 for every tree; any other count, weights without trees
  // included, is a damaged file.
  if (!m.dart_tree_weights.empty() && m.dart_tree_weights.size() != m.trees.size())
    fault("`dart_tree_weights` holds " + num(m.dart_tree_weights.size()) + " weights for " +
          num(m.trees.size()) + " trees");
  if (m.task.kind() == TaskKind::multiclass && !m.trees.empty()) {
    // Zero needs its own test, because an empty score list would satisfy the length comparison
    // below.
    if (m.n_classes == 0) fault("a multiclass model with trees has `n_classes` 0");
    if (m.class_base_scores.size() != m.n_classes)
      fault("`class_base_scores` holds " + num(m.class_base_scores.size()) + " entries for " +
            num(m.n_classes) + " classes");
  }
  check_output_bounds(m);
}

}  // namespace tarvolt
