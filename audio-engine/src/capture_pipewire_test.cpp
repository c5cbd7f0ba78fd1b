// Capture, the single-shot capture, the level meter and the virtual capture
// sink with the routing of playback streams onto it, against a real
// (private) PipeWire server: a fake microphone (a remap source fed through
// its own null sink) and the monitor of a null sink, each fed a tone by
// pw-play.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/mic_meter.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::audio {

void PrintTo(const DeviceEvent& event, std::ostream* out) { *out << debug_string(event); }

namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_by_key;
using tamsu::testing::source_id;
using SteadyClock = std::chrono::steady_clock;

constexpr double kRate = 16000.0;

// The power of one frequency in the signal (Goertzel).
double tone_power(std::span<const std::int16_t> samples, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / kRate);
  double s1 = 0;
  double s2 = 0;
  for (const std::int16_t sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// `growing`: the capture loop still writes the track.
std::vector<std::int16_t> track_samples(const std::filesystem::path& path, bool growing = false) {
  auto track = growing ? sealfile::testing::read_growing_session_track(path)
                       : sealfile::testing::read_session_track(path);
  EXPECT_TRUE(track) << path << ": " << (track ? "" : track.error());
  return track ? std::move(track->samples) : std::vector<std::int16_t>{};
}

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kRate; }

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::vector<CapturedFrame> drain_frames(runtime::Receiver<CapturedFrame>& frames) {
  std::vector<CapturedFrame> all;
  while (auto frame = frames.try_recv()) all.push_back(std::move(*frame));
  return all;
}

std::vector<DeviceEvent> drain_events(runtime::Receiver<DeviceEvent>& events) {
  std::vector<DeviceEvent> all;
  while (auto event = events.try_recv()) all.push_back(std::move(*event));
  return all;
}

// One capture thread, stopped and joined when the test ends.
class CaptureRun {
 public:
  CaptureRun(std::uint32_t mic_id, std::uint32_t system_id, detail::CaptureHooks hooks = {}) {
    auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();
    auto [events_tx, events_rx] = runtime::unbounded_channel<DeviceEvent>();
    events_.emplace(std::move(events_rx));
    thread_ = std::thread([this, ready = std::move(ready_tx), events = std::move(events_tx), mic_id,
                           system_id, hooks = std::move(hooks)]() mutable {
      result_ = detail::run_capture(CaptureParams{.ready = std::move(ready),
                                                  .events = std::move(events),
                                                  .mic_counters = mic_counters,
                                                  .system_counters = system_counters,
                                                  .mic_source_id = mic_id,
                                                  .system_source_id = system_id},
                                    std::move(hooks));
    });
    auto ready = ready_rx.recv_timeout(10s);
    if (ready) {
      commands_.emplace(ready->commands);
      EXPECT_FALSE(ready->mic_voice_processed->load());
    }
  }
  ~CaptureRun() { stop(); }

  bool ready() const { return commands_.has_value(); }
  // Why no CaptureReady came.
  std::string start_failure() {
    const auto& result = stop();
    return result ? "the thread ended without announcing itself" : result.error().to_string();
  }
  const CaptureCommandSender& commands() const { return *commands_; }
  void send(CaptureCommand command) {
    auto sent = send_capture_command(*commands_, std::move(command));
    EXPECT_TRUE(sent) << sent.error().to_string();
  }
  // Sends Stop and joins; the thread's result.
  const std::expected<void, AudioError>& stop() {
    if (thread_.joinable()) {
      if (commands_) (void)send_capture_command(*commands_, {CaptureCommand::Stop{}});
      thread_.join();
    }
    return result_;
  }
  runtime::Receiver<DeviceEvent>& events() { return *events_; }

  std::shared_ptr<TrackCounters> mic_counters = std::make_shared<TrackCounters>();
  std::shared_ptr<TrackCounters> system_counters = std::make_shared<TrackCounters>();

 private:
  std::optional<runtime::Receiver<DeviceEvent>> events_;
  std::optional<CaptureCommandSender> commands_;
  std::thread thread_;
  std::expected<void, AudioError> result_;
};

TEST_F(PipeWireTest, ChunksHoldEachTrackOnTheTimeLineWithoutLosingAFrameAtTheSwitch) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  // Let the players reach the graph before capture starts.
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  for (const char* chunk : {"1", "2"}) std::filesystem::create_directories(dir.path() / chunk);

  CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"));
  ASSERT_TRUE(run.ready()) << run.start_failure();
  auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
  auto [system_tx, system_rx] = runtime::unbounded_channel<CapturedFrame>();
  run.send({CaptureCommand::SetMicFrames{mic_tx}});
  run.send({CaptureCommand::SetSystemFrames{system_tx}});

  const auto before_1 = SteadyClock::now();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 1, dir.path() / "1/mic.wav", dir.path() / "1/system.wav"));
  std::this_thread::sleep_for(3s);
  const auto before_2 = SteadyClock::now();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 2, dir.path() / "2/mic.wav", dir.path() / "2/system.wav"));
  std::this_thread::sleep_for(2s);
  const auto closing = SteadyClock::now();
  run.send({CaptureCommand::CloseChunk{}});
  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(drain_events(run.events()).empty());

  const auto mic_1 = track_samples(dir.path() / "1/mic.wav");
  const auto system_1 = track_samples(dir.path() / "1/system.wav");
  EXPECT_GT(tone_power(mic_1, 440), 100 * tone_power(mic_1, 1000));
  EXPECT_GT(tone_power(system_1, 1000), 100 * tone_power(system_1, 440));

  // Each file spans its chunk's wall time, from the request that opened it
  // to the one that ended it: the switch waits for the quantum the graph
  // still held, and cuts at a sample.
  const double wall_1 = seconds_between(before_1, before_2);
  const double wall_2 = seconds_between(before_2, closing);
  for (const char* track : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(track);
    EXPECT_NEAR(seconds_of(track_samples(dir.path() / "1" / track).size()), wall_1, 0.02);
    EXPECT_NEAR(seconds_of(track_samples(dir.path() / "2" / track).size()), wall_2, 0.02);
  }

  struct Track {
    const char* name;
    runtime::Receiver<CapturedFrame>& frames;
    const TrackCounters& counters;
  };
  for (Track track : {Track{"mic.wav", mic_rx, *run.mic_counters},
                      Track{"system.wav", system_rx, *run.system_counters}}) {
    SCOPED_TRACE(track.name);
    const auto frames = drain_frames(track.frames);
    ASSERT_FALSE(frames.empty());
    // Every frame reached the live pipeline, in order, each whole but the
    // one at a chunk's end, which counts only its own samples.
    std::uint64_t fed = 0;
    for (const CapturedFrame& frame : frames) {
      ASSERT_EQ(frame.track_offset, fed);
      fed += frame.length;
    }
    // Written frames run chunk 1, then chunk 2, with none unwritten between.
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [](const CapturedFrame& f) { return f.written; });
    const auto last = std::find_if(frames.rbegin(), frames.rend(),
                                   [](const CapturedFrame& f) { return f.written; });
    ASSERT_NE(first, frames.end());
    std::uint64_t samples[3] = {0, 0, 0};
    std::uint64_t start[3] = {0, 0, 0};
    std::uint64_t end[3] = {0, 0, 0};
    std::uint32_t chunk = 1;
    for (auto frame = first; frame != last.base(); ++frame) {
      ASSERT_TRUE(frame->written);
      ASSERT_TRUE(frame->chunk_index == chunk || frame->chunk_index == chunk + 1);
      if (frame->chunk_index != chunk || samples[chunk] == 0) {
        chunk = frame->chunk_index;
        start[chunk] = frame->file_position;
      } else {
        // Consecutive in the file: no silence between captured frames.
        ASSERT_EQ(frame->file_position, end[chunk]);
      }
      // A chunk's last frame may be cut short by its end.
      samples[chunk] += frame->length;
      end[chunk] = frame->file_position + frame->length;
      EXPECT_NE(frame->stamp_ns, 0U);
    }
    ASSERT_EQ(chunk, 2U);
    // Each file is the silence before its first frame and then every frame.
    EXPECT_EQ(track_samples(dir.path() / "1" / track.name).size(), end[1]);
    EXPECT_EQ(track_samples(dir.path() / "2" / track.name).size(), end[2]);
    EXPECT_EQ(end[1] - start[1], samples[1]);
    // The counters of the chunk closed last count exactly its frames.
    EXPECT_EQ(track.counters.samples.load(), samples[2]);
    EXPECT_NE(track.counters.first_stamp_ns.load(), 0U);
  }
}

