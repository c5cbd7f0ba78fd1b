#include "tamsu/recording/supervisor.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "supervisor_fixture.hpp"
#include "supervisor_thread.hpp"

namespace tamsu::recording {
namespace {

using namespace supervision;

TEST_F(Supervision, SystemStreamGetsThreeRestartsThenStaysRefusedUntilThirtyQuietSeconds) {
  for (int second : {1, 2, 3, 4, 24}) at(Ms(second * 1000), died(CaptureTrack::System));
  at(Ms(55'000), died(CaptureTrack::System));  // 31 s after the last request
  const auto notices = run_until(Ms(60'000));

  EXPECT_EQ(notices, (std::vector<AudioNotice>{{ReconnectFailed{CaptureTrack::System}}}));
  EXPECT_EQ(reopens_, 4);
  for (int attempt : {1, 2, 3}) {
    EXPECT_EQ(
        logs_.count(fmt::format(
            "supervisor: System died (TargetGone) — reconnect attempt {} succeeded", attempt)),
        attempt == 1 ? 2 : 1);
  }
  EXPECT_EQ(logs_.count("supervisor: System recovery budget exhausted (TargetGone)"), 1);
  int errors = 0;
  for (const auto& record : logs_.records()) errors += record.level == log::Level::Error;
  EXPECT_EQ(errors, 1);
}

// The output the system track records goes: its stream dies and the
// restarts fail until the budget is spent. When a device of its name is
// added again the stream is rebuilt at once, with a fresh budget, and the
// warning that it was given up leaves; a device of another name, or the
// same one added while the track is whole, is only noted.
TEST_F(Supervision, TheSystemSourceBackAfterItsRestartsRanOutIsReopened) {
  const auto added = [](std::string key) {
    return DeviceEvent{audio::DeviceAdded{DeviceKey{std::move(key)}, DeviceKind::Monitor}};
  };
  at(Ms(500), added(kMonitor.key));  // whole: nothing to rebuild
  at(Ms(900), DeviceEvent{audio::DeviceRemoved{DeviceKey{kMonitor.key}}});
  for (int death = 0; death < 4; ++death) at(Ms(1000 + death * 600), died(CaptureTrack::System));
  at(Ms(5000), added("alsa_output.other.monitor"));
  at(Ms(6000), added(kMonitor.key));
  at(Ms(7000), added(kMonitor.key));  // rebuilt already
  at(Ms(8000), died(CaptureTrack::System));
  const auto notices = run_until(
      Ms(10'000), [](SupervisorContext& context) { context.system_source_key = kMonitor.key; });
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{ReconnectFailed{CaptureTrack::System}},
                                               {SystemAudioRecovered{}}}));
  // Three restarts, the one for its return, and the first of a new budget.
  EXPECT_EQ(reopens_, 5);
  EXPECT_EQ(
      logs_.count("supervisor: system source 'alsa_output.x.monitor' is back — reopen succeeded"),
      1);
  EXPECT_EQ(logs_.count("supervisor: System died (TargetGone) — reconnect attempt 1 succeeded"), 2);
}

// Capture could not build a stream again (the sound server not answering
// yet after a restart): that attempt failed, and is logged so; the next one
// follows 500 ms later while the budget lasts, and only a rebuild that
// worked counts as a reconnect. Out of attempts, the user is told once;
// the device back then is rebuilt and the warning leaves.
TEST_F(Supervision, ARebuildCaptureCouldNotMakeIsAFailedAttemptAndTheNextFollows) {
  struct Case {
    CaptureTrack track;
    int failing;
    std::vector<AudioNotice> notices;
    int rebuilds;
  };
  const auto added = DeviceEvent{audio::DeviceAdded{DeviceKey{kMonitor.key}, DeviceKind::Monitor}};
  for (const Case& c : {Case{CaptureTrack::System, 2, {}, 3},
                        Case{CaptureTrack::System,
                             4,
                             {{ReconnectFailed{CaptureTrack::System}}, {SystemAudioRecovered{}}},
                             5},
                        // The third attempt looks for another microphone.
                        Case{CaptureTrack::Mic, 2, {{MicFailedOver{"Mic B", 12}}}, 3}}) {
    SCOPED_TRACE(c.failing);
    reopens_ = 0;
    switches_.clear();
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    log::Capture logs;
    failing_rebuilds_ = c.failing;
    at(Ms(1000), died(c.track));
    if (c.failing > 2) at(Ms(5000), added);
    const auto notices = run_until(
        Ms(8000), [](SupervisorContext& context) { context.system_source_key = kMonitor.key; });
    EXPECT_EQ(notices, c.notices);
    const int rebuilds =
        c.track == CaptureTrack::System ? reopens_ : static_cast<int>(switches_.size());
    EXPECT_EQ(rebuilds, c.rebuilds);
    EXPECT_EQ(failing_rebuilds_, 0);
    if (c.track == CaptureTrack::System && c.failing == 2) {
      for (int attempt : {1, 2, 3}) {
        EXPECT_EQ(
            logs.count(fmt::format("supervisor: System died (TargetGone) — reconnect attempt {} {}",
                                   attempt, attempt == 3 ? "succeeded" : "failed")),
            1);
      }
    }
    if (c.track == CaptureTrack::Mic) {
      EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key, kMicA.key, kMicB.key}));
      EXPECT_EQ(logs.count("supervisor: mic recovery (TargetGone) attempt 1 failed"), 1);
      EXPECT_EQ(logs.count("supervisor: held mic recovered — signal is back"), 0);
    }
  }
}

// The capture sink goes with a sound server that restarts, and the system
// stream dies with it: after such a death the idle work has the sink made
// again, once a second until the server answers, and no more once it is in
// place; without a death it is never looked at.
TEST_F(Supervision, AfterTheSystemStreamDiedTheCaptureSinkIsCheckedUntilItIsInPlace) {
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies);
    std::vector<Ms> checks;
    if (dies) at(Ms(1000), died(CaptureTrack::System));
    (void)run_until(Ms(10'000), [&](SupervisorContext& context) {
      context.callbacks.restore_capture_sink = [&] {
        checks.push_back(std::chrono::duration_cast<Ms>(clock_.monotonic_now() - start_));
        return checks.size() == 3;  // the server answers at the third
      };
    });
    ASSERT_EQ(checks.size(), dies ? 3U : 0U);
    for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_GE(checks[i] - checks[i - 1], Ms(1000));
  }
}

