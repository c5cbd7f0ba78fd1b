/*
 * Runs read_session over session folders built in a fresh SealedProfile and checks the view, or
 * the kind of error, that comes back. The successful cases go on to session_view_json, so the path
 * from files on disk to reply text is covered. The refusals follow the order of checks in
 * read_session: folder, keys, manifest, then transcript. Each test breaks one step while the
 * earlier ones still pass.
 */
#include "tamsu/sessions/session_read.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "playback_testing.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Kind = SessionError::Kind;
using testing::put_session_file;
using testing::raw_bytes;

// A manifest listing chunk 1 twice, as a crash between two writes leaves it.
std::string manifest_with_chunk_one_twice(const std::string& id) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  for (std::uint32_t index : {1u, 2u}) {
    records::ChunkManifest chunk;
    // The entries differ in nothing but the index, so rewriting that number later makes the second
    // an exact duplicate of the first.
    chunk.index = index;
    chunk.mic_wav_relative = "chunks/0001/mic.wav";
    chunk.system_wav_relative = "chunks/0001/system.wav";
    manifest.chunks.push_back(chunk);
  }
  std::string text = records::encode_session_manifest_pretty(manifest).value();
  const std::size_t second = text.find("\"index\": 2");
  EXPECT_NE(second, std::string::npos);
  // Swaps ten characters for ten, so the rest of the JSON stays intact. The search text depends on
  // the pretty layout's space after the colon; without a match, replace would throw
  // std::out_of_range.
  text.replace(second, 10, "\"index\": 1");
  return text;
}

TEST(ReadSession, GivesTheManifestWithOneEntryPerChunkAndLeavesTheFile) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("s1");
  put_session_file(folder / "manifest.json", manifest_with_chunk_one_twice("s1"));
  put_session_file(folder / "transcript.md", "# Notes\r\n  \n");
  put_session_file(folder / "transcript.json", "{}");
  put_session_file(folder / "summary.json", "{}");
  // Taken before the read, so writing the deduplicated manifest back would show as a difference.
  const std::string before = raw_bytes(folder / "manifest.json");

  auto view = read_session(folder, "s1");
  ASSERT_TRUE(view) << view.error().text;
  const json::JsonValue* chunks = view->manifest_json.find("chunks");
  ASSERT_NE(chunks, nullptr);
  ASSERT_EQ(chunks->as_list()->size(), 1u);
  EXPECT_EQ(raw_bytes(folder / "manifest.json"), before);
  EXPECT_EQ(view->transcript_md, "# Notes\r\n  \n");
  EXPECT_TRUE(view->has_transcript);
  EXPECT_FALSE(view->has_dedup);
  // summary.json alone is no summary the view can show.
  EXPECT_FALSE(view->has_summary);

  const std::string reply = session_view_json(*view);
  // The manifest has to appear as a nested object, not as a quoted string of JSON.
  EXPECT_TRUE(reply.starts_with("{\"session_id\":\"s1\",\"manifest_json\":{")) << reply;
  EXPECT_NE(reply.find("\"transcript_md\":\"# Notes\\r\\n  \\n\",\"has_dedup\":false,"
                       "\"has_transcript\":true,\"has_summary\":false}"),
            std::string::npos)
      << reply;
}

// Folders under the file names fail the is_regular checks, so the read succeeds with no transcript
// instead of ending in an Io error.
TEST(ReadSession, TranscriptThatIsNoFileGivesNull) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("s2");
  put_session_file(folder / "manifest.json", manifest_with_chunk_one_twice("s2"));
  fs::create_directory(folder / "transcript.md");
  fs::create_directory(folder / "summary.md");
  auto view = read_session(folder, "s2");
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->transcript_md, std::nullopt);
  EXPECT_FALSE(view->has_summary);
  EXPECT_NE(session_view_json(*view).find("\"transcript_md\":null"), std::string::npos);
}

TEST(ReadSession, Refusals) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("s3");
  put_session_file(folder / "manifest.json", manifest_with_chunk_one_twice("s3"));
  // The bytes 0xff and 0xfe never occur in UTF-8. The manifest is good, so the read gets as far as
  // the transcript.
  put_session_file(folder / "transcript.md", std::string("bad \xff\xfe bytes"));
  auto bad_text = read_session(folder, "s3");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind, Kind::Io);

  auto missing = read_session(profile.root() / "sessions" / "nope", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SessionError::of(Kind::SessionNotFound, "nope"));

  const fs::path broken = profile.session("s4");
  // The keys are still loaded here, so the vault check passes and the loader is what fails.
  put_session_file(broken / "manifest.json", "{ not json");
  auto undecodable = read_session(broken, "s4");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind, Kind::Recording);
}

TEST(ReadSession, LockedVaultRefusesBeforeTheManifestIsRead) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("s5");
  // Undecodable: had the manifest been read first, this would be Recording.
  put_session_file(folder / "manifest.json", "{ not json");
  // The key file stays on disk, so the refusal comes from the cleared sealing state.
  ASSERT_TRUE(fs::exists(folder / "key.json"));
  sealfile::sealing_state().clear_sealing_keys();
  auto view = read_session(folder, "s5");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, Kind::VaultLocked);
}

}  // namespace
}  // namespace tamsu::sessions
