// A recorder killed (SIGKILL) at random moments loses at most the last
// second: recorders in child processes record from a private PipeWire
// server, plain and sealed sessions side by side; after each kill the
// manifest is repaired as launch does, and the audio the session then holds
// is compared, track by track, with what the child's capture loop had
// counted (the child logs every counted frame the moment it gets it).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/source.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_id;

constexpr std::uint64_t kSamplesPerFrame = 320;
constexpr std::uint64_t kOneSecond = 16000;
constexpr int kRounds = 10;  // a plain and a sealed recorder per round: 20 kills
constexpr std::uint32_t kSeed = 20261217;

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// What the child's log says the capture loop counted.
struct Counted {
  std::map<std::uint32_t, std::uint64_t> mic;  // samples by chunk index
  std::map<std::uint32_t, std::uint64_t> system;
  std::uint64_t last_ns = 0;
};

Counted read_counts(const std::filesystem::path& path) {
  Counted counted;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t ns = 0;
    char track = 0;
    std::uint32_t chunk = 0;
    if (!(fields >> ns >> track >> chunk)) continue;
    (track == 'm' ? counted.mic : counted.system)[chunk] += kSamplesPerFrame;
    counted.last_ns = std::max(counted.last_ns, ns);
  }
  return counted;
}

std::uint64_t total(const std::map<std::uint32_t, std::uint64_t>& by_chunk) {
  std::uint64_t sum = 0;
  for (const auto& [chunk, samples] : by_chunk) sum += samples;
  return sum;
}

std::uint64_t samples_on_disk(const std::filesystem::path& folder, const std::string& relative) {
  auto path = records::join_relative_path(folder, relative);
  if (!path) return 0;
  auto track = sealfile::testing::read_session_track(*path);
  EXPECT_TRUE(track) << relative << ": " << (track ? "" : track.error());
  return track ? track->samples.size() : 0;
}

struct KilledRecorder {
  std::filesystem::path session;
  std::filesystem::path counts;
  common::ChildProcess child;
  std::uint64_t kill_at_ns = 0;
  std::uint64_t killed_ns = 0;
};