// The longest run of zeros in a track.
std::size_t longest_zero_run(std::span<const std::int16_t> samples) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const std::int16_t sample : samples) {
    run = sample == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// What a chunk's file must hold by its track's frames: silence up to its
// first frame that went in (`head` samples when given), then the chunk's
// frames in order, each one the disk refused as silence of its length, up
// to the last frame that went in; the time of refused frames after that one
// is not in the file (the next chunk opens with it). Checked sample by
// sample: the file holds what the capture was given and nothing else, so
// the server's own silence (a player that fell behind) is neither counted
// for nor against the capture.
struct RefusedFrames {
  std::uint64_t count = 0;
  // The samples of the refused frames after the last written one.
  std::uint64_t after_last_written = 0;
};

RefusedFrames expect_file_holds_frames(std::span<const std::int16_t> file,
                                       std::span<const CapturedFrame> frames,
                                       std::optional<std::uint64_t> head = std::nullopt) {
  RefusedFrames refused;
  refused.count = static_cast<std::uint64_t>(
      std::ranges::count_if(frames, [](const CapturedFrame& f) { return !f.written; }));
  const auto first = std::ranges::find_if(frames, &CapturedFrame::written);
  if (first == frames.end()) {
    ADD_FAILURE() << "no frame went into the file";
    return refused;
  }
  if (head) {
    EXPECT_EQ(first->file_position, *head);
  }
  std::vector<std::int16_t> expected(first->file_position, 0);
  std::size_t in_file = expected.size();
  for (auto frame = first; frame != frames.end(); ++frame) {
    if (frame->written) {
      if (frame->file_position != expected.size()) {
        ADD_FAILURE() << "a frame went in at sample " << frame->file_position << " of the file, "
                      << "where its frames place it at " << expected.size();
        return refused;
      }
      const auto content = frame->content();
      expected.insert(expected.end(), content.begin(), content.end());
      in_file = expected.size();
    } else {
      expected.insert(expected.end(), frame->length, 0);
    }
  }
  refused.after_last_written = expected.size() - in_file;
  expected.resize(in_file);
  EXPECT_EQ(file.size(), expected.size());
  const std::size_t common = std::min(file.size(), expected.size());
  const auto differs = std::ranges::mismatch(file.first(common), std::span(expected).first(common));
  EXPECT_EQ(differs.in1, file.first(common).end())
      << "the file and its frames differ at sample " << (differs.in1 - file.begin());
  return refused;
}

// The buffers one stream delivered, as the capture's hook saw them: kept
// on PipeWire's real-time thread without allocating, read once the capture
// has stopped.
class DeliveryLog {
 public:
  struct Buffer {
    std::uint64_t stamp_ns = 0;
    std::uint64_t samples = 0;
    // When the hook saw it (the clock is read through the vDSO).
    std::uint64_t seen_ns = 0;
  };

  void add(std::uint64_t stamp_ns, std::span<const std::int16_t> samples) {
    const std::size_t at = count_.load(std::memory_order_relaxed);
    if (at == buffers_.size()) return;
    if (!heard_) {
      const auto sound = std::ranges::find_if(samples, [](std::int16_t s) { return s != 0; });
      heard_ = sound != samples.end();
      before_heard_ += static_cast<std::uint64_t>(sound - samples.begin());
    }
    buffers_[at] = Buffer{stamp_ns, samples.size(), detail::monotonic_now_ns()};
    count_.store(at + 1, std::memory_order_release);
  }
  // The samples delivered before the first that is not 0.
  std::uint64_t before_heard() const { return before_heard_; }
  std::span<const Buffer> buffers() const {
    return std::span<const Buffer>(buffers_.data(), count_.load(std::memory_order_acquire));
  }

  // Each stamped buffer's lead: how far its stamp ran ahead of the audio
  // the stamped buffers brought since the first one, in ns (each stamp is
  // its buffer's last sample's time, so the first buffer's own samples are
  // not counted).
  struct Lead {
    std::uint64_t stamp_ns = 0;
    std::int64_t lead_ns = 0;
  };
  std::vector<Lead> leads() const {
    std::vector<Lead> stamped;
    std::uint64_t first = 0;
    std::uint64_t reach = 0;
    for (const Buffer& buffer : buffers()) {
      if (buffer.stamp_ns == 0) continue;
      if (first == 0) {
        first = buffer.stamp_ns;
      } else {
        reach += buffer.samples;
      }
      stamped.push_back({buffer.stamp_ns,
                         static_cast<std::int64_t>(buffer.stamp_ns - first) -
                             static_cast<std::int64_t>(static_cast<double>(reach) * 1e9 / kRate)});
    }
    return stamped;
  }

  // The time the stream skipped by its own clock: how far its stamps ran
  // ahead of the audio its buffers brought (withheld ones included), in
  // samples, as seen by `until_ns`. A turn that ran late reads a later
  // stamp for a while, so the lead is taken at its lowest over the proof
  // span before `until_ns`: a skipped cycle stays in every stamp after it.
  // `from_lowest`: counted from the lowest lead of the stream's first span
  // rather than from its first buffer (which a late turn may have stamped
  // late).
  std::int64_t skipped_samples(std::uint64_t until_ns, bool from_lowest) const {
    const std::vector<Lead> stamped = leads();
    if (stamped.empty()) return 0;
    until_ns = std::min(until_ns, stamped.back().stamp_ns);
    const auto span = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(detail::kProofSpan).count());
    const std::uint64_t first = stamped.front().stamp_ns;
    std::int64_t start = 0;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_before = 0;
    for (const Lead& at : stamped) {
      if (from_lowest && at.stamp_ns <= first + span) start = std::min(start, at.lead_ns);
      if (at.stamp_ns > until_ns) break;
      last_before = at.lead_ns;
      if (at.stamp_ns + span > until_ns) end = std::min(end, at.lead_ns);
    }
    if (end == std::numeric_limits<std::int64_t>::max()) end = last_before;
    return std::llround(static_cast<double>(end - start) * kRate / 1e9);
  }
  // How far the stamps strayed from the audio the buffers brought: the
  // lowest and highest lead, in ns, how many buffers had no stamp, and the
  // longest a buffer took to come after its stamp. A stream that kept time
  // stays within half a buffer of its first lead.
  struct Strays {
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    std::size_t unstamped = 0;
    std::uint64_t latest = 0;
  };
  Strays strays() const {
    Strays strays;
    for (const Lead& at : leads()) {
      strays.lowest = std::min(strays.lowest, at.lead_ns);
      strays.highest = std::max(strays.highest, at.lead_ns);
    }
    for (const Buffer& buffer : buffers()) {
      if (buffer.stamp_ns == 0) {
        ++strays.unstamped;
      } else if (buffer.seen_ns > buffer.stamp_ns) {
        strays.latest = std::max(strays.latest, buffer.seen_ns - buffer.stamp_ns);
      }
    }
    return strays;
  }
  // Kept time up to `until_ns` at least, and no buffer came later than
  // `late` after its stamp.
  bool kept_time(std::uint64_t until_ns, std::chrono::nanoseconds late) const {
    if (buffers().empty() || buffers().back().stamp_ns < until_ns) return false;
    const Strays found = strays();
    const double half_buffer = 0.5e9 * static_cast<double>(buffers().back().samples) / kRate;
    return found.unstamped == 0 && static_cast<double>(-found.lowest) < half_buffer &&
           static_cast<double>(found.highest) < half_buffer &&
           found.latest < static_cast<std::uint64_t>(late.count());
  }

  // How many cycles `samples` are, at the length of the buffers delivered.
  std::uint64_t cycles_in(std::int64_t samples) const {
    if (samples <= 0) return 0;
    std::uint64_t delivered = 0;
    for (const Buffer& buffer : buffers()) delivered += buffer.samples;
    if (buffers().empty() || delivered == 0) return 0;
    const double cycle = static_cast<double>(delivered) / static_cast<double>(buffers().size());
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(samples) / cycle));
  }

 private:
  std::array<Buffer, 1024> buffers_{};
  std::atomic<std::size_t> count_{0};
  // The real-time thread's own until the count is read.
  bool heard_ = false;
  std::uint64_t before_heard_ = 0;
};

