// The whole pass with whisper.cpp on a generated model (random weights, so
// the words are noise) over a session of espeak-ng speech.
#include <algorithm>

#include <gtest/gtest.h>

#include "tamsu/records/transcript_json.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/pipeline.hpp"
#include "test_sessions.hpp"
#include "whisper_model_writer.hpp"

namespace tamsu::transcribe {
namespace {

using namespace testing;

// Clamps before scaling, since converting a float outside the range of the 16-bit type is
// undefined. 2.0 becomes 32767, -1.0 becomes -32767, and 0.5 becomes 16383 because the fraction is
// cut off.
std::vector<std::int16_t> to_pcm(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) {
    out.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  }
  return out;
}

// With random weights the wording cannot be predicted, so the checks cover segment counts,
// progress, provider and model, but no text.
TEST(WhisperSession, TwoChunksOfSpeechGiveSegments) {
  TempDir dir;
  const fs::path session = dir.path() / "s1";
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  ASSERT_TRUE(tamsu::testing::write_whisper_model(models / "ggml-base.en.bin", {}));

  auto first = synthesize_speech(dir.path(), "Good morning, let us look at the budget first.");
  ASSERT_TRUE(first) << first.error();
  auto second = synthesize_speech(dir.path(), "Then the hiring plan and the release date.");
  ASSERT_TRUE(second) << second.error();
  // The second chunk swaps the two tracks, so each track carries both sentences. The rate is left
  // at the 16000 default of `FixtureChunk`.
  write_session(session, "s1",
                {{to_pcm(*first), to_pcm(*second)}, {to_pcm(*second), to_pcm(*first)}});

  PipelineContext context{session};
  context.hint_terms = [](const records::SessionManifest&) {
    return std::vector<std::string>{"Alice"};
  };
  // Holds `models` by reference, so the context must not be used after this test's locals are
  // gone.
  context.select_engine = [&](const std::optional<std::string>& model,
                              const std::vector<std::string>& hints) {
    EngineChoice choice;
    choice.rows = providers_local::installed_speech_models(std::nullopt, models, {});
    choice.models_dir = models;
    choice.model_override = model;
    choice.hint_terms = hints;
    return select_asr_engine(choice);
  };
  std::vector<std::uint64_t> done;
  auto count = run_transcribe_in_background(
      {"s1"}, context, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_GT(*count, 0U);
  // Progress counts chunks, not tracks: the session has four tracks in two chunks, and exactly 1
  // and then 2 are expected.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2}));

  auto bytes = sealfile::read_session_file(session / "transcript.json");
  ASSERT_TRUE(bytes);
  auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->provider, "whisper_local");
  // The name of the model file written above, without its ".bin" extension.
  EXPECT_EQ(transcript->model, "ggml-base.en");
  // Must stop the test on failure, because the loop below would pass without checking anything if
  // there were no chunks.
  ASSERT_EQ(transcript->chunks.size(), 2U);
  // Summed over the tracks, so one track of a chunk may come out empty as long as the other has a
  // segment.
  for (const auto& chunk : transcript->chunks) {
    std::size_t segments = 0;
    for (const auto& track : chunk.tracks) segments += track.segments.size();
    EXPECT_GT(segments, 0U) << "chunk " << chunk.chunk_index;
  }
}

}  // namespace
}  // namespace tamsu::transcribe
