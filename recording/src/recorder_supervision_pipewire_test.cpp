// The recorder's supervision on the capture engine, the device watchers and
// a private PipeWire server: a device that goes away across a chunk's end
// and comes back in the next chunk, and the sound server restarted under a
// recording.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "two_tone_config.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

// The sources of the server's graph as the supervisor lists them.
std::vector<InputSource> listed_sources() {
  std::vector<InputSource> listed;
  auto graph = audio::snapshot_pipewire_graph();
  for (const audio::AudioSource& node : graph.value_or(std::vector<audio::AudioSource>{}))
    listed.push_back(input_source_of(node));
  return listed;
}

// The first sample of `samples` louder than a tone's quiet start, or the size.
std::size_t first_loud(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > 2000 || samples[i] < -2000) return i;
  }
  return samples.size();
}

// The microphone, then the output, goes away before a chunk's end and comes
// back in the next chunk. The time it was away is the old chunk's up to the
// cut and the new one's after it: in the new chunk the track is as long as
// the other one, and its device is heard again where the wall clock puts
// its return, not as late as the time it was away before the cut.
TEST_F(PipeWireTest, ADeviceAwayAcrossAChunkEndLeavesTheNextChunksTracksAligned) {
  auto hub = audio::spawn_topology_hub();
  for (const bool mic_goes : {true, false}) {
    SCOPED_TRACE(mic_goes ? "mic" : "system");
    auto out = harness().load_null_sink("t_out", "Speakers");
    auto mic = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(out && mic);
    auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
    auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    ASSERT_TRUE(out_player && mic_player);
    std::this_thread::sleep_for(300ms);
    tamsu::testing::TempDir dir("tamsu-supervision-pw");
    RecorderConfig config = two_tone_config(dir.path() / "session");
    config.topology_hub = hub.get();
    config.list_sources = listed_sources;
    // The system track's device by name, as the app gives it: its return
    // rebuilds the stream.
    config.system_source_node_name = "t_out.monitor";
    auto recorder = start_recorder(std::move(config));
    ASSERT_TRUE(recorder) << recorder.error().to_string();
    std::this_thread::sleep_for(1000ms);
    // Its player goes first: the server would move it to another sink.
    if (mic_goes) {
      mic_player->kill();
      ASSERT_TRUE(harness().unload_module(mic->source_module));
      ASSERT_TRUE(harness().unload_module(mic->sink_module));
    } else {
      out_player->kill();
      ASSERT_TRUE(harness().unload_module(*out));
    }
    // 1.5 s away before the cut, 2 s after it.
    std::this_thread::sleep_for(1500ms);
    auto rotated = testing::RecorderProbe::rotate_and_wait(**recorder);
    ASSERT_TRUE(rotated && *rotated);
    const auto cut = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2000ms);
    if (mic_goes) {
      mic = harness().add_fake_microphone("t_mic");
      ASSERT_TRUE(mic);
      mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
      ASSERT_TRUE(mic_player);
    } else {
      out = harness().load_null_sink("t_out", "Speakers");
      ASSERT_TRUE(out);
      out_player = harness().play("t_out", harness().tone_wav(30, 1000));
      ASSERT_TRUE(out_player);
    }
    const double back_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    std::this_thread::sleep_for(3000ms);
    auto folder = stop_recorder(std::move(*recorder), true);
    ASSERT_TRUE(folder) << folder.error().to_string();
    mic_player->kill();
    out_player->kill();
    (void)harness().unload_module(mic->source_module);
    (void)harness().unload_module(mic->sink_module);
    (void)harness().unload_module(*out);

    auto loaded = load_session_manifest(*folder);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->manifest.chunks.size(), 2U);
    const auto& chunk = loaded->manifest.chunks[1];
    auto mic_track = sealfile::testing::read_session_track(*folder / chunk.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(*folder / chunk.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    const auto& gone = mic_goes ? mic_track->samples : system_track->samples;
    const auto& stayed = mic_goes ? system_track->samples : mic_track->samples;
    // Within 50 ms of each other (it was 1.5 s, the time away before the
    // cut, too long).
    EXPECT_NEAR(static_cast<double>(gone.size()), static_cast<double>(stayed.size()), 800.0);
    EXPECT_EQ(chunk.audio_samples, std::max(gone.size(), stayed.size()));
    // Heard again after its return and the rebuild's settling, well before
    // it would be with the time away before the cut put in front.
    const double heard_at = static_cast<double>(first_loud(gone)) / 16000.0;
    EXPECT_GT(heard_at, back_at) << back_at;
    EXPECT_LT(heard_at, back_at + 1.5) << back_at;
  }
}