TEST_F(PipeWireTest, ASkippedCycleBecomesExactlyItsLengthOfSilence) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  // The 40th microphone buffer never reaches the ring, as if PipeWire had
  // skipped the cycle: well inside the chunk, as a hole in the proof span
  // before the cut has no later stamp in the chunk to prove it.
  DeliveryLog mic_log;
  DeliveryLog system_log;
  std::atomic<std::size_t> withheld{0};
  detail::CaptureHooks hooks;
  hooks.withhold = [&](CaptureTrack track, std::span<const std::int16_t> samples,
                       std::uint64_t stamp_ns) {
    DeliveryLog& log = track == CaptureTrack::Mic ? mic_log : system_log;
    log.add(stamp_ns, samples);
    if (track != CaptureTrack::Mic || log.buffers().size() != 40) return false;
    withheld = samples.size();
    return true;
  };
  CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"), std::move(hooks));
  ASSERT_TRUE(run.ready()) << run.start_failure();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 1, dir.path() / "mic.wav", dir.path() / "system.wav"));
  std::this_thread::sleep_for(3s);
  // The stamps are CLOCK_MONOTONIC, as this clock is.
  const auto cut_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
          .count());
  ASSERT_TRUE(request_close_chunk(run.commands()));
  ASSERT_TRUE(run.stop());
  ASSERT_GT(withheld.load(), 0U);

  // On a loaded machine the streams skip cycles of their own now and then
  // (the fake microphone's loopback runs late in pipewire-pulse, a stream
  // whose process is late misses its buffer, a late server skips whole
  // cycles): each is its length of silence as well, by the stream's own
  // stamps, and the withheld buffer is counted once besides them. Every
  // cycle skipped a proof span before the chunk's cut is filled; one
  // skipped later is if a stamp that proves it reached the writer before
  // it ended the chunk (the buffers past the cut count); none is filled
  // that the stamps never showed. The stamps give a cycle's time; a
  // resampled buffer holds a third of a 48 kHz quantum, so each silence may
  // differ from its cycle by a sample. Unloaded, this is exactly one gap of
  // the withheld length and none on the system track.
  const auto span =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(detail::kProofSpan).count());
  const auto skipped_range = [&](const DeliveryLog& log) {
    return std::pair(log.skipped_samples(cut_ns - span, false),
                     log.skipped_samples(std::numeric_limits<std::uint64_t>::max(), true));
  };
  const auto [mic_least, mic_most] = skipped_range(mic_log);
  const std::uint64_t mic_gaps = run.mic_counters->gaps.load();
  const auto mic_filled = static_cast<std::int64_t>(run.mic_counters->gap_samples.load()) -
                          static_cast<std::int64_t>(withheld.load());
  EXPECT_GE(mic_gaps, 1U);
  EXPECT_LE(mic_gaps, 1 + mic_log.cycles_in(mic_most)) << mic_most << " samples skipped";
  EXPECT_GE(mic_filled + static_cast<std::int64_t>(mic_gaps), mic_least);
  EXPECT_LE(mic_filled, mic_most + static_cast<std::int64_t>(mic_gaps));
  const auto [system_least, system_most] = skipped_range(system_log);
  const std::uint64_t system_gaps = run.system_counters->gaps.load();
  const auto system_filled = static_cast<std::int64_t>(run.system_counters->gap_samples.load());
  EXPECT_LE(system_gaps, system_log.cycles_in(system_most)) << system_most << " samples skipped";
  EXPECT_GE(system_filled + static_cast<std::int64_t>(system_gaps), system_least);
  EXPECT_LE(system_filled, system_most + static_cast<std::int64_t>(system_gaps));
  EXPECT_EQ(run.mic_counters->overflow_samples.load(), 0U);
  const auto mic = track_samples(dir.path() / "mic.wav");
  const auto system = track_samples(dir.path() / "system.wav");
  // The hole is there as silence, and both tracks keep the same length (the
  // two streams' first buffers may land a few quanta apart on a loaded
  // machine, and a cycle skipped just before the cut is not in the chunk).
  EXPECT_GE(longest_zero_run(mic) + 1, withheld.load());
  const auto unsettled =
      static_cast<std::size_t>(mic_most - mic_least + system_most - system_least);
  EXPECT_NEAR(seconds_of(mic.size()), seconds_of(system.size()), 0.06 + seconds_of(unsettled));
  // Closed chunk totals are what the files read back.
  EXPECT_EQ(run.mic_counters->closed().file_samples, mic.size());
  EXPECT_EQ(run.system_counters->closed().file_samples, system.size());
}

TEST_F(PipeWireTest, AWriterStalledPastTheRingLosesNoTimeAndGoesOn) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  std::atomic<int> drains{0};
  detail::CaptureHooks hooks;
  // What each stream delivered while the writer did not take it: over the
  // stall, and from the start of the drain before it (the writer may be
  // held up longer than the stall, by the disk or a loaded machine, after
  // its last look at the rings).
  enum Phase { Before, LastDrain, Stalled, After };
  std::atomic<Phase> phase{Before};
  std::array<std::atomic<std::uint64_t>, 2> undrained{};
  std::array<std::atomic<std::uint64_t>, 2> stalled{};
  hooks.withhold = [&](CaptureTrack track, std::span<const std::int16_t> samples, std::uint64_t) {
    const std::size_t at = track == CaptureTrack::Mic ? 0 : 1;
    const Phase now = phase.load();
    if (now == LastDrain || now == Stalled) undrained[at] += samples.size();
    if (now == Stalled) stalled[at] += samples.size();
    return false;
  };
  // About a second in, the writer stops for 3 s: a second more than the
  // rings hold.
  hooks.before_drain = [&] {
    const int drain = ++drains;
    if (drain == 99) phase = LastDrain;
    if (drain != 100) return;
    phase = Stalled;
    std::this_thread::sleep_for(3s);
    phase = After;
  };
  log::Capture logs;
  CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"), std::move(hooks));
  ASSERT_TRUE(run.ready()) << run.start_failure();
  // The files start and end at the instants the loop takes the requests
  // up, a wake-up after they are sent.
  const auto opening = SteadyClock::now();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 1, dir.path() / "mic.wav", dir.path() / "system.wav"));
  std::this_thread::sleep_for(6s);
  const auto closing = SteadyClock::now();
  ASSERT_TRUE(request_close_chunk(run.commands()));
  ASSERT_TRUE(run.stop());
  EXPECT_GE(drains.load(), 100);

  const double wall = seconds_between(opening, closing);
  for (auto [name, counters, at] :
       {std::tuple{"mic", run.mic_counters.get(), std::size_t{0}},
        std::tuple{"system", run.system_counters.get(), std::size_t{1}}}) {
    SCOPED_TRACE(name);
    // What did not fit the ring, no more: about one second, the stall less
    // the ring, and more only when the writer was held up longer. A buffer
    // goes in whole or not at all (a third of a 48 kHz quantum here), and
    // one may come as the phase changes: three buffers' slack.
    const auto ring = static_cast<double>(detail::kCaptureRingSamples);
    const auto lost = static_cast<double>(counters->overflow_samples.load());
    const double buffers = 3 * 342;
    EXPECT_GT(seconds_of(stalled[at].load()), 2.9);
    EXPECT_GE(lost, static_cast<double>(stalled[at].load()) - ring - buffers);
    EXPECT_LE(lost, static_cast<double>(undrained[at].load()) - ring + buffers);
    EXPECT_GE(counters->gaps.load(), 1U);
    const auto samples = track_samples(dir.path() / fmt::format("{}.wav", name));
    // The graph delivers a quantum (up to 43 ms here) late: the chunk's
    // ends wait for it, so the track covers the time it was open. The wall
    // time is the test's, between sending the requests; the loop takes each
    // up a wake-up later, and with the writer's catching up after the stall
    // on a loaded machine the two wake-ups have been seen 21 ms apart. The
    // second that did not fit is what a lost span would show.
    EXPECT_NEAR(seconds_of(samples.size()), wall, 0.03);
    // Audio after the stall: the recording went on.
    const std::span<const std::int16_t> tail(samples.data() + samples.size() - 8000, 8000);
    EXPECT_GT(tone_power(tail, name == std::string_view("mic") ? 440 : 1000), 1e9);
    EXPECT_EQ(logs.count_containing(fmt::format("{} capture fell behind", name)), 1);
  }
}

// A disk that stops answering holds up the writer thread alone: the
// commands are carried out at once, a chunk switch asked meanwhile can be
// given up, and what reached the files before the stall stays there. Stop
// ends the capture thread without waiting for a writer the disk has held
// longer than the writer's limit already: neither for the last cut nor for
// the writer's end (a wait for each would take the cut's and the writer's
// limits, 740 ms, whatever the load).
TEST_F(PipeWireTest, ADiskThatStopsAnsweringHoldsUpNeitherTheCommandsNorTheStop) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  std::filesystem::create_directories(dir.path() / "2");
  syncsafe::testing::AppendFaults disk(dir.path());
  log::Capture logs;
  std::optional<CaptureRun> run;
  run.emplace(source_id("t_mic"), source_id("t_out.monitor"));
  ASSERT_TRUE(run->ready()) << run->start_failure();
  ASSERT_TRUE(
      request_open_chunk(run->commands(), 1, dir.path() / "mic.wav", dir.path() / "system.wav"));
  std::this_thread::sleep_for(1500ms);
  disk.stall_for(30s);
  ASSERT_TRUE(disk.wait_for_stalled_write(2s));
  const auto kept = run->mic_counters->file_samples.load();
  EXPECT_GT(seconds_of(kept), 1.0);

  // A microphone switch is carried out while the writer waits for the disk.
  const auto switching = SteadyClock::now();
  run->send({CaptureCommand::SwitchMic{source_by_key("t_mic"), std::nullopt}});
  EXPECT_TRUE(tamsu::testing::wait_until(
      [&] { return logs.count_containing("SwitchMic: mic now t_mic") == 1; }, 2s));
  EXPECT_LT(seconds_between(switching, SteadyClock::now()), 0.2);
  // The next chunk cannot open: the requester gives it up.
  auto rotation =
      send_open_chunk(run->commands(), 2, dir.path() / "2/mic.wav", dir.path() / "2/system.wav");
  ASSERT_TRUE(rotation);
  EXPECT_FALSE(rotation->wait(500ms));
  EXPECT_TRUE(rotation->give_up());

  const auto stopping = SteadyClock::now();
  ASSERT_TRUE(run->stop());
  EXPECT_LT(seconds_between(stopping, SteadyClock::now()),
            std::chrono::duration<double>(detail::kWriterStopLimit).count());
  run.reset();
  EXPECT_EQ(logs.count_containing("capture writer still busy with the disk"), 1);

  // Once the disk answers, the writer finishes its files by itself.
  disk.release();
  EXPECT_TRUE(
      tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
  for (const char* name : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(name);
    const auto samples = track_samples(dir.path() / name);
    EXPECT_GE(samples.size(), kept - kCaptureFrameSamples);
    const std::span<const std::int16_t> first(samples.data(), 8000);
    EXPECT_GT(tone_power(first, name == std::string_view("mic.wav") ? 440 : 1000), 1e9);
  }
  // The chunk given up was never opened.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "2/mic.wav") &&
               !track_samples(dir.path() / "2/mic.wav").empty());
}

