// The model document `{"format_version":1,"model":{...}}`: its writer and reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace tarvolt {

// The only version written and accepted.
inline constexpr std::uint32_t MODEL_FORMAT_VERSION = 1;

// The saved document: a version and the whole model record.
struct ModelSnapshot {
  std::uint32_t format_version = 0;
  TarvoltModel model;
};

// Appends the model object: all 230 keys in declaration order, nested records as
// objects, no whitespace.
void write_model_json(const TarvoltModel& model, std::string& out);

// The document save_model writes: the version and the model without its training
// rows (`tree_in_sample` and the per-row keys of `binned` empty, `n_rows` 0). The
// model itself is not touched.
std::string saved_model_document(const TarvoltModel& model);

// Parses a whole document text (either form, only whitespace after it). Throws
// json::ParseError; checks nothing beyond the shape and kinds of the values.
ModelSnapshot parse_model_document(std::string_view text);

}  // namespace tarvolt
