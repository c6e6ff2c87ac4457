// Fold-ordered score tracks: mode selection, the track update and its out-of-fold
// property, and the dealing of rows to folds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/model.hpp"
#include "multiclass/fold_tracks.hpp"
#include "objective/softmax.hpp"
#include "tree_test_util.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;

TEST(FoldTracks, ModeSelectionAndFoldCount) {
  struct Case {
    std::uint64_t fold_ordered, n;
    bool multi_output, pair_rounds;
    std::uint64_t folds;
  };
  const Case cases[] = {
      {3, 11, false, false, 0},     // 11 < 4 x 3
      {3, 12, false, false, 3},
      {2, 8, false, false, 2},      // max(2, min(8 / 2, 2))
      {0, 1000, false, false, 0},
      {1, 1000, false, false, 2},   // 1 means 2, as the constructor stores it
      {1000, 100000, false, false, 16},  // beyond a row's fold byte: the constructor's cap
      {4, 1000, true, false, 0},    // multi-output trees use buckets instead
      {4, 1000, false, true, 0},    // pair rounds read the main scores
  };
  for (const Case& c : cases) {
    TarvoltModel m = make_default_model();
    m.fold_ordered = c.fold_ordered;
    m.multi_output_tree = c.multi_output;
    EXPECT_EQ(fold_ordered_count(m, c.n, c.pair_rounds), c.folds) << c.fold_ordered << " " << c.n;
  }
}

// 24 rows of two classes on one feature of codes r mod 4, a stump splitting codes 0-1
// from 2-3; class 0's track is updated.
struct TrackFixture {
  BinnedData bins;
  DecisionTree tree = stump(numeric_split(0, 1, true));
  std::vector<double> scores, labels;
  FoldTracks tracks;
  static constexpr std::size_t N = 24, K = 2;
  static constexpr double LAMBDA = 1.0, RATE = 0.3;

  TrackFixture() {
    std::vector<std::uint16_t> codes(N);
    for (std::size_t r = 0; r < N; ++r) codes[r] = static_cast<std::uint16_t>(r % 4);
    bins = make_binned({codes});
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z;
    for (std::size_t r = 0; r < N * K; ++r) scores.push_back(z(rng));
    for (std::size_t r = 0; r < N; ++r) labels.push_back(static_cast<double>(r % 3 == 0));
    set_up_fold_tracks(tracks, 7, 3, scores, N, K);
    // Each fold's track drifts apart, as over earlier rounds.
    for (std::size_t r = 0; r < N; ++r)
      for (std::size_t f = 0; f < 3; ++f) tracks.tracks[0][r + N * f] += 0.5 * static_cast<double>(f);
  }

  std::vector<double> updated(std::span<const double> shift = {}) {
    fill_fold_probabilities(tracks, N, K, 1.0);
    std::vector<double> track = tracks.tracks[0];
    update_class_fold_track(tracks, tree, bins, labels, K, 0, ClassTargetRule{}, shift, LAMBDA, RATE, 0.0, 0.0, 1.0, track);
    return track;
  }
};

TEST(FoldTracks, EachTrackFitsTheOtherFoldsUnderItsOwnScores) {
  TrackFixture fx;
  const std::size_t n = TrackFixture::N;
  ASSERT_TRUE(fx.tracks.on);
  ASSERT_EQ(fx.tracks.tracks[0].size(), 3 * n);
  const std::vector<double> start = fx.tracks.tracks[0];
  const std::vector<double> moved = fx.updated();
  // Track f at row r moves by the Newton value of r's leaf over the rows outside fold
  // f, with class 0's gradients under track f's own two-class softmax.
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t r = 0; r < n; ++r) {
      double g = 0.0, h = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (fx.tracks.row_fold[i] == f || (i % 4 <= 1) != (r % 4 <= 1)) continue;
        const double p = 1.0 / (1.0 + std::exp(fx.scores[i * 2 + 1] - start[i + n * f]));
        g += p - (fx.labels[i] == 0.0 ? 1.0 : 0.0);
        h += p * (1.0 - p);
      }
      EXPECT_NEAR(moved[r + n * f], start[r + n * f] - g / (h + TrackFixture::LAMBDA) * TrackFixture::RATE,
                  1e-12)
          << r << " " << f;
    }
  // A shift is added to every gradient the sums read.
  const std::vector<double> shift(n, 0.25);
  const std::vector<double> shifted = fx.updated(shift);
  EXPECT_LT(shifted[0], moved[0]);
}

TEST(FoldTracks, ARowsTrackNeverMovesByItsOwnFold) {
  TrackFixture fx;
  const std::size_t n = TrackFixture::N;
  const std::vector<double> before = fx.updated();
  // New labels on fold 0's rows leave track 0 where it was at every row, and move the
  // other folds' tracks.
  for (std::size_t r = 0; r < n; ++r)
    if (fx.tracks.row_fold[r] == 0) fx.labels[r] = 1.0 - fx.labels[r];
  const std::vector<double> after = fx.updated();
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(after[r], before[r]) << r;
    EXPECT_NE(after[r + n], before[r + n]) << r;
    EXPECT_NE(after[r + 2 * n], before[r + 2 * n]) << r;
  }
  // A leaf whose rows all lie in one fold gives that fold's track no change there.
  for (std::size_t r = 0; r < n; ++r) fx.tracks.row_fold[r] = r % 4 <= 1 ? 0 : static_cast<std::uint8_t>(r % 3);
  const std::vector<double> start = fx.tracks.tracks[0];
  const std::vector<double> one_fold = fx.updated();
  for (std::size_t r = 0; r < n; ++r)
    if (r % 4 <= 1) {
      EXPECT_EQ(one_fold[r], start[r]) << r;
      EXPECT_NE(one_fold[r + n], start[r + n]) << r;
    }
  // The out-of-fold scores read each row's own fold.
  fx.tracks.tracks[0] = one_fold;
  fill_out_of_fold_scores(fx.tracks, n, 2);
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(fx.tracks.out_of_fold[r * 2], one_fold[r + n * fx.tracks.row_fold[r]]) << r;
    EXPECT_EQ(fx.tracks.out_of_fold[r * 2 + 1], fx.scores[r * 2 + 1]) << r;
  }
}

TEST(FoldTracks, FoldsAreDealtEvenlyAndDependOnTheSeed) {
  const std::vector<double> scores(20 * 2, 0.0);
  FoldTracks a, b;
  set_up_fold_tracks(a, 3, 4, scores, 20, 2);
  set_up_fold_tracks(b, 4, 4, scores, 20, 2);
  std::vector<int> per_fold(4, 0);
  for (const std::uint8_t f : a.row_fold) ++per_fold[f];
  EXPECT_EQ(per_fold, std::vector<int>(4, 5));
  EXPECT_NE(a.row_fold, b.row_fold);
  FoldTracks off;
  set_up_fold_tracks(off, 3, 0, scores, 20, 2);
  EXPECT_FALSE(off.on);
  EXPECT_TRUE(off.tracks.empty());
}

}  // namespace
