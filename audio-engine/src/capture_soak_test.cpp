// A recording that must survive a busy machine: a plain and a sealed capture
// record a sine tone on both tracks of the private server while stress-ng
// keeps every processor this program may use busy, beside two reference
// clients that only copy what the server delivers. Whatever the scheduler
// does, no span may be cut out of a track (a lost span is silence of its own
// length) and no buffer may overflow a ring. The figures (lost cycles,
// silences, how far each track's length lies from the time its frames'
// stamps cover, the data threads' scheduling class and run-queue wait, the
// callback's duration) go to standard output.
//
// CI runs it for 60 s, pinned to three processors (taskset, with the server
// and stress-ng under the same mask). The soak of docs/benchmarks-audio.md
// runs it longer and more than once, and then also asks for no lost cycle,
// every silence of a recorder's track also in the other recorder's and in a
// reference client's at the same moment (within 50 ms), no silence that
// moves the track's time line, and every track within 30 ms of the time its
// frames cover:
//   TAMSU_CAPTURE_SOAK_SECONDS=600 TAMSU_CAPTURE_SOAK_ROUNDS=2 TAMSU_CAPTURE_SOAK_STRICT=1
// (the target run_tamsu_audio_capture_soak).
#include <pipewire/pipewire.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "pipewire_support.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/runtime/thread_pool.hpp"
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

// Whether the tone after a span of silence goes on where the time line
// says: a span written for samples that were really lost leaves the tone's
// phase after it as if they had been there; a span written where nothing
// was missing (or a missing span without its silence) shifts it. The phase
// before and after is fitted over a window of samples on either side.
bool silence_keeps_the_phase(std::span<const std::int16_t> samples, std::size_t start,
                             std::size_t end, double frequency) {
  constexpr std::size_t kWindow = 160;
  if (start < kWindow || end + kWindow > samples.size()) return true;
  const double w = 2.0 * std::numbers::pi * frequency / kSoakRate;
  // x[n] ~ a cos(w n) + b sin(w n), n counted from the file's start.
  const auto fit = [&](std::size_t from) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t n = from; n < from + kWindow; ++n) {
      const double c = std::cos(w * double(n));
      const double sn = std::sin(w * double(n));
      cc += c * c;
      ss += sn * sn;
      cs += c * sn;
      xc += samples[n] * c;
      xs += samples[n] * sn;
    }
    const double det = cc * ss - cs * cs;
    return std::pair{(xc * ss - xs * cs) / det, (xs * cc - xc * cs) / det};
  };
  const auto [a0, b0] = fit(start - kWindow);
  const auto [a1, b1] = fit(end);
  const double before = std::atan2(b0, a0);
  const double after = std::atan2(b1, a1);
  double off = std::remainder(after - before, 2.0 * std::numbers::pi);
  // Within a sixteenth of a cycle: the resampler's edges aside.
  return std::abs(off) < std::numbers::pi / 8;
}

// Where a pure tone stops being one: spans of silence (runs of exact zeros,
// what the writer puts where audio was lost) and cuts (the phase jumps where
// samples went missing with nothing in their place). A sine obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2]; any break of the tone breaks that.
struct ToneBreaks {
  std::uint64_t silences = 0;
  std::uint64_t cuts = 0;
  // Where the cuts lie, in seconds from the file's start: the same place on
  // both recorders' track points upstream of capture.
  std::vector<double> cut_seconds;
  // Where each silence starts, in seconds from the file's start.
  std::vector<double> silence_seconds;
  // Silences after which the tone does not go on in phase: the track's
  // time line moved there.
  std::uint64_t shifts = 0;
  std::vector<double> shift_seconds;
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
        if (!silence_keeps_the_phase(samples, i, end, frequency)) {
          ++breaks.shifts;
          breaks.shift_seconds.push_back(double(i) / kSoakRate);
        }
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
      breaks.cut_seconds.push_back(double(n) / kSoakRate);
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

  // A silence where nothing was missing moves the time line; one written
  // for samples really lost does not.
  EXPECT_EQ(tone_breaks(filled, kSystemHz).shifts, 0U);
  auto inserted = sine(kSystemHz, 16000);
  inserted.insert(inserted.end(), 341, 0);
  const auto rest = sine(kSystemHz, 16000, 16000);
  inserted.insert(inserted.end(), rest.begin(), rest.end());
  EXPECT_EQ(tone_breaks(inserted, kSystemHz).silences, 1U);
  EXPECT_EQ(tone_breaks(inserted, kSystemHz).shifts, 1U);

