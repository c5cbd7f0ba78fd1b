// A recording that must survive a busy machine: a plain and a sealed capture
// record a sine tone on both tracks of the private server while stress-ng
// keeps every core busy. Whatever the scheduler does, no span may be cut out
// of a track (a lost span is silence of its own length) and no buffer may
// overflow a ring. The figures (lost cycles, silences, how far each track's
// length lies from the time its frames' stamps cover, the data thread's
// scheduling class and its run-queue wait) go to standard output.
//
// CI runs it for 60 s. The soak of docs/benchmarks-audio.md runs it longer
// and more than once, and then also asks for no lost cycle, no silence that
// only one recorder's track has (a silence in both at the same time came in
// the server's buffers) and every track within 30 ms of the time its frames
// cover:
//   TAMSU_CAPTURE_SOAK_SECONDS=600 TAMSU_CAPTURE_SOAK_ROUNDS=2 TAMSU_CAPTURE_SOAK_STRICT=1
// (the target run_tamsu_audio_capture_soak).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;
using SoakClock = std::chrono::steady_clock;
using tamsu::testing::PipeWireTest;

constexpr double kSoakRate = 16000.0;
constexpr double kMicHz = 440.0;
constexpr double kSystemHz = 1000.0;
// A run of exact zeros this long inside the tone is a span of silence (but
// for the closing frame's padding at the file's end).
constexpr std::size_t kSilenceRun = 8;
// Around a silence the resampler's filter smears the edges.
constexpr std::size_t kSilenceMargin = 64;
// The tone has amplitude 8000; what its own recurrence leaves over is
// rounding, far below this.
constexpr double kBreakResidual = 300.0;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Where a pure tone stops being one: spans of silence (runs of exact zeros,
// what the writer puts where audio was lost) and cuts (the phase jumps where
// samples went missing with nothing in their place). A sine obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2]; any break of the tone breaks that.
struct ToneBreaks {
  std::uint64_t silences = 0;
  std::uint64_t cuts = 0;
  // Where the first cuts lie, in seconds from the file's start: the same
  // place on both recorders' track points upstream of capture.
  std::vector<double> cut_seconds;
  // Where each silence starts, in seconds from the file's start.
  std::vector<double> silence_seconds;
};

// The silences of one track (their start on the steady clock, in seconds)
// that the other recorder's same track does not have within `tolerance`.
// Both recorders read the same streams of the same server, so a silence in
// both came in the delivered buffers; one in only one track was made by
// that recorder.
std::size_t silences_of_one_only(std::span<const double> own, std::span<const double> other,
                                 double tolerance) {
  return static_cast<std::size_t>(std::count_if(own.begin(), own.end(), [&](double at) {
    return std::none_of(other.begin(), other.end(),
                        [&](double there) { return std::abs(there - at) <= tolerance; });
  }));
}

ToneBreaks tone_breaks(std::span<const std::int16_t> samples, double frequency) {
  ToneBreaks breaks;
  // The tone starts where the first loud sample is; what comes before is
  // the file's leading alignment.
  const auto loud = std::find_if(samples.begin(), samples.end(),
                                 [](std::int16_t s) { return std::abs(int{s}) > 1000; });
  if (loud == samples.end()) return breaks;
  const std::size_t begin = static_cast<std::size_t>(loud - samples.begin()) + kSilenceMargin;
  std::vector<bool> near_silence(samples.size(), false);
  for (std::size_t i = begin; i < samples.size();) {
    if (samples[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < samples.size() && samples[end] == 0) ++end;
    // The last frame of a file is filled up with zeros when the file is
    // closed inside it: that is the frame's padding, not a span of silence.
    const bool padding = end == samples.size() && end - i < kCaptureFrameSamples;
    if (end - i >= kSilenceRun || padding) {
      if (!padding) {
        ++breaks.silences;
        breaks.silence_seconds.push_back(double(i) / kSoakRate);
      }
      const std::size_t from = i > kSilenceMargin ? i - kSilenceMargin : 0;
      const std::size_t to = std::min(samples.size(), end + kSilenceMargin);
      std::fill(near_silence.begin() + static_cast<std::ptrdiff_t>(from),
                near_silence.begin() + static_cast<std::ptrdiff_t>(to), true);
    }
    i = end;
  }
  const double twice_cos = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / kSoakRate);
  std::size_t last_cut = 0;
  for (std::size_t n = begin + 2; n < samples.size(); ++n) {
    if (near_silence[n]) continue;
    const double residual = samples[n] - twice_cos * samples[n - 1] + samples[n - 2];
    if (std::abs(residual) <= kBreakResidual) continue;
    // One jump upsets the two samples after it as well.
    if (last_cut == 0 || n - last_cut > 4) {
      ++breaks.cuts;
      if (breaks.cut_seconds.size() < 8) breaks.cut_seconds.push_back(double(n) / kSoakRate);
    }
    last_cut = n;
  }
  return breaks;
}

std::vector<std::int16_t> sine(double frequency, std::size_t count, std::size_t phase = 0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(
        8000.0 * std::sin(2.0 * std::numbers::pi * frequency * double(i + phase) / kSoakRate)));
  }
  return out;
}

