// The performance sampler: with verbose logging on, thread "tamsu-perf"
// logs one line of machine and process figures (target "perf") every
// interval while a recording is active, paused or not. Other processes
// appear only under a keyed hash of their name, so the log tells them apart
// within one run without naming them.
//
//   PerfSampler sampler = spawn_perf_sampler(std::chrono::seconds(10), is_recording);
//   ...   // dropping it stops and joins the thread within a quarter second
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamsu::providers_local {
struct LiveAsrCounters;
}

namespace tamsu::app {

struct PerfProcess {
  std::string tag;
  std::uint64_t rss_mb = 0;
  double cpu = 0;
};

// The live Whisper transcriber's figures, in milliseconds unless said.
struct PerfWhisper {
  std::uint64_t decode = 0;
  std::uint64_t wait = 0;
  std::uint64_t win = 0;
  std::uint64_t backlog = 0;
  std::uint64_t max_backlog = 0;
  std::uint64_t hop = 0;
  std::uint64_t n = 0;  // decodes
  double rho = 0;       // real-time factor
  bool floor = false;   // at the lowest rung of the hop ladder
};

// Sizes in whole mebibytes.
struct PerfSample {
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_avail = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t swap_total = 0;
  double load = 0;
  std::uint64_t self_mb = 0;
  double self_cpu = 0;           // percent of one core
  std::vector<PerfProcess> top;  // at most 5, largest memory first
  std::optional<PerfWhisper> whisper;
};

std::string format_perf_line(const PerfSample& sample);

// 128 bits from the system's CSPRNG: the key of one sampler's tags.
using PerfTagKey = std::array<std::uint8_t, 16>;
PerfTagKey random_perf_tag_key();
// "p" and 8 hex digits: the low 32 bits of SipHash-1-3 of the name and a
// closing 0xFF byte under the key.
std::string perf_process_tag(const PerfTagKey& key, std::string_view process_name);

// None while no decode happened in this recording.
std::optional<PerfWhisper> read_perf_whisper(const providers_local::LiveAsrCounters& counters);

// Memory, load and every process from /proc; keeps the previous CPU
// readings so each sample measures the time since the one before.
class PerfProbe {
 public:
  explicit PerfProbe(PerfTagKey key);
  PerfSample sample();

 private:
  PerfTagKey key_;
  std::chrono::steady_clock::time_point last_at_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> last_cpu_;  // pid → cpu ns, sorted
};

class PerfSampler {
 public:
  PerfSampler() = default;
  PerfSampler(PerfSampler&&) = delete;
  ~PerfSampler() { stop(); }
  bool running() const { return thread_.joinable(); }
  void stop();

 private:
  friend std::unique_ptr<PerfSampler> spawn_perf_sampler(std::chrono::seconds,
                                                         std::function<bool()>);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  std::thread thread_;
};

// `recording_active` is asked before every sample. None when the thread
// cannot start.
std::unique_ptr<PerfSampler> spawn_perf_sampler(std::chrono::seconds interval,
                                                std::function<bool()> recording_active);

}  // namespace tamsu::app
