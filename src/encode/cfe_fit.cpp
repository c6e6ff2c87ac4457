// Fit of the categorical fold evidence: targets and folds, scoring and selection of
// singles, pairs, triples and quads, their out-of-fold columns and full tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "encode/cfe.hpp"
#include "encode/cfe_detail.hpp"
#include "encode/keys.hpp"
#include "model/model.hpp"
#include "objective/class_labels.hpp"
#include "platform/cancel.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/random.hpp"

namespace tarvolt {
namespace {

// Added to the model seed before the folds are drawn. The residual rounds add a different offset,
// so their folds come from a different seed.
constexpr std::uint64_t FOLD_SEED_OFFSET = 3326;
constexpr std::size_t MAX_SINGLES = 64;
constexpr std::size_t MAX_PAIR_BASE = 12;   // singles whose pairs are tried (66 pairs)
// Six singles give at most 20 triples and 15 quads to score.
constexpr std::size_t MAX_WIDE_BASE = 6;    // singles whose triples and quads are tried
constexpr double SCORE_DAMPING_EXPONENT = 0.539;

// Targets: the raw y, or for "multiclass" the class of each row by the trainer's
// truncation rule. Nothing when "multiclass" finds fewer than two classes.
std::optional<CfeTargets> cfe_targets(TaskKind task, std::span<const double> y, std::size_t n_rows) {
  CfeTargets t;
  if (task != TaskKind::multiclass) {
    TV_CHECK(y.size() >= n_rows, "fold evidence: fewer targets than rows");
    t.y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n_rows));
    return t;
  }
  std::optional<std::uint64_t> top;
  // The largest finite, non-negative label sets the class count, so labels 0, 2 and 1 give k = 3.
  // The scan covers all of y, even entries past n_rows.
  for (double v : y)
    if (std::isfinite(v) && v >= 0.0) top = std::max(top.value_or(0), label_to_class(v));
  // A highest class of 0 means a single class, which leaves nothing to tell apart; fit_cfe then
  // returns no columns.
  if (!top || *top == 0) return std::nullopt;
  TV_CHECK(*top < MAX_MULTICLASS_CLASSES, "fold evidence: class count beyond the limit");
  t.k = static_cast<std::size_t>(*top + 1);
  // Rows beyond the end of y keep NO_CLASS, since the loop below stops at the shorter of the two
  // lengths.
  t.cls.assign(n_rows, CfeTargets::NO_CLASS);
  for (std::size_t i = 0; i < std::min(n_rows, y.size()); ++i)
    t.cls[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(t.k - 1, label_to_class(y[i])));
  return t;
}

// Sort key of a score: a NaN score ranks after every other candidate.
double rank_of(double score) {
  // Comparing raw NaN scores would break the strict weak ordering that std::stable_sort requires.
  return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
}

struct Scored {
  std::vector<std::uint64_t> tuple;
  double score = 0.0;
};

// Scores the candidate tuples in parallel, keeping candidate order, and sorts them by
// descending score (stable: ties keep candidate order).
std::vector<Scored> score_and_sort(std::vector<std::vector<std::uint64_t>> candidates,
                                   std::span<const double> x, std::size_t n_rows,
                                   std::size_t n_cols, const CfeTargets& targets,
                                   std::span<const double> prior, double t) {
  // Each score lands at its candidate's index, so thread timing does not affect the order. The
  // candidates may be moved from only after this call, because the workers read them.
  const std::vector<double> scores = par::parallel_map<double>(candidates.size(), [&](std::size_t i) {
    const std::vector<std::int64_t> keys = hash_cfe_tuple_keys(x, n_rows, n_cols, candidates[i]);
    return score_cfe_tuple(keys, targets, prior, t);
  });
  std::vector<Scored> out(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out[i] = Scored{std::move(candidates[i]), scores[i]};
  std::stable_sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) {
    return rank_of(a.score) > rank_of(b.score);
  });
  return out;
}

// Appends to `tuples` the positive-scoring ones among the first `examine` entries.
void take_positive(const std::vector<Scored>& sorted, std::uint64_t examine,
                   std::vector<std::vector<std::uint64_t>>& tuples) {
  // `examine` limits how many entries are looked at, not how many are taken. As the list is sorted
  // by descending score, nothing past the first non-positive entry would qualify either.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(examine, sorted.size()));
  for (std::size_t i = 0; i < n; ++i)
    if (sorted[i].score > 0.0) tuples.push_back(sorted[i].tuple);
}

