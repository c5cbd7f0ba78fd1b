/*
 * Manages the built-in local model: probing the machine, downloading, choosing, warming up and
 * deleting it. Whoever wants to use the model goes through builtin_model_verdict, which checks the
 * conditions and hands out the one worker kept in the state. `mutex_` guards that worker and the
 * flags for warming, deleting, automatic selection and shutdown; the slow probe has its own lock
 * and runs before `mutex_` is taken. Status changes are poked to an announcer thread, which
 * collects the status afresh and emits it. Once shutdown has begun, no new worker or warm-up
 * starts.
 */
#include "tamsu/app/models/builtin_model.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lookups.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/download.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using models::ModelCapability;
using models_lookups::app_error_of;
using models_lookups::models_dir_of;
using models_lookups::save_failed;
using records::ProviderKind;

constexpr std::string_view kTarget = "tamsu::app::models::builtin_model";
constexpr std::string_view kWarmUpPrompt = "Reply with the word ready.";

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::shared_ptr<profile::AppState> app_state_of(const BuiltinModelState& state) {
  return state.shell().states().get<profile::AppState>();
}
std::shared_ptr<vault::VaultState> vault_of(const BuiltinModelState& state) {
  return state.shell().states().get<vault::VaultState>();
}
std::shared_ptr<models::DownloadQueue> queue_of(const BuiltinModelState& state) {
  return models_lookups::running_queue(state.shell());
}

// A vault state that is not registered counts as locked.
bool vault_open(const BuiltinModelState& state) {
  auto vault = vault_of(state);
  return vault && vault->is_unlocked();
}

// lstat looks at the path itself, so a link to a folder answers no, as does a path that does not
// exist.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A model kept elsewhere and linked in is installed through the link (the
// install check follows it), so its deletion takes the link; the removal
// never follows one.
bool is_folder_or_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode));
}

void write_status(json::Writer& w, const BuiltinModelStatus& status) {
  w.begin_object();
  w.key("model");
  w.begin_object();
  w.member("id", status.id);
  w.member("display", status.display);
  w.member("installed", status.installed);
  w.member("bytes", status.bytes);
  w.member("license", status.license);
  w.member("license_url", status.license_url);
  w.member("capability", models::capability_name(status.capability));
  w.member("capability_line", models::capability_line(status.capability));
  w.member("partial_bytes", status.partial_bytes);
  w.member("warming", status.warming);
  w.member("warm_failed", status.warm_failed);
  w.end_object();
  w.key("provider");
  w.begin_object();
  w.member("state", providers_http::readiness_state_text(status.provider.state));
  // This inner key holds the kind of provider, inside the outer object of the same name.
  w.key("provider");
  records::write_provider_kind(w, status.provider.kind);
  w.member("hint", status.provider.reason);
  w.end_object();
  w.end_object();
}

// Why this machine cannot use the built-in model, none when it can: a
// worker that is not there is named as such, not as a machine too weak.
std::optional<AppError> capability_refusal(BuiltinModelState& state) {
  auto worker = models::builtin_worker_path(state.config().worker_override);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  if (!worker || !fs::is_regular_file(*worker, ec)) return builtin_worker_missing_error();
  // May wait for a whole probe, so callers come here before they take `mutex_`.
  if (probe_builtin_model(state) == ModelCapability::Unsupported) {
    return builtin_unsupported_error();
  }
  return std::nullopt;
}

}  // namespace

std::string builtin_not_downloaded_message() {
  return std::string(providers_http::kBuiltinNotDownloadedHint);
}

AppError builtin_not_downloaded_error() {
  return AppError::config(std::string(providers_http::kBuiltinNotDownloadedText));
}

AppError builtin_unsupported_error() {
  return AppError::config(std::string(providers_http::kBuiltinUnsupportedText));
}

AppError builtin_worker_missing_error() {
  return AppError::config("The built-in model's worker is missing from this installation.");
}

std::string builtin_model_status_json(const BuiltinModelStatus& status) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  write_status(w, status);
  return std::move(w).finish().value_or("{}");
}

