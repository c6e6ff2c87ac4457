// The search for virtual features during a fit: formulas over one to three raw
// features (hinges, ratios, differences, gated values, Walsh sign products and
// per-category encodings) that explain the residual of the base score, accepted
// greedily above a permutation null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binning/virtual_feature.hpp"

namespace tarvolt {

struct LtsoSettings {
  std::uint64_t max_base_features = 16;  // numeric features kept by variance
  std::uint64_t max_accept = 3;
  double null_alpha = 0.05;              // tail fraction of the permutation null
  double ratio_eps_factor = 0.001;       // ratio denominator floor per unit of sd
  double cat_smooth_strength = 10.0;     // prior weight of per-level statistics
  double eval_train_corr_ratio = 0.15;   // least eval / train correlation magnitude
  double min_eval_gain = 0.001;          // least evaluation gain, floor of the bar
  bool enabled = true;
};

struct AcceptedVirtualFeature {
  VirtualFeatureDef def;
  std::vector<double> train_column;  // as scored: winsorised for the winsorised kinds
  double score = 0.0;
};

// What one search reads. Columns are indexed by raw feature id; all of one set have
// the same length. Honest mode needs both evaluation members.
struct LtsoInputs {
  std::span<const std::vector<double>> columns;
  std::span<const std::uint64_t> numeric;      // ascending, not empty
  std::span<const std::uint64_t> categorical;  // ascending
  std::span<const double> residual;
  std::optional<std::span<const std::vector<double>>> eval_columns;
  std::optional<std::span<const double>> eval_residual;
};

// Candidates are generated in a fixed order and scored in bounded batches: a column
// is built when it is scored and dropped right after, so the search holds at most a
// few candidate columns at a time beside its inputs. Reads the TARVOLT_LTSO_*
// switches on every call; writes the "[LTSO:accept]" and "[LTSO:summary]" lines to
// standard error under TARVOLT_LTSO_DEBUG=1. The result does not depend on the
// thread count.
std::vector<AcceptedVirtualFeature> ltso_search(const LtsoInputs& in, const LtsoSettings& settings);

// --- Pieces of the search, exposed for its tests ---

// Whether the search winsorises this kind's candidate columns.
bool ltso_winsorises(const VirtualFeatureDef& def);

// The candidate column of a definition on a column set: its per-column value,
// winsorised for the winsorised kinds. `scratch` is reused between calls.
std::vector<double> ltso_candidate_column(const VirtualFeatureDef& def,
                                          std::span<const std::vector<double>> columns,
                                          std::vector<double>& scratch);
void ltso_candidate_column_into(const VirtualFeatureDef& def,
                                std::span<const std::vector<double>> columns,
                                std::vector<double>& out, std::vector<double>& scratch);

// Switch rules: a boolean (unset: the default; "0", or "false"/"off" in any case:
// false; anything else true) and an unsigned count (unset or malformed: nothing).
// Values that are not valid UTF-8 count as unset.
bool ltso_env_flag(const char* value_or_null, bool fallback);
std::optional<std::uint64_t> ltso_env_count(const char* value_or_null);
// The Walsh null multiplier: a parsed number v gives max(v, 1) (NaN gives 1); unset
// or unparsable text gives 2.5.
double ltso_null_multiplier(const char* value_or_null);

// The candidate definitions in generation order (base list, hinges, ratios and
// differences, gated values, Walsh products, categorical encodings).
struct LtsoCandidatePlan {
  std::vector<VirtualFeatureDef> defs;
};
LtsoCandidatePlan generate_ltso_candidates(const LtsoInputs& in, const LtsoSettings& settings,
                                           bool walsh_only);

// The numeric features ranked by the variance of their finite values (descending,
// ties in list order, NaN last), cut to `keep`.
std::vector<std::uint64_t> ltso_base_list(std::span<const std::vector<double>> columns,
                                          std::span<const std::uint64_t> numeric,
                                          std::uint64_t keep);

// Shuffles of the evaluation residual behind the honest null: ceil(1 / alpha) - 1,
// within [1, 99] (19 at the fit's 0.05), so that noise beats the largest null gain
// with probability about alpha.
std::size_t ltso_null_permutations(double null_alpha);

// In-place shuffle by the search's fixed xorshift64 generator; `state` carries on
// from one shuffle to the next.
void ltso_shuffle(std::vector<double>& v, std::uint64_t& state);
inline constexpr std::uint64_t LTSO_SHUFFLE_SEED = 0x9E3779B97F4A7C15ULL;

}  // namespace tarvolt
