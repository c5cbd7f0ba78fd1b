#include "tamsu/migrations/record.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/migrations_file.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";

// Every writer of every profile's migrations.json in the process: the
// runner and each pass's thread append under it, so no id is lost.
std::mutex& marker_lock() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool AppliedMigrations::contains(std::string_view id) const {
  return std::ranges::find(applied, id) != applied.end();
}

AppliedMigrations read_applied_migrations(const fs::path& marker, const common::Clock& clock) {
  AppliedMigrations out;
  auto bytes = syncsafe::read_retrying(marker);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return out;
    out.readable = false;
    out.error = bytes.error().display();
    return out;
  }
  auto file = records::deserialize_migrations_file(syncsafe::as_text(*bytes));
  if (file) {
    out.applied = std::move(file->applied);
    return out;
  }
  // The list cannot be told, but the bodies are safe to run again: the
  // file is kept for whoever wants to look, and the record starts afresh.
  // An earlier damaged copy set aside in the same second is not replaced.
  auto aside =
      syncsafe::keep_aside(marker, static_cast<std::int64_t>(common::unix_now_secs(clock)), *bytes);
  if (!aside) {
    TAMSU_WARN(kTarget, "migrations: {} does not decode ({}) and was not kept aside: {}",
               marker.string(), file.error().to_string(), aside.error().display());
    out.readable = false;
    out.error = aside.error().display();
    return out;
  }
  TAMSU_WARN(kTarget, "migrations: {} does not decode ({}); kept aside as {}", marker.string(),
             file.error().to_string(), aside->filename().string());
  return out;
}

Outcome mark_migration_applied(const fs::path& marker, std::string_view id,
                               const common::Clock& clock) {
  std::lock_guard lock(marker_lock());
  AppliedMigrations current = read_applied_migrations(marker, clock);
  if (!current.readable)
    return std::unexpected(
        MigrationError::io(fmt::format("read {}: {}", marker.string(), current.error)));
  // A known id is not written again: a profile that a file-sync tool keeps
  // would gain a conflict copy at every unlock.
  if (current.contains(id)) return {};
  current.applied.emplace_back(id);
  auto bytes = records::serialize_migrations_file({std::move(current.applied)});
  if (!bytes) return std::unexpected(MigrationError::config(bytes.error().to_string()));
  if (auto written = syncsafe::write_atomic_synced(marker, syncsafe::as_bytes(*bytes)); !written)
    return std::unexpected(MigrationError::from_io(written.error()));
  return {};
}

}  // namespace tamsu::migrations
