// Session folders for the session library's tests: a manifest whose chunks
// lie on the timeline by their sample counts, and transcripts.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "test_sessions.hpp"

namespace tamsu::sessions::testing {

namespace fs = std::filesystem;

struct ChunkSpec {
  std::uint32_t index = 1;
  double seconds = 300;
};

inline void write_bytes(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written =
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(written) << written.error().display_with_path();
}

inline records::SessionManifest chunked_manifest(const fs::path& folder, const std::string& id,
                                                 const std::vector<ChunkSpec>& chunks) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  for (const ChunkSpec& spec : chunks) {
    records::ChunkManifest chunk;
    chunk.index = spec.index;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", spec.index);
    chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", spec.index);
    chunk.mic_samples = static_cast<std::uint64_t>(spec.seconds * 16000);
    chunk.system_samples = chunk.mic_samples;
    manifest.chunks.push_back(chunk);
  }
  auto bytes = records::encode_session_manifest_pretty(manifest);
  EXPECT_TRUE(bytes);
  write_bytes(folder / "manifest.json", bytes.value_or(""));
  return manifest;
}

inline void write_transcript_file(const fs::path& path,
                                  const records::SessionTranscript& transcript) {
  auto bytes = records::serialize_session_transcript(transcript);
  ASSERT_TRUE(bytes);
  write_bytes(path, *bytes);
}

inline records::SessionTranscript read_transcript_file(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto decoded = records::deserialize_session_transcript(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(decoded);
  return decoded.value_or(records::SessionTranscript{});
}

inline records::Segment seg(std::uint32_t start, std::uint32_t end, std::string text) {
  return records::Segment{start, end, std::move(text), {}, {}, {}, {}};
}

}  // namespace tamsu::sessions::testing
