/*
 * Tests the diarizer's logic without onnxruntime. The score boost, cache compression and silence
 * file reader are called directly on small hand-made inputs. The streaming steps run against a
 * scripted model plugged in through the DiarizerModel interface. The test and that model share one
 * script object, so a test can change the outputs between pushes and count the runs.
 */
#include "tamsu/providers-local/streaming_diarizer.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;
// Minus infinity marks a score that is not available for selection; adding a boost leaves it
// unchanged.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Scores are row-major, so row r of speaker s is at r * 8 + s. Speaker 0 has scores 1, 3 and 3 in
// rows 0 to 2; speaker 7 has a single 5 in row 0.
TEST(BoostTopScores, RaisesTheBestOfEachSpeakerKeepingRowOrderOnTies) {
  std::vector<float> scores(4 * kSpeakerSlots, -kInf);
  scores[0 * 8] = 1.0F;
  scores[1 * 8] = 3.0F;
  scores[2 * 8] = 3.0F;
  scores[0 * 8 + 7] = 5.0F;
  // A count of 0 boosts nothing.
  boost_top_scores(scores, 0, 2.0F);
  EXPECT_EQ(scores[1 * 8], 3.0F);
  // The best two rows of each speaker gain 2 × ln 2 ≈ 1.386. Speaker 0's tied rows 1 and 2 rise
  // from 3 to about 4.386 while row 0 stays at 1; speaker 7 has one usable row, and that one is
  // raised.
  boost_top_scores(scores, 2, 2.0F);
  EXPECT_FLOAT_EQ(scores[0 * 8], 1.0F);
  EXPECT_FLOAT_EQ(scores[1 * 8], 3.0F + 2 * 0.6931472F);
  EXPECT_FLOAT_EQ(scores[2 * 8], 3.0F + 2 * 0.6931472F);
  EXPECT_EQ(scores[3 * 8], -kInf);
  EXPECT_FLOAT_EQ(scores[7], 5.0F + 2 * 0.6931472F);
  EXPECT_EQ(scores[1], -kInf) << "a speaker without rows stays as it is";
}

// Row r is filled with r + 1, so an embedding found in the compressed cache tells which candidate
// it came from. Starting at 1 keeps row 0 distinct from zeros and from the -1 used for silence.
std::vector<float> candidate_embeddings(std::size_t rows) {
  std::vector<float> embeddings(rows * kEmbeddingDim);
  for (std::size_t r = 0; r < rows; ++r) {
    std::fill_n(embeddings.begin() + static_cast<std::ptrdiff_t>(r * kEmbeddingDim), kEmbeddingDim,
                static_cast<float>(r + 1));
  }
  return embeddings;
}

TEST(CompressSpeakerCache, OneSpeakerSpeaksAndTheRestIsSilence) {
  const std::size_t rows = 280;
  std::vector<float> preds(rows * kSpeakerSlots, 0.1F);
  // Speaker 0 is active in the first 100 rows; everybody else stays at 0.1 throughout.
  for (std::size_t r = 0; r < 100; ++r) preds[r * kSpeakerSlots] = 0.9F;
  const std::vector<float> silence(kEmbeddingDim, -1.0F);
  const CompressedCache cache =
      compress_speaker_cache(candidate_embeddings(rows), preds, rows, silence);
  // Speaker 0's 100 rows in time order, then its silence slot; fewer than
  // 256 scores are above −∞, so every other slot is silence.
  for (std::size_t slot = 0; slot < 100; ++slot) {
    ASSERT_FALSE(cache.silence[slot]);
    EXPECT_EQ(cache.embeddings[slot * kEmbeddingDim], static_cast<float>(slot + 1));
    EXPECT_FLOAT_EQ(cache.preds[slot * kSpeakerSlots], 0.9F);
  }
  // 264 slots minus 100 speech rows leaves 164, which includes speaker 0's own silence slot.
  EXPECT_EQ(std::count(cache.silence.begin(), cache.silence.end(), true), 164);
  EXPECT_EQ(cache.embeddings[100 * kEmbeddingDim], -1.0F);
  // A silence slot carries the silence embedding together with zero predictions, not those of some
  // candidate row.
  EXPECT_EQ(cache.preds[100 * kSpeakerSlots], 0.0F);
}

