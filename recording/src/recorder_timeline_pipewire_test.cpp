// Where the recorded audio sits against what was played, on the capture
// engine and a private PipeWire server: one noise recording played into the
// speakers, heard by the system track and by two microphones that listen to
// the speakers' monitor, so both tracks carry the same sound. Pauses (one
// across a chunk rotation), a mute and a switch to the other microphone;
// then each track is located every half second in what the speakers played,
// as a capture of their monitor that runs from before the recording to its
// end without a pause holds it. That witness, not the played file, is the
// measure: the player (pw-play fills its buffers on a thread of ordinary
// priority) falls behind on a loaded machine, the speakers then play
// silence and the file stands still meanwhile, also while the recorder is
// paused, where no recorded silence would show it. Within a chunk the
// recording is the witness without a hole or a repeat; from one chunk to
// the next the witness moves on by the pause between them, which began and
// ended within the calls that asked for it (nothing when the chunk
// rotated); a stop right after a resume ends a last chunk of its few frames
// in both tracks; the microphone stays in step with the system track
// throughout, switch included, and is silent only while muted.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/audio/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/xcorr/cross_correlate.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tamsu::testing::PipeWireTest;

constexpr std::int64_t kRate = 16000;

// Noise under about 1 kHz (a running sum of eight), the same in every run:
// it lines up with itself at one lag only, and survives the sound server's
// resampling.
std::vector<std::int16_t> played_noise(double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * kRate));
  std::uint32_t state = 12345;
  std::int32_t window[8] = {};
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const std::int32_t white = static_cast<std::int32_t>(state >> 20) - 2048;
    sum += white - window[i % 8];
    window[i % 8] = white;
    out[i] = static_cast<std::int16_t>(std::clamp(sum, -32767, 32767));
  }
  return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const sealfile::WavHeaderBytes header =
      sealfile::wav_header_bytes({static_cast<std::uint32_t>(kRate), 1, 16}, 36 + bytes, bytes);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::vector<float> floats(const std::vector<std::int16_t>& samples, std::int64_t from,
                          std::int64_t count) {
  std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t at = from + i;
    if (at >= 0 && at < static_cast<std::int64_t>(samples.size()))
      out[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(at)] / 32768.0f;
  }
  return out;
}

// Where the second of recorded audio from `at` begins in what was played,
// looked for within ±2 s of `guess`; none when it is silent or matches
// nothing clearly.
std::optional<std::int64_t> locate(const std::vector<std::int16_t>& played,
                                   const std::vector<std::int16_t>& recorded, std::int64_t at,
                                   std::int64_t guess) {
  constexpr std::int64_t kWindow = kRate;
  constexpr std::int64_t kReach = 2 * kRate;
  const std::vector<float> a = floats(played, guess - kReach, kWindow + 2 * kReach);
  std::vector<float> b = floats(recorded, at, kWindow);
  b.resize(a.size(), 0.0f);
  auto peak = xcorr::cross_correlate(a, b, kReach * 2, 0.002f);
  if (!peak || peak->peak_ratio < 20.0f) return std::nullopt;
  return guess - kReach + peak->lag;
}

// Runs of digital silence in a recorded track. The played noise holds a
// zero for a sample or two at most; a longer run is silence the sound
// server played while the player fell behind (the witness holds it too),
// or silence the recorder wrote.
constexpr std::int64_t kSilentRun = 16;

struct SilentRun {
  std::int64_t from = 0;
  std::int64_t length = 0;
};

std::vector<SilentRun> silent_runs(const std::vector<std::int16_t>& samples) {
  std::vector<SilentRun> runs;
  std::int64_t run = 0;
  for (std::int64_t i = 0; i <= std::ssize(samples); ++i) {
    if (i < std::ssize(samples) && samples[static_cast<std::size_t>(i)] == 0) {
      ++run;
      continue;
    }
    if (run >= kSilentRun) runs.push_back({i - run, run});
    run = 0;
  }
  return runs;
}

// The samples of those runs between `from` and `to`.
std::int64_t silent_between(const std::vector<SilentRun>& runs, std::int64_t from,
                            std::int64_t to) {
  std::int64_t silent = 0;
  for (const SilentRun& run : runs)
    silent +=
        std::max<std::int64_t>(0, std::min(to, run.from + run.length) - std::max(from, run.from));
  return silent;
}

