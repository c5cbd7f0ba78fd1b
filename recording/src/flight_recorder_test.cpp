/*
 * Checks the lines the flight recorder writes, byte for byte, and the cases in which it must write
 * nothing. Most tests go through a fixture that opens a recorder in a test folder, runs some calls
 * on it, releases it and returns the file's text. The others cover the disabled recorder, a failed
 * open, and torn streams, where real media files are damaged and then read back through the
 * installed observer.
 */
#include "tamsu/recording/flight_recorder.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// Supplies a folder for the files a test writes. GoogleTest builds a new fixture object for each
// test, so no recorder output carries over between them.
class FlightRecorderTest : public ::testing::Test {
 protected:
  // The lines the recorder wrote, once it is released.
  std::string written(const std::function<void(const FlightRecorder&)>& emit) {
    {
      // The inner scope matters: the recorder must be destroyed before the file is read, or lines
      // still on their way to it could be missing.
      FlightRecorder recorder = open_flight_recorder(true, folder_.root());
      EXPECT_TRUE(recorder.enabled());
      emit(recorder);
    }
    return testing::read_file(folder_.root() / "metrics.jsonl");
  }

  testing::TestFolder folder_;
};

TEST_F(FlightRecorderTest, MicSwitchLineHasItsKeysInByteOrder) {
  // Keys sort by byte, not by the order they were added: t_ms comes before to_source_id because an
  // underscore (0x5F) is lower than an o (0x6F). The absent seed still shows, as null.
  EXPECT_EQ(written([](const FlightRecorder& r) { record_mic_switch(r, 42, std::nullopt, true); }),
            R"({"kind":"mic_switch","mic_voice_processed":true,"speech_env_min_seed":null,)"
            R"("t_ms":-1,"to_source_id":42})"
            "\n");
}

TEST_F(FlightRecorderTest, EveryKindWritesItsMembersWithWidenedFloats) {
  // These two stand for levels that have no JSON form; both must come out as null in the agc line.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string lines = written([&](const FlightRecorder& r) {
    record_session_start(r, "alsa_input.usb", 57, "alsa_output.pci", 16000, 0.25f, false);
    record_aec_stats(r, 5000, true, false, 12, AecStats{-3.5, std::nullopt, 0.1, 48});
    // The gain is a float and prints with its widening digits, whereas the 0.1 given to the echo
    // stats above stays 0.1.
    record_agc_step(r, 5000, "mic", 0.1f, nan, inf, 0.25f);
    record_clock_drift(r, 5000, ClockDrift{1, 2, 80000, 79990, -10, 3});
    record_aec_probe(r, 7000, -160, 0.5f, true);
    record_energy_gate(r, EnergyGate{2, -20.5f, std::nullopt, -40.0f, 30, 7, true, 3});
    record_segment_gate(r, 1000, 2500, std::nullopt, false);
  });
  // The file is compared as one string, which also fixes the order of the lines and the newline
  // after the last one.
  EXPECT_EQ(
      lines,
      R"({"kind":"session","mic":"alsa_input.usb","mic_source_id":57,"mic_voice_processed":false,)"
      R"("sample_rate":16000,"speech_env_min_seed":0.25,"system":"alsa_output.pci","t_ms":0})"
      "\n"
      R"({"active":true,"delay_ms":48,"engaged":false,"erl_db":-3.5,"erle_db":null,"kind":"aec",)"
      R"("residual_echo":0.1,"t_ms":5000,"underrun_frames":12})"
      "\n"
      R"({"env":null,"env_min":0.25,"gain":0.10000000149011612,"kind":"agc","peak":null,)"
      R"("t_ms":5000,"track":"mic"})"
      "\n"
      R"({"base_samples":-10,"divergence_samples":3,"kind":"clock","mic_ns":1,"mic_sample":80000,)"
      R"("system_ns":2,"system_sample":79990,"t_ms":5000})"
      "\n"
      R"({"applied":true,"kind":"aec_probe","offset":-160,"ratio":0.5,"t_ms":7000})"
      "\n"
      R"({"applied":true,"dropped":3,"gate_version":2,"kind":"energy_gate","residue_dbfs":null,)"
      R"("residue_windows":7,"speech_dbfs":-20.5,"speech_windows":30,"t_ms":-1,"threshold_dbfs":-40.0})"
      "\n"
      R"({"end_ms":2500,"kept":false,"kind":"segment_gate","peak_dbfs":null,"t_ms":1000})"
      "\n");
}

