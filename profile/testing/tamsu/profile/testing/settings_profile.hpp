// For the settings tests: a profile in a temporary folder with its state on
// a fake clock, and the settings files as a test writes and reads them.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {

// The model catalogue of these tests knows one speech model.
inline constexpr std::string_view kKnownSpeechModel = "ggml-base.en.bin";

struct SettingsProfileState {
  TempDir dir;
  common::FakeClock clock;
  std::shared_ptr<profile::AppState> state;

  explicit SettingsProfileState(std::optional<std::string> host) {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = std::move(host);
    options.clock = &clock;
    options.is_speech_model_id = [](std::string_view name) { return name == kKnownSpeechModel; };
    state = std::make_shared<profile::AppState>(std::move(options));
  }
  std::filesystem::path settings() const { return state->settings_path(); }
  std::filesystem::path machine() const { return state->machine_settings_path(); }
  // The name an unreadable `file` is kept under at the clock's second.
  std::string corrupt_name(std::string_view file) const {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    return std::string(file) + ".corrupt-" + std::to_string(seconds);
  }
};

inline void write_settings_file(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(syncsafe::write_atomic(path, syncsafe::as_bytes(text)));
}

// The file's text, or the read's error in angle brackets.
inline std::string stored_settings_text(const std::filesystem::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  return text ? *text : "<" + text.error().display() + ">";
}

// The names in `dir`, sorted.
inline std::vector<std::string> settings_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tamsu::testing
