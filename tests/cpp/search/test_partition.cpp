// Row partition: the specialised decisions and the exchange pass leave exactly the
// order of the one-pass swap partition over goes_left, for every split kind, with
// missing codes, repeated rows, on one thread and many; leaf-id writes; and the
// growers that use them at sizes where the parallel paths run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "grow/grow_best_first.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_oblivious.hpp"
#include "grow_test_util.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "search/partition.hpp"

namespace {

using namespace grow_test;

// Above the size where the decisions are taken in parallel.
constexpr std::size_t BIG = 70000;
constexpr std::uint32_t UNSET = 0xFFFFFFFFu;

// The partition by definition: scan in order, swap each left-going row to the front.
std::size_t reference_partition(const SplitCandidate& c, const BinnedData& b,
                                std::vector<std::uint32_t>& rows) {
  std::size_t mid = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (goes_left(c, b, rows[i])) {
      std::swap(rows[i], rows[mid]);
      ++mid;
    }
  }
  return mid;
}

// f0 numeric with 300 slots, f1 categorical with 200, f2 / f3 categorical with 12 (a
// pair), f4 numeric with 8; every feature 10% missing.
BinnedData partition_matrix() {
  return random_matrix(BIG, {300, 200, 12, 12, 8}, {0.1, 0.1, 0.1, 0.1, 0.1}, 5,
                       {false, true, true, true, false});
}

SplitCandidate numeric(std::uint64_t f, std::uint16_t split_bin, bool missing_left) {
  SplitCandidate c = SplitCandidate::empty(f);
  c.gain = 1.0;
  c.split_bin = split_bin;
  c.missing_goes_left = missing_left;
  return c;
}

SplitCandidate bitset(std::vector<std::uint64_t> mask, bool missing_left, std::uint64_t f = 1) {
  SplitCandidate c = numeric(f, 0, missing_left);
  c.is_cat_split = true;
  c.cat_left_mask = std::move(mask);
  return c;
}

struct KindCase {
  std::string name;
  SplitCandidate candidate;
};

std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases = {
      {"numeric, missing left", numeric(0, 120, true)},
      {"numeric, missing right", numeric(0, 120, false)},
      {"numeric, lowest bin", numeric(0, 0, true)},
      // Missing codes are the largest code: they must still follow their own direction.
      {"numeric, top bin, missing right", numeric(0, 0xFFFF, false)},
      {"numeric, top bin, missing left", numeric(0, 0xFFFE, true)},
      // The matrix's last column: no code after it, so its decisions are taken row by row.
      {"numeric, last column, missing left", numeric(4, 3, true)},
      {"numeric, last column, missing right", numeric(4, 3, false)},
      {"bitset over four words, missing left",
       bitset({0x5555AAAA0F0F3C3Cull, 0x123456789ABCDEFull, ~0ull, 0x8000000000000001ull}, true)},
      {"bitset over four words, missing right",
       bitset({0x5555AAAA0F0F3C3Cull, 0x123456789ABCDEFull, ~0ull, 0x8000000000000001ull}, false)},
      {"bitset shorter than the codes", bitset({0xF0F0F0F0F0F0F0F0ull}, true)},
      {"empty bitset, missing left", bitset({}, true)},
      {"empty bitset, missing right", bitset({}, false)},
      // Feature 0 has codes up to 299: past a whole four-word mask, which must send
      // them right, and under a five-word one.
      {"full four-word bitset, codes past it", bitset({~0ull, ~0ull, ~0ull, ~0ull}, false, 0)},
      {"bitset over five words",
       bitset({0x0F0F0F0F0F0F0F0Full, 0, ~0ull, 0x8000000000000001ull, 0xAAAAAAAAAAAull}, true, 0)},
      {"bitset, last column", bitset({0xA5}, true, 4)},
  };
  SplitCandidate two = SplitCandidate::empty(0);
  two.gain = 1.0;
  two.is_oblique_split = true;
  two.oblique_features = {0, 4};
  two.oblique_weights = {0.5f, -3.0f};
  two.oblique_threshold = 60.0f;
  two.missing_goes_left = false;
  cases.push_back({"oblique, two features", two});
  SplitCandidate one = two;
  one.oblique_features = {4, NO_FEATURE};
  one.oblique_weights = {1.0f, 0.0f};
  one.oblique_threshold = 3.0f;
  one.missing_goes_left = true;
  cases.push_back({"oblique, one feature", one});
  SplitCandidate pair = SplitCandidate::empty(2);
  pair.gain = 1.0;
  pair.is_cat_pair_split = true;
  pair.cat_pair_feat2 = 3;
  pair.cat_pair_bucket_map_a = {0, 1, 2, 0, 1, 2, 0, 1, 2};  // codes 9 .. 11 lie beyond it
  pair.cat_pair_bucket_map_b = {2, 1, 0, 2, 1, 0, 2, 1, 0, 1, 2, 0};
  pair.cat_pair_k_buckets = 3;
  pair.cat_pair_cell_mask = 0b101100101;
  pair.missing_goes_left = true;
  cases.push_back({"categorical pair", pair});
  return cases;
}

