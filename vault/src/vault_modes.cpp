#include "tamsu/vault/vault_modes.hpp"

#include <fmt/format.h>

#include "content_key_files.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::vault {

namespace fs = std::filesystem;
using sealfile::SecretBytes;
using namespace detail;

namespace {

constexpr std::string_view kTarget = "vault::modes";

ContentKeys& keys_of(const ModeContext& context) {
  return context.keys != nullptr ? *context.keys : content_keys();
}

ContentKeyPlace place_of(const ModeContext& context) {
  return {context.profile_dir, context.machine_slug};
}

std::vector<std::uint8_t> bytes_copy_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::expected<void, VaultError> check_new_passphrase(std::string_view passphrase, bool trimmed) {
  const std::string_view tested = trimmed ? common::trim_white_space(passphrase) : passphrase;
  if (tested.empty())
    return std::unexpected(VaultError::config("new passphrase must not be empty"));
  if (passphrase.starts_with(kMachinePrefix)) {
    return std::unexpected(VaultError::config(fmt::format(
        "a passphrase cannot begin with \"{}\", which marks machine mode; choose a different one",
        kMachinePrefix)));
  }
  return {};
}

// What the re-seal writes besides the key file: the content keys' copies,
// and for a mode switch the kind files.
struct Reseal {
  std::string_view old_passphrase;
  std::string_view target;
  // The key set's plaintext (JSON) to seal under the target.
  std::span<const std::uint8_t> key_set;
  // "machine", "passphrase", or none to leave the kind files alone.
  std::optional<std::string_view> kind;
};

// Why machine mode could not be entered: a missing id or configuration
// folder is the user's to mend, a secret that cannot be read or written the
// disk's.
VaultError entering_machine_mode_failed(const MachinePassphraseError& error,
                                        std::string_view what) {
  switch (error.fault) {
    case MachinePassphraseFault::NoMachineId:
      return VaultError::config(fmt::format("machine ID unavailable; cannot {}", what));
    case MachinePassphraseFault::NoConfigFolder:
      return VaultError::config(describe(error));
    case MachinePassphraseFault::NoSecret:
    case MachinePassphraseFault::SecretUnreadable:
      break;
  }
  return VaultError::io(describe(error));
}

// The held set as the JSON to seal, refused when a newer program wrote it.
std::expected<SecretBytes, VaultError> held_key_set_json(const VaultState& vault) {
  auto key_set = vault.read_keys(
      [](const records::DecryptedKeys& keys) -> std::expected<SecretBytes, VaultError> {
        if (auto writable = check_key_set_writable(keys.schema_version); !writable) {
          return std::unexpected(writable.error());
        }
        auto text = records::serialize_decrypted_keys(keys);
        if (!text) return std::unexpected(VaultError::config(text.error().message));
        SecretBytes bytes = SecretBytes::copy_of(syncsafe::as_bytes(*text));
        sealfile::wipe_string(*text);
        return bytes;
      });
  if (!key_set) return std::unexpected(key_set.error());
  return std::move(*key_set);
}

std::expected<void, VaultError> commit_reseal(const ModeContext& context, const Reseal& reseal) {
  auto sealed = seal_to_passphrase_json(reseal.key_set, reseal.target);
  if (!sealed) return std::unexpected(sealed.error());
  auto content = keys_of(context).reseal_content_key_files(place_of(context), reseal.old_passphrase,
                                                           reseal.target);
  if (!content) return std::unexpected(content.error());

  std::vector<SetFile> set = std::move(*content);
  if (context.reseal_other_files) {
    auto others = context.reseal_other_files(reseal.old_passphrase, reseal.target);
    if (!others) return std::unexpected(others.error());
    for (SetFile& file : *others) set.push_back(std::move(file));
  }
  set.push_back({vault_file_path(context.profile_dir), bytes_copy_of(*sealed)});
  if (reseal.kind) {
    set.push_back({context.profile_dir / kVaultKindFileName,
                   bytes_copy_of(fmt::format("{}\n", *reseal.kind))});
    const fs::path owner = context.profile_dir / kVaultOwnerFileName;
    if (*reseal.kind == "machine") {
      set.push_back({owner, bytes_copy_of(fmt::format("{}\n", context.machine_name))});
    } else {
      set.push_back({owner, std::nullopt});
    }
  }
  auto committed = commit_file_set(context.profile_dir, set);
  if (committed) return {};
  if (!file_set_pending(context.profile_dir)) return std::unexpected(io_error(committed.error()));
  // Past its mark the set is the vault's new state whatever failed after
  // it: the user must hear that the new secret is the one now. The cause
  // goes to the log; in the error a known cause ("Permission denied") would
  // have the window show its own sentence in place of this one.
  TAMSU_WARN(kTarget, "vault: change marked, its files not all in place: {}",
             committed.error().display_with_path());
  return std::unexpected(VaultError::io(fmt::format(
      "{}, but not every vault file could be put in place yet; they are put in place the next "
      "time the vault is unlocked or Tamsu starts{}",
      reseal.kind == "machine" ? "Machine mode is set" : "The new passphrase is set",
      reseal.kind == "machine" ? "" : ". Use the new passphrase from now on")));
}

}  // namespace

