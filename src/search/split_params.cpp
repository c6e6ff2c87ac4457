// The switch of a tree's threshold scans, decided once from its search settings.
#include "search/split_params.hpp"

namespace tarvolt {

void settle_scan_switches(SplitParams& params) {
  const BinnedData* b = params.binned;
  params.plain_scan = b != nullptr && params.l1_reg == 0.0 && !(params.gain_penalty > 0.0) &&
                      !(b->split_pessimism > 0.0) && !(b->split_contrast_penalty > 0.0) &&
                      !(b->cat_audit_strength > 0.0);
}

SplitParams SplitParams::with_draw(std::uint64_t draw_seed, double draw_random_strength,
                                   bool draw_interval_splits) const {
  SplitParams out = *this;
  out.seed = draw_seed;
  out.random_strength = draw_random_strength;
  out.interval_splits = draw_interval_splits;
  return out;
}

}  // namespace tarvolt
