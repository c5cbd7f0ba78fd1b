// What a library migration answers: success, or a failure the runner logs
// and retries at the next unlock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tamsu::syncsafe {
class IoError;
}
namespace tamsu::vault {
struct VaultError;
}
namespace tamsu::library {
struct LibraryError;
}

namespace tamsu::migrations {

struct MigrationError {
  enum class Kind : std::uint8_t { Config, Io, VaultLocked };
  Kind kind = Kind::Config;
  std::string text;

  static MigrationError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static MigrationError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static MigrationError vault_locked() { return {Kind::VaultLocked, {}}; }
  static MigrationError from_io(const syncsafe::IoError& error);
  static MigrationError from_vault(const vault::VaultError& error);
  static MigrationError from_library(const library::LibraryError& error);

  // As the command layer shows its errors: "config: {}", "io: {}", "vault
  // is locked".
  std::string display() const;
  bool operator==(const MigrationError&) const = default;
};

using Outcome = std::expected<void, MigrationError>;

// Logs a pass that ended without being applied. A pass the vault's lock cut
// short did not fail: it goes on at the next unlock.
void log_not_applied(std::string_view id, const MigrationError& error);

}  // namespace tamsu::migrations
