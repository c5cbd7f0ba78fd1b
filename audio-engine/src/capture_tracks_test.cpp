// The capture side without PipeWire: what the stream callbacks make of the
// samples they are given, what the commands do to the tracks, and the
// command channel with its open-chunk claim.
#include "capture_tracks.hpp"

#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <filesystem>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::audio::detail {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFrame = kCaptureFrameSamples;
// A stream time from before any writer was opened: frames go into the file
// as they come, without the silence that would put them on the time line.
constexpr std::uint64_t kLongAgo = 1'000'000'000;

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 1) {
  std::vector<std::int16_t> samples(n);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

std::vector<CapturedFrame> drain(runtime::Receiver<CapturedFrame>& frames) {
  std::vector<CapturedFrame> all;
  while (auto frame = frames.try_recv()) all.push_back(std::move(*frame));
  return all;
}

std::vector<std::int16_t> track(const fs::path& path) {
  auto read = sealfile::testing::read_session_track(path);
  EXPECT_TRUE(read) << path << ": " << (read ? "" : read.error());
  return read ? read->samples : std::vector<std::int16_t>{};
}

TEST(PlaneSamples, ReadsTheChunkAndSkipsWhatCannotBeSamples) {
  alignas(8) std::int16_t plane[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plane);
  struct Case {
    const char* name;
    const void* data;
    std::uint32_t maxsize, offset, size;
    std::vector<std::int16_t> samples;  // empty: skipped
  };
  const std::vector<Case> cases = {
      {"whole plane", plane, 16, 0, 16, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"from the offset", plane, 16, 4, 4, {3, 4}},
      {"offset taken modulo the plane", plane, 16, 20, 4, {3, 4}},
      {"cut at the plane's end", plane, 16, 12, 100, {7, 8}},
      {"empty chunk", plane, 16, 0, 0, {}},
      {"no memory", nullptr, 16, 0, 16, {}},
      {"no plane size", plane, 0, 0, 16, {}},
      {"odd byte count", plane, 16, 0, 5, {}},
      {"misaligned", bytes + 1, 15, 0, 4, {}},
  };
  for (const Case& c : cases) {
    const auto samples = plane_samples(c.data, c.maxsize, c.offset, c.size);
    if (c.samples.empty()) {
      EXPECT_FALSE(samples) << c.name;
    } else {
      ASSERT_TRUE(samples) << c.name;
      EXPECT_EQ(std::vector<std::int16_t>(samples->begin(), samples->end()), c.samples) << c.name;
    }
  }
}

// Silence goes where the stamps show time the samples do not cover, and
// only there: a buffer stamped early (a turn that read a stale cycle time)
// is no hole when the stamps catch up after it, and a buffer stamped late
// (a turn that read the next cycle's time) is none when the next stamp
// falls back.
TEST(GapTracker, FillsOnlyTheTimeTheSamplesDoNotCover) {
  constexpr std::uint32_t kBuffer = 682;
  constexpr std::uint64_t q = std::uint64_t{kBuffer} * 1'000'000'000 / 16000;
  constexpr std::uint64_t t = 5'000'000'000;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint64_t> silences;
    std::uint64_t hold_limit_ns = 0;  // the proof span; 0: a full hold or the level settles
    // Then on-time buffers follow, enough to prove what the listed ones
    // leave open; without them the end lets the held ones go unproven.
    bool then_on_time = true;
  };
  const Case cases[] = {
      {"on time", {t, t + q, t + 2 * q}, {0, 0, 0}},
      {"one lost cycle", {t, t + q, t + 3 * q}, {0, 0, kBuffer}},
      {"one lost cycle, then on time", {t, t + q, t + 3 * q, t + 4 * q}, {0, 0, kBuffer, 0}},
      {"a quarter late is jitter", {t, t + q + q / 4, t + 2 * q}, {0, 0, 0}},
      {"a stale stamp, then on time", {t, t + q, t + q, t + 3 * q}, {0, 0, 0, 0}},
      {"two stale, then on time", {t, t, t, t + 3 * q}, {0, 0, 0, 0}},
      {"a stale stamp, then a lost cycle", {t, t, t + 3 * q}, {0, 0, kBuffer}},
      {"late stamp, then on time", {t, t + q, t + 3 * q, t + 3 * q, t + 4 * q}, {0, 0, 0, 0, 0}},
      {"late stamp, then a lost cycle",
       {t, t + q, t + 3 * q, t + 4 * q, t + 5 * q},
       {0, 0, kBuffer, 0, 0}},
      {"half a cycle late, then on time",
       {t, t + q, t + 2 * q + 3 * q / 4, t + 3 * q, t + 4 * q},
       {0, 0, 0, 0, 0}},
      {"a jump the next jump confirms",
       {t, t + q, t + 3 * q, t + 6 * q},
       {0, 0, kBuffer, 2 * kBuffer}},
      {"late stamp, then a stale one",
       {t, t + q, t + 3 * q, t + 2 * q, t + 4 * q},
       {0, 0, 0, 0, 0}},
      // A turn late for more than one cycle: the offset stays up until the
      // turns catch up, and no stamp after the jump shows a hole.
      {"late for two turns, then on time",
       {t, t + q, t + 3 * q, t + 4 * q, t + 4 * q, t + 5 * q},
       {0, 0, 0, 0, 0, 0}},
      {"late for three turns",
       {t, t + q, t + 3 * q, t + 4 * q, t + 5 * q, t + 5 * q, t + 6 * q},
       {0, 0, 0, 0, 0, 0, 0}},
      {"a lost cycle, then two late stamps, then on time",
       {t, t + q, t + 3 * q, t + 5 * q, t + 6 * q, t + 6 * q, t + 7 * q},
       {0, 0, kBuffer, 0, 0, 0, 0}},
      {"late twice, then a lost cycle",
       {t, t + q, t + 3 * q, t + 4 * q, t + 4 * q, t + 6 * q, t + 7 * q},
       {0, 0, 0, 0, 0, kBuffer, 0}},
      // The second stamp after the jump comes past the limit: the jump is
      // settled on the one stamp seen within it.
      {"a lost cycle at the hold limit",
       {t, t + q, t + 3 * q, t + 4 * q, t + 5 * q, t + 6 * q},
       {0, 0, kBuffer, 0, 0, 0},
       60'000'000},
      // The lost cycle is due before the late stamps after it are: it is
      // settled alone, and they wait for the turns to catch up.
      {"a lost cycle, then two late stamps, then on time, past the limit",
       {t, t + q, t + 3 * q, t + 5 * q, t + 6 * q, t + 6 * q, t + 7 * q},
       {0, 0, kBuffer, 0, 0, 0, 0},
       100'000'000},
      // Turns late for four cycles (170 ms) fall back within the proof
      // span: nothing was lost, and nothing is filled.
      {"late for four turns, then on time, within the proof span",
       {t, t + q, t + 3 * q, t + 4 * q, t + 5 * q, t + 6 * q, t + 6 * q, t + 7 * q},
       {0, 0, 0, 0, 0, 0, 0, 0},
       200'000'000},
      // Nothing after a jump shows whether it lasts: no hole.
      {"a jump at the very end", {t, t + q, t + 3 * q}, {0, 0, 0}, 200'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GapTracker gaps(16000, c.hold_limit_ns);
    std::vector<std::uint64_t> silences;
    std::vector<std::size_t> held;
    // The settled ones are the oldest held.
    const auto settle = [&](std::span<const std::uint64_t> settled) {
      ASSERT_LE(settled.size(), held.size());
      for (std::size_t k = 0; k < settled.size(); ++k) silences.at(held[k]) = settled[k];
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(settled.size()));
    };
    std::vector<std::uint64_t> stamps = c.stamps;
    for (std::size_t k = 1; c.then_on_time && k <= GapTracker::kMaxHeld + 2; ++k) {
      stamps.push_back(c.stamps.back() + k * q);
    }
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const auto verdict = gaps.take(RingBuffer{stamps[i], kBuffer, 0});
      settle(verdict.held_silences);
      silences.push_back(verdict.silence.value_or(0));
      if (!verdict.silence) held.push_back(i);
      EXPECT_EQ(gaps.held(), held.size()) << i;
    }
    settle(gaps.release());
    silences.resize(c.stamps.size());
    EXPECT_FALSE(gaps.holding());
    ASSERT_EQ(silences.size(), c.silences.size());
    for (std::size_t i = 0; i < silences.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(silences[i]), static_cast<double>(c.silences[i]), 1.0) << i;
    }
  }
}

