// The recorder on the capture engine and a private PipeWire server.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <span>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture_sink_modules.hpp"
#include "supervisor_hooks.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/fake_capture.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "two_tone_config.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_id;

double tone_power(std::span<const std::int16_t> samples, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 16000.0);
  double s1 = 0;
  double s2 = 0;
  for (const std::int16_t sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The same summed over 100 ms blocks (whole cycles of 440 and 1,000 Hz),
// so that a tone whose phase jumps (a track's leading silence at each
// chunk's start, a filled capture gap) is measured whole: over a meeting of
// chunks joined end to end, the whole-length sum of a lane's own tone can
// cancel itself down to what the other lane leaks into it.
double block_tone_power(std::span<const std::int16_t> samples, double frequency) {
  constexpr std::size_t kBlock = 1600;
  double total = 0;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock)
    total += tone_power(samples.subspan(at, kBlock), frequency);
  return total;
}

// The server relinks streams after its commands have answered; a loaded
// machine can take a while.
template <class Check>
bool eventually(Check check) {
  for (int attempt = 0; attempt < 100 && !check(); ++attempt) std::this_thread::sleep_for(100ms);
  return check();
}

// This process's threads by id, with their names.
std::map<std::string, std::string> process_threads() {
  std::map<std::string, std::string> threads;
  for (const auto& thread : tamsu::testing::listed_threads()) threads[thread.tid] = thread.name;
  return threads;
}

