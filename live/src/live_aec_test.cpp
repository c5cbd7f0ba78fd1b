#include "live_aec.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/testing/double_talk.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/quieter_stretches.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::live {
namespace {

constexpr std::size_t kBlock = 320;
constexpr std::uint64_t kStart = 7'000'000'000;

double energy(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (auto s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

LiveAecContext armed_context(recording::FlightRecorder recorder = {}) {
  LiveAecContext c;
  c.aec_wanted = std::make_shared<std::atomic<bool>>(true);
  c.mic_voice_processed = std::make_shared<std::atomic<bool>>(false);
  c.history = std::make_shared<LevelHistory>();
  c.anchor = std::make_shared<SessionClockAnchor>();
  c.flight_recorder = std::move(recorder);
  return c;
}

std::optional<audio::EchoCanceller> canceller() {
  auto made = audio::EchoCanceller::create();
  EXPECT_TRUE(made) << made.error().to_string();
  if (!made) return std::nullopt;
  return std::move(*made);
}

// Both streams, block by block, stamped by one host clock; what comes out.
// The system stream stops at `system_ends` when one is given.
std::vector<std::int16_t> run(LiveEchoCore& core, const std::vector<std::int16_t>& far,
                              const std::vector<std::int16_t>& mic,
                              std::size_t system_ends = SIZE_MAX) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at + kBlock <= mic.size(); at += kBlock) {
    const std::uint64_t stamp = kStart + at * 1'000'000'000 / 16000;
    // A system frame may let the microphone queued behind it through too.
    if (at >= system_ends) {
    } else if (auto block = core.on_system_frame(at, stamp, std::span(far).subspan(at, kBlock))) {
      out.insert(out.end(), block->samples.begin(), block->samples.end());
    }
    if (auto block = core.on_mic_frame(at, stamp, std::span(mic).subspan(at, kBlock)))
      out.insert(out.end(), block->samples.begin(), block->samples.end());
  }
  return out;
}

TEST(LiveEchoCore, CancelsADelayedEchoAndRecordsTheModulesStatistics) {
  tamsu::testing::TempDir dir("tamsu-live-aec");
  auto speech = tamsu::testing::synthesize_speech(
      dir.path(),
      "The quarterly numbers look good. We should ship the release on Thursday, after review. "
      "Then we can plan the next steps together.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  std::vector<std::int16_t> far(speech->size());
  for (std::size_t i = 0; i < far.size(); ++i)
    far[i] = static_cast<std::int16_t>((*speech)[i] * 32767.0f);
  // The microphone hears the far end 40 ms later at half the level.
  std::vector<std::int16_t> mic(far.size(), 0);
  for (std::size_t i = 640; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - 640] / 2);

  const auto metrics = dir.path() / "metrics.jsonl";
  std::vector<std::int16_t> out;
  {
    LiveEchoCore core(armed_context(recording::open_flight_recorder(true, dir.path())),
                      canceller());
    out = run(core, far, mic);
    EXPECT_TRUE(core.far_end_live());
  }
  ASSERT_GT(out.size(), 32000u);
  const std::span<const std::int16_t> raw(mic.data() + 16000, out.size() - 16000);
  const std::span<const std::int16_t> cleaned(out.data() + 16000, out.size() - 16000);
  const double reduction = 10.0 * std::log10(energy(raw) / std::max(energy(cleaned), 1.0));
  EXPECT_GE(reduction, 10.0);

  auto lines = sealfile::read_record_lines(metrics);
  ASSERT_TRUE(lines);
  bool measured = false;
  for (const auto& line : lines->lines) {
    auto value = json::parse_json(line);
    ASSERT_TRUE(value);
    const auto* kind = value->find("kind");
    if (kind == nullptr || kind->as_string() == nullptr || *kind->as_string() != "aec") continue;
    if (value->find("t_ms")->as_i64().value_or(0) < 2000) continue;
    EXPECT_EQ(value->find("active")->as_bool(), std::optional<bool>(true));
    measured =
        measured || (!value->find("erle_db")->is_null() && !value->find("delay_ms")->is_null());
  }
  EXPECT_TRUE(measured);
}

// A call with both voices at once (piper's voices where the test data has
// them), the far end heard across a room whose echo path is as short as a
// laptop's or as long as a wireless speaker's, faint from a distant
// speaker, or not at all: the user's words come through and the far end's
// echo goes.
TEST(LiveEchoCore, KeepsTheUsersWordsInDoubleTalkAndRemovesTheEcho) {
  tamsu::testing::TempDir dir("tamsu-live-aec");
  auto talk = tamsu::testing::double_talk_conversation(dir.path(), TAMSU_PIPER_SAY);
  ASSERT_TRUE(talk) << talk.error();
  struct Case {
    const char* name;
    std::size_t delay_ms;
    int echo_divisor;  // 0: the microphone hears no echo
    std::size_t most_lost;
  };
  const Case cases[] = {
      {"no echo", 30, 0, 3},     {"distant speaker", 30, 10, 5},
      {"laptop", 30, 1, 15},     {"wireless speaker", 150, 1, 15},
      {"long path", 300, 1, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> echo = tamsu::testing::room_echo(talk->far, c.delay_ms * 16);
    for (auto& s : echo)
      s = c.echo_divisor == 0 ? std::int16_t{0} : static_cast<std::int16_t>(s / c.echo_divisor);
    std::vector<std::int16_t> mic = talk->user;
    for (std::size_t i = 0; i < mic.size(); ++i)
      mic[i] = static_cast<std::int16_t>(std::clamp(mic[i] + echo[i], -32768, 32767));
    LiveEchoCore core(armed_context(), canceller());
    std::vector<std::int16_t> out = run(core, talk->far, mic);
    ASSERT_GT(out.size(), 16000u * 8);
    // The user's words under the far end, after the first three seconds.
    const auto after_start = [&](std::size_t at) {
      return at >= 48000 && tamsu::testing::far_speaks(*talk, at);
    };
    const auto lost = tamsu::testing::quieter_stretches(talk->user, out, 10.0, after_start);
    const std::string lost_text = tamsu::testing::stretches_text(lost);
    const double erle_db = tamsu::testing::echo_reduction_db(*talk, echo, out, 48000);
    std::cout << fmt::format("{}: echo {:.1f} dB down, user stretches lost:{}\n", c.name, erle_db,
                             lost_text);
    if (c.echo_divisor == 1) {
      EXPECT_GE(erle_db, 15.0);
    }
    EXPECT_LE(lost.size(), c.most_lost) << lost_text;
  }
}

// The far end goes quiet, or its stream stops (the output moved to another
// device), in the middle of the call: the user's words after it come
// through whole.
TEST(LiveEchoCore, KeepsTheUsersWordsWhenTheFarEndStops) {
  tamsu::testing::TempDir dir("tamsu-live-aec");
  auto talk = tamsu::testing::double_talk_conversation(dir.path(), TAMSU_PIPER_SAY);
  ASSERT_TRUE(talk) << talk.error();
  const std::size_t stop = 16000 * 8;
  std::vector<std::int16_t> far = talk->far;
  std::fill(far.begin() + static_cast<std::ptrdiff_t>(stop), far.end(), std::int16_t{0});
  const std::vector<std::int16_t> echo = tamsu::testing::room_echo(far);
  std::vector<std::int16_t> mic = talk->user;
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(std::clamp(mic[i] + echo[i], -32768, 32767));
  for (const bool stream_stops : {false, true}) {
    SCOPED_TRACE(stream_stops ? "the stream stops" : "the far end goes quiet");
    LiveEchoCore core(armed_context(), canceller());
    const std::vector<std::int16_t> out = run(core, far, mic, stream_stops ? stop : SIZE_MAX);
    ASSERT_GT(out.size(), stop + 16000 * 4);
    const auto lost = tamsu::testing::quieter_stretches(talk->user, out, 10.0,
                                                        [&](std::size_t at) { return at >= stop; });
    std::cout << fmt::format("{}: user stretches lost after the stop:{}\n",
                             stream_stops ? "stream stops" : "far end quiet",
                             tamsu::testing::stretches_text(lost));
    EXPECT_LE(lost.size(), 2u) << tamsu::testing::stretches_text(lost);
  }
}

TEST(LiveEchoCore, BypassesAtTheHundredthFrameWithoutAReference) {
  std::vector<std::int16_t> noise(16000);
  std::uint32_t seed = 3;
  for (auto& s : noise) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>((static_cast<std::int32_t>(seed >> 16) - 32768) / 8);
  }
  LiveEchoCore core(armed_context(), canceller());
  (void)run(core, noise, noise);
  ASSERT_TRUE(core.far_end_live());
  // The far end falls silent: 99 frames still count as live.
  const std::vector<std::int16_t> zeros(kBlock, 0);
  std::uint64_t at = noise.size();
  for (int frame = 0; frame < 98; frame += 2, at += kBlock) {
    (void)core.on_system_frame(at, 0, zeros);
    (void)core.on_mic_frame(at, 0, zeros);
  }
  (void)core.on_system_frame(at, 0, zeros);
  (void)core.on_mic_frame(at, 0, std::span(zeros).subspan(0, 160));  // the 99th
  EXPECT_TRUE(core.far_end_live());
  (void)core.on_mic_frame(at + 160, 0, std::span(zeros).subspan(0, 160));  // the 100th
  EXPECT_FALSE(core.far_end_live());
}

TEST(LiveEchoCore, StateLogIsLimitedByMicrophoneTime) {
  log::Capture capture;
  LiveEchoCore core(armed_context(), canceller());
  std::vector<std::int16_t> loud(16000, 1000);
  std::vector<std::int16_t> quiet(16000, 0);
  // 60 s: a second with a far end, then more than a second without.
  std::uint64_t at = 0;
  for (int second = 0; second < 60; ++second) {
    const auto& far = second % 3 == 0 ? loud : quiet;
    for (std::size_t i = 0; i < far.size(); i += kBlock, at += kBlock) {
      (void)core.on_system_frame(at, 0, std::span(far).subspan(i, kBlock));
      (void)core.on_mic_frame(at, 0, std::span(quiet).subspan(i, kBlock));
    }
  }
  EXPECT_EQ(capture.count_containing("live AEC: armed"), 1);
  const auto engaged = capture.count_containing("live AEC: engaged");
  const auto bypassed = capture.count_containing("live AEC: bypassed");
  EXPECT_EQ(engaged + bypassed, 2);  // at 0 s and at 30 s
  EXPECT_EQ(capture.count_containing("similar suppressed)"), 1);
}

TEST(LiveEchoCore, PassesThroughWhenNotArmed) {
  auto context = armed_context();
  context.mic_voice_processed->store(true);
  log::Capture capture;
  LiveEchoCore core(context, canceller());
  std::vector<std::int16_t> far(3200, 500);
  std::vector<std::int16_t> mic(3200);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>(i % 200);
  EXPECT_EQ(run(core, far, mic), mic);
  EXPECT_FALSE(core.armed());
  EXPECT_EQ(capture.count_containing("live AEC: armed"), 0);
}

TEST(LiveEchoCore, UnderrunsAreCountedAndWarnedByMicrophoneTime) {
  std::vector<std::int16_t> far(16000, 700);
  const std::vector<std::int16_t> mic(kBlock, 0);
  for (bool armed : {true, false}) {
    auto context = armed_context();
    context.aec_wanted->store(armed);
    log::Capture capture;
    LiveEchoCore core(context, canceller());
    (void)run(core, far, far);
    // The far end stops; a minute of microphone alone.
    for (std::uint64_t at = far.size(); at < far.size() + 60 * 16000; at += kBlock)
      (void)core.on_mic_frame(at, 0, mic);
    EXPECT_GT(core.underrun_frames(), 5000u) << armed;
    if (armed) {
      // Only while the far end still counted as live.
      EXPECT_EQ(capture.count_containing("reference underrun while cancelling"), 1);
      EXPECT_EQ(capture.count_containing("live path: system reference underrun"), 0);
    } else {
      EXPECT_EQ(capture.count_containing("live path: system reference underrun"), 2);
      EXPECT_EQ(capture.count_containing("far end not arriving ("), 1);
    }
  }
}

// A stage whose notices and stall timing the test holds.
LiveAecContext watched_context(bool armed, const common::Clock& clock,
                               runtime::Sender<recording::AudioNotice> notices) {
  auto context = armed_context();
  context.aec_wanted->store(armed);
  context.clock = &clock;
  context.notices = std::move(notices);
  return context;
}

TEST(LiveEchoCore, AStalledSystemTrackIsReportedLostOnceAndRecoveredOnce) {
  const std::vector<std::int16_t> far(16000, 700);
  const std::vector<std::int16_t> mic(kBlock, 0);
  for (bool armed : {true, false}) {
    SCOPED_TRACE(armed);
    common::FakeClock clock;
    auto [notice_tx, notices] = runtime::unbounded_channel<recording::AudioNotice>();
    LiveEchoCore core(watched_context(armed, clock, notice_tx), canceller());
    (void)run(core, far, far);
    // The far end stops for 35 s while the microphone goes on.
    std::uint64_t at = far.size();
    std::optional<std::uint64_t> lost_at;
    for (; at < far.size() + 35 * 16000; at += kBlock) {
      clock.advance(std::chrono::milliseconds(20));
      (void)core.on_mic_frame(at, 0, mic);
      if (auto notice = notices.try_recv()) {
        EXPECT_FALSE(lost_at);
        EXPECT_EQ(notice->kind(), "system-audio-lost");
        lost_at = at - far.size();
      }
    }
    ASSERT_TRUE(lost_at);
    EXPECT_GE(*lost_at, 30u * 16000 - 6 * kBlock);
    EXPECT_LE(*lost_at, 30u * 16000 + 6 * kBlock);
    // The far end comes back.
    for (int i = 0; i < 10; ++i, at += kBlock) {
      clock.advance(std::chrono::milliseconds(20));
      (void)core.on_system_frame(at, 0, std::span(far).first(kBlock));
      (void)core.on_mic_frame(at, 0, mic);
    }
    auto recovered = notices.try_recv();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->kind(), "system-audio-recovered");
    EXPECT_FALSE(notices.try_recv());
    EXPECT_FALSE(core.loss_reported());
  }
}