// A track's line starts where the stamps after its first buffer keep it:
// a first turn that ran so late that it read a later cycle's time (as one
// does as the server comes back from a stall when the stream starts) moves
// the line's start back to what the turns after it show, and a stale stamp
// among the first (the next turn is back on time) moves nothing. Holes keep
// their silence either way; a start no later stamp proves stays at its first
// stamp.
TEST(GapTracker, ATrackStartsWhereTheStampsAfterItsFirstTurnsKeepItsLine) {
  constexpr std::uint32_t kBuffer = 682;
  constexpr std::uint64_t q = std::uint64_t{kBuffer} * 1'000'000'000 / 16000;
  constexpr std::uint64_t t = 5'000'000'000;
  constexpr std::uint64_t kProof = 200'000'000;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> stamps;
    std::uint64_t first_line;  // the first buffer's last sample on the line
    std::vector<std::uint64_t> silences;
    bool then_on_time = true;
  };
  const Case cases[] = {
      {"on time", {t, t + q, t + 2 * q}, t, {0, 0, 0}},
      {"the first turn late", {t + q, t + q, t + 2 * q}, t, {0, 0, 0}},
      {"the first two turns late", {t + q, t + 2 * q, t + 2 * q, t + 3 * q}, t, {0, 0, 0, 0}},
      {"three buffers at one stamp, the first two cycles late",
       {t + 2 * q, t + 2 * q, t + 2 * q, t + 3 * q},
       t,
       {0, 0, 0, 0}},
      {"two stale, then on time", {t, t, t, t + 3 * q}, t, {0, 0, 0, 0}},
      {"a stale stamp, then on time", {t, t + q, t + q, t + 3 * q}, t, {0, 0, 0, 0}},
      // The turns after a stall stay late for most of the proof span: the
      // stamps after them still show where the line starts.
      {"the first four turns late",
       {t + q, t + 2 * q, t + 3 * q, t + 4 * q, t + 4 * q, t + 5 * q},
       t,
       {0, 0, 0, 0, 0, 0}},
      {"a stale stamp at the end of the proof span",
       {t, t + q, t + 2 * q, t + 3 * q, t + 4 * q, t + 5 * q, t + 5 * q, t + 7 * q},
       t,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"the first turn late, then a lost cycle",
       {t + q, t + q, t + 2 * q, t + 3 * q, t + 4 * q, t + 5 * q, t + 6 * q, t + 8 * q},
       t,
       {0, 0, 0, 0, 0, 0, 0, kBuffer}},
      {"a lost cycle after the first", {t, t + 2 * q, t + 3 * q}, t, {0, kBuffer, 0}},
      {"the first turn late with nothing after it", {t + q, t + q}, t + q, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GapTracker gaps(16000, kProof);
    std::vector<std::uint64_t> stamps = c.stamps;
    for (std::size_t k = 1; c.then_on_time && k <= 12; ++k)
      stamps.push_back(c.stamps.back() + k * q);
    std::vector<std::uint64_t> silences(stamps.size(), 0);
    std::vector<std::uint64_t> lines(stamps.size(), 0);
    std::vector<std::size_t> held;
    const auto settle = [&](std::span<const std::uint64_t> settled) {
      ASSERT_LE(settled.size(), held.size());
      for (std::size_t k = 0; k < settled.size(); ++k) {
        silences.at(held[k]) = settled[k];
        lines.at(held[k]) = gaps.held_stamps()[k];
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(settled.size()));
    };
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const auto verdict = gaps.take(RingBuffer{stamps[i], kBuffer, 0});
      settle(verdict.held_silences);
      if (verdict.silence) {
        silences[i] = *verdict.silence;
        lines[i] = gaps.stamp();
      } else {
        held.push_back(i);
      }
      EXPECT_EQ(gaps.held(), held.size()) << i;
    }
    settle(gaps.release());
    EXPECT_FALSE(gaps.holding());
    EXPECT_NEAR(static_cast<double>(lines[0]), static_cast<double>(c.first_line), 1e3);
    // Each buffer's line follows the one before it by its samples and the
    // silence before it: the line holds every sample, once.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::uint64_t step = (silences[i] + kBuffer) * 62'500;
      EXPECT_NEAR(static_cast<double>(lines[i] - lines[i - 1]), static_cast<double>(step), 1e3)
          << i;
    }
    silences.resize(c.silences.size());
    for (std::size_t i = 0; i < silences.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(silences[i]), static_cast<double>(c.silences[i]), 1.0) << i;
    }
  }
}

TEST(StreamDeath, OnlyErrorsAndLostTargetsAreDeaths) {
  using S = StreamState;
  EXPECT_EQ(stream_death(S::Streaming, S::Error, "broken", false),
            StreamDeathReason::error("broken"));
  EXPECT_EQ(stream_death(S::Streaming, S::Error, "broken", true),
            StreamDeathReason::error("broken"));
  EXPECT_EQ(stream_death(S::Streaming, S::Unconnected, "", false),
            StreamDeathReason::target_gone());
  EXPECT_EQ(stream_death(S::Paused, S::Unconnected, "", false), StreamDeathReason::target_gone());
  EXPECT_EQ(stream_death(S::Connecting, S::Unconnected, "", false), std::nullopt);
  EXPECT_EQ(stream_death(S::Streaming, S::Unconnected, "", true), std::nullopt);
  EXPECT_EQ(stream_death(S::Streaming, S::Paused, "", false), std::nullopt);
  EXPECT_EQ(stream_state_name(S::Streaming), "Streaming");
}

// The kernel reports PipeWire's data thread as SCHED_FIFO with
// SCHED_RESET_ON_FORK set: that is real time all the same.
TEST(DataThreadScheduling, RealTimeIsNamedWhateverFlagsComeWithThePolicy) {
  struct Case {
    int policy;
    bool real_time;
  };
  for (const Case& c : {Case{SCHED_FIFO, true}, Case{SCHED_FIFO | SCHED_RESET_ON_FORK, true},
                        Case{SCHED_RR | SCHED_RESET_ON_FORK, true}, Case{SCHED_OTHER, false},
                        Case{SCHED_OTHER | SCHED_RESET_ON_FORK, false}, Case{SCHED_BATCH, false}}) {
    SCOPED_TRACE(c.policy);
    const std::string text = describe_data_thread_scheduling(c.policy, 20);
    EXPECT_EQ(text.find("real-time not granted") == std::string::npos, c.real_time) << text;
    if (c.real_time) {
      EXPECT_NE(text.find("priority 20"), std::string::npos) << text;
    }
  }
}

// A flapping device (its stream dying and failing to come back every few
// seconds) says so once a minute per kind and track, with the count it held
// back, whatever the number of events.
TEST(CaptureWarnings, AFlappingDeviceGivesABoundedNumberOfLines) {
  common::FakeClock clock;
  TrackSlots mic(CaptureTrack::Mic, std::make_shared<TrackCounters>(), clock);
  TrackSlots system(CaptureTrack::System, std::make_shared<TrackCounters>(), clock);
  log::Capture logs;
  // Ten minutes of a death and a failed rebuild every 2 s.
  for (int i = 0; i < 300; ++i) {
    warn_stream_died(mic, StreamDeathReason::target_gone());
    warn_rebuild_failed(mic, "SwitchMic", "usb-headset", AudioError::pipewire("no such node"));
    clock.advance(2s);
  }
  warn_stream_died(system, StreamDeathReason::target_gone());
  EXPECT_EQ(logs.count_containing("pw stream Mic died: "), 10);
  EXPECT_EQ(logs.count_containing("SwitchMic: rebuild on usb-headset failed"), 10);
  EXPECT_EQ(logs.count_containing("(29 similar suppressed)"), 18);
  EXPECT_EQ(logs.count_containing("pw stream System died: "), 1);
}

