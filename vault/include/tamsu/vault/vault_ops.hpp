// Filling and emptying the open vault: create, unlock, save after a change,
// close and reset. The lifecycle operations take the lifecycle lock as
// proof that no other of them runs; they never run the lifecycle steps
// (VaultHooks), which their callers run after them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/records/key_set.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

using LifecycleLock = VaultState::LifecycleLock;

// Makes an empty key set (schema 4), seals it under the passphrase into
// keys.vault.json and holds it open. Config "vault already exists" when the
// file is there; Config "vault: {}" when the passphrase is refused.
[[nodiscard]] std::expected<void, VaultError> create_vault(const LifecycleLock& lifecycle,
                                                           const std::filesystem::path& profile,
                                                           VaultState& vault,
                                                           std::string_view passphrase);

// Opens keys.vault.json and holds its set and the passphrase. On any
// failure the state stays as it was (an open vault keeps its old keys).
[[nodiscard]] std::expected<void, VaultError> unlock_vault(const LifecycleLock& lifecycle,
                                                           const std::filesystem::path& profile,
                                                           VaultState& vault,
                                                           std::string_view passphrase);

// One change of the held set: under the writer mutex the edit runs, a copy
// is sealed under the held passphrase and written; when the edit, the seal
// or the write fails, the set goes back to what it was before the edit.
// Locked when no set is held; Config "vault: key set v{} is newer than this
// build" for a set read from a newer program, which is never written.
using KeysEdit = std::function<std::expected<void, VaultError>(records::DecryptedKeys&)>;
[[nodiscard]] std::expected<void, VaultError> update_vault_keys(
    const std::filesystem::path& profile, VaultState& vault, const KeysEdit& edit);
// The same for an edit that may answer false, "unchanged": the set is left
// as it was and nothing is sealed or written. Whether the file was written.
using KeysChange = std::function<std::expected<bool, VaultError>(records::DecryptedKeys&)>;
[[nodiscard]] std::expected<bool, VaultError> change_vault_keys(
    const std::filesystem::path& profile, VaultState& vault, const KeysChange& edit);

template <class T, class Fn>
[[nodiscard]] std::expected<T, VaultError> update_vault_keys(const std::filesystem::path& profile,
                                                             VaultState& vault, Fn&& edit) {
  std::optional<T> result;
  auto done = update_vault_keys(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<void, VaultError> {
        auto value = edit(keys);
        if (!value) return std::unexpected(std::move(value.error()));
        result.emplace(std::move(*value));
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*result);
}

// The voiceprint commands' transaction: the same single writer.
template <class T, class Fn>
[[nodiscard]] std::expected<T, VaultError> update_voiceprint_store(
    const std::filesystem::path& profile, VaultState& vault, Fn&& edit) {
  return update_vault_keys<T>(profile, vault, std::forward<Fn>(edit));
}

// Seals the held set as it stands and writes it.
[[nodiscard]] std::expected<void, VaultError> save_vault_keys(const std::filesystem::path& profile,
                                                              VaultState& vault);

// Seals a set under a passphrase in the vault file's layout (indented
// envelope); the bytes to write.
[[nodiscard]] std::expected<std::string, VaultError> seal_key_set(
    const records::DecryptedKeys& keys, std::string_view passphrase);

// Forgets what the open vault gave the process: the key set, the
// passphrase, the held content keys and every cached session key but those
// of the folders the state's options keep (the active recording's), pinned
// ones included. Harmless when already closed.
void close_vault(const LifecycleLock& lifecycle, VaultState& vault);

// Closes the vault, then moves its files aside as dated backups
// ("keys.vault.json.reset-{unix s}", the same for the kind and owner
// files and for the files other subsystems named with add_reset_file);
// nothing is deleted. While the vault is open with a typed
// passphrase, `passphrase` must equal it: Config "wrong current passphrase"
// otherwise, and nothing changes. A file that cannot be moved is named in
// the error, and the others are still moved.
[[nodiscard]] std::expected<void, VaultError> reset_vault(
    const LifecycleLock& lifecycle, const std::filesystem::path& profile, VaultState& vault,
    std::optional<std::string_view> passphrase);

}  // namespace tamsu::vault
