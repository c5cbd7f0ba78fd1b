// The profile's `migrations.json`: which migrations it has had applied.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/migrations/outcome.hpp"

namespace tamsu::migrations {

struct AppliedMigrations {
  std::vector<std::string> applied;
  // False when the file is there and cannot be read: nothing is known, so
  // nothing may be written over it.
  bool readable = true;
  // Why, when it is not.
  std::string error;

  bool contains(std::string_view id) const;
};

// A missing file is an empty list; one that does not decode is kept aside
// as "migrations.json.corrupt-{unix seconds}" ("-2", "-3", ... after it
// when that name is taken; `syncsafe::keep_aside`; a warning) and read as
// an empty list, the migrations being safe to run again.
AppliedMigrations read_applied_migrations(const std::filesystem::path& marker,
                                          const common::Clock& clock = common::real_clock());

// Appends the id under the one process-wide lock of the file, reading it
// again first by the same rules; a known id writes nothing. The file is
// written synced and atomically. Io when it could not be read or written.
[[nodiscard]] Outcome mark_migration_applied(const std::filesystem::path& marker,
                                             std::string_view id,
                                             const common::Clock& clock = common::real_clock());

}  // namespace tamsu::migrations