// A ring that overflows again within a minute of its notice is told once
// the minute has passed, though no overflow comes after it, and one held
// back at the end is told by the writer's stop: no loss goes untold.
TEST(CaptureWarnings, AnOverflowHeldBackIsToldWhenItsMinuteHasPassedOrAtTheStop) {
  common::FakeClock clock;
  auto counters = std::make_shared<TrackCounters>();
  CaptureTracks tracks{
      std::make_shared<TrackSlots>(CaptureTrack::Mic, counters, clock),
      std::make_shared<TrackSlots>(CaptureTrack::System, std::make_shared<TrackCounters>(), clock),
      std::make_shared<ChunkGate>(), 16000};
  CaptureWriter writer(tracks);
  log::Capture logs;
  // Fills the mic's ring, then `lost` buffers of 100 samples do not fit.
  const auto overflow = [&](int lost) {
    const std::vector<std::int16_t> buffer(100, 1);
    while (tracks.mic->ring.push(buffer, 0)) {
    }
    for (int i = 1; i < lost; ++i) ASSERT_FALSE(tracks.mic->ring.push(buffer, 0));
  };
  const auto told = [&] { return logs.count_containing("mic capture fell behind"); };
  overflow(1);
  writer.run_once();
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(logs.count_containing("100 samples"), 1);
  clock.advance(10s);
  overflow(2);
  writer.run_once();
  clock.advance(49s);
  writer.run_once();
  EXPECT_EQ(told(), 1);
  clock.advance(1s);
  writer.run_once();
  EXPECT_EQ(told(), 2);
  EXPECT_EQ(logs.count_containing("200 samples"), 1);
  writer.run_once();
  EXPECT_EQ(told(), 2);
  // Two more within the minute, the stop before it has passed.
  clock.advance(5s);
  overflow(1);
  writer.run_once();
  clock.advance(5s);
  overflow(3);
  writer.run_once();
  EXPECT_EQ(told(), 2);
  EXPECT_TRUE(writer.stop(kWriterStopLimit));
  EXPECT_EQ(told(), 3);
  EXPECT_EQ(logs.count_containing("400 samples (0.03s) did not fit the ring and are written as "
                                  "silence (1 similar suppressed)"),
            1);
  EXPECT_EQ(counters->overflow_samples.load(), 700U);
  EXPECT_EQ(logs.count_containing("system capture fell behind"), 0);
}

// Two tracks with writers on real files, frame channels, and commands
// carried out as the capture thread would.
class Tracks : public ::testing::Test, public CaptureStreamControl {
 protected:
  Tracks() {
    tracks_.mic = std::make_shared<TrackSlots>(CaptureTrack::Mic, mic_counters_);
    tracks_.system = std::make_shared<TrackSlots>(CaptureTrack::System, system_counters_);
    tracks_.gate = std::make_shared<ChunkGate>();
    // The writer's jobs are carried out at once, on the test's thread.
    writer_ = std::make_unique<CaptureWriter>(
        tracks_, CaptureWriter::Options{.before_drain = {}, .cut_wait = 0ms});
    auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
    auto [system_tx, system_rx] = runtime::unbounded_channel<CapturedFrame>();
    mic_frames_.emplace(std::move(mic_rx));
    system_frames_.emplace(std::move(system_rx));
    run({CaptureCommand::SetMicFrames{mic_tx}});
    run({CaptureCommand::SetSystemFrames{system_tx}});
  }

  bool switch_mic(const AudioSource& source) override {
    switched_to_ = source.node_name;
    return true;
  }
  bool reopen_system() override {
    ++reopened_;
    return true;
  }
  void quit() override { ++quit_; }
  void chunk_job(ChunkJob job) override {
    writer_->submit(std::move(job));
    writer_->run_once();
  }

  void run(CaptureCommand command) {
    carry_out_capture_command(std::move(command), tracks_, *this);
  }

  fs::path chunk_path(std::uint32_t chunk, const char* name) {
    const fs::path folder = chunks_ / std::to_string(chunk);
    fs::create_directories(folder);
    return folder / name;
  }

  // OpenChunk as the requester sends it; the answer.
  OpenChunkResult open(std::uint32_t chunk, std::uint64_t claim = 0) {
    auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
    auto flag = std::make_shared<std::atomic<std::uint64_t>>(claim);
    run({CaptureCommand::OpenChunk{{std::move(answer_tx), flag},
                                   chunk,
                                   chunk_path(chunk, "mic.wav"),
                                   chunk_path(chunk, "system.wav")}});
    auto answer = answer_rx.try_recv();
    if (!answer) return std::unexpected(AudioError::pipewire("no answer"));
    return std::move(*answer);
  }

  // A chunk job with the cut the test chooses, carried out at once; the
  // answer.
  OpenChunkResult open_at(std::uint32_t chunk, std::uint64_t cut_ns) {
    auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
    chunk_job(ChunkJob{.kind = ChunkJob::Kind::Open,
                       .cut_ns = cut_ns,
                       .chunk_index = chunk,
                       .mic_target = WavFrameWriter::Target(chunk_path(chunk, "mic.wav")),
                       .system_target = WavFrameWriter::Target(chunk_path(chunk, "system.wav")),
                       .reply = OpenChunkReply{std::move(answer_tx),
                                               std::make_shared<std::atomic<std::uint64_t>>(0)},
                       .answer = std::nullopt});
    auto answer = answer_rx.try_recv();
    if (!answer) return std::unexpected(AudioError::pipewire("no answer"));
    return std::move(*answer);
  }
  CloseChunkResult close_at(std::uint64_t cut_ns) {
    auto [answer_tx, answer_rx] = runtime::unbounded_channel<CloseChunkResult>();
    chunk_job(ChunkJob{.kind = ChunkJob::Kind::Close,
                       .cut_ns = cut_ns,
                       .chunk_index = 0,
                       .mic_target = std::nullopt,
                       .system_target = std::nullopt,
                       .reply = std::nullopt,
                       .answer = std::move(answer_tx)});
    auto answer = answer_rx.try_recv();
    if (!answer) return std::unexpected(AudioError::pipewire("no answer"));
    return std::move(*answer);
  }

  TrackFramer mic_framer(std::uint32_t rate = 16000) {
    return TrackFramer(tracks_.mic, tracks_.gate, rate);
  }

  tamsu::testing::TempDir dir_{"tamsu-capture-tracks"};
  // Where the chunks' folders go.
  fs::path chunks_ = dir_.path();
  std::shared_ptr<TrackCounters> mic_counters_ = std::make_shared<TrackCounters>();
  std::shared_ptr<TrackCounters> system_counters_ = std::make_shared<TrackCounters>();
  CaptureTracks tracks_;
  std::unique_ptr<CaptureWriter> writer_;
  std::optional<runtime::Receiver<CapturedFrame>> mic_frames_;
  std::optional<runtime::Receiver<CapturedFrame>> system_frames_;
  std::string switched_to_;
  int reopened_ = 0;
  int quit_ = 0;
};

