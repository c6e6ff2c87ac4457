// Tests of the model field table: counts, defaults, the constructor's
// normalisation rules, the text signature, and agreement with the model file's
// key list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/model.hpp"

namespace tarvolt {
namespace {

// Holds the field table of TarvoltModel, and the visitors that walk it, to expectations written
// out by hand. Tests reach a member through a visitor callback that receives its FieldInfo and a
// typed reference, so the callback is compiled once per member type and picks its branch with `if
// constexpr`. set_field and get_field look a member up by name this way, and changed_scalars uses
// get_field to compare two models. The table-driven normalisation tests build a fresh default
// model per row, set one field, normalise, then check that field and that no other scalar moved.
// No mutable state is shared between tests.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is ordered like any other number, so a two-sided clamp brings it to a bound
// (grad_momentum goes to 0.99), while a floor alone lets +infinity through (thermal stays
// infinite).
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest unsigned input: a cap must bring it down (cfe_max_triples to 64), a floor must pass
// it on (jit_catpair_min_node_rows), and a setting with no rule must keep it (seed).
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Assigns `value` to the field called `name`; fails the test when no field of
// that name and type exists.
template <class T>
void set_field(TarvoltModel& m, std::string_view name, T value) {
  // Set only by a match on both name and type, so a misspelt name or a wrong T fails the test
  // instead of silently leaving the model as it was.
  bool found = false;
  visit_model_fields(m, [&](const FieldInfo& info, auto& ref) {
    using F = std::remove_cvref_t<decltype(ref)>;
    // Must be `if constexpr`: the callback is also compiled for strings, lists and trees, where
    // assigning a T would not compile. The match is exact, so set_field<uint64_t> does not find a
    // uint8_t field.
    if constexpr (std::is_same_v<F, T>) {
      if (info.name == name) {
        ref = value;
        found = true;
      }
    }
  });
  // A fatal assertion returns from this helper alone. The calling test runs on with the model
  // unchanged, though it is already marked as failed.
  ASSERT_TRUE(found) << name;
}

// Reads the field called `name` by walking the whole table. T must be the member's exact type, as
// in set_field. When nothing matches, the caller gets a value-initialised T (0 for numbers, false
// for bool) and the test is marked as failed.
template <class T>
T get_field(const TarvoltModel& m, std::string_view name) {
  T out{};
  bool found = false;
  visit_model_fields(m, [&](const FieldInfo& info, const auto& ref) {
    using F = std::remove_cvref_t<decltype(ref)>;
    if constexpr (std::is_same_v<F, T>) {
      if (info.name == name) {
        out = ref;
        found = true;
      }
    }
  });
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void, and
  // this one returns T.
  EXPECT_TRUE(found) << name;
  return out;
}

// NaN is unequal to itself, so a plain == would report a kept NaN as a change. Two NaNs count as
// the same here whatever their bits, and so do 0.0 and -0.0.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Scalar fields (other than `except`) whose value differs between two models.
std::vector<std::string> changed_scalars(const TarvoltModel& a, const TarvoltModel& b, std::string_view except) {
  std::vector<std::string> changed;
  visit_model_fields(a, [&](const FieldInfo& info, const auto& ref) {
    using F = std::remove_cvref_t<decltype(ref)>;
    // Takes in bool, the integer types and double. Strings, lists, trees and the other compound
    // members are passed over, so an empty result says nothing about them.
    if constexpr (std::is_arithmetic_v<F>) {
      // This return leaves the callback for one field only; the visit goes on with the next.
      if (info.name == except) return;
      // Both arguments are the same record type, so F is also the type of the field in `b` and the
      // lookup by name finds it.
      const F other = get_field<F>(b, info.name);
      bool same;
      // Doubles go through same_double because a case may carry NaN; other scalars compare
      // exactly.
      if constexpr (std::is_same_v<F, double>) same = same_double(ref, other);
      else same = ref == other;
      if (!same) changed.emplace_back(info.name);
    }
  });
  return changed;
}

TEST(ModelFields, CountsAndUniqueNames) {
  EXPECT_EQ(kModelFields.size(), 230u);
  // The three class counts must add up to the table size: 147 + 46 + 37 = 230. A new field
  // therefore changes the total and one of these, and a field moved between classes changes two of
  // them.
  EXPECT_EQ(count_model_fields(FieldClass::keyword), 147u);
  EXPECT_EQ(count_model_fields(FieldClass::internal), 46u);
  EXPECT_EQ(count_model_fields(FieldClass::trained), 37u);
  std::set<std::string_view> names;
  for (const FieldInfo& f : kModelFields) names.insert(f.name);
  // A set drops repeats, so 230 entries here mean that no two fields share a name. The lookups by
  // name in this suite rely on that.
  EXPECT_EQ(names.size(), 230u);
  for (std::size_t i = 0; i < kModelFields.size(); ++i) EXPECT_EQ(kModelFields[i].index, i);
}

// Keys of the model file in order, with kind, class and what the reader does
// when the key is absent, as the file format lists them. The record must not
// drift from this.
struct FileKey {
  // Compared with FieldInfo::name at the same position.
  const char* key;
  // Spelled as file_kind_name spells the kind derived from the member's C++ type, so changing a
  // member's type without changing this row fails the test.
  const char* kind;
  // "keyword" stands for FieldClass::keyword, "setting" for FieldClass::internal and "state" for
  // the remaining class.
  const char* cls;
  // Only "required" and "true" are told apart by the test. The other texts ("false", "0", "[]",
  // "no bins" and so on) all mean FileAbsent::zero and differ only for the reader's sake.
  const char* absent;
};
// Row order is part of the check, since row i is compared with the i-th visited field; a new field
// needs its row at the matching position. The last column is not the constructor default: an
// absent cfe_demote_raw reads as false, while a default model has it true.
const FileKey kFileKeys[] = {
    {"max_depth", "u64", "keyword", "required"},
    {"learning_rate", "f64", "keyword", "required"},
    {"subsample_rate", "f64", "keyword", "required"},
    {"base_score", "f64", "keyword", "required"},
    {"class_base_scores", "list<f64>", "state", "required"},
    {"vertical_init", "bool", "keyword", "false"},
    {"vertical_init_cycles", "u64", "keyword", "0"},
    {"vertical_prior", "VerticalPrior", "state", "empty prior"},
    {"lambda_reg", "f64", "keyword", "required"},
    {"gamma", "f64", "keyword", "required"},
    {"min_child_weight", "f64", "keyword", "required"},
    {"colsample_bytree", "f64", "keyword", "required"},
    {"task", "string", "keyword", "required"},
    {"num_bins", "u64", "keyword", "required"},
    {"seed", "u64", "keyword", "required"},
    {"grow_policy", "string", "keyword", "required"},
    {"max_leaves", "u64", "keyword", "required"},
    {"n_refine", "u64", "keyword", "required"},
    {"n_leaf_splits", "u64", "keyword", "required"},
    {"refine_every", "u64", "keyword", "required"},
    {"early_stopping_rounds", "u64", "keyword", "required"},
    {"eval_metric", "string", "keyword", "required"},
    {"verbose", "u64", "keyword", "0"},
    {"l1_reg", "f64", "keyword", "required"},
    {"refine_alpha", "f64", "keyword", "required"},
    {"honest", "bool", "keyword", "required"},
    {"honest_fraction", "f64", "keyword", "required"},
    {"honest_arbitration", "bool", "keyword", "required"},
    {"feature_gain_prior", "list<f64>", "keyword", "required"},
    {"thermal", "f64", "keyword", "required"},
    {"thermal_n_exp", "f64", "keyword", "required"},
    {"thermal_depth_gamma", "f64", "keyword", "required"},
    {"stein_leaves", "bool", "keyword", "required"},
    {"stein_levels", "bool", "keyword", "required"},
    {"split_audit_fraction", "f64", "setting", "0.0"},
    {"colsample_bylevel", "f64", "keyword", "required"},
    {"lr_decay", "f64", "setting", "required"},
    {"n_trees_per_round", "u64", "keyword", "required"},
    {"cat_features", "list<bool>", "keyword", "required"},
    {"grad_clip", "f64", "keyword", "required"},
    {"random_strength", "f64", "keyword", "required"},
    {"bagging_temperature", "f64", "keyword", "required"},
    {"huber_delta", "f64", "keyword", "required"},
    {"cat_smooth", "f64", "keyword", "required"},
    {"cat_lookup_smooth", "f64", "keyword", "required"},
    {"monotone_constraints", "list<i8>", "keyword", "required"},
    {"max_cat_bins", "u64", "keyword", "required"},
    {"ramp", "bool", "setting", "required"},
    {"ramp_lambda", "f64", "setting", "required"},
    {"ramp_k", "u64", "setting", "required"},
    {"leaf_linear", "bool", "keyword", "required"},
    {"leaf_quadratic", "bool", "keyword", "required"},
    {"leaf_correction", "u64", "keyword", "required"},
    {"grad_momentum", "f64", "keyword", "required"},
    {"gain_penalty", "f64", "keyword", "required"},
    {"split_pessimism", "f64", "keyword", "required"},
    {"cat_prototype_bins", "u64", "setting", "0"},
    {"cat_audit_strength", "f64", "keyword", "0.0"},
    {"split_contrast_penalty", "f64", "keyword", "0.0"},
    {"signal_gate", "f64", "keyword", "0.0"},
    {"supervised_bins", "bool", "keyword", "false"},
    {"fold_ordered", "u64", "keyword", "0"},
    {"cat_fold_evidence", "bool", "keyword", "false"},
    {"cfe_folds", "u64", "setting", "0"},
    {"cfe_max_pairs", "u64", "keyword", "0"},
    {"cfe_max_triples", "u64", "keyword", "0"},
    {"cfe_max_quads", "u64", "keyword", "0"},
    {"cfe_dual_prior", "bool", "setting", "false"},
    {"cfe_smooth", "f64", "keyword", "0.0"},
    {"cfe_counter", "bool", "setting", "true"},
    {"cfe_aggmax", "bool", "setting", "true"},
    {"cfe_demote_raw", "bool", "keyword", "false"},
    {"cfe_demote_min_card", "u64", "keyword", "0"},
    {"cfe_tuples", "list<list<u64>>", "state", "[]"},
    {"cfe_tables", "list<CfeTable>", "state", "[]"},
    {"cfe_prior", "list<f64>", "state", "[]"},
    {"cfe_residual_rounds", "u64", "setting", "0"},
    {"cfe_resid_tables", "list<CfeTable>", "state", "[]"},
    {"cfe_resid_prior", "f64", "state", "0.0"},
    {"cfe_n_out", "u64", "state", "0"},
    {"self_score_splits", "bool", "keyword", "required"},
    {"hetero_trees", "bool", "keyword", "required"},
    {"dart_rate", "f64", "keyword", "required"},
    {"max_delta_step", "f64", "keyword", "required"},
    {"main_effect_interval", "u64", "keyword", "0"},
    {"main_effect_depth", "u64", "keyword", "0"},
    {"cyclic_features", "bool", "keyword", "required"},
    {"cyclic_max_features_per_round", "u64", "keyword", "required"},
    {"auto_interactions", "bool", "keyword", "required"},
    {"auto_cat_interactions", "bool", "keyword", "required"},
    {"max_interaction_features", "u64", "keyword", "required"},
    {"lambda_schedule", "f64", "keyword", "required"},
    {"use_bootstrap", "bool", "keyword", "required"},
    {"extra_trees", "bool", "keyword", "required"},
    {"label_smooth", "f64", "keyword", "required"},
    {"multi_output_tree", "bool", "keyword", "required"},
    {"multiclass_pair_sequence", "bool", "keyword", "false"},
    {"prob_avg", "bool", "setting", "required"},
    {"honest_tau", "f64", "setting", "required"},
    {"complement_debias_mode", "u8", "keyword", "required"},
    {"phase_schedule", "string", "keyword", "required"},
    {"ncl_lambda", "f64", "keyword", "required"},
    {"adaptive_cyclic_order", "bool", "keyword", "required"},
    {"cyclic_partner_features", "bool", "keyword", "required"},
    {"cyclic_partner_min_pressure_ratio", "f64", "keyword", "required"},
    {"cyclic_partner_bins", "u64", "keyword", "required"},
    {"cyclic_feature_reuse", "bool", "keyword", "required"},
    {"cyclic_revisit_trees", "u64", "keyword", "required"},
    {"cyclic_revisit_min_pressure_ratio", "f64", "setting", "required"},
    {"adaptive_feature_mask", "bool", "setting", "required"},
    {"adaptive_feature_mask_penalty", "f64", "setting", "required"},
    {"adaptive_root_anchor", "bool", "keyword", "required"},
    {"adaptive_root_anchor_penalty", "f64", "setting", "required"},
    {"sparse_oblique_splits", "bool", "keyword", "required"},
    {"interval_splits", "bool", "keyword", "required"},
    {"sibling_block_correction", "f64", "setting", "required"},
    {"adam_beta2", "f64", "keyword", "required"},
    {"adam_eps", "f64", "keyword", "required"},
    {"ortho_alpha", "f64", "keyword", "required"},
    {"split_criterion", "string", "keyword", "required"},
    {"rank_mix_alpha", "f64", "keyword", "required"},
    {"rank_mix_start_frac", "f64", "keyword", "required"},
    {"rank_pair_temperature", "f64", "keyword", "required"},
    {"binary_focus_gamma", "f64", "keyword", "required"},
    {"binary_focus_end_frac", "f64", "keyword", "required"},
    {"residual_focus_alpha", "f64", "keyword", "0.0"},
    {"residual_focus_max_scale", "f64", "keyword", "0.0"},
    {"residual_focus_mode", "string", "keyword", "\"\""},
    {"residual_focus_hessian_mode", "string", "keyword", "\"\""},
    {"residual_focus_redescend_tau", "f64", "keyword", "0.0"},
    {"feature_view_groups", "list<u32>", "keyword", "required"},
    {"leaf_trim_pct", "f64", "keyword", "required"},
    {"leaf_median", "bool", "keyword", "required"},
    {"leaf_median_blend", "f64", "keyword", "required"},
    {"leaf_mad_clip", "f64", "keyword", "required"},
    {"leaf_adaptive_blend_kappa", "f64", "keyword", "required"},
    {"ordered_boost", "bool", "keyword", "required"},
    {"ordered_n_buckets", "u64", "setting", "required"},
    {"goss_top_rate", "f64", "keyword", "required"},
    {"goss_other_rate", "f64", "keyword", "required"},
    {"goss_mode", "string", "setting", "required"},
    {"goss_anneal", "f64", "setting", "required"},
    {"keep_all_trees", "bool", "keyword", "required"},
    {"corrective_block_refit", "bool", "keyword", "required"},
    {"corrective_blocks", "u64", "keyword", "required"},
    {"corrective_lambda", "f64", "keyword", "required"},
    {"corrective_blend", "f64", "keyword", "required"},
    {"corrective_min_trees", "u64", "setting", "required"},
    {"corrective_audit_fraction", "f64", "keyword", "required"},
    {"corrective_min_rel_improve", "f64", "setting", "required"},
    {"leaf_eb", "bool", "keyword", "required"},
    {"leaf_eb_min_trees", "u64", "keyword", "required"},
    {"leaf_eb_scale", "f64", "keyword", "required"},
    {"leaf_sibling_smooth", "f64", "keyword", "required"},
    {"hierarchical_shrinkage", "f64", "keyword", "required"},
    {"multiclass_coupled_leaves", "bool", "keyword", "required"},
    {"multiclass_joint_cll", "bool", "setting", "required"},
    {"class_weights", "list<f64>", "keyword", "required"},
    {"adaptive_leaf_experts", "bool", "keyword", "required"},
    {"adaptive_cat_lookup_smooth", "bool", "keyword", "required"},
    {"cat_offset_smooth", "f64", "keyword", "required"},
    {"cat_offset_passes", "u64", "keyword", "required"},
    {"cat_offset_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr", "bool", "setting", "required"},
    {"ordered_ctr_top_features", "u64", "setting", "required"},
    {"ordered_ctr_smooth", "f64", "setting", "required"},
    {"ordered_ctr_permutations", "u64", "setting", "required"},
    {"ordered_ctr_min_count", "u64", "setting", "required"},
    {"ordered_ctr_features", "list<u64>", "state", "required"},
    {"ordered_ctr_prior", "f64", "state", "required"},
    {"ordered_ctr_priors", "list<f64>", "state", "[]"},
    {"ordered_ctr_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr_count_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr_pair_features", "list<pair<u64>>", "state", "required"},
    {"ordered_ctr_pair_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr_pair_count_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr_triple_features", "list<triple<u64>>", "state", "required"},
    {"ordered_ctr_triple_maps", "list<map<i64,f64>>", "state", "required"},
    {"ordered_ctr_triple_count_maps", "list<map<i64,f64>>", "state", "required"},
    {"cat_tuple_lookups", "bool", "setting", "required"},
    {"cat_tuple_max_order", "u64", "setting", "required"},
    {"cat_tuple_top_features", "u64", "setting", "required"},
    {"cat_tuple_hash_bins", "u64", "setting", "required"},
    {"cat_tuple_min_leaf", "u64", "setting", "required"},
    {"cat_tuple_gain_margin", "f64", "setting", "required"},
    {"expert_leaf_admission", "bool", "keyword", "required"},
    {"expert_max_terms", "u64", "setting", "required"},
    {"expert_min_leaf", "u64", "keyword", "required"},
    {"expert_min_cal", "u64", "setting", "required"},
    {"expert_ridge_lambda", "f64", "setting", "required"},
    {"expert_alpha_max", "f64", "setting", "required"},
    {"expert_param_penalty", "f64", "setting", "required"},
    {"expert_se_multiplier", "f64", "setting", "required"},
    {"expert_epsilon", "f64", "setting", "required"},
    {"expert_shadow_trials", "u64", "setting", "required"},
    {"antithetic_subtrees", "bool", "setting", "required"},
    {"newton_decrement_cap", "f64", "keyword", "required"},
    {"lookahead_alpha", "f64", "keyword", "required"},
    {"sign_confidence_gamma", "f64", "keyword", "required"},
    {"soft_predict_bandwidth", "f64", "keyword", "required"},
    {"soft_leaf_bandwidth", "f64", "keyword", "required"},
    {"soft_leaf_passes", "u64", "keyword", "required"},
    {"leaf_var_shrink", "f64", "keyword", "required"},
    {"jensen_train_temp", "f64", "keyword", "required"},
    {"diversity_penalty", "f64", "setting", "required"},
    {"diversity_decay", "f64", "setting", "required"},
    {"feature_usage_ema", "list<f64>", "state", "required"},
    {"jit_catpair_enabled", "bool", "keyword", "required"},
    {"jit_catpair_top_k", "u64", "keyword", "required"},
    {"jit_catpair_k_buckets", "u8", "keyword", "required"},
    {"jit_catpair_min_node_rows", "u64", "keyword", "required"},
    {"jit_catpair_max_node_depth", "u64", "keyword", "required"},
    {"jit_catpair_gain_margin", "f64", "keyword", "required"},
    {"jit_ltso_enabled", "bool", "keyword", "required"},
    {"val_losses", "list<f64>", "state", "required"},
    {"best_round", "u64", "state", "required"},
    {"trees", "list<DecisionTree>", "state", "required"},
    {"dart_tree_weights", "list<f64>", "state", "required"},
    {"binned", "option<BinnedData>", "state", "no bins"},
    {"n_features", "u64", "state", "required"},
    {"n_classes", "u64", "state", "required"},
    {"multiclass_trees_per_class", "u64", "state", "required"},
    {"multiclass_tree_lr_scale", "f64", "state", "required"},
    {"tree_in_sample", "list<list<u64>>", "state", "required"},
    {"numeric_interaction_pairs", "list<pair<u64>>", "state", "required"},
    {"numeric_interaction_edges", "list<list<f64>>", "state", "required"},
    {"categorical_interaction_pairs", "list<pair<u64>>", "state", "required"},
    {"categorical_interaction_edges", "list<list<f64>>", "state", "required"},
    {"sumdiff_pairs", "list<pair<u64>>", "state", "required"},
    {"sumdiff_edges", "list<list<f64>>", "state", "required"},
};

TEST(ModelFields, DeclarationOrderMatchesModelFileKeys) {
  // Fatal, because the callback below indexes kFileKeys by visit count and would read past its end
  // if the table had grown without it.
  ASSERT_EQ(std::size(kFileKeys), kModelFields.size());
  // The values in this model are never read; the visit needs it only for the member types.
  const TarvoltModel m;
  std::size_t i = 0;
  visit_model_fields(m, [&](const FieldInfo& info, const auto& ref) {
    const FileKey& expected = kFileKeys[i];
    EXPECT_EQ(info.name, expected.key) << "position " << i;
    EXPECT_EQ(info.index, i);
    using F = std::remove_cvref_t<decltype(ref)>;
    EXPECT_STREQ(file_kind_name(file_kind_of<F>()), expected.kind) << info.name;
    const char* cls = info.cls == FieldClass::keyword    ? "keyword"
                      : info.cls == FieldClass::internal ? "setting"
                                                         : "state";
    EXPECT_STREQ(cls, expected.cls) << info.name;
    const std::string_view absent = expected.absent;
    // Anything that is neither "required" nor "true" falls through to zero, so a mistyped word in
    // that column would be taken as zero and not be reported as unknown.
    const FileAbsent want = absent == "required" ? FileAbsent::required
                            : absent == "true"   ? FileAbsent::true_value
                                                 : FileAbsent::zero;
    EXPECT_EQ(info.file_absent, want) << info.name;
    ++i;
  });
  // Shows that the visitor reached every field. Without it, a visit that stopped early would pass
  // on the rows it did compare.
  EXPECT_EQ(i, 230u);
}

TEST(ModelFields, PlainU64NamesOnlyForSeedAndRowIndices) {
  for (const FieldInfo& f : kModelFields) {
    const bool plain = f.name == "seed" || f.name == "tree_in_sample";
    // Comparing two booleans checks both directions: the two named fields must carry U64Name::u64,
    // and no other field may.
    EXPECT_EQ(f.u64_name == U64Name::u64, plain) << f.name;
  }
}

TEST(ModelFields, DefaultModel) {
  // Doubles below are compared exactly, so a default must be the very double its literal gives,
  // not merely one close to it.
  const TarvoltModel m = make_default_model();
  // Settings.
  EXPECT_EQ(m.learning_rate, 0.3);
  EXPECT_EQ(m.max_depth, 6u);
  EXPECT_EQ(m.task, "regression");
  EXPECT_EQ(m.grow_policy, "depthwise");
  EXPECT_EQ(m.eval_metric, "auto");
  EXPECT_EQ(m.seed, 0u);
  EXPECT_EQ(m.split_criterion, "newton");
  EXPECT_EQ(m.residual_focus_mode, "full");
  EXPECT_EQ(m.residual_focus_hessian_mode, "equal");
  EXPECT_TRUE(m.phase_schedule.empty());
  EXPECT_TRUE(m.cat_features.empty());
  EXPECT_TRUE(m.monotone_constraints.empty());
  EXPECT_TRUE(m.cfe_demote_raw);
  EXPECT_EQ(m.adam_eps, 1e-8);
  EXPECT_EQ(m.jit_catpair_gain_margin, 1.05);
  EXPECT_EQ(m.jit_catpair_k_buckets, 8u);
  EXPECT_EQ(m.residual_focus_max_scale, 2.0);
  // Internal settings at their constructor values.
  EXPECT_EQ(m.goss_mode, "newton");
  EXPECT_EQ(m.cfe_folds, 5u);
  EXPECT_TRUE(m.cfe_aggmax);
  // The constructor's value and the model file's fallback are separate things: a new model starts
  // with this false, while kFileKeys lists true for a file that lacks the key.
  EXPECT_FALSE(m.cfe_counter);
  EXPECT_EQ(m.diversity_decay, 0.9);
  EXPECT_EQ(m.ordered_ctr_smooth, 30.0);
  EXPECT_EQ(m.cat_tuple_hash_bins, 128u);
  EXPECT_EQ(m.expert_ridge_lambda, 25.0);
  EXPECT_EQ(m.expert_param_penalty, 1e-4);
  EXPECT_EQ(m.lr_decay, 1.0);
  EXPECT_FALSE(m.ordered_ctr);
  // Trained state empty.
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  // This scale and the count before it start at 1, unlike the rest of the trained state checked
  // here, which starts at zero or empty.
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_FALSE(m.binned.has_value());
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty());
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.n_classes, 0u);
  EXPECT_TRUE(m.val_losses.empty());
  EXPECT_TRUE(m.dart_tree_weights.empty());
}

