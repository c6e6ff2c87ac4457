// Ordered multi-output rounds: when the mode is on, how rows are dealt into buckets,
// and one round on a small fixture: the tracks are out of bucket, the scores are the
// tracks' average and the class trees are stored class-major.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/model.hpp"
#include "multiclass/bucket_tracks.hpp"
#include "multiclass/multiclass_state.hpp"
#include "multiclass/ordered_multi_round.hpp"
#include "objective/softmax.hpp"
#include "train/training_dispatch.hpp"
#include "train/training_margins.hpp"
#include "tree_test_util.hpp"
#include "training_test_util.hpp"

namespace {

using namespace tarvolt;
using namespace tree_test;
using training_test::same_tree;

TEST(OrderedMulti, ModeSelectionAndBucketCount) {
  struct Case {
    const char* what;
    std::uint64_t n, buckets;
    bool ordered, multi_output, prob_avg, honest;
    std::uint64_t expect;
  };
  const Case cases[] = {
      {"default buckets", 1000, 4, true, true, false, false, 4},
      {"fewer rows than buckets", 3, 4, true, true, false, false, 3},
      {"a single row", 1, 4, true, true, false, false, 0},
      {"ordered_boost off", 1000, 4, false, true, false, false, 0},
      {"single-output trees", 1000, 4, true, false, false, false, 0},
      {"averaged probabilities", 1000, 4, true, true, true, false, 0},
      {"honest trees", 1000, 4, true, true, false, true, 0},
      {"no bucket (model file)", 1000, 0, true, true, false, false, 0},
      {"one bucket (model file)", 1000, 1, true, true, false, false, 0},
      {"two buckets", 1000, 2, true, true, false, false, 2},
      {"more buckets than a byte holds", 1000, 300, true, true, false, false, 300},
  };
  for (const Case& c : cases) {
    TarvoltModel m = make_default_model();
    m.ordered_n_buckets = c.buckets;
    m.ordered_boost = c.ordered;
    m.multi_output_tree = c.multi_output;
    m.prob_avg = c.prob_avg;
    m.honest = c.honest;
    EXPECT_EQ(ordered_multi_bucket_count(m, c.n), c.expect) << c.what;
  }
}

TEST(OrderedMulti, BucketsComplementsAndStartingTracks) {
  constexpr std::size_t n = 22, k = 3;
  const std::vector<double> base = {0.5, -1.0, 2.0};
  BucketTracks t;
  set_up_bucket_tracks(t, 11, 4, base, n, k);
  ASSERT_TRUE(t.on);
  std::vector<int> per_bucket(4, 0);
  for (const std::uint32_t b : t.row_bucket) ++per_bucket[b];
  EXPECT_EQ(per_bucket, (std::vector<int>{6, 6, 5, 5}));  // dealt in turn
  for (std::size_t b = 0; b < 4; ++b) {
    // The other buckets' rows, bucket by bucket, each bucket ascending.
    std::vector<std::uint32_t> expect;
    for (std::uint32_t o = 0; o < 4; ++o)
      for (std::uint32_t r = 0; r < n; ++r)
        if (o != b && t.row_bucket[r] == o) expect.push_back(r);
    EXPECT_EQ(t.complements[b], expect) << b;
  }
  ASSERT_EQ(t.tracks.size(), 4 * n * k);
  for (std::size_t i = 0; i < t.tracks.size(); ++i) EXPECT_EQ(t.tracks[i], base[i % k]) << i;

  // Another seed deals other buckets; base scores of another length start at zeros.
  BucketTracks u;
  set_up_bucket_tracks(u, 12, 4, std::vector<double>{1.0, 2.0}, n, k);
  EXPECT_NE(u.row_bucket, t.row_bucket);
  EXPECT_TRUE(std::all_of(u.tracks.begin(), u.tracks.end(), [](double v) { return v == 0.0; }));

  // Each row reads its own bucket's track.
  std::vector<double> tracks(4 * n * k);
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t i = 0; i < n * k; ++i) tracks[b * n * k + i] = static_cast<double>(100 * b + i);
  u.tracks.start(tracks);
  fill_ordered_scores(u, n, k);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < k; ++c)
      EXPECT_EQ(u.ordered_scores[r * k + c], static_cast<double>(100 * u.row_bucket[r] + r * k + c));

  BucketTracks off;
  set_up_bucket_tracks(off, 11, 0, base, n, k);
  EXPECT_FALSE(off.on);
  EXPECT_TRUE(off.tracks.empty());
}