TEST_F(Tracks, WholeFramesAreCutAndTheRestWaitsForTheNextBuffer) {
  TrackFramer framer = mic_framer();
  // No chunk open: a frame goes nowhere, neither into a file nor to the
  // live pipeline, and is not counted.
  framer.process(ramp(kFrame), kLongAgo);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  EXPECT_EQ(tracks_.mic->frame_counter.load(), 0U);
  EXPECT_EQ(mic_counters_->samples.load(), 0U);

  ASSERT_TRUE(open(1));
  framer.process(ramp(100), kLongAgo);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  framer.process(ramp(300, 101), kLongAgo);
  EXPECT_EQ(framer.pending(), 80U);
  const auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].samples[0], 1);
  EXPECT_EQ(frames[0].samples[319], 320);
  EXPECT_EQ(frames[0].track_offset, 0U);
  EXPECT_TRUE(frames[0].written);
  EXPECT_EQ(frames[0].chunk_index, 1U);

  framer.process(ramp(560), kLongAgo);
  const auto next = drain(*mic_frames_);
  ASSERT_EQ(next.size(), 2U);
  EXPECT_EQ(next[0].samples[0], 321);  // the 80 left over came first
  EXPECT_EQ(next[1].track_offset, 2 * kFrame);
}

TEST_F(Tracks, StampsCountBackFromTheLastSampleOfTheBuffer) {
  TrackFramer framer = mic_framer();
  ASSERT_TRUE(open(1));
  framer.process(ramp(640), 1'000'000'000);
  auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].stamp_ns, 1'000'000'000U - 639U * 62'500U);
  EXPECT_EQ(frames[1].stamp_ns, 980'062'500U);
  // Without a stream time there are no stamps.
  framer.process(ramp(320), 0);
  frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].stamp_ns, 0U);
}

TEST_F(Tracks, AnOpenChunkGetsEveryFrameAndItsCountsRestartAtTheNext) {
  TrackFramer framer = mic_framer();
  ASSERT_TRUE(open(2));
  // A frame that ends in five zeros, then a silent one: the run carries on.
  std::vector<std::int16_t> samples = ramp(kFrame);
  std::fill(samples.end() - 5, samples.end(), 0);
  samples.resize(2 * kFrame, 0);
  framer.process(samples, kLongAgo);
  EXPECT_EQ(mic_counters_->samples.load(), 2 * kFrame);
  EXPECT_EQ(mic_counters_->zero_samples.load(), kFrame + 5);
  EXPECT_EQ(mic_counters_->zero_run.load(), kFrame + 5);
  EXPECT_EQ(mic_counters_->longest_zero_run.load(), kFrame + 5);
  framer.process(ramp(kFrame), kLongAgo);
  EXPECT_EQ(mic_counters_->zero_run.load(), 0U);
  EXPECT_EQ(mic_counters_->longest_zero_run.load(), kFrame + 5);

  // Chunk 3 while chunk 2 is open: chunk 2 is closed with all of it, and
  // counting starts again.
  ASSERT_TRUE(open(3));
  EXPECT_EQ(track(chunk_path(2, "mic.wav")).size(), 3 * kFrame);
  EXPECT_EQ(mic_counters_->samples.load(), 0U);
  EXPECT_EQ(mic_counters_->longest_zero_run.load(), 0U);
  framer.process(ramp(kFrame), kLongAgo);
  const auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(frames[i].written);
    EXPECT_EQ(frames[i].chunk_index, 2U);
    EXPECT_EQ(frames[i].file_position, i * kFrame);
  }
  EXPECT_TRUE(frames[3].written);
  EXPECT_EQ(frames[3].chunk_index, 3U);
  EXPECT_EQ(frames[3].file_position, 0U);
  EXPECT_EQ(mic_counters_->samples.load(), kFrame);

  // After CloseChunk nothing is written nor fed to the live pipeline; a
  // second one closes nothing.
  log::Capture logs;
  run({CaptureCommand::CloseChunk{}});
  framer.process(ramp(kFrame), kLongAgo);
  run({CaptureCommand::CloseChunk{}});
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(drain(*mic_frames_).empty());
  EXPECT_EQ(track(chunk_path(3, "mic.wav")).size(), kFrame);
  EXPECT_EQ(mic_counters_->samples.load(), kFrame);
}

TEST_F(Tracks, AWrittenFrameAboveTheFloorMarksTheTrackAsHeard) {
  TrackFramer framer = mic_framer();
  ASSERT_TRUE(open(1));
  // Peaks at the floor, either way, are not heard; one sample past it is,
  // and the flag outlives the chunk switch until the watcher takes it.
  for (const std::int16_t peak : {std::int16_t{183}, std::int16_t{-183}}) {
    std::vector<std::int16_t> frame(kFrame, 0);
    frame[7] = peak;
    framer.process(frame, kLongAgo);
    EXPECT_FALSE(mic_counters_->heard.load()) << peak;
  }
  std::vector<std::int16_t> frame(kFrame, 0);
  frame[7] = -184;
  framer.process(frame, kLongAgo);
  ASSERT_TRUE(open(2));
  EXPECT_TRUE(mic_counters_->heard.exchange(false));
  EXPECT_FALSE(mic_counters_->heard.load());
}

