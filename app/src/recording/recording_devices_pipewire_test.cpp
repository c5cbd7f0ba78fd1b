// Devices that go and come back, or fall silent, in the middle of a recording started
// through the commands, on the capture engine and a private PipeWire
// server of this program's own: the fixture's microphone and output are
// its only devices, so no microphone another test left behind is failed
// over to.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording_on_pipewire.hpp"
#include "tamsu/app/recording/topology_feed.hpp"
#include "tamsu/audio/topology.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordingOnPipeWire;

// The microphone track of chunk `index` of a session that has `count`;
// none, with a failure, when the session does not hold it.
std::optional<std::vector<std::int16_t>> mic_samples(const std::filesystem::path& folder,
                                                     std::size_t count, std::size_t index) {
  auto loaded = recording::load_session_manifest(folder);
  EXPECT_TRUE(loaded);
  if (!loaded) return std::nullopt;
  EXPECT_EQ(loaded->manifest.chunks.size(), count);
  if (loaded->manifest.chunks.size() != count) return std::nullopt;
  auto track = sealfile::testing::read_session_track(
      folder / loaded->manifest.chunks[index].mic_wav_relative);
  if (!track) {
    ADD_FAILURE() << track.error();
    return std::nullopt;
  }
  return std::move(track->samples);
}

// The payloads of the "audio-warning" events among `events` from `from` on.
std::vector<std::string> audio_warnings(const auto& events, std::size_t from) {
  std::vector<std::string> warnings;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].name == "audio-warning") warnings.push_back(events[i].payload);
  }
  return warnings;
}

// The microphone, then the output the system track records, goes away
// mid-recording for longer than its stream's recovery attempts last, and
// comes back under its name: the device watch tells the recording, the
// track holds what the device hears again to the end, and the window's
// warning that the track's capture stopped is taken back.
TEST_F(RecordingOnPipeWire, ADeviceRemovedAndBackIsRecordedAgain) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  for (const bool mic : {true, false}) {
    SCOPED_TRACE(mic ? "mic" : "system");
    const std::size_t events_before = shell_.events().size();
    auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
    ASSERT_TRUE(mic_player && out_player);
    std::this_thread::sleep_for(300ms);
    const std::string id = start_fixture_recording();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1500ms);
    if (mic) {
      ASSERT_TRUE(harness().unload_module(mic_.source_module));
      ASSERT_TRUE(harness().unload_module(mic_.sink_module));
      mic_ = {};
    } else {
      ASSERT_TRUE(harness().unload_module(out_));
      out_ = 0;
    }
    std::this_thread::sleep_for(7s);
    if (mic) {
      auto back = harness().add_fake_microphone("t_mic");
      ASSERT_TRUE(back) << back.error();
      mic_ = *back;
      mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    } else {
      auto back = harness().load_null_sink("t_out", "Speakers");
      ASSERT_TRUE(back) << back.error();
      out_ = *back;
      out_player = harness().play("t_out", harness().tone_wav(30, 1000));
    }
    ASSERT_TRUE(mic_player && out_player);
    std::this_thread::sleep_for(5s);
    (void)call("stop_recording");

    const std::filesystem::path folder = profile_.root() / "sessions" / id;
    auto loaded = recording::load_session_manifest(folder);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->manifest.chunks.size(), 1u);
    const auto& chunk = loaded->manifest.chunks[0];
    auto track = sealfile::testing::read_session_track(
        folder / (mic ? chunk.mic_wav_relative : chunk.system_wav_relative));
    ASSERT_TRUE(track) << track.error();
    // Its last two seconds: the tone played after the device came back.
    ASSERT_GT(track->samples.size(), 32000u);
    const std::vector<std::int16_t> end(track->samples.end() - 32000, track->samples.end());
    EXPECT_GT(testing::rms(end), 1000.0) << track->samples.size() << " samples";

    const std::string given_up =
        std::string(R"({"kind":"reconnect-failed","track":")") + (mic ? "Mic" : "System") + "\"}";
    const std::string taken_back =
        mic ? R"({"kind":"mic-recovered"})" : R"({"kind":"system-audio-recovered"})";
    const std::vector<std::string> warnings = audio_warnings(shell_.events(), events_before);
    const auto told = std::find(warnings.rbegin(), warnings.rend(), given_up);
    ASSERT_NE(told, warnings.rend()) << ::testing::PrintToString(warnings);
    EXPECT_NE(std::find(warnings.rbegin(), told, taken_back), told)
        << ::testing::PrintToString(warnings);
  }
}

