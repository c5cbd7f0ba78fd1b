// The records that live in session folders, written and read back through
// the sealed file layer: plainly outside a session, sealed inside one.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/orchestrator_view.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

namespace fs = std::filesystem;

// A profile in a temporary folder whose one content key is held and
// active, so its session folders seal their files.
class SessionFolders : public ::testing::Test {
 protected:
  // The sealing state is shared beyond this object, so keys left by an earlier test are cleared
  // before this one's key is held and made active.
  SessionFolders() {
    fs::create_directories(profile_ / "sessions");
    fs::create_directories(profile_ / "elsewhere");
    sealfile::SealingState& state = sealfile::sealing_state();
    state.set_sealing_profile(profile_, "content.test.active");
    state.clear_sealing_keys();
    state.clear_active_content_key();
    content_ = sealfile::new_content_key_pair();
    // The public half lies in the profile under a name made from its key id; the secret half is
    // only handed over in memory, which is why clearing the held keys is enough to lock the files.
    std::ofstream(profile_ / ("content." + sealfile::content_key_id(content_.public_key) + ".pub"))
        << common::base64_encode(content_.public_key.bytes) << "\n";
    state.hold_content_key(content_.secret.clone());
    state.set_active_content_key(content_.public_key);
  }
  // Later tests in the same process must not find this key. The profile path stays set, and the
  // next fixture replaces it.
  ~SessionFolders() override {
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  // Folders below "sessions" are the ones whose files get sealed; plain_folder() is in the same
  // profile but beside them.
  fs::path session(const std::string& id) const {
    fs::path folder = profile_ / "sessions" / id;
    fs::create_directories(folder);
    return folder;
  }
  fs::path plain_folder() const { return profile_ / "elsewhere"; }

  // Reads the bytes as they are on disk, around the sealed layer, so a test can tell plain from
  // sealed.
  static std::string read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // dir_ must stay declared before profile_, which is initialised from it. Both are ready before
  // the constructor body creates folders.
  tamsu::testing::TempDir dir_{"tamsu-records"};
  fs::path profile_ = dir_.path();
  sealfile::ContentKeyPair content_;
};

// The same arguments give an equal line, so tests can build the expected value anew instead of
// keeping the one they wrote. Both the end time and the received time follow start_ms, so "first"
// at 0 and "second" at 1000 differ in more than their text.
LiveTranscriptLine heard(std::string text, std::uint32_t start_ms) {
  LiveTranscriptLine line;
  line.track = Track::Mic;
  line.start_ms = start_ms;
  line.end_ms = start_ms + 500;
  line.text = std::move(text);
  line.final = true;
  stamp_received_at(line, 1773479523000 + start_ms);
  line.engine = "sherpa";
  line.model = "zipformer";
  return line;
}

// Two good lines and a corrupted third come back as two and one warning.
void expect_two_lines_and_a_warning(const fs::path& path) {
  {
    // The inner block destroys the writer before the file is read back.
    auto writer = sealfile::open_record_file_append(path);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(write_live_transcript_line(*writer, heard("first", 0)));
    ASSERT_TRUE(write_live_transcript_line(*writer, heard("second", 1000)));
    // This goes in below the transcript encoder, as a complete record whose JSON stops after
    // "start_ms":. The file layer therefore has nothing to object to, and the fault shows only
    // when the JSON is parsed.
    ASSERT_TRUE(
        sealfile::append_record_line(*writer, std::string_view(R"({"track":"mic","start_ms":)")));
  }
  // Capturing starts after the writing, so the single record counted below can only come from
  // reading.
  log::Capture capture;
  auto lines = read_live_transcript_file(path);
  ASSERT_TRUE(lines) << lines.error().display();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], heard("first", 0));
  EXPECT_EQ((*lines)[1], heard("second", 1000));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "recording::live_transcript");
  EXPECT_TRUE(records[0].message.starts_with(
      "live_transcript line 2 undecodable: EOF while parsing a value"))
      << records[0].message;
}

TEST_F(SessionFolders, LiveTranscriptThirdLineCorruptedPlain) {
  fs::path path = plain_folder() / kLiveTranscriptFileName;
  expect_two_lines_and_a_warning(path);
  // Outside a session the file begins with the first JSON line itself, with no header before it.
  EXPECT_TRUE(read_raw(path).starts_with(R"({"track":"mic","start_ms":0,)"));
}