// The signature text of each keyword must name its default value, so that the
// record's defaults and the documented ones cannot disagree.
TEST(ModelFields, SignatureDefaultsMatchDefaultValues) {
  // The expected values come from the model itself, so changing a default in only one of the two
  // places, record or signature text, fails here.
  const TarvoltModel m = make_default_model();
  std::size_t n = 0;
  visit_constructor_settings(m, [&](const FieldInfo& info, const auto& ref) {
    ++n;
    // Copied into a string because strtod and strtoull need NUL-terminated text, and `end` must
    // point into storage that outlives the call.
    const std::string text(info.signature_default);
    using F = std::remove_cvref_t<decltype(ref)>;
    // Seed is the one setting whose default may be written as None. The record has no separate
    // state for it: an untouched seed is stored as 0.
    if (info.accepts_none()) {
      EXPECT_EQ(info.name, "seed");
      if constexpr (std::is_same_v<F, uint64_t>) EXPECT_EQ(ref, 0u);
      else ADD_FAILURE() << "None default on a non-u64 setting " << info.name;
    } else if constexpr (std::is_same_v<F, double>) {
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so checking for the terminator makes
      // sure the whole text was a number. "0.3x" would parse as 0.3 but fail here.
      EXPECT_EQ(*end, '\0') << info.name;
      EXPECT_EQ(parsed, ref) << info.name;
      // Keeps the documented type visible: "1.0" and "1e-8" pass, while "1" has the right value
      // but reads as an integer and fails.
      EXPECT_NE(text.find_first_of(".e"), std::string::npos) << "float default written as an int: " << info.name;
    } else if constexpr (std::is_same_v<F, uint64_t> || std::is_same_v<F, uint8_t>) {
      char* end = nullptr;
      const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
      EXPECT_EQ(*end, '\0') << info.name;
      // The cast gives both sides one type, which also makes a uint8_t setting print as a number
      // and not as a character when the check fails.
      EXPECT_EQ(parsed, static_cast<unsigned long long>(ref)) << info.name;
    } else if constexpr (std::is_same_v<F, bool>) {
      // Booleans are written the way Python spells them, so "true" in lower case would fail.
      EXPECT_EQ(text, ref ? "True" : "False") << info.name;
    } else {
      // Strings and lists are the non-literal defaults.
      EXPECT_EQ(text, "...") << info.name;
    }
  });
  // As many visits as there are keyword fields; internal settings and trained state take no part
  // in the constructor.
  EXPECT_EQ(n, 147u);
}

