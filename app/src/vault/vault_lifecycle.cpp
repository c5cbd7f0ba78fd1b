/*
 * Ties the vault's lifecycle to the running program and answers the commands that act on the
 * vault's passphrase, mode and keys. wire_vault_lifecycle builds one VaultLifecycle, registers it
 * in the shell's states and hooks it into the vault's opening and closing. The handlers fetch that
 * same object from the states at each call, hand its mode context or keys to the vault library,
 * and turn a VaultError into a command failure. Wiring therefore has to come before the commands:
 * most of them answer with a config failure while no lifecycle is registered.
 */
#include "tamsu/app/vault/vault_lifecycle.hpp"

#include <utility>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/vault/vault_commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/search.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_modes.hpp"

namespace tamsu::app {
namespace {

using vault::VaultLifecycle;
using vault::VaultState;

CommandResult failed(const vault::VaultError& error) {
  return std::unexpected(CommandFailure(app_error_from_vault(error)));
}

// The lifecycle is registered at start-up with the vault; a table served
// without it (a test's) has no vault commands to run.
std::shared_ptr<VaultLifecycle> lifecycle_of(CommandContext& ctx) {
  return ctx.shell().states().get<VaultLifecycle>();
}

CommandResult no_lifecycle() {
  return std::unexpected(CommandFailure(AppError::config("vault lifecycle not set up")));
}

// Gives the phrase as a compact JSON list with one string a word, so the words "red" and "fox"
// become ["red","fox"]. Should the writer report an error, the answer is an empty list instead of
// a failure.
JsonText words_json(const sealfile::SecretBytes& phrase) {
  json::Writer writer(json::WriterOptions{.layout = json::Layout::Compact});
  writer.begin_list();
  for (const std::string& word : vault::split_recovery_words(phrase)) writer.write_string(word);
  writer.end_list();
  auto text = std::move(writer).finish();
  return JsonText{text ? std::move(*text) : std::string("[]")};
}

}  // namespace

// The lifecycle keeps a plain pointer to `vault`, and its callbacks hold `shell` by reference, so
// both have to outlive it. `state` is read during this call for the profile's folder and the
// machine's slug and name.
std::shared_ptr<VaultLifecycle> wire_vault_lifecycle(ShellPort& shell,
                                                     const profile::AppState& state,
                                                     VaultState& vault,
                                                     std::filesystem::path config_dir,
                                                     vault::LifecycleSteps program_steps) {
  vault::content_keys().set_library_index_invalidator([] { invalidate_library_index(); });
  vault::LifecycleConfig config;
  config.profile_dir = state.profile_dir();
  config.machine_slug = state.machine_slug();
  config.machine_name = state.machine_name();
  config.identity.config_dir = std::move(config_dir);
  config.vault = &vault;
  // The steps other subsystems own, as the program wires them.
  config.steps = std::move(program_steps);
  // Set after program_steps has been moved in, so these steps replace what the program passed
  // under the same names. Set before the move, they would be lost.
  config.steps.invalidate_library_index = [] { invalidate_library_index(); };
  config.steps.drop_search_cache = [] { library::drop_search_cache(); };
  // No pick outlives the vault: a later session has to choose again.
  config.steps.clear_dialog_picks = [&shell] {
    // The picks are looked up when the step runs, not when it is wired, so a shell that has no
    // DialogPicks just skips the clearing.
    if (auto picks = shell.states().get<DialogPicks>()) picks->clear();
  };
  // With a window name the event goes to that window, without one to all of them. The shell's
  // error is cut down to its message, the error type this callback returns.
  config.emit = [&shell](std::optional<std::string_view> window, std::string_view event,
                         std::string_view payload) -> std::expected<void, std::string> {
    auto sent = window ? shell.emit_to(*window, event, payload) : shell.emit_all(event, payload);
    if (!sent) return std::unexpected(sent.error().message);
    return {};
  };
  auto lifecycle = std::make_shared<VaultLifecycle>(std::move(config));
  shell.states().manage(lifecycle);
  // The vault's own steps, ahead of every other owner's (those are added
  // with the states, before this): the content keys are taken in before
  // any other step needs them, and gone before any other closing step runs.
  std::weak_ptr<VaultLifecycle> weak = lifecycle;
  // The vault's hooks get a weak pointer, so they do not keep the lifecycle alive. Once it is gone
  // the step does nothing and still reports success.
  vault.hooks().add_first_opened_step(
      "content keys", [weak](const vault::VaultHookContext&) -> std::expected<void, std::string> {
        if (auto held = weak.lock()) held->on_vault_opened();
        return {};
      });
  vault.hooks().add_first_closed_step(
      "vault lifecycle",
      [weak](const vault::VaultHookContext&) -> std::expected<void, std::string> {
        if (auto held = weak.lock()) held->after_vault_closed();
        return {};
      });
  return lifecycle;
}

CommandResult change_vault_passphrase_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  // The vault state is dereferenced without a check, here and in the handlers below, so it has to
  // be registered before these commands run.
  auto changed =
      vault::change_vault_passphrase(lifecycle->mode_context(), *ctx.state<VaultState>(),
                                     ctx.text("oldPassphrase"), ctx.text("newPassphrase"));
  if (!changed) return failed(changed.error());
  return JsonText{"null"};
}

