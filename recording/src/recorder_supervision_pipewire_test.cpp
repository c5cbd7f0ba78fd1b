// The recorder's supervision on the capture engine, the device watchers and
// a private PipeWire server: a device that goes away across a chunk's end
// and comes back in the next chunk, and the sound server restarted under a
// recording, with the system track on an output of its own or on the
// recording's capture sink.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink_modules.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/chunk_passes.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "two_tone_config.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

// The sources of the server's graph as the supervisor lists them, less the
// tones the tests play (no microphone for it to fail over to).
std::vector<InputSource> listed_sources() {
  std::vector<InputSource> listed;
  auto graph = audio::snapshot_pipewire_graph();
  for (const audio::AudioSource& node : graph.value_or(std::vector<audio::AudioSource>{})) {
    if (!tamsu::testing::PipeWireHarness::is_server_tone(node.node_name))
      listed.push_back(input_source_of(node));
  }
  return listed;
}

// The first sample of `samples` louder than a tone's quiet start, or the size.
std::size_t first_loud(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > 2000 || samples[i] < -2000) return i;
  }
  return samples.size();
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

// Generous: a loaded machine takes seconds for a server restart's steps.
constexpr auto kSettleLimit = 20s;

// A recording of two tones on the private server, under the supervisor
// and the hub's device events: the fake microphone "t_mic" hearing 440 Hz
// and the output "t_out" (described "Speakers") playing 1000 Hz, the
// system track following "t_out.monitor" by name (its return rebuilds the
// stream), chunks of 2 s. Both tones are the server's own, so a track that
// falls quiet is the recorder's doing, never a starved player's.
class RecorderSupervision : public PipeWireTest {
 protected:
  ~RecorderSupervision() override {
    recorder_.reset();
    remove_mic();
    remove_out();
  }

  // Loads both devices, plays their tones and starts the recording in a
  // folder named `folder`; `adjust` changes its configuration first. It has
  // recorded for a second when this returns (a failed step fails the
  // test).
  void start_two_tones(const std::string& folder,
                       const std::function<void(RecorderConfig&)>& adjust = {}) {
    if (!hub_) hub_ = audio::spawn_topology_hub();
    ASSERT_NO_FATAL_FAILURE(add_out());
    ASSERT_NO_FATAL_FAILURE(add_mic());
    std::this_thread::sleep_for(300ms);
    dir_.emplace(folder);
    RecorderConfig config = two_tone_config(dir_->path() / "session");
    config.topology_hub = hub_.get();
    config.list_sources = listed_sources;
    config.system_source_node_name = "t_out.monitor";
    if (adjust) adjust(config);
    auto started = start_recorder(std::move(config));
    ASSERT_TRUE(started) << started.error().to_string();
    recorder_ = std::move(*started);
    std::this_thread::sleep_for(1000ms);
  }

  void add_mic() {
    auto mic = harness().add_fake_microphone("t_mic");
    ASSERT_TRUE(mic) << mic.error();
    mic_ = *mic;
    auto tone = harness().play_tone("t_mic_sink", 440);
    ASSERT_TRUE(tone) << tone.error();
    mic_tone_ = std::move(*tone);
  }
  void add_out() {
    auto out = harness().load_null_sink("t_out", "Speakers");
    ASSERT_TRUE(out) << out.error();
    out_ = *out;
    auto tone = harness().play_tone("t_out", 1000);
    ASSERT_TRUE(tone) << tone.error();
    out_tone_ = std::move(*tone);
  }
  // The system tone played by a player, a stream of its own, into `target`.
  void play_system_tone(const std::string& target) {
    auto player = harness().play(target, harness().tone_wav(30, 1000));
    ASSERT_TRUE(player) << player.error();
    out_player_ = std::move(*player);
  }
  // Its tone goes first.
  void remove_mic() {
    mic_tone_.stop();
    if (mic_.source_module != 0) (void)harness().unload_module(mic_.source_module);
    if (mic_.sink_module != 0) (void)harness().unload_module(mic_.sink_module);
    mic_ = {};
  }
  void remove_out() {
    out_tone_.stop();
    out_player_.kill();
    if (out_ != 0) (void)harness().unload_module(out_);
    out_ = 0;
  }
  // The server goes with every node; the tones and players with it.
  void stop_server() {
    mic_tone_.stop();
    out_tone_.stop();
    out_player_.kill();
    mic_ = {};
    out_ = 0;
    harness().stop_server();
  }

