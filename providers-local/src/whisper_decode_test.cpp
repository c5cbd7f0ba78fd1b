// A real decode of synthesised speech with a generated model. The model's
// weights are random, so its text is noise; what is checked is what the
// engine makes of whatever the library decodes.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"
#include "whisper_params.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>
#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

class WhisperDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-decode");
    const std::string model = (dir_->path() / "ggml-minimal.en.bin").string();
    auto written = testing::write_whisper_model(model, {});
    ASSERT_TRUE(written) << written.error();
    auto engine = load_whisper_engine({model, 2, std::nullopt, std::nullopt});
    ASSERT_TRUE(engine) << engine.error();
    engine_ = new std::shared_ptr<WhisperEngine>(*engine);
    auto speech = testing::synthesize_speech(
        dir_->path(), "Hello everyone. Today we will talk about the budget of the project.");
    ASSERT_TRUE(speech) << speech.error();
    speech_ = new std::vector<float>(std::move(*speech));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete speech_;
    delete dir_;
    dir_ = nullptr;
  }

  static const WhisperEngine& engine() { return **engine_; }
  static const std::vector<float>& speech() { return *speech_; }

  static inline tamsu::testing::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<WhisperEngine>* engine_ = nullptr;
  static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(WhisperDecode, SegmentsAndWordsComeBackInsideTheAudio) {
  auto segments = engine().transcribe(speech(), std::nullopt);
  ASSERT_TRUE(segments) << segments.error().display();
  ASSERT_FALSE(segments->empty());
  const std::uint32_t total_ms = static_cast<std::uint32_t>(speech().size() / 16);
  std::size_t with_words = 0;
  std::uint32_t previous_start = 0;
  for (const auto& s : *segments) {
    EXPECT_LE(s.start_ms, s.end_ms);
    EXPECT_GE(s.start_ms, previous_start);
    previous_start = s.start_ms;
    EXPECT_FALSE(s.text.empty());
    EXPECT_FALSE(s.confidence || s.speaker_id || s.split_group);
    if (s.words.empty()) continue;
    ++with_words;
    // Words make the text and lie inside the segment.
    EXPECT_TRUE(transcript::segment_words_consistent(s)) << s.text;
    // The padding is silence: tightened segments that start inside the
    // audio start where the speech does.
    if (s.start_ms < total_ms) {
      EXPECT_GE(s.start_ms, 400U) << s.text;
    }
  }
  EXPECT_GT(with_words, 0U);
}

TEST_F(WhisperDecode, LivePiecesAreTimedAndClean) {
  auto pieces = collect_whisper_live_segments(*engine_, speech());
  ASSERT_TRUE(pieces) << pieces.error();
  ASSERT_FALSE(pieces->empty());
  for (const auto& p : *pieces) {
    EXPECT_FALSE(p.text.empty());
    EXPECT_LE(p.start_ms, p.end_ms);
    EXPECT_GE(p.start_ms, 0);
  }
}

TEST_F(WhisperDecode, ConcurrentDecodesOnOneEngineAgree) {
  // Each decode has its own state; greedy decoding at temperature 0 on the
  // same audio gives the same result whichever thread runs it.
  std::optional<std::expected<std::vector<Segment>, EngineError>> a;
  std::optional<std::expected<std::vector<Segment>, EngineError>> b;
  std::thread ta([&] { a = engine().transcribe(speech(), std::nullopt); });
  std::thread tb([&] { b = engine().transcribe(speech(), std::nullopt); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(**a, **b);
}

// The exit's token stops a load and a decode: fired, the load gives no
// engine, the call ends without words at whisper.cpp's first check, and the
// next call on the engine decodes whole.
TEST_F(WhisperDecode, AFiredTokenStopsTheLoadAndTheDecode) {
  runtime::CancellationToken exit;
  exit.cancel();
  auto refused = load_whisper_engine(
      {(dir_->path() / "ggml-minimal.en.bin").string(), 2, std::nullopt, std::nullopt, exit});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(kLoadCancelled), std::string::npos) << refused.error();
  auto stopped = engine().transcribe(speech(), std::nullopt, exit);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kDecodeCancelled);
  auto whole = engine().transcribe(speech(), std::nullopt, runtime::CancellationToken());
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_FALSE(whole->empty());
}

// Nothing in silence is audible, so the batch decode moves no word: its
// words are the decoder's own timed pieces, as the live road (which never
// tightens) gives them, except that none ends after the audio.
TEST_F(WhisperDecode, SilenceLeavesWordsWhereTheDecoderPutThem) {
  const std::vector<float> silence(16000 * 2, 0.0F);
  constexpr std::int64_t kLengthMs = 2000;
  auto segments = engine().transcribe(silence, std::nullopt);
  ASSERT_TRUE(segments) << segments.error().display();
  auto pieces = collect_whisper_live_segments(*engine_, silence);
  ASSERT_TRUE(pieces) << pieces.error();
  std::vector<WhisperPiece> words;
  for (const Segment& s : *segments) {
    for (const records::Word& w : s.words) words.push_back({w.text, w.start_ms, w.end_ms});
  }
  // The random test model makes text up even from silence; without any
  // there would be nothing to compare.
  ASSERT_FALSE(words.empty());
  for (WhisperPiece& piece : *pieces) {
    piece.start_ms = std::min(piece.start_ms, kLengthMs);
    piece.end_ms = std::min(piece.end_ms, kLengthMs);
  }
  EXPECT_EQ(words, *pieces);
}

// Every token of a decode with the engine's parameters, with or without
// whisper.cpp's fused attention kernel.
std::vector<whisper_token> tokens_with_attention(const std::string& model, bool flash,
                                                 const std::vector<float>& audio) {
  whisper_context_params context_params = whisper_context_default_params();
  context_params.flash_attn = flash;
  const std::unique_ptr<whisper_context, decltype(&whisper_free)> context(
      whisper_init_from_file_with_params(model.c_str(), context_params), &whisper_free);
  if (!context) return {};
  const DecodeParams params(2, std::string("en"), std::nullopt);
  if (whisper_full(context.get(), params.raw(), audio.data(), static_cast<int>(audio.size())) != 0)
    return {};
  std::vector<whisper_token> tokens;
  for (int i = 0; i < whisper_full_n_segments(context.get()); ++i) {
    for (int t = 0; t < whisper_full_n_tokens(context.get(), i); ++t) {
      tokens.push_back(whisper_full_get_token_id(context.get(), i, t));
    }
  }
  return tokens;
}

// The engine decodes with the fused attention kernel because it is faster
// on the CPU; it must not change a single token of the separate products'
// result, on the test models and on a model of the real tiny size.
TEST_F(WhisperDecode, FusedAttentionKernelGivesTheSameTokens) {
  ASSERT_TRUE(whisper_backend());
  const std::string tiny = (dir_->path() / "ggml-tiny-scripted.bin").string();
  testing::WhisperModelSpec spec;
  spec.dims = testing::whisper_tiny_dims();
  spec.scripted_tokens = 60;
  auto written = testing::write_whisper_model(tiny, spec);
  ASSERT_TRUE(written) << written.error();
  const std::string minimal = (dir_->path() / "ggml-minimal.en.bin").string();
  for (const std::string& model : {minimal, tiny}) {
    const std::vector<whisper_token> fused = tokens_with_attention(model, true, speech());
    ASSERT_FALSE(fused.empty()) << model;
    EXPECT_EQ(fused, tokens_with_attention(model, false, speech())) << model;
  }
}

}  // namespace
}  // namespace tamsu::providers_local
