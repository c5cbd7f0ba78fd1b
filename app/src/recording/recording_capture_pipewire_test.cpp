// A recording started and stopped through the commands, on the capture
// engine and a private PipeWire server.
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/recording/topology_feed.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class RecordingOnPipeWire : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    if (HasFatalFailure()) return;
    wire_recording(shell_, profile::app_state_new(profile_.root()),
                   [this](std::function<void()> task) {
                     std::lock_guard lock(tasks_mutex_);
                     tasks_.emplace_back(std::move(task));
                   });
    auto mic = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(mic) << mic.error();
    mic_ = *mic;
    auto out = harness().load_null_sink("t_out", "Speakers");
    ASSERT_TRUE(out) << out.error();
    out_ = *out;
    ASSERT_TRUE(harness().pactl({"set-default-sink", "t_out"}));
  }

  void TearDown() override {
    {
      std::lock_guard lock(tasks_mutex_);
      for (std::thread& task : tasks_) task.join();
    }
    if (mic_.sink_module != 0) {
      (void)harness().unload_module(mic_.source_module);
      (void)harness().unload_module(mic_.sink_module);
    }
    if (out_ != 0) (void)harness().unload_module(out_);
  }

  // The answer, or {"error": the error record}.
  std::string call(std::string_view name, std::string args = "{}") {
    auto value = json::parse_json(args);
    EXPECT_TRUE(value.has_value());
    std::string answer = "no answer";
    invoke(
        dispatcher_,
        InvokeCall{std::string(name), *value, "main",
                   Responder([&](JsonText ok) { answer = ok.text; },
                             [&](JsonText error) { answer = "{\"error\":" + error.text + "}"; })});
    return answer;
  }

  std::uint32_t node_id(std::string_view key) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (auto graph = audio::snapshot_pipewire_graph()) {
        for (const auto& source : *graph)
          if (source.key == key) return source.id;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no node " << key;
    return 0;
  }

  std::string start_request(std::uint32_t mic, std::optional<std::uint32_t> system) {
    std::string req = R"({"req":{"mic_source_id":)" + std::to_string(mic);
    if (system) req += R"(,"system_source_id":)" + std::to_string(*system);
    return req + R"(,"title":"Standup","attendees":[{"display_name":"Ada","role":"other"}]}})";
  }

  // Both tracks of every chunk, each with its RMS.
  std::vector<std::pair<double, double>> chunk_levels(const fs::path& folder) {
    auto loaded = recording::load_session_manifest(folder);
    EXPECT_TRUE(loaded);
    std::vector<std::pair<double, double>> levels;
    if (!loaded) return levels;
    for (const auto& chunk : loaded->manifest.chunks) {
      auto mic = sealfile::testing::read_session_track(folder / chunk.mic_wav_relative);
      auto system = sealfile::testing::read_session_track(folder / chunk.system_wav_relative);
      EXPECT_TRUE(mic && system);
      if (!mic || !system) continue;
      EXPECT_EQ(mic->sample_rate, 16000u);
      EXPECT_GT(mic->samples.size(), 8000u);
      levels.emplace_back(rms(mic->samples), rms(system->samples));
    }
    return levels;
  }

  bool sink_listed(std::string_view name) {
    auto sinks = harness().pactl({"list", "short", "sinks"});
    return sinks && sinks->find(name) != std::string::npos;
  }

  // The sink the tone player's stream plays into, by name; empty while it
  // has none.
  static std::string player_sink() {
    auto inputs = audio::list_sink_inputs();
    auto sinks = audio::list_sink_names();
    if (!inputs || !sinks) return "";
    for (const audio::SinkInput& input : *inputs) {
      if (input.application != "pw-play") continue;
      for (const auto& [index, name] : *sinks) {
        if (index == input.sink) return name;
      }
    }
    return "";
  }

  template <class Check>
  static bool eventually(Check check) {
    for (int attempt = 0; attempt < 50 && !check(); ++attempt) std::this_thread::sleep_for(100ms);
    return check();
  }

  // Session folders are sealed: the profile holds a content key.
  sealfile::testing::SealedProfile profile_;
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, [] {
                                            auto rows = recording_command_rows();
                                            for (auto& row : audio_command_rows())
                                              rows.push_back(std::move(row));
                                            return rows;
                                          }()}};
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;
  tamsu::testing::PipeWireHarness::FakeMicrophone mic_;
  std::uint32_t out_ = 0;
};