// Every ordered selection of `arity` entries of `base` at ascending positions, in
// lexicographic order of positions.
std::vector<std::vector<std::uint64_t>> combinations(std::span<const std::uint64_t> base,
                                                     std::size_t arity) {
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::size_t> pos(arity);
  const std::size_t n = base.size();
  // Leaving here when arity exceeds n also keeps n - arity below from wrapping around, as both are
  // unsigned.
  if (arity == 0 || arity > n) return out;
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  while (true) {
    std::vector<std::uint64_t>& c = out.emplace_back(arity);
    for (std::size_t q = 0; q < arity; ++q) c[q] = base[pos[q]];
    // Walks left past positions already at their largest value, n - arity + q - 1. With n = 4 and
    // arity 2, {0, 3} has its last position exhausted, so the first moves to 1 and the rest
    // restart right after it, giving {1, 2}. When no position can move, the enumeration ends.
    std::size_t q = arity;
    while (q > 0 && pos[q - 1] == n - arity + q - 1) --q;
    if (q == 0) break;
    ++pos[q - 1];
    for (std::size_t r = q; r < arity; ++r) pos[r] = pos[r - 1] + 1;
  }
  return out;
}

}  // namespace

// fit_cfe calls this before any of its early returns, so a fit that yields no columns leaves no
// tuples or tables from an earlier one.
void clear_cfe_state(TarvoltModel& m) {
  m.cfe_tuples.clear();
  m.cfe_tables.clear();
  m.cfe_prior.clear();
  m.cfe_n_out = 0;
}

std::vector<std::uint8_t> cfe_fold_ids(std::size_t n_rows, std::uint64_t folds,
                                       std::uint64_t seed, std::size_t& n_folds) {
  // The fold count is the request, limited to one fold per 8 rows and then held between 2 and 16.
  // A request of 10 gives 5 folds for 40 rows, and a request of 100 on 1000 rows gives 16. The
  // upper limit also lets fold ids fit in a byte.
  const std::uint64_t requested = std::max<std::uint64_t>(folds, 2);
  n_folds = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(requested, n_rows / 8), 2), 16));
  std::vector<std::size_t> order(n_rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (n_rows >= 2) {
    ChaCha12Rng gen(seed);
    gen.shuffle(std::span<std::size_t>(order));
  }
  std::vector<std::uint8_t> fold(n_rows);
  // Dealing the shuffled rows out in turn keeps fold sizes within one row of each other.
  for (std::size_t i = 0; i < n_rows; ++i) fold[order[i]] = static_cast<std::uint8_t>(i % n_folds);
  return fold;
}

double score_cfe_tuple(std::span<const std::int64_t> keys, const CfeTargets& targets,
                       std::span<const double> prior, double t) {
  const std::size_t n = keys.size();
  const std::size_t k = targets.k;
  TV_CHECK(prior.size() >= k, "fold evidence: prior shorter than the output count");
  // Rows without a usable key get the id SKIPPED and count toward neither the sums nor the number
  // of distinct keys.
  const KeyNumbering num = number_keys(keys, n, true);
  const std::size_t d = num.size();
  // With at most one distinct key the tuple cannot separate rows, so it scores 0 and fails the
  // positive-score test.
  if (d <= 1) return 0.0;
  std::vector<double> count(d, 0.0), sums(d * k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    poll_cancel_at_row(i);
    const std::uint32_t id = num.id_of_row[i];
    if (id == KeyNumbering::SKIPPED) continue;
    count[id] += 1.0;
    targets.add_row(i, &sums[id * k]);
  }
  double total = 0.0;
  for (std::size_t e = 0; e < d; ++e)
    for (std::size_t j = 0; j < k; ++j) {
      // The deviation is the key's target sum less what the prior predicts for its row count. With
      // prior 0.5, t = 10, and 10 rows summing to 8, it is 3 and adds 9 / 20 = 0.45. The weight t
      // holds down keys with few rows.
      const double dev = sums[e * k + j] - prior[j] * count[e];
      total += dev * dev / (t + count[e]);
    }
  // Tuples with many distinct keys collect more terms by chance, so the total is damped by key
  // count: 100 keys divide it by about 2.53. Since d is at least 2, the divisor is above 1.
  return total / std::pow(std::log(static_cast<double>(d)) + 1.0, SCORE_DAMPING_EXPONENT);
}

