// A record written whole as a plain text, for records the writer has
// nothing to refuse in: only a path member can fail a document, and these
// hold none.
#pragma once

#include <string>
#include <utility>

#include "tamsu/json/json.hpp"

namespace tamsu::json {

template <class T, class Fn>
[[nodiscard]] std::string write_json_text(const T& record, Fn&& write, Layout layout) {
  auto bytes = write_json(record, write, WriterOptions{layout, false});
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace tamsu::json