// A disk whose flushes are slow: a chunk switch's close of the old files
// (a file and two folders a track) takes 3 s, more than the rings hold,
// and costs no sample: the new files take the audio meanwhile, and the
// answer comes once the old ones are on the disk. The server plays the
// tones, as each half second of the new files is asked to hold its tone
// (a starved player left both tracks' last half second without theirs).
TEST_F(PipeWireTest, AChunkSwitchWhoseCloseTheDiskHoldsUpLosesNoSamples) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000, tamsu::testing::TwoTones::Source::Server);
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  for (const char* chunk : {"1", "2"}) std::filesystem::create_directories(dir.path() / chunk);
  log::Capture logs;
  CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"));
  ASSERT_TRUE(run.ready()) << run.start_failure();
  syncsafe::testing::SlowSyncs disk(dir.path(), 500ms);
  const auto opening = SteadyClock::now();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 1, dir.path() / "1/mic.wav", dir.path() / "1/system.wav"));
  std::this_thread::sleep_for(1500ms);
  const auto switching = SteadyClock::now();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 2, dir.path() / "2/mic.wav", dir.path() / "2/system.wav"));
  // Answered once the old files' six flushes are done.
  EXPECT_GE(disk.syncs(), 6U);
  EXPECT_GE(seconds_between(switching, SteadyClock::now()), 2.9);
  std::this_thread::sleep_for(1500ms);
  const auto closing = SteadyClock::now();
  ASSERT_TRUE(request_close_chunk(run.commands()));
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(disk.syncs(), 12U);

  const double wall = seconds_between(opening, closing);
  for (auto [name, counters, hz] : {std::tuple{"mic", run.mic_counters.get(), 440.0},
                                    std::tuple{"system", run.system_counters.get(), 1000.0}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(counters->overflow_samples.load(), 0U);
    EXPECT_EQ(logs.count_containing(fmt::format("{} capture fell behind", name)), 0);
    const auto first = track_samples(dir.path() / fmt::format("1/{}.wav", name));
    const auto second = track_samples(dir.path() / fmt::format("2/{}.wav", name));
    // The two files are the time between the requests, as one would be.
    EXPECT_NEAR(seconds_of(first.size() + second.size()), wall, 0.03);
    EXPECT_NEAR(seconds_of(first.size()), seconds_between(opening, switching), 0.03);
    // The tone throughout the new file, over the time the old one closed.
    ASSERT_GT(second.size(), 4u * 16000u);
    for (std::size_t at = 0; at + 8000 <= second.size(); at += 8000) {
      SCOPED_TRACE(at);
      EXPECT_GT(tone_power(std::span(second).subspan(at, 8000), hz), 1e9);
    }
  }
}

// A full disk: the frames it refuses are counted with why and where, their
// time goes into the file as silence once writing works again, and the
// recording goes on. A chunk switch while the old files are refused opens
// the new ones with the time the old ones could not take, so that the
// chunks one after the other keep the time line. The files are compared
// with the frames the capture was given, which the live pipeline gets too:
// on a loaded machine the players fall behind now and then, and the server
// plays some 0.9 s of exact silence in their place, into both tracks.
TEST_F(PipeWireTest, AFullDiskCostsItsTimeAsSilenceAndTheRecordingGoesOn) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  for (const bool switching : {false, true}) {
    SCOPED_TRACE(switching ? "a chunk switch while the disk refuses" : "one chunk");
    tamsu::testing::TempDir dir("tamsu-capture");
    std::filesystem::create_directories(dir.path() / "1");
    std::filesystem::create_directories(dir.path() / "2");
    // Only the first chunk's folder is refused.
    syncsafe::testing::AppendFaults disk(dir.path() / "1");
    CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"));
    ASSERT_TRUE(run.ready()) << run.start_failure();
    auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
    auto [system_tx, system_rx] = runtime::unbounded_channel<CapturedFrame>();
    run.send({CaptureCommand::SetMicFrames{mic_tx}});
    run.send({CaptureCommand::SetSystemFrames{system_tx}});
    const auto opening = SteadyClock::now();
    ASSERT_TRUE(request_open_chunk(run.commands(), 1, dir.path() / "1/mic.wav",
                                   dir.path() / "1/system.wav"));
    std::this_thread::sleep_for(1s);
    const auto failing = SteadyClock::now();
    disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
    // The writer meets the full disk with its next frames, as soon as a
    // loaded machine lets it get to them; it drains the system track after
    // the microphone's, so that one can be a frame or more behind.
    EXPECT_TRUE(tamsu::testing::wait_until(
        [&] {
          return run.mic_counters->write_trouble().failed_frames > 10 &&
                 run.system_counters->write_trouble().failed_frames > 10;
        },
        5s));
    const auto trouble = run.mic_counters->write_trouble();
    EXPECT_TRUE(trouble.failing);
    EXPECT_EQ(trouble.kind, syncsafe::IoErrorKind::StorageFull);
    EXPECT_EQ(trouble.path, dir.path() / "1/mic.wav");
    if (switching) {
      ASSERT_TRUE(request_open_chunk(run.commands(), 2, dir.path() / "2/mic.wav",
                                     dir.path() / "2/system.wav"));
    }
    std::this_thread::sleep_for(500ms);
    disk.fail_with(std::nullopt);
    const std::uint64_t back_ns = detail::monotonic_now_ns();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(run.mic_counters->write_trouble().failing);
    const auto closing = SteadyClock::now();
    ASSERT_TRUE(request_close_chunk(run.commands()));
    ASSERT_TRUE(run.stop());

    std::uint64_t refused_frames = 0;
    for (auto [name, hz, counters, frames_rx] :
         {std::tuple{"mic.wav", 440.0, run.mic_counters.get(), &mic_rx},
          std::tuple{"system.wav", 1000.0, run.system_counters.get(), &system_rx}}) {
      SCOPED_TRACE(name);
      const auto first = track_samples(dir.path() / "1" / name);
      const auto second =
          switching ? track_samples(dir.path() / "2" / name) : std::vector<std::int16_t>{};
      const auto frames = drain_frames(*frames_rx);
      std::vector<CapturedFrame> first_frames;
      std::vector<CapturedFrame> second_frames;
      for (const CapturedFrame& frame : frames) {
        (frame.chunk_index == 1 ? first_frames : second_frames).push_back(frame);
      }
      const std::uint64_t refused = counters->write_trouble().failed_frames;
      refused_frames += refused;
      EXPECT_GT(refused, 10U);
      // The time line is whole: the frames the disk refused are in it as
      // silence in their place, no more and no less, at the head of the
      // second chunk when the switch came while the first chunk's files
      // were refused (the old files' last frame, at the cut, is a shorter
      // one).
      EXPECT_NEAR(seconds_of(first.size() + second.size()), seconds_between(opening, closing),
                  0.03);
      const RefusedFrames in_first = expect_file_holds_frames(first, first_frames);
      EXPECT_EQ(in_first.count, refused);
      if (switching) {
        // The first files end where their frames began to be refused: at
        // the disk's filling, or a little before it when a loaded machine
        // let the writer get to the frames captured before it only after.
        const auto refused_from =
            std::ranges::find_if(first_frames, [](const CapturedFrame& f) { return !f.written; });
        ASSERT_NE(refused_from, first_frames.end());
        const SteadyClock::time_point refused_at{std::chrono::nanoseconds(refused_from->stamp_ns)};
        EXPECT_LT(seconds_between(refused_at, failing), 1.5);
        EXPECT_NEAR(seconds_of(first.size()), seconds_between(opening, refused_at), 0.1);
        EXPECT_GT(in_first.after_last_written, 10U * kCaptureFrameSamples);
        const RefusedFrames in_second =
            expect_file_holds_frames(second, second_frames, in_first.after_last_written);
        EXPECT_EQ(in_second.count, 0U);
      } else {
        EXPECT_TRUE(second_frames.empty());
        EXPECT_EQ(in_first.after_last_written, 0U);
      }
      // The recording goes on: every frame captured once the disk took
      // writes again went in, and their 1.5 s hold the tone (a player's
      // stop leaves some of it).
      std::vector<std::int16_t> after_back;
      for (const CapturedFrame& frame : switching ? second_frames : first_frames) {
        if (frame.stamp_ns <= back_ns) continue;
        EXPECT_TRUE(frame.written);
        const auto content = frame.content();
        after_back.insert(after_back.end(), content.begin(), content.end());
      }
      EXPECT_GT(seconds_of(after_back.size()), 1.0);
      EXPECT_GT(tone_power(after_back, hz), 1e9);
    }
    // The frames the tracks count as refused are the writes the disk
    // refused; with the switch the old files' headers were refused too, as
    // they were finished.
    EXPECT_GE(disk.writes_failed(), refused_frames);
    EXPECT_LE(disk.writes_failed(), refused_frames + (switching ? 2U : 0U));
  }
}

