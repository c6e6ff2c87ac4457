// Fit of the ordered target statistics: scoring and selection of categorical
// features, pairs and triples, and their out-of-fold columns and full-data tables.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "encode/keys.hpp"
#include "encode/ordered_ctr.hpp"
#include "model/model.hpp"
#include "objective/class_labels.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"

namespace tarvolt {
namespace {

// Picks the categorical columns whose target statistics promise a gain and encodes them.
// fit_ordered_ctr resets the model fields, settles the settings and branches by task:
// fit_multiclass encodes each chosen feature once per class, while fit_single_output encodes
// singles and passes their full-data and out-of-fold columns to fit_ctr_tuples for pairs and
// triples. Selection scores use full-data sums; the training columns come from
// fit_ordered_ctr_column, which leaves out each row's block. One seeded generator runs through all
// encodings of a fit, so their order affects the shuffles. The model lists filled along the way
// are parallel and must stay aligned by index.
constexpr std::uint64_t CTR_SEED_XOR = 0xC7A5CE57ull;
constexpr double PROB_LO = 1e-6;
constexpr double PROB_HI = 0.999999;
constexpr double SMOOTH_FLOOR = 1e-12;
constexpr std::uint64_t PAIR_MIN_ROWS_PER_KEY = 5;
// A label counts towards the class frequencies only this close to its class index.
constexpr double LABEL_TOLERANCE = 1e-6;

// Keeps both log(q) and log(1 - q) finite. A key whose targets are all 1 would otherwise reach
// log(0) when the prior weight is tiny.
double clamp_prob(double v) { return std::clamp(v, PROB_LO, PROB_HI); }

// max(v, floor) where a NaN setting takes the floor.
double floored(double v, double floor) { return v > floor ? v : floor; }

// fit_ordered_ctr fills this after applying lower limits. The formulas rely on a > 0 and mc >= 1,
// so the default a of 0 is not a usable setting.
struct CtrSettings {
  double a = 0.0;          // prior weight
  std::uint64_t mc = 1;    // least key count entering a score
  double pair_min = 5.0;   // least rows per distinct pair or triple key
  std::uint64_t permutations = 1;
  // The cap applies separately to singles, pairs and triples, so a single-output fit can store up
  // to three times this many entries.
  std::uint64_t k_top = 0;
  bool binary = false;
};

// Key per row of one raw feature, or of a list of raw features mixed in order.
std::vector<std::int64_t> feature_keys(std::span<const double> x, std::size_t n_rows,
                                       std::size_t n_features,
                                       std::span<const std::uint64_t> features) {
  // Expects one to three features, and the caller's order is part of the key. The keys must come
  // out as emit_tuple computes them on new rows, or the stored tables would not be found.
  std::vector<std::int64_t> keys(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = x.data() + r * n_features;
    const std::int64_t a = ctr_category_key(row[features[0]]);
    if (features.size() == 1) {
      keys[r] = a;
      continue;
    }
    const std::int64_t b = ctr_category_key(row[features[1]]);
    keys[r] = features.size() == 2 ? pair_key(a, b)
                                   : triple_key(a, b, ctr_category_key(row[features[2]]));
  }
  return keys;
}

// Binary log-likelihood of the key's targets under q, minus that under b.
double binary_gain(double s, double n, double q, double b) {
  // For 0/1 targets s is the number of ones among the key's n rows. The result is positive when q
  // explains the targets better than b. Both must lie strictly between 0 and 1, which the caller
  // ensures by clamping.
  return (s * std::log(q) + (n - s) * std::log(1.0 - q)) -
         (s * std::log(b) + (n - s) * std::log(1.0 - b));
}

struct Candidate {
  std::size_t index = 0;  // into the list that was scored
  double score = 0.0;
};

// Stable descending order by score, so ties keep the scoring order; the first k_top.
std::vector<Candidate> select_top(std::vector<Candidate> c, std::uint64_t k_top) {
  // Callers add only candidates with a positive score, so no NaN can reach this comparison and
  // break the ordering.
  std::stable_sort(c.begin(), c.end(),
                   [](const Candidate& l, const Candidate& r) { return l.score > r.score; });
  if (c.size() > k_top) c.resize(static_cast<std::size_t>(k_top));
  return c;
}

// total >= 2 * mc without overflow, a finite and positive score.
bool keeps(double score, std::uint64_t total, std::uint64_t mc) {
  // Halving total replaces doubling mc, which could wrap. With mc = 3, a total of 5 halves to 2
  // and fails, while 6 halves to 3 and passes.
  return total / 2 >= mc && std::isfinite(score) && score > 0.0;
}

// Score of a key column over its keys with at least mc rows, in order of first
// appearance: how much better each key's smoothed mean fits its targets than its
// baseline base_of(key id). Negative when the column is dropped.
template <class Base>
double score_keys(const KeySums& st, double p, const CtrSettings& s, Base base_of) {
  double score = 0.0;
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < st.size(); ++k) {
    // Rare keys add neither to the score nor to the total, but they still get entries in the
    // tables if the column is chosen.
    if (st.count[k] < s.mc) continue;
    const double n = static_cast<double>(st.count[k]);
    const double m = (st.sum[k] + s.a * p) / (n + s.a);
    const double base = base_of(k, n);
    // Binary example: 10 rows with sum 8, p = 0.5 and a = 2 give m = 9 / 12 = 0.75, and against a
    // base of 0.5 the gain is 8 * ln(1.5) + 2 * ln(0.5), about 1.86. Otherwise the squared shift
    // is weighted by rows: n = 4, m = 3 and base = 1 add 16.
    score += s.binary ? binary_gain(st.sum[k], n, clamp_prob(m), clamp_prob(base))
                      : n * (m - base) * (m - base);
    total += st.count[k];
  }
  return keeps(score, total, s.mc) ? score : -1.0;
}

// A single against the global prior p.
double score_single(const KeySums& st, double p, const CtrSettings& s) {
  // A lone key covers all rows, so its smoothed mean is the global mean itself and there is
  // nothing to gain.
  if (st.size() < 2) return -1.0;
  return score_keys(st, p, s, [p](std::size_t, double) { return p; });
}

// A pair or triple key column against the mean of its members' full-data single
// statistics (beta per row); skipped with fewer than pair_min rows per distinct key.
double score_tuple(std::span<const std::int64_t> keys, std::span<const double> y,
                   std::span<const double> beta, std::size_t n_rows, double p,
                   const CtrSettings& s) {
  const KeySums st = sum_by_key(keys, y.first(n_rows));
  const double d = static_cast<double>(st.size());
  // The size test comes first, so an empty column never reaches the division. With pair_min = 5,
  // 1000 rows may have at most 200 distinct keys.
  if (st.size() < 2 || static_cast<double>(n_rows) / d < s.pair_min) return -1.0;
  std::vector<double> b_sum(st.size(), 0.0);
  // Rows with the same tuple key normally have the same member keys and hence the same beta.
  // Averaging gives that common value and still gives a defined baseline if two different tuples
  // hash alike.
  for (std::size_t r = 0; r < n_rows; ++r) b_sum[st.id_of_row[r]] += beta[r];
  return score_keys(st, p, s, [&](std::size_t k, double n) { return b_sum[k] / n; });
}

// A single's full-data statistic per row: its CTR map at the row's key, p when absent.
std::vector<double> full_single_values(const CategoryValueMap& map,
                                       std::span<const std::int64_t> keys, double p) {
  std::vector<double> v(keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const auto it = map.find(keys[r]);
    v[r] = it == map.end() ? p : it->second;
  }
  return v;
}

// Pairs (every single-output task) and triples (binary only) of the kept singles:
// scored against their members' statistics, the best k_top of each encoded with
// the difference to their members' out-of-fold columns.
void fit_ctr_tuples(TarvoltModel& m, std::span<const double> x, std::span<const double> y,
                    std::size_t n_rows, std::size_t nf, double p, const CtrSettings& s,
                    const std::vector<std::uint64_t>& kept,
                    const std::vector<std::vector<double>>& full,
                    const std::vector<std::vector<double>>& oof, ChaCha12Rng& gen,
                    std::size_t arity, std::vector<std::vector<double>>& out) {
  // Positions index into kept, not into the raw features, and i < j < l lists each combination
  // once. For pairs the third slot is an unused 0. Four kept singles give 6 pairs and 4 triples.
  std::vector<std::array<std::size_t, 3>> positions;
  const std::size_t k = kept.size();
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      if (arity == 2) {
        positions.push_back({i, j, 0});
        continue;
      }
      for (std::size_t l = j + 1; l < k; ++l) positions.push_back({i, j, l});
    }
  const auto features_of = [&](const std::array<std::size_t, 3>& pos) {
    std::vector<std::uint64_t> f;
    for (std::size_t q = 0; q < arity; ++q) f.push_back(kept[pos[q]]);
    return f;
  };
  // Mean of the members' values per row, from full-data or out-of-fold columns.
  const auto member_mean = [&](const std::vector<std::vector<double>>& cols,
                               const std::array<std::size_t, 3>& pos, std::size_t r) {
    return arity == 2 ? (cols[pos[0]][r] + cols[pos[1]][r]) / 2.0
                      : (cols[pos[0]][r] + cols[pos[1]][r] + cols[pos[2]][r]) / 3.0;
  };
  std::vector<Candidate> cands;
  std::vector<double> beta(n_rows);
  // Only the index and score of a combination are retained, so one key column is held at a time;
  // the chosen ones have their keys built again below.
  for (std::size_t c = 0; c < positions.size(); ++c) {
    const std::vector<std::uint64_t> f = features_of(positions[c]);
    const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
    for (std::size_t r = 0; r < n_rows; ++r) beta[r] = member_mean(full, positions[c], r);
    const double score = score_tuple(keys, y, beta, n_rows, p, s);
    if (score > 0.0) cands.push_back({c, score});
  }
  for (const Candidate& c : select_top(std::move(cands), s.k_top)) {
    const std::array<std::size_t, 3>& pos = positions[c.index];
    const std::vector<std::uint64_t> f = features_of(pos);
    const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
    OrderedCtrEncoding e = fit_ordered_ctr_column(keys, y, n_rows, p, s.a, s.permutations, gen);
    std::vector<double> diff(n_rows);
    // The training difference subtracts the members' out-of-fold columns, although the scoring
    // above used full-data ones. Full-data values would bring the row's own target into the
    // column. This must run before e.ctr is moved away.
    for (std::size_t r = 0; r < n_rows; ++r) diff[r] = e.ctr[r] - member_mean(oof, pos, r);
    // The order value, count, difference is the one emit_tuple produces, so fitted and replayed
    // columns line up.
    out.push_back(std::move(e.ctr));
    out.push_back(std::move(e.count));
    out.push_back(std::move(diff));
    if (arity == 2) {
      // The features are stored in the order in which they were mixed into the keys, because the
      // replay rebuilds the keys from this entry.
      m.ordered_ctr_pair_features.push_back({f[0], f[1]});
      m.ordered_ctr_pair_maps.push_back(std::move(e.ctr_map));
      m.ordered_ctr_pair_count_maps.push_back(std::move(e.count_map));
    } else {
      m.ordered_ctr_triple_features.push_back({f[0], f[1], f[2]});
      m.ordered_ctr_triple_maps.push_back(std::move(e.ctr_map));
      m.ordered_ctr_triple_count_maps.push_back(std::move(e.count_map));
    }
  }
}