// The callback runs on the announcer's thread and reads the status when it runs, not when it was
// poked, so several quick changes can end in one event with the newest values. Without a profile
// or vault state there is nothing to report, and it returns silently.
BuiltinModelState::BuiltinModelState(ShellPort& shell, Config config)
    : shell_(shell), config_(std::move(config)), announcer_("tamsu-llm-state", [this] {
        if (!app_state_of(*this) || !vault_of(*this)) return;
        const std::string payload = builtin_model_status_json(collect_builtin_model_status(*this));
        if (auto sent = shell_.emit_all("builtin-model:changed", payload); !sent) {
          TAMSU_WARN(kTarget, "built-in model: status not emitted: {}", sent.error().message);
        }
      }) {}

BuiltinModelState::~BuiltinModelState() { shutdown(); }

// Copied under one lock, so the flags belong to the same moment; the worker shows only as present
// or absent.
BuiltinModelState::Fields BuiltinModelState::fields() const {
  std::lock_guard lock(mutex_);
  return Fields{warm_failed_, warming_, deleting_, auto_selected_, worker_ != nullptr};
}

// Starts a warm-up on its own thread and first clears away those that have finished. After
// shutdown has closed the list it does nothing, so no thread is left unjoined.
void BuiltinModelState::start_warm_up() {
  std::lock_guard lock(warm_ups_mutex_);
  if (warm_ups_closed_) return;
  for (auto it = warm_ups_.begin(); it != warm_ups_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // `done` is the last thing the thread sets under this lock, so the join is short and cannot
    // deadlock although the lock is held here.
    it->thread.join();
    it = warm_ups_.erase(it);
  }
  // The thread keeps a reference to its entry. List nodes stay in place when others are added or
  // erased, and also when shutdown moves the whole list.
  WarmUp& entry = warm_ups_.emplace_back();
  entry.thread = std::thread([this, &entry] {
    pthread_setname_np(pthread_self(), "tamsu-warm-up");
    warm_up_builtin_model(*this);
    {
      std::lock_guard ended(warm_ups_mutex_);
      entry.done = true;
    }
    warm_up_ended_.notify_all();
  });
}

// Warm-ups come first because they poke the announcer as they end; the other way round, an
// announcement could still be pending on return.
void BuiltinModelState::wait_idle() {
  {
    std::unique_lock lock(warm_ups_mutex_);
    warm_up_ended_.wait(lock, [&] {
      for (const auto& warm_up : warm_ups_) {
        if (!warm_up.done) return false;
      }
      return true;
    });
  }
  announcer_.wait_idle();
}

void BuiltinModelState::shutdown() {
  {
    // No warm-up starts a worker or a probe from here on.
    std::lock_guard lock(mutex_);
    // Set under the lock that builtin_model_verdict holds while it makes a worker: a worker is
    // either made before this and stopped below, or refused.
    shut_down_ = true;
  }
  // This is also the cancel flag handed to the probe.
  stopping_.store(true);
  // A warm-up waiting on the worker ends once the worker is gone; one
  // probing the machine once the probe is killed.
  stop_builtin_worker(*this);
  std::list<WarmUp> ending;
  {
    std::lock_guard lock(warm_ups_mutex_);
    warm_ups_closed_ = true;
    // Taken out of the state so the joins below run without the lock, which each ending warm-up
    // still needs to mark itself done.
    ending = std::move(warm_ups_);
  }
  for (auto& warm_up : ending) warm_up.thread.join();
  // Last, since the warm-ups joined above may poke it until they end.
  announcer_.stop();
}

