#include <functional>

#include <gtest/gtest.h>

#include "stages.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::live {
namespace {

using std::chrono::milliseconds;

struct VolumeSet {
  std::uint64_t at_ms;
  float volume;
};

// One auto-gain stage on a fake clock and a fake sound server that starts
// at `found` (none: the volume cannot be read).
struct Stage {
  common::FakeClock clock;
  std::chrono::steady_clock::time_point start = clock.monotonic_now();
  std::optional<float> found;
  std::vector<VolumeSet> sets;
  std::shared_ptr<recording::SupervisorShared> shared =
      std::make_shared<recording::SupervisorShared>();
  std::pair<runtime::Sender<recording::LiveEvent>, runtime::Receiver<recording::LiveEvent>> events =
      runtime::bounded_channel<recording::LiveEvent>(4096);
  runtime::Receiver<recording::LiveEvent>& events_rx = events.second;
  std::unique_ptr<MicAutoGain> gain;

  explicit Stage(std::optional<float> volume) : found(volume) {
    AutoGainContext c;
    c.activity = std::make_shared<TrackActivity>();
    c.shared = shared;
    c.app_events = events.first;
    c.volume.get = [this](std::uint32_t) { return found; };
    c.volume.set = [this](std::uint32_t, float v) {
      sets.push_back({ms_since(clock, start), v});
      return true;
    };
    c.clock = StageClock{&clock, start};
    c.node_name = "mic";
    c.node_id = 7;
    gain = std::make_unique<MicAutoGain>(std::move(c));
  }

  // Frames of `peak` every `step` for `span`.
  void frames(std::int16_t peak, milliseconds span, milliseconds step = milliseconds(500)) {
    for (milliseconds t{0}; t < span; t += step) {
      recording::CapturedFrame frame;
      frame.samples.fill(peak);
      testing::run_to_end(gain->on_frame(frame));
      clock.advance(step);
    }
  }
  void end() { testing::run_to_end(gain->on_end()); }
  std::vector<float> volumes() const {
    std::vector<float> out;
    for (const VolumeSet& s : sets) out.push_back(s.volume);
    return out;
  }
};

TEST(MicAutoGain, CapsAtStartAndRestoresWhatItFound) {
  Stage loud(0.93f);
  loud.frames(1000, milliseconds(2000));
  loud.end();
  ASSERT_EQ(loud.volumes().size(), 2u);
  EXPECT_FLOAT_EQ(loud.volumes()[0], 0.8f);
  EXPECT_FLOAT_EQ(loud.volumes()[1], 0.93f);
  EXPECT_EQ(loud.shared->own_volume_writes.snapshot().back().volume, 0.93f);

  Stage low(0.6f);
  low.frames(1000, milliseconds(120000));  // clean for two minutes
  low.end();
  EXPECT_TRUE(low.sets.empty());  // never above what it found, nothing to restore

  Stage unreadable(std::nullopt);
  unreadable.frames(1000, milliseconds(2000));
  unreadable.end();
  EXPECT_EQ(unreadable.volumes(), std::vector<float>{0.8f});  // capped, never restored
}

TEST(MicAutoGain, LowersOnClippingAtMostEveryThreeSeconds) {
  Stage s(0.8f);
  s.frames(32767, milliseconds(12000));
  ASSERT_GE(s.sets.size(), 3u);
  float expected = 0.8f;
  for (std::size_t i = 0; i < s.sets.size(); ++i) {
    expected *= 0.8f;
    EXPECT_NEAR(s.sets[i].volume, expected, 1e-5) << i;
    if (i > 0) {
      EXPECT_GE(s.sets[i].at_ms - s.sets[i - 1].at_ms, 3000u) << i;
    }
  }
}

TEST(MicAutoGain, RaisesAfterThirtyCleanSecondsUpToTheCeiling) {
  Stage s(0.8f);
  s.frames(32767, milliseconds(2000));  // one lowering to 0.64
  ASSERT_EQ(s.sets.size(), 1u);
  s.frames(1000, milliseconds(100000));
  ASSERT_EQ(s.sets.size(), 3u);
  EXPECT_NEAR(s.sets[1].volume, 0.64f * 1.12f, 1e-5);
  EXPECT_NEAR(s.sets[2].volume, 0.8f, 1e-5);  // 0.8028 held to the ceiling
  EXPECT_GE(s.sets[1].at_ms - s.sets[0].at_ms, 30000u);
}

// Muted, it is not raised; the end puts back what was found all the same
// (the mute is the node's flag, which the volume leaves standing).
TEST(MicAutoGain, MutedMicIsLeftAloneUntilTheEnd) {
  Stage s(0.8f);
  s.frames(32767, milliseconds(2000));
  ASSERT_EQ(s.sets.size(), 1u);  // lowered to 0.64: it would be raised and restored
  s.shared->mic_muted = true;
  s.frames(0, milliseconds(60000));
  EXPECT_EQ(s.sets.size(), 1u);
  s.end();
  ASSERT_EQ(s.sets.size(), 2u);
  EXPECT_EQ(s.sets[1].volume, 0.8f);
}

// Clean time is time the microphone was heard: a pause (no frames) or a
// mute (frames not judged) in the middle of a clean run does not count
// toward the 30 s a raise needs.
TEST(MicAutoGain, APauseOrAMuteIsNotCleanTime) {
  for (const bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "mute" : "pause");
    Stage s(0.8f);
    s.frames(32767, milliseconds(2000));  // lowered to 0.64
    ASSERT_EQ(s.sets.size(), 1u);
    s.frames(1000, milliseconds(20000));
    if (muted) {
      s.shared->mic_muted = true;
      s.frames(0, milliseconds(60000));
      s.shared->mic_muted = false;
    } else {
      s.clock.advance(milliseconds(60000));
    }
    s.frames(1000, milliseconds(5000));
    EXPECT_EQ(s.sets.size(), 1u);
    s.frames(1000, milliseconds(30000));  // 35 s heard clean since
    ASSERT_EQ(s.sets.size(), 2u);
    EXPECT_NEAR(s.sets[1].volume, 0.64f * 1.12f, 1e-5);
  }
}

