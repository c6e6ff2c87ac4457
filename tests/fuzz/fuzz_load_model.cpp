// libFuzzer target over what load_model does with a file's bytes: the reader, the
// version test and the checks of what was read. An input either fails with a reader
// message or a check, or gives a model that predicts, reports and saves again; a crash,
// a sanitizer report, an internal failure of a checked model or a saved document that
// does not read back is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/json_reader.hpp"
#include "model_file/model_document.hpp"
#include "model_file/model_validation.hpp"
#include "platform/errors.hpp"
#include "predict/model_reports.hpp"
#include "predict/predict.hpp"
#include "predict/predict_variants.hpp"

namespace {

using namespace tarvolt;

// Rows wider than this are not worth predicting in a fuzz run.
constexpr std::uint64_t MAX_WIDTH = 512;
constexpr std::uint64_t N_ROWS = 4;

std::vector<double> probe_rows(std::uint64_t width) {
  static constexpr double VALUES[] = {0.0, -1.5, 2.0, 1e9, -3.0, 0.25, 7.0, 1.0};
  std::vector<double> x(N_ROWS * width);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = i % 11 == 3 ? std::numeric_limits<double>::quiet_NaN() : VALUES[i % 8];
  return x;
}

// User-facing refusals are fine; an internal failure of a model that passed the load
// checks means a check is missing.
template <class F>
void expect_no_internal_failure(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    std::fprintf(stderr, "internal failure: %s\n", e.what());
    std::abort();
  } catch (const ValueError&) {
  } catch (const RuntimeError&) {
  }
}

void exercise(const TarvoltModel& m) {
  (void)tree_info(m);
  (void)split_op_counts(m);
  (void)lookup_op_counts(m);
  (void)feature_split_counts(m);
  if (!m.binned) return;
  const std::uint64_t width = fitted_input_width(m).value_or(m.binned->n_features);
  if (width > MAX_WIDTH) return;
  const std::vector<double> x = probe_rows(width);
  expect_no_internal_failure([&] { (void)predict_core(m, x, N_ROWS, width, std::nullopt); });
  expect_no_internal_failure([&] {
    check_raw_predict_call(m, width, "predict_pruned");
    (void)predict_pruned(m, x, N_ROWS, width, 0.5);
  });
  expect_no_internal_failure([&] {
    check_leaf_indices_call(m, width);
    (void)leaf_indices(m, x, N_ROWS, width);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ModelSnapshot snapshot;
  try {
    snapshot = parse_model_document(text);
  } catch (const json::ParseError& e) {
    (void)json::error_with_position(text, e);
    return 0;
  }
  if (snapshot.format_version != MODEL_FORMAT_VERSION) return 0;
  try {
    validate_loaded_model(snapshot.model);
  } catch (const ModelFileFault&) {
    return 0;
  }
  exercise(snapshot.model);
  // Whatever loads must save to a document that loads and passes the checks again.
  const std::string saved = saved_model_document(snapshot.model);
  try {
    validate_loaded_model(parse_model_document(saved).model);
  } catch (...) {
    std::abort();
  }
  return 0;
}
