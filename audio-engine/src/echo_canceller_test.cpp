#include "tamsu/audio/echo_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/testing/double_talk.hpp"
#include "tamsu/testing/quieter_stretches.hpp"
#include "tamsu/testing/samples_in_place.hpp"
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

using tamsu::testing::double_talk_conversation;
using tamsu::testing::room_echo;

TEST(EchoCanceller, KeepsTheUsersWordsUnderTheFarEndAndStillRemovesItsEcho) {
  tamsu::testing::TempDir dir("tamsu-aec");
  auto talk = double_talk_conversation(dir.path());
  ASSERT_TRUE(talk) << talk.error();
  const std::vector<std::int16_t> echo = room_echo(talk->far);
  struct Case {
    const char* name;
    bool echo;  // the microphone hears the speakers too
  };
  for (const Case& c : {Case{"no echo on the microphone", false}, Case{"room echo", true}}) {
    std::vector<std::int16_t> mic = talk->user;
    if (c.echo) {
      for (std::size_t i = 0; i < mic.size(); ++i)
        mic[i] = static_cast<std::int16_t>(std::clamp(mic[i] + echo[i], -32768, 32767));
    }
    auto cancelled = cancel_track_echo(mic, talk->far);
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    const std::vector<std::int16_t>& out = cancelled->samples;
    ASSERT_EQ(out.size(), mic.size());

    // The user's words under the far end, 100 ms at a time: the stretches
    // that came out more than 10 dB below the user's own level.
    const auto far_speaks = [&](std::size_t at) { return tamsu::testing::far_speaks(*talk, at); };
    const std::size_t double_talk =
        tamsu::testing::quieter_stretches(talk->user, out, -1e9, far_speaks).size();
    const auto lost = tamsu::testing::quieter_stretches(talk->user, out, 10.0, far_speaks);
    const std::string lost_text = tamsu::testing::stretches_text(lost);
    ASSERT_GE(double_talk, 20u) << c.name;
    // Echo removal: the far end's echo where the user is silent, after the
    // first second.
    const double erle_db = tamsu::testing::echo_reduction_db(*talk, echo, out, 16000);
    std::cout << fmt::format("{}: {} stretches of double talk, more than 10 dB down:{}\n", c.name,
                             double_talk, lost_text);
    if (c.echo) {
      std::cout << fmt::format("{}: echo {:.1f} dB down where the user is silent\n", c.name,
                               erle_db);
      EXPECT_GE(erle_db, 25.0) << c.name;
      // Where the echo is as loud as the user some stretches go, not the
      // user's turns.
      EXPECT_LE(lost.size(), 5u) << c.name << ":" << lost_text;
    } else {
      // Nothing to cancel: at most two stretches may come out lower.
      EXPECT_LE(lost.size(), 2u) << c.name << ":" << lost_text;
    }
  }
}

TEST(EchoCanceller, ATrackStartsWithNothingFromTheLearningPass) {
  // The far end plays in the first and in the last half second of a 3 s
  // track; the microphone is silent but for a tone in the last 0.6 s, which
  // the learning pass goes over last.
  constexpr std::size_t kLength = 48000;
  std::vector<std::int16_t> far(kLength, 0);
  std::vector<std::int16_t> mic(kLength, 0);
  for (std::size_t i = 0; i < kLength; ++i) {
    const double phase = 2.0 * M_PI * static_cast<double>(i) / 16000.0;
    if (i < 8000 || i >= 40000)
      far[i] = static_cast<std::int16_t>(8000.0 * std::sin(523.0 * phase));
    if (i >= 38400) mic[i] = static_cast<std::int16_t>(12000.0 * std::sin(330.0 * phase));
  }
  auto cancelled = cancel_track_echo(mic, far);
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  ASSERT_EQ(cancelled->samples.size(), kLength);
  std::int32_t loudest = 0;
  for (std::size_t i = 0; i < kAecFrameSamples; ++i)
    loudest = std::max(loudest, std::abs(static_cast<std::int32_t>(cancelled->samples[i])));
  EXPECT_LE(loudest, 64) << "the track's first frame carries sound from its end";
}

// A far end given with a late start cancels exactly as the same far end
// behind that many zeros: whether the start falls inside a frame, on a
// frame's edge, or after the microphone's end.
TEST(EchoCanceller, AFarEndThatStartsLateIsTheSameAsOnePaddedWithSilence) {
  constexpr std::size_t kLength = 32000;
  std::vector<std::int16_t> far(kLength - 3000);
  std::vector<std::int16_t> mic(kLength);
  std::uint32_t seed = 5;
  const auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 8001u) - 4000);
  };
  for (std::int16_t& s : far) s = noise();
  for (std::size_t start : {std::size_t{1}, std::size_t{159}, std::size_t{160}, std::size_t{8000},
                            std::size_t{40000}}) {
    // The microphone hears its own noise and half of the far end.
    std::vector<std::int16_t> padded(start, 0);
    padded.insert(padded.end(), far.begin(), far.end());
    for (std::size_t i = 0; i < kLength; ++i) {
      const int echo = i < padded.size() ? padded[i] / 2 : 0;
      mic[i] = static_cast<std::int16_t>(noise() / 4 + echo);
    }
    auto expected = cancel_track_echo(mic, padded);
    ASSERT_TRUE(expected) << expected.error().to_string();
    auto got = cancel_track_echo(mic, far, start);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->frames_cancelled, expected->frames_cancelled) << start;
    EXPECT_EQ(got->frames_total, expected->frames_total) << start;
    EXPECT_TRUE(got->samples == expected->samples) << start;
  }
}

TEST(EchoCanceller, KeepsEveryMicrophoneSampleInPlace) {
  const auto track = tamsu::testing::two_far_end_stretches();
  auto cancelled = cancel_track_echo(track.mic, track.far);
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  for (const auto& problem : tamsu::testing::out_of_place(track, cancelled->samples))
    ADD_FAILURE() << problem;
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