// Answers what the machine can do, running the probe at most once at a time: a second caller waits
// on the lock and then finds the stored result.
ModelCapability probe_builtin_model(BuiltinModelState& state) {
  std::lock_guard probe_lock(state.probe_mutex_);
  if (state.capability_) return *state.capability_;
  const auto start = std::chrono::steady_clock::now();
  TAMSU_INFO(kTarget, "built-in model probe: started");
  auto worker = models::builtin_worker_path(state.config().worker_override);
  auto probed = worker ? models::run_capability_probe({.program = *worker,
                                                       .deadline = state.config().probe_deadline,
                                                       .cancel = &state.stopping_})
                       : std::unexpected(worker.error());
  if (!probed) {
    TAMSU_WARN(kTarget, "built-in model probe failed after {} ms: {}", ms_since(start),
               fmt_app_error(AppError::config(probed.error())));
    // Not stored, so a probe that failed or was cancelled is tried again on the next call.
    return ModelCapability::Unsupported;
  }
  // With `on_cpu` set, a machine judged unsupported still counts as fast if the probe listed at
  // least one device; with an empty list it stays unsupported.
  if (state.config().on_cpu && probed->capability == ModelCapability::Unsupported &&
      !probed->report.devices.empty()) {
    TAMSU_WARN(kTarget, "built-in model probe: no graphics card; running on the processor");
    probed->capability = ModelCapability::Fast;
  }
  TAMSU_INFO(kTarget, "built-in model probe: {} → {} in {} ms",
             models::describe_devices(probed->report),
             models::capability_log_name(probed->capability), ms_since(start));
  state.capability_ = probed->capability;
  return probed->capability;
}

std::expected<std::shared_ptr<providers_http::LocalModel>, AppError> builtin_model_verdict(
    BuiltinModelState& state) {
  // Gives the worker to use, or the reason there is none. The order of the checks decides which
  // reason is shown: closing, locked vault, missing worker program or weak machine, then a
  // deletion under way, then a model not downloaded.
  const auto closing = [] { return std::unexpected(AppError::config("The program is closing.")); };
  if (state.stopping_.load()) return closing();
  if (!vault_open(state)) return std::unexpected(AppError::vault_locked());
  if (auto refused = capability_refusal(state)) return std::unexpected(std::move(*refused));
  auto program = models::builtin_worker_path(state.config().worker_override);
  if (!program) return std::unexpected(builtin_worker_missing_error());
  auto app = app_state_of(state);
  if (!app) return std::unexpected(builtin_not_downloaded_error());
  const fs::path models_dir = models_dir_of(*app);
  const models::Catalogue& catalogue = *state.config().catalogue;

  // The probe above can take long, so shutdown and the vault are checked again under the lock;
  // both may have changed meanwhile.
  std::lock_guard lock(state.mutex_);
  if (state.shut_down_) return closing();
  if (!vault_open(state)) return std::unexpected(AppError::vault_locked());
  if (state.deleting_)
    return std::unexpected(AppError::config("The built-in model is being deleted."));
  auto model = models::builtin_model_file(catalogue, models_dir);
  if (!model || !models::builtin_model_installed(catalogue, models_dir)) {
    return std::unexpected(builtin_not_downloaded_error());
  }
  // The running worker is kept only while its program and model file are still the ones wanted;
  // otherwise it is stopped and replaced, so there is one at a time.
  if (state.worker_ && fs::path(providers_http::local_model_program(*state.worker_)) == *program &&
      fs::path(providers_http::local_model_path(*state.worker_)) == *model) {
    return state.worker_;
  }
  if (auto old = std::exchange(state.worker_, nullptr)) providers_http::stop_local_model(*old);
  state.worker_ =
      providers_http::new_local_model(program->string(), model->string(),
                                      models::kBuiltinContextTokens, state.config().worker_options);
  return state.worker_;
}

std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError>
builtin_model_task_verdict(BuiltinModelState& state) {
  auto verdict = builtin_model_verdict(state);
  if (verdict) return std::move(*verdict);
  // A locked vault keeps its own kind of error, so callers can tell it apart; the other refusals
  // become configuration errors with the same text.
  if (verdict.error().kind == AppErrorKind::VaultLocked)
    return std::unexpected(providers_http::AiError::vault_locked());
  return std::unexpected(providers_http::AiError::config(verdict.error().text));
}

