/*
 * Builds the migration runner and ties it to the vault lifecycle in both directions: the lifecycle
 * starts the runs, and the runner reports its sealing progress back. The vault state and the
 * lifecycle must be registered with the shell beforehand, or nothing is wired and the caller gets
 * null.
 */
#include "tamsu/app/migrations/migrations_wiring.hpp"

#include <utility>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

std::shared_ptr<migrations::MigrationRunner> wire_migrations(
    ShellPort& shell, std::shared_ptr<profile::AppState> state,
    std::shared_ptr<recording::AudioSourceGraph> audio_graph) {
  auto vault = shell.states().get<vault::VaultState>();
  auto lifecycle = shell.states().get<vault::VaultLifecycle>();
  if (!state || !vault || !lifecycle) return nullptr;
  migrations::MigrationServices services;
  services.app = state.get();
  services.vault = vault.get();
  services.audio_graph = std::move(audio_graph);
  // Both callbacks hold their target weakly, so neither the lifecycle nor the runner keeps the
  // other alive; a call after the target is gone does nothing.
  std::weak_ptr<vault::VaultLifecycle> announcer = lifecycle;
  services.on_seal_progress = [announcer](std::uint64_t done, std::uint64_t total) {
    if (auto held = announcer.lock()) held->on_seal_progress(done, total);
  };
  // The runner keeps what it points into alive as long as it lives.
  auto runner = std::shared_ptr<migrations::MigrationRunner>(
      new migrations::MigrationRunner(std::move(services)),
      [state, vault](migrations::MigrationRunner* held) { delete held; });
  shell.states().manage(runner);
  std::weak_ptr<migrations::MigrationRunner> weak = runner;
  lifecycle->set_run_migrations([weak] {
    if (auto held = weak.lock()) held->run();
  });
  return runner;
}

// Does nothing when no runner was registered.
void stop_migrations(ShellPort& shell, std::chrono::milliseconds bound) {
  if (auto runner = shell.states().get<migrations::MigrationRunner>()) runner->stop(bound);
}

}  // namespace tamsu::app