std::vector<std::uint64_t> categorical_features(const TarvoltModel& m, std::size_t n_features) {
  std::vector<std::uint64_t> f;
  // cat_features may be shorter than the matrix is wide; features beyond its end count as not
  // categorical.
  for (std::size_t i = 0; i < n_features && i < m.cat_features.size(); ++i)
    if (m.cat_features[i]) f.push_back(i);
  return f;
}

std::vector<std::vector<double>> fit_single_output(TarvoltModel& m, std::span<const double> x,
                                                   std::span<const double> y, std::size_t n_rows,
                                                   std::size_t nf, const CtrSettings& s) {
  double total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) total += y[r];
  // The caller has ruled out n_rows = 0. The prior is stored before selection, so it remains set
  // even when no feature is chosen.
  const double p = total / static_cast<double>(n_rows);
  m.ordered_ctr_prior = p;

  const std::vector<std::uint64_t> cats = categorical_features(m, nf);
  std::vector<Candidate> cands;
  for (std::size_t c = 0; c < cats.size(); ++c) {
    const std::uint64_t f[1] = {cats[c]};
    const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
    const double score = score_single(sum_by_key(keys, y.first(n_rows)), p, s);
    if (score > 0.0) cands.push_back({c, score});
  }
  const std::vector<Candidate> chosen = select_top(std::move(cands), s.k_top);
  // Pairs and triples are built from kept singles alone, so without a single there is nothing
  // further to encode.
  if (chosen.empty()) return {};

  ChaCha12Rng gen(m.seed ^ CTR_SEED_XOR);
  std::vector<std::vector<double>> out;
  std::vector<std::uint64_t> kept;
  std::vector<std::vector<double>> full, oof;
  for (const Candidate& c : chosen) {
    const std::uint64_t f[1] = {cats[c.index]};
    const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
    OrderedCtrEncoding e = fit_ordered_ctr_column(keys, y, n_rows, p, s.a, s.permutations, gen);
    // The per-row full-data values are read here because ctr_map moves into the model a few lines
    // below.
    full.push_back(full_single_values(e.ctr_map, keys, p));
    // This has to be a copy: the column itself goes to the output next, while the tuples still
    // need it for their differences.
    oof.push_back(e.ctr);
    out.push_back(std::move(e.ctr));
    out.push_back(std::move(e.count));
    m.ordered_ctr_priors.push_back(p);
    m.ordered_ctr_maps.push_back(std::move(e.ctr_map));
    m.ordered_ctr_count_maps.push_back(std::move(e.count_map));
    kept.push_back(f[0]);
  }
  m.ordered_ctr_features = kept;
  // Pairs come before triples, both for the column layout that the replay follows and because each
  // encoding advances the shared generator.
  fit_ctr_tuples(m, x, y, n_rows, nf, p, s, kept, full, oof, gen, 2, out);
  if (s.binary && kept.size() >= 3)
    fit_ctr_tuples(m, x, y, n_rows, nf, p, s, kept, full, oof, gen, 3, out);
  return out;
}

