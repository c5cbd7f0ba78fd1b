// The built-in language model as the running program keeps it: the
// capability verdict (probed once, kept for the run when the probe
// worked), the one shared worker handle (the language-model clients'
// `LocalModel`, which starts `tamsu-llm` at its first request and ends it
// when idle), the warm-up, the status record with its event
// "builtin-model:changed", and installing, selecting and deleting the
// model. Registered as "BuiltinModelState" by the downloads entry; the
// profile, vault and queue states are looked up in the shell's registry
// when needed.
//
// Lock order: probe lock → built-in model lock → vault lock → settings
// lock. Nothing that needs the verdict takes it while holding the model
// lock; the model lock is never held across a probe, a download, the wait
// for the queue or the removal of files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/models/announcer.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/models/builtin_model.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/providers-http/resolution.hpp"

namespace tamsu::app {

// "Download the built-in model in Settings → Providers."
std::string builtin_not_downloaded_message();
// Config: "Built-in model isn't downloaded. {builtin_not_downloaded_message}".
AppError builtin_not_downloaded_error();
// Config: "This computer can't run the built-in model. Needs a graphics card
// with 6 GB of memory or more."
AppError builtin_unsupported_error();
// Config: "The built-in model's worker is missing from this installation."
AppError builtin_worker_missing_error();

struct BuiltinModelStatus {
  std::string id;
  std::string display;
  bool installed = false;
  std::uint64_t bytes = 0;
  std::string license;
  std::string license_url;
  models::ModelCapability capability = models::ModelCapability::Unsupported;
  std::uint64_t partial_bytes = 0;
  bool warming = false;
  std::optional<std::string> warm_failed;
  // The readiness of the selected provider, as the providers page shows it.
  providers_http::AiReadiness provider;
};

// {"model": {"id", "display", "installed", "bytes", "license",
// "license_url", "capability", "capability_line", "partial_bytes",
// "warming", "warm_failed"}, "provider": {"state", "provider", "hint"}},
// compact.
std::string builtin_model_status_json(const BuiltinModelStatus& status);

struct BuiltinModelDeleted;

class BuiltinModelState {
 public:
  static constexpr std::string_view state_name = "BuiltinModelState";

  struct Config {
    // Must outlive the state.
    const models::Catalogue* catalogue = &models::compiled_catalogue();
    // The worker program to use instead of the one beside the executable
    // (only the test program sets it).
    std::optional<std::filesystem::path> worker_override;
    // A probe that found any device reads as Fast (only the test program
    // sets it, to run the real worker on a processor).
    bool on_cpu = false;
    std::chrono::milliseconds probe_deadline{std::chrono::seconds(30)};
    // How long a deletion waits for the download it cancelled.
    std::chrono::milliseconds delete_wait{std::chrono::seconds(30)};
    // Between the retries of the deletion's removals.
    common::Sleeper* sleeper = &common::real_sleeper();
    // The worker's time limits (its idle limit, a reply's deadline).
    providers_http::LocalModelOptions worker_options;
  };

  BuiltinModelState(ShellPort& shell, Config config);
  // shutdown()
  ~BuiltinModelState();
  BuiltinModelState(const BuiltinModelState&) = delete;
  BuiltinModelState& operator=(const BuiltinModelState&) = delete;

  const Config& config() const { return config_; }
  ShellPort& shell() const { return shell_; }

  // Refuses new workers and warm-ups, stops the worker and kills a probe
  // under way, so the warm-ups end at once, and joins them and the
  // announcer. The program's exit step.
  void shutdown();
  // Waits until the warm-ups started so far and the announcements asked
  // for so far have ended (tests).
  void wait_idle();

  // What tests and the status read of the fields.
  struct Fields {
    std::optional<std::string> warm_failed;
    bool warming = false;
    bool deleting = false;
    bool auto_selected = false;
    bool has_worker = false;
  };
  Fields fields() const;

