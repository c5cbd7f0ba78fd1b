/*
 * Reads and writes the small files that describe a vault in a profile folder, and seals, opens,
 * stages and renames the vault files themselves. Kind and owner are plain text lines:
 * write_vault_kind stores them, and read_vault_kind_lines feeds both read_vault_kind and
 * vault_trust. Sealed content passes through an envelope that is written as JSON and parsed back
 * before opening. A group of files is replaced in two phases, stage_vault_files and then
 * commit_vault_files, linked only by the sibling name that staged_sibling_path derives. No state
 * is kept here between calls; everything rests on the folder and the arguments.
 */
#include "tamsu/vault/vault_files.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "vault_internal.hpp"

namespace tamsu::vault {
namespace {

// Both write_vault_kind and vault_trust fall back to this name, so an owner written without a host
// name reads back with the same spelling.
constexpr std::string_view kUnknownMachine = "unknown-machine";

// Follows links, as the kind of a path the user may have redirected.
bool is_regular_path(const std::filesystem::path& path) {
  // A failed stat, as for a missing path or a dangling link, counts as not regular, so callers get
  // a plain false and no error.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns the text quoted and escaped. If the writer refuses it, an empty JSON string takes its
// place, which keeps the object built around it well formed.
std::string json_text(std::string_view text) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.write_string(text);
  auto out = std::move(w).finish();
  return out ? std::move(*out) : std::string("\"\"");
}

}  // namespace

bool is_regular_vault_file(const std::filesystem::path& path) { return is_regular_path(path); }

// Only the displayed text is carried over; the kind of the I/O error is not passed on, so callers
// cannot branch on it.
VaultError io_error(const syncsafe::IoError& error) { return VaultError::io(error.display()); }

// Kind, owner and staged siblings are all written through here, so a change to how bytes reach the
// disk affects all three.
std::expected<void, VaultError> write_profile_file(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   syncsafe::Sleeper& sleeper) {
  auto written = syncsafe::write_atomic_synced(path, syncsafe::as_bytes(bytes), sleeper);
  if (!written) return std::unexpected(io_error(written.error()));
  return {};
}

std::filesystem::path vault_file_path(const std::filesystem::path& profile) {
  return profile / kVaultFileName;
}

bool vault_exists(const std::filesystem::path& profile) {
  return is_regular_path(vault_file_path(profile));
}

// An unreadable or missing file gives an empty list, just like a file of blank lines. Trimming
// also drops a carriage return: "machine\r\nold-box" gives "machine" and "old-box". Since blank
// lines are skipped, index 0 is the first line with text, not the first line of the file.
std::vector<std::string> read_vault_kind_lines(const std::filesystem::path& profile) {
  std::vector<std::string> lines;
  auto text = syncsafe::read_to_string_retrying(profile / kVaultKindFileName);
  if (!text) return lines;
  for (std::string_view line : common::split_lines(*text)) {
    std::string_view trimmed = common::trim_white_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

// With no usable line the kind is "passphrase", so a profile that never stored a kind needs no
// special handling by callers.
std::string read_vault_kind(const std::filesystem::path& profile) {
  std::vector<std::string> lines = read_vault_kind_lines(profile);
  return lines.empty() ? std::string("passphrase") : std::move(lines.front());
}

// The order of writes matters. For "machine" the owner goes first, so the new kind never lands
// before its owner is written; for any other kind the owner is removed last. If a switch between
// the two stops in between, the leftover is an owner beside a kind that is not "machine", which
// vault_trust ignores. The kind itself is stored as given, without a check against known values.
std::expected<void, VaultError> write_vault_kind(const std::filesystem::path& profile,
                                                 std::string_view kind,
                                                 std::string_view host_name) {
  const bool machine = kind == "machine";
  if (machine) {
    std::string owner = fmt::format("{}\n", host_name.empty() ? kUnknownMachine : host_name);
    if (auto written = write_profile_file(profile / kVaultOwnerFileName, owner); !written) {
      return written;
    }
  }
  if (auto written = write_profile_file(profile / kVaultKindFileName, fmt::format("{}\n", kind));
      !written) {
    return written;
  }
  if (!machine) return remove_vault_owner(profile);
  return {};
}

std::expected<void, VaultError> remove_vault_owner(const std::filesystem::path& profile) {
  const std::filesystem::path owner = profile / kVaultOwnerFileName;
  // Having no owner file is success, so repeated calls are harmless and a passphrase profile that
  // never had an owner can be written again.
  if (!is_regular_path(owner)) return {};
  if (auto removed = syncsafe::remove_file_retrying(owner); !removed) {
    return std::unexpected(
        VaultError::config(fmt::format("remove vault owner: {}", removed.error().display())));
  }
  return {};
}

VaultStatus vault_status(const std::filesystem::path& profile, const VaultState& vault) {
  return VaultStatus{vault_exists(profile), vault.is_unlocked()};
}

std::string vault_status_json(const VaultStatus& status) {
  return fmt::format(R"({{"vault_exists":{},"unlocked":{}}})", status.vault_exists,
                     status.unlocked);
}

// An unlocked vault knows its own mode, and that wins over the file; the stored kind is consulted
// only while the vault is locked.
std::string vault_kind(const std::filesystem::path& profile, const VaultState& vault) {
  if (vault.is_unlocked()) return vault.is_machine_mode() ? "machine" : "passphrase";
  return read_vault_kind(profile);
}

// The owner matters only for the kind "machine"; otherwise trusted_on stays empty even if an owner
// file exists.
VaultTrust vault_trust(const std::filesystem::path& profile,
                       const std::optional<std::string>& host_name) {
  VaultTrust trust;
  std::vector<std::string> lines = read_vault_kind_lines(profile);
  trust.kind = lines.empty() ? std::string("passphrase") : lines.front();
  if (trust.kind == "machine") {
    if (auto owner = syncsafe::read_to_string_retrying(profile / kVaultOwnerFileName)) {
      std::string_view trimmed = common::trim_white_space(*owner);
      if (!trimmed.empty()) trust.trusted_on = std::string(trimmed);
    }
    // The older layout kept the owner as the second line of the kind file. It is used only when
    // the owner file is missing, unreadable or blank, so "machine\nold-box\n" alone gives
    // "old-box", while a filled owner file wins.
    if (!trust.trusted_on && lines.size() > 1) trust.trusted_on = lines[1];
  }
  trust.this_machine = host_name && !host_name->empty() ? *host_name : std::string(kUnknownMachine);
  return trust;
}

// A missing trusted_on becomes a bare null, not a quoted string, so readers can tell it from a
// machine with that name.
std::string vault_trust_json(const VaultTrust& trust) {
  return fmt::format(R"({{"kind":{},"trusted_on":{},"this_machine":{}}})", json_text(trust.kind),
                     trust.trusted_on ? json_text(*trust.trusted_on) : std::string("null"),
                     json_text(trust.this_machine));
}

// Every failure, whether in reading, parsing or opening, becomes nullopt, so the caller cannot
// tell a missing file from a wrong passphrase. Use open_passphrase_file where the reason has to be
// reported.
std::optional<sealfile::SecretBytes> open_passphrase_sealed_file(const std::filesystem::path& path,
                                                                 std::string_view passphrase) {
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::nullopt;
  auto envelope = sealfile::deserialize_envelope(syncsafe::as_text(*bytes));
  if (!envelope) return std::nullopt;
  auto opened = sealfile::open_with_passphrase(*envelope, passphrase);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The owner text only prefixes a sealing error, as in "vault: ..."; it does not enter the
// envelope.
std::expected<std::string, VaultError> seal_to_passphrase_json(std::span<const std::uint8_t> bytes,
                                                               std::string_view passphrase,
                                                               std::string_view owner) {
  auto envelope = sealfile::seal_with_passphrase(bytes, passphrase);
  if (!envelope) {
    return std::unexpected(VaultError::config(
        fmt::format("{}: {}", owner, sealfile::display_envelope_error(envelope.error()))));
  }
  auto text = serialize_vault_envelope(*envelope);
  if (!text) return std::unexpected(VaultError::config(text.error().to_string()));
  return std::move(*text);
}

// Takes the same steps as open_passphrase_sealed_file but keeps the reason: a read failure is an
// I/O error, while a parse or opening failure is a config error. Only the opening failure carries
// the owner prefix.
std::expected<sealfile::SecretBytes, VaultError> open_passphrase_file(
    const std::filesystem::path& path, std::string_view passphrase, std::string_view owner,
    syncsafe::Sleeper& sleeper) {
  auto bytes = syncsafe::read_retrying(path, sleeper);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  auto envelope = sealfile::deserialize_envelope(syncsafe::as_text(*bytes));
  if (!envelope) return std::unexpected(VaultError::config(envelope.error().text));
  auto opened = sealfile::open_with_passphrase(*envelope, passphrase);
  if (!opened) {
    return std::unexpected(VaultError::config(
        fmt::format("{}: {}", owner, sealfile::display_envelope_error(opened.error()))));
  }
  return std::move(*opened);
}

json::Result<std::string> serialize_vault_envelope(const sealfile::Envelope& envelope) {
  return json::write_json_pretty(envelope, sealfile::write_envelope);
}

// Both layouts use the same field writer and differ only in spacing. The non-compact branch shares
// serialize_vault_envelope with seal_to_passphrase_json, so the two produce the same text for the
// same envelope.
std::expected<std::string, VaultError> serialize_envelope(const sealfile::Envelope& envelope,
                                                          EnvelopeLayout layout) {
  auto text = layout == EnvelopeLayout::Compact
                  ? json::write_json_compact(envelope, sealfile::write_envelope)
                  : serialize_vault_envelope(envelope);
  if (!text) return std::unexpected(VaultError::config(text.error().to_string()));
  return std::move(*text);
}

// Appends to the whole name instead of replacing the extension: "keys.vault.json" becomes
// "keys.vault.json.next". The sibling stays in the same folder, so the later rename does not cross
// folders.
std::filesystem::path staged_sibling_path(const std::filesystem::path& path) {
  std::filesystem::path staged = path;
  staged += ".next";
  return staged;
}

// Live files are not touched here. The first failure ends the loop, and siblings already written
// stay on disk.
std::expected<void, VaultError> stage_vault_files(std::span<const StagedFile> files) {
  for (const auto& [path, bytes] : files) {
    if (auto written = write_profile_file(staged_sibling_path(path), bytes); !written) {
      return written;
    }
  }
  return {};
}

// Needs a successful stage_vault_files with the same paths; the bytes are not looked at again.
// Renames run in list order, and a failure returns at once, leaving earlier files replaced and
// later ones still staged.
std::expected<void, VaultError> commit_vault_files(std::span<const StagedFile> files) {
  std::vector<std::filesystem::path> folders;
  for (const auto& [path, bytes] : files) {
    (void)bytes;
    if (auto moved = syncsafe::rename_retrying(staged_sibling_path(path), path); !moved) {
      return std::unexpected(io_error(moved.error()));
    }
    std::filesystem::path folder = path.parent_path();
    // Each folder is kept once, so two files in one profile cost a single sync.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  // The renames live in the folders' entries.
  for (const std::filesystem::path& folder : folders) {
    // A bare file name has an empty parent path, which stands for the current folder and has to be
    // spelled "." to be opened.
    if (auto synced = syncsafe::sync_folder_retrying(folder.empty() ? "." : folder); !synced) {
      return std::unexpected(io_error(synced.error()));
    }
  }
  return {};
}

// The slug goes into the name unchanged, so it must already be usable as part of a file name:
// "my-box" gives "content.my-box.active".
std::string content_active_marker_name(std::string_view machine_slug) {
  return fmt::format("content.{}.active", machine_slug);
}

std::filesystem::path active_content_marker_path(const std::filesystem::path& profile,
                                                 std::string_view machine_slug) {
  return profile / content_active_marker_name(machine_slug);
}

std::filesystem::path words_pending_marker_path(const std::filesystem::path& profile,
                                                std::string_view machine_slug) {
  return profile / fmt::format("content.{}.words.pending", machine_slug);
}

}  // namespace tamsu::vault