// Whether a label enters the class counts: finite, not negative, and within the
// tolerance of its class index (the trainer's truncation).
bool is_countable_label(double v) {
  // The finite and sign tests guard the conversion to a class. A label of 2.0000005 counts for
  // class 2, but 1.9999995 truncates to class 1, lies almost 1 away from it and is not counted.
  return std::isfinite(v) && v >= 0.0 &&
         std::fabs(v - static_cast<double>(label_to_class(v))) <= LABEL_TOLERANCE;
}

std::vector<std::vector<double>> fit_multiclass(TarvoltModel& m, std::span<const double> x,
                                                std::span<const double> y, std::size_t n_rows,
                                                std::size_t nf, const CtrSettings& s) {
  // Classes by the trainer's rule: the label truncated toward zero.
  std::optional<std::uint64_t> top;
  // No tolerance applies here, so a label of 4.5 still brings class 4 into being, even if no label
  // counts towards that class's frequency.
  for (double v : y)
    if (std::isfinite(v) && v >= 0.0) top = std::max(top.value_or(0), label_to_class(v));
  // If class 0 is the highest class there is nothing to tell apart, so no columns are made.
  if (!top || *top == 0) return {};
  TV_CHECK(*top < MAX_MULTICLASS_CLASSES, "ordered statistics: class count beyond the limit");
  const std::size_t n_classes = static_cast<std::size_t>(*top + 1);
  std::vector<double> class_count(n_classes, 0.0);
  double counted = 0.0;
  for (double v : y)
    if (is_countable_label(v)) {
      class_count[label_to_class(v)] += 1.0;
      counted += 1.0;
    }
  if (counted == 0.0) return {};
  std::vector<double> freq(n_classes);
  // A class without counted labels gets the lower clamp instead of 0, which keeps its logarithm
  // finite and its prior positive.
  for (std::size_t k = 0; k < n_classes; ++k) freq[k] = clamp_prob(class_count[k] / counted);
  m.ordered_ctr_prior = 1.0 / static_cast<double>(n_classes);

  const std::vector<std::uint64_t> cats = categorical_features(m, nf);
  std::vector<Candidate> cands;
  // Scoring needs exactly one label per row. With any other label count the candidate list stays
  // empty and nothing is encoded.
  if (y.size() == n_rows) {
    for (std::size_t c = 0; c < cats.size(); ++c) {
      const std::uint64_t f[1] = {cats[c]};
      const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
      KeyIdMap ids;
      std::vector<double> n_key, n_class;
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (!is_countable_label(y[r])) continue;
        const std::uint32_t id = ids.insert(keys[r]);
        // A first-seen key gets the next id, so both arrays grow by one entry or one row. n_class
        // is a flat matrix: the count of class cl under key id sits at id * n_classes + cl.
        if (id == n_key.size()) {
          n_key.push_back(0.0);
          n_class.resize(n_class.size() + n_classes, 0.0);
        }
        n_key[id] += 1.0;
        n_class[id * n_classes + label_to_class(y[r])] += 1.0;
      }
      if (n_key.size() < 2) continue;
      double score = 0.0, total = 0.0;
      for (std::size_t k = 0; k < n_key.size(); ++k) {
        if (n_key[k] < static_cast<double>(s.mc)) continue;
        for (std::size_t cl = 0; cl < n_classes; ++cl) {
          const double nc = n_class[k * n_classes + cl];
          if (!(nc > 0.0)) continue;
          const double pc = clamp_prob(freq[cl]);
          const double qc = clamp_prob((s.a * pc + nc) / (n_key[k] + s.a));
          // Each class present under the key adds its log-likelihood gain. With 8 of 10 rows in a
          // class of frequency 0.5 and a = 2, qc is 9 / 12 = 0.75 and the term is 8 * ln(1.5),
          // about 3.24.
          score += nc * (std::log(qc) - std::log(pc));
        }
        total += n_key[k];
      }
      if (!std::isfinite(score) || total < 2.0 * static_cast<double>(s.mc)) score = 0.0;
      if (score > 0.0) cands.push_back({c, score});
    }
  }
  const std::vector<Candidate> chosen = select_top(std::move(cands), s.k_top);
  if (chosen.empty()) return {};

  ChaCha12Rng gen(m.seed ^ CTR_SEED_XOR);
  std::vector<std::vector<double>> out;
  std::vector<double> onehot(n_rows);
  for (const Candidate& c : chosen) {
    const std::uint64_t f[1] = {cats[c.index]};
    const std::vector<std::int64_t> keys = feature_keys(x, n_rows, nf, f);
    // Each class gets its own one-vs-rest encoding, shuffles and model entry, so a feature appears
    // n_classes times in ordered_ctr_features. Two chosen features with three classes give 6
    // entries and 12 columns.
    for (std::size_t k = 0; k < n_classes; ++k) {
      // No tolerance here: a label of 2.4 is a row of class 2.
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double v = y[r];
        // A row with a negative or non-finite label is 0 for every class, but it still counts as a
        // row of its key.
        onehot[r] = std::isfinite(v) && v >= 0.0 && label_to_class(v) == k ? 1.0 : 0.0;
      }
      OrderedCtrEncoding e =
          fit_ordered_ctr_column(keys, onehot, n_rows, freq[k], s.a, s.permutations, gen);
      out.push_back(std::move(e.ctr));
      out.push_back(std::move(e.count));
      m.ordered_ctr_features.push_back(f[0]);
      m.ordered_ctr_priors.push_back(freq[k]);
      m.ordered_ctr_maps.push_back(std::move(e.ctr_map));
      m.ordered_ctr_count_maps.push_back(std::move(e.count_map));
    }
  }
  return out;
}

}  // namespace