TEST_F(Supervision, WallClockJumpOfFiveSecondsOverAnIdleWaitIsAWake) {
  struct Case {
    std::chrono::seconds jump;
    bool woke;
  } cases[] = {{5s, true}, {4s, false}};
  for (const Case& c : cases) {
    reopens_ = 0;
    switches_.clear();
    log::Capture logs;
    at(Ms(2500), [this, jump = c.jump] { clock_.set_wall(clock_.wall_now() + jump); });
    run_until(Ms(4000));
    EXPECT_EQ(logs.count("supervisor: SystemWoke { gap: 5s }"), c.woke ? 1 : 0) << c.jump.count();
    EXPECT_EQ(logs.count("supervisor: system woke after a 5s gap — restarting streams"),
              c.woke ? 1 : 0);
    EXPECT_EQ(logs.count_containing("SystemWoke"), c.woke ? 1 : 0);
    // Both streams are rebuilt after a wake: the same microphone and the
    // system output.
    EXPECT_EQ(reopens_, c.woke ? 1 : 0);
    EXPECT_EQ(switches_, c.woke ? std::vector<std::string>{kMicA.key} : std::vector<std::string>{});
    EXPECT_EQ(logs.count("supervisor: post-wake system reopen ok"), c.woke ? 1 : 0);
  }
}

