#include "tamsu/vault/vault_ops.hpp"

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "vault_internal.hpp"

namespace tamsu::vault {
namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view bytes_text(const sealfile::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A reset never overwrites an earlier backup: two resets within one second
// get numbered names.
std::filesystem::path free_backup_path(const std::filesystem::path& file, std::uint64_t stamp) {
  std::filesystem::path candidate = file;
  candidate += fmt::format(".reset-{}", stamp);
  std::error_code ec;
  for (unsigned n = 1; std::filesystem::symlink_status(candidate, ec).type() !=
                       std::filesystem::file_type::not_found;
       ++n) {
    candidate = file;
    candidate += fmt::format(".reset-{}-{}", stamp, n);
  }
  return candidate;
}

// A reader's message cut before any quoted text: a value of the key set
// that did not read may be a key, and neither the user's error nor a log
// line shows it.
std::string_view before_quoted_text(std::string_view message) {
  message = message.substr(0, message.find('"'));
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  return message;
}

}  // namespace

std::expected<void, VaultError> check_key_set_writable(std::uint32_t schema_version) {
  if (schema_version <= records::kKeySetSchemaVersion) return {};
  return std::unexpected(VaultError::config(
      fmt::format("vault: key set v{} is newer than this build", schema_version)));
}

std::expected<std::string, VaultError> seal_key_set(const records::DecryptedKeys& keys,
                                                    std::string_view passphrase) {
  auto text = records::serialize_decrypted_keys(keys);
  if (!text) return std::unexpected(VaultError::config(text.error().to_string()));
  auto sealed = seal_to_passphrase_json(text_bytes(*text), passphrase);
  sealfile::wipe_string(*text);
  return sealed;
}

std::expected<void, VaultError> create_vault(const LifecycleLock& lifecycle,
                                             const std::filesystem::path& profile,
                                             VaultState& vault, std::string_view passphrase) {
  (void)lifecycle;
  const std::filesystem::path path = vault_file_path(profile);
  if (is_regular_vault_file(path))
    return std::unexpected(VaultError::config("vault already exists"));
  records::DecryptedKeys keys;
  auto sealed = seal_key_set(keys, passphrase);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto written = write_profile_file(path, *sealed, *vault.options().sleeper); !written) {
    return written;
  }

  auto writer = vault.lock_writer();
  VaultState::Slots slots = vault.slots(writer);
  slots.set_keys(std::move(keys));
  slots.set_passphrase(passphrase);
  return {};
}

std::expected<void, VaultError> unlock_vault(const LifecycleLock& lifecycle,
                                             const std::filesystem::path& profile,
                                             VaultState& vault, std::string_view passphrase) {
  (void)lifecycle;
  const std::filesystem::path path = vault_file_path(profile);
  if (!is_regular_vault_file(path)) {
    return std::unexpected(VaultError::config("vault does not exist; create one in Welcome"));
  }
  auto opened = open_passphrase_file(path, passphrase, "vault", *vault.options().sleeper);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto keys = records::deserialize_decrypted_keys(opened->span());
  // The plaintext goes (wiped) before anything else happens.
  *opened = sealfile::SecretBytes();
  if (!keys) {
    json::JsonError shown = keys.error();
    shown.message = std::string(before_quoted_text(shown.message));
    return std::unexpected(VaultError::config(fmt::format("vault payload: {}", shown.to_string())));
  }

  // A destination that does not read stays in the set as it came, not
  // listed; its message is cut before any quoted text, which may be a secret.
  for (std::size_t n = 0; n < keys->other_integrations.size(); ++n) {
    auto read = records::integration_from_value(keys->other_integrations[n]);
    if (read) continue;
    TAMSU_WARN("vault", "integration {} does not read: {}", n,
               before_quoted_text(read.error().message));
  }

  auto writer = vault.lock_writer();
  VaultState::Slots slots = vault.slots(writer);
  slots.set_keys(std::move(*keys));
  slots.set_passphrase(passphrase);
  return {};
}

