// Which features each tree of a round may use: the round's signal order and
// main-effect feature, and per member the adaptive root anchor, the adaptive feature
// mask, the ordinary feature sample or the cyclic focus feature with its partner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/random.hpp"
#include "sample/feature_sampling.hpp"

namespace tarvolt {

struct BinnedData;
struct TarvoltModel;

// Signal score of every feature of the bins on the given derivatives.
std::vector<double> feature_signal_scores(const BinnedData& binned, std::span<const double> grad,
                                          std::span<const double> hess, double pessimism,
                                          double lambda);

// Feature ids by score, highest first, equal scores by lower id, NaN scores last.
std::vector<std::uint64_t> order_features_by_signal(std::span<const double> scores);

// The derivatives and L2 term signal scores are taken with.
struct SignalInputs {
  std::span<const double> grad;
  std::span<const double> hess;
  double lambda = 0.0;
};

// The round's feature plan and the counters its members share; rebuilt every round.
struct RoundFeaturePlan {
  std::vector<std::uint64_t> signal_order;  // parallel cyclic members take focus j from here
  std::optional<std::uint64_t> main_effect_feature;
  bool cyclic_adaptive = false;             // the pool below is in use
  std::vector<std::uint64_t> cyclic_pool;   // features not yet a focus this round, ascending
  std::optional<std::vector<std::uint64_t>> revisit_counts;
  std::optional<double> round_peak_signal;
  std::optional<std::uint64_t> last_focus;
  std::optional<std::vector<std::uint64_t>> mask_use_counts;
  std::optional<std::vector<std::uint64_t>> anchor_use_counts;
};

// What the round plan depends on besides the model and the bins.
struct RoundFeatureInputs {
  std::uint64_t round = 0;
  std::uint64_t n_features = 0;
  bool ncl_round = false;
  SignalInputs loop;   // the round's gradient buffers, round lambda
  SignalInputs split;  // the round's split gradients, round lambda
  bool skip_score_column = false;
  std::uint64_t score_column = 0;
};
RoundFeaturePlan plan_round_features(const TarvoltModel& model, const BinnedData& binned,
                                     const RoundFeatureInputs& in);

// Feature choice of one member of the sequential member loop (not a main-effect
// member). `stop_round` asks the loop to grow no further trees this round.
struct MemberFeatureChoice {
  FeatureMask mask;
  std::optional<std::uint64_t> root_anchor;
  bool stop_round = false;
};
MemberFeatureChoice choose_member_features(const TarvoltModel& model, const BinnedData& binned,
                                           ChaCha12Rng& rng, RoundFeaturePlan& plan,
                                           const SignalInputs& signal, std::uint64_t n_features,
                                           std::uint64_t round, std::uint64_t round_members,
                                           std::uint64_t member);

// Mask of a main-effect tree: only the main-effect feature (when below n_features).
FeatureMask main_effect_mask(std::uint64_t n_features, std::uint64_t feature);

}  // namespace tarvolt