BuiltinModelStatus collect_builtin_model_status(BuiltinModelState& state) {
  BuiltinModelStatus status;
  // Before the lock, because a first probe can take long and would hold up whoever needs `mutex_`.
  status.capability = probe_builtin_model(state);
  {
    std::lock_guard lock(state.mutex_);
    status.warm_failed = state.warm_failed_;
    status.warming = state.warming_;
  }
  const models::Catalogue& catalogue = *state.config().catalogue;
  if (const auto* row = models::find_llm_entry(catalogue, models::kBuiltinModelId)) {
    status.id = row->id;
    status.display = row->display_name;
    status.bytes = row->size_bytes;
    status.license = row->license;
    status.license_url = row->license_url;
  }
  auto app = app_state_of(state);
  std::optional<ProviderKind> choice;
  if (app) {
    status.installed = models::builtin_model_installed(catalogue, models_dir_of(*app));
    status.partial_bytes = models::builtin_partial_bytes(models_dir_of(*app));
    choice = profile::machine_or_profile_setting(*app);
  }
  auto queue = queue_of(state);
  const bool unsupported = status.capability == ModelCapability::Unsupported;
  const bool queued = queue && queue->is_download_pending(models::kBuiltinModelId);
  std::optional<providers_http::AiReadiness> readiness;
  // The readiness is worked out inside the callback, while the decrypted keys are at hand, and
  // only the result leaves it.
  if (auto vault = vault_of(state)) {
    auto read = vault->read_keys([&](const records::DecryptedKeys& keys) {
      return providers_http::ai_readiness(choice, &keys, status.installed, unsupported, queued);
    });
    if (read) readiness = std::move(*read);
  }
  // With no vault state or no readable keys, the answer is worked out without keys, so the status
  // always has a provider part.
  status.provider = readiness ? std::move(*readiness)
                              : providers_http::ai_readiness(choice, nullptr, status.installed,
                                                             unsupported, queued);
  return status;
}

void stop_builtin_worker(BuiltinModelState& state) {
  std::shared_ptr<providers_http::LocalModel> worker;
  {
    std::lock_guard lock(state.mutex_);
    // Taken out under the lock and stopped after it, so others are not held up by the stop. A
    // warm-up still using this worker sees that `worker_` changed and does not count its error as
    // a failure.
    worker = std::exchange(state.worker_, nullptr);
  }
  if (worker) providers_http::stop_local_model(*worker);
}

void announce_builtin_model_status(BuiltinModelState& state) { state.announcer_.poke(); }

// Asking again is harmless: a model that is installed or already waiting in the queue counts as
// success and is not queued twice.
std::expected<void, AppError> request_builtin_model_download(BuiltinModelState& state) {
  if (auto refused = capability_refusal(state)) return std::unexpected(std::move(*refused));
  auto app = app_state_of(state);
  auto queue = queue_of(state);
  if (!app || !queue) return std::unexpected(AppError::config("the download queue is not running"));
  if (models::builtin_model_installed(*state.config().catalogue, models_dir_of(*app))) return {};
  if (queue->is_download_pending(models::kBuiltinModelId)) return {};
  return models_lookups::queue_download(*queue, models::QueueKind::Llm, models::kBuiltinModelId);
}

