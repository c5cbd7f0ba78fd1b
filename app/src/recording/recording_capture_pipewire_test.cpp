// A recording started and stopped through the commands, on the capture
// engine and a private PipeWire server.
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "recording_on_pipewire.hpp"
#include "tamsu/records/chunk_audio.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingOnPipeWire;
using testing::rms;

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

// Through the commands: a recording cancelled while paused leaves no
// folder behind; one stopped right after a resume closes both chunks with
// what their files hold and both recording segments with their chunks.
TEST_F(RecordingOnPipeWire, ACancelWhilePausedLeavesNothingAndAStopRightAfterAResumeClosesAll) {
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(mic_player && out_player);
  std::this_thread::sleep_for(300ms);
  const auto start = [&] {
    auto snapshot = json::parse_json(
        call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor"))));
    return snapshot && snapshot->find("session_id") ? *snapshot->find("session_id")->as_string()
                                                    : std::string();
  };
  const std::string cancelled = start();
  ASSERT_FALSE(cancelled.empty());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(call("pause_recording").find("error"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(call("cancel_recording"), "null");
  EXPECT_EQ(call("recording_snapshot"), "null");
  EXPECT_FALSE(fs::exists(profile_.root() / "sessions" / cancelled));

  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(call("pause_recording").find("error"), std::string::npos);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(call("resume_recording").find("error"), std::string::npos);
  const std::string stopped = call("stop_recording");
  const fs::path folder = profile_.root() / "sessions" / id;
  ASSERT_EQ(stopped, "\"" + folder.string() + "\"");
  auto loaded = recording::load_session_manifest(folder);
  ASSERT_TRUE(loaded);
  const records::SessionManifest& manifest = loaded->manifest;
  ASSERT_EQ(manifest.chunks.size(), 2u);
  for (const auto& chunk : manifest.chunks) {
    SCOPED_TRACE(chunk.index);
    EXPECT_TRUE(chunk.ended_at_unix_seconds);
    EXPECT_EQ(chunk.audio_samples, records::wav_sample_count(folder, chunk));
  }
  EXPECT_GT(manifest.chunks[0].audio_samples.value_or(0), 12000u);
  ASSERT_EQ(manifest.recording_segments.size(), 2u);
  EXPECT_EQ(manifest.recording_segments[0].last_chunk_index, manifest.chunks[0].index);
  EXPECT_EQ(manifest.recording_segments[1].first_chunk_index, manifest.chunks[1].index);
  EXPECT_EQ(manifest.recording_segments[1].last_chunk_index, manifest.chunks[1].index);
  for (const auto& segment : manifest.recording_segments)
    EXPECT_TRUE(segment.stopped_at_unix_seconds);
  EXPECT_FALSE(fs::exists(folder / "heartbeat"));
}

// The user keeps this microphone above full scale (150 %). The auto-gain
// turns it down to its start cap while the recording runs, and the stop
// puts back the user's own 1.5, not the 1.0 of the range the auto-gain's
// own settings keep to.
TEST_F(RecordingOnPipeWire, AMicrophoneSetAboveFullScaleGetsItsOwnVolumeBackAtTheStop) {
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(mic_player);
  ASSERT_TRUE(harness().pactl({"set-source-volume", "t_mic", "150%"}));
  const std::uint32_t mic = node_id("t_mic");
  ASSERT_EQ(audio::get_node_volume(mic), 1.5F);
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return audio::get_node_volume(mic) == 0.8F; }))
      << "the start cap never came: " << audio::get_node_volume(mic).value_or(-1.0F);
  (void)call("stop_recording");
  EXPECT_EQ(audio::get_node_volume(mic), 1.5F);
}

// Muted in Tamsu when the recording stops, after the auto-gain had
// turned it down: the stop unmutes it at the user's own 0.93, not at the
// auto-gain's 0.8 that the mute found.
TEST_F(RecordingOnPipeWire, AMicrophoneMutedAtTheStopGetsItsOwnVolumeBack) {
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(mic_player);
  ASSERT_TRUE(harness().pactl({"set-source-volume", "t_mic", "93%"}));
  const std::uint32_t mic = node_id("t_mic");
  ASSERT_EQ(audio::get_node_volume(mic), 0.93F);
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return audio::get_node_volume(mic) == 0.8F; }));
  ASSERT_EQ(call("set_mic_muted", R"({"muted":true})").find("error"), std::string::npos);
  (void)call("stop_recording");
  EXPECT_EQ(audio::get_node_volume(mic), 0.93F);
  auto mute = harness().pactl({"get-source-mute", "t_mic"});
  ASSERT_TRUE(mute);
  EXPECT_NE(mute->find("no"), std::string::npos) << *mute;
}

// Muted in Tamsu when the recording moves to another microphone, after
// the auto-gain had turned the first one down: that one is given back
// unmuted at the user's own 0.93.
TEST_F(RecordingOnPipeWire, AMicrophoneSwitchedAwayFromWhileMutedGetsItsOwnVolumeBack) {
  auto other = harness().add_fake_microphone("t_mic2");
  ASSERT_TRUE(other) << other.error();
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  auto other_player = harness().play("t_mic2_sink", harness().tone_wav(30, 1000));
  ASSERT_TRUE(mic_player && other_player);
  ASSERT_TRUE(harness().pactl({"set-source-volume", "t_mic", "93%"}));
  const std::uint32_t mic = node_id("t_mic");
  ASSERT_EQ(audio::get_node_volume(mic), 0.93F);
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return audio::get_node_volume(mic) == 0.8F; }));
  ASSERT_EQ(call("set_mic_muted", R"({"muted":true})").find("error"), std::string::npos);
  const std::string switched =
      call("switch_recording_mic", R"({"sourceId":)" + std::to_string(node_id("t_mic2")) + "}");
  EXPECT_EQ(switched, "null");
  EXPECT_TRUE(eventually([&] { return audio::get_node_volume(mic) == 0.93F; }))
      << audio::get_node_volume(mic).value_or(-1.0F);
  auto mute = harness().pactl({"get-source-mute", "t_mic"});
  ASSERT_TRUE(mute);
  EXPECT_NE(mute->find("no"), std::string::npos) << *mute;
  (void)call("stop_recording");
  (void)harness().unload_module(other->source_module);
  (void)harness().unload_module(other->sink_module);
}

}  // namespace
}  // namespace tamsu::app
