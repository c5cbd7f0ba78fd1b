/*
 * Ties the opening and closing of the vault to the rest of the program. An opening takes in the
 * content keys and then runs configured steps in a fixed order; a closing shuts the vault first
 * and then runs its own sequence. While the vault stays open, a watch thread repeats
 * check_content_keys, so a key that arrives later is taken in too. On an opening, a failed key,
 * MCP restart or announcement is logged and the later steps still run. One mutex guards the
 * replaceable migrations step, another the watch thread and its stop flag.
 */
#include "tamsu/vault/lifecycle.hpp"

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::vault {

namespace {

constexpr std::string_view kTarget = "vault::lifecycle";
// The watch thread looks at its stop flag this often while it waits.
constexpr std::chrono::milliseconds kWatchStep{250};

// A lock that came while the keys were taken in has no text of its own.
std::string_view shown(const VaultError& error) {
  if (error.kind == VaultErrorKind::Locked) return "vault is locked";
  return error.text;
}

}  // namespace

VaultLifecycle::VaultLifecycle(LifecycleConfig config) : config_(std::move(config)) {}

// The watch thread uses this object through its captured pointer, and destroying a joinable
// std::thread ends the process, so it has to be joined here.
VaultLifecycle::~VaultLifecycle() { stop_content_key_watch(); }

ContentKeys& VaultLifecycle::keys() const {
  return config_.keys != nullptr ? *config_.keys : content_keys();
}

// Captures the vault pointer, not this object, and asks for the passphrase only when the source is
// called.
PassphraseSource VaultLifecycle::passphrase_source() const {
  VaultState* vault = config_.vault;
  return [vault] { return vault->passphrase_bytes(); };
}

void VaultLifecycle::run(const std::function<void()>& step) const {
  if (step) step();
}

void VaultLifecycle::set_run_migrations(std::function<void()> run_migrations) {
  std::lock_guard lock(migrations_mutex_);
  config_.steps.run_migrations = std::move(run_migrations);
}

void VaultLifecycle::run_migrations() const {
  std::function<void()> step;
  {
    // Copies the step under the lock and runs it after release, so a long migration doesn't block
    // set_run_migrations.
    std::lock_guard lock(migrations_mutex_);
    step = config_.steps.run_migrations;
  }
  run(step);
}

void VaultLifecycle::on_vault_opened() {
  auto opened = keys().open_content_keys(place(), passphrase_source(), true);
  if (!opened) {
    TAMSU_WARN(kTarget, "content key: {}", shown(opened.error()));
  } else {
    switch (opened->outcome) {
      case OpenOutcome::Opened:
        break;
      case OpenOutcome::Created: {
        // Only that words wait: the words themselves are fetched by the
        // dialog, so they never sit in an event queue or a log.
        auto sent = config_.emit ? config_.emit("main", "encryption:words_ready", "null")
                                 : std::expected<void, std::string>{};
        if (!sent) {
          TAMSU_WARN(kTarget, "content key: couldn't announce the recovery words: {}",
                     sent.error());
        }
        break;
      }
      case OpenOutcome::NotAvailable:
        TAMSU_WARN(kTarget, "content key: none on this profile yet");
        break;
      case OpenOutcome::Unopenable:
        TAMSU_WARN(kTarget, "content key: does not open with the vault's key");
        break;
    }
  }
  run_migrations();
  if (config_.steps.restart_mcp_server) {
    if (auto restarted = config_.steps.restart_mcp_server(); !restarted) {
      TAMSU_WARN(kTarget, "mcp: after the vault opened: {}", restarted.error());
    }
  }
  run(config_.steps.restart_sync_server);
  // exchange returns the old value, so only the first opening sees false. Later openings skip the
  // sweep, even when two of them overlap.
  if (!integrity_started_.exchange(true)) run(config_.steps.start_integrity_sweep);
  run(config_.steps.wake_workflows);
  run(config_.steps.publish_builtin_model_status);
}

void VaultLifecycle::on_vault_closed() {
  {
    // The lifecycle lock covers close_vault alone. It is released at the inner brace, so the steps
    // below run without it.
    auto lifecycle = config_.vault->lock_lifecycle();
    close_vault(lifecycle, *config_.vault);
  }
  after_vault_closed();
}

void VaultLifecycle::after_vault_closed() {
  run(config_.steps.clear_dialog_picks);
  run(config_.steps.stop_builtin_model_worker);
  run(config_.steps.clear_live_name_lists);
  run(config_.steps.drop_search_cache);
  run(config_.steps.restart_sync_server);
  if (config_.steps.restart_mcp_server) {
    if (auto restarted = config_.steps.restart_mcp_server(); !restarted) {
      TAMSU_WARN(kTarget, "mcp: after the vault closed: {}", restarted.error());
    }
  }
  run(config_.steps.publish_builtin_model_status);
}

// The event goes out last, after the steps have been called, so a listener that reacts to it
// doesn't run ahead of them.
void VaultLifecycle::announce_keys_changed() {
  run_migrations();
  run(config_.steps.start_orphan_finalize);
  run(config_.steps.restart_sync_server);
  run(config_.steps.invalidate_library_index);
  if (!config_.emit) return;
  if (auto sent = config_.emit(std::nullopt, "encryption:keys_changed", "null"); !sent) {
    TAMSU_WARN(kTarget, "content key: couldn't announce the change: {}", sent.error());
  }
}

void VaultLifecycle::check_content_keys() {
  // A lock can still land between this test and the opening below; it then comes back as an error
  // and is logged.
  if (!config_.vault->is_unlocked() || !keys().pending_content_key(place())) return;
  auto opened = keys().open_content_keys(place(), passphrase_source(), false);
  if (!opened) {
    TAMSU_WARN(kTarget, "content key: {}", shown(opened.error()));
    return;
  }
  // When nothing changed, the event is still sent, but without the migrations, orphan, sync and
  // index steps.
  if (opened->changed) {
    announce_keys_changed();
    return;
  }
  if (!config_.emit) return;
  if (auto sent = config_.emit(std::nullopt, "encryption:keys_changed", "null"); !sent) {
    TAMSU_WARN(kTarget, "content key: couldn't announce the change: {}", sent.error());
  }
}

void VaultLifecycle::start_content_key_watch() {
  std::lock_guard lock(watch_mutex_);
  // A second start while a thread is held does nothing. After a stop the handle is empty, so the
  // watch can be started again.
  if (watch_.joinable()) return;
  // Cleared before the thread exists; a flag left from an earlier stop would end the new loop at
  // once.
  watch_stop_ = false;
  try {
    watch_ = std::thread([this] { watch_loop(); });
  } catch (const std::system_error& error) {
    TAMSU_WARN(kTarget, "content key: watch thread not started: {}", error.what());
  }
}

void VaultLifecycle::stop_content_key_watch() {
  std::thread thread;
  {
    std::lock_guard lock(watch_mutex_);
    watch_stop_ = true;
    // The handle is moved out under the lock but joined outside it: the loop takes the same mutex
    // to read the flag, so joining while holding it would deadlock. The watch thread itself must
    // not call this, as a thread can't join itself.
    thread = std::move(watch_);
  }
  if (thread.joinable()) thread.join();
}

void VaultLifecycle::watch_loop() {
  runtime::set_current_thread_name("content-key-watch");
  auto stopping = [this] {
    std::lock_guard lock(watch_mutex_);
    return watch_stop_;
  };
  while (true) {
    // The injected sleeper keeps the interval testable; the short steps
    // keep a stop from waiting out a whole interval.
    if (!common::sleep_unless(*config_.sleeper, config_.watch_interval, kWatchStep, stopping))
      return;
    // An exception that leaves a thread's function ends the process, so a failed check is logged
    // and the loop goes on to the next interval.
    try {
      check_content_keys();
    } catch (const std::exception& error) {
      TAMSU_ERROR(kTarget, "content key: check failed: {}", error.what());
    }
  }
}

std::expected<void, std::string> VaultLifecycle::emit_encryption_progress(std::uint64_t done,
                                                                          std::uint64_t total) {
  if (!config_.emit) return {};
  return config_.emit(std::nullopt, "encryption:progress", progress_count_json(done, total));
}

// Returns nothing, so a failed announcement ends in the log and doesn't reach the sealing work.
void VaultLifecycle::on_seal_progress(std::uint64_t done, std::uint64_t total) {
  if (auto sent = emit_encryption_progress(done, total); !sent) {
    TAMSU_WARN(kTarget, "seal: couldn't announce progress: {}", sent.error());
  }
}

}  // namespace tamsu::vault