// The fitting code appends to these lists, so a second fit without this reset would add its
// entries behind the old ones.
void clear_ordered_ctr_state(TarvoltModel& m) {
  m.ordered_ctr_features.clear();
  m.ordered_ctr_prior = 0.0;
  m.ordered_ctr_priors.clear();
  m.ordered_ctr_maps.clear();
  m.ordered_ctr_count_maps.clear();
  m.ordered_ctr_pair_features.clear();
  m.ordered_ctr_pair_maps.clear();
  m.ordered_ctr_pair_count_maps.clear();
  m.ordered_ctr_triple_features.clear();
  m.ordered_ctr_triple_maps.clear();
  m.ordered_ctr_triple_count_maps.clear();
}

KeySums sum_by_key(std::span<const std::int64_t> keys, std::span<const double> values) {
  const std::size_t n = std::min(keys.size(), values.size());
  KeySums st;
  // Nothing is skipped: the key of missing values is counted like any other, so NaN rows get a
  // statistic of their own.
  const KeyNumbering num = number_keys(keys, n, false);
  st.keys = num.keys;
  st.id_of_row = num.id_of_row;
  st.count.assign(num.size(), 0);
  st.sum.assign(num.size(), 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    ++st.count[num.id_of_row[r]];
    st.sum[num.id_of_row[r]] += values[r];
  }
  return st;
}

