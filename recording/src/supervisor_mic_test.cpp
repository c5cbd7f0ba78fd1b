// The supervisor's microphone side: its deaths, silence, disappearance and
// return, its volume and mutes, the user's choice of another one and the
// Bluetooth downshift.
#include <gtest/gtest.h>

#include "supervisor_fixture.hpp"
#include "tamsu/recording/supervisor.hpp"

namespace tamsu::recording {
namespace {

using namespace supervision;

// The microphone goes for longer than its attempts last. When it is added
// again it is rebuilt once the enumeration lists it, with a fresh budget,
// and the warning that it was lost leaves; added again while whole,
// nothing more happens.
TEST_F(Supervision, TheMicrophoneBackAfterItsAttemptsRanOutIsRebuilt) {
  sources_ = {kMonitor};
  const DeviceEvent added{audio::DeviceAdded{DeviceKey{kMicA.key}, DeviceKind::Mic}};
  at(Ms(1000), DeviceEvent{audio::DeviceRemoved{DeviceKey{kMicA.key}}});
  at(Ms(1100), died(CaptureTrack::Mic));
  at(Ms(6600), died(CaptureTrack::Mic));
  at(Ms(10'000), added);  // not listed yet
  at(Ms(10'400), [this] { sources_.push_back(kMicA); });
  at(Ms(12'000), added);
  const auto notices = run_until(Ms(14'000));
  EXPECT_EQ(notices,
            (std::vector<AudioNotice>{{ReconnectFailed{CaptureTrack::Mic}}, {MicRecovered{}}}));
  EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key}));
  ASSERT_EQ(switch_times_.size(), 1u);
  EXPECT_LE(switch_times_[0], Ms(11'500));
  EXPECT_EQ(logs_.count("supervisor: mic 'alsa_input.a' is back — rebuild succeeded"), 1);
}

// Unplugged and plugged in again while the recording is paused: nothing is
// done while paused, and the microphone is rebuilt on its new node at the
// resume.
TEST_F(Supervision, TheMicrophoneBackDuringAPauseIsRebuiltAtTheResume) {
  const InputSource again{kMicA.key, "a", "Mic A", 15, DeviceKind::Mic, false};
  shared_->paused = true;
  sources_ = {kMicB, kMonitor};
  at(Ms(1000), DeviceEvent{audio::DeviceRemoved{DeviceKey{kMicA.key}}});
  at(Ms(2000), [&] { sources_.push_back(again); });
  at(Ms(2000), DeviceEvent{audio::DeviceAdded{DeviceKey{kMicA.key}, DeviceKind::Mic}});
  at(Ms(4000), [this] { shared_->paused = false; });
  const auto notices = run_until(Ms(7000));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(switches_, std::vector<std::string>{kMicA.key});
  ASSERT_EQ(switch_times_.size(), 1u);
  EXPECT_GE(switch_times_[0], Ms(4000));
  EXPECT_LE(switch_times_[0], Ms(5000));
  EXPECT_EQ(shared_->mic().node_id, again.node_id);
}

TEST_F(Supervision, VolumeSoonAfterAnOwnWriteIsOwnAndLaterIsExternal) {
  struct Case {
    int delay_ms;
    bool external;
  } cases[] = {{1900, false}, {2100, true}};
  for (const Case& c : cases) {
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    announces_ = 0;
    log::Capture logs;
    at(Ms(1000), [this] { shared_->own_volume_writes.append({kMicA.node_id, 0.50f, 1000}); });
    at(Ms(1000 + c.delay_ms), DeviceEvent{audio::VolumeChanged{{kMicA.key}, 0.60f, false}});
    run_until(Ms(5000));
    EXPECT_EQ(announces_, c.external ? 1 : 0) << c.delay_ms;
    EXPECT_EQ(logs.count("supervisor: external volume change on active mic (0.60) — re-baselining"),
              c.external ? 1 : 0);
  }
}

// The mute the user asked for in Tamsu comes back from the mixer as a mute
// event: it is no mute "outside Tamsu"; one on another node, or long after,
// still is.
TEST_F(Supervision, TamsusOwnMuteIsNoMuteOutsideTamsu) {
  struct Case {
    const char* name;
    std::uint32_t written_node;
    int delay_ms;
    bool held;  // the mute still held in Tamsu when its event comes
    bool external;
  } cases[] = {
      {"its own mute", kMicA.node_id, 300, false, false},
      {"held in Tamsu", kMicA.node_id, 4000, true, false},
      {"another node's", kMicB.node_id, 300, false, true},
      {"long after", kMicA.node_id, 2100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    shared_->mic_muted.store(c.held);
    at(Ms(1000), [this, &c] {
      shared_->own_volume_writes.append({c.written_node, 0.0f, 1000, true});
    });
    at(Ms(1000 + c.delay_ms), DeviceEvent{audio::VolumeChanged{{kMicA.key}, 0.60f, true}});
    const auto notices = run_until(Ms(6000));
    EXPECT_EQ(notices.size(), c.external ? 1u : 0u);
  }
}

// A mute made in the mixer while Tamsu's own unmute is still under way is
// read while Tamsu holds its mute, and no later event comes: once the unmute
// is done and its own writes have had their time, the mixer's last word
// stands. When that unmute's own event says unmuted, nothing is told.
TEST_F(Supervision, AMuteOutsideDuringTamsusUnmuteIsToldOnceTheUnmuteIsDone) {
  struct Case {
    const char* name;
    bool unmute_event_after;  // Tamsu's unmute comes back after the mute outside
    std::size_t told;
  } cases[] = {
      {"the mute outside is the last word", false, 1},
      {"Tamsu's unmute is the last word", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    shared_->mic_muted.store(true);
    at(Ms(1000), [this] { shared_->own_volume_writes.append({kMicA.node_id, 0.8f, 1000, false}); });
    at(Ms(1100), DeviceEvent{audio::VolumeChanged{{kMicA.key}, 0.80f, true}});
    at(Ms(1200), [this] { shared_->mic_muted.store(false); });
    if (c.unmute_event_after)
      at(Ms(1300), DeviceEvent{audio::VolumeChanged{{kMicA.key}, 0.80f, false}});
    // Not before the own write's window has passed.
    const std::string told = "supervisor: active mic muted outside Tamsu";
    const int before = logs_.count(told);
    at(Ms(2900), [&] { EXPECT_EQ(logs_.count(told), before); });
    const auto notices = run_until(Ms(6000));
    EXPECT_EQ(notices, std::vector<AudioNotice>(c.told, AudioNotice{MicMutedExternally{}}));
  }
}

TEST_F(Supervision, ExternalVolumeChangesOutsideTheDeadbandReBaselineAndMutesAlwaysTell) {
  const DeviceKey a{kMicA.key};
  at(Ms(1000), DeviceEvent{audio::VolumeChanged{a, 0.50f, false}});  // no baseline yet
  at(Ms(2000), DeviceEvent{audio::VolumeChanged{a, 0.54f, false}});  // within 0.05
  at(Ms(3000), DeviceEvent{audio::VolumeChanged{a, 0.55f, false}});  // 0.05 away
  at(Ms(4000), DeviceEvent{audio::VolumeChanged{a, 0.55f, true}});
  at(Ms(5000), DeviceEvent{audio::VolumeChanged{a, 0.55f, true}});
  at(Ms(6000), DeviceEvent{audio::VolumeChanged{{kMicB.key}, 0.10f, false}});  // not in use
  const auto notices = run_until(Ms(7000));
  EXPECT_EQ(announces_, 2);
  EXPECT_EQ(logs_.count("supervisor: external volume change on active mic (0.54) within deadband "
                        "of baseline (0.50) — ignored"),
            1);
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicMutedExternally{}}, {MicMutedExternally{}}}));
  EXPECT_EQ(logs_.count("supervisor: active mic muted outside Tamsu"), 2);
  EXPECT_EQ(logs_.count("supervisor: VolumeChanged { key: DeviceKey(\"alsa_input.b\"), volume: "
                        "0.1, muted: false }"),
            1);
}

TEST_F(Supervision, MicDyingThreeTimesRebuildsTwiceThenFailsOverInPreferenceOrder) {
  struct Case {
    std::string name;
    std::vector<InputSource> sources;
    std::optional<std::string> previous;
    std::optional<std::string> default_input;
    InputSource expected;
  } cases[] = {
      {"previous mic", {kMonitor, kMicA, kMicC, kMicB}, kMicB.key, kMicC.key, kMicB},
      {"default input", {kMonitor, kMicA, kMicD, kMicC}, std::nullopt, kMicC.key, kMicC},
      {"unlisted previous, default", {kMicA, kMicD, kMicC}, kMicB.key, kMicC.key, kMicC},
      {"first eligible",
       {kMonitor, kExcluded, kMicA, kMicD, kMicB},
       std::nullopt,
       std::nullopt,
       kMicD},
  };
  for (const Case& c : cases) {
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, c.previous, kMicA.node_id};
    sources_ = c.sources;
    default_input_ = c.default_input;
    switches_.clear();
    log::Capture logs;
    for (int second : {1, 2, 3}) at(Ms(second * 1000), died(CaptureTrack::Mic));
    const auto notices = run_until(Ms(5000));

    EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key, kMicA.key, c.expected.key}))
        << c.name;
    EXPECT_EQ(
        notices,
        (std::vector<AudioNotice>{{MicFailedOver{c.expected.description, c.expected.node_id}}}))
        << c.name;
    EXPECT_EQ(shared_->mic(), (CurrentMic{c.expected.key, kMicA.key, c.expected.node_id}))
        << c.name;
    EXPECT_EQ(logs.count("supervisor: mic recovery (TargetGone) attempt 3 succeeded"), 1) << c.name;
  }
}

TEST_F(Supervision, MicWithNoOtherToFailOverToIsRetriedEveryFifteenSeconds) {
  for (bool steady_events : {false, true}) {
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    sources_ = {kMonitor, kExcluded, kMicA};
    switches_.clear();
    switch_times_.clear();
    log::Capture logs;
    for (int second : {1, 2, 3}) at(Ms(second * 1000), died(CaptureTrack::Mic));
    if (steady_events) {
      // Events half a second apart, forever: idle work must still run.
      for (int ms = 3100; ms < 52'000; ms += 500) {
        at(Ms(ms), DeviceEvent{audio::QuietEnded{CaptureTrack::Mic}});
      }
      at(Ms(20'000), died(CaptureTrack::Mic));  // ignored while held
    }
    const auto notices = run_until(Ms(52'000));

    EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicRetrying{}}})) << steady_events;
    EXPECT_EQ(logs.count("supervisor: no physical mic to fail over to — staying on "
                         "'alsa_input.a', retrying every 15s"),
              1);
    ASSERT_EQ(switches_.size(), 6u) << steady_events;  // 3 recoveries, 3 held retries
    EXPECT_EQ(std::count(switches_.begin(), switches_.end(), kMicA.key), 6);
    const Ms held_at = switch_times_[2];
    Ms previous = held_at;
    for (std::size_t i = 3; i < switch_times_.size(); ++i) {
      EXPECT_GE(switch_times_[i] - previous, Ms(15'000)) << steady_events;
      EXPECT_LT(switch_times_[i] - previous, Ms(16'000)) << steady_events;
      previous = switch_times_[i];
    }
    EXPECT_EQ(logs.count("supervisor: held-mic retry rebuild succeeded"), 3);
  }
}

TEST_F(Supervision, SecondSilenceBoutWithinFiveMinutesIsSuppressed) {
  struct Case {
    int gap_s;
    bool allowed;
  } cases[] = {{299, false}, {300, true}};
  for (const Case& c : cases) {
    switches_.clear();
    switch_times_.clear();
    log::Capture logs;
    const int second_start = 1000 + c.gap_s * 1000;
    at(Ms(1000), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
    at(Ms(2200), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});
    at(Ms(second_start), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
    at(Ms(second_start + 3000), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});
    run_until(Ms(second_start + 5000));

    ASSERT_FALSE(switch_times_.empty());
    EXPECT_LT(switch_times_.front(), Ms(2200));  // the first bout recovered
    const bool recovered_again = switch_times_.back() >= Ms(second_start);
    EXPECT_EQ(recovered_again, c.allowed) << c.gap_s;
    EXPECT_EQ(logs.count("supervisor: mic silence recovery suppressed — previous bout too recent"),
              c.allowed ? 0 : 1);
  }
}

TEST_F(Supervision, VanishedMicFailsOverOrReportsTheMicLost) {
  shared_->current_mic.previous_key = kMicB.key;
  at(Ms(1000), DeviceEvent{audio::DeviceRemoved{{kMicA.key}}});
  auto notices = run_until(Ms(2000));
  EXPECT_EQ(switches_, std::vector<std::string>{kMicB.key});
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicFailedOver{"Mic B", 12}}}));
  EXPECT_EQ(logs_.count("supervisor: active mic 'alsa_input.a' vanished — failed over to 'Mic B'"),
            1);

  // B unplugged with nothing else left.
  sources_ = {kMonitor};
  at(Ms(1000), DeviceEvent{audio::DeviceRemoved{{kMicB.key}}});
  notices = run_until(Ms(2000));
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{ReconnectFailed{CaptureTrack::Mic}}}));
}

