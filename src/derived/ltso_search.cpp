// The virtual-feature search: candidate columns scored in bounded batches, the
// permutation null, and greedy acceptance.
#include "derived/ltso_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "derived/ltso_scoring.hpp"
#include "platform/errors.hpp"
#include "platform/cancel.hpp"
#include "platform/parallel.hpp"
#include "train/training_validation.hpp"

namespace tarvolt {
namespace {

using VF = VirtualFeatureDef;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Candidates this correlated with an accepted feature add nothing new.
constexpr double COLLINEAR_CORRELATION = 0.985;
// Least evaluation correlation magnitude, whatever the training correlation.
constexpr double MIN_EVAL_CORRELATION = 0.01;
constexpr double VARIANCE_FLOOR = 1e-12;

// Working memory per candidate and row while it is scored: its column, the winsorising
// scratch, and the stump's sorted pairs with their radix buffer (training rows); the
// column and scratch (evaluation rows).
constexpr std::size_t TRAIN_BYTES_PER_ROW = 48;
constexpr std::size_t EVAL_BYTES_PER_ROW = 16;
// The batch may use as much memory as the input columns, and at least this much, so
// that small searches still score several candidates at once.
constexpr std::size_t MIN_BATCH_BUDGET = std::size_t{64} << 20;
constexpr std::size_t MAX_BATCH = 64;
// Most shuffles of the evaluation residual behind the null (a level of 1%).
constexpr std::size_t MAX_NULL_PERMUTATIONS = 99;

// Switches that count only as the exact text "1".
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::size_t column_set_bytes(std::span<const std::vector<double>> cols) {
  std::size_t b = 0;
  for (const auto& c : cols) b += c.size() * sizeof(double);
  return b;
}

// Candidates scored at once: their working memory stays within the size of the input
// columns (or MIN_BATCH_BUDGET), so the search's peak is a fixed multiple of the data.
std::size_t batch_size(const LtsoInputs& in) {
  const std::size_t n_train = in.columns.empty() ? 0 : in.columns[0].size();
  std::size_t n_eval = 0, budget = column_set_bytes(in.columns);
  if (in.eval_columns && !in.eval_columns->empty()) {
    n_eval = (*in.eval_columns)[0].size();
    budget += column_set_bytes(*in.eval_columns);
  }
  budget = std::max(budget, MIN_BATCH_BUDGET);
  const std::size_t per = std::max<std::size_t>(
      n_train * TRAIN_BYTES_PER_ROW + n_eval * EVAL_BYTES_PER_ROW, 1);
  return std::clamp<std::size_t>(budget / per, 1, MAX_BATCH);
}

// The buffers one candidate is scored with, reused from candidate to candidate (fresh
// large buffers for every candidate would map and fault in new pages each time).
struct CandidateWorkspace {
  std::vector<double> train, eval, scratch;
  PairScratch pairs;
};

// body(k, workspace) for every listed candidate, `workspaces.size()` at a time on the
// current pool, each candidate of a batch with a workspace of its own. Results go to
// per-candidate slots, so nothing depends on the thread count.
template <class F>
void for_each_batched(std::span<const std::size_t> ids, std::vector<CandidateWorkspace>& workspaces,
                      F&& body) {
  const std::size_t batch = workspaces.size();
  for (std::size_t b = 0; b < ids.size(); b += batch) {
    const std::size_t e = std::min(ids.size(), b + batch);
    par::parallel_for(e - b, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) body(ids[b + i], workspaces[i]);
    });
  }
}

double abs_correlation_or_zero(const std::vector<double>& col, std::span<const double> y) {
  if (col.size() < 2 || y.empty()) return 0.0;
  return std::fabs(ltso_correlation(col, y));
}

void centre_finite(std::vector<double>& y) {
  const FiniteMean m = finite_mean(y);
  if (m.count == 0) return;
  for (double& v : y)
    if (std::isfinite(v)) v -= m.mean;
}

// Removes from y its least-squares projection on x (rows where both are finite), then
// centres y again.
void residualise(std::vector<double>& y, const std::vector<double>& x) {
  const FiniteMean xm = finite_mean(x);
  if (xm.count < 2) return;
  const double mx = xm.mean;
  const std::size_t n = std::min(x.size(), y.size());
  double cov = 0.0, var = 0.0;
  for (std::size_t r = 0; r < n; ++r)
    if (std::isfinite(x[r]) && std::isfinite(y[r])) {
      cov += (x[r] - mx) * y[r];
      var += (x[r] - mx) * (x[r] - mx);
    }
  if (var <= VARIANCE_FLOOR) return;
  const double beta = cov / var;
  for (std::size_t r = 0; r < n; ++r)
    if (std::isfinite(x[r]) && std::isfinite(y[r])) y[r] -= beta * (x[r] - mx);
  centre_finite(y);
}

// What the first scoring pass learns of a candidate.
struct CandidateScore {
  double null_score = 0.0;               // |correlation| with the shuffled residual
  std::optional<double> null_eval_gain;  // honest: stump gain on the shuffled eval residual
  bool fails_honest_tests = false;
  double train_gain = 0.0;               // honest: the stump on the unshuffled inputs
  double eval_gain = NaN;
};

