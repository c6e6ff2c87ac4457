// The one table of the model record's 230 fields, in declaration order (the
// order of the model file). The record, its defaults, the constructor's checks,
// normalisation and text signature, and the model-file reader and writer are
// all generated from TV_MODEL_FIELDS; no other list of the fields exists.
#pragma once

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/setting_kinds.hpp"

namespace tarvolt {

// Where a field's value comes from.
enum class FieldClass : uint8_t {
  // Rows of this class carry a constructor position from 1 upwards and a non-empty signature text.
  // The static_asserts at the end of this header hold the table to both, and model/model.hpp
  // allows a normalisation rule on this class alone.
  keyword,   // constructor keyword (147)
  // Such a row has position 0, an empty signature text and the keep() rule. Its default is still a
  // working value and can be non-zero, as with ramp_lambda at 10.0 or cfe_folds at 5.
  internal,  // internal setting: fixed constructor value, changed only by a model file (46)
  // Empty does not mean zero for every row: multiclass_trees_per_class and
  // multiclass_tree_lr_scale start at 1, and the other scalars of this class start at 0.
  trained,   // trained state, empty until a fit (37)
};

// What the model-file reader does when the field's key is absent (object form).
// `zero` is the zero value of the field's kind (0, 0.0, false, "", empty list,
// empty prior, no bins). `binned` is the one key required in the array form
// although it has a default in the object form.
enum class FileAbsent : uint8_t { required, zero, true_value };

// How an unsigned 64-bit key, or the u64 elements of a list key, are named in
// the reader's messages: "usize" for counts and sizes, "u64" for plain values.
// `none` for fields that hold no unsigned 64-bit number.
enum class U64Name : uint8_t { none, usize, u64 };

// The texts the constructor accepts for an option string; a model file keeps
// whatever text it holds, and the consumers' default branch reads it as before.
enum class TextForm : uint8_t {
  // The default, so rows whose rule says nothing about text have it as well, numeric fields
  // included. In the table the one string field left with it is the internal goss_mode.
  any,          // any text
  // For settings with a closed set of texts, such as task or split_criterion. The table turns on
  // any_case for eval_metric alone; the others keep their letter case significant.
  one_of,       // one of `names`
  // Used by phase_schedule, whose texts follow a pattern and cannot be listed, so `names` stays
  // empty for this form.
  phase_items,  // comma-separated fraction:depth items (the phase schedule)
};
// A default-constructed rule accepts every text, which lets it sit unused inside the Normalization
// of a numeric field. It views its texts without owning them, so copying a rule is cheap and does
// not extend the life of the array behind it.
struct TextRule {
  // Has to stay `any` for everything but string or parsed-setting keywords: a static_assert in
  // model/model.hpp stops the build when another field has a different form.
  TextForm form = TextForm::any;
  // A view into an array such as TASK_TEXTS. That array must have static storage, because the
  // descriptors in kModelFields keep this view for the whole run. It is empty unless `form` is
  // one_of.
  std::span<const std::string_view> names;
  // Off by default, so a text that differs from its listed spelling only in letter case does not
  // match unless the row asks for it.
  bool any_case = false;  // `names` compared after ASCII lower-casing
};

// The constructor's normalisation of one setting: first the k -> m mapping,
// then the floor, then the cap. Bounds are small numbers, exact as double also
// when the setting is an integer. The constructor refuses a float NaN, and an
// infinity unless these bounds turn it into a finite value (the `nan_to_floor`
// rule below is kept for the normalisation's own callers). `text` is the rule
// of an option string and the entry bounds that of a list; neither has a
// normalisation.
struct Normalization {
  // A flag of its own is needed because 0 is a real key of a mapping: map(0, 1) has map_from 0,
  // which could not be told apart from the default 0 of a rule without a mapping.
  bool has_map = false;
  // Compared for equality with the value as the caller gave it, before the floor or cap has
  // changed it. Neighbouring values are not affected.
  uint64_t map_from = 0;
  // Not final: the floor and cap are applied to it afterwards, so it has to lie within them to
  // survive. Both ends of a mapping must also fit the field's type, at most 255 for a uint8_t,
  // which model/model.hpp checks while compiling.
  uint64_t map_to = 0;
  // Kept apart from the bound because 0 is a common floor. With the flag set and floor 0, a
  // setting of -2.0 becomes 0.0; with the flag off it stays -2.0.
  bool has_floor = false;
  // Inclusive lower bound. For an integer setting it is cast to the field's type, which would cut
  // 2.5 down to 2, so model/model.hpp accepts just whole numbers within that type's range.
  double floor = 0.0;
  // Kept apart from the bound for the same reason as the floor's flag: without it a cap of 0 would
  // look like no cap at all, and every default rule would force settings down to 0.
  bool has_cap = false;
  // Inclusive upper bound, applied last. If it were below the floor it would win, so a rule with
  // both needs floor <= cap. Integer settings need a whole number here too.
  double cap = 0.0;
  // Belongs with has_floor: for a NaN the double overload copies `floor` without looking at
  // has_floor, and a rule with no floor of its own would then store the default 0.0. It has no
  // effect on integers, which cannot be NaN.
  bool nan_to_floor = false;
  // Describes what is accepted and changes nothing, so is_keep() ignores it and the normalisation
  // pass steps over option strings.
  TextRule text;
  // A list setting whose entries must be finite and lie in [entry_min, entry_max].
  bool has_entry_bounds = false;
  // Inclusive, and read by its users only together with has_entry_bounds: the default range of 0
  // to 0 is a placeholder, not a demand that entries be zero.
  double entry_min = 0.0;
  // Inclusive. DBL_MAX here means no practical upper limit while infinity stays outside the range,
  // as for feature_gain_prior, whose entries may be any finite number from 0 up.
  double entry_max = 0.0;

