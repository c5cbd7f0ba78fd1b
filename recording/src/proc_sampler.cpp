#include "tamsu/recording/proc_sampler.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::recording {
namespace {

constexpr std::size_t kMaxThreadGroups = 8;

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> process_cpu_ns() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto ns = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_usec) * 1'000u;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Resident set size in bytes (statm's second field, in pages).
std::optional<std::uint64_t> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// round(part / whole × 1000) / 10: a percentage with one decimal.
float tenths_percent(std::uint64_t part, std::uint64_t whole) {
  const double ratio = static_cast<double>(part) / static_cast<double>(whole);
  return static_cast<float>(std::round(ratio * 1000.0) / 10.0);
}

std::uint64_t elapsed_ns_since(std::chrono::steady_clock::time_point before,
                               std::chrono::steady_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - before).count();
  return ns < 1 ? 1 : static_cast<std::uint64_t>(ns);
}

// The unit the kernel counts thread times in.
std::uint64_t ns_per_clock_tick() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks < 1) ticks = 100;
  return ticks > 1'000'000'000 ? 0 : 1'000'000'000u / static_cast<std::uint64_t>(ticks);
}

void write_sample(const TelemetryWriter& telemetry, ProcSample sample, const common::Clock& clock) {
  if (!telemetry.enabled()) return;
  TelemetryProc record{sample.cpu_pct, sample.rss_mb, sample.threads, std::move(sample.thread_cpu)};
  send_jsonl_record(telemetry, write_telemetry_event(telemetry_wall_ms(clock), record));
}

void proc_sampler_main(runtime::Receiver<bool> stop, std::chrono::nanoseconds period,
                       const TelemetryWriter& telemetry, const common::Clock& clock) {
  ProcSampler sampler = new_proc_sampler(clock);
  for (;;) {
    auto got = stop.recv_timeout(period);
    const bool last = got || got.error().kind != runtime::ErrorKind::timeout;
    write_sample(telemetry, take_proc_sample(sampler), clock);
    if (last) return;
  }
}

}  // namespace

std::optional<TaskStat> parse_task_stat(std::string_view line, std::uint64_t tid,
                                        std::uint64_t ns_per_tick) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  TaskStat stat;
  stat.name = std::string(line.substr(open + 1, close - open - 1));
  stat.tid = tid;
  // Fields after the name, counted from 1: state is 1, utime 12, stime 13.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  std::size_t at = 0;
  while (at < rest.size() && fields.size() < 13) {
    while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
    const std::size_t begin = at;
    while (at < rest.size() && !std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
    if (at > begin) fields.push_back(rest.substr(begin, at - begin));
  }
  if (fields.size() < 13) return std::nullopt;
  const auto utime = parse_u64(fields[11]);
  const auto stime = parse_u64(fields[12]);
  if (!utime || !stime) return std::nullopt;
  stat.cpu_ns = ns_per_tick * (*utime + *stime);
  return stat;
}

std::optional<std::vector<TaskStat>> read_task_stats() {
  const std::uint64_t ns_per_tick = ns_per_clock_tick();
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/task", error);
  if (error) return std::nullopt;
  std::vector<TaskStat> stats;
  // A listing that fails part way would give a short count; it counts as
  // none, and never as a throw out of the sampling thread.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::directory_entry& entry = *entries;
    const std::string name = entry.path().filename().string();
    const auto tid = parse_u64(name);
    if (!tid) continue;
    // The whole file: a thread's name may hold a line feed of its own. A
    // thread that ended since the listing has no file left to read, or
    // fails the read itself (ESRCH): read through the stream, which takes
    // that as a failed read, never through its buffer, which throws it.
    std::ifstream file(entry.path() / "stat");
    std::string text;
    std::getline(file, text, '\0');
    if (!file.is_open() || text.empty()) continue;
    if (auto stat = parse_task_stat(text, *tid, ns_per_tick)) stats.push_back(std::move(*stat));
  }
  if (error) return std::nullopt;
  return stats;
}

