/*
 * Defines the commands that query, unlock, lock and reset the vault, as two tables of rows for a
 * dispatcher. The handlers written here that open or close the vault take the lifecycle lock, pass
 * it to the vault operation, and run the opened or closed hooks while still holding it, so their
 * steps cannot interleave. Vault errors leave through app_error_from_vault. Rows that replace keys
 * are wrapped in writes_profile with one shared busy message. make_vault_state ties the vault to
 * the recording in progress, so that recording's key survives a lock.
 */
#include "tamsu/app/vault/vault_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/vault/vault_lifecycle.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

using vault::VaultState;

// The text is JSON, so a command with nothing to return still answers with a valid value.
CommandResult null_reply() { return JsonText{"null"}; }

// The vault's files are rewritten: a move copying meanwhile would take the
// keys as they were, and the moved profile would not open with the new
// passphrase or hold the new content key.
constexpr std::string_view kChangingKeys =
    "the vault's keys are being changed \u2014 try again in a moment";

// Resets under the lifecycle lock, which is held until the closed steps have run. A passphrase
// that was not given goes on as nullopt, and reset_vault judges it: a locked vault is reset
// without one, an open vault refuses.
CommandResult reset_vault_command(CommandContext& ctx) {
  const std::filesystem::path& profile = ctx.state<profile::AppState>()->profile_dir();
  auto vault_state = ctx.state<VaultState>();
  std::optional<std::string_view> passphrase;
  if (const std::string* given = ctx.optional_text("passphrase")) passphrase = *given;
  auto lifecycle = vault_state->lock_lifecycle();
  auto reset = vault::reset_vault(lifecycle, profile, *vault_state, passphrase);
  // The vault closes before its files move, so the closed steps run also
  // when some file stayed; only a refused passphrase closes nothing.
  if (!vault_state->is_unlocked()) vault_state->hooks().run_closed({profile, *vault_state});
  // Reported only after the closed steps, so a reset that closed the vault and then failed on a
  // file still lets the hooks react to the closing.
  if (!reset) return std::unexpected(app_error_from_vault(reset.error()));
  return null_reply();
}

// Builds a row from positional arguments. The reply text describes the type of the answer, such as
// "string[]", and is not the answer itself. The designated fields below must keep the order in
// which CommandDef declares them, or this does not compile.
CommandDef row(std::string_view name, CommandMode mode, std::vector<ArgSpec> args,
               std::vector<std::string_view> states, bool plain, std::string_view reply,
               CommandHandler handler) {
  return CommandDef{.name = name,
                    .mode = mode,
                    .args = std::move(args),
                    .states = std::move(states),
                    .plain_errors = plain,
                    .handler = std::move(handler),
                    .reply = reply};
}

}  // namespace

// Locked drops the error's own text, while Io and Config carry it over: an Io error saying "disk"
// becomes an io AppError saying "disk". With no default case, a compiler that warns about
// unhandled enumerators points at a newly added kind, which would otherwise be reported as config.
AppError app_error_from_vault(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return AppError::vault_locked();
    case vault::VaultErrorKind::Io:
      return AppError::io(error.text);
    case vault::VaultErrorKind::Config:
      break;
  }
  return AppError::config(error.text);
}

std::shared_ptr<VaultState> make_vault_state(
    std::shared_ptr<recording::ActiveRecordingHandle> recording) {
  VaultState::Options options;
  // Names the session folders whose keys must outlast a lock; without this a running recording
  // would lose its cached key midway. The callback shares ownership of the handle, so the handle
  // stays alive as long as the callback does.
  options.keep_session_keys = [recording = std::move(recording)] {
    std::vector<std::filesystem::path> keep;
    if (!recording) return keep;
    // The slot is tested and its path copied under the recording's lock, so the slot cannot be
    // cleared between the test and the copy by code that takes the same lock.
    auto lock = recording->lock();
    if (recording->slot() && !recording->slot()->session_dir.empty()) {
      keep.push_back(recording->slot()->session_dir);
    }
    return keep;
  };
  return std::make_shared<VaultState>(std::move(options));
}