// The microphone is unplugged and plugged in again at once: its stream's
// recovery rebuilds it on the device that is back, and the window, told
// that the microphone's capture stopped when it went, is told it records
// again.
TEST_F(RecordingOnPipeWire, AMicrophoneUnpluggedAndBackAtOnceTakesBackItsWarning) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(mic_player);
  std::this_thread::sleep_for(300ms);
  const std::size_t events_before = shell_.events().size();
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  mic_player->kill();
  ASSERT_TRUE(unplug_mic());
  std::this_thread::sleep_for(200ms);
  auto replayed = replug_mic();
  ASSERT_TRUE(replayed);
  std::this_thread::sleep_for(4s);
  (void)call("stop_recording");

  const auto samples = mic_samples(profile_.root() / "sessions" / id, 1, 0);
  ASSERT_TRUE(samples);
  ASSERT_GT(samples->size(), 32000u);
  const std::vector<std::int16_t> end(samples->end() - 32000, samples->end());
  EXPECT_GT(testing::rms(end), 1000.0) << samples->size() << " samples";
  const std::vector<std::string> warnings = audio_warnings(shell_.events(), events_before);
  const auto told = std::find(warnings.begin(), warnings.end(),
                              std::string(R"({"kind":"reconnect-failed","track":"Mic"})"));
  ASSERT_NE(told, warnings.end()) << ::testing::PrintToString(warnings);
  EXPECT_NE(std::find(told, warnings.end(), std::string(R"({"kind":"mic-recovered"})")),
            warnings.end())
      << ::testing::PrintToString(warnings);
}

// The microphone is unplugged while the recording is paused and plugged in
// again before it resumes: the chunk the resume opens holds what it hears.
TEST_F(RecordingOnPipeWire, AMicrophoneUnpluggedAndBackDuringAPauseIsRecordedFromTheResume) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(mic_player);
  std::this_thread::sleep_for(300ms);
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(call("pause_recording").find("error"), std::string::npos);
  ASSERT_TRUE(harness().unload_module(mic_.source_module));
  ASSERT_TRUE(harness().unload_module(mic_.sink_module));
  mic_ = {};
  std::this_thread::sleep_for(2s);
  auto back = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(back) << back.error();
  mic_ = *back;
  mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(mic_player);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(call("resume_recording").find("error"), std::string::npos);
  std::this_thread::sleep_for(3500ms);
  (void)call("stop_recording");

  const auto samples = mic_samples(profile_.root() / "sessions" / id, 2, 1);
  ASSERT_TRUE(samples);
  // From a second and a half after the resume on.
  ASSERT_GT(samples->size(), 48000u);
  const std::vector<std::int16_t> end(samples->begin() + 24000, samples->end());
  EXPECT_GT(testing::rms(end), 1000.0) << samples->size() << " samples";
}

// The microphone is unplugged while the recording is paused and is still
// away when it resumes: the resume acts on it as a recording would have at
// the unplugging. With another microphone there, the chunk the resume
// opens records that one from its start; with none, the window is told at
// once that the microphone's capture stopped.
TEST_F(RecordingOnPipeWire, AMicrophoneUnpluggedDuringAPauseIsActedOnAtTheResume) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "another microphone" : "no other microphone");
    std::optional<tamsu::testing::PipeWireHarness::FakeMicrophone> other;
    if (another) {
      auto made = harness().add_fake_microphone("t_mic2");
      ASSERT_TRUE(made) << made.error();
      other = *made;
    }
    auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    auto other_player = harness().play("t_mic2_sink", harness().tone_wav(30, 1000));
    ASSERT_TRUE(mic_player && other_player);
    std::this_thread::sleep_for(300ms);
    const std::size_t events_before = shell_.events().size();
    const std::string id = start_fixture_recording();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(call("pause_recording").find("error"), std::string::npos);
    mic_player->kill();
    ASSERT_TRUE(unplug_mic());
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(call("resume_recording").find("error"), std::string::npos);
    // The first round of idle work after the resume, and the switch.
    std::this_thread::sleep_for(3000ms);
    const auto events = shell_.events();
    std::this_thread::sleep_for(1500ms);
    (void)call("stop_recording");
    if (other) {
      (void)harness().unload_module(other->source_module);
      (void)harness().unload_module(other->sink_module);
    }
    auto back = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(back) << back.error();
    mic_ = *back;

    const std::vector<std::string> warnings = audio_warnings(events, events_before);
    const std::string told =
        another
            ? std::string(R"({"kind":"mic-failed-over","to":"Remapped t_mic2_sink.monitor source")")
            : std::string(R"({"kind":"reconnect-failed","track":"Mic"})");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.starts_with(told);
    })) << ::testing::PrintToString(warnings);
    if (!another) continue;
    // Heard from 2.5 s after the resume on (it was 7 s: the stream's death
    // found by the silence of its frames).
    const auto samples = mic_samples(profile_.root() / "sessions" / id, 2, 1);
    ASSERT_TRUE(samples);
    ASSERT_GT(samples->size(), 56000u);
    const std::vector<std::int16_t> end(samples->begin() + 40000, samples->end());
    EXPECT_GT(testing::rms(end), 1000.0) << samples->size() << " samples";
  }
}