  // A silence both recorders have at the same time came from the server.
  const std::vector<double> plain{10.0, 20.0, 30.0};
  const std::vector<double> sealed{10.02, 30.5};
  EXPECT_EQ(silences_of_one_only(plain, sealed, 0.05), 2U);
  EXPECT_EQ(silences_of_one_only(sealed, plain, 0.05), 1U);
  EXPECT_EQ(silences_of_one_only(sealed, {}, 0.05), 2U);
}

// The soak keeps three processors busy, not the machine: the program pins
// itself to the first three it may use before anything starts (the private
// server and stress-ng, started from it, inherit the mask).
// TAMSU_CAPTURE_SOAK_CPUS sets another count.
std::size_t pin_to_soak_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const char* wanted_text = std::getenv("TAMSU_CAPTURE_SOAK_CPUS");
  const std::size_t wanted =
      wanted_text != nullptr && *wanted_text != '\0' ? std::strtoull(wanted_text, nullptr, 10) : 3;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::size_t count = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && count < wanted; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    ++count;
  }
  if (count == 0 || ::sched_setaffinity(0, sizeof pinned, &pinned) != 0) return 0;
  return count;
}
const std::size_t g_soak_processors = pin_to_soak_processors();

std::size_t processors_of_this_program() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
}

// How long the stream callbacks take, on PipeWire's real-time thread:
// every call timed, in microsecond buckets.
struct CallbackTimes {
  static constexpr std::size_t kBuckets = 5000;  // up to 5 ms; the last holds the rest
  std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
  std::atomic<std::uint64_t> longest_ns{0};

  void add(std::uint64_t ns) {
    counts[std::min<std::size_t>(static_cast<std::size_t>(ns / 1000), kBuckets - 1)].fetch_add(
        1, std::memory_order_relaxed);
    std::uint64_t longest = longest_ns.load(std::memory_order_relaxed);
    while (ns > longest && !longest_ns.compare_exchange_weak(longest, ns)) {
    }
  }
  // The microsecond below which `share` of the calls lie.
  double percentile(double share) const {
    std::uint64_t total = 0;
    for (const auto& c : counts) total += c.load();
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i].load();
      if (total > 0 && double(seen) >= share * double(total)) return double(i + 1);
    }
    return double(kBuckets);
  }
  std::uint64_t calls() const {
    std::uint64_t total = 0;
    for (const auto& c : counts) total += c.load();
    return total;
  }
  void reset() {
    for (auto& c : counts) c = 0;
    longest_ns = 0;
  }
};
CallbackTimes g_callback_times;

// A thread of this process as the scheduler sees it.
struct ThreadSched {
  std::string name;
  int policy = SCHED_OTHER;
  std::uint64_t wait_ns = 0;  // time spent runnable but waiting for a CPU
};

// The threads that ran a capture callback, each noted once a round on its
// first callback of the round. The round's number, not a flag per thread:
// a capture's data thread runs before its chunk opens, so a flag would
// already be set when the round clears the list, and that thread would be
// left out of the round's figures.
std::array<std::atomic<pid_t>, 8> g_data_threads{};
std::atomic<unsigned> g_data_thread_round{1};

void start_data_thread_round() {
  for (auto& slot : g_data_threads) slot = 0;
  g_data_thread_round.fetch_add(1, std::memory_order_release);
}

void note_data_thread(bool entering) {
  thread_local unsigned noted_round = 0;
  thread_local std::chrono::steady_clock::time_point entered;
  if (!entering) {
    g_callback_times.add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - entered)
                                       .count()));
    return;
  }
  entered = std::chrono::steady_clock::now();
  const unsigned round = g_data_thread_round.load(std::memory_order_acquire);
  if (noted_round == round) return;
  noted_round = round;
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

// This program's threads of this name, as the scheduler sees them.
std::map<pid_t, ThreadSched> threads_named(std::string_view wanted) {
  std::map<pid_t, ThreadSched> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != wanted) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    ThreadSched sched{.name = name, .policy = ::sched_getscheduler(tid), .wait_ns = 0};
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t run_ns = 0;
    stat >> run_ns >> sched.wait_ns;
    found[tid] = sched;
  }
  return found;
}

