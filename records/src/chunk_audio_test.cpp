#include "tamsu/records/chunk_audio.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

namespace fs = std::filesystem;

// A 16-bit mono WAV header declaring `samples` samples (the data itself is
// not needed to measure).
void write_wav(const fs::path& path, std::uint32_t samples) {
  fs::create_directories(path.parent_path());
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  std::ofstream(path, std::ios::binary)
      << "RIFF" << le(36 + samples * 2, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
      << le(16000, 4) << le(32000, 4) << le(2, 2) << le(16, 2) << "data" << le(samples * 2, 4);
}

TEST(ChunkAudio, MeasuresByTheLongerReadableTrack) {
  tamsu::testing::TempDir dir("tamsu-chunk-audio");
  const fs::path s = dir.path();
  write_wav(s / "chunks/0001/mic.wav", 16000);
  write_wav(s / "chunks/0001/system.wav", 16320);
  std::ofstream(s / "chunks/0001/broken.wav") << "RIFF";

  struct Case {
    std::string mic;
    std::string system;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"chunks/0001/mic.wav", "chunks/0001/system.wav", 16320},
      {"chunks/0001/mic.wav", "", 16000},
      {"chunks/0001/missing.wav", "chunks/0001/system.wav", 16320},
      {"chunks/0001/mic.wav", "chunks/0001/broken.wav", 16000},
      {"chunks/0001/missing.wav", "", std::nullopt},
      {"chunks/0001/missing.wav", "chunks/0001/broken.wav", std::nullopt},
      {"../outside.wav", "", std::nullopt},
  };
  write_wav(s.parent_path() / "outside.wav", 5);
  for (const Case& c : cases) {
    ChunkManifest chunk;
    chunk.mic_wav_relative = c.mic;
    chunk.system_wav_relative = c.system;
    EXPECT_EQ(wav_sample_count(s, chunk), c.expected) << c.mic << " " << c.system;
  }
  fs::remove(s.parent_path() / "outside.wav");
}

}  // namespace
}  // namespace tamsu::records