TEST_F(Tracks, TheFilePositionIsAfterTheSilenceTheWriterPutsBeforeAFrame) {
  ASSERT_TRUE(open(1));
  // The writer took its open stamp from the monotonic clock; a frame
  // stamped 150 ms later is placed 2400 samples in.
  const auto opened =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  TrackFramer framer = mic_framer();
  framer.process(ramp(kFrame), opened + 150'000'000 + 319 * 62'500);
  const auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_GE(frames[0].file_position, 2400U);
  EXPECT_LT(frames[0].file_position, 2400U + 1600U);  // the test's own delay
  EXPECT_EQ(mic_counters_->samples.load(), kFrame);
  EXPECT_EQ(mic_counters_->first_stamp_ns.load(), frames[0].stamp_ns);
}

// A chunk ends at the instant it is asked to, to the sample, on the track's
// time line: the buffer that spans the cut is split, its later part starts
// the next chunk, and the samples short of a whole frame at the end are the
// file's last, shorter frame. No sample moves from one chunk into another,
// and no file is padded.
TEST_F(Tracks, AChunkEndsAtTheCutAndTheBufferAcrossItStartsTheNext) {
  constexpr std::uint64_t kSample = 62'500;  // ns at 16 kHz
  // Opened just before the first sample: what came before it goes nowhere.
  ASSERT_TRUE(open_at(1, kLongAgo - 640 * kSample));
  ASSERT_TRUE(tracks_.mic->ring.push(ramp(100, -99), kLongAgo - 641 * kSample));
  // 1..640 end at kLongAgo, 641..1280 one 640-sample span later.
  ASSERT_TRUE(tracks_.mic->ring.push(ramp(640), kLongAgo));
  ASSERT_TRUE(tracks_.mic->ring.push(ramp(640, 641), kLongAgo + 640 * kSample));
  // Cut just after sample 1000: the system track has nothing and is not
  // waited for past the bound.
  ASSERT_TRUE(open_at(2, kLongAgo + 360 * kSample + 1));
  const auto first = track(chunk_path(1, "mic.wav"));
  ASSERT_EQ(first.size(), 1000U);
  EXPECT_EQ(first.front(), 1);
  EXPECT_EQ(first.back(), 1000);
  EXPECT_EQ(mic_counters_->closed().file_samples, 1000U);

  ASSERT_TRUE(tracks_.mic->ring.push(ramp(200, 1281), kLongAgo + 840 * kSample));
  ASSERT_TRUE(close_at(kLongAgo + 900 * kSample + 1));
  const auto second = track(chunk_path(2, "mic.wav"));
  ASSERT_EQ(second.size(), 480U);
  EXPECT_EQ(second.front(), 1001);
  EXPECT_EQ(second.back(), 1480);
  EXPECT_EQ(mic_counters_->closed().chunk_index, 2U);
  EXPECT_EQ(mic_counters_->closed().file_samples, 480U);

  // The live pipeline was fed what the files hold, each frame placed at the
  // count of the samples before it: nothing from before the first chunk or
  // after the close, and a chunk's last, shorter frame counts its own
  // samples only.
  std::vector<std::int16_t> fed;
  for (const CapturedFrame& frame : drain(*mic_frames_)) {
    EXPECT_EQ(frame.track_offset, fed.size());
    fed.insert(fed.end(), frame.content().begin(), frame.content().end());
  }
  EXPECT_EQ(fed, ramp(1480));
}

// A track without a stream at a cut (its device went away): when it comes
// back in the next chunk, the time it was away is that chunk's only from
// the cut on, so the new file starts with the silence between the cut and
// the first sample back, not with all the time since its last sample.
TEST_F(Tracks, ATrackAwayAtACutStartsTheNextChunkWithOnlyTheSilenceAfterTheCut) {
  constexpr std::uint64_t kSample = 62'500;  // ns at 16 kHz
  ASSERT_TRUE(open_at(1, kLongAgo - 640 * kSample));
  ASSERT_TRUE(tracks_.mic->ring.push(ramp(640), kLongAgo));
  // Away from sample 641 on; the cut 1000 samples after the last one.
  ASSERT_TRUE(open_at(2, kLongAgo + 1000 * kSample));
  EXPECT_EQ(track(chunk_path(1, "mic.wav")).size(), 640U);
  // Back with its first sample 2361 after the last: 1361 after the cut.
  // The buffers after it prove the hole.
  std::int16_t next = 1;
  for (std::uint64_t k = 0; k < 8; ++k) {
    ASSERT_TRUE(tracks_.mic->ring.push(ramp(640, next), kLongAgo + (3000 + 640 * k) * kSample));
    next = static_cast<std::int16_t>(next + 640);
  }
  ASSERT_TRUE(close_at(kLongAgo + 10000 * kSample));
  const auto second = track(chunk_path(2, "mic.wav"));
  const auto heard =
      std::find_if(second.begin(), second.end(), [](std::int16_t s) { return s != 0; });
  EXPECT_NEAR(static_cast<double>(heard - second.begin()), 1360.0, 1.0);
  EXPECT_EQ(std::vector<std::int16_t>(heard, second.end()), ramp(8 * 640));
}

// Into the file: a buffer stamped a cycle late costs the track nothing, a
// lost cycle costs exactly its length at its place once the stamps after it
// prove it lost, and a jump no later stamp proves reaches the file at the
// hold limit without a hole.
TEST_F(Tracks, ALateStampIsNoHoleAndAJumpIsAHoleOnlyWhenTheStampsAfterItProveOne) {
  constexpr std::uint64_t q = 640 * 62'500;  // 640 samples at 16 kHz: 40 ms
  constexpr std::uint64_t limit = 300'000'000;
  const std::uint64_t t = kLongAgo;
  ASSERT_TRUE(open(1));
  TrackFramer framer = mic_framer();
  std::int16_t next = 1;
  const auto give = [&](std::uint64_t stamp) {
    framer.process_buffer(RingBuffer{stamp, 640, 0}, ramp(640, next));
    next = static_cast<std::int16_t>(next + 640);
  };
  // The track's start, kept back until the first of the turns below (the
  // proof span after it) shows where its line starts.
  for (std::uint64_t k = 5; k > 0; --k) give(t - k * q);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  // The third is stamped a cycle late, the fourth on time again.
  for (const std::uint64_t stamp : {t, t + q, t + 3 * q, t + 3 * q, t + 4 * q}) give(stamp);
  EXPECT_EQ(mic_counters_->gaps.load(), 0U);
  EXPECT_EQ(drain(*mic_frames_).size(), 20U);
  // A lost cycle: kept back while no stamp shows more than a lateness.
  give(t + 6 * q);
  framer.release_held(t + 6 * q + limit - 1, limit);
  for (std::uint64_t k = 7; k < 11; ++k) give(t + k * q);
  EXPECT_EQ(mic_counters_->gaps.load(), 0U);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  // A stamp the proof span after it, still risen: the hole is proven.
  give(t + 11 * q);
  EXPECT_EQ(mic_counters_->gaps.load(), 1U);
  EXPECT_EQ(mic_counters_->gap_samples.load(), 640U);
  EXPECT_EQ(drain(*mic_frames_).size(), 2U * 6 + 2);
  // A jump with nothing after it: the limit after the writer saw it come,
  // it goes in as it came.
  give(t + 13 * q);
  framer.release_held(t + 13 * q, limit);
  framer.release_held(t + 13 * q + limit - 1, limit);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  framer.release_held(t + 13 * q + limit, limit);
  EXPECT_EQ(drain(*mic_frames_).size(), 2U);
  EXPECT_EQ(mic_counters_->gaps.load(), 1U);
  run({CaptureCommand::CloseChunk{}});

  const auto samples = track(chunk_path(1, "mic.wav"));
  std::vector<std::int16_t> expected = ramp(10 * 640);
  expected.resize(11 * 640, 0);
  const auto rest = ramp(7 * 640, static_cast<std::int16_t>(10 * 640 + 1));
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(samples, expected);
}

// A server back from a stall hands its backlog on late, each buffer long
// after its stamp: the writer's wait settles neither the track's start nor
// a jump while buffers keep coming, or the track would start a turn late
// and a lost cycle go in as no hole.
TEST_F(Tracks, ABacklogHandedOnLateIsPlacedByItsStamps) {
  constexpr std::uint32_t n = 640;
  constexpr std::uint64_t q = std::uint64_t{n} * 62'500;  // 40 ms
  constexpr std::uint64_t limit = 300'000'000;
  constexpr std::uint64_t late = 450'000'000;
  const std::uint64_t t = kLongAgo;
  ASSERT_TRUE(open(1));
  TrackFramer framer = mic_framer();
  // The first two turns read the next cycle's time; the cycle after the
  // eighth buffer is lost.
  std::vector<std::uint64_t> stamps{t + q, t + 2 * q};
  for (std::uint64_t k = 2; k < 8; ++k) stamps.push_back(t + k * q);
  for (std::uint64_t k = 9; k < 20; ++k) stamps.push_back(t + k * q);
  std::int16_t next = 1;
  for (const std::uint64_t stamp : stamps) {
    framer.process_buffer(RingBuffer{stamp, n, 0}, ramp(n, next));
    next = static_cast<std::int16_t>(next + static_cast<std::int16_t>(n));
    framer.release_held(stamp + late, limit);
  }
  framer.release_held();
  const auto frames = drain(*mic_frames_);
  ASSERT_FALSE(frames.empty());
  // The first sample where the stamps after the first two put it.
  EXPECT_EQ(frames.front().stamp_ns, t - (n - 1) * 62'500);
  EXPECT_EQ(mic_counters_->gaps.load(), 1U);
  EXPECT_EQ(mic_counters_->gap_samples.load(), n);
  run({CaptureCommand::CloseChunk{}});

  std::vector<std::int16_t> expected = ramp(8 * n);
  expected.resize(9 * n, 0);
  const auto rest = ramp(11 * n, static_cast<std::int16_t>(8 * n + 1));
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(track(chunk_path(1, "mic.wav")), expected);
}

// Turns late for more than one cycle hold several buffers back at once:
// they reach the file in order, with silence only where a cycle was lost.
TEST_F(Tracks, BuffersHeldAcrossSeveralLateTurnsAreWrittenInOrder) {
  constexpr std::uint32_t n = 320;
  constexpr std::uint64_t q = std::uint64_t{n} * 62'500;  // 320 samples at 16 kHz: 20 ms
  const std::uint64_t t = kLongAgo;
  ASSERT_TRUE(open(1));
  TrackFramer framer = mic_framer();
  std::int16_t next = 1;
  const auto give = [&](std::uint64_t stamp) {
    framer.process_buffer(RingBuffer{stamp, n, 0}, ramp(n, next));
    next = static_cast<std::int16_t>(next + static_cast<std::int16_t>(n));
  };
  // The track's start, kept back until the first of the turns below (the
  // proof span after it) shows where its line starts.
  for (std::uint64_t k = 10; k > 0; --k) give(t - k * q);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  // Late for two turns, then on time.
  for (const std::uint64_t stamp : {t, t + q, t + 3 * q, t + 4 * q, t + 4 * q, t + 5 * q}) {
    give(stamp);
  }
  EXPECT_EQ(mic_counters_->gaps.load(), 0U);
  EXPECT_EQ(drain(*mic_frames_).size(), 16U);
  // A lost cycle, then a turn late, then on time with the lost cycle's
  // time behind: the stamps after it prove the hole, the late one none.
  give(t + 7 * q);
  give(t + 9 * q);
  EXPECT_TRUE(drain(*mic_frames_).empty());
  for (std::uint64_t k = 9; k < 20; ++k) give(t + k * q);
  run({CaptureCommand::CloseChunk{}});
  EXPECT_EQ(mic_counters_->gaps.load(), 1U);
  EXPECT_EQ(mic_counters_->gap_samples.load(), n);

  const auto samples = track(chunk_path(1, "mic.wav"));
  std::vector<std::int16_t> expected = ramp(16 * n);
  expected.resize(17 * n, 0);
  const auto rest = ramp(13 * n, static_cast<std::int16_t>(16 * n + 1));
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(samples, expected);
}

// A stream that started before the first chunk opened, its first two turns
// a cycle late (they read the next cycle's time): the open comes before the
// stamps after them show where its line lies, and does not settle it. The
// file starts at the cut on the line the later stamps show, and a cycle
// lost a while later is silence of its length; a line left on the late
// stamps would take the lost cycle's time for the lateness ending, and its
// samples would go missing with nothing in their place.
TEST_F(Tracks, AStartStillUnsettledWhenTheFirstChunkOpensIsSettledByTheStampsAfterIt) {
  constexpr std::uint32_t n = 682;
  constexpr std::uint64_t q = std::uint64_t{n} * 62'500;
  // The first buffer's last sample a moment from now.
  const std::uint64_t t = monotonic_now_ns() + 50'000'000;
  constexpr std::uint64_t kBuffers = 26;
  constexpr std::uint64_t kLost = 12;
  const auto give = [&](std::uint64_t k) {
    const std::uint64_t stamp = t + k * q + (k < 2 ? q : 0);
    ASSERT_TRUE(tracks_.mic->ring.push(ramp(n, static_cast<std::int16_t>(1 + k * n)), stamp));
    writer_->run_once();
  };
  for (std::uint64_t k = 0; k < 4; ++k) give(k);
  // The cut halfway through the second buffer.
  ASSERT_TRUE(open_at(1, t + q / 2));
  for (std::uint64_t k = 4; k < kBuffers; ++k) {
    if (k != kLost) give(k);
  }
  ASSERT_TRUE(close_at(t + kBuffers * q + 1));
  EXPECT_EQ(mic_counters_->gaps.load(), 1U);
  EXPECT_EQ(mic_counters_->gap_samples.load(), n);

  const auto samples = track(chunk_path(1, "mic.wav"));
  const auto heard = std::ranges::find_if(samples, [](std::int16_t s) { return s != 0; });
  ASSERT_NE(heard, samples.end());
  // The first sample at or after the cut: the second buffer's last half.
  EXPECT_NEAR(*heard, n + n / 2 + 1, 2);
  std::vector<std::int16_t> expected =
      ramp(kLost * n - static_cast<std::size_t>(*heard) + 1, *heard);
  expected.resize(expected.size() + n, 0);
  const auto rest =
      ramp((kBuffers - kLost - 1) * n, static_cast<std::int16_t>((kLost + 1) * n + 1));
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::vector<std::int16_t>(heard, samples.end()), expected);
}

// Both tracks hear the same audio at the same instants; the microphone's
// first two turns ran a cycle late (the server coming back from a stall as
// its stream started) and read the next cycle's time. Its file starts
// where the system's does and holds the same samples: the two tracks of a
// chunk stay together, to the sample, for the echo canceller and the
// transcript's order.
TEST_F(Tracks, ALateFirstTurnLeavesTheTrackWhereTheOtherTrackStarts) {
  constexpr std::uint32_t n = 682;
  constexpr std::uint64_t q = std::uint64_t{n} * 62'500;
  ASSERT_TRUE(open(1));
  // The first buffer's last sample 50 ms after the files were opened.
  const std::uint64_t t = monotonic_now_ns() + 50'000'000;
  constexpr std::size_t kBuffers = 20;
  for (std::size_t i = 0; i < kBuffers; ++i) {
    const auto first = static_cast<std::int16_t>(1 + i * n);
    const std::uint64_t late = i < 2 ? q : 0;
    ASSERT_TRUE(tracks_.mic->ring.push(ramp(n, first), t + i * q + late));
    ASSERT_TRUE(tracks_.system->ring.push(ramp(n, first), t + i * q));
    writer_->run_once();
  }
  ASSERT_TRUE(close_at(t + (kBuffers - 1) * q + 1));
  const auto mic = track(chunk_path(1, "mic.wav"));
  const auto system = track(chunk_path(1, "system.wav"));
  const auto head = [](const std::vector<std::int16_t>& samples) {
    return std::ranges::find_if(samples, [](std::int16_t s) { return s != 0; }) - samples.begin();
  };
  // The files were opened a moment apart (longer on a loaded, instrumented
  // run: two samples were seen): well under half a turn, where a line left
  // on the late stamp puts the microphone a whole turn after the system.
  EXPECT_NEAR(static_cast<double>(head(mic)), static_cast<double>(head(system)), n / 2.0);
  EXPECT_EQ(std::vector<std::int16_t>(mic.begin() + head(mic), mic.end()), ramp(kBuffers * n));
  EXPECT_EQ(std::vector<std::int16_t>(system.begin() + head(system), system.end()),
            ramp(kBuffers * n));
  EXPECT_EQ(mic_counters_->gaps.load(), 0U);
  EXPECT_EQ(mic_counters_->closed().first_stamp_ns, system_counters_->closed().first_stamp_ns);
}

TEST_F(Tracks, AChunkWhoseFileCannotBeMadeLeavesTheOpenOneWriting) {
  ASSERT_TRUE(open(2));
  // The system file of chunk 3 would go where a folder stands.
  fs::create_directories(chunk_path(3, "system.wav"));
  log::Capture logs;
  auto answer = open(3);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), AudioError::Kind::TrackFileOpen);
  EXPECT_EQ(answer.error().text(), "system");
  EXPECT_TRUE(answer.error().to_string().starts_with("cannot open the system track file " +
                                                     chunk_path(3, "system.wav").string() + ": "))
      << answer.error().to_string();
  EXPECT_EQ(logs.count_containing("open chunk 3: cannot open the system track file"), 1);
  // The mic file made for chunk 3 was closed again, empty.
  EXPECT_TRUE(track(chunk_path(3, "mic.wav")).empty());

  TrackFramer framer = mic_framer();
  framer.process(ramp(kFrame), kLongAgo);
  const auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_TRUE(frames[0].written);
  EXPECT_EQ(frames[0].chunk_index, 2U);
  EXPECT_EQ(track(chunk_path(2, "mic.wav")).size(), kFrame);
}