// Three classes over 60 rows of two numeric features, with the trainer's state as
// set-up leaves it for ordered multi-output rounds with four buckets.
struct OrderedRound {
  static constexpr std::size_t N = 60, K = 3, B = 4;
  TarvoltModel model = make_default_model();
  BinnedData bins;
  std::vector<double> labels;
  MulticlassState s;
  MultiOutputGrads grads;

  static BinnedData fixture_bins() {
    std::vector<std::uint16_t> a(N), b(N);
    for (std::size_t r = 0; r < N; ++r) {
      a[r] = static_cast<std::uint16_t>(r % 6);
      b[r] = static_cast<std::uint16_t>((r * 5 + 1) % 4);
    }
    return make_binned({a, b}, {{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}, {0.5, 1.5, 2.5, 3.5}});
  }

  // `flip` moves the label of every row in that bucket to the next class.
  explicit OrderedRound(int flip = -1)
      : bins(fixture_bins()),
        labels(N),
        s(model, bins, MulticlassInputs{labels, N, 2, 3, nullptr, std::nullopt, std::nullopt}) {
    model.task = "multiclass";
    model.multi_output_tree = true;
    model.ordered_boost = true;
    model.max_depth = 2;
    model.learning_rate = 0.5;
    model.seed = 5;
    model.n_classes = K;
    model.multiclass_trees_per_class = B;
    model.multiclass_tree_lr_scale = 1.0 / B;
    s.n_classes = K;
    s.members = 1;
    s.count_shrink = 4.0;
    s.scores.start(N * K, 0.0);
    s.probs.assign(N * K, 0.0);
    s.rng = ChaCha12Rng(model.seed);
    s.grow_policy = model.grow_policy;
    s.catpair = jit_catpair_settings(model);
    set_up_bucket_tracks(s.buckets, model.seed, B, model.class_base_scores, N, K);
    for (std::size_t r = 0; r < N; ++r) {
      std::size_t y = (r % 6) / 2;
      if ((r * 5 + 1) % 4 == 3) y = (y + 1) % K;
      if (static_cast<int>(s.buckets.row_bucket[r]) == flip) y = (y + 1) % K;
      labels[r] = static_cast<double>(y);
    }
    bins.build_row_major_cache();
  }

  void run_round(std::uint64_t round) {
    fill_ordered_scores(s.buckets, N, K);
    class_probabilities(s.buckets.ordered_scores, s.probs, N, K, 1.0);
    grow_ordered_multi_round(s, grads, round);
  }
};

TEST(OrderedMulti, ATracksRowsNeverMoveByTreesGrownOnThem) {
  OrderedRound plain, flipped(0);
  ASSERT_EQ(plain.s.buckets.row_bucket, flipped.s.buckets.row_bucket);
  plain.run_round(0);
  flipped.run_round(0);
  const std::size_t N = OrderedRound::N, K = OrderedRound::K, B = OrderedRound::B;

  // Bucket 0's rows have other labels. Its trees grew on the other buckets' rows only,
  // so they and its track are exactly as before; every other bucket's track moved.
  ASSERT_EQ(plain.model.trees.size(), K * B);
  for (std::size_t c = 0; c < K; ++c)
    for (std::size_t b = 0; b < B; ++b)
      EXPECT_EQ(same_tree(plain.model.trees[c * B + b], flipped.model.trees[c * B + b]), b == 0)
          << c << " " << b;
  for (std::size_t b = 0; b < B; ++b) {
    const std::span<const double> p = plain.s.buckets.track(b, N, K), f = flipped.s.buckets.track(b, N, K);
    EXPECT_EQ(std::equal(p.begin(), p.end(), f.begin()), b == 0) << b;
  }
}