// With every speaker active in every row there are more candidates than room, so the cache is
// full: 256 speech slots and 8 silence slots, one per speaker, make 264.
TEST(CompressSpeakerCache, EverySpeakerKeepsExactlyOneSilenceSlot) {
  const std::size_t rows = 280;
  std::mt19937 random(2);
  // The range stays above 0.5 so that each speaker counts as speaking in all rows.
  std::uniform_real_distribution<float> p(0.55F, 0.95F);
  std::vector<float> preds(rows * kSpeakerSlots);
  for (float& v : preds) v = p(random);
  const std::vector<float> silence(kEmbeddingDim, -1.0F);
  const CompressedCache cache =
      compress_speaker_cache(candidate_embeddings(rows), preds, rows, silence);
  EXPECT_EQ(std::count(cache.silence.begin(), cache.silence.end(), true), 8);
  EXPECT_FALSE(cache.silence.front());
  EXPECT_TRUE(cache.silence.back()) << "the last speaker's silence closes the cache";
  // Between two silence slots, one speaker's rows in time order.
  float previous = 0.0F;
  for (std::size_t slot = 0; slot < kSpeakerCacheRows; ++slot) {
    const float row = cache.embeddings[slot * kEmbeddingDim];
    if (cache.silence[slot]) {
      // Row numbers start again after each silence slot, because the next speaker may use the same
      // candidate rows.
      previous = 0.0F;
      continue;
    }
    // Strictly greater, so a row repeated within one speaker's group fails as well as a row out of
    // order.
    EXPECT_GT(row, previous) << slot;
    previous = row;
  }
}

// A model whose outputs the test scripts: every 10 ms row says speaker
// (row / 8) % 7 at 0.9, the rest at 0.1, except one value of exactly 0.5.
struct ScriptedOutputs {
  bool wrong_size = false;
  int runs = 0;
};

// The diarizer takes ownership of the model, so the script is held by shared_ptr and the test
// keeps its own handle to it.
class ScriptedModel final : public DiarizerModel {
 public:
  explicit ScriptedModel(std::shared_ptr<ScriptedOutputs> script) : script_(std::move(script)) {}

  std::expected<DiarizerOutputs, DiarizerError> run(std::span<const float> chunk,
                                                    std::span<const float>, std::int32_t,
                                                    std::span<const float>, std::int32_t) override {
    // Counted before anything else, so a run that returns a wrong size still counts and the
    // embeddings below carry the run's number.
    ++script_->runs;
    EXPECT_EQ(chunk.size(), kChunkFrames * kMelBins);
    DiarizerOutputs outputs;
    // The coarse predictions say that everyone speaks, unlike the 10 ms ones, so activity taken
    // from the wrong output would show up in the masks.
    outputs.speaker_preds.assign(kPredictionRows * kSpeakerSlots, 0.9F);
    outputs.speaker_preds_10ms.assign(kPredictionRows * kFramesPerRow * kSpeakerSlots, 0.1F);
    for (std::size_t row = 0; row < kPredictionRows * kFramesPerRow; ++row) {
      // The modulo 7 never selects speaker 7, which leaves that column free for the single 0.5 set
      // below.
      outputs.speaker_preds_10ms[row * kSpeakerSlots + (row / 8) % 7] = 0.9F;
    }
    outputs.speaker_preds_10ms[7] = 0.5F;
    // All embeddings of a run hold its number, so cache rows can be traced back to the step that
    // made them.
    outputs.chunk_embeddings.assign((kStepRows + kLookaheadRows) * kEmbeddingDim,
                                    static_cast<float>(script_->runs));
    // Dropping one value gives 2719 instead of 2720, the smallest possible size error.
    if (script_->wrong_size) outputs.speaker_preds.pop_back();
    return outputs;
  }

 private:
  std::shared_ptr<ScriptedOutputs> script_;
};

