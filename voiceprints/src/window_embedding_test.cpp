/*
 * Runs the embedding functions with a small generated model and real WAV files in a temporary
 * directory. Results are mostly compared with a direct call over the same stretch, since the
 * vectors themselves have no values known in advance. The limits on length and loudness are tested
 * from both sides.
 */
#include "tamsu/voiceprints/window_embedding.hpp"

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::varied_audio;

class WindowEmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model has to be on disk before the encoder is loaded, so a failed script ends the set-up
    // here.
    ASSERT_TRUE(tamsu::testing::run_program({TAMSU_PYTHON, TAMSU_MAKE_VOICE_MODELS, "embedding",
                                             (dir_.path() / "model.onnx").string()}));
    // This object lives until SetUp returns, so the encoder must be loaded within the same
    // function.
    ScopedEnv env("TAMSU_VOICEPRINT_DIR", dir_.path().c_str());
    auto encoder = load_voice_encoder(false);
    ASSERT_TRUE(encoder) << encoder.error().display();
    encoder_.emplace(std::move(*encoder));
  }

  // A plain 16 kHz WAV file of these samples.
  fs::path write(const std::string& name, const std::vector<std::int16_t>& samples) {
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
    return path;
  }

  // Declared before the encoder and therefore destroyed after it, so the model's directory
  // outlasts the encoder.
  tamsu::testing::TempDir dir_{"tamsu-window-embedding"};
  // Optional because the encoder can only be made once SetUp has written its model.
  std::optional<VoiceEncoder> encoder_;
};

TEST_F(WindowEmbeddingTest, RefusesShortAndQuietAudio) {
  const fs::path speech = write("speech.wav", varied_audio(16000 * 10));
  EXPECT_FALSE(embed_wav_file(speech, 0, 499, *encoder_));  // 7984 samples
  EXPECT_TRUE(embed_wav_file(speech, 0, 500, *encoder_));   // 8000 samples
  // The range ends 7999 samples into the file.
  const fs::path short_file = write("short.wav", varied_audio(7999));
  EXPECT_FALSE(embed_wav_file(short_file, 0, 1000, *encoder_));
  // RMS 0.004 of full scale.
  std::vector<std::int16_t> quiet(16000 * 8);
  // Alternating signs of equal size make the root mean square exactly 131. Doubling them below
  // passes, so the limit lies between 0.004 and 0.008.
  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = i % 2 == 0 ? 131 : -131;
  EXPECT_FALSE(embed_wav_file(write("quiet.wav", quiet), 0, 8000, *encoder_));
  for (auto& x : quiet) x = static_cast<std::int16_t>(x * 2);  // RMS 0.008
  EXPECT_TRUE(embed_wav_file(write("louder.wav", quiet), 0, 8000, *encoder_));
  EXPECT_FALSE(embed_wav_file(dir_.path() / "missing.wav", 0, 1000, *encoder_));

  const std::vector<std::int16_t> audio = varied_audio(16000 * 10);
  // The arguments are an offset and a count: 32000 samples from sample 16000, the same audio as
  // 2000 ms from 1000 ms in the file.
  const auto direct = encode_pcm(*encoder_, std::span(audio).subspan(16000, 32000));
  const auto from_file = embed_wav_file(speech, 1000, 2000, *encoder_);
  ASSERT_TRUE(direct && from_file);
  EXPECT_EQ(*from_file, *direct);
}

TEST_F(WindowEmbeddingTest, EmbedsWindowsOverTheirFirstEightSecondsAndReusesTheCache) {
  // The last argument differs between the two files, which gives them different audio.
  const fs::path first = write("first.wav", varied_audio(16000 * 30, 8000.0F, 1));
  const fs::path second = write("second.wav", varied_audio(16000 * 30, 8000.0F, 2));
  // A constant vector that is easy to recognise, so a kept or cached embedding can be told from a
  // computed one.
  const VoiceVector marker(kVoiceDimensions, 0.5F);
  TurnWindowSet set;
  // The chunk numbers 4 and 5 differ from the file positions 0 and 1, so a lookup by position
  // would miss the cache.
  set.files = {{first, 4}, {second, 5}};
  auto window = [](std::uint64_t file, std::uint32_t start, std::uint32_t end) {
    TurnWindow w;
    w.file_index = file;
    w.start_ms = start;
    w.end_ms = end;
    return w;
  };
  set.windows = {
      window(0, 1000, 1499),   // 499 ms: left as it was
      window(0, 1000, 1500),   // 500 ms
      window(0, 2000, 22000),  // 20 s: its first 8 s
      window(0, 5000, 4000),   // reversed: left alone
      window(1, 3000, 6000),   // cached under chunk 5
      window(0, 3000, 6000),   // same times in chunk 4: not cached
      window(7, 0, 3000),      // a file the set does not hold
  };
  set.windows[0].embedding = marker;
  // The key is chunk, start and length, not chunk, start and end: 3000 to 6000 ms is stored as
  // 3000, 3000.
  const EmbeddingCache cache = {{{5, 3000, 3000}, marker}};

  const std::uint64_t reused = embed_turn_windows(set, *encoder_, &cache);
  EXPECT_EQ(reused, 1U);
  EXPECT_EQ(set.windows[0].embedding, marker);
  EXPECT_EQ(set.windows[1].embedding, embed_wav_file(first, 1000, 500, *encoder_));
  EXPECT_EQ(set.windows[2].embedding, embed_wav_file(first, 2000, 8000, *encoder_));
  // Embedding nine seconds gives another vector, which shows that the match with eight seconds
  // above is no accident.
  EXPECT_NE(set.windows[2].embedding, embed_wav_file(first, 2000, 9000, *encoder_));
  EXPECT_FALSE(set.windows[3].embedding);
  EXPECT_EQ(set.windows[4].embedding, marker);
  EXPECT_EQ(set.windows[5].embedding, embed_wav_file(first, 3000, 3000, *encoder_));
  EXPECT_FALSE(set.windows[6].embedding);

  TurnWindowSet again = set;
  // Clearing the vectors ensures that the marker in window 4 can't survive from the first run.
  for (auto& w : again.windows) w.embedding.reset();
  const EmbeddingCache empty;
  EXPECT_EQ(embed_turn_windows(again, *encoder_, &empty), 0U);
  EXPECT_EQ(again.windows[4].embedding, embed_wav_file(second, 3000, 3000, *encoder_));
  // A null cache is accepted and, like an empty one, reuses nothing.
  EXPECT_EQ(embed_turn_windows(again, *encoder_, nullptr), 0U);
}

TEST_F(WindowEmbeddingTest, CutsAudioIntoAboutThreeSecondPieces) {
  // Ten seconds give three pieces, while 95999 samples, one short of six seconds, still give one.
  EXPECT_EQ(embed_in_pieces(varied_audio(160000), *encoder_).size(), 3U);
  EXPECT_EQ(embed_in_pieces(varied_audio(95999), *encoder_).size(), 1U);
  EXPECT_EQ(embed_in_pieces(varied_audio(12000), *encoder_).size(), 1U);  // one short piece
  EXPECT_EQ(embed_in_pieces(varied_audio(300), *encoder_).size(), 0U);    // too short to embed
}

}  // namespace
}  // namespace tamsu::voiceprints
