// Bucket score tracks of ordered multi-output multiclass training.
#include "multiclass/bucket_tracks.hpp"

#include <algorithm>
#include <numeric>

#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"

namespace tarvolt {

// Deals the rows into random buckets, keeps a full set of row scores for each bucket, and gathers
// every row's ordered score from its own bucket's track. Scores lie by bucket, then row, then
// output, so a track is one contiguous span. Setup must come first; the gathering step checks the
// sizes it left behind.
std::span<const double> BucketTracks::track(std::size_t b, std::size_t n_rows, std::size_t k) const {
  TV_CHECK(b < n_buckets && tracks.size() >= (b + 1) * n_rows * k, "bucket beyond the tracks");
  return tracks.values().subspan(b * n_rows * k, n_rows * k);
}

std::uint64_t ordered_multi_bucket_count(const TarvoltModel& m, std::uint64_t n_rows) {
  // Zero means no ordered buckets, and setup given zero leaves the tracks off.
  if (n_rows < 2 || !m.ordered_boost || !m.multi_output_tree || m.prob_avg || m.honest ||
      m.ordered_n_buckets < 2)
    return 0;
  return std::min(n_rows, m.ordered_n_buckets);
}

void set_up_bucket_tracks(BucketTracks& t, std::uint64_t seed, std::uint64_t n_buckets,
                          std::span<const double> start_row, std::size_t n_rows, std::size_t k) {
  t = BucketTracks{};
  if (n_buckets == 0) return;
  // Row ids are stored in 32 bits, hence the upper bound on rows.
  TV_CHECK(n_buckets >= 2 && n_buckets <= n_rows && n_rows <= (std::size_t{1} << 32),
           "bucket count beyond the rows");
  t.on = true;
  t.n_buckets = n_buckets;
  const std::size_t B = static_cast<std::size_t>(n_buckets);
  std::vector<std::uint32_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), 0u);
  ChaCha12Rng rng(seed + 9001);
  rng.shuffle(std::span<std::uint32_t>(perm));
  t.row_bucket.assign(n_rows, 0);
  // Dealing the shuffled rows in turn keeps bucket sizes within one of each other: 10 rows in 3
  // buckets give 4, 3 and 3.
  for (std::size_t i = 0; i < n_rows; ++i) t.row_bucket[perm[i]] = static_cast<std::uint32_t>(i % B);

  std::vector<std::vector<std::uint32_t>> members(B);
  for (std::size_t r = 0; r < n_rows; ++r) members[t.row_bucket[r]].push_back(static_cast<std::uint32_t>(r));
  t.complements.resize(B);
  for (std::size_t b = 0; b < B; ++b) {
    t.complements[b].reserve(n_rows - members[b].size());
    // A complement holds the rows outside the bucket, grouped by bucket and ascending within each
    // group.
    for (std::size_t o = 0; o < B; ++o)
      if (o != b) t.complements[b].insert(t.complements[b].end(), members[o].begin(), members[o].end());
  }

  std::vector<double> start(B * n_rows * k, 0.0);
  // A start row of another length leaves all scores at zero.
  if (start_row.size() == k)
    for (std::size_t row = 0; row < B * n_rows; ++row)
      std::copy(start_row.begin(), start_row.end(), start.begin() + static_cast<std::ptrdiff_t>(row * k));
  t.tracks.start(std::move(start));
  t.ordered_scores.assign(n_rows * k, 0.0);
}

void fill_ordered_scores(BucketTracks& t, std::size_t n_rows, std::size_t k) {
  TV_CHECK(t.on && t.row_bucket.size() == n_rows && t.tracks.size() == t.n_buckets * n_rows * k &&
               t.ordered_scores.size() == n_rows * k,
           "bucket tracks not set up");
  for (std::size_t r = 0; r < n_rows; ++r) {
    // With 100 rows and K = 3, row 7 of bucket 2 starts at (200 + 7) x 3 = 621.
    const std::size_t at = (static_cast<std::size_t>(t.row_bucket[r]) * n_rows + r) * k;
    std::copy_n(t.tracks.begin() + static_cast<std::ptrdiff_t>(at), k,
                t.ordered_scores.begin() + static_cast<std::ptrdiff_t>(r * k));
  }
}

}  // namespace tarvolt