TEST(StreamingDiarizer, StepsFillTheFifoAndReportActivityOfTheChunkRows) {
  auto script = std::make_shared<ScriptedOutputs>();
  StreamingDiarizer diarizer(std::make_unique<ScriptedModel>(script),
                             std::vector<float>(512, 0.0F));
  // 288 frames need 9000 + 5 × 8960 samples (six windows); one sample less
  // runs no step.
  const std::vector<float> audio(9000 + 5 * 8960 + 2 * 8960, 0.01F);
  // Five windows of 56 frames make 280, short of the 288 a step needs.
  ASSERT_TRUE(diarizer.push_diarizer_audio(std::span(audio).first(9000 + 4 * 8960)));
  EXPECT_EQ(script->runs, 0);
  EXPECT_TRUE(diarizer.activity().empty());

  script->wrong_size = true;
  auto failed = diarizer.push_diarizer_audio(std::span(audio).subspan(9000 + 4 * 8960, 8960));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "graph output speaker_preds holds 2719 values, expected 2720");
  // A failed step must change neither activity nor FIFO, otherwise the repeat would count the same
  // chunk twice.
  EXPECT_TRUE(diarizer.activity().empty());
  EXPECT_EQ(diarizer.fifo_len(), 0U);

  // The next push runs the same chunk again.
  script->wrong_size = false;
  ASSERT_TRUE(diarizer.push_diarizer_audio(std::span(audio).subspan(9000 + 5 * 8960, 8960)));
  // One failed run and one repeat. The seven windows now hold 392 frames, short of the 288 + 256 =
  // 544 that a second step needs.
  EXPECT_EQ(script->runs, 2);
  ASSERT_EQ(diarizer.activity().size(), 256U);
  EXPECT_EQ(diarizer.fifo_len(), 32U);
  EXPECT_EQ(diarizer.spkcache_len(), 0U);
  // Row 0's 0.5 for speaker 7 is not speech.
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(diarizer.activity()[i], 1U << ((i / 8) % 7)) << i;

  // The second step reads the 10 ms rows after the 32 FIFO rows.
  ASSERT_TRUE(diarizer.push_diarizer_audio(std::vector<float>(3 * 8960, 0.01F)));
  // Three more windows bring the total to 560 frames, past 544, so the second step runs.
  ASSERT_EQ(diarizer.activity().size(), 512U);
  // Row 256 belongs to speaker 32 % 7 = 4, mask 16. Reading from row 0 again would give speaker 0,
  // mask 1.
  EXPECT_EQ(diarizer.activity()[256], 1U << ((256 / 8) % 7));
  // 32 + 32 = 64 rows exceed the FIFO, so 40 move to the cache and 24 remain.
  EXPECT_EQ(diarizer.fifo_len(), 24U);
  EXPECT_EQ(diarizer.spkcache_len(), 40U);
  // The cache took the FIFO's oldest rows: the first step's embeddings.
  EXPECT_EQ(diarizer.spkcache()[0], 2.0F);
  // The 40 moved rows are 32 from run 2, the first that succeeded, and 8 from run 3, so row 39
  // holds 3.
  EXPECT_EQ(diarizer.spkcache()[39 * kEmbeddingDim], 3.0F);
}

TEST(StreamingDiarizer, FilesPresentAndSilenceFileSizes) {
  testing::TempDir dir;
  EXPECT_FALSE(streaming_diarizer_files_present(dir.path()));
  std::ofstream(dir.path() / "nemotron3_diar_fast32.onnx") << "x";
  EXPECT_FALSE(streaming_diarizer_files_present(dir.path()));
  fs::create_directory(dir.path() / "learnable_sil_emb.bin");
  EXPECT_FALSE(streaming_diarizer_files_present(dir.path())) << "a folder is no file";
  // A folder under the right name fails at reading, not at the size check, so the message is just
  // the file name.
  auto unreadable = read_silence_embedding(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "learnable_sil_emb.bin");
  fs::remove(dir.path() / "learnable_sil_emb.bin");

  // The valid size comes last, so the file left behind is the one the final presence check needs.
  for (const std::size_t size : {2047U, 2049U, 2048U}) {
    std::string bytes(size, '\0');
    // 1.0f little-endian in the first value.
    bytes[2] = '\x80';
    bytes[3] = '\x3f';
    // Opening truncates the previous file, and the temporary stream closes at the end of the
    // statement, so the bytes are written out before the read.
    std::ofstream(dir.path() / "learnable_sil_emb.bin", std::ios::binary) << bytes;
    auto silence = read_silence_embedding(dir.path());
    if (size != 2048) {
      ASSERT_FALSE(silence);
      EXPECT_EQ(silence.error().display(),
                "learnable_sil_emb.bin holds " + std::to_string(size) + " bytes, expected 2048");
      continue;
    }
    ASSERT_TRUE(silence);
    EXPECT_EQ(silence->size(), 512U);
    EXPECT_EQ(silence->front(), 1.0F);
  }
  EXPECT_TRUE(streaming_diarizer_files_present(dir.path()));
}

}  // namespace
}  // namespace tamsu::providers_local
