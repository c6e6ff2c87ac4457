// Extra-trees style multi-output split search.
#include "multi_output_search/split_multi_output_random.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/errors.hpp"
#include "search/split_gain.hpp"

namespace tarvolt {
namespace {

// Scores a few hashed cuts per feature from per-bin K-vector sums and keeps the one with the
// highest gain. For each feature in turn the search refills the shared scratch, keeps the sums of
// missing rows apart, and follows either the numeric or the categorical branch. Both branches form
// left and right K-vectors, score them with candidate_gain and record a winner through the offer
// closure. The scorer's missing penalty belongs to the current feature, so it must be set before
// that feature's first candidate. List order matters: a feature's position feeds the hash, and the
// earlier of two equal gains stays.
constexpr std::uint64_t MAX_TRIALS = 3;
constexpr std::uint64_t NUM_TRIAL_MIX = 0x9fb21c651e98df25ull;
constexpr std::uint64_t NUM_OUT_MIX = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t NUM_BASE_MIX = 0x517cc1b727220a95ull;
constexpr std::uint64_t CAT_TRIAL_MIX = 0xd1b54a32d192ed03ull;
constexpr std::uint64_t CAT_OUT_MIX = 0x517cc1b727220a95ull;
constexpr std::uint64_t CAT_BASE_MIX = 0x9e3779b97f4a7c15ull;
// Category-key smoothing when cat_smooth is not positive.
constexpr double DEFAULT_KEY_SMOOTH = 10.0;

// Inputs of the gain formula. Everything but missing_penalty holds for the whole search; g and h
// are views, so the node's vectors must outlive the scorer.
struct Scorer {
  std::size_t k;
  double lambda, gamma, mcw, pessimism, missing_penalty;
  double n_features;
  std::span<const double> g, h;  // node K-vectors
};

// Gain of a candidate with the given left and right K-vectors; NaN when not accepted
// by the child weights.
double candidate_gain(const Scorer& s, const std::vector<double>& gl, const std::vector<double>& hl,
                      const std::vector<double>& gr, const std::vector<double>& hr, double trials,
                      bool& admissible) {
  double gain = 0.0, hlt = 0.0, hrt = 0.0;
  for (std::size_t j = 0; j < s.k; ++j) {
    // With one output, lambda 1, left sums (-6, 2) and right sums (3, 2), the node is (-3, 4) and
    // the term is 36/3 + 9/3 - 9/5 = 13.2, which is halved to 6.6 before gamma.
    gain += gl[j] * gl[j] / (hl[j] + s.lambda) + gr[j] * gr[j] / (hr[j] + s.lambda) -
            s.g[j] * s.g[j] / (s.h[j] + s.lambda);
    hlt += hl[j];
    hrt += hr[j];
  }
  gain = 0.5 * gain - s.gamma;
  // Only a positive finite gain is shrunk; scaling a negative one by a factor below 1 would make
  // it look better.
  if (s.pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
    const double lo = std::min(hlt, hrt);
    const double m = std::max(std::isnan(lo) ? hlt : lo, 0.0);
    // The charge grows with the log of the number of tries, and the floor of 2 keeps that log
    // positive. Pessimism 0.1 with 3 trials over 100 features gives p = 0.57, so a lighter child
    // of weight 5.7 keeps 10/11 of the gain before the subtraction below.
    const double p = s.pessimism * std::log(std::max(trials * std::max(s.n_features, 1.0), 2.0));
    gain = gain * m / std::max(p + m, 1e-12) -
           p * std::max(0.0, 0.5 * (1.0 / std::max(hrt + s.lambda, 1e-12) + 1.0 / std::max(hlt + s.lambda, 1e-12) -
                                    1.0 / std::max(hlt + hrt + s.lambda, 1e-12)));
  }
  // Taken off after the shrinkage, so the missing-value charge counts in full.
  gain -= s.missing_penalty;
  // Acceptance is told by the flag alone, and the computed gain is returned either way, so callers
  // must test the flag. A NaN child weight fails both comparisons.
  admissible = hlt >= s.mcw && hrt >= s.mcw && std::isfinite(gain);
  return gain;
}

}  // namespace

// Each feature costs one pass over the node's rows; its candidates are then scored from the bin
// sums alone. The node sums must cover exactly node.rows, because the right side is obtained by
// subtraction.
SplitCandidate find_random_multi_output_split(const BinnedData& b, std::span<const double> grad,
                                              std::span<const double> hess,
                                              const RandomMultiOutputNode& node,
                                              std::span<const std::uint64_t> features, double lambda,
                                              double gamma, double mcw, double cat_smooth,
                                              std::uint64_t seed, MultiOutputBinScratch& scratch) {
  const std::size_t k = node.node_grad.size();
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);
  TV_CHECK(node.node_hess.size() >= k && node.direction.size() >= k, "node vectors shorter than K");
  // Dividing the sizes avoids an overflow in K x rows, and the floor of 1 covers K = 0, which is
  // only returned further down.
  TV_CHECK(grad.size() / std::max<std::size_t>(k, 1) >= n_rows && hess.size() / std::max<std::size_t>(k, 1) >= n_rows,
           "gradients shorter than outputs x rows");
  SplitCandidate best = SplitCandidate::empty(0);
  // Must come before the capacity below, which divides by K.
  if (k == 0) return best;
  const std::size_t capacity = scratch.bin_grad.size() / k;
  Scorer s{k, lambda, gamma, mcw, b.split_pessimism, 0.0, static_cast<double>(b.n_features),
           node.node_grad, node.node_hess};
  std::vector<double> gm(k), hm(k), gn(k), hn(k), L(k), LH(k), gl(k), hl(k), gr(k), hr(k);
  const std::uint64_t mix = node.depth + seed + node.node;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::uint64_t f = features[i];
    TV_CHECK(f < b.n_features, "feature beyond the bin matrix");
    const bool cat = b.is_categorical[f];
    const std::size_t bins = b.bin_edges[f].size() + (cat ? 1 : 0);
    // A single bin offers no cut.
    if (bins < 2) continue;
    TV_CHECK(bins <= capacity, "scratch narrower than the feature's bins");
    double* bg = scratch.bin_grad.data();
    double* bh = scratch.bin_hess.data();
    // The scratch still holds the previous feature's sums, so the part this feature uses is
    // cleared first.
    std::fill(bg, bg + bins * k, 0.0);
    std::fill(bh, bh + bins * k, 0.0);
    std::fill(gm.begin(), gm.end(), 0.0);
    std::fill(hm.begin(), hm.end(), 0.0);
    const std::span<const std::uint16_t> codes = b.feature_codes(static_cast<std::size_t>(f));
    for (const std::uint32_t r : node.rows) {
      TV_CHECK(r < n_rows, "row beyond the training rows");
      const std::uint16_t code = codes[r];
      // Missing rows are summed apart so that they can join either side without another pass over
      // the rows.
      if (code == MISSING_BIN) {
        for (std::size_t j = 0; j < k; ++j) {
          gm[j] += grad[j * n_rows + r];
          hm[j] += hess[j * n_rows + r];
        }
      } else {
        TV_CHECK(code < bins, "bin code beyond the feature's bins");
        for (std::size_t j = 0; j < k; ++j) {
          bg[code * k + j] += grad[j * n_rows + r];
          bh[code * k + j] += hess[j * n_rows + r];
        }
      }
    }
    double hm_total = 0.0, h_total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      hm_total += hm[j];
      h_total += node.node_hess[j];
      // gn and hn are the sums over the rows with a value; subtracting a left sum from them gives
      // the right side without missing rows.
      gn[j] = node.node_grad[j] - gm[j];
      hn[j] = node.node_hess[j] - hm[j];
    }
    s.missing_penalty =
        split_math::missing_penalty(hm_total, h_total - hm_total, node.dispersion);
    auto offer = [&](double gain, bool ok, std::uint16_t bin, bool miss_left,
                     std::vector<std::uint64_t>* mask) {
      // The strict comparison keeps the first of equal gains and also turns away NaN.
      if (!ok || !(gain > best.gain)) return;
      // Starting from an empty candidate drops the category mask of an earlier categorical winner.
      best = SplitCandidate::empty(f);
      best.gain = gain;
      best.split_bin = bin;
      best.missing_goes_left = miss_left;
      if (mask) {
        best.is_cat_split = true;
        best.cat_left_mask = *mask;
      }
    };
    if (!cat) {
      std::vector<std::uint16_t> cuts;
      for (std::size_t c = 0; c + 1 < bins; ++c) {
        double h = 0.0;
        for (std::size_t j = 0; j < k; ++j) h += bh[c * k + j] + bh[(c + 1) * k + j];
        // A cut between two bins without hessian is dropped. Bin hessians 2, 0, 0, 3 leave cuts 0
        // and 2, but not 1.
        if (h > 0.0) cuts.push_back(static_cast<std::uint16_t>(c));
      }
      if (cuts.empty()) continue;
      const std::uint64_t trials = std::min<std::uint64_t>(cuts.size(), MAX_TRIALS);
      const std::uint64_t base = i + mix * NUM_BASE_MIX;
      for (std::uint64_t t = 0; t < trials; ++t) {
        // The shift keeps the upper 31 bits of the product, which the modulo maps to a listed cut.
        // Two trials may draw the same cut; the repeat ties and changes nothing.
        const std::uint16_t cut = cuts[static_cast<std::size_t>(
            (((t * NUM_TRIAL_MIX + base) * NUM_OUT_MIX) >> 33) % cuts.size())];
        std::fill(L.begin(), L.end(), 0.0);
        std::fill(LH.begin(), LH.end(), 0.0);
        for (std::size_t c = 0; c <= cut; ++c)
          for (std::size_t j = 0; j < k; ++j) {
            L[j] += bg[c * k + j];
            LH[j] += bh[c * k + j];
          }
        // Side 0 sends missing rows left and side 1 sends them right. Without missing rows both
        // score the same, so left stays.
        for (int side = 0; side < 2; ++side) {
          for (std::size_t j = 0; j < k; ++j) {
            gl[j] = side == 0 ? L[j] + gm[j] : L[j];
            hl[j] = side == 0 ? LH[j] + hm[j] : LH[j];
            gr[j] = side == 0 ? gn[j] - L[j] : gn[j] - L[j] + gm[j];
            hr[j] = side == 0 ? hn[j] - LH[j] : hn[j] - LH[j] + hm[j];
          }
          bool ok = false;
          const double gain = candidate_gain(s, gl, hl, gr, hr, static_cast<double>(trials), ok);
          offer(gain, ok, cut, side == 0, nullptr);
        }
      }
      continue;
    }
    std::vector<std::size_t> cats;
    for (std::size_t c = 0; c < bins; ++c) {
      double h = 0.0;
      for (std::size_t j = 0; j < k; ++j) h += bh[c * k + j];
      // Categories without positive hessian take no part in the ordering, and their bits are never
      // set in the mask.
      if (h > 0.0) cats.push_back(c);
    }
    if (cats.size() < 2) continue;
    const double a = cat_smooth > 0.0 ? cat_smooth : DEFAULT_KEY_SMOOTH;
    double mu_num = 0.0, mu_den = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      mu_num += node.direction[j] * gn[j];
      mu_den += hn[j];
    }
    // The prior mean falls back to 0 when the hessian is too small, measured in the node's weight
    // unit, to divide by.
    const double mu = mu_den > 1e-10 * node.weight_unit ? mu_num / mu_den : 0.0;
    std::vector<double> key(bins, 0.0);
    for (const std::size_t c : cats) {
      double num = 0.0, den = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        num += node.direction[j] * bg[c * k + j];
        den += bh[c * k + j];
      }
      // Small categories are pulled toward mu. With mu 0.5 and a = 10, a category with sums 6 and
      // 2 gets (6 + 5) / 12 = 0.92 instead of its raw 3.
      key[c] = (num + a * mu) / (den + a);
    }
    // NaN keys after every number, so the order is a strict weak one.
    std::stable_sort(cats.begin(), cats.end(), [&](std::size_t x, std::size_t y) {
      if (std::isnan(key[x])) return false;
      return std::isnan(key[y]) || key[x] < key[y];
    });
    // The cut is the last position that goes left, so n ordered categories have n - 1 cuts and the
    // right side keeps at least one.
    const std::uint64_t trials = std::min<std::uint64_t>(cats.size() - 1, MAX_TRIALS);
    const std::uint64_t base = i + mix * CAT_BASE_MIX;
    for (std::uint64_t t = 0; t < trials; ++t) {
      const std::size_t cut = static_cast<std::size_t>((((t * CAT_TRIAL_MIX + base) * CAT_OUT_MIX) >> 33) %
                                                       (cats.size() - 1));
      std::fill(L.begin(), L.end(), 0.0);
      std::fill(LH.begin(), LH.end(), 0.0);
      // The highest category code on the left sets the mask length. Codes 3 and 70 need 70 / 64 +
      // 1 = 2 words, and 70 becomes bit 6 of the second.
      std::size_t top = 0;
      for (std::size_t q = 0; q <= cut; ++q) {
        top = std::max(top, cats[q]);
        for (std::size_t j = 0; j < k; ++j) {
          L[j] += bg[cats[q] * k + j];
          LH[j] += bh[cats[q] * k + j];
        }
      }
      for (std::size_t j = 0; j < k; ++j) {
        // The categorical branch tries missing rows on the left only.
        gl[j] = L[j] + gm[j];
        hl[j] = LH[j] + hm[j];
        gr[j] = gn[j] - L[j];
        hr[j] = hn[j] - LH[j];
      }
      bool ok = false;
      const double gain = candidate_gain(s, gl, hl, gr, hr, static_cast<double>(trials), ok);
      // The same test as in offer, made early so that a mask is built only for a new best.
      if (!ok || !(gain > best.gain)) continue;
      std::vector<std::uint64_t> mask(top / 64 + 1, 0);
      for (std::size_t q = 0; q <= cut; ++q) mask[cats[q] / 64] |= std::uint64_t{1} << (cats[q] % 64);
      offer(gain, ok, 0, true, &mask);
    }
  }
  return best;
}

}  // namespace tarvolt