OrderedCtrEncoding fit_ordered_ctr_column(std::span<const std::int64_t> keys,
                                          std::span<const double> targets, std::size_t n,
                                          double prior, double a, std::uint64_t permutations,
                                          ChaCha12Rng& gen) {
  TV_CHECK(keys.size() >= n && targets.size() >= n, "ordered statistics: column shorter than n");
  const KeySums full = sum_by_key(keys.first(n), targets.first(n));
  // Five or more rows give five blocks, three give three. A single row gives two blocks, the first
  // of them empty, and since no rows lie outside its block it receives the prior and a count of 0.
  const std::size_t n_blocks = std::min<std::size_t>(std::max<std::size_t>(n, 2), 5);
  const std::uint64_t passes = std::max<std::uint64_t>(permutations, 1);
  OrderedCtrEncoding e;
  e.ctr.assign(n, 0.0);
  e.count.assign(n, 0.0);
  std::vector<std::size_t> order(n);
  std::vector<std::uint64_t> block_count(full.size(), 0);
  std::vector<double> block_sum(full.size(), 0.0);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    // Starting again from the identity makes each permutation depend only on the generator's
    // state, not on the previous order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n > 1) gen.shuffle(std::span<std::size_t>(order));
    for (std::size_t b = 0; b < n_blocks; ++b) {
      poll_cancel();
      // The integer bounds cover all positions without gaps or overlap. Seven rows in five blocks
      // are cut at 0, 1, 2, 4, 5 and 7.
      const std::size_t lo = b * n / n_blocks, hi = (b + 1) * n / n_blocks;
      // The block's totals must be complete before any of its rows is encoded, hence two separate
      // loops.
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t id = full.id_of_row[order[i]];
        ++block_count[id];
        block_sum[id] += targets[order[i]];
      }
      // A row's statistics leave out its own block, so never its own target.
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t r = order[i];
        const std::uint32_t id = full.id_of_row[r];
        const std::uint64_t n_out = full.count[id] - std::min(full.count[id], block_count[id]);
        const double s_out = full.sum[id] - block_sum[id];
        // A key with 4 rows and sum 3, of which one row with target 1 lies in this block, leaves 3
        // rows and sum 2. With a = 1 and prior 0.5 the value is 2.5 / 4 = 0.625. If no rows are
        // left outside, a > 0 avoids a division by zero and the prior results.
        e.ctr[r] += (s_out + a * prior) / (static_cast<double>(n_out) + a);
        e.count[r] += std::log(1.0 + static_cast<double>(n_out));
      }
      // Only the ids touched by this block are reset, which costs time by block size and not by
      // the number of distinct keys.
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t id = full.id_of_row[order[i]];
        block_count[id] = 0;
        block_sum[id] = 0.0;
      }
    }
  }
  if (passes > 1) {
    const double d = static_cast<double>(passes);
    for (std::size_t r = 0; r < n; ++r) {
      e.ctr[r] /= d;
      e.count[r] /= d;
    }
  }
  e.ctr_map.reserve(full.size());
  e.count_map.reserve(full.size());
  // These tables use all rows and serve the replay. A key with 4 rows and sum 3, a = 1 and prior
  // 0.5 is stored as 3.5 / 5 = 0.7.
  for (std::size_t k = 0; k < full.size(); ++k) {
    poll_cancel_at_row(k);
    const double cnt = static_cast<double>(full.count[k]);
    e.ctr_map.emplace(full.keys[k], (full.sum[k] + a * prior) / (cnt + a));
    e.count_map.emplace(full.keys[k], std::log(1.0 + cnt));
  }
  return e;
}

