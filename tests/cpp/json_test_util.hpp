// A value as the model file writes it, for tests that compare files byte for byte.
#pragma once

#include <string>

#include "io/json_writer.hpp"
#include "model_file/value_codec.hpp"

namespace tarvolt {

template <class T>
std::string value_text(const T& v) {
  std::string s;
  json::Writer w(s);
  write_value(w, v);
  w.flush();
  return s;
}

}  // namespace tarvolt
