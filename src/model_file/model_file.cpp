// save_model and load_model below the binding.
#include "model_file/model_file.hpp"

#include "io/file_io.hpp"
#include "io/json_reader.hpp"
#include "model_file/model_document.hpp"
#include "model_file/model_validation.hpp"
#include "platform/errors.hpp"
#include "platform/text_prefix.hpp"

namespace tarvolt {
namespace {

// Longer than the paths people type or generate; far shorter than model text.
constexpr std::size_t PATH_SHOWN_MAX = 512;

// The path as messages show it: whole unless it is very long (the text of a model
// passed where its path belongs), then a prefix and the length.
std::string shown_path(const std::string& path) {
  const std::string_view shown = text_prefix(path, PATH_SHOWN_MAX);
  if (shown.size() == path.size()) return path;
  return std::string(shown) + "... (" + std::to_string(path.size()) + " bytes)";
}

}  // namespace

void save_model_file(const TarvoltModel& model, const std::string& path) {
  if (!model.binned || model.trees.empty())
    throw RuntimeError("Model not trained yet. Call fit() before save_model().");
  const std::string document = saved_model_document(model);
  try {
    write_file_atomically(path, document);
  } catch (const FileError& e) {
    throw OSError("write model '" + shown_path(path) + "': " + e.what());
  }
}

std::unique_ptr<TarvoltModel> load_model_file(const std::string& path) {
  std::string text;
  try {
    text = read_whole_file(path);
  } catch (const FileError& e) {
    throw OSError("read model '" + shown_path(path) + "': " + e.what());
  }
  const auto deserialize_error = [&](const std::string& what) {
    return RuntimeError("deserialize model '" + shown_path(path) + "': " + what);
  };
  ModelSnapshot snapshot;
  try {
    snapshot = parse_model_document(text);
  } catch (const json::ParseError& e) {
    throw deserialize_error(json::error_with_position(text, e));
  }
  if (snapshot.format_version != MODEL_FORMAT_VERSION)
    throw RuntimeError("unsupported model format version " + std::to_string(snapshot.format_version) +
                       " (expected " + std::to_string(MODEL_FORMAT_VERSION) + ")");
  try {
    validate_loaded_model(snapshot.model);
  } catch (const ModelFileFault& e) {
    throw deserialize_error(e.what());
  }
  return std::make_unique<TarvoltModel>(std::move(snapshot.model));
}

}  // namespace tarvolt
