// For the tests of recordings started and stopped through the commands, on
// the capture engine and a private PipeWire server: a profile, the
// recording commands wired to the real capture, the fake microphone "t_mic"
// and the output "t_out" ("Speakers", the default), and the helpers the
// tests read the sessions with.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::app::testing {

using namespace std::chrono_literals;

inline double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class RecordingOnPipeWire : public tamsu::testing::PipeWireTest {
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

  // The fixture's microphone unplugged: its modules unloaded. False, with
  // a failure, when the server refused.
  bool unplug_mic() {
    const bool unloaded = harness().unload_module(mic_.source_module).has_value() &&
                          harness().unload_module(mic_.sink_module).has_value();
    mic_ = {};
    EXPECT_TRUE(unloaded);
    return unloaded;
  }
  // It plugged in again, hearing a 30 s tone of 440 Hz: the tone's player,
  // none (with a failure) when either step failed.
  std::optional<common::ChildProcess> replug_mic() {
    auto back = harness().add_fake_microphone("t_mic");
    EXPECT_TRUE(back) << back.error();
    if (!back) return std::nullopt;
    mic_ = *back;
    auto player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    EXPECT_TRUE(player) << player.error();
    if (!player) return std::nullopt;
    return std::move(*player);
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

  // A recording of the fixture's microphone and output started through the
  // command: its session id, empty (with a failure) when it did not start.
  std::string start_fixture_recording() {
    const std::string started =
        call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor")));
    auto snapshot = json::parse_json(started);
    const json::JsonValue* id = snapshot ? snapshot->find("session_id") : nullptr;
    EXPECT_TRUE(id != nullptr && id->as_string() != nullptr) << started;
    return id != nullptr && id->as_string() != nullptr ? *id->as_string() : std::string();
  }

  // Both tracks of every chunk, each with its RMS.
  std::vector<std::pair<double, double>> chunk_levels(const std::filesystem::path& folder) {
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

}  // namespace tamsu::app::testing
