// How a source's channels reach the mono track: stereo outputs at the
// rates sound cards run (44.1 and 48 kHz), captured from their monitors on
// the private PipeWire server.
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_id;

// The amplitude of one frequency in a 16 kHz signal (a DFT bin).
double amplitude_at(std::span<const std::int16_t> x, double hz) {
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

// Every channel is heard, folded as the mean of the channels: the right
// channel alone used to be lost (the stream took the first channel), and a
// signal the two channels share came out at its own level, not 3 dB above.
TEST_F(PipeWireTest, StereoSourcesFoldToTheMeanOfTheirChannels) {
  tamsu::testing::ModuleScope modules(harness());
  ASSERT_TRUE(harness().load_null_sink("c_44", "Stereo 44.1", {"rate=44100", "channels=2"}));
  ASSERT_TRUE(harness().load_null_sink("c_48", "Stereo 48", {"rate=48000", "channels=2"}));
  tamsu::testing::TempDir dir("tamsu-channels");
  // Two tones apart on one output, one tone on both channels of the other,
  // made by the server (a starved player would fall silent at times).
  auto left = harness().play_tone("c_44", 500, "FL");
  auto right = harness().play_tone("c_44", 1000, "FR");
  auto shared = harness().play_tone("c_48", 440);
  ASSERT_TRUE(left) << left.error();
  ASSERT_TRUE(right) << right.error();
  ASSERT_TRUE(shared) << shared.error();
  std::this_thread::sleep_for(500ms);

  auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();
  std::expected<void, AudioError> result;
  std::thread capture([&result, ready = std::move(ready_tx)]() mutable {
    result = detail::run_capture(CaptureParams{.ready = std::move(ready),
                                               .events = std::nullopt,
                                               .mic_counters = std::make_shared<TrackCounters>(),
                                               .system_counters = std::make_shared<TrackCounters>(),
                                               .mic_source_id = source_id("c_44.monitor"),
                                               .system_source_id = source_id("c_48.monitor")},
                                 {});
  });
  auto ready = ready_rx.recv_timeout(10s);
  if (ready) {
    EXPECT_TRUE(
        request_open_chunk(ready->commands, 1, dir.path() / "mic.wav", dir.path() / "system.wav"));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(request_close_chunk(ready->commands));
    (void)send_capture_command(ready->commands, {CaptureCommand::Stop{}});
  }
  capture.join();
  ASSERT_TRUE(ready) << (result ? "no ready message" : result.error().to_string());
  ASSERT_TRUE(result) << result.error().to_string();

  auto mic = sealfile::testing::read_session_track(dir.path() / "mic.wav");
  auto system = sealfile::testing::read_session_track(dir.path() / "system.wav");
  ASSERT_TRUE(mic && system);
  ASSERT_GT(mic->samples.size(), 32000U);
  ASSERT_GT(system->samples.size(), 32000U);
  // The second second of each track: whole cycles of every tone.
  const auto second = [](const std::vector<std::int16_t>& x) {
    return std::span(x).subspan(16000, 16000);
  };
  EXPECT_NEAR(amplitude_at(second(mic->samples), 500), 4000, 200);
  EXPECT_NEAR(amplitude_at(second(mic->samples), 1000), 4000, 200);
  EXPECT_NEAR(amplitude_at(second(system->samples), 440), 8000, 400);
}

}  // namespace
}  // namespace tamsu::audio