 private:
  friend models::ModelCapability probe_builtin_model(BuiltinModelState& state);
  friend std::expected<std::shared_ptr<providers_http::LocalModel>, AppError> builtin_model_verdict(
      BuiltinModelState& state);
  friend BuiltinModelStatus collect_builtin_model_status(BuiltinModelState& state);
  friend void stop_builtin_worker(BuiltinModelState& state);
  friend void announce_builtin_model_status(BuiltinModelState& state);
  friend std::expected<void, std::string> install_builtin_model(
      BuiltinModelState& state, const models::JobFlags& flags,
      const models::StatusCallback& status);
  friend std::expected<void, AppError> select_builtin_model(BuiltinModelState& state);
  friend std::expected<void, AppError> choose_builtin_provider(BuiltinModelState& state);
  friend std::expected<BuiltinModelDeleted, AppError> delete_builtin_model(
      BuiltinModelState& state);
  friend void warm_up_builtin_model(BuiltinModelState& state);
  friend class DeletingGuard;

  void start_warm_up();

  ShellPort& shell_;
  const Config config_;

  // The probe lock and the verdict it caches.
  std::mutex probe_mutex_;
  std::optional<models::ModelCapability> capability_;

  // The built-in model lock and what it guards.
  mutable std::mutex mutex_;
  std::optional<std::string> warm_failed_;
  std::shared_ptr<providers_http::LocalModel> worker_;
  bool warming_ = false;
  bool deleting_ = false;
  bool auto_selected_ = false;
  bool shut_down_ = false;
  // Kills the probe under way (the exit).
  std::atomic<bool> stopping_{false};
  SerialAnnouncer announcer_;

  // The warm-up threads ("tamsu-warm-up"), each with its end flag.
  struct WarmUp {
    std::thread thread;
    bool done = false;
  };
  std::mutex warm_ups_mutex_;
  std::condition_variable warm_up_ended_;
  std::list<WarmUp> warm_ups_;
  bool warm_ups_closed_ = false;
};

// The verdict, probed under the probe lock at the first call and kept once
// a probe worked; a failed probe reads as Unsupported, is logged and probed
// again next time.
models::ModelCapability probe_builtin_model(BuiltinModelState& state);
// The shared worker when the vault is open, the machine capable, the worker
// present and the model installed and not being deleted; a handle for
// another program or model file is stopped and replaced.
[[nodiscard]] std::expected<std::shared_ptr<providers_http::LocalModel>, AppError>
builtin_model_verdict(BuiltinModelState& state);
// The same for the providers' resolution: VaultLocked as it is, every other
// refusal a Config error with its text.
[[nodiscard]] std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError>
builtin_model_task_verdict(BuiltinModelState& state);
BuiltinModelStatus collect_builtin_model_status(BuiltinModelState& state);
// Takes the handle out and stops it; the vault's close and the deletion
// call it.
void stop_builtin_worker(BuiltinModelState& state);
// Asks the announcer for a "builtin-model:changed" with the status as it
// is then; returns at once.
void announce_builtin_model_status(BuiltinModelState& state);

// Queues the download once, on a capable machine, when not installed.
[[nodiscard]] std::expected<void, AppError> request_builtin_model_download(
    BuiltinModelState& state);
// The queue's job for the built-in model: downloads it, then (unless a
// deletion runs) clears the last warm-up failure, selects the model when no
// provider is chosen and the machine is capable, announces and warms up.
[[nodiscard]] std::expected<void, std::string> install_builtin_model(
    BuiltinModelState& state, const models::JobFlags& flags, const models::StatusCallback& status);
// Records "local" as this machine's provider when the model is installed
// and not being deleted.
[[nodiscard]] std::expected<void, AppError> select_builtin_model(BuiltinModelState& state);
// The user chose the built-in model: `select_builtin_model`, the automatic
// selection forgotten, and a warm-up again when the last one failed.
[[nodiscard]] std::expected<void, AppError> choose_builtin_provider(BuiltinModelState& state);
// What a deletion that went through could not do besides.
struct BuiltinModelDeleted {
  std::optional<std::string> warning;
};
// Cancels the download and waits for it, stops the worker, removes the
// model and its staged download, and takes back a "local" provider choice.
// A cancel whose record could not be saved is a warning of a deletion that
// went through, not its failure.
[[nodiscard]] std::expected<BuiltinModelDeleted, AppError> delete_builtin_model(
    BuiltinModelState& state);
// One tiny request to get the worker going; on a thread of the state's.
void warm_up_builtin_model(BuiltinModelState& state);

}  // namespace tamsu::app