// Row lists: every row shuffled, every row in order, draws with repeats, and prefixes
// of the shuffle around the word and block sizes.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> row_lists() {
  Lcg rng(11);
  std::vector<std::uint32_t> shuffled = all_rows(BIG);
  for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[rng.below(i)]);
  std::vector<std::uint32_t> repeats(BIG);
  for (std::uint32_t& r : repeats) r = static_cast<std::uint32_t>(rng.below(BIG / 3));
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> lists = {
      {"shuffled", shuffled}, {"in order", all_rows(BIG)}, {"with repeats", repeats}};
  for (const std::size_t n : {0, 1, 2, 63, 64, 65, 1023, 1024, 1025, 5000, 40000}) {
    lists.push_back({"first " + std::to_string(n),
                     std::vector<std::uint32_t>(shuffled.begin(), shuffled.begin() + n)});
  }
  return lists;
}

TEST(Partition, EveryFormLeavesTheReferenceOrderForEverySplitKind) {
  const BinnedData b = partition_matrix();
  const auto lists = row_lists();
  tarvolt::par::Pool one(1), four(4);
  for (const KindCase& k : kind_cases()) {
    for (const auto& [list_name, rows] : lists) {
      SCOPED_TRACE(k.name + ", " + list_name);
      std::vector<std::uint32_t> want = rows;
      const std::size_t want_mid = reference_partition(k.candidate, b, want);

      std::vector<std::uint32_t> got = rows;
      EXPECT_EQ(partition_rows(k.candidate, b, got), want_mid);
      EXPECT_EQ(got, want);
      for (tarvolt::par::Pool* pool : {&one, &four}) {
        PartitionScratch scratch;
        got = rows;
        const std::size_t mid =
            pool->install([&] { return partition_rows(k.candidate, b, got, scratch); });
        EXPECT_EQ(mid, want_mid) << pool->num_threads() << " threads";
        EXPECT_EQ(got, want) << pool->num_threads() << " threads";
      }
    }
  }
}

TEST(Partition, DecisionBitsAreGoesLeftAndClearPastTheLastRow) {
  const BinnedData b = partition_matrix();
  const auto lists = row_lists();
  tarvolt::par::Pool four(4);
  for (const KindCase& k : kind_cases()) {
    for (const std::size_t list : {std::size_t{0}, std::size_t{2}, lists.size() - 3}) {
      const std::vector<std::uint32_t>& rows = lists[list].second;
      SCOPED_TRACE(k.name + ", " + lists[list].first);
      std::vector<std::uint64_t> bits(decision_words(rows.size()), ~0ull);
      four.install([&] { candidate_left_bits(k.candidate, b, rows, bits); });
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < rows.size(); ++i)
        wrong += ((bits[i / 64] >> (i % 64)) & 1u) != goes_left(k.candidate, b, rows[i]);
      EXPECT_EQ(wrong, 0u);
      if (rows.size() % 64 != 0) {
        EXPECT_EQ(bits.back() >> (rows.size() % 64), 0u);
      }
      // The plain kinds give the same bits through their column rule.
      const std::optional<ColumnRule> rule = column_rule_of(k.candidate, b);
      EXPECT_EQ(rule.has_value(), !k.candidate.is_oblique_split && !k.candidate.is_cat_pair_split);
      if (rule) {
        std::vector<std::uint64_t> again(bits.size(), ~0ull);
        column_left_bits(*rule, rows, again);
        EXPECT_EQ(again, bits);
      }
    }
  }
}

TEST(Partition, RangesShareTheDecisionsTakenOverTheWholeArray) {
  const BinnedData b = partition_matrix();
  const std::vector<std::uint32_t> rows = row_lists()[0].second;
  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
      {0, 17}, {17, 64}, {64, 64}, {64, 30001}, {30001, 30002}, {30002, BIG}};
  for (const KindCase& k : kind_cases()) {
    SCOPED_TRACE(k.name);
    std::vector<std::uint64_t> bits(decision_words(rows.size()));
    candidate_left_bits(k.candidate, b, rows, bits);
    std::vector<std::uint32_t> got = rows;
    for (const auto& [s, e] : ranges) {
      std::vector<std::uint32_t> want(rows.begin() + s, rows.begin() + e);
      const std::size_t want_mid = reference_partition(k.candidate, b, want);
      const std::span<std::uint32_t> part(got.data() + s, e - s);
      EXPECT_EQ(exchange_by_bits(part, bits, s), want_mid) << s;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin(), want.end())) << s;
    }
  }
}