void finish_interrupted_change(const fs::path& profile_dir) {
  auto rolled = roll_forward_file_set(profile_dir);
  if (!rolled) {
    TAMSU_WARN(kTarget, "vault: interrupted change not finished: {}", rolled.error().display());
  } else if (*rolled) {
    TAMSU_INFO(kTarget, "vault: finished a change a restart interrupted");
  }
}

std::expected<void, VaultError> init_vault_machine_mode(const VaultState::LifecycleLock& lifecycle,
                                                        const ModeContext& context,
                                                        VaultState& vault) {
  auto passphrase = machine_passphrase(context.identity, true);
  if (!passphrase) {
    return std::unexpected(
        entering_machine_mode_failed(passphrase.error(), "init machine-mode vault"));
  }
  if (auto created = create_vault(lifecycle, context.profile_dir, vault, text_of(*passphrase));
      !created) {
    return created;
  }
  return write_vault_kind(context.profile_dir, "machine", context.machine_name);
}

std::expected<void, VaultError> init_vault_machine_mode(const ModeContext& context,
                                                        VaultState& vault) {
  auto lifecycle = vault.lock_lifecycle();
  return init_vault_machine_mode(lifecycle, context, vault);
}

std::expected<std::string, VaultError> switch_vault_mode(
    const ModeContext& context, VaultState& vault, std::optional<std::string_view> current,
    std::optional<std::string_view> new_passphrase) {
  auto lifecycle = vault.lock_lifecycle();
  if (!vault.is_unlocked()) return std::unexpected(VaultError::locked());
  if (!vault.is_machine_mode()) {
    if (!current || current->empty() || !vault.passphrase_equals(*current)) {
      return std::unexpected(VaultError::config("wrong current passphrase"));
    }
  }
  std::optional<SecretBytes> target;
  std::string kind;
  if (new_passphrase) {
    if (auto valid = check_new_passphrase(*new_passphrase, true); !valid) {
      return std::unexpected(valid.error());
    }
    target = SecretBytes::copy_of(syncsafe::as_bytes(*new_passphrase));
    kind = "passphrase";
  } else {
    auto machine = machine_passphrase(context.identity, true);
    if (!machine) {
      return std::unexpected(
          entering_machine_mode_failed(machine.error(), "switch to machine mode"));
    }
    target = std::move(*machine);
    kind = "machine";
  }

  auto content_lock = keys_of(context).lock();
  auto writer = vault.lock_writer();
  auto old = vault.passphrase_bytes();
  if (!old) return std::unexpected(old.error());
  auto plain = held_key_set_json(vault);
  if (!plain) return std::unexpected(plain.error());

  const Reseal reseal{text_of(*old), text_of(*target), plain->span(), kind};
  auto committed = commit_reseal(context, reseal);
  // Past its marker the set is the vault's new state, finished at the next
  // start or unlock, so the held passphrase follows it even when a rename
  // failed: a later save must not seal under the old one.
  if (committed || file_set_pending(context.profile_dir)) {
    vault.slots(writer).set_passphrase(text_of(*target));
  }
  if (!committed) return std::unexpected(committed.error());
  return kind;
}