// The longest run of quiet samples (none louder than a tone's quiet start)
// in `samples`.
std::size_t longest_quiet_run(const std::vector<std::int16_t>& samples) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    run = (samples[i] > 2000 || samples[i] < -2000) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// The frequency of a tone in `samples`, from its zero crossings.
double tone_hz(const std::vector<std::int16_t>& samples) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return samples.empty()
             ? 0.0
             : static_cast<double>(crossings) * 16000.0 / 2.0 / static_cast<double>(samples.size());
}

// The sound server restarts in the middle of a recording (an update, a
// crash): every node and the capture's own connection go with it. Once the
// devices are there again, they are recorded again, and the stop finishes
// with the tracks of the last chunk as long as each other. Back at once,
// or away for longer than the supervisor's first attempts, with only the
// microphone back (as a device of the recording's own goes for good).
TEST_F(PipeWireTest, TheTracksRecordAgainAfterTheSoundServerRestarts) {
  struct Case {
    std::chrono::milliseconds away;
    bool output_back;
  };
  auto hub = audio::spawn_topology_hub();
  for (const Case& c : {Case{0ms, true}, Case{1500ms, false}}) {
    SCOPED_TRACE(c.away.count());
    auto out = harness().load_null_sink("t_out", "Speakers");
    auto mic = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(out && mic);
    auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
    auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    ASSERT_TRUE(out_player && mic_player);
    std::this_thread::sleep_for(300ms);
    tamsu::testing::TempDir dir("tamsu-server-restart-pw");
    RecorderConfig config = two_tone_config(dir.path() / "session");
    config.topology_hub = hub.get();
    config.list_sources = listed_sources;
    config.system_source_node_name = "t_out.monitor";
    auto recorder = start_recorder(std::move(config));
    ASSERT_TRUE(recorder) << recorder.error().to_string();
    std::this_thread::sleep_for(1000ms);

    out_player->kill();
    mic_player->kill();
    harness().stop_server();
    std::this_thread::sleep_for(c.away);
    ASSERT_TRUE(harness().start_server());
    mic = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(mic);
    mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    ASSERT_TRUE(mic_player);
    if (c.output_back) {
      out = harness().load_null_sink("t_out", "Speakers");
      ASSERT_TRUE(out);
      out_player = harness().play("t_out", harness().tone_wav(30, 1000));
      ASSERT_TRUE(out_player);
    }
    // Settled and heard again well within this.
    std::this_thread::sleep_for(5000ms);
    auto rotated = testing::RecorderProbe::rotate_and_wait(**recorder);
    ASSERT_TRUE(rotated && *rotated);
    std::this_thread::sleep_for(2000ms);
    auto folder = stop_recorder(std::move(*recorder), true);
    ASSERT_TRUE(folder) << folder.error().to_string();
    mic_player->kill();
    (void)harness().unload_module(mic->source_module);
    (void)harness().unload_module(mic->sink_module);
    if (c.output_back) {
      out_player->kill();
      (void)harness().unload_module(*out);
    }

    auto loaded = load_session_manifest(*folder);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->manifest.chunks.size(), 2U);
    const auto& chunk = loaded->manifest.chunks[1];
    auto mic_track = sealfile::testing::read_session_track(*folder / chunk.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(*folder / chunk.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    EXPECT_GT(mic_track->samples.size(), 16000U);
    // The whole chunk came after the devices were back: each track hears
    // its own tone throughout (a tone's zero crossings make runs of a few
    // samples), not whatever the server linked it to first.
    EXPECT_LT(longest_quiet_run(mic_track->samples), 800U);
    EXPECT_NEAR(tone_hz(mic_track->samples), 440.0, 40.0);
    if (c.output_back) {
      EXPECT_NEAR(static_cast<double>(mic_track->samples.size()),
                  static_cast<double>(system_track->samples.size()), 800.0);
      EXPECT_LT(longest_quiet_run(system_track->samples), 800U);
      EXPECT_NEAR(tone_hz(system_track->samples), 1000.0, 60.0);
    }
  }
}

}  // namespace
}  // namespace tamsu::recording
