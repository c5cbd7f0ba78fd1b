#include "tamsu/app/recording/recording_devices.hpp"

#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/live/live_pipeline.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

constexpr std::uint32_t kDeskMic = 41;
constexpr std::uint32_t kUsbMic = 52;
constexpr std::uint32_t kHeadsetOne = 61;
constexpr std::uint32_t kHeadsetTwo = 62;
constexpr std::uint32_t kSpeakersMonitor = 70;
constexpr std::string_view kCardOne = "bluez_card.AA_BB_CC_DD_EE_01";
constexpr std::string_view kCardTwo = "bluez_card.AA_BB_CC_DD_EE_02";

audio::AudioSource input(std::uint32_t id, std::string name, std::string description) {
  audio::AudioSource source;
  source.id = id;
  source.key = name;
  source.node_name = std::move(name);
  source.description = std::move(description);
  return source;
}

audio::AudioSource monitor(std::uint32_t id, std::string name, std::string description) {
  audio::AudioSource source = input(id, std::move(name), std::move(description));
  source.kind = audio::DeviceKind::Monitor;
  return source;
}

std::string headset_card(std::string_view name) {
  return fmt::format(
      "Card #7\n\tName: {}\n\tProfiles:\n"
      "\t\ta2dp-sink: High Fidelity Playback (A2DP Sink) (sinks: 1, sources: 0, priority: 16, "
      "available: yes)\n"
      "\t\theadset-head-unit-cvsd: Headset Head Unit (HSP/HFP, codec CVSD) (sinks: 1, sources: "
      "1, priority: 1, available: yes)\n"
      "\t\theadset-head-unit: Headset Head Unit (HSP/HFP) (sinks: 1, sources: 1, priority: 1, "
      "available: yes)\n"
      "\tActive Profile: a2dp-sink\n",
      name);
}

// Two headsets on their playback profile; a profile switch exposes the
// headset's input as a new node.
struct FakeBluetooth final : audio::BtProfilePort {
  std::expected<std::string, audio::AudioError> list_cards_text() override {
    const std::lock_guard lock(mutex);
    ++listings;
    return headset_card(kCardOne) + headset_card(kCardTwo);
  }
  std::expected<void, audio::AudioError> set_card_profile(std::string_view card,
                                                          std::string_view profile) override {
    const std::lock_guard lock(mutex);
    switches.emplace_back(card, profile);
    return {};
  }
  std::expected<std::vector<audio::AudioSource>, audio::AudioError> snapshot() override {
    return std::vector<audio::AudioSource>{
        input(161, "bluez_input.AA_BB_CC_DD_EE_01.0", "Headset One"),
        input(162, "bluez_input.AA_BB_CC_DD_EE_02.0", "Headset Two")};
  }
  void wait(std::chrono::milliseconds) override {}

  std::mutex mutex;
  int listings = 0;
  std::vector<std::pair<std::string, std::string>> switches;
};

// The microphone nodes' volume and mute flag as the sound server keeps them.
// A held server keeps each mute waiting until it is let go, as a `wpctl`
// that does not answer for seconds; with `volumes_held`, each volume set
// instead; with `put_backs_held`, each put-back of the auto-gain (a call of
// its own) once it has set the volume, before it answers.
struct SoundServer {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint32_t, float> volume;
  std::map<std::uint32_t, bool> muted;
  bool refuses = false;
  bool held = false;
  bool volumes_held = false;
  bool put_backs_held = false;
  int waiting = 0;
};

class MicDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_.install(shell_);
    rec_.adjust = [this](recording::RecorderConfig& c) {
      c.mic_source_key = "alsa_input.desk";
      c.get_node_volume = [this](std::uint32_t node) -> std::optional<float> {
        const std::lock_guard lock(server_.mutex);
        if (server_.refuses) return std::nullopt;
        return server_.volume[node];
      };
      c.set_node_volume = [this](std::uint32_t node, float volume) {
        std::unique_lock lock(server_.mutex);
        wait_while_held(lock, server_.volumes_held);
        if (server_.refuses) return false;
        server_.volume[node] = volume;
        return true;
      };
      c.restore_node_volume = [this](std::uint32_t node, float volume) {
        std::unique_lock lock(server_.mutex);
        if (server_.refuses) return false;
        server_.volume[node] = volume;
        wait_while_held(lock, server_.put_backs_held);
        return true;
      };
      c.set_node_mute = [this](std::uint32_t node, bool muted) {
        std::unique_lock lock(server_.mutex);
        wait_while_held(lock, server_.held);
        if (server_.refuses) return false;
        server_.muted[node] = muted;
        return true;
      };
      // The real auto-gain, which caps the microphone at the start and
      // puts the level it found back at the stop.
      if (auto_gain_) c.start_live_pipeline = live::live_pipeline_starter({});
    };
    ports_.snapshot =
        [this]() -> std::expected<std::vector<audio::AudioSource>, audio::AudioError> {
      if (graph_error_) return std::unexpected(*graph_error_);
      return std::vector<audio::AudioSource>{
          input(kDeskMic, "alsa_input.desk", "Desk Mic"),
          input(kUsbMic, "alsa_input.usb", "USB Mic"),
          // A headset on its playback profile lists only its monitor.
          monitor(kHeadsetOne, "bluez_output.AA_BB_CC_DD_EE_01.1", "Headset One"),
          monitor(kHeadsetTwo, "bluez_output.AA_BB_CC_DD_EE_02.1", "Headset Two"),
          monitor(kSpeakersMonitor, "alsa_output.speakers.monitor", "Monitor of Speakers")};
    };
    ports_.bt_port = &bluetooth_;
  }

  void start_recording(std::string session_id = "tamsu-100") {
    StartRequest request;
    request.mic_source_id = kDeskMic;
    request.session_id = std::move(session_id);
    auto started = begin_recording(shell_, request);
    ASSERT_TRUE(started) << fmt_app_error(started.error());
  }

  recording::Recorder& recorder() { return rec_.recorder(); }

  void wait_while_held(std::unique_lock<std::mutex>& lock, const bool& held) {
    ++server_.waiting;
    server_.changed.notify_all();
    server_.changed.wait(lock, [&held] { return !held; });
    --server_.waiting;
  }

  float volume_of(std::uint32_t node) {
    const std::lock_guard lock(server_.mutex);
    return server_.volume[node];
  }

  // Frames until the auto-gain has capped the microphone at 0.8.
  bool capped_by_the_auto_gain() {
    for (int i = 0; i < 500; ++i) {
      rec_.capture->write_frames(1);
      if (volume_of(kDeskMic) == 0.8f) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A recording with the real auto-gain on a microphone the user keeps at
  // `level`, once the auto-gain has capped it at its start.
  void start_capped_by_the_auto_gain(float level) {
    auto_gain_ = true;
    server_.volume[kDeskMic] = level;
    start_recording();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(capped_by_the_auto_gain());
  }

  // The microphone as every program finds it once the recording and the
  // mute's calls have ended: unmuted, at `level`.
  void expect_given_back_at(float level) {
    const std::lock_guard lock(server_.mutex);
    EXPECT_FALSE(server_.muted[kDeskMic]);
    EXPECT_FLOAT_EQ(server_.volume[kDeskMic], level);
  }

  // A mute, started, that the sound server keeps waiting until
  // `release_server`.
  std::future<std::expected<void, AppError>> mute_held_by_the_server() {
    {
      const std::lock_guard lock(server_.mutex);
      server_.held = true;
    }
    auto muting =
        std::async(std::launch::async, [this] { return set_active_mic_muted(*rec_.handle, true); });
    std::unique_lock lock(server_.mutex);
    server_.changed.wait(lock, [this] { return server_.waiting == 1; });
    return muting;
  }
  // An unmute, started, whose volume write the sound server keeps waiting
  // until `release_server`; its mute flag is lifted.
  std::future<std::expected<void, AppError>> unmute_with_its_volume_held() {
    {
      const std::lock_guard lock(server_.mutex);
      server_.volumes_held = true;
    }
    auto unmuting = std::async(std::launch::async,
                               [this] { return set_active_mic_muted(*rec_.handle, false); });
    std::unique_lock lock(server_.mutex);
    server_.changed.wait(lock, [this] { return server_.waiting == 1 && !server_.muted[kDeskMic]; });
    return unmuting;
  }
  void release_server() {
    {
      const std::lock_guard lock(server_.mutex);
      server_.held = false;
      server_.volumes_held = false;
      server_.put_backs_held = false;
    }
    server_.changed.notify_all();
  }

  std::expected<void, AppError> switch_to(std::uint32_t id) {
    return switch_active_mic(*rec_.state, *rec_.handle, id, ports_);
  }

  // Before the recording, which uses them until it is dropped.
  SoundServer server_;
  FakeBluetooth bluetooth_;
  MicSwitchPorts ports_;
  std::optional<audio::AudioError> graph_error_;
  bool auto_gain_ = false;
  testing::FakeRecording rec_;
  InMemoryShell shell_;
};

TEST_F(MicDeviceTest, UnmuteGivesBackTheVolumeTheUserHad) {
  start_recording();
  server_.volume[kDeskMic] = 0.6f;
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
  EXPECT_TRUE(server_.muted[kDeskMic]);
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, false));
  EXPECT_FALSE(server_.muted[kDeskMic]);
  EXPECT_FLOAT_EQ(server_.volume[kDeskMic], 0.6f);
}