// Downloads the model, then selects it if nothing else was chosen, and warms it up.
std::expected<void, std::string> install_builtin_model(BuiltinModelState& state,
                                                       const models::JobFlags& flags,
                                                       const models::StatusCallback& status) {
  status(models::DownloadState::downloading(0.0f));
  auto app = app_state_of(state);
  if (!app) return std::unexpected(std::string("the profile is not open"));
  const models::Catalogue& catalogue = *state.config().catalogue;
  models::DownloadContext context{models::progress_to_state(status), flags.cancel, flags.stop};
  models::DownloaderOptions options;
  options.client.ca_file = catalogue.ca_file;
  auto installed =
      models::download_llm_model(catalogue, models::kBuiltinModelId,
                                 models::llm_models_dir(models_dir_of(*app)), context, options);
  if (!installed) {
    // A cancelled download gets the fixed cancel text instead of the error that the interruption
    // caused.
    if (flags.cancel && flags.cancel->load())
      return std::unexpected(std::string(models::kCancelledText));
    return std::unexpected(fmt::format("download model: {}", installed.error().alternate()));
  }
  const ModelCapability capability = probe_builtin_model(state);
  {
    std::lock_guard lock(state.mutex_);
    // A deletion has begun meanwhile, so the model is neither selected nor warmed up. If the
    // deletion begins after this lock is released, it finds the selection made below and clears
    // it.
    if (state.deleting_) return {};
    state.warm_failed_.reset();
    state.auto_selected_ = false;
    // Selected automatically only on a fast machine and only when no provider is set, so an
    // existing choice is never replaced. `auto_selected_` remembers this, so that a failed warm-up
    // can take it back.
    if (capability == ModelCapability::Fast && !profile::machine_or_profile_setting(*app)) {
      if (auto saved = profile::set_machine_ai_provider(*app, ProviderKind::Local); saved) {
        state.auto_selected_ = true;
      } else {
        TAMSU_WARN(kTarget, "built-in model: not selected after install: {}",
                   saved.error().display());
      }
    }
  }
  announce_builtin_model_status(state);
  state.start_warm_up();
  return {};
}

std::expected<void, AppError> select_builtin_model(BuiltinModelState& state) {
  if (auto refused = capability_refusal(state)) return std::unexpected(std::move(*refused));
  auto app = app_state_of(state);
  // Held across the check and the save, so a deletion cannot begin in between; one that begins
  // later clears the setting itself.
  std::lock_guard lock(state.mutex_);
  if (!app || state.deleting_ ||
      !models::builtin_model_installed(*state.config().catalogue, models_dir_of(*app))) {
    return std::unexpected(builtin_not_downloaded_error());
  }
  if (auto saved = profile::set_machine_ai_provider(*app, ProviderKind::Local); !saved) {
    return std::unexpected(save_failed(saved.error()));
  }
  return {};
}

std::expected<void, AppError> choose_builtin_provider(BuiltinModelState& state) {
  if (auto selected = select_builtin_model(state); !selected) return selected;
  bool retry = false;
  {
    std::lock_guard lock(state.mutex_);
    // This is now a deliberate choice, so a failing warm-up must not undo it.
    state.auto_selected_ = false;
    retry = state.warm_failed_.has_value();
  }
  // Only a model whose last warm-up failed is tried again, and only after the lock is released,
  // since the warm-up takes it too.
  if (retry) state.start_warm_up();
  announce_builtin_model_status(state);
  return {};
}

// `deleting` from the start of a deletion to its end, whichever way it
// ends.
class DeletingGuard {
 public:
  // Takes the lock only to set the flag and again to clear it, so the state stays usable during a
  // long deletion; code that sees the flag refuses to hand out or select the model.
  explicit DeletingGuard(BuiltinModelState& state) : state_(state) {
    std::lock_guard lock(state_.mutex_);
    state_.deleting_ = true;
  }
  ~DeletingGuard() {
    std::lock_guard lock(state_.mutex_);
    state_.deleting_ = false;
  }
  DeletingGuard(const DeletingGuard&) = delete;
  DeletingGuard& operator=(const DeletingGuard&) = delete;

 private:
  BuiltinModelState& state_;
};