// A sleep pauses the recording and the wake resumes it, which the
// supervisor may see only after it saw the wake: both streams are
// restarted once, on the resume, whichever of the two comes first.
TEST_F(Supervision, AWakeSeenWhilePausedRestartsTheStreamsOnTheResume) {
  for (const Ms resumed_at : {Ms(2600), Ms(4200)}) {
    SCOPED_TRACE(resumed_at.count());
    reopens_ = 0;
    switches_.clear();
    shared_->paused = true;
    at(Ms(2500), [this] { clock_.set_wall(clock_.wall_now() + 60s); });
    at(resumed_at, [this] { shared_->paused = false; });
    run_until(Ms(7000));
    EXPECT_EQ(reopens_, 1);
    EXPECT_EQ(switches_, std::vector<std::string>{kMicA.key});
    ASSERT_EQ(switch_times_.size(), 1u);
    EXPECT_GE(switch_times_.back(), resumed_at);
    switch_times_.clear();
  }
}

// A track whose reconnect was given up is told to the user with the advice
// to pause and resume the recording: the resume tries it again, with a
// fresh budget, and the warning leaves once it is rebuilt on its device.
TEST_F(Supervision, AReconnectGivenUpIsTriedAgainWhenTheRecordingResumes) {
  // The mic fails over to B on its third death; B dies at once.
  for (int death = 0; death < 4; ++death) at(Ms(1000 + death * 1000), died(CaptureTrack::Mic));
  for (int death = 0; death < 4; ++death) at(Ms(5000 + death * 600), died(CaptureTrack::System));
  at(Ms(8000), [this] { shared_->paused = true; });
  at(Ms(10'000), [this] { shared_->paused = false; });
  const auto notices = run_until(
      Ms(12'000), [](SupervisorContext& context) { context.system_source_key = kMonitor.key; });
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicFailedOver{"Mic B", 12}},
                                               {ReconnectFailed{CaptureTrack::Mic}},
                                               {ReconnectFailed{CaptureTrack::System}},
                                               {MicRecovered{}},
                                               {SystemAudioRecovered{}}}));
  EXPECT_EQ(switches_, (std::vector<std::string>{kMicA.key, kMicA.key, kMicB.key, kMicB.key}));
  ASSERT_EQ(switch_times_.size(), 4u);
  EXPECT_GE(switch_times_.back(), Ms(10'000));
  EXPECT_EQ(reopens_, 4);
}

// While paused the losses only update the device map; a microphone still
// gone at the resume is then replaced as a recording replaces it at once.
TEST_F(Supervision, WhilePausedMicLossesOnlyUpdateTheDeviceMap) {
  shared_->paused = true;
  at(Ms(500), [this] { sources_ = {kMicB, kMonitor}; });
  at(Ms(1000), died(CaptureTrack::Mic));
  at(Ms(1500), died(CaptureTrack::System));
  at(Ms(2000), DeviceEvent{audio::DeviceRemoved{{kMicA.key}}});
  at(Ms(2500), [this] { shared_->paused = false; });
  const auto notices = run_until(Ms(8000));
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{MicFailedOver{"Mic B", 12}}}));
  EXPECT_EQ(switches_, std::vector<std::string>{kMicB.key});
  ASSERT_EQ(switch_times_.size(), 1u);
  EXPECT_GE(switch_times_[0], Ms(2500));
  EXPECT_EQ(reopens_, 0);
  EXPECT_FALSE(shared_->known_devices.contains(kMicA.key));
}