TEST_F(PipeWireTest, ALostMicIsReportedOnceAndTheSwitchedMicGoesOnInTheSameFile) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  auto spare = harness().add_fake_microphone("t_spare");
  ASSERT_TRUE(spare) << spare.error();
  auto spare_player = harness().play("t_spare_sink", harness().tone_wav(30, 700));
  ASSERT_TRUE(spare_player) << spare_player.error();
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-capture");
  const auto start = SteadyClock::now();
  {
    CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"));
    ASSERT_TRUE(run.ready()) << run.start_failure();
    ASSERT_TRUE(
        request_open_chunk(run.commands(), 1, dir.path() / "mic.wav", dir.path() / "system.wav"));
    std::this_thread::sleep_for(1s);

    tones.unload_mic();
    auto died = run.events().recv_timeout(5s);
    ASSERT_TRUE(died);
    EXPECT_EQ(*died,
              (DeviceEvent{StreamDied{CaptureTrack::Mic, StreamDeathReason::target_gone()}}));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(drain_events(run.events()).empty());

    run.send({CaptureCommand::SwitchMic{source_by_key("t_spare"), std::nullopt}});
    // Until the spare's tone is in the file (its stream can take a second
    // or more to start on a loaded machine), then half a second more of it.
    const auto spare_heard = [&] {
      const auto so_far = track_samples(dir.path() / "mic.wav", true);
      if (so_far.size() < 8000) return false;
      const std::span<const std::int16_t> tail(so_far.data() + so_far.size() - 8000, 8000);
      return tone_power(tail, 700) > 100 * tone_power(tail, 440);
    };
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(tamsu::testing::wait_until(spare_heard, 10s));
    std::this_thread::sleep_for(500ms);
    run.send({CaptureCommand::CloseChunk{}});
    ASSERT_TRUE(run.stop());
    // Taking the streams down at Stop is no death.
    EXPECT_TRUE(drain_events(run.events()).empty());
  }
  const double wall = seconds_between(start, SteadyClock::now());
  const auto mic = track_samples(dir.path() / "mic.wav");
  // The dead stretch is silence in the file: the time line goes on.
  EXPECT_GT(seconds_of(mic.size()), wall - 1.0);
  ASSERT_GT(mic.size(), 16000U);
  const std::span<const std::int16_t> before(mic.data(), 8000);
  const std::span<const std::int16_t> after(mic.data() + mic.size() - 8000, 8000);
  EXPECT_GT(tone_power(before, 440), 100 * tone_power(before, 700));
  EXPECT_GT(tone_power(after, 700), 100 * tone_power(after, 440));
  spare_player->kill();
  (void)harness().unload_module(spare->source_module);
  (void)harness().unload_module(spare->sink_module);
}

TEST_F(PipeWireTest, AnOpenRequestTheLoopTakesUpTooLateLeavesTheOpenChunkWriting) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  tamsu::testing::TempDir dir("tamsu-capture");
  for (const char* chunk : {"2", "3"}) std::filesystem::create_directories(dir.path() / chunk);
  std::mutex mutex;
  std::condition_variable changed;
  bool stall = false;
  bool stalled = false;
  detail::CaptureHooks hooks;
  hooks.before_commands = [&] {
    std::unique_lock lock(mutex);
    if (!stall) return;
    stalled = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !stall; });
  };
  CaptureRun run(source_id("t_mic"), source_id("t_out.monitor"), std::move(hooks));
  ASSERT_TRUE(run.ready()) << run.start_failure();
  ASSERT_TRUE(
      request_open_chunk(run.commands(), 2, dir.path() / "2/mic.wav", dir.path() / "2/system.wav"));
  log::Capture logs;
  {
    std::lock_guard lock(mutex);
    stall = true;
  }
  const auto asked = SteadyClock::now();
  auto late = request_open_chunk(run.commands(), 3, dir.path() / "3/mic.wav",
                                 dir.path() / "3/system.wav", 500ms);
  // Given up at its limit, not held for the stalled loop; a loaded machine
  // may wake the asking thread late.
  const double waited = seconds_between(asked, SteadyClock::now());
  EXPECT_GE(waited, 0.45);
  EXPECT_LT(waited, 2.0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "audio I/O: capture loop did not open chunk 3 within 0.5s");
  EXPECT_EQ(late.error().io_error().kind(), syncsafe::IoErrorKind::TimedOut);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(stalled);
    stall = false;
    changed.notify_all();
  }
  const auto warned = [&] {
    return logs.count("open chunk 3: its request timed out; the current chunk stays open") == 1;
  };
  for (int i = 0; i < 100 && !warned(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(warned());
  // The late files were made and closed again, empty; chunk 2 goes on.
  EXPECT_TRUE(track_samples(dir.path() / "3/mic.wav").empty());
  EXPECT_TRUE(track_samples(dir.path() / "3/system.wav").empty());
  const auto before = track_samples(dir.path() / "2/mic.wav", true).size();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(track_samples(dir.path() / "2/mic.wav", true).size(), before + 4000);
  ASSERT_TRUE(run.stop());
}

TEST_F(PipeWireTest, ASourceTheServerDoesNotHoldEndsCaptureBeforeItIsReady) {
  auto out = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  CaptureRun run(7, source_id("t_out.monitor"));
  EXPECT_FALSE(run.ready());
  EXPECT_EQ(run.start_failure(), "source not found: id=7");
  (void)harness().unload_module(*out);
}

TEST_F(PipeWireTest, CaptureOneRecordsTheSourceForTheTimeAsked) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  // A loaded machine can stall the sound server: its stamps then jump (the
  // cycles it skipped, a hole just before the end that no later stamp
  // proves) or stand still (the buffers it sends as it comes back), or its
  // buffers come late or not before the end, and what it holds back past
  // the end's wait is not in the file. A capture whose stream did not keep
  // time to its end is taken again, three times at most.
  std::uint64_t end_ns = 0;
  const auto kept_time = [&end_ns](const DeliveryLog& delivered) {
    return delivered.kept_time(end_ns, detail::kCutWait);
  };
  std::shared_ptr<SampleBuffer> buffer;
  std::unique_ptr<DeliveryLog> log;
  double took = 0;
  for (int attempt = 0; attempt < 3 && !(log && kept_time(*log)); ++attempt) {
    buffer = std::make_shared<SampleBuffer>();
    log = std::make_unique<DeliveryLog>();
    detail::CaptureHooks hooks;
    hooks.withhold = [delivered = log.get()](CaptureTrack, std::span<const std::int16_t> samples,
                                             std::uint64_t stamp_ns) {
      delivered->add(stamp_ns, samples);
      return false;
    };
    const auto start = SteadyClock::now();
    end_ns = detail::monotonic_now_ns() + 2'000'000'000U;
    auto captured = detail::run_capture_one(source_by_key("t_mic"), 2s,
                                            WavFrameWriter::Target(buffer), std::move(hooks));
    ASSERT_TRUE(captured) << captured.error().to_string();
    took = seconds_between(start, SteadyClock::now());
  }
  // The last capture is checked whether or not its stream kept time: one
  // that did not says so with the failure.
  const DeliveryLog::Strays strays = log->strays();
  SCOPED_TRACE(::testing::Message()
               << (kept_time(*log) ? "the stream kept time" : "no capture's stream kept time")
               << ": stamps' leads from " << strays.lowest << " to " << strays.highest << " ns, "
               << strays.unstamped << " buffers without a stamp, one " << strays.latest
               << " ns after its stamp");
  // The call also connects to the server, waits out the stop's cut and
  // takes its stream and connection down, which a loaded machine slows:
  // only a capture cut short, or one that waited out a limit, is wrong.
  EXPECT_GT(took, 1.5);
  EXPECT_LT(took, 4.0);
  std::lock_guard lock(buffer->mutex);
  // The time asked for, from the open to its end, to within a few samples:
  // the stream's start is silence at the head of the file's time line, and
  // the source is heard to the end, not padded out.
  EXPECT_NEAR(static_cast<double>(buffer->samples.size()), 32000.0, 16.0);
  const auto heard = [](std::int16_t sample) { return sample != 0; };
  EXPECT_LT(std::ranges::find_if(buffer->samples, heard) - buffer->samples.begin(), 3200);
  EXPECT_LT(std::find_if(buffer->samples.rbegin(), buffer->samples.rend(), heard) -
                buffer->samples.rbegin(),
            16);
  EXPECT_GT(tone_power(buffer->samples, 440), 100 * tone_power(buffer->samples, 1000));
}

