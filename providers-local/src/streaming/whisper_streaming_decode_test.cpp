// The Whisper streaming client over real whisper.cpp with a generated model
// and synthesised speech. The model's weights are random, so its words are
// noise; what is checked is that live audio becomes final segments.
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> drive(StreamingClient* client,
                                   std::shared_ptr<runtime::Receiver<AudioFrame>> audio,
                                   runtime::Sender<StreamEvent> events,
                                   std::shared_ptr<std::optional<StreamResult>> out) {
  auto running = client->run(std::move(*audio), std::move(events));
  *out = co_await std::move(running);
}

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

  runtime::RuntimeOptions rt_options;
  rt_options.worker_threads = 2;
  auto rt = runtime::Runtime::create(rt_options);
  ASSERT_TRUE(rt);
  WhisperStreamingOptions options;
  options.model_path = model;
  options.language = "en";
  options.threads = 2;
  options.window_cap_ms = 15000;
  LiveAsrCounters counters;
  WhisperStreamingClient client(*rt, options, whisper_live_decoder_loader(options),
                                common::real_clock(), counters);

  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  auto result = std::make_shared<std::optional<StreamResult>>();
  auto audio = std::make_shared<runtime::Receiver<AudioFrame>>(std::move(audio_rx));
  auto task = rt->spawn(
      "track", [&client, audio, events = std::move(events_tx), result](runtime::CancellationToken) {
        return drive(&client, audio, events, result);
      });

  // One second of 20 ms frames every 50 ms: faster than real time, so
  // frames pile up behind slow decodes the way they do on a busy machine.
  for (std::size_t second = 0; second < 30; ++second) {
    for (std::size_t frame = 0; frame < 50; ++frame) {
      AudioFrame samples(320);
      for (std::size_t i = 0; i < 320; ++i) {
        const float s = clip[second * 16000 + frame * 320 + i];
        samples[i] = static_cast<std::int16_t>(std::clamp(s * 32768.0F, -32768.0F, 32767.0F));
      }
      ASSERT_TRUE(audio_tx.try_send(std::move(samples)));
    }
    std::this_thread::sleep_for(50ms);
  }
  audio_tx.reset();
  ASSERT_TRUE(task.wait_for(240s)) << "the run did not end";
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE(result->value().has_value()) << result->value().error();
  const std::vector<Segment>& finals = *result->value();
  ASSERT_FALSE(finals.empty());
  std::uint32_t previous_end = 0;
  for (const Segment& segment : finals) {
    EXPECT_FALSE(segment.text.empty());
    EXPECT_GE(segment.start_ms, previous_end);
    EXPECT_LE(segment.end_ms, 30000U);
    previous_end = segment.end_ms;
  }
  EXPECT_GT(counters.decode_count.load(), 1U) << "decoded as the audio came, not only at the end";
}

}  // namespace
}  // namespace tamsu::providers_local
