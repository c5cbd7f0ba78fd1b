/*
 * Measures memory, load and per-process CPU from /proc, adds the live speech decoder's counters,
 * and logs the result as one line at a fixed interval while a recording is active. A background
 * thread owns a PerfProbe, which keeps the previous CPU totals so that each sample can turn the
 * difference into a percentage. Process names are replaced by keyed hashes before they reach the
 * line. The sampler's mutex guards only the stop flag; the probe belongs to the thread alone and
 * needs no lock.
 */
#include "tamsu/app/desktop/perf.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "tamsu/common/siphash.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/proc_sampler.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "perf";
constexpr std::uint64_t kMiB = 1048576;
constexpr std::chrono::milliseconds kStopStep{250};

struct MemInfo {
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;  // KiB
};

// A figure whose row is absent, or a file that does not open, stays 0.
MemInfo read_meminfo() {
  MemInfo info;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    // Takes the rest of the row, usually " kB". Left in the stream, the unit would be read as the
    // next key and the loop would end after the first row.
    std::getline(in, unit);
    if (key == "MemTotal:") info.total = value;
    if (key == "MemAvailable:") info.available = value;
    if (key == "SwapTotal:") info.swap_total = value;
    if (key == "SwapFree:") info.swap_free = value;
  }
  return info;
}

// The first number in the file is the one-minute average.
double read_load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcReading {
  std::uint64_t pid = 0;
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t rss_bytes = 0;
};

// Lists the processes that can be read right now. One that ends between the directory listing and
// the reads, or whose text does not parse, is left out rather than failing the whole pass.
std::vector<ProcReading> read_processes() {
  std::vector<ProcReading> out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, one tick is 10,000,000 ns.
  const std::uint64_t ns_per_tick =
      1'000'000'000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
  const long page = ::sysconf(_SC_PAGESIZE);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::uint64_t pid = std::stoull(std::string(name));
    auto stat = read_file(fmt::format("/proc/{}/stat", name));
    auto statm = read_file(fmt::format("/proc/{}/statm", name));
    if (!stat || !statm) continue;  // ended meanwhile
    auto task = recording::parse_task_stat(*stat, pid, ns_per_tick);
    if (!task) continue;
    // The second number of statm is the resident size in pages: 25,600 pages of 4096 bytes are 100
    // MiB.
    std::istringstream pages(*statm);
    std::uint64_t size = 0, resident = 0;
    if (!(pages >> size >> resident)) continue;
    out.push_back({pid, common::utf8_lossy(task->name), task->cpu_ns,
                   resident * static_cast<std::uint64_t>(page > 0 ? page : 4096)});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// The top and whisper parts are left out altogether when there is nothing to show, so a reader of
// the log cannot count on either being present.
std::string format_perf_line(const PerfSample& s) {
  std::string line = fmt::format(
      "mem={}/{}MB avail={}MB swap={}/{}MB load={:.2f} self={}MB/{:.1f}%", s.mem_used, s.mem_total,
      s.mem_avail, s.swap_used, s.swap_total, s.load, s.self_mb, s.self_cpu);
  if (!s.top.empty()) {
    line += " top=[";
    for (std::size_t i = 0; i < s.top.size(); ++i) {
      if (i > 0) line += ", ";
      line += fmt::format("{} {}MB/{:.0f}%", s.top[i].tag, s.top[i].rss_mb, s.top[i].cpu);
    }
    line += "]";
  }
  if (s.whisper) {
    const PerfWhisper& w = *s.whisper;
    line += fmt::format(
        " whisper=[decode:{}ms wait:{}ms win:{}ms backlog:{}ms(max {}) n:{} hop:{}ms rho:{:.2f}{}]",
        w.decode, w.wait, w.win, w.backlog, w.max_backlog, w.n, w.hop, w.rho,
        w.floor ? " FLOOR" : "");
  }
  return line;
}

// The sampler's thread draws one key for its whole life, so a process keeps its tag from line to
// line, while another run's tags cannot be matched to it.
PerfTagKey random_perf_tag_key() {
  PerfTagKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // Without random bytes the tags would be guessable; a key from the
    // clock is still unique to this run.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(key.data(), &now, sizeof(now));
  }
  return key;
}

// Processes of the same name share a tag. The name is hashed with a closing 0xff byte, and only
// the low 32 bits are kept, which gives "p" and eight hex digits; leaving out the byte would
// change the tags.
std::string perf_process_tag(const PerfTagKey& key, std::string_view process_name) {
  std::string fed(process_name);
  fed.push_back(static_cast<char>(0xff));
  return fmt::format("p{:08x}", static_cast<std::uint32_t>(common::siphash13(key, fed)));
}

// Empty until the first decode, so that a line does not show a row of zeros as if they were
// measured. The load is counted in percent and shown as a ratio: 45 becomes 0.45.
std::optional<PerfWhisper> read_perf_whisper(const providers_local::LiveAsrCounters& c) {
  const std::uint64_t n = c.decode_count.load();
  if (n == 0) return std::nullopt;
  return PerfWhisper{.decode = c.decode_ms.load(),
                     .wait = c.wait_ms.load(),
                     .win = c.window_ms.load(),
                     .backlog = c.backlog_ms.load(),
                     .max_backlog = c.peak_backlog_ms.load(),
                     .hop = c.hop_ms.load(),
                     .n = n,
                     .rho = static_cast<double>(c.load_pct.load()) / 100.0,
                     .floor = c.behind.load() != 0};
}