TEST(ModelFields, VisitorsFollowTheirOrders) {
  TarvoltModel m;
  std::size_t next = 0;
  visit_constructor_settings(m, [&](const FieldInfo& info, auto& ref) {
    // ctor_index is the position among constructor parameters, whereas FieldInfo::index is the
    // position in the declaration. This visitor must follow the former without gaps.
    EXPECT_EQ(info.ctor_index, next);
    EXPECT_TRUE(info.is_keyword());
    // EXPECT_STREQ reads up to a NUL, so each table name must view a whole string and not a slice
    // of a longer one.
    EXPECT_STREQ(kConstructorParameterNames[next], info.name.data());
    // Going through `const void*` lets one callback compare addresses for members of any type;
    // comparing `&ref` directly would not compile where the types differ. An equal address proves
    // that the reference is the member itself and not a copy.
    const void* addr = &ref;
    if (info.name == "learning_rate") {
      EXPECT_EQ(addr, &m.learning_rate);
    } else if (info.name == "thermal_n_exp") {
      EXPECT_EQ(addr, &m.thermal_n_exp);
    } else if (info.name == "jit_ltso_enabled") {
      EXPECT_EQ(addr, &m.jit_ltso_enabled);
    }
    ++next;
  });
  EXPECT_EQ(next, 147u);
  // Positional order differs from declaration order.
  EXPECT_STREQ(kConstructorParameterNames[0], "learning_rate");
  EXPECT_STREQ(kConstructorParameterNames[1], "max_depth");
  EXPECT_STREQ(kConstructorParameterNames[12], "seed");
  EXPECT_STREQ(kConstructorParameterNames[27], "thermal");
  EXPECT_STREQ(kConstructorParameterNames[28], "stein_leaves");
  // A visible difference between the orders: thermal and thermal_n_exp are neighbours in the model
  // file keys, but here they sit at 27 and 30, with stein_leaves in between.
  EXPECT_STREQ(kConstructorParameterNames[30], "thermal_n_exp");
  EXPECT_STREQ(kConstructorParameterNames[146], "jit_ltso_enabled");
  EXPECT_EQ(kModelFields[0].name, "max_depth");
  // max_depth is declared first yet passed second, so its index is 0 and its ctor_index is 1. Code
  // that mixes up the two indices would address the wrong setting.
  EXPECT_EQ(kModelFields[0].ctor_index, 1u);

  // The _while form stops at the first false.
  std::size_t seen = 0;
  const bool all = visit_model_fields_while(m, [&](const FieldInfo& info, auto&) {
    ++seen;
    return info.name != "task";
  });
  EXPECT_FALSE(all);
  // The field that returns false is counted too. task stands at index 12 in the key list, so the
  // callback runs 13 times.
  EXPECT_EQ(seen, static_cast<std::size_t>(FieldId::task) + 1);
}

