// For the settings tests: an audio graph whose sources the test sets, and a
// profile in a temporary folder with its state and audio sources registered
// in a test shell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app::testing {

class FakeAudioGraph final : public AudioSourceGraph {
 public:
  [[nodiscard]] std::expected<std::vector<AudioSourceEntry>, std::string> snapshot() override {
    snapshots_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(failure_);
    return entries_;
  }

  void set_entries(std::vector<AudioSourceEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  // While set, every snapshot fails with this text.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  int snapshots() const { return snapshots_.load(); }

 private:
  std::mutex mutex_;
  std::vector<AudioSourceEntry> entries_;
  std::string failure_;
  std::atomic<int> snapshots_{0};
};

inline AudioSourceEntry mic(std::uint32_t id, std::string key) {
  return AudioSourceEntry{std::move(key), "alsa_input." + std::to_string(id),
                          "Mic " + std::to_string(id), id, false};
}

inline AudioSourceEntry monitor(std::uint32_t id, std::string key) {
  return AudioSourceEntry{std::move(key), "alsa_output." + std::to_string(id) + ".monitor",
                          "Monitor of " + std::to_string(id), id, true};
}

// A patch with some members set: patch_of<MachinePatch>([](auto& p) { p.nerd_mode = true; }).
template <class Patch, class Fn>
Patch patch_of(Fn&& fill) {
  Patch patch;
  fill(patch);
  return patch;
}

// The model catalogue of these tests knows one speech model.
inline constexpr std::string_view kKnownSpeechModel = "ggml-base.en.bin";

struct SettingsProfile {
  tamsu::testing::TempDir dir;
  common::FakeClock clock;
  InMemoryShell shell;
  std::shared_ptr<FakeAudioGraph> graph = std::make_shared<FakeAudioGraph>();
  std::shared_ptr<AudioSources> sources = std::make_shared<AudioSources>(graph);
  std::shared_ptr<profile::AppState> state;

  explicit SettingsProfile(std::optional<std::string> host) {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = std::move(host);
    options.clock = &clock;
    options.is_speech_model_id = [](std::string_view name) { return name == kKnownSpeechModel; };
    state = std::make_shared<profile::AppState>(std::move(options));
    shell.states().manage(state);
    shell.states().manage(sources);
  }
};

}  // namespace tamsu::app::testing
