// save_model and load_model below the binding: the not-trained check, the document,
// the atomic write, the read, parse, version test and the checks of what was read.
#pragma once

#include <memory>
#include <string>

#include "model/model.hpp"

namespace tarvolt {

// Writes the model's file at `path`; the model is not changed. Throws RuntimeError
// "Model not trained yet. Call fit() before save_model()." (no file touched) and
// OSError "write model '{path}': {os text}"; a failed write leaves an existing file
// as it was.
void save_model_file(const TarvoltModel& model, const std::string& path);

// Reads a model file. Throws OSError "read model '{path}': {os text}", RuntimeError
// "deserialize model '{path}': {reader message} at line {} column {}" or, for a file
// that parses but breaks an index or length, "deserialize model '{path}': {fault}",
// and RuntimeError "unsupported model format version {} (expected 1)".
std::unique_ptr<TarvoltModel> load_model_file(const std::string& path);

}  // namespace tarvolt
