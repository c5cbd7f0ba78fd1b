#include "tamsu/sessions/cutting.hpp"

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;

records::ChunkManifest chunk_of(std::uint32_t index, std::optional<std::uint64_t> samples,
                                std::optional<std::uint64_t> seconds = std::nullopt) {
  records::ChunkManifest chunk;
  chunk.index = index;
  chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
  chunk.mic_samples = samples;
  chunk.duration_seconds = seconds;
  return chunk;
}

TEST(PartitionChunksAt, Table) {
  records::SessionManifest manifest;
  manifest.sample_rate = 16000;
  // 10 s, 10 s, then a chunk known only by its whole seconds.
  manifest.chunks = {chunk_of(1, 160000), chunk_of(2, 160000), chunk_of(3, std::nullopt, 5)};
  struct Case {
    std::uint64_t cut;
    std::size_t kept;
    std::uint64_t offset;
    std::string refusal;
  };
  const Case cases[] = {
      {0, 1, 0, ""},
      {10'000, 2, 0, ""},  // on a chunk's start: that chunk is kept whole
      {12'345, 2, 2345, ""},
      {22'000, 3, 2000, ""},  // inside the last chunk
      {25'000, 0, 0, "Nothing recorded after that point"},
      {99'000, 0, 0, "Nothing recorded after that point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    auto parts = partition_chunks_at(manifest, c.cut);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().text, c.refusal);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().text;
    EXPECT_EQ(parts->kept.size(), c.kept);
    EXPECT_EQ(parts->removed.size(), 3 - c.kept);
    EXPECT_EQ(parts->offset_ms, c.offset);
  }
  manifest.chunks.back().duration_seconds.reset();
  EXPECT_EQ(partition_chunks_at(manifest, 20'500).error().text, "Nothing recorded after that point")
      << "a last chunk of unknown length";
  manifest.chunks.clear();
  EXPECT_EQ(partition_chunks_at(manifest, 0).error().text,
            "Cut point is before the first chunk — nothing would be left");
}

TEST(ChunkFolderOf, OnlyFoldersStrictlyInsideTheSession) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "s";
  fs::create_directories(folder / "chunks/0001");
  fs::create_directory_symlink(dir.path(), folder / "chunks/0002");
  struct Case {
    const char* mic;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"chunks/0001/mic.wav", folder / "chunks/0001"},
      {"chunks\\0001\\mic.wav", folder / "chunks/0001"},
      {"mic.wav", std::nullopt},
      {"../other/mic.wav", std::nullopt},
      {"/etc/mic.wav", std::nullopt},
      {"chunks/0002/mic.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    records::ChunkManifest chunk;
    chunk.mic_wav_relative = c.mic;
    EXPECT_EQ(chunk_folder_of(folder, chunk), c.expected) << c.mic;
  }
}

TEST(CutTranscriptAt, TrimsTheLastKeptChunkOnly) {
  records::SessionTranscript transcript;
  for (std::uint32_t index : {1u, 2u, 3u}) {
    records::ChunkTranscript chunk;
    chunk.chunk_index = index;
    records::TrackTranscript track;
    track.segments = {seg(0, 2000, "kept"), seg(1500, 2500, "no words, clamped"),
                      seg(2000, 3000, "at the cut")};
    chunk.tracks.push_back(track);
    transcript.chunks.push_back(chunk);
  }
  cut_transcript_at(transcript, 2, 2000);
  ASSERT_EQ(transcript.chunks.size(), 2u);
  EXPECT_EQ(transcript.chunks[0].tracks[0].segments.size(), 3u);
  const auto& cut = transcript.chunks[1].tracks[0].segments;
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].text, "no words, clamped");
  EXPECT_EQ(cut[1].end_ms, 2000u);
}

}  // namespace
}  // namespace tamsu::sessions