// A server stalled as the stream starts can hand the stream's first
// buffers, when it comes back, to a turn that reads a later cycle's time:
// the first stamps come a cycle late, and every stamp after them says so.
// The source's audio goes into the file where those later stamps put it,
// not a cycle after. The server is stopped for 0.7 s a moment after the
// capture starts, as its stream's first cycle comes (pw-play's quantum is
// 2048 at 48 kHz: its buffers are 682 samples here), until a capture's first
// stamps came late with no hole after them (six captures at most). Stopped
// too late, the first buffer comes before the stop; too early, the stream
// joins the graph amid the cycles the server runs late when it comes back,
// its first buffer long after its stamp (a backlog handed on at once, its
// stamps made up turn by turn: not judged); the moment moves accordingly.
TEST_F(PipeWireTest, CaptureOneOfAStreamWhoseFirstStampsCameLateIsPlacedByTheStampsAfterThem) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  bool late = false;
  auto stop_after = 16ms;
  for (int attempt = 0; attempt < 6 && !late; ++attempt) {
    SCOPED_TRACE(::testing::Message()
                 << "the server stopped " << stop_after.count() << " ms after the capture started");
    auto buffer = std::make_shared<SampleBuffer>();
    DeliveryLog log;
    // The writer thread starts just after the file opens: its first drain
    // is the file's open, to the thread's start-up.
    std::atomic<std::uint64_t> first_drain{0};
    detail::CaptureHooks hooks;
    hooks.withhold = [&log](CaptureTrack, std::span<const std::int16_t> samples,
                            std::uint64_t stamp_ns) {
      log.add(stamp_ns, samples);
      return false;
    };
    hooks.before_drain = [&first_drain] {
      std::uint64_t unset = 0;
      first_drain.compare_exchange_strong(unset, detail::monotonic_now_ns());
    };
    std::thread staller([this, stop_after] {
      std::this_thread::sleep_for(stop_after);
      auto pause = harness().pause_server();
      std::this_thread::sleep_for(700ms);
    });
    auto captured = detail::run_capture_one(source_by_key("t_mic"), 2s,
                                            WavFrameWriter::Target(buffer), std::move(hooks));
    staller.join();
    ASSERT_TRUE(captured) << captured.error().to_string();
    const auto leads = log.leads();
    ASSERT_GT(leads.size(), 10U);
    const DeliveryLog::Strays strays = log.strays();
    const double half_buffer = 0.5e9 * static_cast<double>(log.buffers().back().samples) / kRate;
    const DeliveryLog::Buffer& first = log.buffers().front();
    const std::uint64_t first_waited =
        first.seen_ns > first.stamp_ns ? first.seen_ns - first.stamp_ns : 0;
    if (first_waited < 5'000'000) {
      stop_after -= 3ms;
    } else if (first_waited > 50'000'000) {
      stop_after += 2ms;
    } else {
      stop_after += attempt % 2 == 0 ? 1ms : -1ms;
    }
    // The moment was too early: a backlog, not late first stamps.
    if (first_waited > 100'000'000) continue;
    // A hole would be silence in the file, which the head below cannot tell
    // from the stall's.
    if (static_cast<double>(-strays.lowest) < half_buffer ||
        static_cast<double>(strays.highest) >= half_buffer || strays.unstamped > 0) {
      continue;
    }
    late = true;
    // The first sample's time by the stamps at the end.
    const std::int64_t first_ns =
        static_cast<std::int64_t>(log.buffers().front().stamp_ns) + leads.back().lead_ns -
        static_cast<std::int64_t>((log.buffers().front().samples - 1) * 1'000'000'000 / 16000);
    // The player's first buffers after the stall can be silence of its own.
    const double expected_head =
        static_cast<double>(first_ns - static_cast<std::int64_t>(first_drain.load())) * kRate /
            1e9 +
        static_cast<double>(log.before_heard());
    std::lock_guard lock(buffer->mutex);
    const auto heard = std::ranges::find_if(buffer->samples, [](std::int16_t s) { return s != 0; });
    const auto head = static_cast<double>(heard - buffer->samples.begin());
    SCOPED_TRACE(::testing::Message()
                 << "stamps' leads from " << strays.lowest << " to " << strays.highest << " ns");
    // What a failure needs to be played again through the gap tracker: the
    // first buffers' stamps, from the first's, their lengths and how long
    // after its stamp each came, and the file's open (the first drain).
    std::string delivered;
    for (const DeliveryLog::Buffer& came :
         log.buffers().first(std::min<std::size_t>(log.buffers().size(), 40))) {
      delivered +=
          fmt::format(" {}/{}/{}", static_cast<std::int64_t>(came.stamp_ns - first.stamp_ns),
                      came.samples, static_cast<std::int64_t>(came.seen_ns - came.stamp_ns));
    }
    SCOPED_TRACE(::testing::Message()
                 << "the file opened "
                 << static_cast<std::int64_t>(first_drain.load() - first.stamp_ns)
                 << " ns after the first stamp; buffers (stamp/samples/came):" << delivered);
    // The file opens a moment before the writer starts (later still on a
    // loaded machine), less than half a buffer: a late line is a buffer
    // or two.
    const double half = static_cast<double>(log.buffers().back().samples) / 2;
    EXPECT_GE(head, expected_head - 16.0);
    EXPECT_LT(head, expected_head + half);
    EXPECT_NEAR(static_cast<double>(buffer->samples.size()), 32000.0, 16.0);
  }
  if (!late) GTEST_SKIP() << "no capture's first stamps came late";
}

// The harness's server tone, which the recorder's tests read as they read
// a played tone: into a mono and into a stereo sink, its source hears it at
// the level of a player's tone of the same frequency, at that frequency,
// with no quiet run longer than a sine's zero crossing makes. It is never
// the default source, and it goes with its handle. A loaded machine can
// skip a cycle (the server late, or the capture), which the capture fills
// with its length of silence: a capture whose stamps show a skip is taken
// again, three times at most.
TEST_F(PipeWireTest, AServerToneIsHeardAsAPlayedToneIsAndGoesWithItsHandle) {
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto out = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  // Two seconds of `source`, less its first quarter (the stream's start),
  // and the samples its stamps show skipped.
  std::int64_t skipped = 0;
  const auto heard = [&skipped](const std::string& source) {
    auto buffer = std::make_shared<SampleBuffer>();
    DeliveryLog log;
    detail::CaptureHooks hooks;
    hooks.withhold = [&log](CaptureTrack, std::span<const std::int16_t> samples,
                            std::uint64_t stamp_ns) {
      log.add(stamp_ns, samples);
      return false;
    };
    auto captured = detail::run_capture_one(source_by_key(source), 2s,
                                            WavFrameWriter::Target(buffer), std::move(hooks));
    EXPECT_TRUE(captured) << captured.error().to_string();
    skipped = log.skipped_samples(std::numeric_limits<std::uint64_t>::max(), true);
    std::lock_guard lock(buffer->mutex);
    const std::size_t skip = std::min<std::size_t>(4000, buffer->samples.size());
    return std::vector<std::int16_t>(buffer->samples.begin() + static_cast<std::ptrdiff_t>(skip),
                                     buffer->samples.end());
  };
  const auto peak = [](const std::vector<std::int16_t>& samples) {
    int loudest = 0;
    for (const std::int16_t sample : samples) loudest = std::max(loudest, std::abs(int{sample}));
    return loudest;
  };
  // The longest run of samples quieter than a sine's zero crossing makes.
  const auto longest_quiet_of = [](const std::vector<std::int16_t>& samples) {
    std::size_t quiet = 0;
    std::size_t longest = 0;
    for (const std::int16_t sample : samples) {
      quiet = std::abs(int{sample}) > 2000 ? 0 : quiet + 1;
      longest = std::max(longest, quiet);
    }
    return longest;
  };
  struct Case {
    const char* sink;
    const char* source;
    double hz;
  };
  for (const Case& c : {Case{"t_mic_sink", "t_mic", 440}, Case{"t_out", "t_out.monitor", 1000}}) {
    SCOPED_TRACE(c.sink);
    std::vector<std::int16_t> played;
    {
      auto player = harness().play(c.sink, harness().tone_wav(30, c.hz));
      ASSERT_TRUE(player) << player.error();
      std::this_thread::sleep_for(300ms);
      // A capture that skipped cycles holds a jump, whose peak the
      // resampler overshoots: the reference is taken from one that did not.
      played = heard(c.source);
      for (int again = 0; again < 2 && skipped > 0; ++again) played = heard(c.source);
      ASSERT_LE(skipped, 0) << "every capture of the played tone skipped cycles";
    }
    auto tone = harness().play_tone(c.sink, c.hz);
    ASSERT_TRUE(tone) << tone.error();
    // A heavily loaded machine can also leave a gap in the tone itself that
    // the capture's stamps do not show (seen beside two full test runs: 21
    // ms of silence, no skip): such a capture is taken again too.
    std::vector<std::int16_t> samples = heard(c.source);
    for (int again = 0; again < 2 && (skipped > 0 || longest_quiet_of(samples) >= 16); ++again)
      samples = heard(c.source);
    ASSERT_LE(skipped, 0) << "every capture of the tone skipped cycles";
    ASSERT_GT(samples.size(), 16000U);
    EXPECT_NEAR(peak(samples), peak(played), 0.03 * peak(played));
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    EXPECT_NEAR(static_cast<double>(crossings) * kRate / 2.0 / static_cast<double>(samples.size()),
                c.hz, 0.01 * c.hz);
    EXPECT_LT(longest_quiet_of(samples), 16U);
    auto fallback = harness().pactl({"get-default-source"});
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_FALSE(tamsu::testing::PipeWireHarness::is_server_tone(*fallback)) << *fallback;

    tone->stop();
    EXPECT_TRUE(tamsu::testing::wait_until(
        [] {
          auto graph = snapshot_pipewire_graph();
          return graph && std::ranges::none_of(*graph, [](const AudioSource& node) {
                   return tamsu::testing::PipeWireHarness::is_server_tone(node.node_name);
                 });
        },
        5s));
  }
  (void)harness().unload_module(*out);
  (void)harness().unload_module(mic->source_module);
  (void)harness().unload_module(mic->sink_module);
}

// The source unplugged a second in: the capture ends there and fails, so
// no caller takes the second it heard for the time it asked for.
TEST_F(PipeWireTest, CaptureOneOfASourceThatGoesEndsThereAndFails) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  const AudioSource mic = source_by_key("t_mic");
  auto buffer = std::make_shared<SampleBuffer>();
  const auto start = SteadyClock::now();
  std::thread unplug([&] {
    std::this_thread::sleep_for(1s);
    tones.unload_mic();
  });
  auto captured = capture_one(mic, 6, 0, buffer);
  const double took = seconds_between(start, SteadyClock::now());
  unplug.join();
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind(), AudioError::Kind::SourceNotFound);
  EXPECT_EQ(captured.error().text(), mic.node_name);
  EXPECT_LT(took, 3.0);
}