CommandResult switch_vault_mode_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  // An argument that was left out becomes nullopt and not an empty string, so the mode switch can
  // tell "not given" from "given but empty". The view points into text that ctx holds.
  auto optional = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::string* text = ctx.optional_text(key);
    if (text == nullptr) return std::nullopt;
    return std::string_view(*text);
  };
  auto kind = vault::switch_vault_mode(lifecycle->mode_context(), *ctx.state<VaultState>(),
                                       optional("currentPassphrase"), optional("newPassphrase"));
  if (!kind) return failed(kind.error());
  return json_string_text(*kind);
}

CommandResult recovery_words_show_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  VaultState& vault = *ctx.state<VaultState>();
  // In machine mode the user has no passphrase to type: the vault's
  // own opens the words.
  std::optional<sealfile::SecretBytes> own;
  if (vault.is_machine_mode()) {
    auto held = vault.passphrase_bytes();
    if (!held) return failed(held.error());
    own = std::move(*held);
  }
  // The view may point into the bytes of `own`, which is why `own` is declared outside the block
  // above and has to live until the call below returns. The typed passphrase is read only when
  // `own` is empty.
  const std::string_view passphrase =
      own ? syncsafe::as_text(own->span()) : std::string_view(ctx.text("passphrase"));
  auto words = lifecycle->keys().recovery_words_show(lifecycle->place(), passphrase);
  if (!words) return failed(words.error());
  return words_json(*words);
}

CommandResult recovery_words_restore_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  auto restored = lifecycle->keys().recovery_words_restore(
      lifecycle->place(), lifecycle->passphrase_source(), ctx.text("words"));
  if (!restored) return failed(restored.error());
  // Reached only after a restore that worked; a failed one returns above and announces nothing.
  lifecycle->announce_keys_changed();
  return JsonText{"null"};
}

// Needs no lifecycle: it goes straight to content_keys(), with a place made of the same profile
// folder and machine slug that the wiring puts in the lifecycle's config.
CommandResult recovery_words_acknowledge_command(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  auto done = vault::content_keys().recovery_words_acknowledge(
      {state->profile_dir(), state->machine_slug()});
  if (!done) return failed(done.error());
  return JsonText{"null"};
}

// Takes no argument: the passphrase comes from the lifecycle's own source. The answer is the new
// key's words, in the same JSON list that recovery_words_show_command gives.
CommandResult content_key_start_new_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  auto words =
      lifecycle->keys().content_key_start_new(lifecycle->place(), lifecycle->passphrase_source());
  if (!words) return failed(words.error());
  lifecycle->announce_keys_changed();
  return words_json(*words);
}

CommandResult encryption_status_command(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  VaultState& vault = *ctx.state<VaultState>();
  auto lifecycle = lifecycle_of(ctx);
  // Comes before the status is read, so that the answer reflects what this check found. Without a
  // lifecycle the command still answers, from content_keys().
  if (lifecycle) lifecycle->check_content_keys();
  vault::ContentKeys& keys = lifecycle ? lifecycle->keys() : vault::content_keys();
  return JsonText{vault::encryption_status_json(
      keys.encryption_status({state->profile_dir(), state->machine_slug()}, vault.is_unlocked()))};
}

CommandResult init_vault_machine_mode_command(CommandContext& ctx) {
  auto lifecycle = lifecycle_of(ctx);
  if (!lifecycle) return no_lifecycle();
  VaultState& vault = *ctx.state<VaultState>();
  // Opened as an unlock opens it: every owner's steps,
  // under the lock that made the vault, so no lock comes
  // between the two.
  auto held = vault.lock_lifecycle();
  // `held` is handed over to show that the lock is taken, and it stays in scope to the end of the
  // function, past run_opened. Taking the lock again in between would wait on itself or leave a
  // gap.
  auto made = vault::init_vault_machine_mode(held, lifecycle->mode_context(), vault);
  if (!made) return failed(made.error());
  // Run only when the vault was made. The command's answer does not depend on how the steps went.
  vault.hooks().run_opened({lifecycle->place().profile_dir, vault});
  return JsonText{"null"};
}

}  // namespace tamsu::app