// Each warning on screen has its end: the mute made outside Tamsu ends with
// the unmute, the given-up reconnect once the signal is back.
TEST_F(Supervision, WarningsEndWithTheirCause) {
  const DeviceKey a{kMicA.key};
  at(Ms(1000), DeviceEvent{audio::VolumeChanged{a, 0.50f, true}});
  at(Ms(2000), DeviceEvent{audio::VolumeChanged{a, 0.50f, false}});
  at(Ms(3000), DeviceEvent{audio::VolumeChanged{a, 0.80f, false}});  // no mute to end
  auto notices = run_until(Ms(4000));
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicMutedExternally{}}, {MicUnmuted{}}}));

  sources_ = {kMonitor};
  at(Ms(1000), DeviceEvent{audio::DeviceRemoved{{kMicA.key}}});
  at(Ms(2000), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
  at(Ms(2500), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});
  at(Ms(3000), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});  // told once
  notices = run_until(Ms(4000));
  EXPECT_EQ(notices,
            (std::vector<AudioNotice>{{ReconnectFailed{CaptureTrack::Mic}}, {MicRecovered{}}}));
}

// A muted microphone, or one whose volume was set to zero outside Tamsu, is
// silent because the user wants it so: it is neither rebuilt nor replaced
// by another microphone, which would record the user through a microphone
// they did not silence. Still silent once its sound is given back, it is
// recovered as any silent microphone.
TEST_F(Supervision, AMutedMicrophonesSilenceIsNoFaultToRecover) {
  const DeviceKey a{kMicA.key};
  const DeviceEvent muted{audio::VolumeChanged{a, 0.5f, true}};
  const DeviceEvent zero{audio::VolumeChanged{a, 0.0f, false}};
  const DeviceEvent back{audio::VolumeChanged{a, 0.5f, false}};
  const AudioNotice failed_over{MicFailedOver{"Mic B", 12}};
  struct Case {
    const char* name;
    bool muted_in_tamsu;
    std::optional<DeviceEvent> silenced;    // at 0.5 s, before the silence
    std::optional<DeviceEvent> given_back;  // at 20 s, the silence going on
    std::vector<AudioNotice> notices;
  } cases[] = {
      {"muted in Tamsu", true, std::nullopt, std::nullopt, {}},
      {"muted outside", false, muted, std::nullopt, {{MicMutedExternally{}}}},
      {"unmuted, still silent",
       false,
       muted,
       back,
       {{MicMutedExternally{}}, {MicUnmuted{}}, failed_over}},
      {"volume set to zero outside", false, zero, std::nullopt, {}},
      {"volume raised from zero, still silent", false, zero, back, {failed_over}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = std::make_shared<SupervisorShared>();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    shared_->mic_muted.store(c.muted_in_tamsu);
    switches_.clear();
    switch_times_.clear();
    if (c.silenced) at(Ms(500), *c.silenced);
    at(Ms(11'000), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
    if (c.given_back) {
      at(Ms(20'000), *c.given_back);
      at(Ms(25'800), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});  // Mic B is heard
    }
    const auto notices = run_until(Ms(30'000));
    EXPECT_EQ(notices, c.notices);
    if (c.given_back) {
      ASSERT_EQ(switches_.size(), 3u);  // twice the same, then another
      EXPECT_GT(switch_times_.front(), Ms(20'000));
      EXPECT_EQ(switches_.back(), kMicB.key);
    } else {
      EXPECT_TRUE(switches_.empty());
    }
  }
}

// The user picks another microphone after the recording spent its
// attempts, while it holds on to a microphone it could not replace, or
// after the one in use was muted outside Tamsu: the chosen one starts
// afresh. Its first death is recovered, the held microphone's retries do
// not go on rebuilding it nor its warning stay, and its silence is no mute
// of the user's.
TEST_F(Supervision, AMicrophoneTheUserPicksStartsWithAFreshBudget) {
  const auto pick = [this](const InputSource& source) {
    return [this, source] {
      std::lock_guard lock(shared_->current_mic_mutex);
      shared_->current_mic = CurrentMic{source.key, shared_->current_mic.key, source.node_id};
    };
  };
  // A dies twice and B, failed over to, twice more: the budget is spent.
  sources_ = {kMicA, kMicB, kMicC, kMonitor};
  for (int second : {1, 2, 3, 4}) at(Ms(second * 1000), died(CaptureTrack::Mic));
  at(Ms(6000), pick(kMicC));
  at(Ms(8000), died(CaptureTrack::Mic));
  (void)run_until(Ms(10'000));
  EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key, kMicA.key, kMicB.key, kMicC.key}));

  // A is held with nothing to fail over to; the user picks C.
  shared_ = std::make_shared<SupervisorShared>();
  shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
  sources_ = {kMicA, kMonitor};
  switches_.clear();
  for (int second : {1, 2, 3}) at(Ms(second * 1000), died(CaptureTrack::Mic));
  at(Ms(5000), [this] { sources_ = {kMicA, kMicC, kMonitor}; });
  at(Ms(5000), pick(kMicC));
  const auto notices = run_until(Ms(40'000));
  EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key, kMicA.key, kMicA.key}));
  // The held microphone's warning leaves with it.
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicRetrying{}}, {MicRecovered{}}}));

  // A was muted outside Tamsu; the user picks C, which falls silent.
  shared_ = std::make_shared<SupervisorShared>();
  shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
  sources_ = {kMicA, kMicC, kMonitor};
  switches_.clear();
  at(Ms(500), DeviceEvent{audio::VolumeChanged{{kMicA.key}, 0.5f, true}});
  at(Ms(5000), pick(kMicC));
  at(Ms(11'000), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
  (void)run_until(Ms(16'000));
  ASSERT_FALSE(switches_.empty());
  EXPECT_EQ(switches_.front(), kMicC.key);
}

TEST_F(Supervision, BluetoothMicIsDownshiftedBeforeItIsRebuilt) {
  shared_->current_mic = CurrentMic{"bluez_input.00_1B_66_AA.0", std::nullopt, 30};
  sources_ = {
      InputSource{"bluez_input.00_1B_66_AA.0", "bt", "Headset", 30, DeviceKind::Mic, false}};
  at(Ms(1000), died(CaptureTrack::Mic));
  std::vector<std::string> downshifted;
  Ms downshifted_at{0};
  const auto notices = run_until(Ms(3000), [&](SupervisorContext& context) {
    context.callbacks.downshift_bt_mic_codec =
        [&](const std::string& key) -> std::expected<bool, audio::AudioError> {
      downshifted.push_back(key);
      downshifted_at = std::chrono::duration_cast<Ms>(clock_.monotonic_now() - start_);
      return true;
    };
    context.callbacks.bluez_device_stem = [](const std::string&) {
      return std::optional<std::string>("00_1B_66_AA");
    };
  });
  EXPECT_EQ(downshifted, std::vector<std::string>{"bluez_input.00_1B_66_AA.0"});
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{CodecDownshifted{"00_1B_66_AA"}}}));
  EXPECT_EQ(switches_.size(), 1u);
  // 500 ms after the death the headset is downshifted, and rebuilt 250 ms
  // after that.
  EXPECT_EQ(downshifted_at, Ms(1500));
  EXPECT_EQ(switch_times_, std::vector<Ms>{Ms(1750)});
  std::chrono::nanoseconds slept{0};
  for (const auto pause : sleeper_.requested()) slept += pause;
  EXPECT_EQ(slept, 750ms);
}

// The downshift's profile switch takes the headset's node away and puts a
// new one under the same name; the headset is rebuilt on the new node, and
// the removal, read after that, is the switch's own: no other microphone
// takes over.
TEST_F(Supervision, ADownshiftedHeadsetStaysTheMicrophoneThroughItsProfileSwitch) {
  const std::string headset = "bluez_input.00_1B_66_AA.0";
  const InputSource before{headset, "bt", "Headset", 30, DeviceKind::Mic, false};
  const InputSource after{headset, "bt", "Headset", 31, DeviceKind::Mic, false};
  shared_->current_mic = CurrentMic{headset, std::nullopt, before.node_id};
  sources_ = {before, kMicB, kMonitor};
  at(Ms(1000), died(CaptureTrack::Mic));
  // Made during the recovery's pauses, read after them.
  at(Ms(1100), DeviceEvent{audio::DeviceRemoved{DeviceKey{headset}}});
  at(Ms(1150), DeviceEvent{audio::DeviceAdded{DeviceKey{headset}, DeviceKind::Mic}});
  const auto notices = run_until(Ms(3000), [&](SupervisorContext& context) {
    context.callbacks.downshift_bt_mic_codec =
        [this, after](const std::string&) -> std::expected<bool, audio::AudioError> {
      sources_ = {kMicB, kMonitor, after};
      return true;
    };
  });
  EXPECT_EQ(shared_->mic(), (CurrentMic{headset, std::nullopt, after.node_id}));
  EXPECT_FALSE(switches_.empty());
  EXPECT_TRUE(std::all_of(switches_.begin(), switches_.end(),
                          [&](const std::string& key) { return key == headset; }));
  EXPECT_TRUE(notices.empty());
}

// A headset's new node can take longer to be listed than the recovery's
// pause after the downshift: the old one is gone at once, or still listed
// when the recovery rebuilds on it and gone right after. Either way the
// headset is waited for and rebuilt when it is added again, not replaced by
// another microphone; one that does not come back within 5 s is lost as
// any microphone that goes.
TEST_F(Supervision, AHeadsetSlowToComeBackFromItsProfileSwitchIsWaitedFor) {
  const std::string headset = "bluez_input.00_1B_66_AA.0";
  const InputSource before{headset, "bt", "Headset", 30, DeviceKind::Mic, false};
  const InputSource after{headset, "bt", "Headset", 31, DeviceKind::Mic, false};
  struct Case {
    const char* name;
    bool old_node_listed;  // still listed when the recovery looks
    bool comes_back;
  } cases[] = {{"old node gone", false, true},
               {"old node still listed", true, true},
               {"never back", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switches_.clear();
    shared_->current_mic = CurrentMic{headset, std::nullopt, before.node_id};
    sources_ = {before, kMicB, kMonitor};
    at(Ms(1000), died(CaptureTrack::Mic));
    at(Ms(1100), [this] { sources_ = {kMicB, kMonitor}; });
    at(Ms(1100), DeviceEvent{audio::DeviceRemoved{DeviceKey{headset}}});
    if (c.comes_back) {
      at(Ms(3000), [this, after] { sources_.push_back(after); });
      at(Ms(3000), DeviceEvent{audio::DeviceAdded{DeviceKey{headset}, DeviceKind::Mic}});
    }
    const auto notices = run_until(Ms(9000), [&](SupervisorContext& context) {
      context.callbacks.downshift_bt_mic_codec =
          [this, &c](const std::string&) -> std::expected<bool, audio::AudioError> {
        if (!c.old_node_listed) sources_ = {kMicB, kMonitor};
        return true;
      };
    });
    if (c.comes_back) {
      EXPECT_EQ(shared_->mic(), (CurrentMic{headset, std::nullopt, after.node_id}));
      EXPECT_TRUE(std::all_of(switches_.begin(), switches_.end(),
                              [&](const std::string& key) { return key == headset; }));
      EXPECT_TRUE(notices.empty());
    } else {
      EXPECT_EQ(shared_->mic().key, kMicB.key);
      EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicFailedOver{"Mic B", 12}}}));
      ASSERT_FALSE(switch_times_.empty());
      EXPECT_GE(switch_times_.back(), Ms(6500));
    }
    switch_times_.clear();
  }
}

}  // namespace
}  // namespace tamsu::recording