  // True when normalising would change no value. Text rules and entry bounds are left out on
  // purpose of that meaning, so texts(), entries() and phase_items() count as keep. nan_to_floor
  // is not tested either: the helpers below set it only along with has_floor, which already makes
  // this false.
  constexpr bool is_keep() const { return !has_map && !has_floor && !has_cap; }
};

namespace norm {
// Every flag is off, so any value passes through as given. Internal and trained rows must use it:
// model/model.hpp refuses a map, floor or cap on a field that is not a constructor keyword.
constexpr Normalization keep() { return {}; }
// Two-sided clamp to [a, b]; NaN stays NaN.
constexpr Normalization clamp(double a, double b) {
  // nan_to_floor is left false here, which is the whole difference from floor_cap. With clamp(0,
  // 0.99), as grad_momentum has it, 1.5 becomes 0.99, -0.1 becomes 0 and 0.4 is kept.
  Normalization n;
  n.has_floor = true;
  // Also the result for negative infinity, which is below any finite floor and so ends up as a
  // finite number.
  n.floor = a;
  n.has_cap = true;
  // Expects a <= b. The cap runs after the floor, so with the two swapped, say clamp(5, 2), every
  // number would come out as 2.
  n.cap = b;
  return n;
}
// One-sided floor; NaN becomes a.
constexpr Normalization floor(double a) {
  // There is no upper bound, so positive infinity passes through this rule unchanged, while
  // negative infinity is raised to a.
  Normalization n;
  n.has_floor = true;
  // The bound itself is allowed. Under floor(1e-6), as cfe_smooth has it, 0.0 and -3.0 both become
  // 1e-6, and 20.0 is untouched.
  n.floor = a;
  // Needed because every comparison with NaN is false: the test x < floor would let it through.
  // For integer settings such as cfe_demote_min_card the flag is accepted but has nothing to do.
  n.nan_to_floor = true;
  return n;
}
// One-sided cap. The table uses it on unsigned settings, whose type already keeps them at 0 or
// above, so no floor is needed. For n_refine the cap is MAX_MODEL_PASSES: 5000 is stored as 1024,
// and 0 stays 0.
constexpr Normalization cap(double b) {
  Normalization n;
  // No floor and no nan_to_floor go with it, so on a double this rule would leave NaN and negative
  // infinity as they are.
  n.has_cap = true;
  // For an integer field this must be a whole number that fits the type. complement_debias_mode is
  // a uint8_t with cap 3, so 200 is stored as 3.
  n.cap = b;
  return n;
}
// Floor a, then cap b: unlike a clamp, NaN becomes a.
constexpr Normalization floor_cap(double a, double b) {
  // Built on floor(a) to take over its nan_to_floor flag; starting from clamp(a, b) would leave a
  // NaN in place.
  Normalization n = floor(a);
  n.has_cap = true;
  // With floor_cap(1, 8), the rule of residual_focus_max_scale, 0.5 becomes 1, 12 becomes 8 and
  // NaN becomes 1. As in a clamp, a must not exceed b.
  n.cap = b;
  return n;
}
// Store m when the value is k.
constexpr Normalization map(uint64_t k, uint64_t m) {
  // For unsigned integer settings only: the compile-time check in model/model.hpp refuses a
  // mapping on a double, and the double overload of apply_normalization does not read these
  // fields.
  Normalization n;
  n.has_map = true;
  // An exact match is needed. Under map(0, 1), as n_trees_per_round has it, 0 becomes 1 while 1, 2
  // and every larger count stay as given.
  n.map_from = k;
  // Applied once, not repeatedly: a result that equals k again would not be mapped a second time.
  n.map_to = m;
  return n;
}
// Store m when the value is k, then limit the result to b. With map_cap(0, 1, 256), the rule of
// corrective_blocks, 0 becomes 1, 16 stays 16 and 300 becomes 256.
constexpr Normalization map_cap(uint64_t k, uint64_t m, double b) {
  Normalization n = map(k, m);
  n.has_cap = true;
  // The cap sees the mapped value, so m has to be at most b; otherwise the value stored for k
  // would be b and not m.
  n.cap = b;
  return n;
}
// An option string that accepts exactly the texts in `names` (in any letter
// case with `any_case`).
template <std::size_t N>
constexpr Normalization texts(const std::array<std::string_view, N>& names, bool any_case = false) {
  // All numeric flags stay off, so is_keep() is true for this rule and the stored text is not
  // rewritten, not even to lower case when any_case is set.
  Normalization n;
  // The span points into the caller's array, not into a copy. A temporary array would be gone
  // after the call, so `names` must be a constant with static storage; a constexpr descriptor
  // could not hold a pointer to anything shorter-lived.
  n.text = {TextForm::one_of, std::span<const std::string_view>(names), any_case};
  return n;
}
// A list whose entries are finite numbers in [a, b].
constexpr Normalization entries(double a, double b) {
  // States a requirement on each entry and moves none of them: the normalisation pass skips this
  // rule, so an entry outside the range is not clamped into it. An empty list meets the rule
  // trivially, and it is the default of each setting that uses it.
  Normalization n;
  // Allowed for keywords of type list of double or list of int8 only; a static_assert in
  // model/model.hpp stops the build for other types, the list of booleans in cat_features among
  // them.
  n.has_entry_bounds = true;
  n.entry_min = a;
  // The bounds and the element type work together: entries(-1, 1) on the int8 list
  // monotone_constraints leaves just -1, 0 and 1, while (-DBL_MAX, DBL_MAX) on class_weights asks
  // for nothing beyond finite numbers.
  n.entry_max = b;
  return n;
}
// Takes no arguments because the form is fixed. Like the other text rules it counts as keep, so
// the text of phase_schedule stays as the caller wrote it.
constexpr Normalization phase_items() {
  Normalization n;
  // Just the form is set. `names` stays empty and must not be searched for a match: under this
  // form it would look as if no text were accepted.
  n.text.form = TextForm::phase_items;
  return n;
}
}  // namespace norm

// The most passes of refinement (n_refine), leaf re-splitting (n_leaf_splits) and
// per-tree leaf correction (leaf_correction) that run: the constructor stores larger
// values as this, and the passes stop here for a model file that holds more. Leaf
// correction reaches a fixed point (the next pass changes no bit) well before it;
// refinement settles in loss within a few passes but its values never stop moving,
// so a larger count would only spend time (2^31 passes of a 20-row fit never end).
inline constexpr uint64_t MAX_MODEL_PASSES = 1024;

// Columns: name, C++ type, class, constructor position (1-based, the order of
// positional arguments; 0 = not a keyword), default (the constructor value),
// default as the text signature shows it ("..." for the non-literal defaults;
// empty for non-keywords), normalisation (for an option string: the texts the
// constructor accepts), model-file rule for an absent key,
// name of its unsigned 64-bit values in reader messages.
// Types with a comma in them appear through the aliases of model/model.hpp.
// clang-format off
#define TV_MODEL_FIELDS(F) \
  F(max_depth,                         uint64_t,                      keyword,  2,   6,                                     "6",     keep(),             required,   usize) \
  F(learning_rate,                     double,                        keyword,  1,   0.3,                                   "0.3",   keep(),             required,   none)  \
  F(subsample_rate,                    double,                        keyword,  3,   1.0,                                   "1.0",   keep(),             required,   none)  \
  F(base_score,                        double,                        keyword,  4,   0.0,                                   "0.0",   keep(),             required,   none)  \
  F(class_base_scores,                 std::vector<double>,           trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(vertical_init,                     bool,                          keyword,  5,   false,                                 "False", keep(),             zero,       none)  \
  F(vertical_init_cycles,              uint64_t,                      keyword,  6,   2,                                     "2",     map(0, 1),          zero,       usize) \
  F(vertical_prior,                    VerticalPrior,                 trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(lambda_reg,                        double,                        keyword,  7,   1.0,                                   "1.0",   keep(),             required,   none)  \
  F(gamma,                             double,                        keyword,  8,   0.0,                                   "0.0",   keep(),             required,   none)  \
  F(min_child_weight,                  double,                        keyword,  9,   1.0,                                   "1.0",   keep(),             required,   none)  \
  F(colsample_bytree,                  double,                        keyword,  10,  1.0,                                   "1.0",   keep(),             required,   none)  \
  F(task,                              TaskSetting,                   keyword,  11,  "regression",                          "...",   texts(TASK_TEXTS), required,   none)  \
  F(num_bins,                          uint64_t,                      keyword,  12,  256,                                   "256",   keep(),             required,   usize) \
  F(seed,                              uint64_t,                      keyword,  13,  0,                                     "None",  keep(),             required,   u64)   \
  F(grow_policy,                       GrowPolicySetting,             keyword,  14,  "depthwise",                           "...",   texts(GROW_POLICY_TEXTS), required,   none)  \
  F(max_leaves,                        uint64_t,                      keyword,  15,  0,                                     "0",     keep(),             required,   usize) \
  F(n_refine,                          uint64_t,                      keyword,  16,  0,                                     "0",     cap(MAX_MODEL_PASSES), required, usize) \
  F(n_leaf_splits,                     uint64_t,                      keyword,  17,  0,                                     "0",     cap(MAX_MODEL_PASSES), required, usize) \
  F(refine_every,                      uint64_t,                      keyword,  18,  0,                                     "0",     keep(),             required,   usize) \
  F(early_stopping_rounds,             uint64_t,                      keyword,  19,  0,                                     "0",     keep(),             required,   usize) \
  F(eval_metric,                       std::string,                   keyword,  20,  "auto",                                "...",   texts(EVAL_METRIC_TEXTS, true), required,   none)  \
  F(verbose,                           uint64_t,                      keyword,  21,  0,                                     "0",     keep(),             zero,       usize) \
  F(l1_reg,                            double,                        keyword,  22,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(refine_alpha,                      double,                        keyword,  23,  1.0,                                   "1.0",   keep(),             required,   none)  \
  F(honest,                            bool,                          keyword,  24,  false,                                 "False", keep(),             required,   none)  \
  F(honest_fraction,                   double,                        keyword,  25,  0.5,                                   "0.5",   keep(),             required,   none)  \
  F(honest_arbitration,                bool,                          keyword,  26,  false,                                 "False", keep(),             required,   none)  \
  F(feature_gain_prior,                std::vector<double>,           keyword,  27,  {},                                    "...",   entries(0, DBL_MAX), required,   none)  \
  F(thermal,                           double,                        keyword,  28,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(thermal_n_exp,                     double,                        keyword,  31,  0.5,                                   "0.5",   keep(),             required,   none)  \
  F(thermal_depth_gamma,               double,                        keyword,  32,  1.0,                                   "1.0",   keep(),             required,   none)  \
  F(stein_leaves,                      bool,                          keyword,  29,  false,                                 "False", keep(),             required,   none)  \
  F(stein_levels,                      bool,                          keyword,  30,  false,                                 "False", keep(),             required,   none)  \
  F(split_audit_fraction,              double,                        internal, 0,   0.0,                                   "",      keep(),             zero,       none)  \
  F(colsample_bylevel,                 double,                        keyword,  33,  1.0,                                   "1.0",   keep(),             required,   none)  \
  F(lr_decay,                          double,                        internal, 0,   1.0,                                   "",      keep(),             required,   none)  \
  F(n_trees_per_round,                 uint64_t,                      keyword,  34,  1,                                     "1",     map(0, 1),          required,   usize) \
  F(cat_features,                      std::vector<bool>,             keyword,  35,  {},                                    "...",   keep(),             required,   none)  \
  F(grad_clip,                         double,                        keyword,  36,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(random_strength,                   double,                        keyword,  37,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(bagging_temperature,               double,                        keyword,  38,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(huber_delta,                       double,                        keyword,  39,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(cat_smooth,                        double,                        keyword,  40,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(cat_lookup_smooth,                 double,                        keyword,  41,  0.0,                                   "0.0",   keep(),             required,   none)  \
  F(monotone_constraints,              std::vector<int8_t>,           keyword,  42,  {},                                    "...",   entries(-1, 1), required,   none)  \
  F(max_cat_bins,                      uint64_t,                      keyword,  43,  0,                                     "0",     keep(),             required,   usize) \
  F(ramp,                              bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(ramp_lambda,                       double,                        internal, 0,   10.0,                                  "",      keep(),             required,   none)  \
  F(ramp_k,                            uint64_t,                      internal, 0,   1,                                     "",      keep(),             required,   usize) \
  F(leaf_linear,                       bool,                          keyword,  44,  false,                                 "False", keep(),             required,   none)  \
  F(leaf_quadratic,                    bool,                          keyword,  45,  false,                                 "False", keep(),             required,   none)  \
  F(leaf_correction,                   uint64_t,                      keyword,  46,  0,                                     "0",     cap(MAX_MODEL_PASSES), required, usize) \
  F(grad_momentum,                     double,                        keyword,  47,  0.0,                                   "0.0",   clamp(0, 0.99),     required,   none)  \
  F(gain_penalty,                      double,                        keyword,  48,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(split_pessimism,                   double,                        keyword,  49,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(cat_prototype_bins,                uint64_t,                      internal, 0,   0,                                     "",      keep(),             zero,       usize) \
  F(cat_audit_strength,                double,                        keyword,  50,  0.0,                                   "0.0",   floor(0),           zero,       none)  \
  F(split_contrast_penalty,            double,                        keyword,  51,  0.0,                                   "0.0",   floor(0),           zero,       none)  \
  F(signal_gate,                       double,                        keyword,  52,  0.0,                                   "0.0",   floor(0),           zero,       none)  \
  F(supervised_bins,                   bool,                          keyword,  53,  false,                                 "False", keep(),             zero,       none)  \
  F(fold_ordered,                      uint64_t,                      keyword,  54,  0,                                     "0",     map_cap(1, 2, 16),  zero,       usize) \
  F(cat_fold_evidence,                 bool,                          keyword,  55,  false,                                 "False", keep(),             zero,       none)  \
  F(cfe_folds,                         uint64_t,                      internal, 0,   5,                                     "",      keep(),             zero,       usize) \
  F(cfe_max_pairs,                     uint64_t,                      keyword,  56,  12,                                    "12",    cap(64),            zero,       usize) \
  F(cfe_max_triples,                   uint64_t,                      keyword,  57,  8,                                     "8",     cap(64),            zero,       usize) \
  F(cfe_max_quads,                     uint64_t,                      keyword,  58,  6,                                     "6",     cap(64),            zero,       usize) \
  F(cfe_dual_prior,                    bool,                          internal, 0,   false,                                 "",      keep(),             zero,       none)  \
  F(cfe_smooth,                        double,                        keyword,  59,  20.0,                                  "20.0",  floor(1e-6),        zero,       none)  \
  F(cfe_counter,                       bool,                          internal, 0,   false,                                 "",      keep(),             true_value, none)  \
  F(cfe_aggmax,                        bool,                          internal, 0,   true,                                  "",      keep(),             true_value, none)  \
  F(cfe_demote_raw,                    bool,                          keyword,  60,  true,                                  "True",  keep(),             zero,       none)  \
  F(cfe_demote_min_card,               uint64_t,                      keyword,  61,  64,                                    "64",    floor(2),           zero,       usize) \
  F(cfe_tuples,                        U64Lists,                      trained,  0,   {},                                    "",      keep(),             zero,       usize) \
  F(cfe_tables,                        std::vector<CfeTable>,         trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(cfe_prior,                         std::vector<double>,           trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(cfe_residual_rounds,               uint64_t,                      internal, 0,   0,                                     "",      keep(),             zero,       usize) \
  F(cfe_resid_tables,                  std::vector<CfeTable>,         trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(cfe_resid_prior,                   double,                        trained,  0,   0.0,                                   "",      keep(),             zero,       none)  \
  F(cfe_n_out,                         uint64_t,                      trained,  0,   0,                                     "",      keep(),             zero,       usize) \
  F(self_score_splits,                 bool,                          keyword,  62,  false,                                 "False", keep(),             required,   none)  \
  F(hetero_trees,                      bool,                          keyword,  63,  false,                                 "False", keep(),             required,   none)  \
  F(dart_rate,                         double,                        keyword,  64,  0.0,                                   "0.0",   clamp(0, 0.9),      required,   none)  \
  F(max_delta_step,                    double,                        keyword,  65,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(main_effect_interval,              uint64_t,                      keyword,  66,  0,                                     "0",     keep(),             zero,       usize) \
  F(main_effect_depth,                 uint64_t,                      keyword,  67,  1,                                     "1",     map_cap(0, 1, 4),   zero,       usize) \
  F(cyclic_features,                   bool,                          keyword,  68,  false,                                 "False", keep(),             required,   none)  \
  F(cyclic_max_features_per_round,     uint64_t,                      keyword,  69,  0,                                     "0",     keep(),             required,   usize) \
  F(auto_interactions,                 bool,                          keyword,  70,  false,                                 "False", keep(),             required,   none)  \
  F(auto_cat_interactions,             bool,                          keyword,  71,  false,                                 "False", keep(),             required,   none)  \
  F(max_interaction_features,          uint64_t,                      keyword,  72,  20,                                    "20",    keep(),             required,   usize) \
  F(lambda_schedule,                   double,                        keyword,  73,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(use_bootstrap,                     bool,                          keyword,  74,  false,                                 "False", keep(),             required,   none)  \
  F(extra_trees,                       bool,                          keyword,  75,  false,                                 "False", keep(),             required,   none)  \
  F(label_smooth,                      double,                        keyword,  76,  0.0,                                   "0.0",   clamp(0, 0.5),      required,   none)  \
  F(multi_output_tree,                 bool,                          keyword,  77,  false,                                 "False", keep(),             required,   none)  \
  F(multiclass_pair_sequence,          bool,                          keyword,  78,  false,                                 "False", keep(),             zero,       none)  \
  F(prob_avg,                          bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(honest_tau,                        double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(complement_debias_mode,            uint8_t,                       keyword,  79,  0,                                     "0",     cap(3),             required,   none)  \
  F(phase_schedule,                    std::string,                   keyword,  80,  "",                                    "...",   phase_items(), required,   none)  \
  F(ncl_lambda,                        double,                        keyword,  81,  0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(adaptive_cyclic_order,             bool,                          keyword,  82,  false,                                 "False", keep(),             required,   none)  \
  F(cyclic_partner_features,           bool,                          keyword,  83,  false,                                 "False", keep(),             required,   none)  \
  F(cyclic_partner_min_pressure_ratio, double,                        keyword,  84,  0.0,                                   "0.0",   clamp(0, 10),       required,   none)  \
  F(cyclic_partner_bins,               uint64_t,                      keyword,  85,  8,                                     "8",     clamp(2, 32),       required,   usize) \
  F(cyclic_feature_reuse,              bool,                          keyword,  86,  false,                                 "False", keep(),             required,   none)  \
  F(cyclic_revisit_trees,              uint64_t,                      keyword,  87,  0,                                     "0",     keep(),             required,   usize) \
  F(cyclic_revisit_min_pressure_ratio, double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(adaptive_feature_mask,             bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(adaptive_feature_mask_penalty,     double,                        internal, 0,   0.5,                                   "",      keep(),             required,   none)  \
  F(adaptive_root_anchor,              bool,                          keyword,  88,  false,                                 "False", keep(),             required,   none)  \
  F(adaptive_root_anchor_penalty,      double,                        internal, 0,   0.5,                                   "",      keep(),             required,   none)  \
  F(sparse_oblique_splits,             bool,                          keyword,  89,  false,                                 "False", keep(),             required,   none)  \
  F(interval_splits,                   bool,                          keyword,  90,  false,                                 "False", keep(),             required,   none)  \
  F(sibling_block_correction,          double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(adam_beta2,                        double,                        keyword,  91,  0.0,                                   "0.0",   clamp(0, 0.9999),   required,   none)  \
  F(adam_eps,                          double,                        keyword,  92,  1e-8,                                  "1e-8",  floor(1e-12),       required,   none)  \
  F(ortho_alpha,                       double,                        keyword,  93,  0.0,                                   "0.0",   clamp(0, 1),        required,   none)  \
  F(split_criterion,                   std::string,                   keyword,  94,  default_split_criterion(),             "...",   texts(SPLIT_CRITERION_TEXTS), required,   none)  \
  F(rank_mix_alpha,                    double,                        keyword,  95,  0.0,                                   "0.0",   clamp(0, 1),        required,   none)  \
  F(rank_mix_start_frac,               double,                        keyword,  96,  0.0,                                   "0.0",   clamp(0, 1),        required,   none)  \
  F(rank_pair_temperature,             double,                        keyword,  97,  1.0,                                   "1.0",   clamp(0.05, 20),    required,   none)  \
  F(binary_focus_gamma,                double,                        keyword,  98,  0.0,                                   "0.0",   clamp(0, 4),        required,   none)  \
  F(binary_focus_end_frac,             double,                        keyword,  99,  0.0,                                   "0.0",   clamp(0, 1),        required,   none)  \
  F(residual_focus_alpha,              double,                        keyword,  100, 0.0,                                   "0.0",   clamp(0, 4),        zero,       none)  \
  F(residual_focus_max_scale,          double,                        keyword,  101, 2.0,                                   "2.0",   floor_cap(1, 8),    zero,       none)  \
  F(residual_focus_mode,               std::string,                   keyword,  102, default_residual_focus_mode(),         "...",   texts(RESIDUAL_FOCUS_MODE_TEXTS), zero,       none)  \
  F(residual_focus_hessian_mode,       std::string,                   keyword,  103, default_residual_focus_hessian_mode(), "...",   texts(RESIDUAL_FOCUS_HESSIAN_MODE_TEXTS), zero,       none)  \
  F(residual_focus_redescend_tau,      double,                        keyword,  104, 0.0,                                   "0.0",   floor(0),           zero,       none)  \
  F(feature_view_groups,               std::vector<uint32_t>,         keyword,  105, {},                                    "...",   keep(),             required,   none)  \
  F(leaf_trim_pct,                     double,                        keyword,  106, 0.0,                                   "0.0",   clamp(0, 0.49),     required,   none)  \
  F(leaf_median,                       bool,                          keyword,  107, false,                                 "False", keep(),             required,   none)  \
  F(leaf_median_blend,                 double,                        keyword,  108, 0.0,                                   "0.0",   clamp(0, 1),        required,   none)  \
  F(leaf_mad_clip,                     double,                        keyword,  109, 0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(leaf_adaptive_blend_kappa,         double,                        keyword,  110, 0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(ordered_boost,                     bool,                          keyword,  111, false,                                 "False", keep(),             required,   none)  \
  F(ordered_n_buckets,                 uint64_t,                      internal, 0,   4,                                     "",      keep(),             required,   usize) \
  F(goss_top_rate,                     double,                        keyword,  112, 0.0,                                   "0.0",   clamp(0, 0.99),     required,   none)  \
  F(goss_other_rate,                   double,                        keyword,  113, 0.0,                                   "0.0",   clamp(0, 0.99),     required,   none)  \
  F(goss_mode,                         std::string,                   internal, 0,   "newton",                              "",      keep(),             required,   none)  \
  F(goss_anneal,                       double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(keep_all_trees,                    bool,                          keyword,  114, false,                                 "False", keep(),             required,   none)  \
  F(corrective_block_refit,            bool,                          keyword,  115, false,                                 "False", keep(),             required,   none)  \
  F(corrective_blocks,                 uint64_t,                      keyword,  116, 16,                                    "16",    map_cap(0, 1, 256), required,   usize) \
  F(corrective_lambda,                 double,                        keyword,  117, 1.0,                                   "1.0",   floor(0),           required,   none)  \
  F(corrective_blend,                  double,                        keyword,  118, 1.0,                                   "1.0",   clamp(0, 1),        required,   none)  \
  F(corrective_min_trees,              uint64_t,                      internal, 0,   16,                                    "",      keep(),             required,   usize) \
  F(corrective_audit_fraction,         double,                        keyword,  119, 0.0,                                   "0.0",   clamp(0, 0.5),      required,   none)  \
  F(corrective_min_rel_improve,        double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(leaf_eb,                           bool,                          keyword,  120, false,                                 "False", keep(),             required,   none)  \
  F(leaf_eb_min_trees,                 uint64_t,                      keyword,  121, 10,                                    "10",    floor(5),           required,   usize) \
  F(leaf_eb_scale,                     double,                        keyword,  122, 1.0,                                   "1.0",   floor(0),           required,   none)  \
  F(leaf_sibling_smooth,               double,                        keyword,  123, 0.0,                                   "0.0",   clamp(0, 0.5),      required,   none)  \
  F(hierarchical_shrinkage,            double,                        keyword,  124, 0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(multiclass_coupled_leaves,         bool,                          keyword,  125, false,                                 "False", keep(),             required,   none)  \
  F(multiclass_joint_cll,              bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(class_weights,                     std::vector<double>,           keyword,  126, {},                                    "...",   entries(-DBL_MAX, DBL_MAX), required,   none)  \
  F(adaptive_leaf_experts,             bool,                          keyword,  127, false,                                 "False", keep(),             required,   none)  \
  F(adaptive_cat_lookup_smooth,        bool,                          keyword,  128, false,                                 "False", keep(),             required,   none)  \
  F(cat_offset_smooth,                 double,                        keyword,  129, 0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(cat_offset_passes,                 uint64_t,                      keyword,  130, 0,                                     "0",     cap(4),             required,   usize) \
  F(cat_offset_maps,                   std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr,                       bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(ordered_ctr_top_features,          uint64_t,                      internal, 0,   16,                                    "",      keep(),             required,   usize) \
  F(ordered_ctr_smooth,                double,                        internal, 0,   30.0,                                  "",      keep(),             required,   none)  \
  F(ordered_ctr_permutations,          uint64_t,                      internal, 0,   1,                                     "",      keep(),             required,   usize) \
  F(ordered_ctr_min_count,             uint64_t,                      internal, 0,   2,                                     "",      keep(),             required,   usize) \
  F(ordered_ctr_features,              std::vector<uint64_t>,         trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(ordered_ctr_prior,                 double,                        trained,  0,   0.0,                                   "",      keep(),             required,   none)  \
  F(ordered_ctr_priors,                std::vector<double>,           trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(ordered_ctr_maps,                  std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr_count_maps,            std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr_pair_features,         std::vector<U64Pair>,          trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(ordered_ctr_pair_maps,             std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr_pair_count_maps,       std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr_triple_features,       std::vector<U64Triple>,        trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(ordered_ctr_triple_maps,           std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(ordered_ctr_triple_count_maps,     std::vector<CategoryValueMap>, trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(cat_tuple_lookups,                 bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(cat_tuple_max_order,               uint64_t,                      internal, 0,   3,                                     "",      keep(),             required,   usize) \
  F(cat_tuple_top_features,            uint64_t,                      internal, 0,   5,                                     "",      keep(),             required,   usize) \
  F(cat_tuple_hash_bins,               uint64_t,                      internal, 0,   128,                                   "",      keep(),             required,   usize) \
  F(cat_tuple_min_leaf,                uint64_t,                      internal, 0,   64,                                    "",      keep(),             required,   usize) \
  F(cat_tuple_gain_margin,             double,                        internal, 0,   0.05,                                  "",      keep(),             required,   none)  \
  F(expert_leaf_admission,             bool,                          keyword,  131, false,                                 "False", keep(),             required,   none)  \
  F(expert_max_terms,                  uint64_t,                      internal, 0,   2,                                     "",      keep(),             required,   usize) \
  F(expert_min_leaf,                   uint64_t,                      keyword,  132, 64,                                    "64",    keep(),             required,   usize) \
  F(expert_min_cal,                    uint64_t,                      internal, 0,   12,                                    "",      keep(),             required,   usize) \
  F(expert_ridge_lambda,               double,                        internal, 0,   25.0,                                  "",      keep(),             required,   none)  \
  F(expert_alpha_max,                  double,                        internal, 0,   1.0,                                   "",      keep(),             required,   none)  \
  F(expert_param_penalty,              double,                        internal, 0,   1e-4,                                  "",      keep(),             required,   none)  \
  F(expert_se_multiplier,              double,                        internal, 0,   0.5,                                   "",      keep(),             required,   none)  \
  F(expert_epsilon,                    double,                        internal, 0,   1e-5,                                  "",      keep(),             required,   none)  \
  F(expert_shadow_trials,              uint64_t,                      internal, 0,   0,                                     "",      keep(),             required,   usize) \
  F(antithetic_subtrees,               bool,                          internal, 0,   false,                                 "",      keep(),             required,   none)  \
  F(newton_decrement_cap,              double,                        keyword,  133, 0.0,                                   "0.0",   floor(0),           required,   none)  \
  F(lookahead_alpha,                   double,                        keyword,  134, 0.0,                                   "0.0",   clamp(0, 2),        required,   none)  \
  F(sign_confidence_gamma,             double,                        keyword,  135, 0.0,                                   "0.0",   clamp(0, 5),        required,   none)  \
  F(soft_predict_bandwidth,            double,                        keyword,  136, 0.0,                                   "0.0",   clamp(0, 5),        required,   none)  \
  F(soft_leaf_bandwidth,               double,                        keyword,  137, 0.0,                                   "0.0",   clamp(-1, 5),       required,   none)  \
  F(soft_leaf_passes,                  uint64_t,                      keyword,  138, 1,                                     "1",     cap(6),             required,   usize) \
  F(leaf_var_shrink,                   double,                        keyword,  139, 0.0,                                   "0.0",   clamp(0, 5),        required,   none)  \
  F(jensen_train_temp,                 double,                        keyword,  140, 1.0,                                   "1.0",   clamp(0.5, 5),      required,   none)  \
  F(diversity_penalty,                 double,                        internal, 0,   0.0,                                   "",      keep(),             required,   none)  \
  F(diversity_decay,                   double,                        internal, 0,   0.9,                                   "",      keep(),             required,   none)  \
  F(feature_usage_ema,                 std::vector<double>,           trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(jit_catpair_enabled,               bool,                          keyword,  141, false,                                 "False", keep(),             required,   none)  \
  F(jit_catpair_top_k,                 uint64_t,                      keyword,  142, 4,                                     "4",     floor(2),           required,   usize) \
  F(jit_catpair_k_buckets,             uint8_t,                       keyword,  143, 8,                                     "8",     clamp(2, 8),        required,   none)  \
  F(jit_catpair_min_node_rows,         uint64_t,                      keyword,  144, 512,                                   "512",   floor(16),          required,   usize) \
  F(jit_catpair_max_node_depth,        uint64_t,                      keyword,  145, 2,                                     "2",     keep(),             required,   usize) \
  F(jit_catpair_gain_margin,           double,                        keyword,  146, 1.05,                                  "1.05",  floor(1.0),         required,   none)  \
  F(jit_ltso_enabled,                  bool,                          keyword,  147, false,                                 "False", keep(),             required,   none)  \
  F(val_losses,                        std::vector<double>,           trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(best_round,                        uint64_t,                      trained,  0,   0,                                     "",      keep(),             required,   usize) \
  F(trees,                             std::vector<DecisionTree>,     trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(dart_tree_weights,                 std::vector<double>,           trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(binned,                            std::optional<BinnedData>,     trained,  0,   {},                                    "",      keep(),             zero,       none)  \
  F(n_features,                        uint64_t,                      trained,  0,   0,                                     "",      keep(),             required,   usize) \
  F(n_classes,                         uint64_t,                      trained,  0,   0,                                     "",      keep(),             required,   usize) \
  F(multiclass_trees_per_class,        uint64_t,                      trained,  0,   1,                                     "",      keep(),             required,   usize) \
  F(multiclass_tree_lr_scale,          double,                        trained,  0,   1.0,                                   "",      keep(),             required,   none)  \
  F(tree_in_sample,                    U64Lists,                      trained,  0,   {},                                    "",      keep(),             required,   u64)   \
  F(numeric_interaction_pairs,         std::vector<U64Pair>,          trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(numeric_interaction_edges,         F64Lists,                      trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(categorical_interaction_pairs,     std::vector<U64Pair>,          trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(categorical_interaction_edges,     F64Lists,                      trained,  0,   {},                                    "",      keep(),             required,   none)  \
  F(sumdiff_pairs,                     std::vector<U64Pair>,          trained,  0,   {},                                    "",      keep(),             required,   usize) \
  F(sumdiff_edges,                     F64Lists,                      trained,  0,   {},                                    "",      keep(),             required,   none)
// clang-format on

// Field ids in declaration order; the value is the field's position in the
// model file (counted from 0).
enum class FieldId : std::size_t {
// Takes the first column and drops the rest through the variadic part, so a new column at the end
// of the rows needs no change here.
#define TV_FIELD_ID(name, ...) name,
  // No enumerator has a value of its own, so they count up from 0 in row order: max_depth is 0 and
  // learning_rate is 1. A row put in the middle shifts every later id, and with it the positions
  // of those fields in the model file. The same order makes an id usable as an index into
  // kModelFields.
  TV_MODEL_FIELDS(TV_FIELD_ID)
#undef TV_FIELD_ID
};

// The expansion reads 0 +1 +1 and so on, one +1 for each row. It has to be a compile-time constant
// because it is the size of kModelFields, and it follows the table without being edited.
inline constexpr std::size_t kModelFieldCount = 0
#define TV_FIELD_COUNT(...) +1
    TV_MODEL_FIELDS(TV_FIELD_COUNT);
#undef TV_FIELD_COUNT

// The largest std::size_t, so it lies outside every index range here and fails any test against a
// count. It marks two things: the ctor_index of a field that is no keyword, and a slot of
// kConstructorOrder that is not yet filled.
inline constexpr std::size_t kNotKeyword = static_cast<std::size_t>(-1);

// Descriptor of one field, without its type (the visitors of model/model.hpp
// hand over a typed reference alongside).
struct FieldInfo {
  // Made from the row's identifier, so the C++ member and the file key cannot drift apart:
  // renaming the member also changes the key that existing model files are read by. It views a
  // string literal, which lives as long as the program.
  std::string_view name;               // also the model-file key; name.data() is NUL-terminated
  // Selects which fields the counts and the constructor order below take in. It is checked before
  // ctor_index or signature_default is used, since those two mean something for keywords only.
  FieldClass cls;
  // Equals the descriptor's own place in kModelFields, so kModelFields[f.index] is f again. That
  // lets kConstructorOrder store this number in place of a pointer or a copy.
  std::size_t index;                   // declaration position, 0-based
  // The table's 1-based position less one. It differs from `index`: learning_rate is declared
  // second but has position 1, so its index is 1 and its ctor_index 0, and max_depth has them the
  // other way round.
  std::size_t ctor_index;              // constructor position, 0-based; kNotKeyword otherwise
  // Display text, written separately from the real default and not compared with it by the
  // compiler. When a default changes, both columns of the row have to be edited. They may differ
  // on purpose: seed is 0 but shows None, and task shows "...".
  std::string_view signature_default;  // keywords only
  // Held by value, so each descriptor has its own rule. The text names within it remain a view of
  // the shared arrays.
  Normalization normalization;
  // Independent of the default. cfe_demote_raw is true in a new model but false when its key is
  // absent from a file, and cfe_max_pairs is 12 in one and 0 in the other. Changing a constructor
  // default therefore does not change how a file without the key is read.
  FileAbsent file_absent;
  // Must be other than `none` exactly when the field holds uint64_t values, alone or within a
  // list, pair or triple; model/model.hpp checks this against the type. A uint8_t such as
  // jit_catpair_k_buckets has `none`, and seed has u64, not usize.
  U64Name u64_name;

  // Ask this before using ctor_index as an array index: for other classes it holds kNotKeyword,
  // which is far out of range.
  constexpr bool is_keyword() const { return cls == FieldClass::keyword; }
  // `seed` takes None (stored as 0): the one keyword whose default shows as None.
  constexpr bool accepts_none() const { return is_keyword() && signature_default == "None"; }
};

// One descriptor per row, in row order, so position, `index` and FieldId agree. Being constexpr,
// the whole table can be searched while compiling, which the counts, the constructor order and the
// static_asserts below depend on. The C++ type and the default value are the two columns not
// stored: no single descriptor type could hold them.
inline constexpr std::array<FieldInfo, kModelFieldCount> kModelFields = {{
#define TV_FIELD_INFO(name, type, cls, pos, def, sig, nrm, absent, u64n)                            \
  FieldInfo{#name,                                                                                  \
            FieldClass::cls,                                                                        \
            static_cast<std::size_t>(FieldId::name),                                                \
            (pos) == 0 ? kNotKeyword : static_cast<std::size_t>((pos) - 1),                         \
            sig,                                                                                    \
            norm::nrm,                                                                              \
            FileAbsent::absent,                                                                     \
            U64Name::u64n},
    TV_MODEL_FIELDS(TV_FIELD_INFO)
#undef TV_FIELD_INFO
}};

// Counts by a plain scan of the descriptors. It has to be constexpr because kKeywordCount, which
// comes from it, is used as an array size and a template argument.
constexpr std::size_t count_model_fields(FieldClass cls) {
  std::size_t n = 0;
  // The comparison binds before the conditional, so a matching field adds 1 and any other adds 0.
  for (const FieldInfo& f : kModelFields) n += f.cls == cls ? 1 : 0;
  return n;
}

// Counted from the table, not typed in, so the arrays sized by it grow along with a new keyword.
// The typed number stands just once in this header's code, in the static_assert below that guards
// it.
inline constexpr std::size_t kKeywordCount = count_model_fields(FieldClass::keyword);

// Declaration index of the keyword at each constructor position.
inline constexpr std::array<std::size_t, kKeywordCount> kConstructorOrder = [] {
  // Indexed by constructor position and holding declaration indices, the reverse of
  // FieldInfo::ctor_index. The braces set every slot to 0 first, but 0 is a valid answer, hence
  // the fill that follows.
  std::array<std::size_t, kKeywordCount> order{};
  // An unfilled slot must not look like index 0, which is max_depth. With this marker, a gap in
  // the positions would make kConstructorParameterNames index kModelFields out of range during
  // constant evaluation, and the build would stop.
  for (std::size_t& o : order) o = kNotKeyword;
  // Goes through the fields in declaration order and writes each keyword at its own position: slot
  // 0 receives 1 for learning_rate, slot 1 receives 0 for max_depth and slot 2 receives 2 for
  // subsample_rate. If two rows shared a position, the later one would overwrite the earlier and
  // some other slot would stay unfilled.
  for (const FieldInfo& f : kModelFields)
    if (f.is_keyword()) order[f.ctor_index] = f.index;
  // From here on, walking this array from 0 upwards visits the keywords in the order of positional
  // arguments, which is how the signature text and the settings visitors use it.
  return order;
}();

// Keyword names in constructor order, for the binding layer's argument matcher.
inline constexpr std::array<const char*, kKeywordCount> kConstructorParameterNames = [] {
  // Plain C strings for callers that cannot take a string_view. The slots start as null pointers,
  // and the loop fills each of them.
  std::array<const char*, kKeywordCount> names{};
  // Two steps: position to declaration index, then index to descriptor. Dropping the length of the
  // string_view is sound because `name` covers a whole string literal, so its data() ends in a
  // NUL. The pointers stay valid for the whole run.
  for (std::size_t p = 0; p < kKeywordCount; ++p) names[p] = kModelFields[kConstructorOrder[p]].name.data();
  return names;
}();

namespace detail {
// True when the keywords fill positions 1 to kKeywordCount of the table with no gap and no repeat.
// Without this, kConstructorOrder would not be a full list of the keywords and positional
// arguments would land in the wrong settings.
constexpr bool constructor_positions_are_a_permutation() {
  // One counter per position, starting at zero. They are ints, not flags, so that the test below
  // can read and raise a counter in one expression.
  std::array<int, kKeywordCount> seen{};
  for (const FieldInfo& f : kModelFields) {
    // Other classes hold kNotKeyword as their position and would fail the range test, so they have
    // to be passed over first.
    if (!f.is_keyword()) continue;
    // The range test comes first because it guards the array access on its right. The
    // post-increment yields the count before this field: the first keyword at a position sees 0
    // and passes, a second one at the same position sees 1 and fails.
    if (f.ctor_index >= kKeywordCount || seen[f.ctor_index]++ != 0) return false;
  }
  // No separate search for gaps is needed: there are as many keywords as positions, so if all are
  // in range and no two share one, every position is taken.
  return true;
}
// Compares the text of the names, not their addresses. The scan over all pairs, 230 x 229 / 2 =
// 26335 comparisons, runs in the compiler and costs nothing at run time.
constexpr bool names_are_unique() {
  // The inner loop starts one past i, so a name is not compared with itself, which would always
  // match, and each pair is looked at once.
  for (std::size_t i = 0; i < kModelFields.size(); ++i)
    for (std::size_t j = i + 1; j < kModelFields.size(); ++j)
      if (kModelFields[i].name == kModelFields[j].name) return false;
  return true;
}
// Checks both directions: every keyword has a signature text and no other field has one. A keyword
// without a text would show up in the signature as "name=" with nothing after it.
constexpr bool only_keywords_have_signature_defaults() {
  // The two sides are equal in just the two bad cases: a keyword with an empty text (true and
  // true) or another field with a text (false and false). phase_schedule passes although its
  // default is an empty string, because its signature column reads "...".
  for (const FieldInfo& f : kModelFields)
    if (f.is_keyword() == f.signature_default.empty()) return false;
  return true;
}
}  // namespace detail

// Adding or removing a row stops the build here until the number is changed by hand, a prompt to
// think about the model file, where a field's place is part of the format.
static_assert(kModelFieldCount == 230);
// The three class counts add up to the total: 147 + 46 + 37 = 230. Moving a row from one class to
// another leaves the total alone but trips two of them.
static_assert(kKeywordCount == 147);
// These fields have no constructor argument, so a row given this class by mistake would quietly be
// out of the caller's reach; the fixed count brings that to light.
static_assert(count_model_fields(FieldClass::internal) == 46);
// Guards against a setting entered as trained state, or the reverse, which would change where its
// value is expected to come from.
static_assert(count_model_fields(FieldClass::trained) == 37);
// The counts above cannot see a repeated or skipped position, since they look at the class column
// only. A new keyword normally takes the next free number, 148, because renumbering the others
// would change the meaning of existing positional calls.
static_assert(detail::constructor_positions_are_a_permutation());
// The name is the key under which a field is stored in the object form of the model file, and the
// keyword it is passed by, so two equal names could not be told apart in either place.
static_assert(detail::names_are_unique());
// The signature text prints this column for every keyword, and accepts_none() compares it with
// "None", so both depend on its being filled in.
static_assert(detail::only_keywords_have_signature_defaults());

}  // namespace tarvolt