struct Located {
  std::int64_t recorded = 0;  // the sample of the track, counted over its chunks
  std::int64_t offset = 0;    // its place in the witness minus that
};

// The bounds of a pause on the monotonic clock, in samples: it began
// within the pause's call and ended within the resume's.
struct PauseBounds {
  double shortest = 0;  // from the pause's return to the resume's call
  double longest = 0;   // from the pause's call to the resume's return
};

// A track's chunk files end to end, and where each chunk begins in them.
struct Track {
  std::vector<std::int16_t> samples;
  std::vector<std::int64_t> starts;
};

class RecorderTimelineTest : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    if (HasFatalFailure()) return;
    write_wav(dir_ / "noise.wav", played_noise(40.0));
    auto sink = harness().load_null_sink("t_out", "Speakers");
    ASSERT_TRUE(sink) << sink.error();
    sink_ = *sink;
    for (const char* name : {"t_mic_a", "t_mic_b"}) {
      auto remapped = harness().pactl({"load-module", "module-remap-source", "master=t_out.monitor",
                                       fmt::format("source_name={}", name), "channels=1",
                                       "source_properties=device.description=Remapped"});
      ASSERT_TRUE(remapped) << remapped.error();
      remaps_.push_back(std::stoul(*remapped));
    }
  }

  void TearDown() override {
    for (auto it = remaps_.rbegin(); it != remaps_.rend(); ++it)
      (void)harness().pactl({"unload-module", std::to_string(*it)});
    if (sink_) (void)harness().unload_module(*sink_);
    // The speakers gone, the witness's stream dies and its capture ends.
    if (witness_thread_.joinable()) witness_thread_.join();
  }

  // Captures the speakers' monitor from now on, until they go (a minute at
  // most); witness() copies what it holds so far.
  void start_witness() {
    const audio::AudioSource monitor = tamsu::testing::source_by_key("t_out.monitor");
    witness_thread_ = std::thread(
        [monitor, buffer = witness_] { (void)audio::capture_one(monitor, 60, 0, buffer); });
  }
  std::vector<std::int16_t> witness() const {
    std::lock_guard lock(witness_->mutex);
    return witness_->samples;
  }

  Track read_track(const std::filesystem::path& folder, const records::SessionManifest& manifest,
                   bool mic) {
    Track track;
    for (const auto& chunk : manifest.chunks) {
      auto file = sealfile::testing::read_session_track(
          folder / (mic ? chunk.mic_wav_relative : chunk.system_wav_relative));
      EXPECT_TRUE(file) << file.error();
      track.starts.push_back(static_cast<std::int64_t>(track.samples.size()));
      if (file)
        track.samples.insert(track.samples.end(), file->samples.begin(), file->samples.end());
    }
    return track;
  }

  tamsu::testing::TempDir dir_{"tamsu-timeline"};
  std::vector<unsigned long> remaps_;
  std::optional<std::uint32_t> sink_;
  std::shared_ptr<audio::SampleBuffer> witness_ = std::make_shared<audio::SampleBuffer>();
  std::thread witness_thread_;
};

