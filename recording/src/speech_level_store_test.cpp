/*
 * Checks the thresholds and the store updates against worked numbers and real files. The first
 * tests build a store in memory and read levels, origins and thresholds from it; the later ones go
 * through update_speech_levels in a temporary directory, then read the file back. They cover
 * damaged and unreadable files, a failed flush and parallel writers.
 */
#include "tamsu/recording/speech_level_store.hpp"

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

using records::LevelSample;
using records::LevelSource;
using records::SpeechLevels;

// Only the speech level, residue and voice_processed flag affect the thresholds.
LevelSample meeting(std::string session, float speech, std::optional<float> residue,
                    bool voice_processed = false) {
  return LevelSample{1, std::move(session), LevelSource::Meeting, speech, residue, voice_processed};
}
// Carries no residue, so a device with nothing but these samples has a level but neither seed nor
// floor.
LevelSample calibration(float speech) {
  return LevelSample{1, std::nullopt, LevelSource::Calibration, speech, std::nullopt, false};
}

TEST(SpeechLevelStore, ThresholdsOfTheWorkedExamples) {
  struct Case {
    const char* name;
    float speech;
    float residue;
    std::optional<float> seed;
    std::int16_t floor;
  };
  // Speech -25 gives a seed of -37 dBFS in each case, unless the residue forbids it. Residue -29
  // plus the 6 dB margin is -23, above the -34 bound, so no seed, yet the floor is still derived.
  // Residue -120 truncates to an amplitude of 0, which the minimum raises to 9.
  const Case cases[] = {
      {"learned -25, residue -45", -25.0f, -45.0f, std::pow(10.0f, -37.0f / 20.0f), 32},
      {"residue too close to speech", -25.0f, -29.0f, std::nullopt, 184},
      {"digital silence", -25.0f, -120.0f, std::pow(10.0f, -37.0f / 20.0f), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechLevels store;
    ASSERT_TRUE(records::record_level_sample(store, "Mic", meeting("s1", c.speech, c.residue)));
    const auto thresholds = mic_thresholds_from_store(store, "Mic", false);
    // Both must agree on having a seed before either is dereferenced below.
    ASSERT_EQ(thresholds.speech_env_min_seed.has_value(), c.seed.has_value());
    if (c.seed) {
      EXPECT_FLOAT_EQ(*thresholds.speech_env_min_seed, *c.seed);
    }
    EXPECT_EQ(thresholds.dead_air_floor, c.floor);
  }
}

TEST(SpeechLevelStore, MedianOriginAndVoiceProcessing) {
  SpeechLevels store;
  ASSERT_TRUE(records::record_level_sample(store, "Mic", meeting("a", -30.0f, -50.0f)));
  ASSERT_TRUE(records::record_level_sample(store, "Mic", meeting("b", -20.0f, -40.0f)));
  // Two values: the upper middle.
  EXPECT_EQ(find_device_levels(store, "Mic", false),
            (EffectiveLevel{LevelOrigin::Learned, -20.0f}));
  EXPECT_EQ(median_residue_dbfs(store, "Mic", false), -40.0f);
  // Samples of the other signal chain never count.
  EXPECT_EQ(find_device_levels(store, "Mic", true), std::nullopt);
  // A device that is known but has no matching sample gives neither threshold, the same as an
  // unknown one.
  EXPECT_EQ(mic_thresholds_from_store(store, "Mic", true), MicThresholds{});
  // Keys are exact bytes.
  EXPECT_EQ(find_device_levels(store, "mic", false), std::nullopt);

  // Sorted, the levels are now -30, -26, -20, so the middle one happens to be the calibration. The
  // origin would be Calibration even if another sample were the median, because this one was
  // recorded last.
  ASSERT_TRUE(records::record_level_sample(store, "Mic", calibration(-26.0f)));
  EXPECT_EQ(find_device_levels(store, "Mic", false),
            (EffectiveLevel{LevelOrigin::Calibration, -26.0f}));
  EXPECT_EQ(level_origin_name(LevelOrigin::Calibration), "calibration");
}

TEST(SpeechLevelStore, OverrideAndCalibrationOnlyDevices) {
  SpeechLevels store;
  ASSERT_TRUE(records::set_speech_level_override(store, "Pinned", -30.0f));
  // The override was set without naming a signal chain, so both must return it.
  for (const bool vp : {false, true}) {
    EXPECT_EQ(find_device_levels(store, "Pinned", vp),
              (EffectiveLevel{LevelOrigin::Override, -30.0f}));
    const auto thresholds = mic_thresholds_from_store(store, "Pinned", vp);
    // base = min(max(-42, -48), -34) = -42; no residue, so no floor.
    ASSERT_TRUE(thresholds.speech_env_min_seed);
    EXPECT_FLOAT_EQ(*thresholds.speech_env_min_seed, std::pow(10.0f, -42.0f / 20.0f));
    EXPECT_EQ(thresholds.dead_air_floor, std::nullopt);
  }
  ASSERT_TRUE(records::record_level_sample(store, "Calibrated", calibration(-20.0f)));
  // The level is found, so the empty thresholds checked next come from the absent residue and not
  // from an absent level.
  EXPECT_EQ(find_device_levels(store, "Calibrated", false)->origin, LevelOrigin::Calibration);
  EXPECT_EQ(mic_thresholds_from_store(store, "Calibrated", false), MicThresholds{});
}

TEST(SpeechLevelStore, LookupReadsTheFileEveryCall) {
  tamsu::testing::TempDir dir;
  const auto lookup = mic_thresholds_for_device(dir.path());
  EXPECT_EQ(lookup("Mic", false), MicThresholds{});
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // lookup reads it.
  std::ofstream(dir.path() / records::kSpeechLevelsFileName) << "{ not json";
  EXPECT_EQ(lookup("Mic", false), MicThresholds{});
  ASSERT_TRUE(update_speech_levels(dir.path(), [](SpeechLevels& store) {
                return records::record_level_sample(store, "Mic", meeting("s", -25.0f, -45.0f));
              }).value());
  // The same lookup object sees the update: residue -45 less 15 dB is -60 dBFS, which truncates to
  // 32.
  EXPECT_EQ(lookup("Mic", false).dead_air_floor, 32);
  EXPECT_EQ(records::read_speech_levels(dir.path()).schema_version, 1u);
}

TEST(SpeechLevelStore, AStoreThatDoesNotDecodeIsKeptAsideAndOneThatCannotBeReadIsKept) {
  tamsu::testing::TempDir dir;
  const auto path = dir.path() / records::kSpeechLevelsFileName;
  std::ofstream(path) << "{ not json";
  common::FakeClock clock;
  // The wall clock's whole seconds become the suffix of the copy's name; holding it at 1700 makes
  // both updates below compete for one name.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700)));
  ASSERT_TRUE(update_speech_levels(
                  dir.path(),
                  [](SpeechLevels& store) {
                    return records::record_level_sample(store, "Mic", meeting("s", -25.0f, -45.0f));
                  },
                  clock)
                  .value());
  std::ifstream aside(dir.path() / "speech_levels.json.corrupt-1700");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{ not json");
  // The damaged content counted as an empty store, so the new sample's device is the only one.
  EXPECT_EQ(records::read_speech_levels(dir.path()).devices.size(), 1u);
  // Damaged again within the same second: the first copy stays as it was.
  std::ofstream(path) << "[1";
  // This change adds nothing but returns true, so the update goes through to the write. The
  // assertion checks only that no error came back.
  ASSERT_TRUE(update_speech_levels(
      dir.path(), [](SpeechLevels&) { return true; }, clock));
  std::ifstream first(dir.path() / "speech_levels.json.corrupt-1700");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "{ not json");
  std::ifstream second(dir.path() / "speech_levels.json.corrupt-1700-2");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "[1");

  std::filesystem::remove(path);
  // A directory under the store's name makes the read fail with something other than NotFound. The
  // update must return that error before the change runs, leaving the path as it was.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(update_speech_levels(dir.path(), [](SpeechLevels&) { return true; }));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A disk that takes the rename of the store but fails the folder's flush
// after it: every reader finds the new sample, so the change is made. Told
// it failed, the user would calibrate again and the device would hold the
// same calibration twice.
TEST(SpeechLevelStore, AChangeInPlaceIsMadeThoughTheFolderFlushFailed) {
  tamsu::testing::TempDir dir;
  // Declared outside the block so that the result outlives the fault injection, which ends before
  // the store is read back.
  std::optional<std::expected<bool, syncsafe::IoError>> saved;
  {
    syncsafe::testing::FlushFaults disk(dir.path(), {std::string(records::kSpeechLevelsFileName)},
                                        1);
    saved = update_speech_levels(dir.path(), [](SpeechLevels& store) {
      return records::record_level_sample(store, "Mic", calibration(-22.0f));
    });
    // Shows that the fault did strike; without it the test could pass on a healthy disk.
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  ASSERT_TRUE(*saved) << saved->error().display();
  // The first dereference opens the optional, the second the expected, leaving the bool that says
  // the change was written.
  EXPECT_TRUE(**saved);
  const SpeechLevels stored = records::read_speech_levels(dir.path());
  ASSERT_EQ(stored.devices.count("Mic"), 1u);
  EXPECT_EQ(stored.devices.at("Mic").history.size(), 1u);
}

TEST(SpeechLevelStore, ConcurrentWritersLoseNothing) {
  tamsu::testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop goes on changing i while the threads run.
    writers.emplace_back([&, i] {
      // Each writer adds its own device, so an update that overwrote another's would leave fewer
      // than eight in the file.
      auto result = update_speech_levels(dir.path(), [i](SpeechLevels& store) {
        return records::record_level_sample(store, "Mic" + std::to_string(i),
                                            meeting("s", -20.0f, std::nullopt));
      });
      EXPECT_TRUE(result.has_value());
    });
  }
  // Joined before the count, so that each write has finished; destroying a joinable std::thread
  // would also end the process.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(records::read_speech_levels(dir.path()).devices.size(), 8u);
  // A change that declines writes nothing.
  EXPECT_FALSE(update_speech_levels(dir.path(), [](SpeechLevels&) { return false; }).value());
}

}  // namespace
}  // namespace tamsu::recording
