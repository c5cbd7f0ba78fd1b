/*
 * Checks that the manifest view picks out its own keys from a larger document, and that chunk
 * checkpoints have the expected path, exact JSON text and lossless round trip. The checkpoint test
 * grows one record in steps, so later expectations build on the members set earlier.
 */
#include "tamsu/records/orchestrator_view.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// Keys outside the view hold values of odd types on purpose, such as an array for the top-level
// started_at_unix_seconds; they must be skipped without being checked.
TEST(ManifestRefView, ReadsOnlyItsKeysFromAFullManifest) {
  auto view = read_manifest_ref(R"({"schema_version":"anything","session_id":"s","sample_rate":-3,
    "started_at_unix_seconds":[1,2],"chunks":[
      {"index":1,"started_at_unix_seconds":5,"mic_wav_relative":"chunks/0001/mic.wav",
       "system_wav_relative":"chunks/0001/system.wav","mic_aec_wav_relative":"chunks/0001/mic_aec.wav"},
      {"index":2,"mic_wav_relative":"chunks/0002/mic.wav","mic_aec_wav_relative":null},
      {"index":1,"mic_wav_relative":"again.wav","mic_samples":{"x":1},"ended_at_unix_seconds":9}],
    "recording_segments":[{"started_at_unix_seconds":5,"first_chunk_index":1},
      {"first_chunk_index":3,"reason":"pause"},{"started_at_unix_seconds":7}]})");
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->session_id, "s");
  // Chunk 2 shows that a null echo path and missing times are accepted, and the second index 1
  // shows that duplicates are kept in order.
  const std::vector<ChunkRef> expected = {
      {1, "chunks/0001/system.wav", "chunks/0001/mic_aec.wav", "chunks/0001/mic.wav", 5, {}},
      {2, "", std::nullopt, "chunks/0002/mic.wav", 0, {}},
      {1, "", std::nullopt, "again.wav", 0, 9},
  };
  EXPECT_EQ(view->chunks, expected);
  // The third segment has no first_chunk_index and so leaves no entry.
  EXPECT_EQ(view->segment_first_chunks, (std::vector<std::uint32_t>{1, 3}));
}

TEST(ChunkCheckpoint, LivesInTheChunkFolderAndIsCompact) {
  EXPECT_EQ(chunk_checkpoint_path("/s", 7),
            std::filesystem::path("/s/chunks/0007/transcript.json"));
  EXPECT_EQ(chunk_folder_relative(12345), std::filesystem::path("chunks/12345"));

  ChunkCheckpoint checkpoint{
      {7, {{TranscriptTrack::System, "chunks/0007/system.wav", {{0, 5, "hi", 0.5f, 1u, {}, {}}}}}},
      {},
      {},
      {}};
  // With sources, provider and model unset, the text must end right after the tracks, with none of
  // those keys present.
  auto bytes = encode_chunk_checkpoint(checkpoint);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"chunk_index":7,"tracks":[{"track":"system","source_wav_relative":"chunks/0007/system.wav",)"
      R"("segments":[{"start_ms":0,"end_ms":5,"text":"hi","confidence":0.5,"speaker_id":1}]}]})");
  auto back = decode_chunk_checkpoint(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, checkpoint);

  // The files the tracks came from follow the tracks.
  checkpoint.sources = {{"chunks/0007/system.wav", 2044, 1000}, {"", {}, {}}};
  bytes = encode_chunk_checkpoint(checkpoint);
  ASSERT_TRUE(bytes);
  // The second source has an empty path and no sizes, which must appear as an empty string and two
  // nulls instead of vanishing.
  EXPECT_TRUE(bytes->ends_with(
      R"(]}],"sources":[{"source_wav_relative":"chunks/0007/system.wav","bytes":2044,)"
      R"("samples":1000},{"source_wav_relative":"","bytes":null,"samples":null}]})"))
      << *bytes;
  back = decode_chunk_checkpoint(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, checkpoint);
  // Then the engine that heard them.
  checkpoint.provider = "whisper";
  checkpoint.model = "base.en";
  bytes = encode_chunk_checkpoint(checkpoint);
  ASSERT_TRUE(bytes);
  // Both names come last, after the sources.
  EXPECT_TRUE(bytes->ends_with(R"("samples":null}],"provider":"whisper","model":"base.en"})"))
      << *bytes;
  back = decode_chunk_checkpoint(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, checkpoint);
  // tracks is required even though an empty list would be valid, and the error names the missing
  // key.
  EXPECT_EQ(decode_chunk_checkpoint(R"({"chunk_index":7})").error().message,
            "missing field `tracks`");
}

}  // namespace
}  // namespace tamsu::records
