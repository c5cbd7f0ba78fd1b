// `migrations.json`: the ids of the library migrations a profile has had
// applied, in the order they were recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

inline constexpr std::string_view kMigrationsFileName = "migrations.json";

struct MigrationsFile {
  std::vector<std::string> applied;
  bool operator==(const MigrationsFile&) const = default;
};

// An object (`applied` may be left out), or a list whose only element is
// the list of ids; an empty list reads as no ids.
[[nodiscard]] json::Result<MigrationsFile> deserialize_migrations_file(std::string_view bytes);
// "{", the `applied` list opened on the key's line, one id a line at four
// spaces, "}" last, no final line feed.
[[nodiscard]] json::Result<std::string> serialize_migrations_file(const MigrationsFile& file);

}  // namespace tamsu::records