std::expected<void, VaultError> update_vault_keys(const std::filesystem::path& profile,
                                                  VaultState& vault, const KeysEdit& edit) {
  auto changed = change_vault_keys(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<bool, VaultError> {
        auto edited = edit(keys);
        if (!edited) return std::unexpected(std::move(edited.error()));
        return true;
      });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::expected<bool, VaultError> change_vault_keys(const std::filesystem::path& profile,
                                                  VaultState& vault, const KeysChange& edit) {
  auto writer = vault.lock_writer();
  VaultState::Slots slots = vault.slots(writer);

  std::optional<records::DecryptedKeys> before;
  std::optional<records::DecryptedKeys> snapshot;
  std::expected<bool, VaultError> edited;
  const bool held = slots.with_keys([&](records::DecryptedKeys& keys) {
    before = keys.clone();
    edited = edit(keys);
    if (!edited || !*edited) {
      keys = std::move(*before);
      return;
    }
    snapshot = keys.clone();
  });
  if (!held) return std::unexpected(VaultError::locked());
  if (!edited || !*edited) return edited;

  // Only writers change the set and every writer holds `writer`, so the
  // set is still the edited one when a failure below puts `before` back.
  auto roll_back = [&](VaultError error) -> std::expected<bool, VaultError> {
    slots.with_keys([&](records::DecryptedKeys& keys) { keys = std::move(*before); });
    return std::unexpected(std::move(error));
  };

  if (auto writable = check_key_set_writable(snapshot->schema_version); !writable) {
    return roll_back(std::move(writable.error()));
  }
  std::optional<sealfile::SecretBytes> passphrase;
  slots.with_passphrase([&](std::string_view held_passphrase) {
    passphrase = sealfile::SecretBytes::copy_of(text_bytes(held_passphrase));
  });
  if (!passphrase) return roll_back(VaultError::config("vault passphrase not available"));

  // Sealing derives a key for a good part of a second; readers of the set
  // are not held up meanwhile, since only the writer mutex is held.
  auto sealed = seal_key_set(*snapshot, bytes_text(*passphrase));
  if (!sealed) return roll_back(std::move(sealed.error()));
  // A change whose renames failed past its marker still has its key file
  // waiting beside this one; finished later, it would replace what is
  // written now. It lands first, or nothing is written. (A content key's
  // set, which names no key file, is left to the one committing it.)
  const std::filesystem::path vault_file = vault_file_path(profile);
  if (auto finished = finish_set_naming(profile, vault_file); !finished) {
    return roll_back(io_error(finished.error()));
  }
  if (auto written = write_profile_file(vault_file, *sealed, *vault.options().sleeper); !written) {
    return roll_back(std::move(written.error()));
  }
  return true;
}

std::expected<void, VaultError> save_vault_keys(const std::filesystem::path& profile,
                                                VaultState& vault) {
  return update_vault_keys(
      profile, vault, [](records::DecryptedKeys&) { return std::expected<void, VaultError>{}; });
}

void close_vault(const LifecycleLock& lifecycle, VaultState& vault) {
  (void)lifecycle;
  {
    auto writer = vault.lock_writer();
    VaultState::Slots slots = vault.slots(writer);
    slots.set_keys(std::nullopt);
    slots.set_passphrase(std::nullopt);
  }
  std::vector<std::filesystem::path> keep;
  if (vault.options().keep_session_keys) keep = vault.options().keep_session_keys();
  vault.sealing().clear_sealing_keys(keep);
}

std::expected<void, VaultError> reset_vault(const LifecycleLock& lifecycle,
                                            const std::filesystem::path& profile, VaultState& vault,
                                            std::optional<std::string_view> passphrase) {
  // A vault opened with a typed passphrase is reset only by whoever knows
  // it; a locked one through "Forgot passphrase?", whose owner cannot.
  if (vault.is_unlocked() && !vault.is_machine_mode()) {
    if (!passphrase || !vault.passphrase_equals(*passphrase)) {
      return std::unexpected(VaultError::config("wrong current passphrase"));
    }
  }
  close_vault(lifecycle, vault);

  // A change whose renames failed left its set committed; finished after
  // this reset, it would put the old key set over a vault made afterwards.
  // It lands now, so the newest files are the ones moved aside; one that
  // cannot land is dropped (its staged files stay beside, unused).
  if (auto rolled = roll_forward_file_set(profile); !rolled) {
    TAMSU_WARN("vault", "reset: pending change dropped: {}", rolled.error().display());
    auto dropped =
        syncsafe::remove_file_retrying(profile / kCommitMarkerName, *vault.options().sleeper);
    if (!dropped && dropped.error().kind() != syncsafe::IoErrorKind::NotFound) {
      return std::unexpected(VaultError::config(
          fmt::format("vault reset incomplete; a pending change is still marked: {}",
                      dropped.error().display())));
    }
  }

  std::vector<VaultHooks::ResetFile> files = {
      {std::string(kVaultFileName), "remove vault"},
      {std::string(kVaultKindFileName), "remove vault kind"},
      {std::string(kVaultOwnerFileName), "remove vault owner"}};
  // Files of other subsystems sealed under the same passphrase take the
  // same stamp, so a person can tell which backups belong together.
  for (VaultHooks::ResetFile& other : vault.hooks().reset_files())
    files.push_back(std::move(other));
  const std::uint64_t stamp = common::unix_now_secs(*vault.options().clock);
  // The key set goes last, once the others' moves are on disk: while it is
  // there the vault is not reset, and the next reset moves what is left. A
  // reset cut short after it went would keep files sealed under the
  // forgotten passphrase beside the vault made next, which can never open
  // them (a sync identity then fails every passphrase change).
  std::vector<std::string> refused(files.size());
  std::expected<void, syncsafe::IoError> synced;
  for (std::size_t step = files.size(); step-- > 0;) {
    // Step 0 is the key set.
    const VaultHooks::ResetFile& file = files[step];
    const std::filesystem::path path = profile / file.name;
    if (step == 0) synced = syncsafe::sync_folder_retrying(profile, *vault.options().sleeper);
    if (!is_regular_vault_file(path)) continue;
    if (auto moved = syncsafe::rename_retrying(path, free_backup_path(path, stamp),
                                               *vault.options().sleeper);
        !moved) {
      refused[step] = fmt::format("{} ({}: {})", file.name, file.what, moved.error().display());
    }
  }
  std::string remaining;
  for (const std::string& why : refused) {
    if (why.empty()) continue;
    if (!remaining.empty()) remaining += "; ";
    remaining += why;
  }
  // Without this a power loss could bring the moved files back.
  if (synced) synced = syncsafe::sync_folder_retrying(profile, *vault.options().sleeper);
  if (!remaining.empty()) {
    return std::unexpected(
        VaultError::config(fmt::format("vault reset incomplete; still in place: {}", remaining)));
  }
  if (!synced) return std::unexpected(io_error(synced.error()));
  return {};
}

}  // namespace tamsu::vault