TEST_F(Supervision, DefaultOutputDecidesTheEchoCancellerUnlessForced) {
  const DeviceEvent headphones{
      audio::DefaultOutputChanged{DeviceKey{"hp"}, audio::OutputClass::Headphone}};
  const DeviceEvent speakers{
      audio::DefaultOutputChanged{DeviceKey{"sp"}, audio::OutputClass::Speaker}};
  shared_->live_aec_engaged = true;
  at(Ms(1000), headphones);
  at(Ms(1200), headphones);
  at(Ms(3000), speakers);
  run_until(Ms(5000));
  EXPECT_TRUE(shared_->live_aec_engaged);
  EXPECT_TRUE(shared_->speakers_routed);
  EXPECT_EQ(logs_.count("supervisor: live AEC disengaged (default output now Headphone)"), 1);
  EXPECT_EQ(logs_.count("supervisor: live AEC engaged (default output now Speaker)"), 1);
  EXPECT_EQ(reroutes_, 3);  // one per idle tick that had a change pending

  aec_forced_ = true;
  shared_ = std::make_shared<SupervisorShared>();
  reroutes_ = 0;
  at(Ms(1000), speakers);
  run_until(Ms(3000));
  EXPECT_FALSE(shared_->live_aec_engaged);
  EXPECT_FALSE(shared_->speakers_routed);
  EXPECT_EQ(reroutes_, 1);
}

TEST_F(Supervision, DeadAirAndQuietTellTheUserAndNewStreamsAreRouted) {
  shared_->voice_processed = false;
  at(Ms(1000), DeviceEvent{audio::QuietStarted{CaptureTrack::Mic}});
  at(Ms(1100), DeviceEvent{audio::QuietStarted{CaptureTrack::System}});
  at(Ms(2000), DeviceEvent{audio::DeadAirStarted{CaptureTrack::Mic}});
  at(Ms(2100), DeviceEvent{audio::SilenceStarted{CaptureTrack::Mic}});
  at(Ms(2200), DeviceEvent{audio::DeadAirEnded{CaptureTrack::Mic}});  // still silent: bout goes on
  at(Ms(2300), DeviceEvent{audio::SilenceEnded{CaptureTrack::Mic}});
  at(Ms(2400), DeviceEvent{audio::SinkInputAdded{77}});
  const auto notices = run_until(Ms(4000));
  EXPECT_EQ(notices,
            (std::vector<AudioNotice>{{MicVeryQuiet{}}, {MicDeadAir{}}, {MicRecovered{}}}));
  EXPECT_EQ(logs_.count("supervisor: held mic recovered — signal is back"), 1);
  EXPECT_EQ(routed_, std::vector<std::uint32_t>{77});
}

// The writer counts what overflowed a ring; the user hears of each track's
// episode once, and again only after a minute.
TEST_F(Supervision, ATrackFallingBehindIsNoticedOnceAMinute) {
  auto mic = std::make_shared<audio::TrackCounters>();
  auto system = std::make_shared<audio::TrackCounters>();
  at(2s, [&] { mic->overflow_samples += 48000; });
  at(4s, [&] { mic->overflow_samples += 320; });      // the same episode draining on
  at(10s, [&] { system->overflow_samples += 640; });  // the other track's own
  at(70s, [&] { mic->overflow_samples += 320; });     // a minute on: a new episode
  const auto notices = run_until(90s, [&](SupervisorContext& context) {
    context.mic_counters = mic;
    context.system_counters = system;
  });
  // Each says how much audio went since the last: 48,000 samples are three
  // seconds; the minute's 320 held back come with the next episode's.
  EXPECT_EQ(notices, (std::vector<AudioNotice>{{CaptureFellBehind{CaptureTrack::Mic, 3000}},
                                               {CaptureFellBehind{CaptureTrack::System, 40}},
                                               {CaptureFellBehind{CaptureTrack::Mic, 40}}}));
}