TEST(LiveEchoCore, UnderrunsWithPausesOverFiveSecondsNeverAddUpToALoss) {
  const std::vector<std::int16_t> far(16000, 700);
  const std::vector<std::int16_t> mic(kBlock, 0);
  common::FakeClock clock;
  auto [notice_tx, notices] = runtime::unbounded_channel<recording::AudioNotice>();
  LiveEchoCore core(watched_context(false, clock, notice_tx), canceller());
  (void)run(core, far, far);
  // An underrun every 6 s for a minute: each starts a new streak.
  std::uint64_t at = far.size();
  for (int i = 0; i < 10; ++i, at += kBlock) {
    clock.advance(std::chrono::seconds(6));
    (void)core.on_mic_frame(at, 0, mic);
  }
  EXPECT_GE(core.underrun_frames(), 10u);
  EXPECT_FALSE(notices.try_recv());
}

// The system stream's frames reach the stage later than the microphone's of
// the same moment, by more than the microphone waits for them (a large
// output quantum), both stamped by one host clock: the far end arrives all
// along and is never reported lost.
TEST(LiveEchoCore, AFarEndThatArrivesLateIsNotReportedLost) {
  const std::vector<std::int16_t> far(kBlock, 700);
  for (std::size_t late : {1600u, 2400u, 8000u}) {
    for (bool armed : {true, false}) {
      SCOPED_TRACE(fmt::format("{} samples late, armed {}", late, armed));
      common::FakeClock clock;
      auto [notice_tx, notices] = runtime::unbounded_channel<recording::AudioNotice>();
      LiveEchoCore core(watched_context(armed, clock, notice_tx), canceller());
      for (std::size_t at = 0; at < 40 * 16000; at += kBlock) {
        clock.advance(std::chrono::milliseconds(20));
        if (at >= late) {
          const std::size_t from = at - late;
          (void)core.on_system_frame(from, kStart + from * 1'000'000'000 / 16000, far);
        }
        (void)core.on_mic_frame(at, kStart + at * 1'000'000'000 / 16000, far);
      }
      EXPECT_GT(core.underrun_frames(), 0u);
      EXPECT_FALSE(notices.try_recv());
      EXPECT_FALSE(core.loss_reported());
    }
  }
}

}  // namespace
}  // namespace tamsu::live
