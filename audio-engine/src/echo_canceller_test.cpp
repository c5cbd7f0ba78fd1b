#include "tamsu/audio/echo_canceller.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

double energy(const std::vector<std::int16_t>& samples, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < samples.size(); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

TEST(EchoCanceller, RemovesADelayedEchoOfTheFarEnd) {
  tamsu::testing::TempDir dir("tamsu-aec");
  auto speech = tamsu::testing::synthesize_speech(
      dir.path(),
      "The quarterly numbers look good. We should ship the release on Thursday, after review.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  // The far end as played, and the microphone hearing it 40 ms later at half
  // the level, with nobody speaking in the room.
  std::vector<std::int16_t> far(speech->size());
  for (std::size_t i = 0; i < far.size(); ++i)
    far[i] = static_cast<std::int16_t>((*speech)[i] * 32767.0f);
  const std::size_t delay = 640;
  std::vector<std::int16_t> mic(far.size(), 0);
  for (std::size_t i = delay; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - delay] / 2);

  auto canceller = EchoCanceller::create();
  ASSERT_TRUE(canceller) << canceller.error().to_string();
  // Nothing measured before the first frame.
  EXPECT_FALSE(canceller->statistics().erle_db);
  std::vector<std::int16_t> out;
  for (std::size_t t = 0; t + kAecFrameSamples <= mic.size(); t += kAecFrameSamples) {
    auto frame = canceller->process_frame(std::span(mic).subspan(t, kAecFrameSamples),
                                          std::span(far).subspan(t, kAecFrameSamples));
    ASSERT_TRUE(frame) << frame.error().to_string();
    out.insert(out.end(), frame->begin(), frame->end());
  }
  mic.resize(out.size());
  // Judged after the first second, once the canceller has found the echo path.
  const double reduction_db =
      10.0 * std::log10(energy(mic, 16000) / std::max(energy(out, 16000), 1.0));
  EXPECT_GE(reduction_db, 10.0);
  // After seconds of far-end speech the module reports what it measured.
  const AecStatistics stats = canceller->statistics();
  EXPECT_TRUE(stats.erle_db);
  EXPECT_TRUE(stats.delay_ms);
  EXPECT_TRUE(stats.erl_db);
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
}

TEST(EchoCanceller, RefusesFramesOfTheWrongSize) {
  auto canceller = EchoCanceller::create();
  ASSERT_TRUE(canceller);
  std::vector<std::int16_t> good(kAecFrameSamples, 0);
  std::vector<std::int16_t> short_frame(159, 0);
  auto near_wrong = canceller->process_frame(short_frame, std::vector<std::int16_t>(3));
  ASSERT_FALSE(near_wrong);
  EXPECT_EQ(near_wrong.error().to_string(), "invalid frame: expected 160 samples, got 159");
  auto far_wrong = canceller->process_frame(good, std::vector<std::int16_t>(161));
  ASSERT_FALSE(far_wrong);
  EXPECT_EQ(far_wrong.error().to_string(), "invalid frame: expected 160 samples, got 161");
  auto fine = canceller->process_frame(good, good);
  ASSERT_TRUE(fine);
  for (std::int16_t s : *fine) EXPECT_EQ(s, 0);
}

TEST(EchoCanceller, ModuleErrorsNameTheStatusCode) {
  EXPECT_EQ(AecError::module(-11).to_string(),
            "audio processing module: WebRTC AudioProcessing error: Stream parameter not set");
  EXPECT_EQ(AecError::module(-42).to_string(),
            "audio processing module: WebRTC AudioProcessing error: Unspecified error");
}

}  // namespace
}  // namespace tamsu::audio
