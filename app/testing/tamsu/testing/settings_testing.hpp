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

#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/profile/testing/settings_profile.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/recording/testing/fake_audio_graph.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app::testing {

using recording::testing::FakeAudioGraph;
using recording::testing::mic;
using recording::testing::monitor;

// A patch with some members set: patch_of<MachinePatch>([](auto& p) { p.nerd_mode = true; }).
template <class Patch, class Fn>
Patch patch_of(Fn&& fill) {
  Patch patch;
  fill(patch);
  return patch;
}

// Changes this machine's stored settings as one save, without the settings
// commands: for tests of the subsystems that read them.
template <class Fn>
[[nodiscard]] bool change_machine_settings(profile::AppState& state, Fn&& change) {
  auto lock = state.lock_machine_settings();
  auto machine = profile::machine_settings_for_update(state);
  if (!machine) return false;
  change(*machine);
  return profile::save_machine_settings_file(state, lock, *machine).has_value();
}

using tamsu::testing::kKnownSpeechModel;

// The settings tests' profile, its state and audio sources registered in a
// test shell.
struct SettingsProfile : tamsu::testing::SettingsProfileState {
  InMemoryShell shell;
  std::shared_ptr<FakeAudioGraph> graph = std::make_shared<FakeAudioGraph>();
  std::shared_ptr<recording::AudioSources> sources =
      std::make_shared<recording::AudioSources>(graph);

  explicit SettingsProfile(std::optional<std::string> host)
      : SettingsProfileState(std::move(host)) {
    shell.states().manage(state);
    shell.states().manage(sources);
  }
};

}  // namespace tamsu::app::testing
