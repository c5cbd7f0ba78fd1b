// The read the phone-sync status files share: the whole file as one JSON
// object, or nothing for a file that is missing, unreadable or anything else.
#pragma once

#include <filesystem>
#include <optional>

#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync::detail {

inline std::optional<json::JsonValue::Object> read_status_object(
    const std::filesystem::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) return std::nullopt;
  auto value = json::parse_json(*text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  return std::move(*value->as_object());
}

}  // namespace tamsu::phone_sync::detail