TEST_F(RecordingOnPipeWire, StartAndStopRecordTheChosenSourcesIntoASessionFolder) {
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(mic_player && out_player);
  std::this_thread::sleep_for(300ms);

  // A preview meter holds the microphone; the start frees it first.
  EXPECT_EQ(call("start_mic_meter",
                 R"({"requestId":"pre","sourceId":)" + std::to_string(node_id("t_mic")) + "}"),
            "null");
  const std::string started =
      call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor")));
  auto meters = shell_.states().get<PreviewMeterRegistry>();
  ASSERT_TRUE(meters);
  EXPECT_EQ(meters->count(), 0u);
  EXPECT_EQ(meters->live_threads(), 0u);
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("state")) << started;
  EXPECT_EQ(*snapshot->find("state")->as_string(), "recording");
  EXPECT_EQ(*snapshot->find("live_mode_label")->as_string(), "off");
  const std::string id = *snapshot->find("session_id")->as_string();
  std::this_thread::sleep_for(2s);

  const std::string stopped = call("stop_recording");
  const fs::path folder = profile_.root() / "sessions" / id;
  EXPECT_EQ(stopped, "\"" + folder.string() + "\"");
  EXPECT_EQ(call("recording_snapshot"), "null");

  auto levels = chunk_levels(folder);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_GT(levels[0].first, 1000.0);   // the tone the microphone heard
  EXPECT_GT(levels[0].second, 1000.0);  // the tone the speakers played
  EXPECT_FALSE(fs::exists(folder / "heartbeat"));
  auto loaded = recording::load_session_manifest(folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest.mic_source_node_name, "t_mic");
  EXPECT_EQ(loaded->manifest.system_source_node_name, "t_out.monitor");
  ASSERT_EQ(loaded->manifest.attendees.size(), 1u);
  // The attendee is a contact now.
  auto contacts = json::parse_json([&] {
    std::ifstream in(profile_.root() / "contacts.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(contacts);
  EXPECT_EQ(*contacts->find("contacts")->as_list()->at(0).find("display_name")->as_string(), "Ada");
}

// The output the system track records goes away mid-recording, for longer
// than its stream's restarts last, and comes back under its name: the
// device watch tells the recording, and the track holds the output's sound
// again to the end.
TEST_F(RecordingOnPipeWire, AnOutputRemovedAndBackIsRecordedAgain) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(mic_player && out_player);
  std::this_thread::sleep_for(300ms);
  const std::string started =
      call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor")));
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << started;
  const std::string id = *snapshot->find("session_id")->as_string();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(harness().unload_module(out_));
  out_ = 0;
  std::this_thread::sleep_for(3s);
  auto back = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(back) << back.error();
  out_ = *back;
  out_player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(out_player);
  std::this_thread::sleep_for(4s);
  (void)call("stop_recording");

  const fs::path folder = profile_.root() / "sessions" / id;
  auto loaded = recording::load_session_manifest(folder);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->manifest.chunks.size(), 1u);
  const auto& chunk = loaded->manifest.chunks[0];
  auto system = sealfile::testing::read_session_track(folder / chunk.system_wav_relative);
  ASSERT_TRUE(system) << system.error();
  // Its last two seconds: the tone played after the output came back.
  ASSERT_GT(system->samples.size(), 32000u);
  const std::vector<std::int16_t> end(system->samples.end() - 32000, system->samples.end());
  EXPECT_GT(rms(end), 1000.0) << system->samples.size() << " samples";
}

TEST_F(RecordingOnPipeWire, WithoutASystemSourceTheCaptureSinkIsRecordedAndRemovedAtStop) {
  // An application already playing on the speakers when the recording starts.
  auto player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(player);
  ASSERT_TRUE(eventually([&] { return !player_sink().empty(); }));
  EXPECT_EQ(player_sink(), "t_out");

  const std::string started =
      call("start_recording", start_request(node_id("t_mic"), std::nullopt));
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << started;
  EXPECT_TRUE(sink_listed("tamsu-capture"));
  // It plays into the capture sink now, whose monitor is the system track.
  EXPECT_EQ(player_sink(), "tamsu-capture");
  std::this_thread::sleep_for(2s);
  const std::string stopped = call("stop_recording");
  ASSERT_TRUE(stopped.starts_with("\"")) << stopped;
  // And back on the speakers after the stop.
  EXPECT_TRUE(eventually([&] { return player_sink() == "t_out"; })) << player_sink();
  player->kill();

  const fs::path folder = profile_.root() / "sessions" / *snapshot->find("session_id")->as_string();
  auto levels = chunk_levels(folder);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_GT(levels[0].second, 1000.0);
  auto loaded = recording::load_session_manifest(folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest.system_source_node_name, "tamsu-capture.monitor");
  EXPECT_FALSE(sink_listed("tamsu-capture"));
}

TEST_F(RecordingOnPipeWire, AnUnknownMicrophoneFailsTheStartAndLeavesNothing) {
  const std::string answer =
      call("start_recording", start_request(999999, node_id("t_out.monitor")));
  EXPECT_NE(answer.find("recording: mic source 999999 not found"), std::string::npos) << answer;
  EXPECT_EQ(call("recording_snapshot"), "null");
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(profile_.root() / "sessions", ec) ||
              fs::is_empty(profile_.root() / "sessions", ec));
}

}  // namespace
}  // namespace tamsu::app