CfeTupleColumns fit_cfe_tuple_columns(std::span<const std::uint64_t> tuple,
                                      std::span<const double> x, std::size_t n_rows,
                                      std::size_t n_cols, const CfeTargets& targets,
                                      std::span<const double> prior, double t,
                                      std::span<const std::uint8_t> fold_ids,
                                      std::size_t n_folds, CfeMode mode, CfeWanted wanted) {
  const std::size_t k = targets.k;
  TV_CHECK(prior.size() >= k && fold_ids.size() >= n_rows, "fold evidence: short inputs");
  const std::vector<std::int64_t> keys = hash_cfe_tuple_keys(x, n_rows, n_cols, tuple);
  const KeyNumbering num = number_keys(keys, n_rows, true);
  const std::size_t d = num.size();
  // Per key: totals, and per fold its part, so a row's statistics are the totals minus
  // its own fold's part.
  std::vector<double> n_key(d, 0.0), n_fold(d * n_folds, 0.0);
  // Fold parts are laid out by key, then fold, then output. With 5 folds and 3 outputs, key 2 in
  // fold 1 starts at (2 * 5 + 1) * 3 = 33.
  std::vector<double> s_key(d * k, 0.0), s_fold(d * n_folds * k, 0.0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    poll_cancel_at_row(i);
    const std::uint32_t e = num.id_of_row[i];
    if (e == KeyNumbering::SKIPPED) continue;
    const std::size_t f = fold_ids[i];
    // A fold id that is too large would otherwise add to the next key's counters.
    TV_CHECK(f < n_folds, "fold evidence: fold id beyond the fold count");
    n_key[e] += 1.0;
    n_fold[e * n_folds + f] += 1.0;
    targets.add_row(i, &s_key[e * k]);
    targets.add_row(i, &s_fold[(e * n_folds + f) * k]);
  }
  const cfe_detail::EvidenceConsts c = cfe_detail::evidence_consts(t, tuple.size(), mode);
  CfeTupleColumns out = cfe_detail::zero_tuple_columns(tuple.size(), k, n_rows, wanted);
  std::vector<double> s(k);
  for (std::size_t i = 0; i < n_rows; ++i) {
    poll_cancel_at_row(i);
    const std::uint32_t e = num.id_of_row[i];
    if (e == KeyNumbering::SKIPPED) continue;
    const std::size_t ef = e * n_folds + fold_ids[i];
    // Taking out the whole fold keeps a row's own target out of its column. If a key has 12 rows
    // summing to 7, and 3 of them summing to 2 share the row's fold, the row sees 9 rows summing
    // to 5.
    for (std::size_t j = 0; j < k; ++j) s[j] = s_key[e * k + j] - s_fold[ef * k + j];
    // A key whose rows all lie in one fold leaves a count of 0, and so evidence 0, the same value
    // an unseen key gets at replay.
    cfe_detail::write_row_evidence(out, i, n_key[e] - n_fold[ef], s.data(), prior, c, wanted);
  }
  out.table.reserve(d);
  // The table keeps the totals over all folds, which encode_cfe_tuple_columns later looks up by
  // key.
  for (std::size_t e = 0; e < d; ++e) {
    poll_cancel_at_row(e);
    out.table.emplace(num.keys[e],
                      CfeEntry{n_key[e], std::vector<double>(s_key.begin() + e * k,
                                                             s_key.begin() + (e + 1) * k)});
  }
  return out;
}