// A rotation whose old files the disk will not finish (the sealed tracks'
// last segments are refused): the new chunk takes the frames, and the
// answer says which file of the old one is unfinished and why.
TEST_F(Tracks, ARotationWhoseOldFilesCannotBeFinishedSaysSo) {
  sealfile::testing::SealedProfile profile;
  chunks_ = profile.session("tamsu-1") / "chunks";
  ASSERT_TRUE(open(2));
  TrackFramer framer = mic_framer();
  framer.process(ramp(3 * kFrame), kLongAgo);
  log::Capture logs;
  OpenChunkResult answer;
  {
    syncsafe::testing::AppendFaults disk(chunks_ / "2");
    disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
    answer = open(3);
    EXPECT_GE(disk.writes_failed(), 2U);
  }
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(answer->previous_unfinished);
  EXPECT_EQ(answer->previous_unfinished->io_error().kind(), syncsafe::IoErrorKind::StorageFull);
  EXPECT_TRUE(answer->previous_unfinished->to_string().starts_with(
      "audio I/O: the mic track file could not be finished: "))
      << answer->previous_unfinished->to_string();
  EXPECT_EQ(logs.count_containing("mic writer close on OpenChunk: "), 1);
  EXPECT_EQ(mic_counters_->closed().chunk_index, 2U);

  drain(*mic_frames_);
  framer.process(ramp(kFrame), kLongAgo);
  const auto frames = drain(*mic_frames_);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_TRUE(frames[0].written);
  EXPECT_EQ(frames[0].chunk_index, 3U);
  // A rotation whose old files close is answered without one.
  auto next = open(4);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->previous_unfinished);
}

