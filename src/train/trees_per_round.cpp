// trees_per_round: the round's tree count, which also sizes the fit's worker pool.
#include "train/trees_per_round.hpp"

#include <algorithm>

#include "model/model.hpp"

namespace tarvolt {

// Counts the trees from the settings and the feature count alone. A cyclic cap of 0, or one above
// n_features, means no cap.
std::uint64_t trees_per_round(const TarvoltModel& model, std::size_t n_features) {
  const std::uint64_t per_round = std::max<std::uint64_t>(model.n_trees_per_round, 1);
  if (!model.cyclic_features) return per_round;
  const std::uint64_t cap = model.cyclic_max_features_per_round;
  std::uint64_t count = cap != 0 && cap <= n_features ? cap : n_features;
  count = std::max<std::uint64_t>(count, 1);
  if (model.adaptive_cyclic_order && model.cyclic_feature_reuse) {
    const std::uint64_t revisit =
        model.cyclic_revisit_trees != 0 ? model.cyclic_revisit_trees : per_round;
    // At most 16 revisit trees are added: 10 features, a cap of 4 and a revisit setting of 20 give
    // 4 + 16 = 20.
    count += std::min<std::uint64_t>(revisit, 16);
  }
  return count;
}

}  // namespace tarvolt
