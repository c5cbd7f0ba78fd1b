#include "tamsu/app/vault/vault_lifecycle.hpp"

#include <utility>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/lifecycle.hpp"

namespace tamsu::app {

using vault::VaultLifecycle;
using vault::VaultState;

std::shared_ptr<VaultLifecycle> wire_vault_lifecycle(ShellPort& shell,
                                                     const profile::AppState& state,
                                                     VaultState& vault,
                                                     std::filesystem::path config_dir) {
  vault::content_keys().set_library_index_invalidator([] { invalidate_library_index(); });
  vault::LifecycleConfig config;
  config.profile_dir = state.profile_dir();
  config.machine_slug = state.machine_slug();
  config.machine_name = state.machine_name();
  config.identity.config_dir = std::move(config_dir);
  config.vault = &vault;
  config.steps.invalidate_library_index = [] { invalidate_library_index(); };
  // No pick outlives the vault: a later session has to choose again.
  config.steps.clear_dialog_picks = [&shell] {
    if (auto picks = shell.states().get<DialogPicks>()) picks->clear();
  };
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

}  // namespace tamsu::app