  // Whether the recording gave `notice` within the limit; every notice
  // drained meanwhile is kept in `notices_`.
  bool told(const AudioNotice& notice, std::chrono::milliseconds limit = kSettleLimit) {
    return tamsu::testing::wait_until(
        [&] {
          for (AudioNotice& next : drain_recorder_notices(*recorder_)) notices_.push_back(next);
          return std::find(notices_.begin(), notices_.end(), notice) != notices_.end();
        },
        limit);
  }

  // The system track hears something again within the limit.
  bool system_heard_again() {
    auto& counters = testing::RecorderProbe::system_counters(*recorder_);
    counters.heard.store(false);
    return tamsu::testing::wait_until([&] { return counters.heard.load(); }, kSettleLimit);
  }

  // A chunk cut now, recorded for 2 s and the recording stopped: its two
  // tracks, and the session's chunks when `chunks` says how many.
  struct LastChunk {
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> system;
  };
  void record_last_chunk(LastChunk& chunk, std::optional<std::size_t> chunks = std::nullopt) {
    auto rotated = testing::RecorderProbe::rotate_and_wait(*recorder_);
    ASSERT_TRUE(rotated && *rotated);
    std::this_thread::sleep_for(2000ms);
    auto folder = stop_recorder(std::move(recorder_), true);
    ASSERT_TRUE(folder) << folder.error().to_string();
    auto loaded = load_session_manifest(*folder);
    ASSERT_TRUE(loaded);
    ASSERT_FALSE(loaded->manifest.chunks.empty());
    if (chunks) {
      ASSERT_EQ(loaded->manifest.chunks.size(), *chunks);
    }
    const auto& last = loaded->manifest.chunks.back();
    auto mic_track = sealfile::testing::read_session_track(*folder / last.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(*folder / last.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    chunk.mic = std::move(mic_track->samples);
    chunk.system = std::move(system_track->samples);
  }

  std::unique_ptr<audio::TopologyHub> hub_;
  std::uint32_t out_ = 0;
  tamsu::testing::PipeWireHarness::FakeMicrophone mic_;
  tamsu::testing::ServerTone mic_tone_;
  tamsu::testing::ServerTone out_tone_;
  common::ChildProcess out_player_;
  std::optional<tamsu::testing::TempDir> dir_;
  std::unique_ptr<Recorder> recorder_;
  std::vector<AudioNotice> notices_;
};

// The microphone, then the output, goes away before a chunk's end and comes
// back in the next chunk. The time it was away is the old chunk's up to the
// cut and the new one's after it: in the new chunk the track is as long as
// the other one, and its device is heard again where the wall clock puts
// its return, not as late as the time it was away before the cut. In the
// old chunk its file ends where it went, and the echo canceller's far end
// still starts with the microphone's.
TEST_F(RecorderSupervision, ADeviceAwayAcrossAChunkEndLeavesTheNextChunksTracksAligned) {
  for (const bool mic_goes : {true, false}) {
    SCOPED_TRACE(mic_goes ? "mic" : "system");
    ASSERT_NO_FATAL_FAILURE(start_two_tones("tamsu-supervision-pw"));
    // Two seconds of both before the device goes: the first chunk's short
    // track is longer than the time it misses at the cut.
    std::this_thread::sleep_for(1000ms);
    if (mic_goes) {
      remove_mic();
    } else {
      remove_out();
    }
    // 1.5 s away before the cut, 2 s after it.
    std::this_thread::sleep_for(1500ms);
    auto rotated = testing::RecorderProbe::rotate_and_wait(*recorder_);
    ASSERT_TRUE(rotated && *rotated);
    const auto cut = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2000ms);
    if (mic_goes) {
      ASSERT_NO_FATAL_FAILURE(add_mic());
    } else {
      ASSERT_NO_FATAL_FAILURE(add_out());
    }
    const double back_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    std::this_thread::sleep_for(3000ms);
    auto folder = stop_recorder(std::move(recorder_), true);
    ASSERT_TRUE(folder) << folder.error().to_string();
    remove_mic();
    remove_out();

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

    // The chunk before the cut: the track that went stops there, the other
    // runs on to the cut, and both began at the chunk's start. The echo
    // canceller's far end is taken where it was played, not moved by the
    // time the one track is short.
    const auto& before = loaded->manifest.chunks[0];
    auto mic_before = sealfile::testing::read_session_track(*folder / before.mic_wav_relative);
    auto system_before =
        sealfile::testing::read_session_track(*folder / before.system_wav_relative);
    ASSERT_TRUE(mic_before && system_before);
    const std::size_t gone_before =
        mic_goes ? mic_before->samples.size() : system_before->samples.size();
    const std::size_t stayed_before =
        mic_goes ? system_before->samples.size() : mic_before->samples.size();
    EXPECT_GT(stayed_before, gone_before + 16'000);
    EXPECT_LE(std::abs(aec_reference_shift(before, mic_before->samples.size(),
                                           system_before->samples.size(), 16000)),
              1600);
  }
}

// The sound server restarts in the middle of a recording (an update, a
// crash): every node and the capture's own connection go with it. Once the
// devices are there again, they are recorded again, and the stop finishes
// with the tracks of the last chunk as long as each other. Back at once,
// or away for longer than the supervisor's first attempts, with only the
// microphone back (as a device of the recording's own goes for good).
TEST_F(RecorderSupervision, TheTracksRecordAgainAfterTheSoundServerRestarts) {
  struct Case {
    std::chrono::milliseconds away;
    bool output_back;
  };
  for (const Case& c : {Case{0ms, true}, Case{1500ms, false}}) {
    SCOPED_TRACE(c.away.count());
    ASSERT_NO_FATAL_FAILURE(start_two_tones("tamsu-server-restart-pw"));
    stop_server();
    std::this_thread::sleep_for(c.away);
    ASSERT_TRUE(harness().start_server());
    ASSERT_NO_FATAL_FAILURE(add_mic());
    if (c.output_back) {
      ASSERT_NO_FATAL_FAILURE(add_out());
    }
    // Settled and heard again well within this.
    std::this_thread::sleep_for(5000ms);
    LastChunk chunk;
    ASSERT_NO_FATAL_FAILURE(record_last_chunk(chunk, 2));
    remove_mic();
    remove_out();

    EXPECT_GT(chunk.mic.size(), 16000U);
    // The whole chunk came after the devices were back: each track hears
    // its own tone throughout (a tone's zero crossings make runs of a few
    // samples), not whatever the server linked it to first.
    EXPECT_LT(longest_quiet_run(chunk.mic), 800U);
    EXPECT_NEAR(tone_hz(chunk.mic), 440.0, 40.0);
    if (c.output_back) {
      EXPECT_NEAR(static_cast<double>(chunk.mic.size()), static_cast<double>(chunk.system.size()),
                  800.0);
      EXPECT_LT(longest_quiet_run(chunk.system), 800U);
      EXPECT_NEAR(tone_hz(chunk.system), 1000.0, 60.0);
    }
  }
}

// The server stays away for longer than the system track's reconnect
// attempts: capture cannot build the stream, so every attempt failed, the
// log says so and the user is told the reconnect failed, not that it
// worked. Once the output is back the stream is rebuilt, the warning
// leaves, and the track hears its tone again.
TEST_F(RecorderSupervision, ReconnectsWhileTheServerIsAwayFailAndAreToldSo) {
  log::Capture logs;
  ASSERT_NO_FATAL_FAILURE(start_two_tones("tamsu-reconnect-told-pw"));
  stop_server();
  EXPECT_TRUE(told({ReconnectFailed{audio::CaptureTrack::System}})) << notices_.size();
  EXPECT_EQ(logs.count_containing("reconnect attempt 1 succeeded"), 0);
  EXPECT_GE(logs.count_containing("reconnect attempt 1 failed"), 1);
  ASSERT_TRUE(harness().start_server());
  ASSERT_NO_FATAL_FAILURE(add_mic());
  ASSERT_NO_FATAL_FAILURE(add_out());
  EXPECT_TRUE(told({SystemAudioRecovered{}})) << notices_.size();
  ASSERT_TRUE(system_heard_again());
  LastChunk chunk;
  ASSERT_NO_FATAL_FAILURE(record_last_chunk(chunk));
  EXPECT_NEAR(tone_hz(chunk.system), 1000.0, 60.0);
  EXPECT_LT(longest_quiet_run(chunk.system), 800U);
}

// A recording without a system source of its own records the output
// through its capture sink. The sound server restarts: the sink and its
// loopback went with it, and are made again once the server answers, so
// the system track hears what plays into the sink again; the stop unloads
// the new sink's modules and nothing of the modules loaded since.
TEST_F(RecorderSupervision, TheCaptureSinkIsMadeAgainAfterTheSoundServerRestarts) {
  log::Capture logs;
  ASSERT_NO_FATAL_FAILURE(
      start_two_tones("tamsu-capture-sink-restart-pw", [](RecorderConfig& config) {
        auto sink = audio::create_virtual_sink(audio::kCaptureSinkName);
        ASSERT_TRUE(sink) << sink.error().to_string();
        config.output_reroute = capture_sink_reroute(std::move(*sink));
        config.system_source_id = tamsu::testing::source_id("tamsu-capture.monitor");
        config.system_source_node_name = "tamsu-capture.monitor";
      }));
  ASSERT_NO_FATAL_FAILURE(play_system_tone("tamsu-capture"));
  ASSERT_TRUE(system_heard_again());
  stop_server();
  ASSERT_TRUE(harness().start_server());
  ASSERT_NO_FATAL_FAILURE(add_mic());
  ASSERT_NO_FATAL_FAILURE(add_out());
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return capture_sink_modules(harness()) == 2; },
                                         kSettleLimit))
      << harness().pactl({"list", "short", "modules"}).value_or("");
  // A player that reconnects to the new server, as players do, links to the
  // sink in its first moments, while the defaults still change; the default
  // output's changes must not unlink the sink's monitor under it (a player
  // linking then stopped reading its file and played silence for good).
  ASSERT_NO_FATAL_FAILURE(play_system_tone("tamsu-capture"));
  // The sink's addition rebuilds the stream on it; a stream the reconnect
  // attempts built before may hear the tone first, and goes with that
  // rebuild.
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] {
        return logs.count(
                   "supervisor: system source 'tamsu-capture.monitor' is back — reopen "
                   "succeeded") == 1;
      },
      kSettleLimit));
  ASSERT_TRUE(system_heard_again());
  LastChunk chunk;
  ASSERT_NO_FATAL_FAILURE(record_last_chunk(chunk));
  EXPECT_NEAR(tone_hz(chunk.system), 1000.0, 60.0);
  EXPECT_LT(longest_quiet_run(chunk.system), 800U);
  EXPECT_EQ(capture_sink_modules(harness()), 0U);
  const std::string modules = harness().pactl({"list", "short", "modules"}).value_or("");
  for (const char* kept : {"sink_name=t_mic_sink", "master=t_mic_sink.monitor", "sink_name=t_out"})
    EXPECT_NE(modules.find(kept), std::string::npos) << kept << " in\n" << modules;
}

}  // namespace
}  // namespace tamsu::recording