// The states list of a row names what its handler fetches with ctx.state, so the two change
// together: vault_trust lists AppState alone because it does not use the VaultState.
std::vector<CommandDef> vault_command_rows() {
  std::vector<CommandDef> rows;
  // The three questions read the profile's files, so they run off the
  // window thread like every command that touches a file.
  rows.push_back(CommandDef{
      .name = "vault_status",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        return JsonText{vault::vault_status_json(vault::vault_status(
            ctx.state<profile::AppState>()->profile_dir(), *ctx.state<VaultState>()))};
      },
      .reply = "VaultStatus",
  });
  rows.push_back(CommandDef{
      .name = "vault_kind",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState", "VaultState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        // The kind is bare text and has to be quoted to be JSON: passphrase is sent as
        // "passphrase", quotes included.
        return json_string_text(vault::vault_kind(ctx.state<profile::AppState>()->profile_dir(),
                                                  *ctx.state<VaultState>()));
      },
      .reply = "string",
  });
  rows.push_back(CommandDef{
      .name = "vault_trust",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        auto state = ctx.state<profile::AppState>();
        return JsonText{vault::vault_trust_json(
            vault::vault_trust(state->profile_dir(), state->machine_name()))};
      },
      .reply = "VaultTrust",
  });
  rows.push_back(CommandDef{
      .name = "unlock_vault",
      .mode = CommandMode::Async,
      .args = {{"passphrase", ArgType::Text}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const std::filesystem::path& profile = ctx.state<profile::AppState>()->profile_dir();
        auto vault_state = ctx.state<VaultState>();
        // Held to the end of the handler, so finishing an old change, unlocking and running the
        // opened steps form one unit that a concurrent lock or reset cannot split.
        auto lifecycle = vault_state->lock_lifecycle();
        // A mode switch or passphrase change a crash cut short is finished
        // first, so the file read is the one its passphrase opens.
        vault::finish_interrupted_change(profile);
        auto opened = vault::unlock_vault(lifecycle, profile, *vault_state, ctx.text("passphrase"));
        // A wrong passphrase leaves here, before any opened step has run.
        if (!opened) return std::unexpected(app_error_from_vault(opened.error()));
        // A vault that was open already (start-up ran its steps) opened
        // nothing new.
        vault_state->hooks().run_opened_once({profile, *vault_state});
        return null_reply();
      },
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "lock_vault",
      .mode = CommandMode::Async,
      .args = {},
      .states = {},
      .plain_errors = true,
      // Never fails: with no vault state there is nothing to lock.
      .handler = [](CommandContext& ctx) -> CommandResult {
        // Looked up through the shell because this row declares no states; a missing one is tested
        // for below and answered as success.
        auto state = ctx.shell().states().get<profile::AppState>();
        auto vault_state = ctx.shell().states().get<VaultState>();
        if (!state || !vault_state) return null_reply();
        auto lifecycle = vault_state->lock_lifecycle();
        // The vault is closed before the hooks run, so the closed steps find it locked. They run
        // on every call that gets this far, even if the vault was locked already: two calls in a
        // row run them twice.
        vault::close_vault(lifecycle, *vault_state);
        vault_state->hooks().run_closed({state->profile_dir(), *vault_state});
        return null_reply();
      },
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "reset_vault",
      .mode = CommandMode::Async,
      .args = {{"passphrase", ArgType::OptionalText}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = writes_profile(kChangingKeys, reset_vault_command),
      .reply = "null",
  });
  return rows;
}

// This table is separate from vault_command_rows, so a dispatcher given only the other one does
// not offer these commands. Their handlers are defined elsewhere; here they are only bound to
// names, arguments and, where writes_profile is used, to the busy message.
std::vector<CommandDef> vault_lifecycle_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(row("change_vault_passphrase", CommandMode::Async,
                     {{"oldPassphrase", ArgType::Text}, {"newPassphrase", ArgType::Text}},
                     {"AppState", "VaultState"}, false, "null",
                     writes_profile(kChangingKeys, change_vault_passphrase_command)));
  // Both passphrases are optional arguments, so the row itself does not say which of them a given
  // switch needs.
  rows.push_back(
      row("switch_vault_mode", CommandMode::Async,
          {{"newPassphrase", ArgType::OptionalText}, {"currentPassphrase", ArgType::OptionalText}},
          {"AppState", "VaultState"}, false, "'passphrase' | 'machine'",
          writes_profile(kChangingKeys, switch_vault_mode_command)));
  rows.push_back(row("recovery_words_show", CommandMode::Async, {{"passphrase", ArgType::Text}},
                     {"AppState", "VaultState"}, false, "string[]", recovery_words_show_command));
  rows.push_back(row("recovery_words_restore", CommandMode::Async, {{"words", ArgType::Text}},
                     {"AppState", "VaultState"}, false, "null",
                     writes_profile(kChangingKeys, recovery_words_restore_command)));
  // Removes the words-pending markers, with retries: on the runtime.
  rows.push_back(row("recovery_words_acknowledge", CommandMode::Async, {}, {"AppState"}, false,
                     "null", writes_profile(kChangingKeys, recovery_words_acknowledge_command)));
  rows.push_back(row("content_key_start_new", CommandMode::Async, {}, {"AppState", "VaultState"},
                     false, "string[]",
                     writes_profile(kChangingKeys, content_key_start_new_command)));
  // The only row in this table with plain errors; the bare true is easy to miss among the
  // positional arguments.
  rows.push_back(row("encryption_status", CommandMode::Async, {}, {"AppState", "VaultState"}, true,
                     "EncryptionStatus", encryption_status_command));
  rows.push_back(row("init_vault_machine_mode", CommandMode::Async, {}, {"AppState", "VaultState"},
                     false, "null", init_vault_machine_mode_command));
  return rows;
}

}  // namespace tamsu::app