std::vector<std::pair<std::string, float>> group_thread_cpu(
    const std::vector<TaskStat>& tasks, std::map<std::uint64_t, std::uint64_t>& last,
    std::uint64_t elapsed_ns) {
  std::map<std::string, std::uint64_t> by_name;
  std::map<std::uint64_t, std::uint64_t> now;
  for (const TaskStat& task : tasks) {
    // The kernel keeps a thread's times from going back: a time below the
    // last reading is a new thread that was given an ended one's id, and
    // all of its time is new.
    std::uint64_t delta = task.cpu_ns;
    if (auto before = last.find(task.tid); before != last.end() && task.cpu_ns >= before->second) {
      delta = task.cpu_ns - before->second;
    }
    by_name[task.name] += delta;
    now[task.tid] = task.cpu_ns;
  }
  last = std::move(now);
  std::vector<std::pair<std::string, float>> groups;
  for (const auto& [name, delta] : by_name) {
    const float percent = tenths_percent(delta, std::max<std::uint64_t>(elapsed_ns, 1));
    if (percent > 0) groups.emplace_back(name, percent);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (groups.size() > kMaxThreadGroups) groups.resize(kMaxThreadGroups);
  return groups;
}

ProcSampler new_proc_sampler(const common::Clock& clock) {
  ProcSampler sampler;
  sampler.clock = &clock;
  sampler.pid = ::getpid();
  const auto cpu = process_cpu_ns();
  sampler.cpu_valid = cpu.has_value();
  sampler.last_cpu_ns = cpu.value_or(0);
  sampler.last_sample_at = clock.monotonic_now();
  if (auto tasks = read_task_stats()) {
    for (const TaskStat& task : *tasks) sampler.last_thread_cpu[task.tid] = task.cpu_ns;
  }
  return sampler;
}

ProcSample take_proc_sample(ProcSampler& sampler) {
  ProcSample sample;
  const auto now = sampler.clock->monotonic_now();
  const std::uint64_t elapsed = elapsed_ns_since(sampler.last_sample_at, now);
  sampler.last_sample_at = now;

  if (auto rss = resident_bytes()) {
    sample.rss_mb = static_cast<float>(static_cast<double>(*rss) / 1048576.0);
  }

  // Times are counted in clock ticks: over an interval shorter than one
  // (the last sample at a stop just after a periodic one) a single tick
  // would read as many times a processor's worth. Such a sample has no CPU
  // figures, only fresh baselines.
  const bool measurable = elapsed >= ns_per_clock_tick();
  const auto cpu = process_cpu_ns();
  if (!cpu) {
    sampler.cpu_valid = false;
  } else {
    if (!measurable) {
      sample.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    } else if (sampler.cpu_valid) {
      const std::uint64_t delta = *cpu > sampler.last_cpu_ns ? *cpu - sampler.last_cpu_ns : 0;
      sample.cpu_pct = tenths_percent(delta, elapsed);
    }
    sampler.last_cpu_ns = *cpu;
    sampler.cpu_valid = true;
  }

  if (auto tasks = read_task_stats()) {
    sample.threads = static_cast<std::uint32_t>(tasks->size());
    sample.thread_cpu = group_thread_cpu(*tasks, sampler.last_thread_cpu, elapsed);
    if (!measurable) sample.thread_cpu.clear();
  }
  return sample;
}

ProcSamplerHandle& ProcSamplerHandle::operator=(ProcSamplerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    other.stop_.reset();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ProcSamplerHandle::stop() {
  stop_.reset();
  if (thread_.joinable()) thread_.join();
}

ProcSamplerHandle spawn_proc_sampler(TelemetryWriter telemetry, std::chrono::nanoseconds period,
                                     const common::Clock& clock) {
  ProcSamplerHandle handle;
  auto [tx, rx] = runtime::bounded_channel<bool>(1);
  try {
    handle.thread_ = std::thread(
        [rx = std::move(rx), period, telemetry = std::move(telemetry), &clock]() mutable {
          runtime::set_current_thread_name("tamsu-proc-sampler");
          // Samples are worth less than the recording: a failure ends them.
          try {
            proc_sampler_main(std::move(rx), period, telemetry, clock);
          } catch (const std::exception&) {
          }
        });
  } catch (const std::system_error&) {
    return handle;  // no samples for this recording; nothing to report
  }
  handle.stop_ = std::move(tx);
  return handle;
}

}  // namespace tamsu::recording