// Cancels the download, stops the worker, removes the files and then clears the selection. An
// early return on an error leaves the remaining steps undone, and calling it again skips the
// folders that are already gone.
std::expected<BuiltinModelDeleted, AppError> delete_builtin_model(BuiltinModelState& state) {
  DeletingGuard deleting(state);
  auto app = app_state_of(state);
  if (!app) return std::unexpected(AppError::config("the profile is not open"));
  BuiltinModelDeleted deleted;
  if (auto queue = queue_of(state)) {
    // The download was stopped all the same; only its record lags.
    if (auto done = queue->cancel_download(models::kBuiltinModelId); !done) {
      deleted.warning = fmt::format("the download queue was not saved: {}",
                                    fmt_app_error(app_error_of(done.error())));
    }
    // The files below must not be written while they go.
    if (!queue->wait_until_not_downloading(models::kBuiltinModelId, state.config().delete_wait)) {
      return std::unexpected(
          AppError::io(fmt::format("delete model dir: the download did not stop within {} ms",
                                   state.config().delete_wait.count())));
    }
  }
  // Before the files go, so that no worker has the model open. The flag set above keeps
  // builtin_model_verdict from making a new one.
  stop_builtin_worker(state);
  const fs::path llm = models::llm_models_dir(models_dir_of(*app));
  if (const fs::path model = llm / std::string(models::kBuiltinModelId); is_folder_or_link(model)) {
    if (auto removed = syncsafe::remove_dir_all_retrying(model, *state.config().sleeper);
        !removed) {
      return std::unexpected(
          AppError::io(fmt::format("delete model dir: {}", removed.error().display())));
    }
  }
  // Unlike the model folder, a link in this place is left alone.
  if (const fs::path staging = models::builtin_staging_dir(models_dir_of(*app));
      is_folder(staging)) {
    if (auto removed = syncsafe::remove_dir_all_retrying(staging, *state.config().sleeper);
        !removed) {
      return std::unexpected(
          AppError::io(fmt::format("delete staged download: {}", removed.error().display())));
    }
  }
  // Only a selection of the local provider is cleared; any other choice stays.
  if (profile::machine_or_profile_setting(*app) == ProviderKind::Local) {
    if (auto saved = profile::set_machine_ai_provider(*app, std::nullopt); !saved) {
      return std::unexpected(save_failed(saved.error()));
    }
  }
  {
    std::lock_guard lock(state.mutex_);
    state.warm_failed_.reset();
    state.auto_selected_ = false;
  }
  return deleted;
}

// Sends the worker one short prompt so that a failure shows before the first real request. A
// refusal by the verdict is just logged and leaves `warm_failed_` as it was.
void warm_up_builtin_model(BuiltinModelState& state) {
  auto verdict = builtin_model_verdict(state);
  if (!verdict) {
    TAMSU_INFO(kTarget, "built-in model warm-up skipped: {}", fmt_app_error(verdict.error()));
    return;
  }
  std::shared_ptr<providers_http::LocalModel> worker = std::move(*verdict);
  {
    std::lock_guard lock(state.mutex_);
    state.warming_ = true;
  }
  // Announced here and again at the end, so that watchers see the warm-up begin and finish.
  announce_builtin_model_status(state);
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      providers_http::local_chat_text(*worker, "", {{"user", std::string(kWarmUpPrompt)}}, 1);
  const auto elapsed = ms_since(start);
  {
    // The reply took an unknown time, so the state is judged anew. An error counts against the
    // model only if the vault is still open, no deletion runs and the worker is still the current
    // one; after a shutdown, for example, `worker_` is empty and the error is only logged.
    std::lock_guard lock(state.mutex_);
    state.warming_ = false;
    if (reply) {
      TAMSU_INFO(kTarget, "built-in model warm-up finished in {} ms", elapsed);
      state.warm_failed_.reset();
    } else if (state.deleting_ || !vault_open(state) || state.worker_ != worker) {
      TAMSU_INFO(kTarget, "built-in model warm-up stopped after {} ms: {}", elapsed, reply.error());
    } else {
      TAMSU_WARN(kTarget, "built-in model warm-up failed after {} ms: {}", elapsed, reply.error());
      state.warm_failed_ = reply.error().to_string();
      // Takes back only what the install selected by itself, and only if the local provider is
      // still the setting, so a choice made during the warm-up survives.
      if (state.auto_selected_) {
        auto app = app_state_of(state);
        if (app && profile::machine_or_profile_setting(*app) == ProviderKind::Local) {
          if (auto saved = profile::set_machine_ai_provider(*app, std::nullopt); !saved) {
            TAMSU_WARN(kTarget, "built-in model: selection not taken back: {}",
                       saved.error().display());
          }
        }
        state.auto_selected_ = false;
      }
    }
  }
  announce_builtin_model_status(state);
}

}  // namespace tamsu::app