TEST_F(SessionFolders, LiveTranscriptThirdLineCorruptedSealed) {
  fs::path path = session("2026-03-14_09-12-03") / kLiveTranscriptFileName;
  expect_two_lines_and_a_warning(path);
  std::string raw = read_raw(path);
  // The header is readable in a sealed file, but the spoken words must not be.
  EXPECT_TRUE(raw.starts_with("TSR1 1\n"));
  EXPECT_EQ(raw.find("first"), std::string::npos);
}

TEST_F(SessionFolders, LiveTranscriptLineStillBeingWrittenIsNotALine) {
  fs::path path = plain_folder() / kLiveTranscriptFileName;
  std::string first = *encode_live_transcript_line(heard("first", 0));
  std::string second = *encode_live_transcript_line(heard("second", 1000));
  // One complete line with a CRLF ending, one holding just a space, then 20 bytes of a line
  // without its newline. The unfinished tail is dropped silently, unlike the corrupted but
  // finished line above, which earns a warning.
  std::ofstream(path, std::ios::binary) << first << "\r\n \n" << second.substr(0, 20);
  log::Capture capture;
  auto lines = read_live_transcript_file(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, "first");
  EXPECT_TRUE(capture.records().empty());
  // A file that is not there is a failure, not an empty transcript.
  EXPECT_FALSE(read_live_transcript_file(plain_folder() / "missing.jsonl"));
}

TEST_F(SessionFolders, OverlaySealedInASessionAndPlainOutside) {
  Overlay overlay;
  overlay.diarizer = "nemotron";
  overlay.model = "nemotron3/fast32";
  overlay.mode = "streaming";
  overlay.turns = {{0, 0.5, 1.5}};
  overlay.names = {{0, 1, "v-1"}};

  fs::path sealed = session("s1");
  ASSERT_TRUE(write_live_speakers_overlay(sealed, Track::System, overlay));
  std::string raw = read_raw(sealed / "live_speakers.system.json");
  EXPECT_FALSE(raw.starts_with("{"));
  EXPECT_EQ(read_live_speakers_overlay(sealed, Track::System), overlay);
  // Each track has its own file, so the overlay written for System must not answer for Mic.
  EXPECT_FALSE(read_live_speakers_overlay(sealed, Track::Mic));

  ASSERT_TRUE(write_live_speakers_overlay(plain_folder(), Track::Mic, overlay));
  // Outside a session the bytes on disk are exactly what the encoder returns.
  EXPECT_EQ(read_raw(plain_folder() / "live_speakers.mic.json"), *encode_overlay(overlay));
  EXPECT_EQ(read_live_speakers_overlay(plain_folder(), Track::Mic), overlay);

  // Without the key the sealed overlay reads as none, and so does an empty file.
  sealfile::sealing_state().clear_sealing_keys();
  EXPECT_FALSE(read_live_speakers_overlay(sealed, Track::System));
  // The unnamed stream creates the file and closes it at once, leaving it with zero bytes.
  std::ofstream(plain_folder() / "live_speakers.system.json", std::ios::binary);
  EXPECT_FALSE(read_live_speakers_overlay(plain_folder(), Track::System));
}

TEST_F(SessionFolders, ChunkCheckpointIsSealedInASealedSession) {
  fs::path folder = session("s2");
  fs::create_directories(folder / chunk_folder_relative(7));
  ChunkCheckpoint chunk{
      {7,
       {{TranscriptTrack::Mic, "chunks/0007/mic.wav", {{0, 5, "secret words", {}, {}, {}, {}}}}}},
      {{"chunks/0007/mic.wav", 1044, 500}},
      "fake",
      "fake-model"};
  ASSERT_TRUE(write_chunk_checkpoint(folder, chunk));
  // The transcript text would stand word for word in an unsealed checkpoint, so its absence shows
  // that the sealing took place.
  EXPECT_EQ(read_raw(chunk_checkpoint_path(folder, 7)).find("secret words"), std::string::npos);
  EXPECT_EQ(read_chunk_checkpoint(folder, 7), chunk);
  // Chunk 8 was never written and must read as none, even though chunk 7 exists in the same
  // session.
  EXPECT_FALSE(read_chunk_checkpoint(folder, 8));
}

}  // namespace
}  // namespace tamsu::records
