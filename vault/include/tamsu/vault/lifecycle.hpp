// What the rest of the program does when the vault opens, closes or gets
// new content keys, in one order: the content keys first, then the library
// migrations, the MCP server and the phone-sync listener, the integrity
// sweep (once per process), the workflow engine and the built-in model's
// status. Each step belongs to its subsystem and is set in
// `LifecycleSteps` by the code that wires that subsystem in; a step that
// is unset is passed over, so the order holds before every owner exists.
//
//   VaultLifecycle lifecycle({.profile_dir = dir, .machine_slug = slug,
//                             .vault = &vault, .steps = steps, .emit = emit});
//   lifecycle.start_content_key_watch();       // once, at start-up
//   ... unlock ...
//   lifecycle.on_vault_opened();               // no vault lock held
//
// The hooks never fail: a step's failure is logged and the next step runs.
// They run under the vault's lifecycle lock (`unlock_vault` holds it while
// the opened hooks run), so a step that may wait long hands its work to a
// task and returns: the sync listener's restart does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tamsu/common/clock.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

struct LifecycleSteps {
  // The library migrations, on the caller's thread, returning when every
  // pending one has run or failed.
  std::function<void()> run_migrations;
  std::function<std::expected<void, std::string>()> restart_mcp_server;
  // Starts the listener while the vault is open, stops it while locked.
  std::function<void()> restart_sync_server;
  // Starts the library's integrity sweep (with the recovery of unfinished
  // finalizations) on the blocking pool and returns.
  std::function<void()> start_integrity_sweep;
  // Starts the recovery of interrupted finalizations on the blocking pool.
  std::function<void()> start_orphan_finalize;
  std::function<void()> wake_workflows;
  // Emits the built-in model's status from a thread of its own.
  std::function<void()> publish_builtin_model_status;
  std::function<void()> invalidate_library_index;
  std::function<void()> clear_dialog_picks;
  std::function<void()> stop_builtin_model_worker;
  std::function<void()> clear_live_name_lists;
  // The search's folded texts kept in memory between searches.
  std::function<void()> drop_search_cache;
  // The sync identity's and the calendar cache's part of a passphrase
  // change or mode switch.
  ResealFiles reseal_other_files;
};

// Sends an event with a JSON payload to one window (`window` set) or to
// all; the failure's text.
using LifecycleEmit = std::function<std::expected<void, std::string>(
    std::optional<std::string_view> window, std::string_view event, std::string_view payload)>;

struct LifecycleConfig {
  std::filesystem::path profile_dir;
  // Names this computer's content-key markers.
  std::string machine_slug;
  // What keys.vault.owner records.
  std::string machine_name;
  // Where the machine passphrase comes from.
  MachineIdentity identity;
  VaultState* vault = nullptr;
  // Null: the process's.
  ContentKeys* keys = nullptr;
  LifecycleSteps steps;
  LifecycleEmit emit;
  // The watch thread's waits.
  common::Sleeper* sleeper = &common::real_sleeper();
  std::chrono::milliseconds watch_interval{5000};
};

class VaultLifecycle {
 public:
  static constexpr std::string_view state_name = "VaultLifecycle";

  explicit VaultLifecycle(LifecycleConfig config);
  // Stops and joins the watch thread.
  ~VaultLifecycle();
  VaultLifecycle(const VaultLifecycle&) = delete;
  VaultLifecycle& operator=(const VaultLifecycle&) = delete;

  // After an unlock, a machine-mode set-up or the start-up unlock. A first
  // content key's words are announced to the main window by
  // "encryption:words_ready" with no payload: the words never travel in an
  // event, the dialog asks for them.
  void on_vault_opened();
  // Locks the vault (the key set, the passphrase, the held content keys)
  // and stops what needs it. Harmless on a locked vault.
  void on_vault_closed();
  // What follows a lock that was made already (close_vault): the steps of
  // on_vault_closed without the locking.
  void after_vault_closed();
  // After the held content keys changed: migrations, the recovery of
  // interrupted finalizations, the sync listener, the library index, then
  // "encryption:keys_changed".
  void announce_keys_changed();
  // Takes in a content key that arrived while the vault is open; nothing
  // unless the vault is open and some key's vault copy is untried.
  void check_content_keys();

  // The library migrations' runner, which is wired after the lifecycle
  // (it needs the vault the lifecycle opens). Safe while the watch runs.
  void set_run_migrations(std::function<void()> run_migrations);

  // The thread "content-key-watch": a check every interval, from the first
  // interval after the start. At most one; joined when the lifecycle goes.
  void start_content_key_watch();
  void stop_content_key_watch();

  // "encryption:progress" with {"done", "total"}.
  [[nodiscard]] std::expected<void, std::string> emit_encryption_progress(std::uint64_t done,
                                                                          std::uint64_t total);
  // The sealing migration's progress callback: announces, logging a
  // failure as "seal: couldn't announce progress: {}".
  void on_seal_progress(std::uint64_t done, std::uint64_t total);

  ContentKeyPlace place() const { return {config_.profile_dir, config_.machine_slug}; }
  ModeContext mode_context() const {
    return {config_.profile_dir,
            config_.machine_slug,
            config_.machine_name,
            config_.identity,
            &keys(),
            config_.steps.reseal_other_files};
  }
  ContentKeys& keys() const;
  VaultState& vault() const { return *config_.vault; }
  PassphraseSource passphrase_source() const;

 private:
  void run(const std::function<void()>& step) const;
  void run_migrations() const;
  void watch_loop();

  LifecycleConfig config_;
  // Guards config_.steps.run_migrations, the one step set after start.
  mutable std::mutex migrations_mutex_;
  // The integrity sweep runs once per process: the first opening starts it.
  std::atomic<bool> integrity_started_{false};

  std::mutex watch_mutex_;
  bool watch_stop_ = false;
  std::thread watch_;
};

}  // namespace tamsu::vault