// The microphone is muted in the mixer mid-recording while another one
// hears a tone. Its silence is the user's: the recording neither rebuilds
// it nor goes over to the other microphone, whose tone would then be on the
// microphone track.
TEST_F(RecordingOnPipeWire, AMicrophoneMutedOutsideTamsuIsNotReplacedByAnother) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  auto other = harness().add_fake_microphone("t_mic2");
  ASSERT_TRUE(other) << other.error();
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(40, 440));
  auto other_player = harness().play("t_mic2_sink", harness().tone_wav(40, 1000));
  ASSERT_TRUE(mic_player && other_player);
  std::this_thread::sleep_for(300ms);
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(harness().pactl({"set-source-mute", "t_mic", "1"}));
  // Silent for 10 s before it counts, then three recoveries a second apart.
  std::this_thread::sleep_for(20s);
  (void)call("stop_recording");
  (void)harness().unload_module(other->source_module);
  (void)harness().unload_module(other->sink_module);

  const auto samples = mic_samples(profile_.root() / "sessions" / id, 1, 0);
  ASSERT_TRUE(samples);
  ASSERT_GT(samples->size(), 32000u);
  const std::vector<std::int16_t> end(samples->end() - 32000, samples->end());
  EXPECT_LT(testing::rms(end), 100.0) << samples->size() << " samples";
}

// The user mutes the recording, then unplugs its microphone: the recording
// goes over to the other one, and the mute goes with it, at the sound
// server as in the recording, for the user was told the microphone is
// muted. The unmute lets the new microphone be heard, and the stop leaves
// it as it was.
TEST_F(RecordingOnPipeWire, TheMuteFollowsAFailoverAndItsUnmuteGivesTheNewMicrophoneBack) {
  shell_.states().manage(std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub()));
  auto other = harness().add_fake_microphone("t_mic2");
  ASSERT_TRUE(other) << other.error();
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(40, 440));
  auto other_player = harness().play("t_mic2_sink", harness().tone_wav(40, 1000));
  ASSERT_TRUE(mic_player && other_player);
  std::this_thread::sleep_for(300ms);
  const auto muted_at_server = [&](const char* source) {
    auto mute = harness().pactl({"get-source-mute", source});
    return mute && mute->find("yes") != std::string::npos;
  };
  const std::size_t events_before = shell_.events().size();
  const std::string id = start_fixture_recording();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(call("set_mic_muted", R"({"muted":true})"), "null");
  ASSERT_TRUE(eventually([&] { return muted_at_server("t_mic"); }));
  mic_player->kill();
  ASSERT_TRUE(unplug_mic());
  const auto failed_over = [&] {
    const auto warnings = audio_warnings(shell_.events(), events_before);
    return std::any_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
      return warning.starts_with(R"({"kind":"mic-failed-over")");
    });
  };
  ASSERT_TRUE(eventually(failed_over))
      << ::testing::PrintToString(audio_warnings(shell_.events(), events_before));
  EXPECT_TRUE(eventually([&] { return muted_at_server("t_mic2"); }))
      << "the microphone failed over to is live at the sound server";
  std::this_thread::sleep_for(1500ms);
  const std::size_t muted_until = shell_.events().size();
  ASSERT_EQ(call("set_mic_muted", R"({"muted":false})"), "null");
  EXPECT_TRUE(eventually([&] { return !muted_at_server("t_mic2"); }));
  std::this_thread::sleep_for(2500ms);
  (void)call("stop_recording");
  EXPECT_FALSE(muted_at_server("t_mic2"));
  (void)harness().unload_module(other->source_module);
  (void)harness().unload_module(other->sink_module);
  auto back = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(back) << back.error();
  mic_ = *back;

  // The mute was Tamsu's own wherever it went: no warning of a mute made
  // outside Tamsu.
  auto events = shell_.events();
  events.resize(muted_until);
  const std::vector<std::string> warnings = audio_warnings(events, events_before);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), R"({"kind":"mic-muted-externally"})"), 0)
      << ::testing::PrintToString(warnings);
  const auto samples = mic_samples(profile_.root() / "sessions" / id, 1, 0);
  ASSERT_TRUE(samples);
  ASSERT_GT(samples->size(), 32000u);
  // The last second holds the new microphone's tone.
  const std::vector<std::int16_t> end(samples->end() - 16000, samples->end());
  EXPECT_GT(testing::rms(end), 1000.0) << samples->size() << " samples";
}

}  // namespace
}  // namespace tamsu::app
