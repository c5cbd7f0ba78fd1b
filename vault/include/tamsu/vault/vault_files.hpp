// The vault's files in the profile folder and the quick questions about
// them: `keys.vault.json` (the sealed key set), `keys.vault.kind` (how the
// vault is opened) and `keys.vault.owner` (the computer a machine-mode vault
// trusts), the content-key markers, and the staged replace that rewrites
// several of them together. Every write is atomic and synced, mode 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/retry.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

std::filesystem::path vault_file_path(const std::filesystem::path& profile);
// keys.vault.json is a regular file (links followed).
bool vault_exists(const std::filesystem::path& profile);

// The lines of keys.vault.kind, trimmed, empty ones left out; none when
// the file cannot be read.
std::vector<std::string> read_vault_kind_lines(const std::filesystem::path& profile);
// The first line, else "passphrase".
std::string read_vault_kind(const std::filesystem::path& profile);
// "machine" also writes keys.vault.owner with the host name; any other
// kind removes it.
[[nodiscard]] std::expected<void, VaultError> write_vault_kind(const std::filesystem::path& profile,
                                                               std::string_view kind,
                                                               std::string_view host_name);
// Config "remove vault owner: {}" on failure; nothing to remove is fine.
[[nodiscard]] std::expected<void, VaultError> remove_vault_owner(
    const std::filesystem::path& profile);

struct VaultStatus {
  bool vault_exists = false;
  bool unlocked = false;
};
VaultStatus vault_status(const std::filesystem::path& profile, const VaultState& vault);
// {"vault_exists": …, "unlocked": …}.
std::string vault_status_json(const VaultStatus& status);

// The held passphrase's mode while unlocked, else the kind file's.
std::string vault_kind(const std::filesystem::path& profile, const VaultState& vault);

struct VaultTrust {
  std::string kind;
  std::optional<std::string> trusted_on;
  std::string this_machine;
};
// `host_name` none stands for "unknown-machine".
VaultTrust vault_trust(const std::filesystem::path& profile,
                       const std::optional<std::string>& host_name);
// {"kind": …, "trusted_on": … | null, "this_machine": …}.
std::string vault_trust_json(const VaultTrust& trust);

// Which profile file holds which envelope, and in which layout it is
// written. Files a phone stages hold multi-recipient envelopes and are only
// read.
enum class EnvelopeLayout : std::uint8_t { Indented, Compact, ReadOnly };
struct EnvelopeFileUse {
  // A file name, or its ending for a family of files ("…vault.json").
  std::string_view file;
  std::string_view record;
  EnvelopeLayout layout;
};
inline constexpr EnvelopeFileUse kEnvelopeFiles[] = {
    {"keys.vault.json", "Envelope", EnvelopeLayout::Indented},
    {"content.{id}.vault.json", "Envelope", EnvelopeLayout::Indented},
    {"content.{id}.words.vault.json", "Envelope", EnvelopeLayout::Indented},
    {"sync.{machine}.vault.json", "Envelope", EnvelopeLayout::Indented},
    {"events.json", "Envelope", EnvelopeLayout::Compact},
    {"phone inbox files, artifacts and profile records", "EnvelopeV2", EnvelopeLayout::ReadOnly},
};

// A passphrase envelope's text: indented (two spaces a level, one member a
// line, no line feed after the last brace) or compact.
[[nodiscard]] std::expected<std::string, VaultError> serialize_envelope(
    const sealfile::Envelope& envelope, EnvelopeLayout layout = EnvelopeLayout::Indented);

// The plaintext of a passphrase envelope file; none for any failure.
std::optional<sealfile::SecretBytes> open_passphrase_sealed_file(const std::filesystem::path& path,
                                                                 std::string_view passphrase);
// A new envelope over the bytes in the vault files' indented layout; Config
// "{owner}: {}" ("vault: {}") when the passphrase is refused.
[[nodiscard]] std::expected<std::string, VaultError> seal_to_passphrase_json(
    std::span<const std::uint8_t> bytes, std::string_view passphrase,
    std::string_view owner = "vault");
// The plaintext of a passphrase envelope file: Io when it cannot be read,
// Config with the JSON text when it is no envelope, Config "{owner}: {}"
// when the passphrase does not open it.
[[nodiscard]] std::expected<sealfile::SecretBytes, VaultError> open_passphrase_file(
    const std::filesystem::path& path, std::string_view passphrase, std::string_view owner,
    syncsafe::Sleeper& sleeper = syncsafe::system_sleeper());

// keys.vault.json → keys.vault.json.next.
std::filesystem::path staged_sibling_path(const std::filesystem::path& path);
using StagedFile = std::pair<std::filesystem::path, std::string>;
// Writes every entry's staged sibling, in order; the first failure stops.
[[nodiscard]] std::expected<void, VaultError> stage_vault_files(std::span<const StagedFile> files);
// Moves each staged sibling over its file, in order; the first failure
// stops.
[[nodiscard]] std::expected<void, VaultError> commit_vault_files(std::span<const StagedFile> files);

// "content.{slug}.active" and "content.{slug}.words.pending" in the profile.
std::string content_active_marker_name(std::string_view machine_slug);
std::filesystem::path active_content_marker_path(const std::filesystem::path& profile,
                                                 std::string_view machine_slug);
std::filesystem::path words_pending_marker_path(const std::filesystem::path& profile,
                                                std::string_view machine_slug);

}  // namespace tamsu::vault