// Records three chunks (two rotations and a stop) on a session folder in
// `sessions`; each closed chunk's `audio_samples` must be what its tracks
// read back, to the sample, plain and sealed (a sealed track's last
// partial segment included).
void record_three_chunks(tamsu::testing::PipeWireHarness& harness,
                         const std::filesystem::path& session) {
  tamsu::testing::TwoTones tones(harness, 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);

  RecorderConfig config = two_tone_config(session);
  const auto before = process_threads();
  const std::string program_name = before.at(std::to_string(::getpid()));
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  std::map<std::string, std::string> recording_threads;
  for (int rotation = 0; rotation < 2; ++rotation) {
    std::this_thread::sleep_for(2200ms);
    for (const auto& [tid, name] : process_threads()) {
      if (!before.contains(tid)) recording_threads[tid] = name;
    }
    auto rotated = testing::RecorderProbe::rotate_and_wait(**recorder);
    ASSERT_TRUE(rotated) << rotated.error().to_string();
    EXPECT_TRUE(*rotated);
  }
  std::this_thread::sleep_for(1s);
  auto folder = stop_recorder(std::move(*recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  // Every thread the recording started has a name of its own (a thread
  // without one carries the program's) and is gone once stop returns: its
  // owner joined it.
  EXPECT_FALSE(recording_threads.empty());
  // A thread just joined can stay listed a moment: the list is looked at
  // until none of them is in it.
  (void)tamsu::testing::wait_for_threads([&](const auto& listed) {
    return std::none_of(listed.begin(), listed.end(),
                        [&](const auto& t) { return recording_threads.contains(t.tid); });
  });
  const auto after = process_threads();
  for (const auto& [tid, name] : recording_threads) {
    EXPECT_NE(name, program_name) << "thread " << tid;
    EXPECT_FALSE(after.contains(tid)) << "thread " << tid << " (" << name << ") outlived the stop";
  }

  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  const auto& chunks = loaded->manifest.chunks;
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& chunk : chunks) {
    SCOPED_TRACE(chunk.index);
    EXPECT_GT(chunk.mic_samples.value_or(0), 8000u);
    EXPECT_GT(chunk.system_samples.value_or(0), 8000u);
    auto mic_track = sealfile::testing::read_session_track(*folder / chunk.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(*folder / chunk.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    EXPECT_EQ(chunk.audio_samples,
              std::max(mic_track->samples.size(), system_track->samples.size()));
    // Neither track is short of the other by more than a frame or two.
    EXPECT_NEAR(static_cast<double>(mic_track->samples.size()),
                static_cast<double>(system_track->samples.size()), 640.0);
    EXPECT_GT(tone_power(mic_track->samples, 440), 100 * tone_power(mic_track->samples, 1000));
    EXPECT_GT(tone_power(system_track->samples, 1000),
              100 * tone_power(system_track->samples, 440));
  }
  EXPECT_FALSE(std::filesystem::exists(*folder / "heartbeat"));

  // The compressed meeting is the chunks end to end, to the sample, with
  // the microphone first.
  std::uint64_t recorded = 0;
  for (const auto& chunk : chunks) recorded += chunk.audio_samples.value_or(0);
  auto built = build_meeting_opus(*folder, loaded->manifest, 24);
  ASSERT_TRUE(built) << built.error().to_string();
  auto meeting = decode_meeting_opus(*folder / "meeting.opus");
  ASSERT_TRUE(meeting) << meeting.error().to_string();
  ASSERT_EQ(meeting->channels, 2);
  EXPECT_EQ(meeting->samples.size(), 2 * recorded);
  // Joint stereo coding at 24 kbps leaks some of each lane into the other
  // (about 1/70 of the power, measured): the tracks stay apart by far more.
  auto [mic, system] = split_meeting_tracks(meeting->channels, meeting->samples);
  EXPECT_GT(block_tone_power(mic, 440), 10 * block_tone_power(mic, 1000));
  EXPECT_GT(block_tone_power(system, 1000), 10 * block_tone_power(system, 440));
}

TEST_F(PipeWireTest, EveryClosedChunkHoldsTheSamplesItsTracksReadBack) {
  tamsu::testing::TempDir dir("tamsu-recorder-pw");
  record_three_chunks(harness(), dir.path() / "session");
}

TEST_F(PipeWireTest, EveryClosedSealedChunkHoldsTheSamplesItsTracksReadBack) {
  sealfile::testing::SealedProfile sealed;
  record_three_chunks(harness(), sealed.root() / "sessions" / "pw-sealed");
}

// A disk that stops answering in the middle of a recording: the writer
// waits for it, nothing else does. Mute, a microphone switch and the
// rotation answer at once, the stop within two seconds, and the manifest
// says how much of the chunk reached its files before the stall.
TEST_F(PipeWireTest, ADiskThatStopsAnsweringHoldsUpNeitherStopNorMuteNorSwitch) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-recorder-stall");
  const auto session = dir.path() / "session";
  RecorderConfig config = two_tone_config(session);
  config.session_id = "stall";
  config.aec_mode_override = AecOverride::Never;
  config.get_node_volume = [](std::uint32_t) { return std::optional<float>(0.5f); };
  config.set_node_volume = [](std::uint32_t, float) { return true; };
  config.restore_node_volume = config.set_node_volume;
  config.set_node_mute = [](std::uint32_t, bool) { return true; };
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  std::this_thread::sleep_for(1500ms);

  syncsafe::testing::AppendFaults disk(session, {"mic.wav", "system.wav"});
  disk.stall_for(30s);
  ASSERT_TRUE(disk.wait_for_stalled_write(2s));
  const auto timed = [](auto&& call) {
    const auto before = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - before;
  };
  EXPECT_LT(timed([&] { EXPECT_TRUE(set_recorder_mic_muted(**recorder, true)); }), 200ms);
  EXPECT_LT(timed([&] { EXPECT_TRUE(set_recorder_mic_muted(**recorder, false)); }), 200ms);
  audio::AudioSource mic = tamsu::testing::source_by_key("t_mic");
  mic.id = 0;  // another node: the switch is carried out
  EXPECT_LT(timed([&] { EXPECT_TRUE(switch_recorder_mic(**recorder, mic, {})); }), 200ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(timed([&] { EXPECT_TRUE(rotate_chunk(**recorder)); }), 200ms);

  std::optional<Result<std::filesystem::path>> stopped;
  EXPECT_LT(timed([&] { stopped = stop_recorder(std::move(*recorder), true); }), 2s);
  ASSERT_TRUE(*stopped) << stopped->error().to_string();
  auto loaded = load_session_manifest(session);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->manifest.chunks.size(), 1U);
  const auto& chunk = loaded->manifest.chunks[0];
  // About the second and a half before the stall reached the files, and
  // the manifest says so.
  EXPECT_GT(chunk.audio_samples.value_or(0), 16000U);
  EXPECT_LT(chunk.audio_samples.value_or(0), 48000U);

  // Once the disk answers, capture finishes the files by itself; they hold
  // at least what the manifest says.
  disk.release();
  EXPECT_TRUE(
      tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
  auto mic_track = sealfile::testing::read_session_track(session / chunk.mic_wav_relative);
  ASSERT_TRUE(mic_track) << mic_track.error();
  EXPECT_GE(mic_track->samples.size(), chunk.audio_samples.value_or(0));
  EXPECT_GT(tone_power(mic_track->samples, 440), 100 * tone_power(mic_track->samples, 1000));
}

// A rotation whose old chunk's files the disk will not finish (the sealed
// tracks' last segments are refused): the recording goes on in the new
// chunk, the rotation answers with the failure, the user hears of it, and
// the manifest lists the old chunk as unfinished (no end), which
// finalization's re-measuring closes from what its files hold.
TEST_F(PipeWireTest, ARotationWhoseOldFilesCannotBeFinishedIsAnErrorAndLeavesThatChunkUnfinished) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);
  sealfile::testing::SealedProfile sealed;
  const auto session = sealed.root() / "sessions" / "pw-unfinished";
  RecorderConfig config = two_tone_config(session);
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  std::this_thread::sleep_for(2200ms);
  (void)drain_recorder_notices(**recorder);
  {
    syncsafe::testing::AppendFaults disk(session / "chunks" / "0001");
    disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
    auto rotated = testing::RecorderProbe::rotate_and_wait(**recorder);
    ASSERT_FALSE(rotated);
    EXPECT_TRUE(rotated.error().to_string().starts_with(
        "audio-engine error: audio I/O: the mic track file could not be finished: "))
        << rotated.error().to_string();
  }
  std::vector<AudioNotice> notices;
  EXPECT_TRUE(tamsu::testing::wait_until(
      [&] {
        for (AudioNotice& notice : drain_recorder_notices(**recorder)) notices.push_back(notice);
        return std::any_of(notices.begin(), notices.end(), [](const AudioNotice& n) {
          const auto* failed = std::get_if<CaptureWriteFailed>(&n.value);
          return failed != nullptr && failed->reason == "disk-full";
        });
      },
      5s))
      << notices.size() << " notices";
  std::this_thread::sleep_for(1s);
  auto folder = stop_recorder(std::move(*recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();

  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->manifest.chunks.size(), 2U);
  const records::ChunkManifest& unfinished = loaded->manifest.chunks[0];
  EXPECT_FALSE(unfinished.ended_at_unix_seconds);
  EXPECT_FALSE(unfinished.duration_seconds);
  const records::ChunkManifest& next = loaded->manifest.chunks[1];
  EXPECT_TRUE(next.ended_at_unix_seconds);
  EXPECT_GT(next.audio_samples.value_or(0), 8000U);

  ASSERT_TRUE(refresh_chunk_sample_counts(*loaded));
  const records::ChunkManifest& measured = loaded->manifest.chunks[0];
  EXPECT_TRUE(measured.ended_at_unix_seconds);
  const std::uint64_t held = records::wav_sample_count(*folder, measured).value_or(0);
  EXPECT_GT(held, 16000U);
  EXPECT_EQ(measured.audio_samples, held);
}

// The node each stream of `wpctl status` whose name begins with `prefix`
// plays into, by its first port line ("> Speakers:playback_FL").
std::vector<std::pair<std::uint32_t, std::string>> stream_targets(const std::string& prefix) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  const std::string status = audio::wpctl_status_for_routing().value_or("");
  std::istringstream lines(status);
  std::string line;
  std::int64_t pending = -1;  // the stream whose port line comes next
  while (std::getline(lines, line)) {
    const auto dot = line.find(". ");
    if (dot == std::string::npos) continue;
    const auto digits = line.find_first_not_of(" │├└─*");
    const std::string rest = line.substr(dot + 2);
    if (rest.starts_with(prefix)) {
      pending = std::stoll(line.substr(digits, dot - digits));
      continue;
    }
    const auto arrow = line.find("> ");
    if (pending >= 0 && arrow != std::string::npos) {
      const std::string target = line.substr(arrow + 2);
      found.emplace_back(static_cast<std::uint32_t>(pending), target.substr(0, target.find(':')));
      pending = -1;
    }
  }
  return found;
}

// The reroute of a recording on the real capture sink: the loopback follows
// a new default output, and the sink goes with the last holder of the
// reroute. (WirePlumber 0.4's wpctl neither lists streams in the form the
// sweep reads nor moves them, so no stream is moved here.)
TEST_F(PipeWireTest, OutputRerouteFollowsTheDefaultOutputAndGoesWithItsLastHolder) {
  auto speakers = harness().load_null_sink("r_speakers", "Speakers");
  auto headset = harness().load_null_sink("r_headset", "Headset");
  ASSERT_TRUE(speakers && headset);
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_speakers"}));
  auto sink = audio::create_virtual_sink(audio::kCaptureSinkName);
  ASSERT_TRUE(sink) << sink.error().to_string();
  const auto loopback_plays_into = [&](const std::string& description) {
    const auto targets = stream_targets("output.loopback");
    return targets.size() == 1 && targets[0].second == description;
  };
  EXPECT_TRUE(eventually([&] { return loopback_plays_into("Speakers"); }));
  ASSERT_EQ(stream_targets("output.loopback").size(), 1u);

  tamsu::testing::TempDir dir("tamsu-reroute-pw");
  auto capture = std::make_shared<testing::FakeCaptureState>();
  RecorderConfig config;
  config.session_dir = dir.path() / "session";
  config.capture_main = testing::fake_capture_main(capture);
  config.aec_mode_override = AecOverride::Never;
  config.output_reroute = capture_sink_reroute(std::move(*sink));
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  auto reroute = testing::RecorderProbe::output_reroute(**recorder);
  ASSERT_TRUE(reroute);

  // The supervisor's hooks after the default output moved to the headset.
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_headset"}));
  auto hooks = make_supervisor_hooks(
      RecorderHookCells{.commands = audio::CaptureCommandSender(nullptr),
                        .shared = testing::RecorderProbe::shared_cells(**recorder),
                        .mic_change_tx = testing::RecorderProbe::mic_change_tx(**recorder),
                        .speech_env_min_seed = nullptr,
                        .mic_switch_marker = nullptr,
                        .flight_recorder = {},
                        .start_instant = {},
                        .level_store = {},
                        .output_reroute = reroute,
                        .list_sources = {},
                        .default_source = {}});
  hooks.reroute_output();
  EXPECT_TRUE(eventually([&] { return loopback_plays_into("Headset"); }))
      << stream_targets("output.loopback").size() << " loopback streams";
  EXPECT_EQ(capture_sink_modules(harness()), 2u);

  // The sink lives while anything holds the reroute: the stop restores and
  // lets go of the recording's share, the hooks hold the last one.
  reroute.reset();
  ASSERT_TRUE(stop_recorder(std::move(*recorder), true));
  EXPECT_EQ(capture_sink_modules(harness()), 2u);
  hooks = {};
  EXPECT_EQ(capture_sink_modules(harness()), 0u);
  EXPECT_TRUE(stream_targets("output.loopback").empty());
  (void)harness().unload_module(*speakers);
  (void)harness().unload_module(*headset);
}

}  // namespace
}  // namespace tamsu::recording
