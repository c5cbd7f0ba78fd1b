// The vault's lifecycle commands: machine mode, the mode switch and the
// passphrase change, content keys, recovery words and the encryption
// status. Thin rows over vault/'s operations; the hooks they run are the
// `VaultLifecycle` state's, registered at start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

// The running program's vault lifecycle, registered as a state: its events
// go out through the shell, the library index it drops is the library's,
// and the machine secret lies in `config_dir` (the per-user configuration
// folder). The steps of subsystems that come later are set by their own
// wiring.
std::shared_ptr<vault::VaultLifecycle> wire_vault_lifecycle(ShellPort& shell,
                                                            const profile::AppState& state,
                                                            vault::VaultState& vault,
                                                            std::filesystem::path config_dir);

// change_vault_passphrase, switch_vault_mode, recovery_words_show,
// recovery_words_restore, recovery_words_acknowledge, content_key_start_new,
// encryption_status, init_vault_machine_mode.
std::vector<CommandDef> vault_lifecycle_command_rows();

}  // namespace tamsu::app
