// The profile state: one per process, registered at start-up under the name
// "AppState". It anchors the profile folder found at start-up, this
// machine's name, the two settings locks and the listener that announces
// settings changes.
//
// Lock order: the machine-settings lock before the profile-settings lock.
// Saving this machine's settings takes both (it also moves the machine's
// old entries out of `settings.json`); the profile-settings commands take
// only the profile-settings lock; nothing takes them the other way round.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"

namespace tamsu::profile {

class AppState {
 public:
  static constexpr std::string_view state_name = "AppState";

  struct Options {
    std::filesystem::path profile_dir;
    // This machine's host name (`host_name()`); none: "unknown-machine".
    std::optional<std::string> host_name;
    // Stamps the names of corrupt files kept aside. Must outlive the state.
    const common::Clock* clock = &common::real_clock();
    // Whether a file name is a speech model id of the model catalogue; used
    // to carry an older layout's Whisper model path over. Unset: none is.
    std::function<bool(std::string_view)> is_speech_model_id;
    // Why the profile folder the user chose was not used (see
    // ProfileResolution); none when it was.
    std::optional<std::string> profile_fallback_error;
  };

  explicit AppState(Options options);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& profile_dir() const { return options_.profile_dir; }
  std::filesystem::path settings_path() const { return options_.profile_dir / "settings.json"; }
  // "settings.{slug}.json" beside `settings.json`.
  std::filesystem::path machine_settings_path() const;
  // "downloads.{slug}.json" beside `settings.json`.
  std::filesystem::path download_queue_path() const;
  // The raw host name or "unknown-machine".
  const std::string& machine_name() const { return machine_name_; }
  const std::string& machine_slug() const { return machine_slug_; }
  const common::Clock& clock() const { return *options_.clock; }
  bool is_speech_model_id(std::string_view file_name) const;
  const std::optional<std::string>& profile_fallback_error() const {
    return options_.profile_fallback_error;
  }

  // Held from the load to the end of the save of this machine's file.
  std::unique_lock<std::mutex> lock_machine_settings() {
    return std::unique_lock(machine_settings_mutex_);
  }
  // Held around each load-and-save of `settings.json`.
  std::unique_lock<std::mutex> lock_profile_settings() {
    return std::unique_lock(profile_settings_mutex_);
  }

  // Installed once after start-up; a second listener is refused (false).
  bool set_change_listener(std::function<void(bool machine)> listener);
  // Called after a save, with no settings lock held; does nothing until a
  // listener is installed.
  void notify_settings_changed(bool machine) const;

 private:
  Options options_;
  std::string machine_name_;
  std::string machine_slug_;
  std::mutex machine_settings_mutex_;
  std::mutex profile_settings_mutex_;
  mutable std::mutex listener_mutex_;
  std::function<void(bool)> listener_;
};

// A state for the profile folder with this machine's real host name;
// `fallback_error` says why the folder the user chose was not used, and
// `is_speech_model_id` is the model catalogue's test of a file name.
std::shared_ptr<AppState> app_state_new(
    std::filesystem::path profile_dir, std::optional<std::string> fallback_error = std::nullopt,
    std::function<bool(std::string_view)> is_speech_model_id = {});

}  // namespace tamsu::profile
