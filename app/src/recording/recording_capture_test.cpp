// The device side of the start on a fake graph, a fake Bluetooth card and
// the recorder's fake capture loop.
#include "tamsu/app/recording/recording_capture.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/testing/fake_capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using Nodes = std::vector<audio::AudioSource>;

// Runs start_device_capture against canned device lists, errors and a virtual sink supplied by the
// fixture's CaptureDevices hooks. The hooks read the fixture's members at the moment they are
// called, so a test first edits the nodes, the errors or the stored settings and then calls
// start(). The outcome is read back from the error text, the returned recorder's manifest, the
// log, the headset's list of switches or the session folder. The fixture reuses one session id, so
// a test that starts more than once has to stop the recorder in between.
audio::AudioSource capture_node(std::uint32_t id, std::string name, audio::DeviceKind kind) {
  audio::AudioSource source;
  source.id = id;
  source.key = name;
  source.node_name = std::move(name);
  source.description = "Device " + std::to_string(id);
  source.kind = kind;
  return source;
}

constexpr auto kMic = audio::DeviceKind::Mic;
constexpr auto kMonitor = audio::DeviceKind::Monitor;

// A graph that gives its entries to the default-microphone cache.
class ListedGraph final : public recording::AudioSourceGraph {
 public:
  // The list is fixed at construction, so the cache filled from it keeps an old id even though the
  // fixture's own node list has moved on.
  explicit ListedGraph(std::vector<recording::AudioSourceEntry> entries)
      : entries_(std::move(entries)) {}
  std::expected<std::vector<recording::AudioSourceEntry>, std::string> snapshot() override {
    return entries_;
  }

 private:
  std::vector<recording::AudioSourceEntry> entries_;
};

// One headset on its playback profile; after a switch its input shows up.
class FakeHeadset final : public audio::BtProfilePort {
 public:
  std::expected<std::string, audio::AudioError> list_cards_text() override {
    // The active profile has no source, so the headset offers no input until it is switched. Of
    // the two profiles with an input, the CVSD one has the lower priority (1 against 2), so a test
    // that expects CVSD cannot pass by a plain pick of the highest priority.
    return "Card #57\n\tName: bluez_card.AA_BB_CC_DD_EE_FF\n\tDriver: module-bluez5-device.c\n"
           "\tProperties:\n\t\tapi.bluez5.address = \"aa:bb:cc:dd:ee:ff\"\n\tProfiles:\n"
           "\t\ta2dp-sink: High Fidelity Playback (A2DP Sink) (sinks: 1, sources: 0, priority: "
           "16, available: yes)\n"
           "\t\theadset-head-unit-cvsd: Headset Head Unit (HSP/HFP, codec CVSD) (sinks: 1, "
           "sources: 1, priority: 1, available: yes)\n"
           "\t\theadset-head-unit: Headset Head Unit (HSP/HFP) (sinks: 1, sources: 1, priority: "
           "2, available: yes)\n"
           "\tActive Profile: a2dp-sink\n";
  }
  std::expected<void, audio::AudioError> set_card_profile(std::string_view card,
                                                          std::string_view profile) override {
    // Each switch is noted as "card profile" in call order and succeeds. The card text above does
    // not change with it and goes on naming a2dp-sink as active.
    switches.push_back(std::string(card) + " " + std::string(profile));
    return {};
  }
  std::expected<Nodes, audio::AudioError> snapshot() override {
    // The input has id 51 here, while the headset test lists the same node name as 50 before the
    // start. Finding 51 in the manifest therefore proves that the nodes were looked up again after
    // the switch.
    return Nodes{capture_node(51, "bluez_input.AA:BB:CC:DD:EE:FF.0", kMic),
                 capture_node(60, "speakers.monitor", kMonitor)};
  }
  // Returns at once, so waiting for the input to appear costs the test no time.
  void wait(std::chrono::milliseconds) override {}
  std::vector<std::string> switches;
};

class DeviceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    options.host_name = "test-host";
    options.clock = &clock_;
    state_ = std::make_shared<profile::AppState>(std::move(options));
    devices_.snapshot = [this]() -> std::expected<Nodes, audio::AudioError> {
      // Checked on each call and not in SetUp, so a test can set or clear the error between two
      // starts.
      if (snapshot_error_) return std::unexpected(*snapshot_error_);
      return nodes_;
    };
    devices_.create_sink = [this]() -> std::expected<audio::VirtualSink, audio::AudioError> {
      // Counted before the error is looked at, so a failed attempt to make the sink counts as
      // well.
      ++sinks_made_;
      if (sink_error_) return std::unexpected(*sink_error_);
      audio::VirtualSink sink;
      sink.name = "tamsu-capture";
      return sink;
    };
    devices_.bt_port = &headset_;
    devices_.capture_main = recording::testing::fake_capture_main(capture_);
    devices_.route_app_streams = false;
  }

  std::expected<StartedRecorder, AppError> start(std::uint32_t mic,
                                                 std::optional<std::uint32_t> system,
                                                 recording::AudioSources* sources = nullptr) {
    // Both ids are overwritten on each call, so an empty system source also clears the one left by
    // the previous start.
    request_.mic_source_id = mic;
    request_.system_source_id = system;
    // CaptureStart points at request_, which is a member and so outlives the call. The folder is
    // the same for each start in a test.
    CaptureStart start{&request_, "tamsu-7", profile_.root() / "sessions" / "tamsu-7", true, {}};
    return start_device_capture(*state_, sources, devices_, start);
  }

  sealfile::testing::SealedProfile profile_;
  common::FakeClock clock_;
  std::shared_ptr<profile::AppState> state_;
  std::shared_ptr<recording::testing::FakeCaptureState> capture_ =
      std::make_shared<recording::testing::FakeCaptureState>();
  CaptureDevices devices_;
  FakeHeadset headset_;
  // Node 61 is the monitor of the sink that create_sink hands out. It is listed from the
  // beginning, so a start without a system source finds its track unless a test erases the node.
  Nodes nodes_{capture_node(41, "usb_mic", kMic), capture_node(60, "speakers.monitor", kMonitor),
               capture_node(61, "tamsu-capture.monitor", kMonitor)};
  std::optional<audio::AudioError> snapshot_error_;
  std::optional<audio::AudioError> sink_error_;
  int sinks_made_ = 0;
  StartRequest request_;
};

// Walks through the ways a start can fail and checks the exact message for each, and that no
// session folder is left behind by a refused start.
TEST_F(DeviceStart, DeviceFailuresNameWhatWasMissing) {
  struct Case {
    std::uint32_t mic;
    std::optional<std::uint32_t> system;
    bool sink_fails;
    bool snapshot_fails;
    bool capture_monitor_listed;
    const char* error;
  };
  for (const Case& c : {
           Case{41, std::nullopt, true, false, true, "recording: virtual sink: PipeWire: no sink"},
           Case{41, 60, false, true, true, "recording: list sources: PipeWire: gone"},
           Case{99, 60, false, false, true, "recording: mic source 99 not found"},
           Case{41, std::nullopt, false, false, false,
                "recording: tamsu-capture.monitor not found"},
           Case{41, 77, false, false, true, "recording: system source 77 not found"},
       }) {
    SCOPED_TRACE(c.error);
    sink_error_.reset();
    snapshot_error_.reset();
    if (c.sink_fails) sink_error_ = audio::AudioError::pipewire("no sink");
    if (c.snapshot_fails) snapshot_error_ = audio::AudioError::pipewire("gone");
    // The node stays erased for the cases that follow, so a case that needs the capture monitor
    // has to stand before this one. The last case does not need it: it asks for system source 77.
    if (!c.capture_monitor_listed) std::erase_if(nodes_, [](auto& n) { return n.id == 61; });
    auto started = start(c.mic, c.system);
    ASSERT_FALSE(started);
    EXPECT_EQ(fmt_app_error(started.error()), c.error);
    EXPECT_FALSE(fs::exists(profile_.root() / "sessions" / "tamsu-7"));
  }
  // The sink is made only when no system source was chosen.
  EXPECT_EQ(sinks_made_, 2);
}