TEST(MicAutoGain, LevelReportAtMostEvery80Ms) {
  Stage s(0.5f);
  s.frames(16384, milliseconds(1000), milliseconds(20));
  std::vector<std::string> reports;
  while (auto event = s.events_rx.try_recv()) {
    EXPECT_EQ(event->name, "recording:mic-level");
    reports.push_back(event->payload_json);
  }
  EXPECT_EQ(reports.size(), 12u);  // at 80, 160, ... 960 ms
  EXPECT_EQ(reports.front(), R"({"peak":0.5})");
}

TEST(MicAutoGain, SwitchRestoresTheOldMicAndRebaselines) {
  Stage s(0.93f);
  s.frames(1000, milliseconds(1000));
  testing::run_to_end(s.gain->on_switch(recording::MicChange{9, "other"}));
  EXPECT_FALSE(s.gain->controller().has_value());
  s.found = 0.5f;
  s.frames(1000, milliseconds(1000));
  EXPECT_EQ(s.volumes(), (std::vector<float>{0.8f, 0.93f}));
  EXPECT_FLOAT_EQ(s.gain->controller()->ceiling(), 0.5f);
}

// A notice naming the microphone in use comes after its stream was rebuilt,
// or after its level was changed outside Tamsu (the supervisor announces
// such a change). A level set outside is the user's: it is not overwritten
// by the one found at the start, and it is what the end leaves. A rebuild
// that left the level as the auto-gain set it still ends on what was found.
TEST(MicAutoGain, ALevelSetOutsideOnTheMicInUseIsKept) {
  struct Case {
    const char* name;
    float level_at_notice;  // what the device holds when the notice comes
    std::vector<float> sets;
  } cases[] = {
      {"set to zero outside", 0.0f, {0.8f}},
      {"set lower outside", 0.5f, {0.8f}},
      {"a rebuild at the auto-gain's level", 0.8f, {0.8f, 0.93f, 0.8f, 0.93f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s(0.93f);
    s.frames(1000, milliseconds(1000));  // capped to 0.8
    s.found = c.level_at_notice;
    testing::run_to_end(s.gain->on_switch(recording::MicChange{7, "mic"}));
    if (c.level_at_notice == 0.8f) s.found = 0.93f;  // the restore reached the device
    s.frames(1000, milliseconds(1000));
    s.end();
    EXPECT_EQ(s.volumes(), c.sets);
  }
}

// Muted in Tamsu after the start cap: the mute found the cap on the device,
// and that is what the unmute gives back. When the stage then puts back the
// level it found (the microphone announced again, rebuilt in place; the
// system's voice processing taking over), the unmute must give back that
// level, or the next baseline takes the cap as found and the user's own
// level is never seen again.
TEST(MicAutoGain, ALevelPutBackUnderAMuteIsTheOneTheUnmuteGivesBack) {
  const std::function<void(Stage&)> put_backs[] = {
      [](Stage& s) {
        testing::run_to_end(s.gain->on_switch(recording::MicChange{7, "mic"}));
      },
      [](Stage& s) {
        s.shared->voice_processed = true;
        s.frames(0, milliseconds(500));
      },
  };
  for (std::size_t i = 0; i < std::size(put_backs); ++i) {
    SCOPED_TRACE(i == 0 ? "announced again" : "voice processing");
    Stage s(0.93f);
    s.frames(1000, milliseconds(1000));  // capped to 0.8
    s.found = 0.8f;
    s.shared->mic_muted = true;
    s.shared->muted_mic = recording::MutedMic{7, 0.8f};
    put_backs[i](s);
    EXPECT_EQ(s.volumes(), (std::vector<float>{0.8f, 0.93f}));
    EXPECT_EQ(s.shared->muted().volume, std::optional<float>(0.93f));
    // Another microphone's mute is left as it is.
    Stage other(0.93f);
    other.frames(1000, milliseconds(1000));
    other.found = 0.8f;
    other.shared->mic_muted = true;
    other.shared->muted_mic = recording::MutedMic{9, 0.4f};
    put_backs[i](other);
    EXPECT_EQ(other.shared->muted().volume, std::optional<float>(0.4f));
  }
}

}  // namespace
}  // namespace tamsu::live
