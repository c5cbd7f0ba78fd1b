#include <gtest/gtest.h>

#include "stages.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/records/live_event.hpp"

namespace tamsu::live {
namespace {

using audio::CaptureTrack;
using audio::DeviceEvent;

struct Watch {
  std::shared_ptr<TrackActivity> mic = std::make_shared<TrackActivity>();
  std::shared_ptr<TrackActivity> system = std::make_shared<TrackActivity>();
  CaptureHealthWatch watch = new_health_watch(mic, system);

  // The microphone delivered a frame at `t` with this peak.
  void mic_frame(std::uint64_t t, std::int16_t peak) {
    const std::vector<std::int16_t> samples = {0, peak};
    stamp_frame(*mic, samples, t);
  }
  std::vector<DeviceEvent> at(std::uint64_t now, bool paused = false) {
    return evaluate_capture_health(watch, now, paused);
  }
};

DeviceEvent died() {
  return {audio::StreamDied{CaptureTrack::Mic, audio::StreamDeathReason::no_frames()}};
}

TEST(CaptureHealth, StallSilenceAndQuietAreReportedOnceEach) {
  Watch w;
  w.mic_frame(1000, 500);
  EXPECT_TRUE(w.at(6000).empty());  // 5000 ms is not a stall yet
  EXPECT_EQ(w.at(6001), std::vector<DeviceEvent>{died()});
  EXPECT_TRUE(w.at(7000).empty());
  w.mic_frame(7100, 500);
  EXPECT_TRUE(w.at(7200).empty());  // frames again: cleared without an event

  // Digital silence for more than 10 s, then a quiet run ended by it.
  Watch s;
  s.mic_frame(1000, 5);  // audible never, non-zero at 1000
  for (std::uint64_t t = 2000; t <= 11000; t += 1000) s.mic_frame(t, 5);
  EXPECT_TRUE(s.at(10001).empty());  // quiet for exactly 10 s: not yet
  EXPECT_EQ(s.at(11001), std::vector<DeviceEvent>{{audio::QuietStarted{CaptureTrack::Mic}}});
  for (std::uint64_t t = 12000; t <= 22000; t += 1000) s.mic_frame(t, 0);
  EXPECT_TRUE(s.at(21000).empty());  // silent for exactly 10 s: not yet
  EXPECT_EQ(s.at(22002), (std::vector<DeviceEvent>{{audio::SilenceStarted{CaptureTrack::Mic}},
                                                   {audio::QuietEnded{CaptureTrack::Mic}}}));
  s.mic_frame(22500, 8);  // peak 8: audible and non-zero
  EXPECT_EQ(s.at(23000), std::vector<DeviceEvent>{{audio::SilenceEnded{CaptureTrack::Mic}}});
}

TEST(CaptureHealth, PauseRebasesAndTheSystemTrackWaitsForItsFirstFrame) {
  Watch w;
  w.mic_frame(1000, 500);
  EXPECT_TRUE(w.at(2000, true).empty());
  EXPECT_TRUE(w.at(600000, true).empty());
  EXPECT_TRUE(w.at(601000).empty());  // the resume tick re-bases
  EXPECT_EQ(w.mic->last_frame_ms.load(), 601000u);
  EXPECT_EQ(w.system->last_frame_ms.load(), 0u);  // never received a frame
  EXPECT_TRUE(w.at(605000).empty());
}

TEST(CaptureHealth, DeadAirNeedsAFloor) {
  Watch off;
  for (std::uint64_t t = 1000; t <= 400000; t += 1000) off.mic_frame(t, 500);
  EXPECT_TRUE(off.at(400000).empty());  // floor 0 never fires

  Watch on;
  on.mic->dead_air_floor = 9000;
  on.mic->last_above_floor_ms = 1;
  for (std::uint64_t t = 1000; t <= 121000; t += 1000) on.mic_frame(t, 500);
  EXPECT_TRUE(on.at(120001).empty());
  EXPECT_EQ(on.at(121002), std::vector<DeviceEvent>{{audio::DeadAirStarted{CaptureTrack::Mic}}});
  on.mic_frame(121500, 9000);
  EXPECT_EQ(on.at(122000), std::vector<DeviceEvent>{{audio::DeadAirEnded{CaptureTrack::Mic}}});
}

// A switch to another microphone brings that device's floor (0: no residue
// history, no watchdog), and the dead-air time counts from the switch.
TEST(CaptureHealth, AMicSwitchBringsTheNewMicsDeadAirFloor) {
  struct Case {
    const char* name;
    std::uint16_t floor_before;
    std::uint16_t floor_after;
    std::optional<std::uint64_t> started_at;  // the tick of DeadAirStarted
  };
  const std::vector<Case> cases = {
      {"to a mic without history", 9000, 0, std::nullopt},
      {"to a mic with history", 0, 9000, 180002},
      {"to a mic with a floor under its level", 9000, 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch w;
    auto marker = std::make_shared<recording::MicSwitchMarker>();
    marker->gate_floor = c.floor_before;
    follow_mic_switches(w.watch, marker);
    w.mic->dead_air_floor = c.floor_before;
    w.mic->last_above_floor_ms = 1;
    std::vector<std::uint64_t> started;
    for (std::uint64_t t = 1000; t <= 200000; t += 1000) {
      w.mic_frame(t, 500);  // audible; under 9000, over 400
      if (t == 60000) {
        marker->gate_floor = c.floor_after;
        marker->switched_at_ms = 60000;
      }
      for (const DeviceEvent& event : w.at(t + 2)) {
        EXPECT_TRUE(std::holds_alternative<audio::DeadAirStarted>(event.value)) << t;
        started.push_back(t + 2);
      }
    }
    EXPECT_EQ(started, c.started_at ? std::vector<std::uint64_t>{*c.started_at}
                                    : std::vector<std::uint64_t>{});
  }
}

TEST(CaptureHealth, MicSilentCarriesTheLengthOfTheSilence) {
  struct Case {
    std::int16_t peak;  // of the frames after the first second
    std::uint64_t now;
    std::string payload;
  };
  // Silent since 1000 ms (last non-zero); dead since 1000 ms (last frame).
  const std::vector<Case> cases = {{0, 13000, R"({"elapsed_ms":12000})"},
                                   {-1, 7000, R"({"elapsed_ms":6000})"}};
  for (const Case& c : cases) {
    Watch w;
    w.mic_frame(1000, 500);
    if (c.peak == 0) {
      for (std::uint64_t t = 2000; t <= c.now; t += 1000) w.mic_frame(t, 0);
    }
    auto [device_tx, device_rx] = runtime::unbounded_channel<DeviceEvent>();
    auto [app_tx, app_rx] = runtime::bounded_channel<recording::LiveEvent>(8);
    testing::run_to_end(report_capture_health(w.watch, c.now, false, false, device_tx, app_tx,
                                              runtime::CancellationToken::none()));
    auto sent = app_rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->name, "recording:mic-silent");
    EXPECT_EQ(sent->payload_json, c.payload);
    EXPECT_TRUE(device_rx.try_recv().has_value());
  }
}

TEST(CaptureHealth, AMutedMicIsNotToldAsSilentButTheSupervisorStillHearsOfIt) {
  // Muted, the microphone delivers zeros: silent by the user's will, so the
  // interface is not told to restart the recording; a stalled stream is
  // still told.
  struct Case {
    bool frames;  // zeros keep coming, or nothing does
    bool told;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    Watch w;
    w.mic_frame(1000, 500);
    if (c.frames) {
      for (std::uint64_t t = 2000; t <= 13000; t += 1000) w.mic_frame(t, 0);
    }
    auto [device_tx, device_rx] = runtime::unbounded_channel<DeviceEvent>();
    auto [app_tx, app_rx] = runtime::bounded_channel<recording::LiveEvent>(8);
    testing::run_to_end(report_capture_health(w.watch, 13000, false, true, device_tx, app_tx,
                                              runtime::CancellationToken::none()));
    EXPECT_EQ(app_rx.try_recv().has_value(), c.told) << c.frames;
    auto event = device_rx.try_recv();
    ASSERT_TRUE(event) << c.frames;
    if (c.frames) {
      EXPECT_EQ(*event, (DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}}));
    }
  }
}

}  // namespace
}  // namespace tamsu::live
