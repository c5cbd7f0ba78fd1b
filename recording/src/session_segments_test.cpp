/*
 * Runs the segment edits against real manifest files in a temporary folder. The pause, resume and
 * sleep tests write a starting manifest, call the function and read the file back, so they check
 * what reached the disk. The error test puts something unusable at the manifest's path instead,
 * and the sleep test has a second thread changing the same file.
 */
#include "tamsu/recording/session_segments.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

// The segment lasts a fixed 50 seconds: segments_closed(100, 0, 1) runs from 100 to 150 and covers
// chunks 0 to 1.
records::RecordingSegment segments_closed(std::int64_t at, std::uint32_t first,
                                          std::uint32_t last) {
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = at;
  segment.stopped_at_unix_seconds = at + 50;
  segment.first_chunk_index = first;
  segment.last_chunk_index = last;
  return segment;
}

// Leaving the stop time unset is what makes the segment open to the code under test.
records::RecordingSegment segments_open(std::int64_t at, std::uint32_t first) {
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = at;
  segment.first_chunk_index = first;
  return segment;
}

// Passing nullopt for ended gives a chunk that has no end time yet.
records::ChunkManifest segments_chunk(std::uint32_t index, std::optional<std::int64_t> ended) {
  records::ChunkManifest c;
  c.index = index;
  c.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
  c.ended_at_unix_seconds = ended;
  return c;
}

class SessionSegmentsTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "tamsu-100"; }

  void write_manifest(std::vector<records::RecordingSegment> segments,
                      std::vector<records::ChunkManifest> chunks = {}) {
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-100";
    manifest.recording_segments = std::move(segments);
    manifest.chunks = std::move(chunks);
    ASSERT_TRUE(write_initial_manifest(folder(), manifest));
  }

  // A failed read is recorded as a test failure and yields an empty list, so the size checks in
  // the tests stop them before they index into it. The error text is evaluated only when the
  // expectation fails.
  std::vector<records::RecordingSegment> segments() {
    auto manifest = read_session_manifest(folder());
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest ? manifest->recording_segments : std::vector<records::RecordingSegment>{};
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's manifest.
  tamsu::testing::TempDir dir_{"tamsu-segments"};
};

TEST_F(SessionSegmentsTest, APauseClosesTheOpenSegmentAtTheChunkItClosed) {
  write_manifest({segments_closed(100, 0, 1), segments_open(200, 2)});
  ASSERT_TRUE(mark_segment_paused(folder(), 300, 4));
  auto now = segments();
  ASSERT_EQ(now.size(), 2u);
  // The earlier segment is compared whole, to show that a pause leaves closed segments alone.
  EXPECT_EQ(now[0], segments_closed(100, 0, 1));
  EXPECT_EQ(now[1].stopped_at_unix_seconds, 300);
  EXPECT_EQ(now[1].last_chunk_index, 4u);
}

TEST_F(SessionSegmentsTest, AResumeClosesASegmentLeftOpenWhereItsLastChunkEnded) {
  // A pause whose update was lost left segment 2 open; chunk 3 ended at 280.
  write_manifest({segments_open(200, 2)},
                 {segments_chunk(2, 250), segments_chunk(3, 280), segments_chunk(5, std::nullopt)});
  // Chunk 5 belongs to the resume itself, so the leftover segment must end with chunk 3 at 280,
  // not at the resume time of 400.
  ASSERT_TRUE(open_resume_segment(folder(), 400, 5));
  auto now = segments();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].stopped_at_unix_seconds, 280);
  EXPECT_EQ(now[0].last_chunk_index, 3u);
  EXPECT_EQ(now[1].started_at_unix_seconds, 400);
  EXPECT_EQ(now[1].first_chunk_index, 5u);
  EXPECT_FALSE(now[1].stopped_at_unix_seconds);
}

TEST_F(SessionSegmentsTest, TheDisksFaultIsAReadTheFilesAParse) {
  // A directory at the manifest's path makes the read itself fail, before there is any text to
  // decode.
  std::filesystem::create_directories(folder() / "manifest.json");
  auto unreadable = read_session_manifest(folder());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("read manifest: ")) << unreadable.error();
  std::filesystem::remove(folder() / "manifest.json");
  std::ofstream(folder() / "manifest.json") << "{ not json";
  // The callback is empty because the load is expected to fail before it matters.
  auto broken = change_session_manifest(folder(), [](records::SessionManifest&) {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse manifest: ")) << broken.error();
}

TEST_F(SessionSegmentsTest, TheSleepMarkKeepsAConcurrentChange) {
  write_manifest({segments_closed(100, 0, 1), segments_open(200, 2)});
  constexpr std::uint32_t kAdded = 30;
  std::thread adder([&] {
    for (std::uint32_t i = 0; i < kAdded; ++i) {
      // The handle carries an empty manifest on purpose. The final checks can hold only if the
      // update applies its change to the manifest on disk and not to this copy.
      ManifestHandle handle{folder(), {}};
      auto added = update_session_manifest(handle, [&](records::SessionManifest& m) {
        records::ChunkManifest chunk;
        chunk.index = 500 + i;
        chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", 500 + i);
        m.chunks.push_back(chunk);
      });
      ASSERT_TRUE(added);
    }
  });
  for (std::uint32_t i = 0; i < kAdded; ++i) {
    // Each mark loads the manifest and updates it in two steps, so a chunk may be added in
    // between; writing back the loaded copy would drop that chunk.
    auto marked = mark_segment_after_sleep(folder());
    ASSERT_TRUE(marked) << marked.error().to_string();
  }
  // The count below is meaningful only once all 30 additions have finished.
  adder.join();
  auto manifest = read_session_manifest(folder());
  ASSERT_TRUE(manifest);
  std::size_t added = 0;
  // The added chunks have indices 500 to 529, so the threshold picks out exactly those.
  for (const auto& chunk : manifest->chunks) added += chunk.index >= 500 ? 1 : 0;
  EXPECT_EQ(added, kAdded);
  EXPECT_EQ(manifest->recording_segments.back().reason, "system_sleep");
}

}  // namespace
}  // namespace tamsu::recording