// A full disk refuses both tracks' frames: the user hears of it once, with
// the first track that failed, and once more when every track is written
// again, not when only one is.
TEST_F(Supervision, FilesThatCannotBeWrittenAreToldOnceAndTheirRecoveryOnce) {
  auto mic = std::make_shared<audio::TrackCounters>();
  auto system = std::make_shared<audio::TrackCounters>();
  const audio::AudioError full = audio::AudioError::io(syncsafe::IoError::from_errno(ENOSPC));
  at(2s, [&] { mic->note_write("/s/chunks/0001/mic.wav", &full); });
  at(3s, [&] { system->note_write("/s/chunks/0001/system.wav", &full); });
  at(4s, [&] { mic->note_write("/s/chunks/0001/mic.wav", &full); });
  at(6s, [&] { mic->note_write("/s/chunks/0001/mic.wav", nullptr); });
  at(9s, [&] { system->note_write("/s/chunks/0001/system.wav", nullptr); });
  const auto notices = run_until(12s, [&](SupervisorContext& context) {
    context.mic_counters = mic;
    context.system_counters = system;
    context.session_dir = "/s";
  });
  ASSERT_EQ(notices.size(), 2U);
  const auto* failed = std::get_if<CaptureWriteFailed>(&notices[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->track, CaptureTrack::Mic);
  EXPECT_EQ(failed->reason, "disk-full");
  EXPECT_EQ(failed->folder, "/s");
  EXPECT_TRUE(std::holds_alternative<CaptureWriteResumed>(notices[1].value));
}

// The recording's stop waits for this thread: it ends within a slice of
// its wait after its stop flag, wherever the flag finds it, early in a wait
// or in the slice after which a round of idle work is due; that round is
// left undone (here it would read the device list a device's addition asked
// for, which asks the sound server). The time is fake: the span measured is
// the thread's own waiting, not the machine's scheduling of two threads.
TEST_F(Supervision, EndsWithinASliceOfItsStopAndLeavesIdleWorkUndone) {
  const auto added = DeviceEvent{audio::DeviceAdded{DeviceKey{"alsa_input.new"}, DeviceKind::Mic}};
  for (const int stop_ms : {150, 220, 290, 360, 430, 990, 1000}) {
    SCOPED_TRACE(stop_ms);
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<Instant> stopped_at;
    int readings_after_stop = 0;
    at(Ms(100), added);
    at(Ms(stop_ms), [&] {
      stop->store(true);
      stopped_at = clock_.monotonic_now();
    });
    (void)run_until(Ms(10'000), [&](SupervisorContext& context) {
      stop = context.stop;
      context.callbacks.list_sources = [&] {
        if (stopped_at) ++readings_after_stop;
        return sources_;
      };
    });
    ASSERT_TRUE(stopped_at);
    EXPECT_LE(clock_.monotonic_now() - *stopped_at, detail::kStopCheck);
    EXPECT_EQ(readings_after_stop, 0);
  }
}

// Sleeps for real, and tells when the first sleep began: the recovery's
// pause before its action.
class WatchedSleeper final : public common::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    began_.store(true);
    common::real_sleeper().sleep_for(duration);
  }
  bool wait_until_asleep(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!began_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(Ms(1));
    }
    return true;
  }

 private:
  std::atomic<bool> began_{false};
};

