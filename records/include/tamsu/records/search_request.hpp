// `search_sessions`' `req`: a query and the filters of the library search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// Every member may be absent or null (no restriction).
struct SearchRequest {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::vector<std::string>> contact_ids;
  // Inclusive bounds on the session's creation time, Unix seconds.
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  bool operator==(const SearchRequest&) const = default;
};

// An object (unknown keys ignored, a repeated key refused) or the list of
// the five values in declaration order.
[[nodiscard]] json::Result<SearchRequest> search_request_from_value(const json::JsonValue& value);

}  // namespace tamsu::records
