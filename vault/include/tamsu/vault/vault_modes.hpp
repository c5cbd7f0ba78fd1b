// Passphrase mode and machine mode: a vault made in machine mode, the
// switch between the modes, the change of the passphrase, and the opening
// of a machine-mode vault at start-up without the user.
//
// A switch or a change rewrites several files at once (keys.vault.json, the
// content keys' vault and words copies, keys.vault.kind and
// keys.vault.owner): they go as one committed file set (staged_set.hpp),
// so a crash leaves the vault sealed under the old passphrase or the new
// one, with every content key under the same, and never half of each. The
// set is taken under the lifecycle mutex, the content-key lock and the
// writer mutex, and the held passphrase is replaced before the writer mutex
// is let go: a key-set edit waiting for it seals under the new passphrase.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/machine_secret.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

// Other profile files sealed under the vault passphrase (the sync identity,
// the calendar cache), each sealed again from `old_passphrase` to
// `new_passphrase`: they join the committed set of a switch or change.
// Registered by their owners; writes nothing itself.
using ResealFiles = std::function<std::expected<std::vector<SetFile>, VaultError>(
    std::string_view old_passphrase, std::string_view new_passphrase)>;

struct ModeContext {
  std::filesystem::path profile_dir;
  // Names this computer's content-key markers.
  std::string machine_slug;
  // What keys.vault.owner records ("unknown-machine" without a host name).
  std::string machine_name;
  MachineIdentity identity;
  // Null: the process's.
  ContentKeys* keys = nullptr;
  // Unset while no other file is sealed under the passphrase.
  ResealFiles reseal_other_files;
};

// Creates the vault sealed under this computer's machine passphrase (making
// the machine secret when there is none) and holds it open; writes the kind
// "machine" and the owner. The caller runs the opened steps under the same
// lifecycle lock, so no lock comes between the vault made and its steps.
[[nodiscard]] std::expected<void, VaultError> init_vault_machine_mode(
    const VaultState::LifecycleLock& lifecycle, const ModeContext& context, VaultState& vault);
// The same under a lifecycle lock of its own.
[[nodiscard]] std::expected<void, VaultError> init_vault_machine_mode(const ModeContext& context,
                                                                      VaultState& vault);

// A new passphrase selects passphrase mode, none machine mode; the new
// mode's text, "passphrase" or "machine". In passphrase mode the current
// passphrase must be given and equal the held one.
[[nodiscard]] std::expected<std::string, VaultError> switch_vault_mode(
    const ModeContext& context, VaultState& vault, std::optional<std::string_view> current,
    std::optional<std::string_view> new_passphrase);

// Seals the vault and the content keys again under a new passphrase,
// locked or unlocked; the kind files stay.
[[nodiscard]] std::expected<void, VaultError> change_vault_passphrase(
    const ModeContext& context, VaultState& vault, std::string_view old_passphrase,
    std::string_view new_passphrase);

// Finishes a mode switch or passphrase change that a crash cut short (its
// commit marker is still there). Start-up and unlock run it before they
// read the vault; a failure is logged and the files are read as they are.
void finish_interrupted_change(const std::filesystem::path& profile_dir);

// At start-up: tries this computer's machine passphrase on the vault,
// whatever the kind file says (a machine-mode vault whose kind file lags
// behind still opens). True when it opened the vault; false when there was
// nothing to open this way; the error when the kind file says "machine" and
// the vault does not open (a lost machine secret, a changed machine id).
[[nodiscard]] std::expected<bool, VaultError> open_vault_at_start(const ModeContext& context,
                                                                  VaultState& vault);

// Start-up's step around it: logs "vault: auto-unlocked (machine mode)" or
// "vault: machine-mode auto-unlock failed: {}"; true when the vault opened.
bool unlock_machine_vault_at_start(const ModeContext& context, VaultState& vault);

}  // namespace tamsu::vault
