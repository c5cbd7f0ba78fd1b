// The process sampler: while a recording runs, thread "tamsu-proc-sampler"
// measures every period how much CPU the process and each group of its
// threads (by name) used, its resident memory and its thread count, and
// writes each sample as a "proc" telemetry record. When it is stopped it
// writes one last sample. The sampler state also serves any other thread
// that logs the same figures.
//
//   ProcSamplerHandle sampler = spawn_proc_sampler(telemetry, std::chrono::seconds(5));
//   ...
//   sampler.stop();  // one last sample, then joined (also on destruction)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/telemetry.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::recording {

// One thread as the kernel reports it.
struct TaskStat {
  std::string name;
  std::uint64_t tid = 0;
  std::uint64_t cpu_ns = 0;  // user plus system time
  bool operator==(const TaskStat&) const = default;
};

// One measurement; becomes the "proc" record.
struct ProcSample {
  // Of one core, so above 100 on several; NaN (written null) over an
  // interval shorter than one clock tick, which no CPU time resolves.
  float cpu_pct = 0;
  float rss_mb = 0;
  std::optional<std::uint32_t> threads;
  // At most 8, busiest first; none over an interval shorter than a tick.
  std::vector<std::pair<std::string, float>> thread_cpu;
};

// The readings of the previous sample. Confined to the thread that made it.
struct ProcSampler {
  bool cpu_valid = false;
  std::uint64_t last_cpu_ns = 0;
  pid_t pid = 0;
  std::chrono::steady_clock::time_point last_sample_at;
  std::map<std::uint64_t, std::uint64_t> last_thread_cpu;  // tid → cpu ns
  const common::Clock* clock = nullptr;
};

// Reads the baselines, so the first sample measures the interval after it.
ProcSampler new_proc_sampler(const common::Clock& clock = common::real_clock());
ProcSample take_proc_sample(ProcSampler& sampler);

// The threads of this process (/proc/self/task/*/stat); none when the
// folder cannot be listed. Threads whose file cannot be read or parsed are
// left out.
std::optional<std::vector<TaskStat>> read_task_stats();
// One task's stat line: the name lies between the first "(" and the last
// ")", utime and stime are the 14th and 15th fields.
std::optional<TaskStat> parse_task_stat(std::string_view line, std::uint64_t tid,
                                        std::uint64_t ns_per_tick);

// The per-name CPU percentages of the interval: each thread's CPU time since
// `last` (all of it for a thread not there, or below its reading there: an
// id taken over by a new thread), summed by name, as percent of
// `elapsed_ns` rounded to a tenth; groups above 0 only, busiest first (ties
// by name), at most 8. `last` becomes the new readings.
std::vector<std::pair<std::string, float>> group_thread_cpu(
    const std::vector<TaskStat>& tasks, std::map<std::uint64_t, std::uint64_t>& last,
    std::uint64_t elapsed_ns);

// Owns the sampler thread: stopping (or dropping) it wakes the thread, which
// writes one last sample and ends; then it is joined.
class ProcSamplerHandle {
 public:
  ProcSamplerHandle() = default;
  ProcSamplerHandle(ProcSamplerHandle&&) = default;
  ProcSamplerHandle& operator=(ProcSamplerHandle&& other) noexcept;
  ~ProcSamplerHandle() { stop(); }

  bool running() const { return thread_.joinable(); }
  void stop();

 private:
  friend ProcSamplerHandle spawn_proc_sampler(TelemetryWriter telemetry,
                                              std::chrono::nanoseconds period,
                                              const common::Clock& clock);
  std::optional<runtime::Sender<bool>> stop_;
  std::thread thread_;
};

// A handle without a thread when the thread cannot start; the recording then
// goes on without samples.
ProcSamplerHandle spawn_proc_sampler(TelemetryWriter telemetry, std::chrono::nanoseconds period,
                                     const common::Clock& clock = common::real_clock());

}  // namespace tamsu::recording