// The soak trusts this reading of the tracks, so it is checked first.
TEST(SoakToneCheck, FindsEverySilenceAndEveryCutAndNothingInAWholeTone) {
  const auto whole = sine(kMicHz, 48000);
  EXPECT_EQ(tone_breaks(whole, kMicHz).silences, 0U);
  EXPECT_EQ(tone_breaks(whole, kMicHz).cuts, 0U);

  // A lost cycle written as silence of its length: the tone goes on in phase.
  auto filled = sine(kSystemHz, 48000);
  std::fill(filled.begin() + 16000, filled.begin() + 16341, std::int16_t{0});
  EXPECT_EQ(tone_breaks(filled, kSystemHz).silences, 1U);
  EXPECT_EQ(tone_breaks(filled, kSystemHz).cuts, 0U);
  ASSERT_EQ(tone_breaks(filled, kSystemHz).silence_seconds.size(), 1U);
  EXPECT_NEAR(tone_breaks(filled, kSystemHz).silence_seconds[0], 1.0, 0.001);
  // The closing frame's padding at the end is none; a whole frame of
  // zeros there is.
  auto padded = sine(kSystemHz, 48000);
  padded.insert(padded.end(), kCaptureFrameSamples - 1, 0);
  EXPECT_EQ(tone_breaks(padded, kSystemHz).silences, 0U);
  EXPECT_EQ(tone_breaks(padded, kSystemHz).cuts, 0U);
  padded.push_back(0);
  EXPECT_EQ(tone_breaks(padded, kSystemHz).silences, 1U);
  EXPECT_EQ(tone_breaks(padded, kSystemHz).cuts, 0U);
  // However few the zeros of the padding, the tone's end there is no cut.
  auto short_padding = sine(kSystemHz, 48000);
  short_padding.insert(short_padding.end(), 3, 0);
  EXPECT_EQ(tone_breaks(short_padding, kSystemHz).cuts, 0U);

  // Two cycles dropped without a trace, and leading silence that is no break.
  std::vector<std::int16_t> cut(4000, 0);
  const auto first = sine(kMicHz, 16000);
  const auto second = sine(kMicHz, 16000, 16000 + 341);
  const auto third = sine(kMicHz, 16000, 32000 + 2 * 341);
  for (const auto* part : {&first, &second, &third})
    cut.insert(cut.end(), part->begin(), part->end());
  EXPECT_EQ(tone_breaks(cut, kMicHz).silences, 0U);
  const ToneBreaks cuts = tone_breaks(cut, kMicHz);
  EXPECT_EQ(cuts.cuts, 2U);
  ASSERT_EQ(cuts.cut_seconds.size(), 2U);
  EXPECT_NEAR(cuts.cut_seconds[0], 20000 / kSoakRate, 0.001);
  EXPECT_NEAR(cuts.cut_seconds[1], 36000 / kSoakRate, 0.001);

  // A silence both recorders have at the same time came from the server.
  const std::vector<double> plain{10.0, 20.0, 30.0};
  const std::vector<double> sealed{10.02, 30.5};
  EXPECT_EQ(silences_of_one_only(plain, sealed, 0.05), 2U);
  EXPECT_EQ(silences_of_one_only(sealed, plain, 0.05), 1U);
  EXPECT_EQ(silences_of_one_only(sealed, {}, 0.05), 2U);
}

// A thread of this process as the scheduler sees it.
struct ThreadSched {
  std::string name;
  int policy = SCHED_OTHER;
  std::uint64_t wait_ns = 0;  // time spent runnable but waiting for a CPU
};

