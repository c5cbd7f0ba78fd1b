/*
 * Runs the follower over small session folders written to a temporary directory, calling it
 * repeatedly as files grow and then with finishing set. A recording sink collects the events and
 * checks that each delivery starts where the last one for that chunk stopped.
 */
#include "tamsu/recording/chunk_audio_follower.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// Sample i depends only on i, and opening the file truncates it, so writing the same path again
// with more samples looks like a recording that grew: the part already delivered is unchanged.
void write_wav(const fs::path& path, std::uint64_t samples, std::uint32_t rate = 16000) {
  fs::create_directories(path.parent_path());
  const auto bytes = static_cast<std::uint32_t>(samples * 2);
  // The RIFF size counts the 36 header bytes that follow its own field plus the data.
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{rate, 1, 16}, bytes + 36, bytes);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::vector<char> data(bytes);
  for (std::uint64_t i = 0; i < samples; ++i) data[2 * i] = static_cast<char>(i % 100);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void write_manifest(const fs::path& dir, std::vector<records::ChunkManifest> chunks) {
  records::SessionManifest manifest;
  manifest.chunks = std::move(chunks);
  auto text = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(text);
  std::ofstream(dir / "manifest.json") << *text;
}

// The fixed "000" prefix gives four-digit folder names only for indexes up to 9.
records::ChunkManifest chunk(std::uint32_t index, bool ended) {
  records::ChunkManifest c;
  c.index = index;
  c.mic_wav_relative = "chunks/000" + std::to_string(index) + "/mic.wav";
  c.system_wav_relative = "chunks/000" + std::to_string(index) + "/system.wav";
  if (ended) c.ended_at_unix_seconds = 1700000000;
  return c;
}

struct Seen {
  // Indexed directly by chunk index, so slot 0 stays 0 when chunks start at 1.
  std::vector<std::uint64_t> delivered;                         // per chunk index
  std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;  // (index, start ms) of samples
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ends;
};

// The returned sink holds a reference, so the Seen must outlive it.
std::function<void(const AudioFollowerEvent&)> into(Seen& seen) {
  return [&seen](const AudioFollowerEvent& event) {
    if (const auto* s = std::get_if<FollowerSamples>(&event)) {
      if (seen.delivered.size() <= s->chunk_index) seen.delivered.resize(s->chunk_index + 1);
      EXPECT_EQ(s->offset, seen.delivered[s->chunk_index]);  // nothing twice, nothing skipped
      seen.delivered[s->chunk_index] += s->samples.size();
      seen.starts.emplace_back(s->chunk_index, s->chunk_start_ms);
    } else {
      const auto& e = std::get<FollowerChunkEnd>(event);
      seen.ends.emplace_back(e.chunk_index, e.samples_read);
    }
  };
}

TEST(ChunkAudioFollower, DeliversEverySampleOnceThenEndsTheChunk) {
  tamsu::testing::TempDir dir("tamsu-follower");
  const fs::path s = dir.path();
  // 300 s of audio, more than one read may take: at 960000 samples each it arrives in five pieces.
  write_wav(s / "chunks/0001/mic.wav", 4'800'000);
  write_wav(s / "chunks/0002/mic.wav", 16'000);
  write_wav(s / "chunks/0003/mic.wav", 800);
  write_wav(s / "chunks/0003/system.wav", 48'000, 48000);
  write_manifest(s, {chunk(1, true), chunk(2, true), chunk(3, false)});

  ChunkAudioFollower follower(s, ChunkAudioSource::Mic);
  Seen seen;
  ASSERT_TRUE(read_live_aec_audio(follower, false, into(seen)));
  EXPECT_TRUE(seen.ends.empty());  // first sight never ends a chunk
  EXPECT_EQ(seen.delivered, (std::vector<std::uint64_t>{0, 4'800'000, 16'000, 800}));
  // 4,800,000 samples give 300000 ms and 16,000 give 1000 ms, so chunk 3 starts at 301000.
  EXPECT_EQ(seen.starts.back(), (std::pair<std::uint32_t, std::uint32_t>(3, 301000)));

  // Unchanged closed chunks end; the open last one grows and goes on.
  write_wav(s / "chunks/0003/mic.wav", 1600);
  // Chunks 1 and 2 are closed with the length seen last time, so they end. Chunk 3 went from 800
  // to 1600 samples, is open and has no later chunk, so only its new 800 samples arrive.
  ASSERT_TRUE(read_live_aec_audio(follower, false, into(seen)));
  EXPECT_EQ(seen.ends,
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 4'800'000}, {2, 16'000}}));
  EXPECT_EQ(seen.delivered[3], 1600u);
  // Finishing ends the open chunk too; the two already done send no second end, which leaves three
  // in total.
  ASSERT_TRUE(read_live_aec_audio(follower, true, into(seen)));
  EXPECT_EQ(seen.ends.back(), (std::pair<std::uint32_t, std::uint64_t>(3, 1600)));
  EXPECT_EQ(seen.ends.size(), 3u);

  // Chunk 2 starts at 300000 ms.
  bool chunk_two = false;
  // Starts holds one entry per delivery, so the flag proves that chunk 2 was among them and the
  // check inside really ran.
  for (const auto& [index, start] : seen.starts) {
    if (index == 2) {
      EXPECT_EQ(start, 300000u);
      chunk_two = true;
    }
  }
  EXPECT_TRUE(chunk_two);
}

TEST(ChunkAudioFollower, MissingOrForeignRateFilesEndOnlyWhenFinishing) {
  tamsu::testing::TempDir dir("tamsu-follower");
  const fs::path s = dir.path();
  write_wav(s / "chunks/0001/mic.wav", 1000);
  write_wav(s / "chunks/0001/system.wav", 1000, 48000);
  write_manifest(s, {chunk(1, true), chunk(2, false)});
  // For System, chunk 1 has a 48 kHz file and chunk 2 none; for MicLiveAec neither chunk has a
  // file.
  for (auto source : {ChunkAudioSource::System, ChunkAudioSource::MicLiveAec}) {
    ChunkAudioFollower follower(s, source);
    Seen seen;
    ASSERT_TRUE(read_live_aec_audio(follower, false, into(seen)));
    // The second look is the earliest at which a closed chunk may end without finishing. Chunk 1
    // is closed and has a later chunk, yet it stays open because its track gives no usable length.
    ASSERT_TRUE(read_live_aec_audio(follower, false, into(seen)));
    EXPECT_TRUE(seen.delivered.empty());
    EXPECT_TRUE(seen.ends.empty());
    ASSERT_TRUE(read_live_aec_audio(follower, true, into(seen)));
    // Both chunks still get their end event, with 0 samples read, so a consumer waiting for each
    // end is not left hanging.
    EXPECT_EQ(seen.ends, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 0}, {2, 0}}));
  }
  // No manifest: the call fails.
  ChunkAudioFollower lost(s / "absent", ChunkAudioSource::Mic);
  // Reading the manifest's modification time already fails, and finishing does not turn that into
  // success.
  EXPECT_FALSE(read_live_aec_audio(lost, true, [](const AudioFollowerEvent&) {}));
}

}  // namespace
}  // namespace tamsu::recording