std::vector<std::vector<double>> fit_cfe(TarvoltModel& m, std::span<const double> x,
                                         std::span<const double> y, std::size_t n_rows,
                                         std::size_t n_cols) {
  clear_cfe_state(m);
  if (n_rows < CFE_MIN_ROWS || !m.cat_fold_evidence || n_cols == 0) return {};
  std::vector<std::uint64_t> cats;
  // The flag list may be shorter than the matrix is wide; columns beyond it are treated as not
  // categorical.
  for (std::size_t f = 0; f < n_cols && f < m.cat_features.size(); ++f)
    if (m.cat_features[f]) cats.push_back(f);
  if (cats.empty()) return {};
  std::size_t cells = 0;
  // The overflow test must come first, because `cells` is only meaningful for the size comparison
  // when the product fits.
  TV_CHECK(!__builtin_mul_overflow(n_rows, n_cols, &cells) && x.size() >= cells,
           "fold evidence: matrix shorter than rows x columns");
  const std::optional<CfeTargets> targets = cfe_targets(m.task.kind(), y, n_rows);
  if (!targets) return {};
  const std::size_t k = targets->k;
  std::vector<double> prior(k, 0.0);
  // Summing the rows through add_row and dividing by n_rows gives the prior in the same units as
  // the per-key sums that are compared with it.
  for (std::size_t i = 0; i < n_rows; ++i) targets->add_row(i, prior.data());
  for (double& p : prior) p /= static_cast<double>(n_rows);
  const double t = cfe_prior_weight(m.cfe_smooth);
  const CfeMode mode = cfe_mode_of(m.task.kind());
  std::size_t n_folds = 0;
  const std::vector<std::uint8_t> folds =
      cfe_fold_ids(n_rows, m.cfe_folds, m.seed + FOLD_SEED_OFFSET, n_folds);

  // Singles: the positive ones in descending score order, at most 64.
  std::vector<std::vector<std::uint64_t>> singles;
  for (std::uint64_t f : cats) singles.push_back({f});
  std::vector<std::vector<std::uint64_t>> tuples;
  for (const Scored& s : score_and_sort(std::move(singles), x, n_rows, n_cols, *targets, prior, t))
    if (s.score > 0.0 && tuples.size() < MAX_SINGLES) tuples.push_back(s.tuple);
  // Wider tuples are built only from accepted singles, so without one there is nothing further to
  // try and the model stays cleared.
  if (tuples.empty()) return {};
  // Taken before pairs and wider tuples are appended to the same vector, since add_wider tests the
  // number of singles.
  const std::size_t n_singles = tuples.size();
  std::vector<std::uint64_t> base;
  for (std::size_t i = 0; i < std::min(n_singles, MAX_PAIR_BASE); ++i) base.push_back(tuples[i][0]);
  // A view into `base`, which must not grow from here on.
  const std::span<const std::uint64_t> wide_base(base.data(), std::min(base.size(), MAX_WIDE_BASE));
  // Wider tuples, each from the best singles, in the singles' ranking order.
  const auto add_wider = [&](std::span<const std::uint64_t> from, std::size_t arity,
                             std::uint64_t examine) {
    if (examine == 0 || n_singles < arity) return;
    take_positive(score_and_sort(combinations(from, arity), x, n_rows, n_cols, *targets, prior, t),
                  examine, tuples);
  };
  // The order of these calls fixes the order of the tuples, and with it the column order. Eight
  // singles give 28 candidate pairs, but triples and quads draw on the top six only. A limit of 0
  // skips that width without scoring.
  add_wider(base, 2, m.cfe_max_pairs);
  add_wider(wide_base, 3, m.cfe_max_triples);
  add_wider(wide_base, 4, m.cfe_max_quads);

  CfeLayout layout;
  layout.n_rows = n_rows;
  layout.k = k;
  layout.prior = prior;
  layout.mode = mode;
  layout.dual_prior = m.cfe_dual_prior;
  layout.counter = m.cfe_counter;
  layout.aggmax = m.cfe_aggmax;
  std::vector<CfeTupleColumns> results(tuples.size());
  try {
    par::parallel_for(tuples.size(), par::adaptive_chunk(tuples.size()), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        results[i] = fit_cfe_tuple_columns(tuples[i], x, n_rows, n_cols, *targets, prior, t, folds,
                                           n_folds, mode, cfe_wanted(layout));
    });
  } catch (const Cancelled&) {
    // The tables already built hold an entry per distinct key, each allocated apart.
    par::destroy_in_background(results);
    throw;
  }
  std::vector<CfeTable> tables;
  tables.reserve(results.size());
  // tables[i] has to belong to tuples[i], as the replay pairs a tuple with its table.
  for (CfeTupleColumns& r : results) tables.push_back(std::move(r.table));
  std::vector<std::vector<double>> columns = assemble_cfe_columns(results, layout);
  // The model is filled only after assembly has succeeded, so an exception before this point
  // leaves it in the cleared state.
  m.cfe_tuples = std::move(tuples);
  m.cfe_tables = std::move(tables);
  m.cfe_prior = std::move(prior);
  m.cfe_n_out = k;
  return columns;
}

}  // namespace tarvolt
