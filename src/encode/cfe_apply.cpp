// Replay of the categorical fold evidence on new rows from the stored full tables.
#include <algorithm>

#include "encode/cfe.hpp"
#include "encode/cfe_detail.hpp"
#include "model/model.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tarvolt {
namespace {

// Rebuilds the evidence columns for new rows from the tables kept in the model, with no targets
// needed. Tuples are encoded independently in parallel, then joined by the assembly the fit also
// uses, under a layout read back from the model's settings. cfe_column_count works out the
// resulting width without encoding, so it must change together with the assembly.
CfeLayout stored_layout(const TarvoltModel& m, std::size_t n_rows) {
  CfeLayout layout;
  layout.n_rows = n_rows;
  layout.k = static_cast<std::size_t>(m.cfe_n_out);
  layout.prior = m.cfe_prior;
  layout.mode = cfe_mode_of(m.task.kind());
  layout.dual_prior = m.cfe_dual_prior;
  layout.counter = m.cfe_counter;
  layout.aggmax = m.cfe_aggmax;
  return layout;
}

// Tuples that have a table.
std::size_t usable_tuples(const TarvoltModel& m) {
  // The shorter length keeps index i valid in both lists.
  return std::min(m.cfe_tables.size(), m.cfe_tuples.size());
}

}  // namespace

std::vector<std::vector<double>> apply_cfe(const TarvoltModel& m, std::span<const double> x,
                                           std::size_t n_rows, std::size_t n_cols) {
  if (m.cfe_tuples.empty() || n_rows == 0 || m.cfe_n_out == 0) return {};
  std::size_t cells = 0;
  TV_CHECK(!__builtin_mul_overflow(n_rows, n_cols, &cells) && x.size() >= cells,
           "fold evidence replay: rows shorter than n x width");
  const CfeLayout layout = stored_layout(m, n_rows);
  // Checked once before the parallel work, since encoding requires k prior values.
  TV_CHECK(m.cfe_prior.size() >= layout.k, "fold evidence replay: prior shorter than outputs");
  const double t = cfe_prior_weight(m.cfe_smooth);
  const CfeWanted wanted = cfe_wanted(layout);
  std::vector<CfeTupleColumns> results =
      par::parallel_map<CfeTupleColumns>(usable_tuples(m), [&](std::size_t i) {
        return encode_cfe_tuple_columns(m.cfe_tuples[i], m.cfe_tables[i], x, n_rows, n_cols,
                                        layout.k, m.cfe_prior, t, layout.mode, wanted);
      });
  return assemble_cfe_columns(results, layout);
}

std::size_t cfe_column_count(const TarvoltModel& m) {
  if (m.cfe_tuples.empty() || m.cfe_n_out == 0) return 0;
  const std::size_t aggmax = m.cfe_aggmax ? 1 : 0;
  // With several outputs there are no per-tuple columns, only aggregates of one column per output.
  if (m.cfe_n_out >= 2) return static_cast<std::size_t>(m.cfe_n_out) * (1 + aggmax);
  const std::size_t u = usable_tuples(m);
  std::size_t n_class[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < u; ++i) ++n_class[cfe_detail::order_class(m.cfe_tuples[i].size())];
  // Three tuples in two order classes, with all options on, give 3 * 3 + 1 = 10 here, and the loop
  // adds 2 * 2 for a total of 14.
  std::size_t n = u * (1 + (m.cfe_dual_prior ? 1 : 0) + (m.cfe_counter ? 1 : 0)) + 1;
  for (std::size_t o = 1; o <= 3; ++o) n += n_class[o] > 0 ? 1 + aggmax : 0;
  return n;
}

}  // namespace tarvolt
