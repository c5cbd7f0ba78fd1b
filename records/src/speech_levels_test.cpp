/*
 * Tests the level store in two groups. The SpeechLevelsStore cases work in memory and check the
 * history limit, the replacement of a session's sample, the refusal of levels that are not finite,
 * and the override. The SpeechLevelsFile cases use a fixture with a temporary folder and check the
 * exact text written, the forms accepted on reading, and that bad content gives an empty store or
 * loses only the bad values.
 */
#include "tamsu/records/speech_levels.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

class SpeechLevelsFile : public ::testing::Test {
 protected:
  void put(std::string_view text) {
    // Binary mode keeps the bytes as given on every platform. The stream is a temporary, so the
    // file is flushed and closed when this statement ends, before a test reads it.
    std::ofstream(folder_ / kSpeechLevelsFileName, std::ios::binary) << text;
  }

  // Must be declared before folder_, which takes its path from it; members are initialized in the
  // order of their declaration.
  tamsu::testing::TempDir dir_{"tamsu-levels"};
  std::filesystem::path folder_ = dir_.path();
};

// The level follows from the time, so samples differ in both: time 2 gives -22. These whole
// numbers are exact in a float and survive the trip through text unchanged.
LevelSample sample(std::int64_t at, std::optional<std::string> session = {}) {
  return LevelSample{
      at, std::move(session), LevelSource::Meeting, -20.0f - static_cast<float>(at), {}, false};
}

TEST(SpeechLevelsStore, ElevenSamplesKeepTheNewestTen) {
  SpeechLevels store;
  // The eleventh call brings the history to 11 entries and the one with time 1 is erased, which
  // leaves times 2 to 11.
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(record_level_sample(store, "mic", sample(i)));
  const auto& history = find_device_levels(store, "mic")->history;
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front().at_unix, 2);
  EXPECT_EQ(history.back().at_unix, 11);
  EXPECT_EQ(store.schema_version, 1u);
}

TEST(SpeechLevelsStore, ASessionsSecondSampleReplacesItsFirst) {
  SpeechLevels store;
  record_level_sample(store, "mic", sample(1, "a"));
  record_level_sample(store, "mic", sample(2));
  record_level_sample(store, "mic", sample(3));
  // The sample at time 1 has the same session and is erased; the new one goes to the end and not
  // into the old place.
  record_level_sample(store, "mic", sample(4, "a"));
  const auto& history = find_device_levels(store, "mic")->history;
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].at_unix, 2);  // both samples without a session stay
  EXPECT_EQ(history[1].at_unix, 3);
  EXPECT_EQ(history[2].at_unix, 4);
}

TEST(SpeechLevelsStore, LevelsThatAreNotFiniteAreNotStored) {
  SpeechLevels store;
  LevelSample bad = sample(1);
  bad.speech_dbfs = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(record_level_sample(store, "mic", bad));
  // The level is checked before the device is looked up, so the refused sample has not created an
  // entry for mic.
  EXPECT_EQ(find_device_levels(store, "mic"), nullptr);
  EXPECT_FALSE(set_speech_level_override(store, "mic", -std::numeric_limits<float>::infinity()));

  LevelSample odd_residue = sample(2);
  odd_residue.residue_dbfs = std::numeric_limits<float>::infinity();
  // Accepted because only the speech level decides; the residue is cleared on the way in.
  ASSERT_TRUE(record_level_sample(store, "mic", odd_residue));
  auto bytes = encode_speech_levels(store);
  ASSERT_TRUE(bytes);
  // The file must stay readable: a lost store forgets every microphone.
  EXPECT_TRUE(decode_speech_levels(*bytes));
}

TEST(SpeechLevelsStore, OverrideSetAndClearedKeepsTheHistory) {
  SpeechLevels store;
  ASSERT_TRUE(set_speech_level_override(store, "new", -18.0f));
  // Setting an override is enough to create the device, with an empty history.
  EXPECT_TRUE(find_device_levels(store, "new")->history.empty());
  record_level_sample(store, "new", sample(1));
  set_speech_level_override(store, "new", std::nullopt);
  auto bytes = encode_speech_levels(store);
  ASSERT_TRUE(bytes);
  // A cleared override leaves no member behind, not even a null.
  EXPECT_EQ(bytes->find("override_dbfs"), std::string::npos);
  EXPECT_EQ(find_device_levels(store, "new")->history.size(), 1u);
}