TEST(OrderedMulti, ScoresAverageTheTracksAndTreesAreClassMajor) {
  OrderedRound fx;
  const std::size_t N = OrderedRound::N, K = OrderedRound::K, B = OrderedRound::B;
  for (std::uint64_t round = 0; round < 3; ++round) fx.run_round(round);
  const TarvoltModel& m = fx.model;
  ASSERT_EQ(m.trees.size(), 3 * K * B);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(3 * K * B, 1.0));
  EXPECT_TRUE(m.tree_in_sample.empty());
  // The B trees of one class in one round are the same grown trees refitted per class:
  // same splits as the other classes' trees at that position.
  for (std::size_t round = 0; round < 3; ++round)
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t c = 1; c < K; ++c)
        EXPECT_EQ(m.trees[(round * K + c) * B + b].split_features,
                  m.trees[round * K * B + b].split_features);
  // S moved by learning_rate / B and each track by learning_rate, by the same trees.
  double moved = 0.0;
  for (std::size_t i = 0; i < N * K; ++i) {
    double mean = 0.0;
    for (std::size_t b = 0; b < B; ++b) mean += fx.s.buckets.track(b, N, K)[i];
    mean /= static_cast<double>(B);
    EXPECT_NEAR(fx.s.scores[i], mean, 1e-12) << i;
    moved += std::fabs(fx.s.scores[i]);
  }
  EXPECT_GT(moved, 1.0);
}

TEST(OrderedMulti, MainEffectMemberGrowsDepthwiseBesideObliviousMembers) {
  OrderedRound fx;
  fx.model.grow_policy = "oblivious";
  fx.s.grow_policy = "oblivious";
  fx.model.main_effect_interval = 1;
  fx.model.main_effect_depth = 1;
  fx.run_round(0);
  const std::size_t B = OrderedRound::B;
  ASSERT_EQ(fx.model.trees.size(), OrderedRound::K * B);
  // Bucket 0's member, in every class: a stump on feature 0, the one that carries the
  // labels.
  for (std::size_t c = 0; c < OrderedRound::K; ++c) {
    const DecisionTree& main = fx.model.trees[c * B];
    ASSERT_EQ(main.n_nodes(), 3u) << c;
    EXPECT_EQ(main.split_features[0], 0u) << c;
  }
  // The other buckets' members are oblivious: one test per level, two levels deep.
  for (std::size_t b = 1; b < B; ++b) {
    const DecisionTree& t = fx.model.trees[b];
    ASSERT_EQ(t.n_nodes(), 7u) << b;
    EXPECT_EQ(t.split_features[1], t.split_features[2]) << b;
    EXPECT_EQ(t.split_bins[1], t.split_bins[2]) << b;
  }
}

TEST(OrderedMulti, ScoresCarryTheTreeBeforeItsLastShrinks) {
  // Empirical-Bayes shrinkage changes the stored trees after the scores and the track
  // have moved: the scores are the tracks' average still, but not the stored trees' sum.
  const std::size_t N = OrderedRound::N, K = OrderedRound::K, B = OrderedRound::B;
  for (const bool eb : {false, true}) {
    OrderedRound fx;
    fx.model.leaf_eb = eb;
    fx.model.leaf_eb_min_trees = 0;
    for (std::uint64_t round = 0; round < 2; ++round) fx.run_round(round);
    std::vector<double> stored(N * K, 0.0);
    for (std::size_t t = 0; t < fx.model.trees.size(); ++t) {
      const std::size_t cls = (t / B) % K;
      const std::vector<double> out = tree_outputs_binned(fx.model.trees[t], fx.bins, N);
      for (std::size_t r = 0; r < N; ++r) stored[r * K + cls] += out[r] * (fx.model.learning_rate / B);
    }
    double gap = 0.0;
    for (std::size_t i = 0; i < N * K; ++i) {
      double mean = 0.0;
      for (std::size_t b = 0; b < B; ++b) mean += fx.s.buckets.track(b, N, K)[i];
      EXPECT_NEAR(fx.s.scores[i], mean / static_cast<double>(B), 1e-12) << eb << " " << i;
      gap = std::max(gap, std::fabs(fx.s.scores[i] - stored[i]));
    }
    if (eb) {
      EXPECT_GT(gap, 1e-6);
    } else {
      EXPECT_LT(gap, 1e-12);
    }
  }
}

}  // namespace