TEST_F(RecorderTimelineTest, PausesMuteAndASwitchKeepBothTracksOnThePlayedTimeline) {
  auto player = harness().play("t_out", dir_ / "noise.wav");
  ASSERT_TRUE(player) << player.error();
  std::this_thread::sleep_for(500ms);
  const auto witness_from = Clock::now();
  start_witness();

  RecorderConfig config;
  config.session_dir = dir_.path() / "session";
  config.session_id = "session";
  config.mic_source_key = "t_mic_a";
  config.mic_source_id = tamsu::testing::source_id("t_mic_a");
  config.system_source_id = tamsu::testing::source_id("t_out.monitor");
  config.capture_main = pipewire_capture_main();
  config.chunk_interval = 1s;  // rotated only when this test asks
  const auto recording_from = Clock::now();
  auto started = start_recorder(std::move(config));
  ASSERT_TRUE(started) << started.error().to_string();
  Recorder& recorder = **started;

  // The time of each pause, by the chunk that follows it.
  std::map<std::uint32_t, PauseBounds> paused_before;
  const auto samples_between = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count() * kRate;
  };
  const auto pause_for = [&](std::chrono::milliseconds length) {
    const auto called = Clock::now();
    ASSERT_TRUE(pause_recorder(recorder));
    const auto paused = Clock::now();
    std::this_thread::sleep_for(length);
    const auto resuming = Clock::now();
    ASSERT_TRUE(resume_recorder(recorder));
    const auto resumed = Clock::now();
    paused_before[*open_chunk_index(recorder)] = {samples_between(paused, resuming),
                                                  samples_between(called, resumed)};
  };
  std::this_thread::sleep_for(2s);
  pause_for(1500ms);
  std::this_thread::sleep_for(1500ms);
  // A rotation, then a pause across the next one.
  auto rotated = testing::RecorderProbe::rotate_and_wait(recorder);
  ASSERT_TRUE(rotated && *rotated);
  std::this_thread::sleep_for(1500ms);
  const auto mute_from = Clock::now();
  ASSERT_TRUE(set_recorder_mic_muted(recorder, true));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(set_recorder_mic_muted(recorder, false));
  const double muted_for = std::chrono::duration<double>(Clock::now() - mute_from).count() * kRate;
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(switch_recorder_mic(recorder, tamsu::testing::source_by_key("t_mic_b"), {}));
  std::this_thread::sleep_for(2500ms);
  pause_for(1000ms);
  std::this_thread::sleep_for(2s);
  // A stop right after a resume: a last chunk of a few frames.
  pause_for(500ms);
  // Silence the recorder wrote for time the stream skipped, for the report:
  // a hole it made shows against the witness, which has sound there.
  const auto filled = static_cast<std::int64_t>(
      testing::RecorderProbe::system_counters(recorder).gap_samples.load());
  auto folder = stop_recorder(std::move(*started), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  // The witness trails the speakers by a quantum; the last chunk looked at
  // ended two seconds before the stop.
  const std::vector<std::int16_t> played = witness();

  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  const records::SessionManifest& manifest = loaded->manifest;
  ASSERT_EQ(manifest.chunks.size(), 5u);
  const Track system = read_track(*folder, manifest, false);
  const Track mic = read_track(*folder, manifest, true);
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    SCOPED_TRACE(fmt::format("chunk {}", manifest.chunks[i].index));
    const std::int64_t next =
        i + 1 < manifest.chunks.size() ? system.starts[i + 1] : std::ssize(system.samples);
    const std::int64_t mic_next =
        i + 1 < manifest.chunks.size() ? mic.starts[i + 1] : std::ssize(mic.samples);
    EXPECT_TRUE(manifest.chunks[i].ended_at_unix_seconds);
    // The chunk's length on the meeting's time line is what its files hold.
    EXPECT_EQ(
        manifest.chunks[i].audio_samples,
        static_cast<std::uint64_t>(std::max(next - system.starts[i], mic_next - mic.starts[i])));
    // Neither track runs ahead of the other within a chunk.
    EXPECT_NEAR(static_cast<double>(next - system.starts[i]),
                static_cast<double>(mic_next - mic.starts[i]), 320.0);
  }

  // The system track in the witness, every half second. The recording
  // began about the start's time after the witness.
  std::vector<Located> located;
  std::string report;
  const auto started_after =
      static_cast<std::int64_t>(samples_between(witness_from, recording_from));
  std::optional<std::int64_t> first =
      locate(played, system.samples, kRate / 2, kRate / 2 + started_after);
  ASSERT_TRUE(first) << "the system track does not hold what the speakers played";
  std::int64_t guess = *first - kRate / 2;
  std::size_t chunk = 0;
  std::int64_t previous_offset = guess;
  const std::vector<SilentRun> silences = silent_runs(system.samples);
  std::set<std::size_t> silenced;  // chunks with a window left out as silent
  for (std::int64_t at = 0; at + kRate <= std::ssize(system.samples); at += kRate / 2) {
    while (chunk + 1 < system.starts.size() && at >= system.starts[chunk + 1]) {
      ++chunk;
      const auto pause = paused_before.find(manifest.chunks[chunk].index);
      if (pause != paused_before.end()) guess += static_cast<std::int64_t>(pause->second.shortest);
    }
    // Windows across a chunk's start hold two places: not looked at.
    const std::int64_t chunk_end =
        chunk + 1 < system.starts.size() ? system.starts[chunk + 1] : std::ssize(system.samples);
    if (at + kRate > chunk_end) continue;
    // Nor are those mostly silent, which match nothing clearly.
    if (2 * silent_between(silences, at, at + kRate) > kRate) {
      silenced.insert(chunk);
      continue;
    }
    auto where = locate(played, system.samples, at, at + guess);
    ASSERT_TRUE(where) << "system track not found in what the speakers played at sample " << at;
    const std::int64_t offset = *where - at;
    located.push_back({at, offset});
    report += fmt::format(" {:.2f}s:{:+.1f}ms", static_cast<double>(at) / kRate,
                          static_cast<double>(offset - previous_offset) * 1000.0 / kRate);
    previous_offset = offset;
    guess = offset;
  }
  std::cout << "system track, moves of its place in what the speakers played:" << report
            << "; silence the recorder wrote: " << filled << " samples\n";

  // Each chunk's place in the witness: constant within it, moved by the
  // pause before it (by nothing after a rotation). The pause began and
  // ended within the calls on this thread, whatever a loaded machine makes
  // them take; a frame's time on either side (the stamps of a quantum).
  std::map<std::size_t, std::vector<std::int64_t>> offsets_by_chunk;
  for (const Located& l : located) {
    std::size_t c = 0;
    while (c + 1 < system.starts.size() && l.recorded >= system.starts[c + 1]) ++c;
    offsets_by_chunk[c].push_back(l.offset);
  }
  // All but the last, which is too short to be looked at, and one that the
  // server's silence fills.
  for (std::size_t c = 0; c + 1 < manifest.chunks.size(); ++c)
    ASSERT_TRUE(offsets_by_chunk.contains(c) || silenced.contains(c)) << "chunk " << c;
  std::int64_t before = 0;
  for (const auto& [c, offsets] : offsets_by_chunk) {
    SCOPED_TRACE(fmt::format("chunk {}", manifest.chunks[c].index));
    const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LE(*high - *low, kRate / 100) << "a hole or a repeat inside the chunk";
    if (c > 0) {
      const auto pause = paused_before.find(manifest.chunks[c].index);
      const auto moved = static_cast<double>(offsets.front() - before);
      if (pause == paused_before.end()) {
        EXPECT_NEAR(moved, 0.0, 0.1 * kRate) << "a rotation moved the chunks apart";
      } else {
        constexpr double kFrame = 320;
        EXPECT_GE(moved, pause->second.shortest - kFrame)
            << "the speakers' sound moved on by less than the pause between the chunks";
        EXPECT_LE(moved, pause->second.longest + kFrame)
            << "the speakers' sound moved on by more than the pause between the chunks";
      }
    }
    before = offsets.back();
  }

  // The microphone heard the same: in step with the system track wherever
  // it is not muted, and silent for as long as it was muted.
  std::string mic_report;
  std::optional<std::int64_t> lag;
  std::int64_t silent_samples = 0;
  const std::vector<SilentRun> mic_silences = silent_runs(mic.samples);
  for (const Located& l : located) {
    // Windows the mute leaves mostly silent match nothing clearly (or a
    // place of their few samples by chance), as the system track's do.
    if (2 * silent_between(mic_silences, l.recorded, l.recorded + kRate) > kRate) continue;
    auto where = locate(played, mic.samples, l.recorded, l.recorded + l.offset);
    if (!where) continue;  // a window across the mute's edge
    const std::int64_t mic_lag = *where - l.recorded - l.offset;
    mic_report += fmt::format(" {:.2f}s:{:+.1f}ms", static_cast<double>(l.recorded) / kRate,
                              static_cast<double>(mic_lag) * 1000.0 / kRate);
    if (!lag) lag = mic_lag;
    EXPECT_NEAR(static_cast<double>(mic_lag), static_cast<double>(*lag), kRate / 50.0)
        << "the microphone fell out of step at " << static_cast<double>(l.recorded) / kRate << " s";
  }
  std::cout << "microphone behind the system track:" << mic_report << "\n";
  // Less what the system track holds of the server's silence beside it.
  std::int64_t run = 0;
  for (std::int64_t i = 0; i < std::ssize(mic.samples); ++i) {
    run = mic.samples[static_cast<std::size_t>(i)] == 0 ? run + 1 : 0;
    silent_samples = std::max(silent_samples, run - silent_between(silences, i + 1 - run, i + 1));
  }
  EXPECT_NEAR(static_cast<double>(silent_samples), muted_for, 0.15 * kRate)
      << "the longest silence of the microphone against the mute's length";
}

}  // namespace
}  // namespace tamsu::recording
