/*
 * Keeps what the app knows for one profile: its options, names derived from the host, and two
 * replaceable slots, the download queue and the settings listener, each guarded by a mutex of its
 * own. app_state_new fills the options for the running app, and paths into the profile are then
 * built from them.
 */
#include "tamsu/app/app_state.hpp"

#include <fmt/format.h>

#include "tamsu/app/profile/profile_dir.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/download_queue.hpp"

namespace tamsu::app {

// Both names read options_.host_name, as the parameter has been moved from by then. Members are
// initialised in declaration order, so options_ has to be declared before them.
AppState::AppState(Options options)
    : options_(std::move(options)),
      machine_name_(app::machine_name(options_.host_name)),
      machine_slug_(app::machine_name_slug(options_.host_name)) {}

// The slug keeps machines that share a profile apart: slug "desk" gives "settings.desk.json".
std::filesystem::path AppState::machine_settings_path() const {
  return options_.profile_dir / fmt::format("settings.{}.json", machine_slug_);
}

std::filesystem::path AppState::download_queue_path() const {
  return options_.profile_dir / fmt::format("downloads.{}.json", machine_slug_);
}

// Without a predicate the answer is false; calling an empty std::function would throw.
bool AppState::is_speech_model_id(std::string_view file_name) const {
  return options_.is_speech_model_id && options_.is_speech_model_id(file_name);
}

void AppState::set_download_queue(std::shared_ptr<models::DownloadQueue> queue) {
  std::lock_guard lock(queue_mutex_);
  download_queue_ = std::move(queue);
}

// Returns a shared owner, so a caller's queue stays alive even if the slot is replaced meanwhile.
std::shared_ptr<models::DownloadQueue> AppState::download_queue() const {
  std::lock_guard lock(queue_mutex_);
  return download_queue_;
}

bool AppState::set_change_listener(std::function<void(bool)> listener) {
  std::lock_guard lock(listener_mutex_);
  // The first listener stays; a later one is refused with false.
  if (listener_) return false;
  listener_ = std::move(listener);
  return true;
}

void AppState::notify_settings_changed(bool machine) const {
  std::function<void(bool)> listener;
  {
    // Copied under the lock but called after it is released, so a listener may use this object's
    // listener methods without deadlock.
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener(machine);
}

std::shared_ptr<AppState> app_state_new(std::filesystem::path profile_dir,
                                        std::optional<std::string> fallback_error) {
  AppState::Options options;
  options.profile_dir = std::move(profile_dir);
  options.host_name = host_name();
  options.profile_fallback_error = std::move(fallback_error);
  options.is_speech_model_id = [](std::string_view id) {
    return models::find_registry_entry(models::compiled_catalogue(), id) != nullptr;
  };
  return std::make_shared<AppState>(std::move(options));
}

std::expected<std::filesystem::path, AppError> session_dir_for_id(const AppState& state,
                                                                  std::string_view id) {
  return session_folder_path(state.profile_dir() / "sessions", id);
}

}  // namespace tamsu::app