TEST(ModelFields, TextSignature) {
  const std::string& sig = constructor_text_signature();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // trailing comma in the literal makes sure that 1.0 is the whole default of subsample_rate.
  EXPECT_EQ(sig.rfind("TarvoltModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, ", 0), 0u);
  ASSERT_EQ(sig.back(), ')');
  // Cuts the 13 characters of "TarvoltModel(" from the front and the closing bracket from the end,
  // hence the extra -1 in the length.
  const std::string inner = sig.substr(std::strlen("TarvoltModel("), sig.size() - std::strlen("TarvoltModel(") - 1);
  std::vector<std::string> params;
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(", ", start);
    // On the last parameter `comma` is npos, and substr clips the huge count to the end of the
    // text. The push must come before the break, or that parameter would be lost. The split relies
    // on no default containing a comma and a space, which holds because lists are written as
    // "...".
    params.push_back(inner.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  // Fatal, since the loop below uses the same index into kConstructorParameterNames.
  ASSERT_EQ(params.size(), 147u);
  for (std::size_t p = 0; p < params.size(); ++p) {
    const std::string prefix = std::string(kConstructorParameterNames[p]) + "=";
    EXPECT_EQ(params[p].rfind(prefix, 0), 0u) << params[p];
  }
  for (const char* piece : {"seed=None", "task=...", "adam_eps=1e-8", "cfe_demote_raw=True", "class_weights=...",
                            "jit_catpair_gain_margin=1.05", "vertical_init=False", "num_bins=256"}) {
    EXPECT_NE(sig.find(piece), std::string::npos) << piece;
  }
  std::size_t ellipses = 0;
  for (const std::string& p : params) ellipses += p.ends_with("=...") ? 1 : 0;
  // Twelve keywords have no literal default: seven strings (task, grow_policy, eval_metric,
  // phase_schedule, split_criterion and the two residual focus modes) and five lists
  // (feature_gain_prior, cat_features, monotone_constraints, feature_view_groups and
  // class_weights).
  EXPECT_EQ(ellipses, 12u);
  // Compares addresses, not text: repeated calls must hand back the same string object.
  EXPECT_EQ(&sig, &constructor_text_signature());
}

TEST(ModelNormalization, RuleCountAndDefaultsAreFixedPoints) {
  std::size_t rules = 0;
  // A field with no rule reports is_keep() and adds nothing, so giving a setting its first rule
  // raises the total, while changing the bounds of an existing rule does not.
  for (const FieldInfo& f : kModelFields) rules += f.normalization.is_keep() ? 0 : 1;
  // 63, and the caps of the three pass counts (n_refine, n_leaf_splits,
  // leaf_correction) at MAX_MODEL_PASSES.
  EXPECT_EQ(rules, 66u);
  TarvoltModel m = make_default_model();
  // The defaults must already satisfy each rule. The case checkers below depend on it: they
  // compare a normalised model with an untouched default one, so a default that moved would show
  // up as a stray change in nearly every row.
  normalize_constructor_settings(m);
  EXPECT_TRUE(changed_scalars(m, make_default_model(), "").empty());
}

// One row for check_double_cases. `name` must be a field of type double, and `expected` may be
// NaN.
struct DoubleCase {
  const char* name;
  double input;
  double expected;
};

// One row for check_unsigned_cases, which serves both uint64_t and uint8_t fields. For a uint8_t
// field `input` must lie in 0 to 255.
struct UnsignedCase {
  const char* name;
  uint64_t input;
  uint64_t expected;
};

void check_double_cases(const std::vector<DoubleCase>& cases) {
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + std::to_string(c.input));
    // A new model for each row keeps rows independent, so the same field can appear many times in
    // one table.
    TarvoltModel m = make_default_model();
    set_field<double>(m, c.name, c.input);
    normalize_constructor_settings(m);
    const double got = get_field<double>(m, c.name);
    // EXPECT_EQ would fail on the rows that expect NaN to survive, since NaN never equals itself.
    EXPECT_TRUE(same_double(got, c.expected)) << "got " << got << ", expected " << c.expected;
    // A rule may touch only its own field. The tested one is left out because it is meant to
    // differ from the default.
    EXPECT_TRUE(changed_scalars(m, make_default_model(), c.name).empty());
  }
}