// The training null: the score at (n - 1) x clamp(1 - alpha / n, 0, 1) of the sorted
// shuffled scores (NaN last), the second largest for alpha 0.05 and n >= 2.
double null_quantile(std::vector<double> v, double alpha) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    if (std::isnan(a)) return false;
    return a < b;
  });
  const double n = static_cast<double>(v.size());
  const double q = std::fmin(std::fmax(1.0 - alpha / n, 0.0), 1.0);
  const auto at = static_cast<std::size_t>((n - 1.0) * q);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

bool ltso_winsorises(const VirtualFeatureDef& def) {
  switch (def.tag()) {
    case 1:   // Ratio
    case 4:   // HingePos
    case 5:   // HingeNeg
    case 6:   // GatedAbove
    case 7:   // GatedBelow
    case 9:   // CatDevBy
      return true;
    default:
      return false;
  }
}

void ltso_candidate_column_into(const VirtualFeatureDef& def,
                                std::span<const std::vector<double>> columns,
                                std::vector<double>& out, std::vector<double>& scratch) {
  eval_virtual_feature_column_into(def, columns, out);
  if (ltso_winsorises(def)) winsorize_in_place(out, scratch);
}

std::vector<double> ltso_candidate_column(const VirtualFeatureDef& def,
                                          std::span<const std::vector<double>> columns,
                                          std::vector<double>& scratch) {
  std::vector<double> col;
  ltso_candidate_column_into(def, columns, col, scratch);
  return col;
}

std::size_t ltso_null_permutations(double null_alpha) {
  if (!(null_alpha > 0.0)) return MAX_NULL_PERMUTATIONS;
  const double k = std::ceil(1.0 / null_alpha) - 1.0;
  return static_cast<std::size_t>(std::clamp(k, 1.0, static_cast<double>(MAX_NULL_PERMUTATIONS)));
}

void ltso_shuffle(std::vector<double>& v, std::uint64_t& x) {
  for (std::size_t i = v.size(); i-- > 1;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(v[i], v[x % (i + 1)]);
  }
}