// The mute flag belongs to the sound server: a recording that ends muted
// must not leave the microphone muted for every program and for the next
// recording, whose window shows it unmuted.
TEST_F(MicDeviceTest, ARecordingThatEndsMutedGivesTheMicrophoneBack) {
  const std::pair<FinishMode, std::string> ends[] = {{FinishMode::Stop, "tamsu-100"},
                                                     {FinishMode::Cancel, "tamsu-101"}};
  for (const auto& [mode, id] : ends) {
    SCOPED_TRACE(id);
    start_recording(id);
    server_.volume[kDeskMic] = 0.6f;
    ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
    ASSERT_TRUE(server_.muted[kDeskMic]);
    ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, mode));
    ASSERT_TRUE(
        rec_.handle->teardowns->wait_for_zero(common::real_clock(), std::chrono::seconds(10)));
    expect_given_back_at(0.6f);
  }
}

TEST_F(MicDeviceTest, AMuteMovesWithTheMicrophoneItSwitchesTo) {
  start_recording();
  server_.volume[kDeskMic] = 0.6f;
  server_.volume[kUsbMic] = 0.8f;
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
  ASSERT_TRUE(switch_to(kUsbMic));
  // The old microphone as the user had it, the new one muted: capture
  // goes on writing silence.
  EXPECT_FALSE(server_.muted[kDeskMic]);
  EXPECT_FLOAT_EQ(server_.volume[kDeskMic], 0.6f);
  EXPECT_TRUE(server_.muted[kUsbMic]);
  EXPECT_TRUE(recorder().mic_muted());

  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, false));
  EXPECT_FALSE(server_.muted[kUsbMic]);
  EXPECT_FLOAT_EQ(server_.volume[kUsbMic], 0.8f);
  EXPECT_FALSE(recorder().mic_muted());

  // Unmuted, a switch leaves both alone.
  ASSERT_TRUE(switch_to(kDeskMic));
  EXPECT_FALSE(server_.muted[kDeskMic]);
  EXPECT_FALSE(server_.muted[kUsbMic]);
}

TEST_F(MicDeviceTest, AMuteThatLandsAfterTheStopIsTakenBack) {
  start_recording();
  server_.volume[kDeskMic] = 0.6f;
  auto muting = mute_held_by_the_server();
  // The recording ends while the sound server keeps the mute waiting.
  ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop));
  release_server();
  EXPECT_TRUE(muting.get());
  expect_given_back_at(0.6f);
}

// The mute read the volume the auto-gain had turned the microphone down
// to; by the time it lands, the stop has put back the user's own level.
// Taking the mute back lifts the flag only, as the mute set nothing else.
TEST_F(MicDeviceTest, AMuteTakenBackAfterTheStopLeavesTheVolumeTheStopGaveBack) {
  start_recording();
  server_.volume[kDeskMic] = 0.8f;
  auto muting = mute_held_by_the_server();
  ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop));
  {
    const std::lock_guard lock(server_.mutex);
    server_.volume[kDeskMic] = 0.93f;
  }
  release_server();
  EXPECT_TRUE(muting.get());
  expect_given_back_at(0.93f);
}

// The unmute copies the volume the mute read, the auto-gain's start cap
// over the user's own 0.93, before its calls run; its write lands after the
// stop's auto-gain has put the 0.93 back. The microphone must not stay
// turned down for every program after the recording.
TEST_F(MicDeviceTest, AnUnmuteThatLandsAfterTheStopLeavesTheLevelTheStopGaveBack) {
  start_capped_by_the_auto_gain(0.93f);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
  auto unmuting = unmute_with_its_volume_held();
  EXPECT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop));
  EXPECT_FLOAT_EQ(volume_of(kDeskMic), 0.93f);
  release_server();
  EXPECT_TRUE(unmuting.get());
  expect_given_back_at(0.93f);
}