void check_unsigned_cases(const std::vector<UnsignedCase>& cases) {
  for (const UnsignedCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + std::to_string(c.input));
    TarvoltModel m = make_default_model();
    uint64_t got = 0;
    bool is_u8 = false;
    // The row gives only a name, so the table is walked once to learn the member's width before
    // the exactly typed helpers can be called.
    visit_model_fields(m, [&](const FieldInfo& info, auto& ref) {
      if (info.name == c.name && std::is_same_v<std::remove_cvref_t<decltype(ref)>, uint8_t>) is_u8 = true;
    });
    // The cast comes before normalisation, so a larger input would wrap first: 256 would reach the
    // rule as 0 and test something else.
    if (is_u8) set_field<uint8_t>(m, c.name, static_cast<uint8_t>(c.input));
    else set_field<uint64_t>(m, c.name, c.input);
    normalize_constructor_settings(m);
    got = is_u8 ? get_field<uint8_t>(m, c.name) : get_field<uint64_t>(m, c.name);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(changed_scalars(m, make_default_model(), c.name).empty());
  }
}

TEST(ModelNormalization, TwoSidedClampsKeepNaN) {
  // NaN compares false with both bounds, so it counts as neither too low nor too high and is
  // expected to come through. Ordinary values go to the nearer bound: dart_rate is held to 0 to
  // 0.9, so 5.0 becomes 0.9, -1.0 becomes 0.0 and 0.5 stays.
  check_double_cases({
      {"dart_rate", kNaN, kNaN},
      {"dart_rate", 5.0, 0.9},
      {"dart_rate", -1.0, 0.0},
      {"dart_rate", 0.5, 0.5},
      {"soft_predict_bandwidth", kNaN, kNaN},
      {"soft_predict_bandwidth", -3.0, 0.0},
      {"soft_predict_bandwidth", 7.0, 5.0},
      {"soft_leaf_bandwidth", -3.0, -1.0},
      {"rank_pair_temperature", 0.0, 0.05},
      {"rank_pair_temperature", kInf, 20.0},
      {"jensen_train_temp", 0.1, 0.5},
      {"adam_beta2", 1.0, 0.9999},
      {"leaf_trim_pct", 0.6, 0.49},
      {"grad_momentum", kInf, 0.99},
      {"grad_momentum", -kInf, 0.0},
      {"cyclic_partner_min_pressure_ratio", 11.0, 10.0},
      {"label_smooth", kNaN, kNaN},
  });
  // Each field gets a value below, above and inside its range: cyclic_partner_bins is held to 2 to
  // 32, and jit_catpair_k_buckets, a uint8_t, to 2 to 8.
  check_unsigned_cases({
      {"cyclic_partner_bins", 0, 2},
      {"cyclic_partner_bins", 100, 32},
      {"cyclic_partner_bins", 8, 8},
      {"jit_catpair_k_buckets", 1, 2},
      {"jit_catpair_k_buckets", 200, 8},
      {"jit_catpair_k_buckets", 5, 5},
  });
}