// A stop that comes while a recovery waits for the device to settle ends
// the thread at once: the recording is ending, and nothing is rebuilt for
// it. The stop comes as the pause begins, so a stop that waited for the
// pause would take all of it; one that sees the flag at
// its next slice takes a slice, and the bound of half the pause leaves a
// loaded machine's scheduling room without letting the pause pass.
TEST(SupervisorThread, AStopDuringARecoveryEndsItAtOnce) {
  for (const CaptureTrack track : {CaptureTrack::Mic, CaptureTrack::System}) {
    SCOPED_TRACE(audio::capture_track_name(track));
    auto [events_tx, events_rx] = runtime::unbounded_channel<DeviceEvent>();
    auto [notice_tx, notice_rx] = runtime::unbounded_channel<AudioNotice>();
    std::atomic<int> actions{0};
    WatchedSleeper sleeper;
    SupervisorContext context;
    context.events = channel_event_source(std::move(events_rx));
    context.shared = std::make_shared<SupervisorShared>();
    context.sleeper = &sleeper;
    context.shared->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    context.callbacks.list_sources = [] { return std::vector<InputSource>{kMicA}; };
    context.callbacks.switch_mic = [&](const InputSource&) { return ++actions, true; };
    context.callbacks.reopen_system = [&] { return ++actions, true; };
    SupervisorHandle handle =
        spawn_supervisor(std::move(context), std::move(notice_tx), std::move(notice_rx));
    ASSERT_TRUE(events_tx.try_send(died(track)));
    ASSERT_TRUE(sleeper.wait_until_asleep(Ms(10'000)));
    const auto stopping = std::chrono::steady_clock::now();
    handle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, detail::kRecoveryPause / 2);
    EXPECT_EQ(actions.load(), 0);
  }
}

TEST(SupervisorThread, StopsWhenAskedAndWhenEveryEventSenderIsGone) {
  auto [event_tx, event_rx] = runtime::unbounded_channel<DeviceEvent>();
  auto [notice_tx, notice_rx] = runtime::unbounded_channel<AudioNotice>();
  SupervisorContext context;
  context.events = channel_event_source(std::move(event_rx));
  context.shared = std::make_shared<SupervisorShared>();
  context.shared->current_mic.key = "mic";
  SupervisorHandle handle = spawn_supervisor(std::move(context), notice_tx, std::move(notice_rx));
  ASSERT_TRUE(handle.running());
  ASSERT_TRUE(event_tx.try_send(DeviceEvent{audio::DeviceRemoved{{"mic"}}}));
  // The vanished microphone with nothing to take over is reported.
  auto notice = handle.notices().recv_timeout(10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (AudioNotice{ReconnectFailed{CaptureTrack::Mic}}));
  handle.stop();
  EXPECT_FALSE(handle.running());

  auto [tx2, rx2] = runtime::unbounded_channel<DeviceEvent>();
  auto [ntx2, nrx2] = runtime::unbounded_channel<AudioNotice>();
  SupervisorContext second;
  second.events = channel_event_source(std::move(rx2));
  second.shared = std::make_shared<SupervisorShared>();
  SupervisorHandle other = spawn_supervisor(std::move(second), ntx2, std::move(nrx2));
  tx2.reset();
  // With no sender left the thread ends by itself; its notice sender goes
  // with it.
  ntx2.reset();
  auto closed = other.notices().recv_timeout(10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, runtime::ErrorKind::closed);
}

TEST(OwnVolumeWrites, TheListKeepsTwoSecondsOfWrites) {
  OwnVolumeWrites writes;
  writes.append({1, 0.5f, 1000});
  writes.append({1, 0.6f, 2500});
  writes.append({1, 0.7f, 3001});
  const auto kept = writes.snapshot();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().at_ms, 2500u);
  EXPECT_TRUE(is_own_volume_write(kept, 1, 4500, 0.55f));
  EXPECT_FALSE(is_own_volume_write(kept, 2, 4500, 0.6f));   // another node
  EXPECT_FALSE(is_own_volume_write(kept, 1, 5100, 0.7f));   // too old
  EXPECT_FALSE(is_own_volume_write(kept, 1, 3100, 0.88f));  // too far from any
  // A mute undone by Tamsu's own unmute since is not Tamsu's any more.
  writes.append({1, 0.0f, 3200, true});
  EXPECT_TRUE(is_own_volume_write(writes.snapshot(), 1, 3300, 0.7f, true));
  writes.append({1, 0.7f, 3400, false});
  EXPECT_FALSE(is_own_volume_write(writes.snapshot(), 1, 3500, 0.7f, true));
  EXPECT_TRUE(is_own_volume_write(writes.snapshot(), 1, 3500, 0.7f, false));
}

}  // namespace
}  // namespace tamsu::recording
