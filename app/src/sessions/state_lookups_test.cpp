/*
 * Checks the chunk probe against real files under a sealed test profile, then the step names and
 * the wording of the opus build error.
 */
#include "tamsu/app/sessions/state_lookups.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(StateLookups, ChunkHasUnreadableFileTable) {
  sealfile::testing::SealedProfile sealed;
  const fs::path session = sealed.session("tamsu-1");
  fs::create_directories(session / "chunks" / "0001");
  const std::vector<std::int16_t> samples(1600, 100);
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {session / "chunks" / "0001" / "sealed.wav", samples, 16000}));
  // Three unlike files sit beside the sealed one: text the reader refuses, a file of zero bytes,
  // which the table expects to count as readable, and a folder with an audio file's name.
  std::ofstream(session / "chunks" / "0001" / "record.wav") << "TSR1 1\n";
  std::ofstream(session / "chunks" / "0001" / "empty.wav") << "";
  fs::create_directories(session / "chunks" / "0001" / "folder.wav");

  struct Case {
    const char* mic;
    const char* system;
    std::optional<std::string> aec;
    bool unreadable;
  };
  // The fifth row puts the bad file in the third slot behind two good ones, so the probe must go
  // through all three. The last row reaches the same bad record.wav through a parent step and
  // still expects false, because a path that will not join is skipped before the disk is looked
  // at.
  const Case cases[] = {
      {"chunks/0001/record.wav", "", std::nullopt, true},
      {"chunks/0001/folder.wav", "chunks/0001/missing.wav", std::nullopt, false},
      {"chunks/0001/missing.wav", "chunks/0001/missing2.wav", std::string("gone.wav"), false},
      {"chunks/0001/sealed.wav", "chunks/0001/empty.wav", std::nullopt, false},
      {"chunks/0001/sealed.wav", "chunks/0001/sealed.wav", std::string("chunks/0001/record.wav"),
       true},
      {"../tamsu-1/chunks/0001/record.wav", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    records::ChunkManifest chunk;
    chunk.mic_wav_relative = c.mic;
    chunk.system_wav_relative = c.system;
    chunk.mic_aec_wav_relative = c.aec;
    EXPECT_EQ(chunk_has_unreadable_file(session, chunk), c.unreadable) << c.mic;
  }
}

TEST(StateLookups, NamesAndErrors) {
  EXPECT_EQ(repair_step_name(RepairStep::BuildOpus), "BuildOpus");
  EXPECT_EQ(repair_step_name(RepairStep::Chapters), "Chapters");

  AppError error = app_error_from_opus_build(recording::RecordingError::io(
      "/s", syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, "no audio to encode")));
  EXPECT_EQ(error.kind, AppErrorKind::Config);
  EXPECT_EQ(fmt_app_error(error), "config: build meeting.opus: io error at /s: no audio to encode");
}

}  // namespace
}  // namespace tamsu::app