TEST(ModelNormalization, FloorsTurnNaNIntoTheFloor) {
  // Unlike the two-sided clamps, a floor must replace NaN, as a maximum that ignores NaN does.
  // Order matters where a cap follows: residual_focus_max_scale turns NaN into 1 and the cap of 8
  // leaves that alone, whereas a NaN-ignoring cap applied first would give 8.
  check_double_cases({
      {"thermal", kNaN, 0.0},
      {"thermal", -1.0, 0.0},
      {"thermal", kInf, kInf},
      {"gain_penalty", -2.0, 0.0},
      {"gain_penalty", 3.0, 3.0},
      {"max_delta_step", -kInf, 0.0},
      {"cfe_smooth", 0.0, 1e-6},
      {"cfe_smooth", kNaN, 1e-6},
      {"adam_eps", 0.0, 1e-12},
      {"adam_eps", kNaN, 1e-12},
      {"jit_catpair_gain_margin", 0.5, 1.0},
      {"jit_catpair_gain_margin", kNaN, 1.0},
      {"corrective_lambda", kNaN, 0.0},
      // Floor 1, then cap 8: NaN becomes 1.
      {"residual_focus_max_scale", 0.5, 1.0},
      {"residual_focus_max_scale", kNaN, 1.0},
      {"residual_focus_max_scale", 100.0, 8.0},
      {"residual_focus_max_scale", 3.0, 3.0},
  });
  // Integer floors have no upper side, so 3 rises to 16 for jit_catpair_min_node_rows while the
  // largest uint64_t stays as it is.
  check_unsigned_cases({
      {"leaf_eb_min_trees", 0, 5},
      {"leaf_eb_min_trees", 7, 7},
      {"cfe_demote_min_card", 0, 2},
      {"jit_catpair_top_k", 1, 2},
      {"jit_catpair_min_node_rows", 3, 16},
      {"jit_catpair_min_node_rows", kU64Max, kU64Max},
  });
}