class RecorderCrash : public PipeWireTest {
 protected:
  // Starts a recorder child and waits until chunk 1 is open.
  KilledRecorder start_child(const std::filesystem::path& session, bool sealed,
                             std::string full_disk = {}) {
    KilledRecorder run;
    run.session = session;
    run.counts = logs_.path() / (session.filename().string() + ".counts");
    common::ChildCommand command{.program = TAMSU_RECORDER_CRASH_CHILD,
                                 .args = {session.string(), run.counts.string(),
                                          std::to_string(mic_node_), std::to_string(system_node_)},
                                 .stderr_mode = common::ChildStream::Inherit};
    if (!full_disk.empty()) command.env.emplace_back("TAMSU_CRASH_CHILD_FULL_DISK", full_disk);
    if (sealed) {
      command.args.push_back(profile_.root().string());
      command.args.push_back(public_key_file().string());
    }
    auto child = common::spawn_child(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    if (!child) return run;
    run.child = std::move(*child);
    std::string said;
    pollfd out{run.child.stdout_pipe().get(), POLLIN, 0};
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (said.find("recording\n") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      if (::poll(&out, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(out.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(said.find("recording\n"), std::string::npos) << session << " never started";
    return run;
  }

  std::filesystem::path public_key_file() const {
    return profile_.root() /
           ("content." + sealfile::content_key_id(profile_.content_key().public_key) + ".pub");
  }

  // Repairs the session as launch does after a crash and compares its audio
  // with the counts.
  void check(const KilledRecorder& run) {
    SCOPED_TRACE(run.session.filename().string());
    const Counted counted = read_counts(run.counts);
    ASSERT_GT(total(counted.mic), 0u) << "the child counted nothing";
    // The log was current when the child died. The child may still count a
    // block between the kill's time stamp and the signal's delivery.
    EXPECT_LT(static_cast<std::int64_t>(run.killed_ns) - static_cast<std::int64_t>(counted.last_ns),
              1'000'000'000);

    auto heartbeat = read_heartbeat(run.session / "heartbeat");
    ASSERT_TRUE(heartbeat) << heartbeat.error().to_string();
    auto handle = load_session_manifest(run.session);
    ASSERT_TRUE(handle) << handle.error().to_string();
    // A kill right after a rotation closed the last listed chunk leaves none
    // open; that chunk keeps the count taken at its close.
    const bool last_was_open =
        !handle->manifest.chunks.empty() && !handle->manifest.chunks.back().ended_at_unix_seconds;
    auto repaired = repair_manifest_from_wavs(*handle, static_cast<std::int64_t>(heartbeat->ts));
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    EXPECT_TRUE(*repaired);
    auto loaded = load_session_manifest(run.session);
    ASSERT_TRUE(loaded);
    const records::SessionManifest& manifest = loaded->manifest;
    EXPECT_TRUE(manifest.interrupted);
    for (const auto& segment : manifest.recording_segments) {
      EXPECT_TRUE(segment.stopped_at_unix_seconds);
    }

    std::uint64_t mic = 0;
    std::uint64_t system = 0;
    for (const auto& chunk : manifest.chunks) {
      SCOPED_TRACE(chunk.index);
      EXPECT_TRUE(chunk.ended_at_unix_seconds);
      const std::uint64_t chunk_mic = samples_on_disk(run.session, chunk.mic_wav_relative);
      const std::uint64_t chunk_system = samples_on_disk(run.session, chunk.system_wav_relative);
      mic += chunk_mic;
      system += chunk_system;
      // Silence may be padded in front of the first frame, never less.
      const auto counted_mic = counted.mic.find(chunk.index);
      if (counted_mic != counted.mic.end()) {
        EXPECT_GE(chunk_mic + kOneSecond, counted_mic->second);
      }
    }
    // The chunk the kill left open was measured by the repair.
    ASSERT_FALSE(manifest.chunks.empty());
    const auto& last = manifest.chunks.back();
    if (last_was_open) {
      EXPECT_EQ(last.audio_samples,
                std::max(samples_on_disk(run.session, last.mic_wav_relative),
                         samples_on_disk(run.session, last.system_wav_relative)));
    }
    // Every counted frame of every chunk, also of a chunk the manifest never
    // took, is the measure.
    EXPECT_GE(mic + kOneSecond, total(counted.mic));
    EXPECT_GE(system + kOneSecond, total(counted.system));

    // Finalization measures every chunk again (a closed chunk's count was
    // taken while capture still wrote it); the manifest then holds it all.
    ASSERT_TRUE(refresh_chunk_sample_counts(*loaded));
    std::uint64_t audio = 0;
    for (const auto& chunk : loaded->manifest.chunks) audio += chunk.audio_samples.value_or(0);
    EXPECT_GE(audio + kOneSecond, std::max(total(counted.mic), total(counted.system)));
  }

  sealfile::testing::SealedProfile profile_;
  tamsu::testing::TempDir plain_{"tamsu-crash-plain"};
  tamsu::testing::TempDir logs_{"tamsu-crash-logs"};
  std::uint32_t mic_node_ = 0;
  std::uint32_t system_node_ = 0;
};

// What the rest of a child's standard output says.
std::string read_rest(common::ChildProcess& child, std::chrono::seconds limit) {
  std::string said;
  pollfd out{child.stdout_pipe().get(), POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::poll(&out, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  return said;
}

// A real full disk in the middle of a recording (a child process whose
// files may not grow past 16 KiB for two seconds, plain and sealed): the
// user is told once, and once when it is over; the recording goes on; what
// was written before stays; the refused time is silence of its length; and
// the manifest's length is what the files hold, to the sample.
TEST_F(RecorderCrash, AFullDiskIsToldAndTheRecordingGoesOnWithItsTimeLineWhole) {
  auto mic = harness().add_fake_microphone("c_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto out = harness().load_null_sink("c_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  // Tones made by the server for as long as the case runs: a starved
  // player falls silent for a second at times, which would read as time
  // the recorder lost; the tail's tone is the recorder's.
  auto mic_tone = harness().play_tone("c_mic_sink", 440);
  auto out_tone = harness().play_tone("c_out", 1000);
  const auto playing_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic_tone) << mic_tone.error();
  ASSERT_TRUE(out_tone) << out_tone.error();
  std::this_thread::sleep_for(300ms);
  mic_node_ = source_id("c_mic");
  system_node_ = source_id("c_out.monitor");
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const auto session =
        sealed ? profile_.root() / "sessions" / "full-sealed" : plain_.path() / "full-plain";
    // The resumed notice comes from the supervisor's second round after the
    // lift at the latest (the first may still see the failures just before
    // it), so the stop leaves three of its one-second rounds after the lift.
    KilledRecorder run = start_child(session, sealed, "1500 2000 6500");
    const std::string said = read_rest(run.child, 20s);
    ASSERT_TRUE(run.child.wait_for(10s));
    const auto failed = said.find(R"(notice {"kind":"capture-write-failed",)");
    ASSERT_NE(failed, std::string::npos) << said;
    EXPECT_NE(said.find(R"("reason":"file-too-large")"), std::string::npos) << said;
    EXPECT_NE(said.find("Tamsu cannot save this recording: "), std::string::npos) << said;
    EXPECT_EQ(said.find(R"(notice {"kind":"capture-write-failed",)", failed + 1), std::string::npos)
        << "told twice: " << said;
    EXPECT_NE(said.find(R"(notice {"kind":"capture-write-resumed"})", failed), std::string::npos)
        << said;
    const auto stopped_at = said.find("stopped ");
    ASSERT_NE(stopped_at, std::string::npos) << said;
    // The recorded length lies between the time from the start's return to
    // the stop's start and the time from before the start to the stop's end.
    std::istringstream stop_times(said.substr(stopped_at + 8));
    double inner_ms = 0;
    double outer_ms = 0;
    ASSERT_TRUE(stop_times >> inner_ms >> outer_ms) << said;

    auto loaded = load_session_manifest(session);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->manifest.chunks.size(), 1U);
    const auto& chunk = loaded->manifest.chunks[0];
    auto mic_track = sealfile::testing::read_session_track(session / chunk.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(session / chunk.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    EXPECT_EQ(chunk.audio_samples,
              std::max(mic_track->samples.size(), system_track->samples.size()));
    for (const auto* track : {&mic_track->samples, &system_track->samples}) {
      // The whole time line: the refused seconds are in it as silence.
      const double length_s = static_cast<double>(track->size()) / kOneSecond;
      EXPECT_GE(length_s, inner_ms / 1000.0 - 0.1);
      EXPECT_LE(length_s, outer_ms / 1000.0 + 0.1);
      // What went in before the disk filled is there; the silence is the
      // two seconds the disk refused (what was buffered up to its limit
      // aside); the tone is back after.
      std::size_t longest = 0;
      std::size_t longest_start = 0;
      for (std::size_t i = 0, run_length = 0; i < track->size(); ++i) {
        run_length = (*track)[i] == 0 ? run_length + 1 : 0;
        if (run_length > longest) {
          longest = run_length;
          longest_start = i + 1 - run_length;
        }
      }
      EXPECT_GT(static_cast<double>(longest_start) / kOneSecond, 1.0);
      // Its message shows when the child set the limit and lifted it.
      EXPECT_NEAR(static_cast<double>(longest) / kOneSecond, 2.0, 0.6)
          << "the longest silence begins at " << static_cast<double>(longest_start) / kOneSecond
          << " s; the child said: " << said;
      const std::size_t tail_start = track->size() - kOneSecond / 2;
      const auto heard_until =
          std::find_if(track->rbegin(), track->rend(), [](std::int16_t s) { return s != 0; });
      EXPECT_NE(std::count(track->begin() + static_cast<std::ptrdiff_t>(tail_start), track->end(),
                           std::int16_t{0}),
                static_cast<std::ptrdiff_t>(kOneSecond / 2))
          << "silent for the last " << std::distance(track->rbegin(), heard_until) << " samples of "
          << track->size() << ", "
          << std::chrono::duration<double>(std::chrono::steady_clock::now() - playing_since).count()
          << " s after the tones began; the child said: " << said;
    }
  }
  mic_tone->stop();
  out_tone->stop();
  (void)harness().unload_module(mic->source_module);
  (void)harness().unload_module(mic->sink_module);
  (void)harness().unload_module(*out);
}

TEST_F(RecorderCrash, AKilledRecorderLosesAtMostTheLastSecond) {
  auto mic = harness().add_fake_microphone("c_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto out = harness().load_null_sink("c_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  auto mic_tone = harness().play_tone("c_mic_sink", 440);
  auto out_tone = harness().play_tone("c_out", 1000);
  ASSERT_TRUE(mic_tone) << mic_tone.error();
  ASSERT_TRUE(out_tone) << out_tone.error();
  std::this_thread::sleep_for(300ms);
  mic_node_ = source_id("c_mic");
  system_node_ = source_id("c_out.monitor");
  ASSERT_NE(mic_node_, 0u);
  ASSERT_NE(system_node_, 0u);

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> delay_ms(500, 3000);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << " of seed " << kSeed);
    std::vector<KilledRecorder> runs;
    runs.push_back(start_child(plain_.path() / fmt::format("plain-{}", round), false));
    runs.push_back(
        start_child(profile_.root() / "sessions" / fmt::format("sealed-{}", round), true));
    const std::uint64_t started = monotonic_ns();
    for (KilledRecorder& run : runs) {
      run.kill_at_ns = started + static_cast<std::uint64_t>(delay_ms(random)) * 1'000'000u;
    }
    std::sort(runs.begin(), runs.end(), [](const KilledRecorder& a, const KilledRecorder& b) {
      return a.kill_at_ns < b.kill_at_ns;
    });
    for (KilledRecorder& run : runs) {
      const std::uint64_t now = monotonic_ns();
      if (run.kill_at_ns > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(run.kill_at_ns - now));
      run.killed_ns = monotonic_ns();
      run.child.kill();
      ASSERT_TRUE(run.child.wait_for(10s));
    }
    for (const KilledRecorder& run : runs) check(run);
  }
  mic_tone->stop();
  out_tone->stop();
  (void)harness().unload_module(mic->source_module);
  (void)harness().unload_module(mic->sink_module);
  (void)harness().unload_module(*out);
}

}  // namespace
}  // namespace tamsu::recording
