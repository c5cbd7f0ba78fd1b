/*
 * Checks the announcement of changed audio sources, once with the cache and settings listener in
 * place and once on a shell with no states registered.
 */
#include "tamsu/app/recording/audio_sources.hpp"

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/settings_testing.hpp"

namespace tamsu::app {
namespace {

TEST(AudioSourceEvents, AChangeForgetsTheDefaultMicrophoneThenTellsTheSettingsListener) {
  testing::SettingsProfile f("studio");
  std::vector<bool> told;
  ASSERT_TRUE(f.state->set_change_listener([&](bool machine) { told.push_back(machine); }));
  records::MachineSettings settings;
  settings.default_mic_key = "usb";
  f.graph->set_entries({testing::mic(5, "usb")});
  f.sources->resolve_default_mic_source_id(settings);
  // Shows that the cache was filled; without this the check after the event could pass although
  // nothing was cleared.
  ASSERT_TRUE(f.sources->default_mic_cache_get());

  emit_audio_sources_changed(f.shell);
  EXPECT_FALSE(f.sources->default_mic_cache_get());
  ASSERT_EQ(f.shell.events().size(), 1u);
  EXPECT_EQ(f.shell.events()[0].name, "audio-sources-changed");
  EXPECT_EQ(f.shell.events()[0].payload, "null");
  // One call with true, the value the announcement hands to notify_settings_changed.
  EXPECT_EQ(told, std::vector<bool>{true});
}

TEST(AudioSourceEvents, WithoutRegisteredStatesOnlyTheEventGoesOut) {
  InMemoryShell shell;
  // Both state lookups come back empty here and must be skipped, not dereferenced.
  emit_audio_sources_changed(shell);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "audio-sources-changed");
}

}  // namespace
}  // namespace tamsu::app
