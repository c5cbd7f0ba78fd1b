/*
 * Sorts errors of the file, vault and library layers into the kinds a migration can report, words
 * them for the log and logs a migration that was not applied. The kind a converter picks matters
 * later: a locked vault is logged as a pause, the other kinds as failures.
 */
#include "tamsu/migrations/outcome.hpp"

#include <fmt/format.h>

#include "tamsu/library/library.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/io_error.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::migrations {

MigrationError MigrationError::from_io(const syncsafe::IoError& error) {
  return io(error.display());
}

MigrationError MigrationError::from_vault(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return vault_locked();
    case vault::VaultErrorKind::Io:
      return io(error.text);
    case vault::VaultErrorKind::Config:
      break;
  }
  return config(error.text);
}

MigrationError MigrationError::from_library(const library::LibraryError& error) {
  switch (error.kind) {
    case library::LibraryError::Kind::VaultLocked:
      return vault_locked();
    case library::LibraryError::Kind::Io:
      return io(error.text);
    // Library kinds other than the two above become config errors: their text is kept, their own
    // kind is lost.
    default:
      break;
  }
  return config(error.text);
}

std::string MigrationError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io: {}", text);
    case Kind::VaultLocked:
      return "vault is locked";
    case Kind::Config:
      break;
  }
  return fmt::format("config: {}", text);
}

void log_not_applied(std::string_view id, const MigrationError& error) {
  constexpr std::string_view kTarget = "migrations";
  if (error.kind == MigrationError::Kind::VaultLocked) {
    // The lock is an expected state, so it is logged at info level and without error text.
    TAMSU_INFO(kTarget, "migration {}: stopped by the vault's lock (goes on at the next unlock)",
               id);
    return;
  }
  TAMSU_WARN(kTarget, "migration {}: failed (will retry next unlock): {}", id, error.display());
}

}  // namespace tamsu::migrations
