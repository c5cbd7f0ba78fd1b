/*
 * Names this machine's files in the profile and passes settings changes to a single listener. The
 * slug is worked out once, at construction, so both file paths stay the same for the life of the
 * object.
 */
#include "tamsu/profile/app_state.hpp"

#include <fmt/format.h>

#include "tamsu/profile/profile_dir.hpp"

namespace tamsu::profile {

// Both names are computed from `options_`, not from the moved-from parameter, so `options_` must
// be declared before them in the class.
AppState::AppState(Options options)
    : options_(std::move(options)),
      machine_name_(profile::machine_name(options_.host_name)),
      machine_slug_(profile::machine_name_slug(options_.host_name)) {}

std::filesystem::path AppState::machine_settings_path() const {
  return options_.profile_dir / fmt::format("settings.{}.json", machine_slug_);
}

std::filesystem::path AppState::download_queue_path() const {
  return options_.profile_dir / fmt::format("downloads.{}.json", machine_slug_);
}

// With no predicate set, no name counts as a model id.
bool AppState::is_speech_model_id(std::string_view file_name) const {
  return options_.is_speech_model_id && options_.is_speech_model_id(file_name);
}

// The first listener stays: a later call answers false and changes nothing.
bool AppState::set_change_listener(std::function<void(bool)> listener) {
  std::lock_guard lock(listener_mutex_);
  if (listener_) return false;
  listener_ = std::move(listener);
  return true;
}

void AppState::notify_settings_changed(bool machine) const {
  // The listener is copied under the lock and called after its release, so it may itself use the
  // listener methods without deadlock.
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener(machine);
}

std::shared_ptr<AppState> app_state_new(std::filesystem::path profile_dir,
                                        std::optional<std::string> fallback_error,
                                        std::function<bool(std::string_view)> is_speech_model_id) {
  AppState::Options options;
  options.profile_dir = std::move(profile_dir);
  options.host_name = host_name();
  options.profile_fallback_error = std::move(fallback_error);
  options.is_speech_model_id = std::move(is_speech_model_id);
  return std::make_shared<AppState>(std::move(options));
}

}  // namespace tamsu::profile