// The same write landing once the recording is out of reach but before the
// stop gives the microphone back: the stop writes the level again.
TEST_F(MicDeviceTest, AnUnmuteThatLandsBeforeTheStopGivesTheMicBackLeavesTheLevelTheStopGaveBack) {
  start_capped_by_the_auto_gain(0.93f);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
  auto unmuting = unmute_with_its_volume_held();
  {
    const std::lock_guard lock(server_.mutex);
    server_.put_backs_held = true;
  }
  auto stopping = std::async(std::launch::async, [this] {
    return stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop).has_value();
  });
  {
    // The put-back has set the user's level and not answered yet.
    std::unique_lock lock(server_.mutex);
    server_.changed.wait(lock, [this] { return server_.waiting == 2; });
    EXPECT_FLOAT_EQ(server_.volume[kDeskMic], 0.93f);
    server_.volumes_held = false;
  }
  server_.changed.notify_all();
  EXPECT_TRUE(unmuting.get());
  EXPECT_FLOAT_EQ(volume_of(kDeskMic), 0.8f);
  release_server();
  EXPECT_TRUE(stopping.get());
  expect_given_back_at(0.93f);
}

// A mute under way at the stop: the stop's put-back is left standing, the
// flag lifted once the mute lands.
TEST_F(MicDeviceTest, AMuteThatLandsAfterTheStopLeavesTheLevelTheAutoGainPutBack) {
  start_capped_by_the_auto_gain(0.93f);
  if (HasFatalFailure()) return;
  auto muting = mute_held_by_the_server();
  ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop));
  release_server();
  EXPECT_TRUE(muting.get());
  expect_given_back_at(0.93f);
}

TEST_F(MicDeviceTest, AMuteWaitingOnTheSoundServerLeavesTheRecordingFree) {
  start_recording();
  auto muting = mute_held_by_the_server();
  // While the sound server keeps the mute waiting, the recording's lock is
  // free (a pause, a chunk's manifest update), and what the window thread
  // reads is there.
  auto locked = std::async(std::launch::async, [this] { return rec_.handle->lock().owns_lock(); });
  EXPECT_EQ(locked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  ASSERT_TRUE(rec_.handle->published());
  EXPECT_EQ(rec_.handle->published()->state, records::RecorderState::Recording);
  release_server();
  EXPECT_TRUE(muting.get());
  EXPECT_TRUE(locked.get());
  EXPECT_TRUE(server_.muted[kDeskMic]);
}

TEST_F(MicDeviceTest, AMuteTheSoundServerRefusedIsReported) {
  start_recording();
  server_.refuses = true;
  auto muted = set_active_mic_muted(*rec_.handle, true);
  ASSERT_FALSE(muted);
  EXPECT_EQ(fmt_app_error(muted.error()),
            "recording: the sound server did not mute the microphone");
  auto unmuted = set_active_mic_muted(*rec_.handle, false);
  ASSERT_FALSE(unmuted);
  EXPECT_EQ(fmt_app_error(unmuted.error()),
            "recording: the sound server did not unmute the microphone");
}

// The window keeps the microphone shown as live after a refused mute: the
// recording keeps it live too, rather than write silence unseen.
TEST_F(MicDeviceTest, AMuteTheSoundServerRefusedLeavesTheMicrophoneRecorded) {
  start_recording();
  // The zero samples three frames of the microphone bring.
  auto zeros_of_three_frames = [this] {
    const auto& counters = recording::testing::RecorderProbe::mic_counters(recorder());
    const std::uint64_t before = counters.zero_samples.load();
    rec_.capture->write_frames(3);
    return counters.zero_samples.load() - before;
  };
  server_.refuses = true;
  ASSERT_FALSE(set_active_mic_muted(*rec_.handle, true));
  EXPECT_FALSE(recorder().mic_muted());
  EXPECT_LT(zeros_of_three_frames(), 3u * 320u);
  // A mute the server takes writes silence.
  server_.refuses = false;
  ASSERT_TRUE(set_active_mic_muted(*rec_.handle, true));
  EXPECT_EQ(zeros_of_three_frames(), 3u * 320u);
}

TEST_F(MicDeviceTest, WithoutARecordingBothAnswerNotRecordingAfterTheDeviceSteps) {
  EXPECT_EQ(set_active_mic_muted(*rec_.handle, true).error().kind, AppErrorKind::NotRecording);
  auto switched = switch_to(kHeadsetOne);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().kind, AppErrorKind::NotRecording);
  // The headset was moved to its microphone profile and stays there.
  EXPECT_EQ(bluetooth_.switches, (std::vector<std::pair<std::string, std::string>>{
                                     {std::string(kCardOne), "headset-head-unit"}}));
}