// The threads that ran a capture callback, each noted once on its first.
std::array<std::atomic<pid_t>, 8> g_data_threads{};

void note_data_thread(bool entering) {
  thread_local bool noted = false;
  if (!entering || noted) return;
  noted = true;
  const pid_t self = ::gettid();
  for (auto& slot : g_data_threads) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, self) || empty == self) return;
  }
}

std::map<pid_t, ThreadSched> data_threads() {
  std::map<pid_t, ThreadSched> found;
  for (const auto& slot : g_data_threads) {
    const pid_t tid = slot.load();
    if (tid == 0) continue;
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    std::ifstream comm(task / "comm");
    ThreadSched sched{.name = {}, .policy = ::sched_getscheduler(tid), .wait_ns = 0};
    std::getline(comm, sched.name);
    std::ifstream stat(task / "schedstat");
    std::uint64_t run_ns = 0;
    stat >> run_ns >> sched.wait_ns;
    found[tid] = sched;
  }
  return found;
}

std::string_view policy_name(int policy) {
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_FIFO:
      return "SCHED_FIFO";
    case SCHED_RR:
      return "SCHED_RR";
    case SCHED_OTHER:
      return "SCHED_OTHER";
    default:
      return "other";
  }
}

// One recorder's capture thread into one chunk.
class SoakRecorder {
 public:
  SoakRecorder(std::string name, std::filesystem::path folder)
      : name_(std::move(name)), folder_(std::move(folder)) {
    auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();
    thread_ = std::thread([this, ready = std::move(ready_tx)]() mutable {
      detail::CaptureHooks hooks;
      hooks.in_callback = note_data_thread;
      result_ = detail::run_capture(
          CaptureParams{.ready = std::move(ready),
                        .events = std::nullopt,
                        .mic_counters = mic_,
                        .system_counters = system_,
                        .mic_source_id = tamsu::testing::source_id("soak_mic"),
                        .system_source_id = tamsu::testing::source_id("soak_out.monitor")},
          std::move(hooks));
    });
    auto ready = ready_rx.recv_timeout(20s);
    if (!ready) return;
    commands_.emplace(ready->commands);
    auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
    auto [system_tx, system_rx] = runtime::unbounded_channel<CapturedFrame>();
    mic_frames_.emplace(std::move(mic_rx));
    system_frames_.emplace(std::move(system_rx));
    (void)send_capture_command(*commands_, {CaptureCommand::SetMicFrames{std::move(mic_tx)}});
    (void)send_capture_command(*commands_, {CaptureCommand::SetSystemFrames{std::move(system_tx)}});
  }
  ~SoakRecorder() { stop(); }

