// What the vault's sources share and callers need not see.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/io_error.hpp"
#include "tamsu/syncsafe/retry.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

bool is_regular_vault_file(const std::filesystem::path& path);
// The I/O error's own text: profile paths stay out of what the user reads.
VaultError io_error(const syncsafe::IoError& error);
// Atomic, synced (file, then folder), mode 0600.
[[nodiscard]] std::expected<void, VaultError> write_profile_file(
    const std::filesystem::path& path, std::string_view bytes,
    syncsafe::Sleeper& sleeper = syncsafe::system_sleeper());
// Config "vault: key set v{} is newer than this build" for a set a newer
// program wrote: every writer of the vault file refuses it, so the members
// that program added are never lost.
[[nodiscard]] std::expected<void, VaultError> check_key_set_writable(std::uint32_t schema_version);
// The indented layout of the vault's envelope files.
[[nodiscard]] json::Result<std::string> serialize_vault_envelope(
    const sealfile::Envelope& envelope);

}  // namespace tamsu::vault