TEST_F(MicDeviceTest, AFailedSwitchKeepsTheMicrophone) {
  start_recording();
  struct Case {
    const char* name;
    std::optional<audio::AudioError> graph_error;
    std::uint32_t id;
    std::string message;
  };
  const Case cases[] = {
      {"graph snapshot fails", audio::AudioError::pipewire("Context::connect: refused"), kUsbMic,
       "recording: list sources: PipeWire: Context::connect: refused"},
      {"node not in the graph", std::nullopt, 4242, "recording: mic source 4242 not found"},
      {"an output's monitor", std::nullopt, kSpeakersMonitor,
       "recording: source 70 is an output's monitor, not a microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph_error_ = c.graph_error;
    auto switched = switch_to(c.id);
    ASSERT_FALSE(switched);
    EXPECT_EQ(fmt_app_error(switched.error()), c.message);
    EXPECT_EQ(recording::testing::RecorderProbe::shared(recorder()).mic().node_id, kDeskMic);
  }
}

TEST_F(MicDeviceTest, SwitchHandsTheRecorderTheNewDevicesThresholds) {
  start_recording();
  // USB Mic: speech at -25 dBFS over a residue of -45 dBFS.
  ASSERT_TRUE(
      recording::update_speech_levels(rec_.profile.root(), [](records::SpeechLevels& store) {
        return records::record_level_sample(
            store, "USB Mic",
            records::LevelSample{1, "tamsu-1", records::LevelSource::Meeting, -25.0f, -45.0f,
                                 false});
      }));
  ASSERT_TRUE(switch_to(kUsbMic));
  EXPECT_EQ(recording::testing::RecorderProbe::shared(recorder()).mic().node_id, kUsbMic);
  EXPECT_NEAR(recording::testing::RecorderProbe::speech_env_min_seed(recorder()),
              std::pow(10.0f, -37.0f / 20.0f), 1e-6);
  EXPECT_EQ(recording::testing::RecorderProbe::mic_switch_marker(recorder()).gate_floor.load(), 32);

  // A device the store does not know: the recorder's defaults.
  ASSERT_TRUE(switch_to(kDeskMic));
  EXPECT_EQ(recording::testing::RecorderProbe::shared(recorder()).mic().node_id, kDeskMic);
  EXPECT_FLOAT_EQ(recording::testing::RecorderProbe::speech_env_min_seed(recorder()), 0.02f);
  EXPECT_EQ(recording::testing::RecorderProbe::mic_switch_marker(recorder()).gate_floor.load(), 0);

  // The microphone in use: nothing changes.
  const auto switched_at =
      recording::testing::RecorderProbe::mic_switch_marker(recorder()).switched_at_ms.load();
  rec_.clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(switch_to(kDeskMic));
  EXPECT_EQ(recording::testing::RecorderProbe::mic_switch_marker(recorder()).switched_at_ms.load(),
            switched_at);
  EXPECT_TRUE(bluetooth_.switches.empty());
}

TEST_F(MicDeviceTest, OfTwoHeadsetSwitchesTheFirstProfileChangeIsRestored) {
  // The first headset is pinned to the narrow-band codec on this machine.
  recording::save_bt_prefs(rec_.profile.root(), rec_.state->machine_slug(), "AA_BB_CC_DD_EE_01");
  start_recording();
  ASSERT_TRUE(switch_to(kHeadsetOne));
  EXPECT_EQ(recording::testing::RecorderProbe::shared(recorder()).mic().node_id, 161u);
  ASSERT_TRUE(switch_to(kHeadsetTwo));
  EXPECT_EQ(recording::testing::RecorderProbe::shared(recorder()).mic().node_id, 162u);

  ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Stop));
  ASSERT_TRUE(
      rec_.handle->teardowns->wait_for_zero(common::real_clock(), std::chrono::seconds(10)));
  const std::lock_guard lock(bluetooth_.mutex);
  EXPECT_EQ(bluetooth_.switches, (std::vector<std::pair<std::string, std::string>>{
                                     {std::string(kCardOne), "headset-head-unit-cvsd"},
                                     {std::string(kCardTwo), "headset-head-unit"},
                                     {std::string(kCardOne), "a2dp-sink"}}));
}

}  // namespace
}  // namespace tamsu::app