std::vector<std::vector<double>> fit_ordered_ctr(TarvoltModel& m, std::span<const double> x,
                                                 std::span<const double> y, std::size_t n_rows,
                                                 std::size_t n_features) {
  // Runs before the early return, so a model with the statistics switched off keeps no entries
  // from an earlier fit.
  clear_ordered_ctr_state(m);
  if (n_features == 0 || n_rows == 0 || !m.ordered_ctr || m.ordered_ctr_top_features == 0)
    return {};
  std::size_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, n_features, &cells) && x.size() >= cells,
           "ordered statistics: matrix shorter than rows x features");
  CtrSettings s;
  // A zero, negative or NaN setting becomes the tiny floor, so the weight is positive wherever it
  // stands in a denominator.
  s.a = floored(m.ordered_ctr_smooth, SMOOTH_FLOOR);
  s.mc = std::max<std::uint64_t>(m.ordered_ctr_min_count, 1);
  // Tuples have their own minimum of 5 rows per key on average: a min count of 3 gives mc = 3 but
  // pair_min = 5, while 20 sets both to 20.
  s.pair_min =
      static_cast<double>(std::max<std::uint64_t>(m.ordered_ctr_min_count, PAIR_MIN_ROWS_PER_KEY));
  s.permutations = std::max<std::uint64_t>(m.ordered_ctr_permutations, 1);
  s.k_top = m.ordered_ctr_top_features;
  s.binary = m.task.kind() == TaskKind::binary;
  // Multiclass branches off before the target length check, because fit_multiclass handles a
  // differing label count itself.
  if (m.task.kind() == TaskKind::multiclass) return fit_multiclass(m, x, y, n_rows, n_features, s);
  TV_CHECK(y.size() >= n_rows, "ordered statistics: fewer targets than rows");
  return fit_single_output(m, x, y, n_rows, n_features, s);
}

}  // namespace tarvolt