TEST_F(SpeechLevelsFile, MissingFileIsEmptyAndTheFirstSampleWritesVersionOne) {
  SpeechLevels store = read_speech_levels(folder_);
  EXPECT_EQ(store, SpeechLevels{});
  // Devices come out in byte order whatever the order they came in.
  record_level_sample(store, "b", sample(1));
  // Upper-case B is 0x42 and lower-case b is 0x62, so B is written first although it was added
  // second.
  record_level_sample(store, "B", sample(2, "s"));
  ASSERT_TRUE(write_speech_levels(folder_, store));
  auto text = syncsafe::read_to_string_retrying(folder_ / kSpeechLevelsFileName);
  ASSERT_TRUE(text);
  // The whole text is compared, which also fixes that an absent session is written as null while
  // an absent residue and override do not appear.
  EXPECT_EQ(*text, R"({
  "schema_version": 1,
  "devices": {
    "B": {
      "history": [
        {
          "at_unix": 2,
          "session_id": "s",
          "source": "meeting",
          "speech_dbfs": -22.0,
          "voice_processed": false
        }
      ]
    },
    "b": {
      "history": [
        {
          "at_unix": 1,
          "session_id": null,
          "source": "meeting",
          "speech_dbfs": -21.0,
          "voice_processed": false
        }
      ]
    }
  }
})");
  EXPECT_EQ(read_speech_levels(folder_), store);
}

TEST_F(SpeechLevelsFile, UnreadableContentIsTheEmptyStore) {
  // The spelling learned is not a known source. That single bad sample fails the decoding, so the
  // result is the empty store and not a device with an empty history.
  put(R"({"schema_version":1,"devices":{"m":{"history":[{"at_unix":1,"source":"learned","speech_dbfs":-20}]}}})");
  EXPECT_EQ(read_speech_levels(folder_), SpeechLevels{});
  put("not json");
  EXPECT_EQ(read_speech_levels(folder_), SpeechLevels{});
}

TEST_F(SpeechLevelsFile, LenientFormsRead) {
  // A whole-number level, a null override, a device given twice (the later
  // wins) and a sample in list form.
  put(R"({"schema_version":1,"devices":{"m":{"history":[]},"m":{"history":[)"
      R"({"at_unix":1,"source":"calibration","speech_dbfs":-20},[2,null,"meeting",-30.5,null,true]],)"
      R"("override_dbfs":null}}})");
  // The second sample is a list, matched by position: time 2, no session, meeting, -30.5, no
  // residue, voice processed.
  SpeechLevels store = read_speech_levels(folder_);
  const DeviceLevels* device = find_device_levels(store, "m");
  ASSERT_NE(device, nullptr);
  // Two samples show that the later m replaced the first one, whose history was empty.
  ASSERT_EQ(device->history.size(), 2u);
  EXPECT_EQ(device->history[0].speech_dbfs, -20.0f);
  EXPECT_EQ(device->history[0].source, LevelSource::Calibration);
  EXPECT_EQ(device->history[1].speech_dbfs, -30.5f);
  EXPECT_TRUE(device->history[1].voice_processed);
  EXPECT_FALSE(device->override_dbfs);
}

TEST_F(SpeechLevelsFile, LevelsPastTheFloatRangeDoNotCostTheStore) {
  // Each level reads as an infinity: written back it would be a null, and
  // a null level makes the whole file unreadable at the next read.
  put(R"({"schema_version":1,"devices":{"m":{"history":[)"
      R"({"at_unix":1,"source":"meeting","speech_dbfs":-1e39},)"
      R"({"at_unix":2,"source":"meeting","speech_dbfs":-25,"residue_dbfs":-1e39}],)"
      R"("override_dbfs":1e39},"n":{"history":[{"at_unix":3,"source":"meeting","speech_dbfs":-30}]}}})");
  // The largest float is about 3.4e38, so 1e39 does not fit. The sample at time 1 goes, the one at
  // time 2 stays without its residue, and the override is cleared.
  SpeechLevels store = read_speech_levels(folder_);
  const DeviceLevels* device = find_device_levels(store, "m");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->history.size(), 1u);
  EXPECT_EQ(device->history[0].at_unix, 2);
  EXPECT_FALSE(device->history[0].residue_dbfs);
  EXPECT_FALSE(device->override_dbfs);

  // A change and a write after such a read must give a file that reads back equal, including
  // device n, which had no bad values.
  record_level_sample(store, "n", sample(4));
  ASSERT_TRUE(write_speech_levels(folder_, store));
  EXPECT_EQ(read_speech_levels(folder_), store);
  // The store is a temporary that ends with this statement, so the pointer is only compared with
  // null and not followed.
  ASSERT_NE(find_device_levels(read_speech_levels(folder_), "n"), nullptr);
}

}  // namespace
}  // namespace tamsu::records
