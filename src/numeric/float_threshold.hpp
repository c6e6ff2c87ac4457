// The f32 threshold a stored tree keeps for a split on a double edge.
#pragma once

#include <cmath>
#include <limits>

namespace tarvolt {

// The least f32 not below the edge. Score-split edges are training margins themselves
// (often shared by a whole leaf's rows), and a threshold rounded below its edge would
// send those rows right at prediction while the tree's values were fitted with them
// on the left.
inline float float_not_below(double edge) {
  float f = static_cast<float>(edge);
  if (static_cast<double>(f) < edge) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace tarvolt