TEST(Partition, BrokenRowsAndFeaturesAreInternalErrors) {
  const BinnedData b = partition_matrix();
  tarvolt::par::Pool four(4);
  const SplitCandidate plain = numeric(0, 100, true);
  const auto cases = kind_cases();
  const auto oblique_case = std::find_if(cases.begin(), cases.end(), [](const KindCase& k) {
    return k.candidate.is_oblique_split;
  });
  ASSERT_NE(oblique_case, cases.end());
  const SplitCandidate oblique = oblique_case->candidate;
  const SplitCandidate categorical = bitset({0x5555AAAA0F0F3C3Cull}, true);
  for (const std::size_t n : {std::size_t{10}, BIG}) {
    std::vector<std::uint32_t> rows = all_rows(n);
    rows[n / 2] = static_cast<std::uint32_t>(BIG);  // one past the matrix
    for (const SplitCandidate* c : {&plain, &categorical, &oblique}) {
      std::vector<std::uint32_t> copy = rows;
      EXPECT_THROW(partition_rows(*c, b, copy), InternalError) << n;
      PartitionScratch scratch;
      copy = rows;
      EXPECT_THROW(four.install([&] { partition_rows(*c, b, copy, scratch); }), InternalError) << n;
    }
  }
  std::vector<std::uint32_t> rows = all_rows(100);
  EXPECT_THROW(partition_rows(numeric(5, 1, true), b, rows), InternalError);
  SplitCandidate beyond = bitset({1}, true);
  beyond.feature = 9;
  EXPECT_THROW(partition_rows(beyond, b, rows), InternalError);
  // With no rows nothing is routed, so nothing is checked.
  std::vector<std::uint32_t> none;
  EXPECT_EQ(partition_rows(numeric(5, 1, true), b, none), 0u);
  std::vector<std::uint64_t> short_bits(decision_words(100) - 1);
  EXPECT_THROW(exchange_by_bits(rows, short_bits), InternalError);
  EXPECT_THROW(exchange_by_bits(std::span<std::uint32_t>(rows).first(64), short_bits, 40),
               InternalError);
}

// The gathered decisions read four bytes at a code, so only a column with a code after
// it may take them.
TEST(Partition, OnlyTheLastColumnHasNoCodeAfterIt) {
  const BinnedData b = partition_matrix();
  for (std::size_t f = 0; f < b.n_features; ++f)
    EXPECT_EQ(code_after_column(b, b.feature_codes(f)), f + 1 < b.n_features) << f;
}

TEST(Partition, LeafIdsAreWrittenAlikeOnAnyThreadCount) {
  Lcg rng(3);
  std::vector<std::uint32_t> rows(BIG);
  for (std::uint32_t& r : rows) r = static_cast<std::uint32_t>(rng.below(50000));  // repeats
  std::vector<std::uint32_t> want(50000, UNSET);
  for (const std::uint32_t r : rows) want[r] = 7;
  for (const std::size_t threads : {1, 4}) {
    std::vector<std::uint32_t> got(50000, UNSET);
    tarvolt::par::Pool pool(threads);
    pool.install([&] { write_leaf_ids(rows, 7, got); });
    EXPECT_EQ(got, want) << threads;
  }
  std::vector<std::uint32_t> small(10, UNSET);
  const std::vector<std::uint32_t> beyond{3, 10};
  EXPECT_THROW(write_leaf_ids(beyond, 1, small), InternalError);
}

// Growers on samples large enough that decisions, leaf sums and leaf ids run on the
// pool: the trees (and leaf ids) are those of one thread, and every node's statistics
// are those of the rows that reach it.
TEST(Partition, GrowersAgreeAcrossThreadCountsOnLargeSamples) {
  GrowData d = make_grow_data(90000, 6, 64, 21, {false, false, true, false, false, false});
  const std::vector<std::uint32_t> even = strided_rows(90000, 2, 0);
  const std::vector<std::uint32_t> odd = strided_rows(90000, 2, 1);
  struct Grower {
    const char* name;
    std::function<DecisionTree(std::vector<std::uint32_t>*)> grow;
  };
  const Grower growers[] = {
      {"depthwise with honest rows",
       [&](std::vector<std::uint32_t>*) {
         TreeGrowParams p = base_params(d, 6);
         p.rows = even;
         p.honest_rows = odd;
         return grow_tree_depthwise(p);
       }},
      {"best-first",
       [&](std::vector<std::uint32_t>* ids) {
         return grow_tree_best_first(base_params(d, 8), 40, false, ids);
       }},
      {"oblivious", [&](std::vector<std::uint32_t>*) {
         return grow_tree_oblivious(base_params(d, 6));
       }},
  };
  for (const Grower& g : growers) {
    SCOPED_TRACE(g.name);
    std::vector<std::uint32_t> ids_one, ids_eight;
    const DecisionTree one = grow_on_threads(1, [&] { return g.grow(&ids_one); });
    const DecisionTree eight = grow_on_threads(8, [&] { return g.grow(&ids_eight); });
    EXPECT_GT(one.n_nodes(), 15u);
    expect_same_tree(one, eight);
    EXPECT_EQ(ids_one, ids_eight);
    if (!ids_one.empty()) {
      std::size_t wrong = 0;
      for (std::size_t r = 0; r < ids_one.size(); r += 7)
        wrong += ids_one[r] != leaf_index_binned(one, d.binned, r);
      EXPECT_EQ(wrong, 0u);
    }
    const std::vector<std::uint32_t>& sampled = std::string(g.name).starts_with("depthwise") ? even : d.rows;
    expect_consistent_statistics(one, d.binned, d.g, sampled, 1.0, 0.0);
  }
}

}  // namespace
