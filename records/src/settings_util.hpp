// Member readers shared by the records' files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

inline std::optional<std::string> read_optional_text(json::Reader& r) {
  return r.read_optional([&] { return r.read_string(); });
}

inline std::optional<bool> read_optional_bool(json::Reader& r) {
  return r.read_optional([&] { return r.read_bool(); });
}

inline std::optional<std::vector<std::int64_t>> read_optional_i64_list(json::Reader& r) {
  return r.read_optional([&] {
    std::vector<std::int64_t> items;
    r.read_list([&] { items.push_back(r.read_i64()); });
    return items;
  });
}

// Patches refuse what they do not know rather than drop it unseen: the
// reader's message for the first member (in key order) of an object that is
// none of `fields`.
inline std::optional<std::string> first_unknown_member(const json::JsonValue& value,
                                                       std::span<const json::Field> fields) {
  const json::JsonValue::Object* object = value.as_object();
  if (object == nullptr) return std::nullopt;
  for (const auto& [key, member] : *object) {
    bool known = false;
    for (const json::Field& field : fields) known = known || field.name == key;
    if (!known) return json::Reader::unknown_field_message(key, fields);
  }
  return std::nullopt;
}

}  // namespace tamsu::records
