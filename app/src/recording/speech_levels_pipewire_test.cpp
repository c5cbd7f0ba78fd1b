/*
 * Runs calibration against real PipeWire nodes: a fake microphone is loaded, synthesized speech is
 * played into its sink, and the returned level is compared with what the profile directory holds
 * afterwards. The failing cases come before the successful one in the same profile, so the single
 * sample found at the end also proves that they stored nothing. A second test removes the
 * microphone during the listening and checks both the error and how soon it arrives.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/speech_levels.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

// A newly loaded node may take a moment to show up in the graph, so this looks up to 50 times with
// 100 ms between, about five seconds in all. On a timeout it records a failure but does not stop
// the test; the caller goes on with id 0.
std::uint32_t node_id(std::string_view node_name) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto graph = audio::snapshot_pipewire_graph()) {
      for (const auto& source : *graph)
        if (source.node_name == node_name) return source.id;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no node " << node_name;
  return 0;
}

// A voice reading a sentence aloud into `sink` (a fake microphone's), for
// as long as the player lives.
std::expected<common::ChildProcess, std::string> read_aloud_into(
    const tamsu::testing::PipeWireHarness& harness, const std::filesystem::path& work,
    const std::string& sink) {
  auto speech = tamsu::testing::synthesize_speech(
      work,
      "Please read this sentence aloud while the meter listens to your voice. The quick brown "
      "fox jumps over the lazy dog, and then it runs back home across the green field again.",
      0.1);
  if (!speech) return std::unexpected(speech.error());
  // The player is handed to the caller because the sound stops with it; a discarded result would
  // leave the microphone silent.
  return harness.play(sink, work / "speech16k.wav");
}

TEST_F(PipeWireTest, CalibrationOfSpeechSilenceAndAMissingSource) {
  tamsu::testing::TempDir profile;
  tamsu::testing::ModuleScope devices(harness());
  auto mic = harness().add_fake_microphone("cal_mic");
  ASSERT_TRUE(mic.has_value()) << mic.error();
  const auto id = node_id("cal_mic");

  // An id that the graph is not expected to contain. The lookup fails before any listening, so
  // this case costs no capture time.
  auto missing = calibrate_speech_level(profile.path(), 4242, "Desk Mic");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AppErrorKind::Recording);
  EXPECT_EQ(missing.error().text, "mic source 4242 not found");

  // Nothing plays: no speech, no file.
  auto silent = calibrate_speech_level(profile.path(), id, "Desk Mic",
                                       CalibrationOptions{3s, &common::real_clock(), {}});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, AppErrorKind::Config);
  EXPECT_EQ(silent.error().text,
            "Calibration didn't hear enough speech — keep talking while it listens.");
  EXPECT_FALSE(std::filesystem::exists(profile.path() / records::kSpeechLevelsFileName));

  // A fault that escapes the listening ends the job, not the command.
  CalibrationOptions faulty;
  // Stands in for the capture only; the node lookup still runs, hence the real id. The exception
  // leaves the job and is caught in the calibration call, which is why the kind is Config and not
  // the Recording of an ordinary capture error.
  faulty.capture =
      [](const audio::AudioSource&, std::uint64_t,
         std::shared_ptr<audio::SampleBuffer>) -> std::expected<void, audio::AudioError> {
    throw std::runtime_error("capture thread lost");
  };
  auto failed = calibrate_speech_level(profile.path(), id, "Desk Mic", faulty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, AppErrorKind::Config);
  EXPECT_EQ(failed.error().text, "calibration task failed: capture thread lost");

  tamsu::testing::TempDir work;
  auto player = read_aloud_into(harness(), work.path(), "cal_mic_sink");
  ASSERT_TRUE(player.has_value()) << player.error();
  auto level = calibrate_speech_level(profile.path(), id, "Desk Mic");
  ASSERT_TRUE(level.has_value()) << level.error().text;
  // A broad range, since the exact level depends on the synthesized voice; it only rules out near
  // silence and values above full scale.
  EXPECT_GT(*level, -50.0f);
  EXPECT_LE(*level, 0.0f);
  const auto store = records::read_speech_levels(profile.path());
  ASSERT_EQ(store.devices.count("Desk Mic"), 1u);
  const auto& history = store.devices.at("Desk Mic").history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].source, records::LevelSource::Calibration);
  // Compared exactly: the value must survive being written to the file and read back without
  // rounding.
  EXPECT_EQ(history[0].speech_dbfs, *level);
  EXPECT_EQ(history[0].session_id, std::nullopt);
  EXPECT_EQ(history[0].residue_dbfs, std::nullopt);
  // Shows that the default options use the real wall clock, since an unset or clamped time would
  // be 0.
  EXPECT_GT(history[0].at_unix, 1'700'000'000);
}

// The microphone unplugged while the calibration listens, after enough
// speech for a level: the calibration ends there with a failure naming the
// source, and nothing is stored from the part it heard.
TEST_F(PipeWireTest, AMicrophoneUnpluggedWhileCalibrationListensStoresNothing) {
  tamsu::testing::TempDir profile;
  tamsu::testing::ModuleScope devices(harness());
  auto mic = harness().add_fake_microphone("gone_mic");
  ASSERT_TRUE(mic.has_value()) << mic.error();
  const auto id = node_id("gone_mic");
  tamsu::testing::TempDir work;
  auto player = read_aloud_into(harness(), work.path(), "gone_mic_sink");
  ASSERT_TRUE(player.has_value()) << player.error();

  const auto start = std::chrono::steady_clock::now();
  // Calibration blocks the test thread, so the unplugging needs its own. Four seconds is late
  // enough for speech to be heard and well before the eight seconds are over.
  std::thread unplug([&] {
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(harness().unload_module(mic->source_module));
  });
  auto level = calibrate_speech_level(profile.path(), id, "Desk Mic");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the whole program.
  unplug.join();
  ASSERT_FALSE(level.has_value()) << *level;
  EXPECT_EQ(level.error().kind, AppErrorKind::Recording);
  EXPECT_TRUE(level.error().text.starts_with("calibration capture: ")) << level.error().text;
  // It ends when the microphone goes, not at the end of the eight seconds.
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(std::filesystem::exists(profile.path() / records::kSpeechLevelsFileName));
}

}  // namespace
}  // namespace tamsu::app