TEST_F(DeviceStart, AStaleMicIdOfTheDefaultMicResolvesThroughTheStoredKey) {
  // The default microphone was id 40 when the interface listed it; the
  // sound server has since renumbered it 41.
  recording::AudioSources sources(std::make_shared<ListedGraph>(
      std::vector<recording::AudioSourceEntry>{{"usb_mic", "usb_mic", "USB", 40, false}}));
  records::MachineSettings machine;
  machine.default_mic_key = "usb_mic";
  {
    // The save takes the lock as an argument. The inner scope lets go of it before the start,
    // which works on the same state.
    auto lock = state_->lock_machine_settings();
    ASSERT_TRUE(profile::save_machine_settings_file(*state_, lock, machine));
  }
  // Fills the cache with the graph's entry for usb_mic, id 40. The start below asks for 40, which
  // is not among the fixture's nodes; the cache ties it to the stored key, and the key leads to
  // node 41.
  sources.resolve_default_mic_source_id(machine);
  ASSERT_TRUE(sources.default_mic_cache_get());

  // Has to exist before the start, since it counts the line logged during it.
  log::Capture logs;
  auto started = start(40, 60, &sources);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  EXPECT_EQ(logs.count("recording: requested mic id 40 is stale — resolved stored key 'usb_mic' "
                       "to id 41 instead"),
            1);
  EXPECT_EQ(started->live_mode_label, "off");
  EXPECT_EQ(started->recorder->manifest().mic_source_id, 41u);
  EXPECT_EQ(started->recorder->manifest().system_source_node_name, "speakers.monitor");
  ASSERT_TRUE(recording::stop_recorder(std::move(started->recorder), true));

  // Without the cache the same id is unknown.
  sources.default_mic_cache_clear();
  // Settings and nodes are unchanged, so the failure shows that the cache alone linked id 40 to
  // the key.
  auto unknown = start(40, 60, &sources);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(fmt_app_error(unknown.error()), "recording: mic source 40 not found");
}

TEST_F(DeviceStart, ABluetoothHeadsetIsSwitchedToItsPinnedCodecAndBackAfterwards) {
  // The headset as listed before the switch. The colons in the node name and the underscores in
  // the card name spell the same address.
  nodes_.push_back(capture_node(50, "bluez_input.AA:BB:CC:DD:EE:FF.0", kMic));
  recording::save_bt_prefs(profile_.root(), state_->machine_slug(), "AA_BB_CC_DD_EE_FF");
  auto started = start(50, 60);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  // The headset's input after the switch is the one recorded.
  EXPECT_EQ(started->recorder->manifest().mic_source_id, 51u);
  // The whole list is compared, so a second or repeated switch during the start would fail here
  // too.
  EXPECT_EQ(headset_.switches,
            (std::vector<std::string>{"bluez_card.AA_BB_CC_DD_EE_FF headset-head-unit-cvsd"}));
  ASSERT_TRUE(started->bt_profile_restore);
  ASSERT_TRUE(recording::stop_recorder(std::move(started->recorder), true));
  // The start hands the way back to its caller as a function. It is called after the recorder has
  // stopped, and returns the card to a2dp-sink, the profile that was active at the start.
  started->bt_profile_restore();
  EXPECT_EQ(headset_.switches.back(), "bluez_card.AA_BB_CC_DD_EE_FF a2dp-sink");
}

TEST_F(DeviceStart, TheFlightRecorderFollowsLiveSpeakerNamesNotTheDebugLevel) {
  // The first case runs before any settings are stored.
  struct Case {
    std::optional<bool> live_speaker_names;
    records::DebugLevel debug_level;
    bool metrics;
  };
  // The debug level is set against the expected result: Off where metrics are expected and Full
  // where they are not. Code that followed the debug level would fail all three cases.
  for (const Case& c : {Case{std::nullopt, records::DebugLevel::Off, true},
                        Case{true, records::DebugLevel::Off, true},
                        Case{false, records::DebugLevel::Full, false}}) {
    SCOPED_TRACE(static_cast<int>(c.debug_level));
    records::MachineSettings machine;
    if (c.live_speaker_names) machine.live_speaker_names = *c.live_speaker_names;
    machine.debug_level = c.debug_level;
    if (c.live_speaker_names) {
      auto lock = state_->lock_machine_settings();
      ASSERT_TRUE(profile::save_machine_settings_file(*state_, lock, machine));
    }
    // The earlier case left its folder under the same session id, and its metrics file would spoil
    // the check below.
    fs::remove_all(profile_.root() / "sessions" / "tamsu-7");
    capture_ = std::make_shared<recording::testing::FakeCaptureState>();
    // The loop was built from the former capture state, so a new state needs a new loop.
    devices_.capture_main = recording::testing::fake_capture_main(capture_);
    auto started = start(41, 60);
    ASSERT_TRUE(started) << fmt_app_error(started.error());
    auto folder = recording::stop_recorder(std::move(started->recorder), true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(fs::exists(*folder / "metrics.jsonl"), c.metrics);
  }
}

}  // namespace
}  // namespace tamsu::app