// The sample taken here is thrown away; it only sets the CPU totals and the time that the next one
// is measured against.
PerfProbe::PerfProbe(PerfTagKey key) : key_(key) { sample(); }

PerfSample PerfProbe::sample() {
  PerfSample s;
  const MemInfo mem = read_meminfo();
  s.mem_total = mem.total * 1024 / kMiB;
  s.mem_avail = mem.available * 1024 / kMiB;
  // The figures are unsigned, so the available amount is capped at the total to keep the
  // difference from wrapping. KiB become MiB: 16,252,928 * 1024 / 1,048,576 is 15,872.
  s.mem_used = (mem.total - std::min(mem.available, mem.total)) * 1024 / kMiB;
  s.swap_total = mem.swap_total * 1024 / kMiB;
  s.swap_used = (mem.swap_total - std::min(mem.swap_free, mem.swap_total)) * 1024 / kMiB;
  s.load = read_load_average();

  const auto now = std::chrono::steady_clock::now();
  const double elapsed_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_at_).count());
  std::vector<ProcReading> procs = read_processes();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cpu_now;
  cpu_now.reserve(procs.size());
  for (const ProcReading& p : procs) cpu_now.emplace_back(p.pid, p.cpu_ns);
  std::sort(cpu_now.begin(), cpu_now.end());
  auto cpu_percent = [&](const ProcReading& p) {
    // The list is sorted by pid and then CPU time, so searching for the pid with time 0 lands on
    // that pid's entry if it has one.
    auto it = std::lower_bound(last_cpu_.begin(), last_cpu_.end(),
                               std::make_pair(p.pid, std::uint64_t{0}));
    // A process not seen last time has no baseline and shows 0. So does one whose total went down,
    // as when a pid is reused, where the subtraction would wrap. Otherwise 3.5 s of CPU over 10 s
    // gives 35%, and several busy threads can pass 100%.
    if (it == last_cpu_.end() || it->first != p.pid || elapsed_ns <= 0 || p.cpu_ns < it->second)
      return 0.0;
    return static_cast<double>(p.cpu_ns - it->second) / elapsed_ns * 100.0;
  };
  const auto self = static_cast<std::uint64_t>(::getpid());
  for (const ProcReading& p : procs) {
    if (p.pid == self) {
      s.self_mb = p.rss_bytes / kMiB;
      s.self_cpu = cpu_percent(p);
    }
  }
  // The five listed are the largest by memory, not the busiest. Reordering procs is harmless to
  // the CPU lookup, which uses its own sorted copy.
  std::sort(procs.begin(), procs.end(),
            [](const ProcReading& a, const ProcReading& b) { return a.rss_bytes > b.rss_bytes; });
  for (std::size_t i = 0; i < procs.size() && i < 5; ++i) {
    s.top.push_back(
        {perf_process_tag(key_, procs[i].name), procs[i].rss_bytes / kMiB, cpu_percent(procs[i])});
  }
  // Replaced only after the last cpu_percent call, which still needs the old totals.
  last_cpu_ = std::move(cpu_now);
  last_at_ = now;
  s.whisper = read_perf_whisper(providers_local::live_asr_counters());
  return s;
}

// Setting the flag under the mutex keeps the thread from checking it, missing the wake-up and then
// sleeping out the interval. The join waits for a sample in progress; a second call finds nothing
// to join.
void PerfSampler::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Returns null if the thread cannot be created. The thread holds a plain pointer to the sampler,
// which must therefore outlive it; being on the heap, the sampler keeps its address when the
// unique_ptr is moved.
std::unique_ptr<PerfSampler> spawn_perf_sampler(std::chrono::seconds interval,
                                                std::function<bool()> recording_active) {
  auto sampler = std::make_unique<PerfSampler>();
  PerfSampler* self = sampler.get();
  // Interval 0 still waits one step between samples.
  const auto wait = std::max<std::chrono::milliseconds>(interval, kStopStep);
  try {
    sampler->thread_ = std::thread([self, wait, recording_active = std::move(recording_active)] {
      runtime::set_current_thread_name("tamsu-perf");
      PerfProbe probe(random_perf_tag_key());
      std::unique_lock lock(self->mutex_);
      // The first sample's CPU figures cover a real interval.
      if (self->wake_.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return self->stop_requested_; }))
        return;
      while (!self->stop_requested_) {
        // The callback, the /proc reads and the logging run without the mutex, so stop() can set
        // its flag meanwhile.
        lock.unlock();
        if (recording_active()) {
          // Taken even when Info is not logged, which keeps the baseline recent. While nothing
          // records there is no sample, so the next one averages CPU over the whole gap.
          PerfSample sample = probe.sample();
          if (log::enabled(log::Level::Info, kTarget)) {
            TAMSU_INFO(kTarget, "{}", format_perf_line(sample));
          }
        }
        lock.lock();
        self->wake_.wait_for(lock, wait, [&] { return self->stop_requested_; });
      }
    });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kTarget, "perf sampler: thread spawn failed: {}", e.what());
    return nullptr;
  }
  return sampler;
}

}  // namespace tamsu::app