TEST_F(PipeWireTest, TheMeterShowsTheTonePeakTenTimesASecondAndSilenceOnceTheSourceGoes) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  std::this_thread::sleep_for(300ms);
  struct Emitted {
    SteadyClock::time_point at;
    std::string event;
    std::string payload;
  };
  std::mutex mutex;
  std::vector<Emitted> emitted;
  const auto taken = [&] {
    std::lock_guard lock(mutex);
    return emitted;
  };
  const auto rms_of = [](const Emitted& e) {
    const std::string key = "\"rms\":";
    return std::stod(e.payload.substr(e.payload.find(key) + key.size()));
  };

  auto [stop, stop_rx] = runtime::unbounded_channel<MeterStop>();
  std::expected<void, AudioError> result;
  const AudioSource mic = source_by_key("t_mic");
  std::thread meter([&, stop_rx = std::move(stop_rx)]() mutable {
    result = run_mic_meter(
        mic, "req-1", std::move(stop_rx), [&](std::string_view event, std::string_view payload) {
          std::lock_guard lock(mutex);
          emitted.push_back({SteadyClock::now(), std::string(event), std::string(payload)});
        });
  });
  // The meter's start (a connection and a stream) takes a loaded machine a
  // while of its own: the levels are counted once it sends them.
  const bool started = tamsu::testing::wait_until([&] { return !taken().empty(); }, 10s);
  if (started) std::this_thread::sleep_for(2200ms);
  const auto playing = taken();
  tones.unload_mic();
  std::this_thread::sleep_for(1s);
  const auto after = taken();
  stop.reset();
  meter.join();
  ASSERT_TRUE(started) << "no level within 10 s of the meter's start";
  ASSERT_TRUE(result) << result.error().to_string();

  ASSERT_GT(playing.size(), 10U);
  EXPECT_EQ(playing.front().event, "mic-level:req-1");
  EXPECT_TRUE(playing.front().payload.starts_with(R"({"request_id":"req-1","rms":)"))
      << playing.front().payload;
  // The last two seconds, all after the first level: about ten a second,
  // never closer than 66 ms.
  const auto window_start = playing.back().at - 2s;
  const auto in_window = std::count_if(playing.begin(), playing.end(),
                                       [&](const Emitted& e) { return e.at > window_start; });
  EXPECT_GE(in_window, 16);
  EXPECT_LE(in_window, 22);
  for (std::size_t i = 1; i < playing.size(); ++i) {
    EXPECT_GE(playing[i].at - playing[i - 1].at, 65ms) << i;
  }
  // The tone's peak is 8000 of 32767.
  EXPECT_NEAR(rms_of(playing.back()), 8000.0 / 32767.0, 0.03);
  EXPECT_EQ(rms_of(after.back()), 0.0);
}

TEST_F(PipeWireTest, ACaptureSinkLeftByADeadRunIsReplacedAndOneInUseIsLeftAlone) {
  // A run that crashed: its process is gone and its sink was never released.
  auto gone = common::spawn_child(common::ChildCommand{.program = "true"});
  ASSERT_TRUE(gone);
  const auto gone_pid = static_cast<std::uint32_t>(gone->pid());
  ASSERT_TRUE(gone->wait_for(5s));
  auto crashed = create_virtual_sink(kCaptureSinkName, SinkOwner{gone_pid, 1});
  ASSERT_TRUE(crashed) << crashed.error().to_string();
  crashed->released = true;

  // The owners of the capture sinks loaded, and the loopbacks from one.
  const auto capture_modules = [] {
    std::vector<std::optional<SinkOwner>> owners;
    int loopbacks = 0;
    for (const ModuleEntry& m : list_pulse_modules().value_or(std::vector<ModuleEntry>{})) {
      if (m.name == "module-null-sink" && m.args.starts_with("sink_name=tamsu-capture ")) {
        owners.push_back(sink_owner_from_args(m.args));
      }
      if (m.name == "module-loopback" && m.args.starts_with("source=tamsu-capture.monitor ")) {
        ++loopbacks;
      }
    }
    return std::pair(owners, loopbacks);
  };
  ASSERT_EQ(capture_modules().first.size(), 1U);
  {
    log::Capture logs;
    auto sink = create_virtual_sink(kCaptureSinkName);
    ASSERT_TRUE(sink) << sink.error().to_string();
    EXPECT_EQ(logs.count("sink 'tamsu-capture' exists from a previous run; unloading 2 orphan "
                         "module(s) before recreate"),
              1);
    // The server reuses module ids: what tells the new modules from the
    // orphans is the owner.
    const auto [owners, loopbacks] = capture_modules();
    ASSERT_EQ(owners.size(), 1U);
    EXPECT_EQ(owners[0], this_sink_owner());
    EXPECT_EQ(loopbacks, 1);
    EXPECT_NE(source_id("tamsu-capture.monitor"), 0U);
  }
  EXPECT_FALSE(sink_exists(kCaptureSinkName).value_or(true));

  // Another program's sink of that name, whose owner runs.
  common::ChildCommand sleeper{.program = "sleep", .args = {"30"}};
  auto other = common::spawn_child(sleeper);
  ASSERT_TRUE(other);
  const auto owner = running_sink_owner(static_cast<std::uint32_t>(other->pid()));
  ASSERT_TRUE(owner);
  auto theirs = create_virtual_sink(kCaptureSinkName, *owner);
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  auto ours = create_virtual_sink(kCaptureSinkName);
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().to_string(),
            "subprocess: sink tamsu-capture still exists after orphan cleanup; another process may "
            "own it. Run: pactl list short modules | grep tamsu-capture");
  const auto [owners, loopbacks] = capture_modules();
  ASSERT_EQ(owners.size(), 1U);
  EXPECT_EQ(owners[0], owner);
  EXPECT_EQ(loopbacks, 1);
}

// A sound server that restarted hands out the module ids of the one before
// again: the capture sink of the old server, let go of (or its loopback
// replaced) on the new one, unloads none of the modules that now hold its
// ids. Each server starts fresh here, so the new one's first modules get
// the old sink's ids.
TEST_F(PipeWireTest, TheCaptureSinkOfAServerThatRestartedLeavesTheModulesNowUnderItsIds) {
  harness().stop_server();
  ASSERT_TRUE(harness().start_server());
  auto sink = create_virtual_sink(kCaptureSinkName);
  ASSERT_TRUE(sink) << sink.error().to_string();
  ASSERT_TRUE(sink->null_sink_module && sink->loopback_module);
  harness().stop_server();
  ASSERT_TRUE(harness().start_server());
  auto first = harness().load_null_sink("t_first", "First");
  auto second = harness().load_null_sink("t_second", "Second");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(std::vector<std::uint32_t>({*first, *second}),
            std::vector<std::uint32_t>({*sink->null_sink_module, *sink->loopback_module}));
  const auto listed = [](std::uint32_t id) {
    auto modules = list_pulse_modules();
    return modules && std::any_of(modules->begin(), modules->end(),
                                  [&](const ModuleEntry& m) { return m.id == id; });
  };
  EXPECT_FALSE(repoint_loopback(*sink));
  release_virtual_sink(*sink);
  EXPECT_TRUE(listed(*first));
  EXPECT_TRUE(listed(*second));
  (void)harness().unload_module(*second);
  (void)harness().unload_module(*first);
}

template <class Check>
bool eventually_true(Check check, std::chrono::milliseconds limit = 5s) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// The sink each playback stream (by its PipeWire id) plays into, by name.
std::map<std::uint32_t, std::string> stream_sinks() {
  std::map<std::uint32_t, std::string> sinks;
  auto inputs = list_sink_inputs();
  auto names = list_sink_names();
  EXPECT_TRUE(inputs && names);
  if (!inputs || !names) return sinks;
  for (const SinkInput& input : *inputs) {
    for (const auto& [index, name] : *names) {
      if (index == input.sink) sinks[input.node_id] = name;
    }
  }
  return sinks;
}

std::optional<std::uint32_t> player_stream(const std::map<std::uint32_t, std::string>& before) {
  std::optional<std::uint32_t> found;
  EXPECT_TRUE(eventually_true([&] {
    for (const SinkInput& input : list_sink_inputs().value_or(std::vector<SinkInput>{})) {
      if (input.application == "pw-play" && !before.contains(input.node_id)) {
        found = input.node_id;
        return true;
      }
    }
    return false;
  }));
  return found;
}