// A chunk file that keeps failing to open warns once, not once per request.
TEST_F(Tracks, AChunkFileThatKeepsFailingToOpenWarnsOncePerMinute) {
  fs::create_directories(chunk_path(3, "system.wav"));
  log::Capture logs;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(open(3));
  EXPECT_EQ(logs.count_containing("open chunk 3: cannot open the system track file"), 1);
}

// A file that fails every frame (a full or vanished disk) warns once per
// 30 s of audio with the count held back, not 50 times a second.
TEST_F(Tracks, AFailingFileWarnsOncePerHalfMinuteOfAudio) {
  ASSERT_TRUE(open(2));
  ASSERT_TRUE(tracks_.mic->writer->close());
  log::Capture logs;
  TrackFramer framer = mic_framer();
  // 40 s in 1024-sample buffers: 2,000 failed frames.
  for (int i = 0; i < 625; ++i) framer.process(ramp(1024), kLongAgo);
  EXPECT_EQ(logs.count_containing("mic frame write failed: "), 2);
  EXPECT_EQ(logs.count_containing("(1499 similar suppressed)"), 1);
}

TEST_F(Tracks, ARequestGivenUpBeforeTheLoopGotThereChangesNothing) {
  ASSERT_TRUE(open(2));
  log::Capture logs;
  // The requester stopped waiting (claim 2): no answer, files closed.
  EXPECT_FALSE(open(3, 2));
  EXPECT_EQ(logs.count("open chunk 3: its request timed out; the current chunk stays open"), 1);
  EXPECT_TRUE(track(chunk_path(3, "mic.wav")).empty());
  EXPECT_TRUE(track(chunk_path(3, "system.wav")).empty());
  TrackFramer framer = mic_framer();
  framer.process(ramp(kFrame), kLongAgo);
  EXPECT_EQ(drain(*mic_frames_).at(0).chunk_index, 2U);
  EXPECT_EQ(mic_counters_->samples.load(), kFrame);
}

TEST_F(Tracks, MutedMicFramesAreZerosAndTheSystemTrackIsLeftAlone) {
  ASSERT_TRUE(open(1));
  run({CaptureCommand::SetMicMuted{true}});
  TrackFramer mic = mic_framer();
  TrackFramer system(tracks_.system, tracks_.gate, 16000);
  mic.process(ramp(kFrame), kLongAgo);
  system.process(ramp(kFrame), kLongAgo);
  run({CaptureCommand::SetMicMuted{false}});
  mic.process(ramp(kFrame), kLongAgo);

  const auto mic_frames = drain(*mic_frames_);
  ASSERT_EQ(mic_frames.size(), 2U);
  EXPECT_TRUE(std::all_of(mic_frames[0].samples.begin(), mic_frames[0].samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(mic_frames[1].samples[0], 1);
  EXPECT_EQ(drain(*system_frames_).at(0).samples[0], 1);
  run({CaptureCommand::CloseChunk{}});
  const auto written = track(chunk_path(1, "mic.wav"));
  ASSERT_EQ(written.size(), 2 * kFrame);
  EXPECT_EQ(written[0], 0);
  EXPECT_EQ(written[kFrame], 1);
  EXPECT_EQ(mic_counters_->zero_samples.load(), kFrame);
}

TEST_F(Tracks, FrameChannelsComeAndGoAndStopStillCarriesOutTheRestOfItsBatch) {
  // Clearing the sender closes the channel: the live pipeline sees its end.
  run({CaptureCommand::SetMicFrames{std::nullopt}});
  EXPECT_EQ(mic_frames_->try_recv().error(), runtime::ErrorKind::closed);
  TrackFramer framer = mic_framer();
  framer.process(ramp(kFrame), kLongAgo);  // dropped, not counted on the channel
  EXPECT_EQ(tracks_.mic->frame_counter.load(), 0U);

  ASSERT_TRUE(open(1));
  auto queue = make_command_queue();
  ASSERT_TRUE(queue);
  const CaptureCommandSender sender(*queue);
  auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
  AudioSource spare;
  spare.node_name = "spare_mic";
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::SwitchMic{spare, std::nullopt}}));
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::ReopenSystem{}}));
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::Stop{}}));
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::SetMicFrames{mic_tx}}));
  mic_tx.reset();
  run_capture_commands(**queue, tracks_, *this);
  EXPECT_EQ(switched_to_, "spare_mic");
  EXPECT_EQ(reopened_, 1);
  EXPECT_EQ(quit_, 1);
  EXPECT_TRUE(tracks_.mic->stop.load());
  EXPECT_TRUE(tracks_.system->stop.load());
  // Both files were closed by Stop, and the sender after it was installed
  // (its channel is open); with no chunk open nothing is fed on it.
  EXPECT_EQ(track(chunk_path(1, "mic.wav")).size(), 0U);
  framer.process(ramp(kFrame), kLongAgo);
  EXPECT_EQ(mic_rx.try_recv().error(), runtime::ErrorKind::empty);
}