TEST_F(FlightRecorderTest, PayloadMembersReplaceTheFixedOnesAndOtherPayloadsAddNothing) {
  const std::string lines = written([](const FlightRecorder& r) {
    // The payload's own t_ms of 9 must win over the 5 passed in.
    emit_flight_event(r, 5, "custom", json::JsonValue::Object{{"t_ms", 9}, {"x", "y"}});
    // A list has no members to merge, so only the time and kind are left on the line.
    emit_flight_event(r, 5, "bare", json::JsonValue(json::JsonValue::List{1, 2}));
  });
  EXPECT_EQ(lines,
            "{\"kind\":\"custom\",\"t_ms\":9,\"x\":\"y\"}\n{\"kind\":\"bare\",\"t_ms\":5}\n");
}

TEST_F(FlightRecorderTest, SwitchedOffItMakesNoFile) {
  FlightRecorder recorder = open_flight_recorder(false, folder_.root());
  EXPECT_FALSE(recorder.enabled());
  // Recording on a disabled recorder must be harmless and must not create the file late.
  record_mic_switch(recorder, 1, std::nullopt, false);
  EXPECT_FALSE(fs::exists(folder_.root() / "metrics.jsonl"));
}

TEST_F(FlightRecorderTest, OpenFailureWarnsAndDisablesMetrics) {
  log::Capture capture;
  // The folder is never created, so the open has to fail; the recorder does not make missing
  // parents. The failure shows only as a warning and a disabled recorder.
  FlightRecorder recorder = open_flight_recorder(true, folder_.root() / "gone");
  EXPECT_FALSE(recorder.enabled());
  EXPECT_EQ(capture.count_containing("flight recorder open failed ("), 1);
  EXPECT_EQ(capture.count_containing(") — metrics disabled"), 1);
}

// A recording cut while a track's first segment was being written leaves
// a stream no key opens; read as silence, it is counted in the session's
// own metrics, and only where the session keeps them.
TEST(TornStreamMetrics, EachReadAsSilenceIsCountedInItsSessionsMetrics) {
  sealfile::testing::SealedProfile profile;
  const fs::path kept = profile.session("with-metrics");
  const fs::path bare = profile.session("without");
  { (void)open_flight_recorder(true, kept); }
  // Opening alone must leave a file behind, since its presence is what later marks this session as
  // keeping metrics.
  ASSERT_TRUE(fs::exists(kept / "metrics.jsonl"));
  for (const fs::path& folder : {kept, bare}) {
    const fs::path path = folder / "1" / "mic.wav";
    fs::create_directories(path.parent_path());
    auto writer =
        sealfile::create_session_file_writer(path, path, sealfile::PcmFormat{16000, 1, 16});
    ASSERT_TRUE(writer) << writer.error().display();
    // Closing the writer unfinished and then appending 100 stray bytes gives a file with a start
    // but no whole segment.
    ASSERT_TRUE(sealfile::close_writer_unfinished(std::move(*writer)));
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100, '\x5a');
  }
  // Installed only now, after both sessions are set up, so that the reads below are what it
  // reports.
  count_torn_streams_in_metrics();
  for (int read = 0; read < 2; ++read) {
    for (const fs::path& folder : {kept, bare}) {
      auto reader = sealfile::open_media_reader(folder / "1" / "mic.wav");
      ASSERT_TRUE(reader) << reader.error().display();
      // The damaged stream opens without an error but has a length of zero.
      EXPECT_EQ(reader->total_len(), 0U);
    }
  }
  // The observer outlives this test unless it is cleared, and would go on acting on reads made by
  // later tests in the same process.
  sealfile::set_torn_stream_observer({});

  // Sealfile keeps its own count for both folders, so the session without metrics also reaches 2;
  // only the written lines differ.
  EXPECT_EQ(sealfile::torn_streams_read_as_silence(kept), 2U);
  EXPECT_EQ(sealfile::torn_streams_read_as_silence(bare), 2U);
  auto lines = sealfile::read_record_lines(kept / "metrics.jsonl");
  ASSERT_TRUE(lines) << lines.error().debug();
  // The number on a line is the running count for that session, so two reads give 1 and then 2
  // rather than two ones.
  EXPECT_EQ(lines->lines,
            (std::vector<std::string>{
                R"({"file":"1/mic.wav","kind":"torn_stream","t_ms":-1,"torn_streams":1})",
                R"({"file":"1/mic.wav","kind":"torn_stream","t_ms":-1,"torn_streams":2})"}));
  // Two torn reads in this folder must not have made the file.
  EXPECT_FALSE(fs::exists(bare / "metrics.jsonl"));
}

}  // namespace
}  // namespace tamsu::recording
