// The vault's lifecycle as the running program holds it: the
// `VaultLifecycle` state whose hooks the lifecycle commands (machine mode,
// the mode switch and the passphrase change, content keys, recovery words)
// run, registered at start-up.
#pragma once

#include <filesystem>
#include <memory>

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
std::shared_ptr<vault::VaultLifecycle> wire_vault_lifecycle(
    ShellPort& shell, const profile::AppState& state, vault::VaultState& vault,
    std::filesystem::path config_dir, vault::LifecycleSteps program_steps = {});

// The handlers of the lifecycle rows (vault_commands.hpp).
CommandResult change_vault_passphrase_command(CommandContext& ctx);
CommandResult switch_vault_mode_command(CommandContext& ctx);
CommandResult recovery_words_show_command(CommandContext& ctx);
CommandResult recovery_words_restore_command(CommandContext& ctx);
CommandResult recovery_words_acknowledge_command(CommandContext& ctx);
CommandResult content_key_start_new_command(CommandContext& ctx);
CommandResult encryption_status_command(CommandContext& ctx);
CommandResult init_vault_machine_mode_command(CommandContext& ctx);

}  // namespace tamsu::app