  bool ready() const { return commands_.has_value(); }
  void open() {
    opened_ = time_call([&] {
      EXPECT_TRUE(request_open_chunk(*commands_, 1, folder_ / "mic.wav", folder_ / "system.wav"))
          << name_;
    });
  }
  void close() {
    closed_ = time_call([&] { EXPECT_TRUE(request_close_chunk(*commands_, 30s)) << name_; });
  }
  // Keeps only each track's last frame written, so that a long soak holds
  // no more than that.
  void follow() {
    for (auto [frames, first, last] :
         {std::tuple{&mic_frames_, &mic_first_, &mic_last_},
          std::tuple{&system_frames_, &system_first_, &system_last_}}) {
      if (!*frames) continue;
      while (auto frame = (*frames)->try_recv()) {
        if (!frame->written || frame->stamp_ns == 0) continue;
        if (!*first) *first = *frame;
        *last = *frame;
      }
    }
  }
  void stop() {
    if (commands_) (void)send_capture_command(*commands_, {CaptureCommand::Stop{}});
    commands_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Checks both tracks and prints their figures.
  void check(bool strict) {
    EXPECT_TRUE(result_) << name_ << ": " << (result_ ? "" : result_.error().to_string());
    follow();
    // Each track is measured from its file's first sample to its last
    // frame, on the stamps of the frames (the graph's time of their first
    // samples): the first written frame says when the file starts (its
    // stamp less the silence before it), the last one how far it got. What
    // was still on its way at the close, or came in after the open from
    // before it, does not blur the measure.
    const double slack = 0.030;
    const double close_wall = seconds(opened_.middle(), closed_.middle());
    for (const auto& [track, hz, counters, first, last] :
         {std::tuple{"mic", kMicHz, mic_.get(), &mic_first_, &mic_last_},
          std::tuple{"system", kSystemHz, system_.get(), &system_first_, &system_last_}}) {
      SCOPED_TRACE(fmt::format("{} {}", name_, track));
      auto read = sealfile::testing::read_session_track(folder_ / fmt::format("{}.wav", track));
      ASSERT_TRUE(read) << read.error();
      ASSERT_TRUE(first->has_value() && last->has_value()) << "no frame came on the live channel";
      const double length =
          static_cast<double>((*last)->file_position + kCaptureFrameSamples) / kSoakRate;
      const auto last_end = SoakClock::time_point(std::chrono::nanoseconds((*last)->stamp_ns)) +
                            std::chrono::milliseconds(20);
      const auto file_start =
          SoakClock::time_point(std::chrono::nanoseconds((*first)->stamp_ns)) -
          std::chrono::nanoseconds((*first)->file_position * 1'000'000'000 / 16000);
      const double wall = seconds(file_start, last_end);
      const ToneBreaks breaks = tone_breaks(read->samples, hz);
      auto& walls = silence_walls_[track];
      for (const double at : breaks.silence_seconds)
        walls.push_back(std::chrono::duration<double>(file_start.time_since_epoch()).count() + at);
      file_starts_[track] = std::chrono::duration<double>(file_start.time_since_epoch()).count();
      fmt::print(
          "soak {} {}: {:.3f} s to its last frame over {:.3f} s wall (off by {:+.1f} ms, allowed "
          "{:.1f}); file {:.3f} s, {:.3f} s from open to close; lost cycles {} ({} samples), ring "
          "overflow {} samples, silences {}, cuts {}{}\n",
          name_, track, length, wall, (length - wall) * 1000, slack * 1000,
          static_cast<double>(read->samples.size()) / kSoakRate, close_wall, counters->gaps.load(),
          counters->gap_samples.load(), counters->overflow_samples.load(), breaks.silences,
          breaks.cuts,
          breaks.cut_seconds.empty()
              ? std::string()
              : fmt::format(" (at {:.3f} s)", fmt::join(breaks.cut_seconds, " s, ")));
      EXPECT_EQ(breaks.cuts, 0U) << "samples went missing without their silence";
      EXPECT_EQ(counters->overflow_samples.load(), 0U);
      if (strict) {
        EXPECT_NEAR(length, wall, slack);
        EXPECT_EQ(counters->gaps.load(), 0U);
      }
    }
  }

  // Strict: every silence of this recorder's tracks is in the other's too,
  // at the same time (the server delivered it), none is this recorder's own.
  void compare_silences(const SoakRecorder& other, bool strict) const {
    for (const char* track : {"mic", "system"}) {
      const auto own = silence_walls_.find(track);
      const auto theirs = other.silence_walls_.find(track);
      const std::span<const double> mine =
          own == silence_walls_.end() ? std::span<const double>() : own->second;
      const std::span<const double> there =
          theirs == other.silence_walls_.end() ? std::span<const double>() : theirs->second;
      const std::size_t alone = silences_of_one_only(mine, there, 0.05);
      // Where this recorder's own silences lie in its file.
      std::vector<std::string> own_at;
      for (const double at : mine) {
        if (silences_of_one_only(std::span(&at, 1), there, 0.05) == 1 && own_at.size() < 8)
          own_at.push_back(fmt::format("{:.3f} s", at - file_starts_.at(track)));
      }
      fmt::print("soak {} {}: {} silences, {} also in {}'s track at the same time, {} its own{}\n",
                 name_, track, mine.size(), mine.size() - alone, other.name_, alone,
                 own_at.empty() ? std::string() : fmt::format(" (at {})", fmt::join(own_at, ", ")));
      if (strict) {
        EXPECT_EQ(alone, 0U) << name_ << " " << track << ": silences of its own";
      }
    }
  }

 private:
  struct Call {
    SoakClock::time_point before;
    SoakClock::time_point after;
    SoakClock::time_point middle() const { return before + (after - before) / 2; }
    double length() const { return seconds(before, after); }
  };
  static double seconds(SoakClock::time_point from, SoakClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  }
  template <class F>
  static Call time_call(F&& call) {
    Call timed{SoakClock::now(), {}};
    call();
    timed.after = SoakClock::now();
    return timed;
  }

  std::string name_;
  std::filesystem::path folder_;
  std::shared_ptr<TrackCounters> mic_ = std::make_shared<TrackCounters>();
  std::shared_ptr<TrackCounters> system_ = std::make_shared<TrackCounters>();
  std::optional<CaptureCommandSender> commands_;
  std::expected<void, AudioError> result_;
  Call opened_;
  Call closed_;
  std::optional<runtime::Receiver<CapturedFrame>> mic_frames_;
  std::optional<runtime::Receiver<CapturedFrame>> system_frames_;
  std::optional<CapturedFrame> mic_first_;
  std::optional<CapturedFrame> system_first_;
  std::optional<CapturedFrame> mic_last_;
  std::optional<CapturedFrame> system_last_;
  std::map<std::string, std::vector<double>, std::less<>> silence_walls_;
  std::map<std::string, double, std::less<>> file_starts_;
  std::thread thread_;
};

void soak_round(tamsu::testing::PipeWireHarness& harness, std::chrono::seconds length,
                bool strict) {
  const auto mic = harness.add_fake_microphone("soak_mic");
  ASSERT_TRUE(mic) << mic.error();
  const auto out = harness.load_null_sink("soak_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  const double tone_seconds = static_cast<double>(length.count()) + 60;
  auto mic_player = harness.play("soak_mic_sink", harness.tone_wav(tone_seconds, kMicHz));
  auto out_player = harness.play("soak_out", harness.tone_wav(tone_seconds, kSystemHz));
  ASSERT_TRUE(mic_player && out_player);

  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  auto load = common::spawn_child(
      common::ChildCommand{.program = "stress-ng",
                           .args = {"--cpu", std::to_string(cores), "--timeout",
                                    fmt::format("{}s", length.count() + 120), "--quiet"},
                           .stdout_mode = common::ChildStream::Null,
                           .stderr_mode = common::ChildStream::Null});
  ASSERT_TRUE(load) << "stress-ng: " << load.error().display() << " (scripts/setup.sh installs it)";
  std::this_thread::sleep_for(1s);

  tamsu::testing::TempDir plain_dir("tamsu-capture-soak");
  sealfile::testing::SealedProfile sealed_profile;
  const auto sealed_dir = sealed_profile.session("soak") / "chunks" / "0001";
  std::filesystem::create_directories(sealed_dir);
  SoakRecorder plain("plain", plain_dir.path());
  SoakRecorder sealed("sealed", sealed_dir);
  ASSERT_TRUE(plain.ready() && sealed.ready());
  plain.open();
  sealed.open();
  const auto waits_before = data_threads();
  for (const auto end = SoakClock::now() + length; SoakClock::now() < end;) {
    std::this_thread::sleep_for(std::min<SoakClock::duration>(1s, end - SoakClock::now()));
    plain.follow();
    sealed.follow();
  }
  const auto waits_after = data_threads();
  plain.close();
  sealed.close();
  plain.stop();
  sealed.stop();
  load->kill();

  fmt::print("soak: {} s on {} cores loaded by stress-ng --cpu {}\n", length.count(), cores, cores);
  for (const auto& [tid, after] : waits_after) {
    const auto before = waits_before.find(tid);
    const std::uint64_t waited =
        after.wait_ns - (before == waits_before.end() ? 0 : before->second.wait_ns);
    fmt::print("soak data thread {} ({}): {}, run-queue wait {:.1f} ms\n", tid, after.name,
               policy_name(after.policy), static_cast<double>(waited) / 1e6);
  }
  plain.check(strict);
  sealed.check(strict);
  plain.compare_silences(sealed, strict);
  sealed.compare_silences(plain, strict);

  mic_player->kill();
  out_player->kill();
  (void)harness.unload_module(mic->source_module);
  (void)harness.unload_module(mic->sink_module);
  (void)harness.unload_module(*out);
}

TEST_F(PipeWireTest, RecordingOnEveryLoadedCoreKeepsEachTrackWholeAndOnTime) {
  const auto length = std::chrono::seconds(env_number("TAMSU_CAPTURE_SOAK_SECONDS", 60));
  const auto rounds = env_number("TAMSU_CAPTURE_SOAK_ROUNDS", 1);
  const bool strict = env_number("TAMSU_CAPTURE_SOAK_STRICT", 0) != 0;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    soak_round(harness(), length, strict);
  }
}

}  // namespace
}  // namespace tamsu::audio