TEST(ModelNormalization, Caps) {
  // Caps have no lower side: cfe_max_quads keeps 0, and a value equal to its cap, such as 64
  // pairs, is unchanged. complement_debias_mode is a uint8_t, so 255 is the largest input it can
  // hold.
  check_unsigned_cases({
      {"cfe_max_pairs", 100, 64},
      {"cfe_max_pairs", 64, 64},
      {"cfe_max_triples", kU64Max, 64},
      {"cfe_max_quads", 0, 0},
      {"complement_debias_mode", 7, 3},
      {"complement_debias_mode", 255, 3},
      {"complement_debias_mode", 2, 2},
      {"cat_offset_passes", 9, 4},
      {"soft_leaf_passes", 10, 6},
  });
}

TEST(ModelNormalization, ValueMappings) {
  // Mostly ranges that start at 1, so that 0 becomes 1 (main_effect_depth is held to 1 to 4,
  // corrective_blocks to 1 to 256). fold_ordered is not a plain clamp: 0 stays 0, 1 is raised to
  // 2, 2 to 16 are kept and anything larger becomes 16.
  check_unsigned_cases({
      {"vertical_init_cycles", 0, 1},
      {"vertical_init_cycles", 2, 2},
      {"n_trees_per_round", 0, 1},
      {"main_effect_depth", 0, 1},
      {"main_effect_depth", 9, 4},
      {"main_effect_depth", 3, 3},
      {"corrective_blocks", 0, 1},
      {"corrective_blocks", 1000, 256},
      {"fold_ordered", 1, 2},
      {"fold_ordered", 0, 0},
      {"fold_ordered", 2, 2},
      {"fold_ordered", 100, 16},
      {"fold_ordered", 17, 16},
  });
}

TEST(ModelNormalization, UnnormalisedSettingsKeepAnyValue) {
  // Normalisation neither rejects nor repairs these: a NaN or negative learning rate comes out
  // just as it went in, so code that reads them after this step cannot assume a range.
  check_double_cases({
      {"learning_rate", kNaN, kNaN},
      {"learning_rate", -5.0, -5.0},
      {"huber_delta", -1.0, -1.0},
      {"colsample_bytree", 7.0, 7.0},
  });
  // The same holds for integers: max_depth stays 0 and is not raised to 1.
  check_unsigned_cases({
      {"max_depth", 0, 0},
      {"seed", kU64Max, kU64Max},
      {"max_leaves", 12345, 12345},
  });
}

}  // namespace
}  // namespace tarvolt