TEST(CaptureStreamSetUp, PropertiesFormatAndSourceLookUp) {
  AudioSource mic;
  mic.id = 31;
  mic.node_name = "alsa_input.usb";
  mic.kind = DeviceKind::Mic;
  AudioSource monitor;
  monitor.id = 32;
  monitor.node_name = "alsa_output.pci.monitor";
  monitor.kind = DeviceKind::Monitor;
  using Properties = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(capture_stream_properties(mic, "tamsu-stream-mic"),
            (Properties{{"media.type", "Audio"},
                        {"media.category", "Capture"},
                        {"media.role", "Communication"},
                        {"node.name", "tamsu-stream-mic"},
                        {"target.object", "alsa_input.usb"},
                        {"node.dont-reconnect", "true"},
                        {"channelmix.normalize", "true"}}));
  EXPECT_EQ(capture_stream_properties(monitor, "tamsu-stream-system"),
            (Properties{{"media.type", "Audio"},
                        {"media.category", "Capture"},
                        {"media.role", "Music"},
                        {"node.name", "tamsu-stream-system"},
                        {"target.object", "alsa_output.pci"},
                        {"stream.capture.sink", "true"},
                        {"node.dont-reconnect", "true"},
                        {"channelmix.normalize", "true"}}));

  auto pod = capture_format_pod(16000);
  ASSERT_TRUE(pod) << pod.error().to_string();
  EXPECT_TRUE(format_pod_bytes_valid(*pod));
  EXPECT_EQ(pod->size() % 8, 0U);
  // Cut short, or declaring more body than it holds: refused.
  EXPECT_FALSE(format_pod_bytes_valid(std::span(*pod).first(7)));
  EXPECT_FALSE(format_pod_bytes_valid(std::span(*pod).first(pod->size() - 8)));
  const std::uint8_t header_only[8] = {0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_TRUE(format_pod_bytes_valid(header_only));
  const std::uint8_t unpadded[12] = {4, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_FALSE(format_pod_bytes_valid(unpadded));

  EXPECT_EQ(find_source({mic, monitor}, 32).value(), monitor);
  EXPECT_EQ(find_source({mic, monitor}, 7).error().to_string(), "source not found: id=7");
}

// A single-shot capture goes through the same ring and writer as a
// recording: every sample delivered before the stop is in its target, the
// last ones short of a frame too.
TEST(SingleShotCapture, ItsWriterTakesEverySampleDeliveredBeforeTheStop) {
  CaptureTracks tracks{
      std::make_shared<TrackSlots>(CaptureTrack::Mic, std::make_shared<TrackCounters>()),
      std::make_shared<TrackSlots>(CaptureTrack::System, std::make_shared<TrackCounters>()),
      std::make_shared<ChunkGate>(), 16000};
  auto buffer = std::make_shared<SampleBuffer>();
  InlineChunks writer(tracks);
  writer.chunk_job(ChunkJob{.kind = ChunkJob::Kind::Open,
                            .cut_ns = 0,
                            .chunk_index = 1,
                            .mic_target = WavFrameWriter::Target(buffer),
                            .system_target = std::nullopt,
                            .reply = std::nullopt,
                            .answer = std::nullopt});
  // Eight seconds short of ten samples, in PipeWire-sized buffers on time.
  std::size_t left = 127'990;
  std::size_t buffers = 0;
  std::uint64_t stamp = kLongAgo;
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, 1024);
    ASSERT_TRUE(tracks.mic->ring.push(std::vector<std::int16_t>(n, 7), stamp));
    stamp += n * 62'500;
    left -= n;
    // The writer drains in its own time; the ring holds 32 such buffers.
    if (++buffers % 8 == 0) writer.writer().run_once();
  }
  auto [closed_tx, closed_rx] = runtime::unbounded_channel<CloseChunkResult>();
  writer.chunk_job(ChunkJob{.kind = ChunkJob::Kind::Stop,
                            .cut_ns = stamp,
                            .chunk_index = 0,
                            .mic_target = std::nullopt,
                            .system_target = std::nullopt,
                            .reply = std::nullopt,
                            .answer = std::move(closed_tx)});
  auto closed = closed_rx.try_recv();
  ASSERT_TRUE(closed && *closed);
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(buffer->samples.size(), 127'990U);
}

// A loop of another kind takes the commands through the receiver.
TEST(CaptureCommandChannel, TheReceiverTakesCommandsInOrderAndItsEndClosesTheChannel) {
  auto channel = capture_command_channel();
  ASSERT_TRUE(channel);
  auto& [sender, receiver] = *channel;
  EXPECT_FALSE(receiver.recv_timeout(0ms));
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::SetMicMuted{true}}));
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::ReopenSystem{}}));
  const auto asked = std::chrono::steady_clock::now();
  auto first = receiver.recv_timeout(5s);
  auto second = receiver.recv_timeout(5s);
  // The second was there already: no wait for a wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::get<CaptureCommand::SetMicMuted>(first->value).muted);
  EXPECT_TRUE(std::holds_alternative<CaptureCommand::ReopenSystem>(second->value));
  // The wake-up went with the last command taken.
  pollfd readable{sender.queue()->read_end.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  ASSERT_TRUE(send_capture_command(sender, {CaptureCommand::Stop{}}));
  EXPECT_TRUE(receiver.recv_timeout(5s));

  receiver.close();
  auto refused = send_capture_command(sender, {CaptureCommand::Stop{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PipeWire: control channel closed");
}

// The requester's side of the open-chunk claim, with the test as the loop.
class OpenRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto queue = make_command_queue();
    ASSERT_TRUE(queue);
    queue_ = *queue;
  }

  // Waits for the wake-up byte and takes the OpenChunk the requester sent.
  CaptureCommand::OpenChunk take_request() {
    pollfd readable{queue_->read_end.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 5000), 1);
    std::lock_guard lock(queue_->mutex);
    std::uint8_t wake = 0;
    EXPECT_EQ(::read(queue_->read_end.get(), &wake, 1), 1);
    EXPECT_EQ(wake, 0x01);
    EXPECT_EQ(queue_->commands.size(), 1U);
    auto command = std::move(queue_->commands.front());
    queue_->commands.pop_front();
    return std::get<CaptureCommand::OpenChunk>(std::move(command.value));
  }

  std::shared_ptr<CommandQueue> queue_;
};

TEST_F(OpenRequests, ARequestClaimedInTimeIsWaitedForPastTheLimitButNotForGood) {
  OpenChunkResult result;
  // Answered halfway between the limit and twice it, counted from when the
  // request was made (the take and the claim can come late on a loaded,
  // instrumented run), with half a second to spare either side.
  const auto asked = std::chrono::steady_clock::now();
  std::thread requester([&] {
    result = request_open_chunk(CaptureCommandSender(queue_), 5, "m.wav", "s.wav", 1000ms);
  });
  auto request = take_request();
  EXPECT_EQ(request.chunk_index, 5U);
  EXPECT_EQ(request.mic_path, "m.wav");
  std::uint64_t pending = 0;
  const bool claimed = request.reply.claim->compare_exchange_strong(pending, 1);
  if (claimed) std::this_thread::sleep_until(asked + 1500ms);
  const bool answered = claimed && request.reply.answer.try_send(OpenChunkResult{});
  requester.join();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(answered) << "the requester gave up on a claimed request before twice its limit";
  EXPECT_TRUE(result);

  // Claimed and never answered (the capture side held by a disk that does
  // not answer): the requester gives up after twice its limit.
  std::atomic<bool> returned{false};
  std::thread stuck([&] {
    result = request_open_chunk(CaptureCommandSender(queue_), 6, "m.wav", "s.wav", 200ms);
    returned = true;
  });
  auto held = take_request();
  pending = 0;
  ASSERT_TRUE(held.reply.claim->compare_exchange_strong(pending, 1));
  const bool gave_up = tamsu::testing::wait_until([&] { return returned.load(); }, 2s);
  // Released either way, so that a requester that waits for good does not
  // hang the test program.
  (void)held.reply.answer.try_send(OpenChunkResult{});
  stuck.join();
  ASSERT_TRUE(gave_up) << "the requester waited past twice its limit";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "audio I/O: capture loop took up chunk 6 but did not answer within 0.2s");
}

// The rotation's request: sent without waiting, looked at on each tick,
// given up while it is not yet taken up.
TEST_F(OpenRequests, ARequestSentWithoutWaitingIsPolledAndCanBeGivenUp) {
  auto sent = send_open_chunk(CaptureCommandSender(queue_), 7, "m.wav", "s.wav");
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->poll());
  auto request = take_request();
  std::uint64_t pending = 0;
  ASSERT_TRUE(request.reply.claim->compare_exchange_strong(pending, 1));
  EXPECT_FALSE(sent->give_up()) << "taken up: its answer still comes";
  ASSERT_TRUE(request.reply.answer.try_send(OpenChunkResult{}));
  auto answer = sent->poll();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);

  auto abandoned = send_open_chunk(CaptureCommandSender(queue_), 8, "m.wav", "s.wav");
  ASSERT_TRUE(abandoned);
  auto late = take_request();
  EXPECT_TRUE(abandoned->give_up());
  EXPECT_FALSE(claim_open_chunk(late.reply));
}

TEST_F(OpenRequests, AnUnclaimedRequestTimesOutAndADroppedOneSaysSo) {
  const auto asked = std::chrono::steady_clock::now();
  OpenChunkResult result;
  std::thread requester([&] {
    result = request_open_chunk(CaptureCommandSender(queue_), 3, "m.wav", "s.wav", 200ms);
  });
  auto request = take_request();
  requester.join();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "audio I/O: capture loop did not open chunk 3 within 0.2s");
  EXPECT_EQ(request.reply.claim->load(), 2U);

  // A capture thread that goes with the request still queued.
  std::thread dropped(
      [&] { result = request_open_chunk(CaptureCommandSender(queue_), 4, "m.wav", "s.wav", 5s); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->commands.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  close_command_queue(*queue_);
  dropped.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "audio I/O: capture loop dropped the request to open chunk 4");
  EXPECT_EQ(result.error().io_error().kind(), syncsafe::IoErrorKind::Other);

  auto refused = send_capture_command(CaptureCommandSender(queue_), {CaptureCommand::Stop{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "PipeWire: control channel closed");
}

}  // namespace
}  // namespace tamsu::audio::detail