// A change of the default output re-points the loopback: one that already
// plays into the default output is left linked, for its reload would unlink
// the sink's monitor under the players that link to the sink then, and after
// the change it plays into the new default output.
TEST_F(PipeWireTest, ARepointLeavesTheLoopbackOnTheDefaultOutputLinked) {
  auto speakers = harness().load_null_sink("r_out", "Speakers");
  auto other = harness().load_null_sink("r_other", "Other");
  ASSERT_TRUE(speakers && other);
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_out"}));
  auto sink = create_virtual_sink(kCaptureSinkName);
  ASSERT_TRUE(sink) << sink.error().to_string();
  // The loopback's stream, and the sink it plays into.
  const auto loopback = [&]() -> std::optional<std::pair<SinkInput, std::string>> {
    auto inputs = list_sink_inputs();
    auto names = list_sink_names();
    if (!inputs || !names) return std::nullopt;
    for (const SinkInput& input : *inputs) {
      if (input.owner_module != sink->loopback_module) continue;
      for (const auto& [index, name] : *names) {
        if (index == input.sink) return std::pair(input, name);
      }
    }
    return std::nullopt;
  };
  const auto plays_into = [&](const std::string& name) {
    return eventually_true([&] {
      const auto found = loopback();
      return found && found->second == name;
    });
  };
  ASSERT_TRUE(plays_into("r_out"));
  // The server hands a freed module id out again: the loopback's stream
  // tells a reload.
  const std::uint32_t linked = loopback()->first.node_id;

  log::Capture logs;
  ASSERT_TRUE(repoint_loopback(*sink));
  const auto after = loopback();
  EXPECT_EQ(after ? after->first.node_id : 0U, linked);
  EXPECT_EQ(logs.count("virtual sink: loopback re-pointed at the current default output"), 0);

  // A new default output: the loopback plays into it once re-pointed
  // (the session manager moves a loopback that names no sink along with the
  // default; where it does not, the loopback is replaced).
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_other"}));
  ASSERT_TRUE(eventually_true([&] {
    const auto answer = harness().pactl({"get-default-sink"});
    return answer && answer->starts_with("r_other");
  }));
  ASSERT_TRUE(repoint_loopback(*sink));
  EXPECT_TRUE(plays_into("r_other"));
  release_virtual_sink(*sink);
  (void)harness().unload_module(*other);
  (void)harness().unload_module(*speakers);
}

TEST_F(PipeWireTest, PlaybackIsRoutedOntoTheCaptureSinkAndBack) {
  auto speakers = harness().load_null_sink("r_out", "Speakers");
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_out"}));
  // Where a `wpctl` that moves streams lists them, targets are descriptions.
  const std::string previous = stream_mover() == StreamMover::Pactl ? "r_out" : "Speakers";
  auto early_player = harness().play("r_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(early_player) << early_player.error();
  const auto early = player_stream({});
  ASSERT_TRUE(early);

  auto sink = create_virtual_sink(kCaptureSinkName);
  ASSERT_TRUE(sink) << sink.error().to_string();
  auto hub = spawn_topology_hub();
  auto [to_me, inbox] = runtime::unbounded_channel<DeviceEvent>();
  TopologySubscription subscription = subscribe_topology_events(*hub, to_me);
  std::this_thread::sleep_for(300ms);
  while (inbox.try_recv()) {
  }

  log::Capture logs;
  auto routed = route_app_streams(sink->name, "");
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_EQ(*routed, (std::vector<RoutedStream>{{*early, previous}}));
  EXPECT_EQ(logs.count(fmt::format("moved stream {} (pw-play) from {} to tamsu-capture", *early,
                                   previous)),
            1);
  // The server relinks the stream after the command has answered. The
  // loopback stays on the speakers: moved, it would feed the sink into
  // itself.
  EXPECT_TRUE(eventually_true([&] { return stream_sinks()[*early] == "tamsu-capture"; }));
  auto sinks = stream_sinks();
  ASSERT_EQ(sinks.size(), 2U);
  for (const auto& [id, name] : sinks) {
    if (id != *early) {
      EXPECT_EQ(name, "r_out") << "loopback " << id;
    }
  }
  // The monitor carries what the stream plays.
  auto buffer = std::make_shared<SampleBuffer>();
  ASSERT_TRUE(capture_one(source_by_key("tamsu-capture.monitor"), 1, 0, buffer));
  {
    std::lock_guard lock(buffer->mutex);
    EXPECT_GT(tone_power(buffer->samples, 1000), 100 * tone_power(buffer->samples, 440) + 1.0)
        << buffer->samples.size() << " samples";
  }

  // A new stream, by the id the topology watcher announces.
  auto late_player = harness().play("r_out", harness().tone_wav(30, 440));
  ASSERT_TRUE(late_player) << late_player.error();
  std::optional<std::uint32_t> late;
  for (auto event = inbox.recv_timeout(5s); event && !late; event = inbox.recv_timeout(5s)) {
    if (const auto* added = std::get_if<SinkInputAdded>(&event->value)) late = added->stream_id;
  }
  ASSERT_TRUE(late);
  EXPECT_EQ(player_stream({{*early, ""}}), late);
  auto moved = route_stream(sink->name, *late, "");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, previous);
  EXPECT_TRUE(eventually_true([&] { return stream_sinks()[*late] == "tamsu-capture"; }));

  // Once it is gone it is logged and skipped.
  late_player->kill();
  ASSERT_TRUE(eventually_true([&] { return !stream_sinks().contains(*late); }));
  EXPECT_EQ(route_stream(sink->name, *late, "").value(), std::nullopt);
  EXPECT_EQ(logs.count(fmt::format(
                "stream {} not routed: not found in {}", *late,
                stream_mover() == StreamMover::Pactl ? "pactl list sink-inputs" : "wpctl status")),
            1);
  EXPECT_EQ(move_stream(sink->name, *late, "pw-play", previous).value(), false);
  EXPECT_EQ(logs.count_containing(fmt::format("could not move stream {} (pw-play): ", *late)), 1);

  // Back where it played, the gone one left out; the sink's release takes
  // the loopback with it.
  restore_routed_streams({{*early, previous}, {*late, previous}});
  const auto logged = [&] {
    std::string text;
    for (const auto& record : logs.records()) text += "\n  " + record.message;
    return text;
  };
  EXPECT_TRUE(eventually_true([&] { return stream_sinks()[*early] == "r_out"; })) << logged();
  release_virtual_sink(*sink);
  EXPECT_TRUE(eventually_true([&] { return stream_sinks().size() == 1; }))
      << stream_sinks().size() << " streams";
  early_player->kill();
  (void)harness().unload_module(*speakers);
}

}  // namespace
// A virtual microphone remapped from a null sink's monitor hears only what
// plays into that sink: moved onto the capture sink, that stream would
// leave the microphone silent. It stays where it plays, at the sweep and
// when it comes later; the speakers' stream moves.
TEST_F(PipeWireTest, TheStreamFeedingARemappedMicrophoneIsNeverMoved) {
  auto speakers = harness().load_null_sink("r_out", "Speakers");
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_TRUE(harness().pactl({"set-default-sink", "r_out"}));
  const std::string previous = stream_mover() == StreamMover::Pactl ? "r_out" : "Speakers";
  auto mic = harness().add_fake_microphone("f_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto feed_player = harness().play("f_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(feed_player) << feed_player.error();
  const auto feed = player_stream({});
  ASSERT_TRUE(feed);
  auto music_player = harness().play("r_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(music_player) << music_player.error();
  const auto music = player_stream({{*feed, ""}});
  ASSERT_TRUE(music);

  auto sink = create_virtual_sink(kCaptureSinkName);
  ASSERT_TRUE(sink) << sink.error().to_string();
  log::Capture logs;
  auto routed = route_app_streams(sink->name, "f_mic");
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_EQ(*routed, (std::vector<RoutedStream>{{*music, previous}}));
  EXPECT_TRUE(eventually_true([&] { return stream_sinks()[*music] == "tamsu-capture"; }));
  EXPECT_EQ(stream_sinks()[*feed], "f_mic_sink");
  EXPECT_EQ(logs.count(fmt::format(
                "stream {} (pw-play) not routed: skipped, it feeds the microphone", *feed)),
            1);
  // The microphone still hears its feed.
  auto buffer = std::make_shared<SampleBuffer>();
  ASSERT_TRUE(capture_one(source_by_key("f_mic"), 1, 0, buffer));
  {
    std::lock_guard lock(buffer->mutex);
    EXPECT_GT(tone_power(buffer->samples, 440), 100 * tone_power(buffer->samples, 1000) + 1.0)
        << buffer->samples.size() << " samples";
  }

  // A later stream into the microphone's sink stays too; the same stream
  // for a microphone it does not feed moves.
  auto late_player = harness().play("f_mic_sink", harness().tone_wav(30, 440));
  ASSERT_TRUE(late_player) << late_player.error();
  const auto late = player_stream({{*feed, ""}, {*music, ""}});
  ASSERT_TRUE(late);
  EXPECT_EQ(route_stream(sink->name, *late, "f_mic").value(), std::nullopt);
  EXPECT_EQ(stream_sinks()[*late], "f_mic_sink");
  // Its description is its name: the same target for either mover.
  const std::string late_previous = "f_mic_sink";
  EXPECT_EQ(route_stream(sink->name, *late, "r_out.monitor").value(), late_previous);
  EXPECT_TRUE(eventually_true([&] { return stream_sinks()[*late] == "tamsu-capture"; }));

  restore_routed_streams({{*music, previous}, {*late, late_previous}});
  EXPECT_TRUE(eventually_true([&] {
    auto sinks = stream_sinks();
    return sinks[*music] == "r_out" && sinks[*late] == "f_mic_sink";
  }));
  release_virtual_sink(*sink);
  late_player->kill();
  music_player->kill();
  feed_player->kill();
  (void)harness().unload_module(mic->source_module);
  (void)harness().unload_module(mic->sink_module);
  (void)harness().unload_module(*speakers);
}

}  // namespace tamsu::audio