std::vector<AcceptedVirtualFeature> ltso_search(const LtsoInputs& in, const LtsoSettings& s) {
  std::vector<AcceptedVirtualFeature> accepted;
  if (!s.enabled) return accepted;
  const bool honest = in.eval_columns.has_value() && in.eval_residual.has_value();
  const bool allow_no_eval = env_is_one("TARVOLT_LTSO_ALLOW_NO_EVAL");
  if (!honest && !allow_no_eval) return accepted;
  const bool debug = env_is_one("TARVOLT_LTSO_DEBUG");
  const bool walsh_only = ltso_env_flag(std::getenv("TARVOLT_LTSO_WALSH_ONLY"), false);
  TV_CHECK(!in.numeric.empty(), "virtual-feature search without numeric features");
  if (honest) {
    for (std::uint64_t f : in.numeric)
      TV_CHECK(f < in.eval_columns->size(), "numeric feature outside the evaluation columns");
    for (std::uint64_t f : in.categorical)
      TV_CHECK(f < in.eval_columns->size(), "categorical feature outside the evaluation columns");
  }

  const std::vector<VF> defs = generate_ltso_candidates(in, s, walsh_only).defs;
  const std::size_t n_cand = defs.size();
  if (n_cand == 0) return accepted;
  std::vector<CandidateWorkspace> workspaces(batch_size(in));
  std::vector<std::size_t> all(n_cand);
  for (std::size_t k = 0; k < n_cand; ++k) all[k] = k;

  // Step 7: the permutation null, and in honest mode each candidate's fixed scores.
  std::uint64_t state = LTSO_SHUFFLE_SEED;
  std::vector<double> permuted(in.residual.begin(), in.residual.end());
  ltso_shuffle(permuted, state);
  // One shuffle of the evaluation residual gives a null as likely to beat the best
  // real candidate as to lose to it when the target is noise; the largest gain over
  // ltso_null_permutations shuffles is beaten by chance only at the null's level.
  std::vector<std::vector<double>> permuted_eval;
  if (honest) {
    permuted_eval.resize(ltso_null_permutations(s.null_alpha));
    for (std::vector<double>& p : permuted_eval) {
      p.assign(in.eval_residual->begin(), in.eval_residual->end());
      ltso_shuffle(p, state);
    }
  }
  std::vector<CandidateScore> score(n_cand);
  for_each_batched(all, workspaces, [&](std::size_t k, CandidateWorkspace& w) {
    ltso_candidate_column_into(defs[k], in.columns, w.train, w.scratch);
    const std::vector<double>& train = w.train;
    CandidateScore& c = score[k];
    c.null_score = abs_correlation_or_zero(train, permuted);
    if (!honest) return;
    ltso_candidate_column_into(defs[k], *in.eval_columns, w.eval, w.scratch);
    const std::vector<double>& eval = w.eval;
    // The stump's training side is the same for both evaluation targets.
    const std::optional<VirtualStump> stump = fit_virtual_stump(train, in.residual, w.pairs);
    std::optional<double> gain;
    if (stump) {
      for (const std::vector<double>& p : permuted_eval) {
        const std::optional<double> g = stump_eval_gain(*stump, eval, p);
        if (g && !(c.null_eval_gain && *c.null_eval_gain >= *g)) c.null_eval_gain = g;
      }
      gain = stump_eval_gain(*stump, eval, *in.eval_residual);
    }
    const double r_tr = ltso_correlation(train, in.residual);
    const double r_ev = ltso_correlation(eval, *in.eval_residual);
    c.fails_honest_tests =
        r_tr * r_ev <= 0.0 ||
        std::fmax(s.eval_train_corr_ratio * std::fabs(r_tr), MIN_EVAL_CORRELATION) > std::fabs(r_ev) ||
        !gain || s.min_eval_gain > *gain;
    if (gain) {
      c.train_gain = stump->train_gain;
      c.eval_gain = *gain;
    }
  });
  std::vector<double> nulls(n_cand);
  for (std::size_t k = 0; k < n_cand; ++k) nulls[k] = score[k].null_score;
  const double train_null = null_quantile(std::move(nulls), s.null_alpha);
  double eval_null = 0.0;
  if (honest) {
    for (const CandidateScore& c : score)
      if (c.null_eval_gain && *c.null_eval_gain > eval_null) eval_null = *c.null_eval_gain;
    if (walsh_only) eval_null *= ltso_null_multiplier(std::getenv("TARVOLT_LTSO_WALSH_NULL_MULT"));
  }
  std::uint64_t limit = s.max_accept;
  if (walsh_only) {
    const std::uint64_t w =
        std::max<std::uint64_t>(ltso_env_count(std::getenv("TARVOLT_LTSO_WALSH_MAX_ACCEPT")).value_or(1), 1);
    limit = std::min(std::max<std::uint64_t>(s.max_accept, 1), w);
  }
  const double threshold = honest ? eval_null : train_null;
  const double bar = honest ? std::fmax(s.min_eval_gain, eval_null) : train_null;

  // Step 8: greedy acceptance, one feature per pass.
  std::vector<double> working(in.residual.begin(), in.residual.end());
  centre_finite(working);
  std::vector<bool> active(n_cand, true);
  std::uint64_t honest_rejected = 0;
  std::vector<double> pass_score(n_cand, 0.0);
  std::vector<std::uint8_t> collinear(n_cand, 0);
  while (accepted.size() < limit) {
    poll_cancel();
    // Honest tests first (they fail only in the first pass: nothing else changes).
    std::vector<std::size_t> visit;
    for (std::size_t k = 0; k < n_cand; ++k) {
      if (!active[k]) continue;
      if (honest && score[k].fails_honest_tests) {
        active[k] = false;
        ++honest_rejected;
        continue;
      }
      visit.push_back(k);
    }
    // Columns are needed only to score against the working residual and to test
    // collinearity with what was accepted.
    if (!honest || !accepted.empty()) {
      for_each_batched(visit, workspaces, [&](std::size_t k, CandidateWorkspace& w) {
        ltso_candidate_column_into(defs[k], in.columns, w.train, w.scratch);
        const std::vector<double>& train = w.train;
        pass_score[k] = honest ? score[k].eval_gain : abs_correlation_or_zero(train, working);
        collinear[k] = 0;
        for (const AcceptedVirtualFeature& a : accepted)
          if (std::fabs(ltso_correlation(train, a.train_column)) > COLLINEAR_CORRELATION) {
            collinear[k] = 1;
            break;
          }
      });
    } else {
      for (std::size_t k : visit) pass_score[k] = score[k].eval_gain;
    }
    double best = bar;
    std::optional<std::size_t> winner;
    for (std::size_t k : visit) {
      if (collinear[k]) {
        active[k] = false;
        continue;
      }
      if (pass_score[k] > best) {
        best = pass_score[k];
        winner = k;
      }
    }
    if (!winner) break;
    const std::size_t k = *winner;
    active[k] = false;
    std::vector<double> scratch;
    AcceptedVirtualFeature a{defs[k], ltso_candidate_column(defs[k], in.columns, scratch), best};
    if (debug) {
      const double tg = honest ? score[k].train_gain : best;
      const double eg = honest ? score[k].eval_gain : 0.0;
      write_stderr("[LTSO:accept] op=" + std::string(virtual_feature_op_name(defs[k].tag())) +
                   " score=" + format_loss(best) + " train_gain=" + format_loss(tg) +
                   " eval_gain=" + format_loss(eg) + "\n");
    }
    residualise(working, a.train_column);
    accepted.push_back(std::move(a));
  }

  if (debug)
    write_stderr("[LTSO:summary] candidates=" + std::to_string(n_cand) +
                 " accepted=" + std::to_string(accepted.size()) +
                 " honest_eval=" + (honest ? "true" : "false") +
                 " honest_rejected=" + std::to_string(honest_rejected) +
                 " threshold=" + format_loss(threshold) + "\n");
  return accepted;
}

}  // namespace tarvolt
