// The Whisper streaming client over real whisper.cpp with a generated model
// and synthesised speech. The model's weights are random, so its words are
// noise; what is checked is that live audio becomes final segments.
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"
#include "whisper_stream_run.hpp"

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

TEST(WhisperStreamingDecode, ThirtySecondsOfSpeechBecomeFinals) {
  testing::TempDir dir;
  const std::string model = (dir.path() / "ggml-minimal.en.bin").string();
  testing::WhisperModelSpec spec;
  spec.dims = testing::whisper_minimal_dims();
  spec.scripted_tokens = 4;
  auto written = testing::write_whisper_model(model, spec);
  ASSERT_TRUE(written) << written.error();
  auto speech = testing::synthesize_speech(
      dir.path(),
      "Good morning everyone. Thank you for joining the weekly planning meeting. Today we look at "
      "the budget for the next quarter, the hiring plan for the support team, and the date of the "
      "product launch. Maria will start with the numbers, then Tom will give an update on the "
      "interviews. Please keep questions until the end of each part so that we finish on time.",
      0.5);
  ASSERT_TRUE(speech) << speech.error();
  std::vector<float> clip = std::move(*speech);
  clip.resize(30 * 16000, 0.0F);

  // One second of 20 ms frames every 50 ms: faster than real time, so
  // frames pile up behind slow decodes the way they do on a busy machine.
  const testing::StreamedClip streamed = testing::stream_clip(model, clip, 50ms);
  ASSERT_TRUE(streamed.result) << "the run did not end";
  ASSERT_TRUE(streamed.result->has_value()) << streamed.result->error();
  const std::vector<Segment>& finals = **streamed.result;
  ASSERT_FALSE(finals.empty());
  std::uint32_t previous_end = 0;
  for (const Segment& segment : finals) {
    EXPECT_FALSE(segment.text.empty());
    EXPECT_GE(segment.start_ms, previous_end);
    EXPECT_LE(segment.end_ms, 30000U);
    previous_end = segment.end_ms;
  }
  EXPECT_GT(streamed.decodes, 1U) << "decoded as the audio came, not only at the end";
}

}  // namespace
}  // namespace tamsu::providers_local
