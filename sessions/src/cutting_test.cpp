/*
 * Checks the steps that cut a recorded session at a point in time. A millisecond position is first
 * turned into kept chunks, removed chunks and an offset into the last kept chunk. Further tests
 * cover resolving a chunk's folder, trimming the transcript at such an offset and splitting the
 * track audio into a head that stays and a tail handed to a sink. Each test builds its own input,
 * and those that touch the disk work in a temporary folder.
 */
#include "tamsu/sessions/cutting.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;

// Leaving out the sample count makes a chunk whose length is known from its whole seconds, or not
// at all when both are absent.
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
    // Milliseconds from the start of the last kept chunk to the cut: 12'345 falls in the second
    // chunk, which starts at 10'000, so 2345. Zero on success means that chunk stays whole.
    std::uint64_t offset;
    std::string refusal;
  };
  const Case cases[] = {
      {0, 0, 0, "Cut point is before the first chunk — nothing would be left"},
      {1, 1, 1, ""},
      {10'000, 1, 0, ""},  // on a chunk's start: that chunk goes, the one before stays whole
      {20'000, 2, 0, ""},  // on the last chunk's start
      {12'345, 2, 2345, ""},
      {22'000, 3, 2000, ""},  // inside the last chunk
      {25'000, 0, 0, "Nothing recorded after that point"},
      {99'000, 0, 0, "Nothing recorded after that point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    auto parts = partition_chunks_at(manifest, c.cut);
    // An empty refusal marks a row that must succeed; for the other rows kept and offset are never
    // compared.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().text, c.refusal);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().text;
    EXPECT_EQ(parts->kept.size(), c.kept);
    // No chunk may be lost or listed twice: what is not kept must be in removed.
    EXPECT_EQ(parts->removed.size(), 3 - c.kept);
    EXPECT_EQ(parts->offset_ms, c.offset);
  }
  // With neither samples nor seconds the last chunk adds no length, so the recording ends at
  // 20'000 and a cut at 20'500 is past it. With its 5 s known, 22'000 was accepted.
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
  // By its path this folder lies inside the session, but the link leads to the session's parent,
  // so the case using it expects no folder.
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
    // Times count from the chunk's own start. With the cut at 2000, the first segment ends on it
    // and stays, the second is shortened to end there, and the third starts on it and goes.
    track.segments = {seg(0, 2000, "kept"), seg(1500, 2500, "no words, clamped"),
                      seg(2000, 3000, "at the cut")};
    chunk.tracks.push_back(track);
    transcript.chunks.push_back(chunk);
  }
  cut_transcript_at(transcript, 2, 2000);
  ASSERT_EQ(transcript.chunks.size(), 2u);
  // The earlier chunk holds the same times yet keeps all three segments, since the offset applies
  // to chunk 2 alone.
  EXPECT_EQ(transcript.chunks[0].tracks[0].segments.size(), 3u);
  const auto& cut = transcript.chunks[1].tracks[0].segments;
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].text, "no words, clamped");
  EXPECT_EQ(cut[1].end_ms, 2000u);
}

// The tracks cut on one thread or on four: the same tails to the sink and
// the same heads staged. Two unreadable tracks: the error names the first
// in track order, the sink hears nothing and no head is left staged.
TEST(SplitChunkTracks, SeveralThreadsCutAsOneDoes) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  const records::SessionManifest manifest =
      write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 2});
  const records::ChunkManifest& chunk = manifest.chunks[0];
  using Tails = std::map<std::string, std::vector<std::int16_t>>;
  std::vector<std::pair<Tails, Tails>> results;  // tails, heads
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    std::mutex mutex;
    Tails tails;
    const TailSink sink = [&](std::string_view relative, std::span<const std::int16_t> tail) {
      // With four workers the sink may be called from several threads at once, and they all fill
      // the same map.
      std::lock_guard lock(mutex);
      tails[std::string(relative)].assign(tail.begin(), tail.end());
      return Result<void>{};
    };
    auto split = split_chunk_tracks(folder, chunk, 1250, 16000, sink, workers);
    ASSERT_TRUE(split) << split.error().text;
    // 1250 ms at 16000 Hz is 20000 samples; the 2 s track has 32000, which leaves 12000 for the
    // tail.
    EXPECT_EQ(split->cut_sample, 20000u);
    ASSERT_EQ(split->tails.size(), 4u);
    for (const auto& [relative, count] : split->tails) EXPECT_EQ(count, 12000u) << relative;
    // The heads are only staged until this commit, so the track files must be read back after it.
    ASSERT_TRUE(split->heads.commit());
    Tails heads;
    for (std::size_t t = 0; t < 4; ++t) {
      const std::string relative = std::string("chunks/0001/") + kFourTracks[t];
      auto read = audio::read_whole_wav_samples(folder / relative);
      ASSERT_TRUE(read) << relative;
      heads[relative] = read->samples;
      EXPECT_EQ(read->samples.size(), 20000u);
      EXPECT_EQ(read->samples.back(), track_sample(1, t, 19999));
    }
    results.emplace_back(std::move(tails), std::move(heads));
    // The commit shortened the tracks on disk; the next round, and the failure case below, need
    // them at full length again.
    write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 2});
  }
  EXPECT_EQ(results[0], results[1]);

  write_bytes(folder / "chunks/0001/mic_aec.wav", "not audio");
  write_bytes(folder / "chunks/0001/mic_dn.wav", "not audio either");
  // Taken after the two tracks are spoiled, so that any change or leftover from a failed split
  // shows up as a difference. As nothing may change, the loop needs no rewrite between rounds.
  const auto before = folder_bytes(folder);
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    bool heard = false;
    const TailSink sink = [&](std::string_view, std::span<const std::int16_t>) {
      heard = true;
      return Result<void>{};
    };
    auto split = split_chunk_tracks(folder, chunk, 1250, 16000, sink, workers);
    ASSERT_FALSE(split);
    EXPECT_TRUE(
        split.error().text.starts_with("read " + (folder / "chunks/0001/mic_aec.wav").string()))
        << split.error().text;
    EXPECT_FALSE(heard);
    EXPECT_EQ(folder_bytes(folder), before);
  }
}

}  // namespace
}  // namespace tamsu::sessions