std::expected<void, VaultError> change_vault_passphrase(const ModeContext& context,
                                                        VaultState& vault,
                                                        std::string_view old_passphrase,
                                                        std::string_view new_passphrase) {
  if (auto valid = check_new_passphrase(new_passphrase, false); !valid) {
    return std::unexpected(valid.error());
  }
  auto lifecycle = vault.lock_lifecycle();
  finish_interrupted_change(context.profile_dir);
  if (!vault_exists(context.profile_dir)) {
    return std::unexpected(VaultError::config("vault does not exist; create one in Welcome"));
  }
  auto content_lock = keys_of(context).lock();
  auto writer = vault.lock_writer();
  // The old passphrase must open the file as it is on disk, whatever is
  // held: that is what proves the caller knows it. A file that cannot be
  // read says nothing about the passphrase.
  auto from_file = open_passphrase_file(vault_file_path(context.profile_dir), old_passphrase,
                                        "vault", *vault.options().sleeper);
  if (!from_file) {
    if (from_file.error().kind == VaultErrorKind::Io) {
      return std::unexpected(unread_before_change(kVaultFileName, from_file.error()));
    }
    return std::unexpected(VaultError::config("wrong current passphrase"));
  }

  SecretBytes plain;
  const bool unlocked = vault.is_unlocked();
  if (unlocked) {
    auto held = held_key_set_json(vault);
    if (!held) return std::unexpected(held.error());
    plain = std::move(*held);
  } else {
    // The set on disk goes through as it is, but not one a newer program
    // wrote: this build would be the one writing it last.
    if (auto stored = records::deserialize_decrypted_keys(from_file->span()); stored) {
      if (auto writable = check_key_set_writable(stored->schema_version); !writable) {
        return std::unexpected(writable.error());
      }
    }
    plain = std::move(*from_file);
  }

  const Reseal reseal{old_passphrase, new_passphrase, plain.span(), std::nullopt};
  auto committed = commit_reseal(context, reseal);
  // As in the switch: a set past its marker is the new state. A locked
  // vault holds no passphrase: the next unlock brings the new one.
  if (unlocked && (committed || file_set_pending(context.profile_dir))) {
    vault.slots(writer).set_passphrase(new_passphrase);
  }
  return committed;
}

std::expected<bool, VaultError> open_vault_at_start(const ModeContext& context, VaultState& vault) {
  finish_interrupted_change(context.profile_dir);
  if (!vault_exists(context.profile_dir)) return false;
  const bool machine_kind = read_vault_kind(context.profile_dir) == "machine";
  auto passphrase = machine_passphrase(context.identity, false);
  if (!passphrase) {
    if (!machine_kind) return false;
    return std::unexpected(VaultError::config(describe(passphrase.error())));
  }
  {
    auto lifecycle = vault.lock_lifecycle();
    auto opened = unlock_vault(lifecycle, context.profile_dir, vault, text_of(*passphrase));
    if (!opened) {
      if (!machine_kind) return false;
      return std::unexpected(opened.error());
    }
  }

  const fs::path owner = context.profile_dir / kVaultOwnerFileName;
  auto recorded = syncsafe::read_to_string_retrying(owner);
  if (!recorded || common::trim_white_space(*recorded) != context.machine_name) {
    const std::string line = fmt::format("{}\n", context.machine_name);
    if (auto written = write_profile_file(owner, line, *vault.options().sleeper); !written) {
      TAMSU_WARN(kTarget, "vault: couldn't record owner name: {}", written.error().text);
    }
  }
  const std::vector<std::string> lines = read_vault_kind_lines(context.profile_dir);
  if (lines.size() >= 2 || !machine_kind) {
    if (auto written = write_profile_file(context.profile_dir / kVaultKindFileName, "machine\n",
                                          *vault.options().sleeper);
        !written) {
      TAMSU_WARN(kTarget, "vault: couldn't rewrite kind marker: {}", written.error().text);
    }
  }
  return true;
}

}  // namespace tamsu::vault

namespace tamsu::vault {

bool unlock_machine_vault_at_start(const ModeContext& context, VaultState& vault) {
  auto opened = open_vault_at_start(context, vault);
  if (!opened) {
    TAMSU_WARN(kTarget, "vault: machine-mode auto-unlock failed: {}", opened.error().text);
    return false;
  }
  if (*opened) TAMSU_INFO(kTarget, "vault: auto-unlocked (machine mode)");
  return *opened;
}

}  // namespace tamsu::vault
