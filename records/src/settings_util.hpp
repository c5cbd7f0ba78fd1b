// Member readers shared by the records' files.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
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

// Any number, rounded up to whole seconds and saturated into u64; a stored
// fraction comes from writers that kept sub-second lengths.
inline std::optional<std::uint64_t> read_whole_seconds(json::Reader& r) {
  return r.read_optional([&]() -> std::uint64_t {
    const double value = std::ceil(r.read_f64());
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
  });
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
