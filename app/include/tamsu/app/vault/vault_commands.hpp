// The vault's commands: where the vault stands (`vault_status`,
// `vault_kind`, `vault_trust`), opening, locking and resetting it, and its
// lifecycle (machine mode, the mode switch and the passphrase change,
// content keys, recovery words, the encryption status). The work is the
// vault library's; these rows adapt it to commands and run the vault's
// opened and closed steps after a change.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::recording {
class ActiveRecordingHandle;
}  // namespace tamsu::recording

namespace tamsu::app {

AppError app_error_from_vault(const vault::VaultError& error);

// The process's vault state: a lock keeps the session key of the recording
// that runs (its folder read from the handle at the lock).
std::shared_ptr<vault::VaultState> make_vault_state(
    std::shared_ptr<recording::ActiveRecordingHandle> recording);

// vault_status, vault_kind, vault_trust, unlock_vault, lock_vault and
// reset_vault.
std::vector<CommandDef> vault_command_rows();

// change_vault_passphrase, switch_vault_mode, recovery_words_show,
// recovery_words_restore, recovery_words_acknowledge, content_key_start_new,
// encryption_status, init_vault_machine_mode: over the `VaultLifecycle`
// state (vault_lifecycle.hpp).
std::vector<CommandDef> vault_lifecycle_command_rows();

}  // namespace tamsu::app
