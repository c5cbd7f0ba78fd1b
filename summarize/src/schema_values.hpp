// Small builders for the JSON Schema values the engine sends.
#pragma once

#include <initializer_list>
#include <string_view>

#include "tamsu/json/json.hpp"

namespace tamsu::summarize {

// A JSON array of texts, as a schema's `required` or `type` lists.
inline json::JsonValue text_list(std::initializer_list<std::string_view> texts) {
  json::JsonValue::List out;
  for (std::string_view text : texts) out.emplace_back(text);
  return out;
}

}  // namespace tamsu::summarize