// The first seconds of a list, for a line of figures.
std::string first_seconds(const std::vector<double>& seconds) {
  if (seconds.empty()) return {};
  const std::vector<double> first(
      seconds.begin(),
      seconds.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(seconds.size(), 8)));
  return fmt::format(" (at {:.3f} s)", fmt::join(first, " s, "));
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

// A client of the same server that only copies what it is given: one stream
// on a source, on a real-time context of its own (as capture's), whose
// callback copies every buffer waiting into memory and notes the stream's
// time. What it missed, every client missed; a silence only a recorder has
// is that recorder's own.
class ReferenceClient {
 public:
  ReferenceClient(std::string name, std::string source_key, std::size_t capacity)
      : name_(std::move(name)), source_key_(std::move(source_key)), copy_(capacity) {
    turns_.reserve(capacity / 64);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return started_; });
  }
  ~ReferenceClient() { stop(); }

  bool ready() const { return loop_ != nullptr; }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) pw_main_loop_quit(loop_);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Where the copy breaks (its silences and its cuts: a cycle it missed
  // shows as a cut, as it fills nothing), on the steady clock, in seconds.
  std::vector<double> break_times(double frequency) const {
    const ToneBreaks breaks =
        tone_breaks(std::span<const std::int16_t>(copy_.data(), filled_), frequency);
    std::vector<double> times;
    for (const auto* list : {&breaks.silence_seconds, &breaks.cut_seconds}) {
      for (const double at : *list) {
        times.push_back(time_of(static_cast<std::size_t>(at * kSoakRate)));
      }
    }
    return times;
  }
  std::size_t samples() const { return filled_; }
  const std::string& name() const { return name_; }

 private:
  struct Turn {
    std::size_t end = 0;  // samples copied after it
    std::uint64_t now_ns = 0;
  };
  double time_of(std::size_t index) const {
    const auto turn = std::upper_bound(turns_.begin(), turns_.end(), index,
                                       [](std::size_t i, const Turn& t) { return i < t.end; });
    if (turn == turns_.end()) return 0;
    const double back = double(turn->end - index) / kSoakRate;
    return double(turn->now_ns) / 1e9 - back;
  }

  static void on_process(void* data) {
    auto* self = static_cast<ReferenceClient*>(data);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
      const spa_buffer* raw = buffer->buffer;
      if (raw != nullptr && raw->n_datas > 0 && raw->datas[0].chunk != nullptr &&
          raw->datas[0].data != nullptr) {
        const spa_data& plane = raw->datas[0];
        const std::size_t n =
            std::min<std::size_t>(plane.chunk->size / 2, self->copy_.size() - self->filled_);
        std::memcpy(
            self->copy_.data() + self->filled_,
            static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset % plane.maxsize,
            n * 2);
        self->filled_ += n;
      }
      pw_stream_queue_buffer(self->stream_, buffer);
    }
    pw_time time{};
    if (self->turns_.size() < self->turns_.capacity() &&
        pw_stream_get_time_n(self->stream_, &time, sizeof time) >= 0 && time.now > 0) {
      self->turns_.push_back(Turn{self->filled_, static_cast<std::uint64_t>(time.now)});
    }
  }

  void run() {
    runtime::set_current_thread_name("soak-reference");
    const auto source = tamsu::testing::source_by_key(source_key_);
    auto connection = detail::connect_pipewire(
        detail::ConnectStepNames{"MainLoop::new", "ContextRc::new", "connect", nullptr},
        detail::Scheduling::RealTime);
    if (!connection || source.id == 0) {
      std::lock_guard lock(mutex_);
      started_ = true;
      changed_.notify_all();
      return;
    }
    detail::PipeWireConnection& pw = **connection;
    pw_properties* properties = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : capture_stream_properties(source, name_)) {
      pw_properties_set(properties, key.c_str(), value.c_str());
    }
    stream_ = pw_stream_new(pw.core, name_.c_str(), properties);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = on_process;
    spa_hook listener{};
    pw_stream_add_listener(stream_, &listener, &events, this);
    auto pod = capture_format_pod(16000);
    std::vector<std::uint64_t> aligned((pod->size() + 7) / 8);
    std::memcpy(aligned.data(), pod->data(), pod->size());
    const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(aligned.data())};
    pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    {
      std::lock_guard lock(mutex_);
      loop_ = pw.loop;
      started_ = true;
      changed_.notify_all();
    }
    pw_main_loop_run(pw.loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    pw_stream_disconnect(stream_);
    spa_hook_remove(&listener);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }

  std::string name_;
  std::string source_key_;
  std::vector<std::int16_t> copy_;
  std::size_t filled_ = 0;
  std::vector<Turn> turns_;
  pw_stream* stream_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  pw_main_loop* loop_ = nullptr;
  std::thread thread_;
};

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
          static_cast<double>((*last)->file_position + (*last)->length) / kSoakRate;
      const auto last_end = SoakClock::time_point(std::chrono::nanoseconds((*last)->stamp_ns)) +
                            std::chrono::nanoseconds(std::uint64_t{(*last)->length} * 62'500);
      const auto file_start =
          SoakClock::time_point(std::chrono::nanoseconds((*first)->stamp_ns)) -
          std::chrono::nanoseconds((*first)->file_position * 1'000'000'000 / 16000);
      const double wall = seconds(file_start, last_end);
      const ToneBreaks breaks = tone_breaks(read->samples, hz);
      const double start_wall =
          std::chrono::duration<double>(file_start.time_since_epoch()).count();
      auto& walls = silence_walls_[track];
      for (const double at : breaks.silence_seconds) walls.push_back(start_wall + at);
      auto& shifts = shift_walls_[track];
      for (const double at : breaks.shift_seconds) shifts.push_back(start_wall + at);
      file_starts_[track] = std::chrono::duration<double>(file_start.time_since_epoch()).count();
      fmt::print(
          "soak {} {}: {:.3f} s to its last frame over {:.3f} s wall (off by {:+.1f} ms, allowed "
          "{:.1f}); file {:.3f} s, {:.3f} s from open to close; lost cycles {} ({} samples), ring "
          "overflow {} samples, silences {}, cuts {}{}, silences that move the time line {}{}\n",
          name_, track, length, wall, (length - wall) * 1000, slack * 1000,
          static_cast<double>(read->samples.size()) / kSoakRate, close_wall, counters->gaps.load(),
          counters->gap_samples.load(), counters->overflow_samples.load(), breaks.silences,
          breaks.cuts, first_seconds(breaks.cut_seconds), breaks.shifts,
          first_seconds(breaks.shift_seconds));
      EXPECT_EQ(breaks.cuts, 0U) << "samples went missing without their silence";
      EXPECT_EQ(counters->overflow_samples.load(), 0U);
      if (strict) {
        EXPECT_NEAR(length, wall, slack);
      }
    }
  }

  // Strict: every silence of this recorder's tracks is in the other's too
  // and in the reference client's copy (a silence or a cut there) at the
  // same moment: the server delivered it, or nobody got the cycle. None is
  // this recorder's own.
  void compare_silences(const SoakRecorder& other,
                        const std::map<std::string, std::vector<double>, std::less<>>& references,
                        bool strict) const {
    for (const char* track : {"mic", "system"}) {
      const auto own = silence_walls_.find(track);
      const auto theirs = other.silence_walls_.find(track);
      const auto reference = references.find(track);
      const std::span<const double> mine =
          own == silence_walls_.end() ? std::span<const double>() : own->second;
      const std::span<const double> there =
          theirs == other.silence_walls_.end() ? std::span<const double>() : theirs->second;
      const std::span<const double> copied =
          reference == references.end() ? std::span<const double>() : reference->second;
      std::size_t not_in_other = 0;
      std::size_t not_in_reference = 0;
      std::vector<std::string> own_at;
      for (const double at : mine) {
        const bool in_other = silences_of_one_only(std::span(&at, 1), there, 0.05) == 0;
        const bool in_reference = silences_of_one_only(std::span(&at, 1), copied, 0.05) == 0;
        not_in_other += in_other ? 0 : 1;
        not_in_reference += in_reference ? 0 : 1;
        if ((!in_other || !in_reference) && own_at.size() < 8)
          own_at.push_back(fmt::format("{:.3f} s", at - file_starts_.at(track)));
      }
      // A silence after which the tone's phase moved is the recorder's time
      // line moving, unless the reference client's copy breaks there too
      // (a player upstream fell behind: its samples came late, not lost).
      const auto own_shifts = shift_walls_.find(track);
      const std::span<const double> shifts =
          own_shifts == shift_walls_.end() ? std::span<const double>() : own_shifts->second;
      const std::size_t shifts_of_its_own = silences_of_one_only(shifts, copied, 0.05);
      fmt::print(
          "soak {} {}: {} silences, {} also in {}'s track at the same time, {} also in the "
          "reference client's copy; {} its own{}; {} that move the time line, {} of them its own\n",
          name_, track, mine.size(), mine.size() - not_in_other, other.name_,
          mine.size() - not_in_reference, own_at.size(),
          own_at.empty() ? std::string() : fmt::format(" (at {})", fmt::join(own_at, ", ")),
          shifts.size(), shifts_of_its_own);
      if (strict) {
        EXPECT_EQ(not_in_other, 0U) << name_ << " " << track << ": silences of its own";
        EXPECT_EQ(not_in_reference, 0U)
            << name_ << " " << track << ": silences where the reference client got the audio";
        EXPECT_EQ(shifts_of_its_own, 0U) << name_ << " " << track << ": its time line moved";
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
  std::map<std::string, std::vector<double>, std::less<>> shift_walls_;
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

  // Every processor of the program's (pinned) mask; stress-ng inherits it.
  const std::size_t cores = processors_of_this_program();
  const double copy_seconds = static_cast<double>(length.count()) + 30;
  ReferenceClient mic_reference("soak-reference-mic", "soak_mic",
                                static_cast<std::size_t>(copy_seconds * kSoakRate));
  ReferenceClient system_reference("soak-reference-system", "soak_out.monitor",
                                   static_cast<std::size_t>(copy_seconds * kSoakRate));
  ASSERT_TRUE(mic_reference.ready() && system_reference.ready());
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
  // Only this round's callbacks and data threads (a data thread is noted
  // on its first callback, which may come while the other capture opens).
  g_callback_times.reset();
  start_data_thread_round();
  plain.open();
  sealed.open();
  const auto waits_before = data_threads();
  const auto writers_before = threads_named("capture-writer");
  for (const auto end = SoakClock::now() + length; SoakClock::now() < end;) {
    std::this_thread::sleep_for(std::min<SoakClock::duration>(1s, end - SoakClock::now()));
    plain.follow();
    sealed.follow();
  }
  const auto waits_after = data_threads();
  const auto writers_after = threads_named("capture-writer");
  const CallbackTimes& times = g_callback_times;
  const double p50 = times.percentile(0.50);
  const double p99 = times.percentile(0.99);
  const double p999 = times.percentile(0.999);
  const double longest_us = static_cast<double>(times.longest_ns.load()) / 1000.0;
  const std::uint64_t calls = times.calls();
  plain.close();
  sealed.close();
  plain.stop();
  sealed.stop();
  mic_reference.stop();
  system_reference.stop();
  load->kill();

  fmt::print("soak: {} s on {} processors loaded by stress-ng --cpu {}\n", length.count(), cores,
             cores);
  const auto print_waits = [](const char* what, const std::map<pid_t, ThreadSched>& before,
                              const std::map<pid_t, ThreadSched>& after) {
    for (const auto& [tid, sched] : after) {
      const auto earlier = before.find(tid);
      const std::uint64_t waited =
          sched.wait_ns - (earlier == before.end() ? 0 : earlier->second.wait_ns);
      fmt::print("soak {} {} ({}): {}, run-queue wait {:.1f} ms\n", what, tid, sched.name,
                 policy_name(sched.policy), static_cast<double>(waited) / 1e6);
    }
  };
  print_waits("data thread", waits_before, waits_after);
  // One data thread per capture: a thread missing here is missing from the
  // figures of the round.
  EXPECT_EQ(waits_after.size(), 2U) << "the round did not note every capture's data thread";
  print_waits("writer thread", writers_before, writers_after);
  fmt::print(
      "soak callbacks: {} calls, p50 {:.0f} us, p99 {:.0f} us, p99.9 {:.0f} us, max {:.1f} us\n",
      calls, p50, p99, p999, longest_us);
  const std::map<std::string, std::vector<double>, std::less<>> references{
      {"mic", mic_reference.break_times(kMicHz)},
      {"system", system_reference.break_times(kSystemHz)}};
  for (const auto& [track, breaks] : references) {
    fmt::print("soak reference {}: {:.3f} s copied, {} breaks (silences and cuts)\n", track,
               static_cast<double>(track == std::string_view("mic") ? mic_reference.samples()
                                                                    : system_reference.samples()) /
                   kSoakRate,
               breaks.size());
  }
  plain.check(strict);
  sealed.check(strict);
  plain.compare_silences(sealed, references, strict);
  sealed.compare_silences(plain, references, strict);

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
