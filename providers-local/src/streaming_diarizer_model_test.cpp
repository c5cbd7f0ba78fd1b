// The streaming diarizer on a generated model with the real inputs and
// outputs (testing/make_speech_models.py).
#include <random>

#include <gtest/gtest.h>

#include "tamsu/providers-local/streaming_diarizer.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

// Runs the Python generator, which writes the model files into the folder, and returns that folder
// for the loader. EXPECT is used because ASSERT cannot appear in a function that returns a value,
// so after a generator failure the test carries on to the load.
fs::path make_diarizer(const fs::path& folder, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "diarizer",
                                   folder.string()};
  args.insert(args.end(), options.begin(), options.end());
  EXPECT_TRUE(testing::run_program(args)) << "the model generator failed";
  return folder;
}

// The fixed seed makes runs repeatable, and a deviation of 0.1 keeps nearly all samples far inside
// ±1.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> value(0.0F, 0.1F);
  std::vector<float> samples(count);
  for (float& s : samples) s = value(random);
  return samples;
}

// Compares whole rows for exact equality with the silence embedding. It scans all
// kSpeakerCacheRows rows, not just the first spkcache_len, so the count is meaningful as kept
// silence slots once the cache is full.
std::size_t silence_rows(const StreamingDiarizer& diarizer) {
  std::size_t count = 0;
  for (std::size_t row = 0; row < kSpeakerCacheRows; ++row) {
    const auto begin =
        diarizer.spkcache().begin() + static_cast<std::ptrdiff_t>(row * kEmbeddingDim);
    if (std::equal(begin, begin + static_cast<std::ptrdiff_t>(kEmbeddingDim),
                   diarizer.silence_embedding().begin())) {
      ++count;
    }
  }
  return count;
}

// Each step adds 32 rows to the FIFO. When that makes more than 40, the oldest 40 move to the
// cache: 32 + 32 = 64 leaves 24 and the cache grows from 0 to 40. At 8 + 32 = 40 nothing moves.
TEST(StreamingDiarizerModel, FifoAndCacheThroughTheFirstCompression) {
  testing::TempDir dir;
  auto diarizer = load_streaming_diarizer(make_diarizer(dir.path()), 2);
  ASSERT_TRUE(diarizer) << diarizer.error().display();

  const std::vector<float> audio = noise(9000 + 50 * 8960, 4);
  std::vector<std::pair<std::size_t, std::size_t>> steps;  // (fifo, cache)
  std::size_t silence_after_compression = 0;
  // Stops after ten steps, one past the first compression; the audio is long enough to reach them.
  for (std::size_t at = 0; at + 8960 <= audio.size() && steps.size() < 10; at += 8960) {
    const std::size_t before = diarizer->activity().size();
    ASSERT_TRUE(diarizer->push_diarizer_audio(std::span(audio).subspan(at, 8960)));
    // Some pushes only collect audio: a step consumes 256 frames, more than one push of 8960
    // samples (56 frames of 160) supplies.
    if (diarizer->activity().size() == before) continue;
    ASSERT_EQ(diarizer->activity().size(), before + 256) << "one step per push at most";
    steps.emplace_back(diarizer->fifo_len(), diarizer->spkcache_len());
    // The ninth step is the first to overfill the cache: 240 + 40 = 280 rows, compressed to 264.
    if (steps.size() == 9) {
      EXPECT_TRUE(diarizer->spkcache_preds_valid());
      silence_after_compression = silence_rows(*diarizer);
    }
  }
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {32, 0},   {24, 40},  {16, 80},  {8, 120}, {40, 120},
      {32, 160}, {24, 200}, {16, 240}, {8, 264}, {40, 264}};
  EXPECT_EQ(steps, expected);
  // 280 candidates to 264 rows: every speaker keeps one silence slot.
  EXPECT_EQ(silence_after_compression, 8U);
  // The tenth step brings the FIFO to exactly 40 and moves nothing, so the cache still holds the
  // same 8 silence rows.
  EXPECT_EQ(silence_rows(*diarizer), 8U);
}

// At 160 samples per 10 ms frame, 16080 samples are 100.5 frames. Finishing reports 101, so the
// partial frame counts but padding beyond it does not.
TEST(StreamingDiarizerModel, FinishingCoversExactlyTheRealAudio) {
  testing::TempDir dir;
  auto diarizer = load_streaming_diarizer(make_diarizer(dir.path()), 1);
  ASSERT_TRUE(diarizer);
  ASSERT_TRUE(diarizer->push_diarizer_audio(noise(16080, 9)));
  EXPECT_TRUE(diarizer->activity().empty()) << "fewer than 288 frames: no step";
  auto added = diarizer->finish_diarizer();
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, 101U);
  EXPECT_EQ(diarizer->activity().size(), 101U);
}

TEST(StreamingDiarizerModel, LoadAndRunFailures) {
  testing::TempDir dir;
  // One byte below and one above the valid size, 512 floats × 4 bytes = 2048, so both a short and
  // a long file are refused.
  for (const char* bytes : {"2047", "2049"}) {
    const fs::path folder = make_diarizer(dir.path() / bytes, {"--sil-bytes", bytes});
    auto diarizer = load_streaming_diarizer(folder, 2);
    ASSERT_FALSE(diarizer);
    EXPECT_EQ(diarizer.error().display(),
              std::string("learnable_sil_emb.bin holds ") + bytes + " bytes, expected 2048");
  }

  const fs::path missing = make_diarizer(dir.path() / "missing");
  // The model is removed after generation so that the silence file still loads and the error comes
  // from opening the session.
  fs::remove(missing / "nemotron3_diar_fast32.onnx");
  auto no_model = load_streaming_diarizer(missing, 2);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message,
            "loading " + (missing / "nemotron3_diar_fast32.onnx").string());
  ASSERT_TRUE(no_model.error().cause);
  EXPECT_TRUE(no_model.error().cause->starts_with("onnxruntime: ")) << *no_model.error().cause;

  // Loading succeeds because output sizes are checked when a step reads them, not when the session
  // opens.
  auto short_preds =
      load_streaming_diarizer(make_diarizer(dir.path() / "short", {"--pred-rows", "339"}), 2);
  ASSERT_TRUE(short_preds) << short_preds.error().display();
  // Just enough audio for the 288 frames of a first step, so the push has to run the model.
  auto pushed = short_preds->push_diarizer_audio(noise(9000 + 5 * 8960, 1));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(),
            "graph output speaker_preds holds 2712 values, expected 2720");
  // The failed step must leave no activity behind.
  EXPECT_TRUE(short_preds->activity().empty());
}

}  // namespace
}  // namespace tamsu::providers_local
