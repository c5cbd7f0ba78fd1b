/*
 * Works out how many threads a job may use without crowding other programs on the machine.
 * /proc/stat text is parsed into tick counts, two readings are subtracted with the process's own
 * time taken out, and the load left over, plus the threads already claimed, caps the budget.
 * FreeProcessors keeps the last reading, its time and the load it gave under one mutex, which is
 * held even while a claim sleeps for its window, so claims are answered one after another. Each
 * ThreadClaim returns its share through release when it is dropped.
 */
#include "tamsu/runtime/free_processors.hpp"

#include <sched.h>
#include <sys/times.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tamsu/common/lines.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::runtime {
namespace {

// The numbers after a "cpu" or "cpuN" label: user nice system idle iowait
// irq softirq steal (guest time is inside user already).
std::optional<ProcessorTimes> parse_cpu_line(std::string_view line) {
  const std::size_t label_end = line.find(' ');
  if (label_end == std::string_view::npos) return std::nullopt;
  line.remove_prefix(label_end);
  std::uint64_t fields[8] = {};
  std::size_t count = 0;
  // Runs of spaces are skipped because the summary label is followed by two. Stopping at eight
  // leaves the guest columns out of the sum.
  while (count < std::size(fields)) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), fields[count]);
    // A field that is no number, or too big for 64 bits, rejects the whole line instead of
    // yielding a partial total.
    if (ec != std::errc{}) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    ++count;
  }
  // Kernels before 2.6.11 wrote fewer than eight; idle and iowait are what
  // matter, and every kernel since 2.6 writes them.
  if (count < 5) return std::nullopt;
  ProcessorTimes times;
  // Waiting for I/O leaves a processor free for others, so it counts as idle: 100 5 50 800 20 3 2
  // 10 gives a total of 990, idle 820 and busy 170.
  const std::uint64_t idle = fields[3] + fields[4];
  for (std::size_t i = 0; i < count; ++i) times.total += fields[i];
  times.busy = times.total - idle;
  return times;
}

}  // namespace

// The summary line supplies the ticks, the numbered lines only the count. Both must be present, as
// busy_elsewhere divides by the count.
std::optional<ProcessorTimes> parse_proc_stat(std::string_view text) {
  std::optional<ProcessorTimes> summary;
  std::size_t processors = 0;
  bool unreadable = false;
  common::for_each_line(text, [&](std::string_view line, bool) {
    if (line.starts_with("cpu ")) {
      summary = parse_cpu_line(line);
      unreadable = !summary;
      return !unreadable;
    }
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') {
      ++processors;
    }
    return true;
  });
  if (unreadable || !summary || processors == 0) return std::nullopt;
  summary->processors = processors;
  return summary;
}

// Walks the lines rather than the list, so the order of the list does not matter and a listed
// processor without a line adds nothing. If none is found the result is empty, not zero.
std::optional<ProcessorTimes> parse_proc_stat(std::string_view text,
                                              std::span<const std::size_t> only) {
  if (!parse_proc_stat(text)) return std::nullopt;
  ProcessorTimes sum;
  bool broken = false;
  common::for_each_line(text, [&](std::string_view line, bool) {
    if (line.size() <= 3 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') return true;
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(line.data() + 3, line.data() + line.size(), number);
    // Lines of processors not asked for are dropped before their fields are parsed, so a malformed
    // one does not spoil the sum.
    if (ec != std::errc{} || std::ranges::find(only, number) == only.end()) return true;
    const std::optional<ProcessorTimes> one = parse_cpu_line(line);
    if (!one) {
      broken = true;
      return false;
    }
    sum.busy += one->busy;
    sum.total += one->total;
    ++sum.processors;
    return true;
  });
  if (broken || sum.processors == 0) return std::nullopt;
  return sum;
}

// The counters are unsigned, so readings that went backwards are refused before any subtraction
// could wrap. With four processors, 400 ticks passed is 100 each; 260 busy less 60 of our own
// leaves 200, or 2.0 processors.
std::optional<double> busy_elsewhere(const ProcessorTimes& before, const ProcessorTimes& after) {
  if (after.total <= before.total || after.busy < before.busy || after.own < before.own ||
      after.processors == 0) {
    return std::nullopt;
  }
  const double per_processor =
      static_cast<double>(after.total - before.total) / static_cast<double>(after.processors);
  // The process's own threads may have run on processors /proc/stat counts
  // as busy a tick apart; never below none.
  const double busy =
      static_cast<double>(after.busy - before.busy) - static_cast<double>(after.own - before.own);
  return std::max(busy, 0.0) / per_processor;
}

// With eight processors, a load of 3.6 leaves 4.4 and allows 4 threads, while 3.4 leaves 4.6 and
// allows 5. Free is clamped at zero before the conversion, since a negative value would become a
// huge unsigned count.
std::uint32_t threads_for_free_processors(std::uint32_t budget, std::size_t allowed,
                                          std::size_t processors, std::optional<double> busy) {
  std::size_t count = std::min<std::size_t>(budget, allowed == 0 ? budget : allowed);
  if (busy && processors > 0) {
    const double free = static_cast<double>(processors) - *busy;
    const long whole = std::lround(std::max(free, 0.0));
    count = std::min(count, static_cast<std::size_t>(whole));
  }
  return static_cast<std::uint32_t>(std::max<std::size_t>(count, 1));
}

std::optional<ProcessorTimes> read_processor_times() {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<ProcessorTimes> times;
  // Busy processors outside the mask take nothing from a job held inside it.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    std::vector<std::size_t> allowed;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
    }
    times = parse_proc_stat(text, allowed);
  }
  // Also reached when the mask could not be read or matched no line; the whole machine is then the
  // best estimate.
  if (!times) times = parse_proc_stat(text);
  if (!times) return std::nullopt;
  // times() counts in the same clock ticks (USER_HZ) as /proc/stat.
  struct tms own {};
  if (::times(&own) == static_cast<clock_t>(-1)) return std::nullopt;
  // Covers all threads of this process, but not its child processes, which therefore count as load
  // from elsewhere.
  times->own =
      static_cast<std::uint64_t>(own.tms_utime) + static_cast<std::uint64_t>(own.tms_stime);
  return times;
}

FreeProcessors::FreeProcessors(Reader reader, AllowedCount allowed, const common::Clock& clock,
                               common::Sleeper& sleeper)
    : reader_(std::move(reader)), allowed_(std::move(allowed)), clock_(clock), sleeper_(sleeper) {}

// Takes the first reading ahead of time so that a later claim need not sleep a whole window. The
// old load is cleared because it belongs to the previous reading, and busy_now would otherwise
// return it as current.
void FreeProcessors::prime() {
  std::lock_guard lock(mutex_);
  if (last_ && clock_.monotonic_now() - last_at_ <= kLoadHorizon) return;
  last_ = reader_();
  last_at_ = clock_.monotonic_now();
  last_busy_.reset();
}

// Call with mutex_ held. A fresh load is reused, a reading within the horizon is measured against,
// and anything older is replaced by a new pair of readings one window apart.
std::optional<double> FreeProcessors::busy_now() {
  const auto now = clock_.monotonic_now();
  std::optional<ProcessorTimes> before;
  if (last_ && now - last_at_ <= kLoadHorizon) {
    const auto age = now - last_at_;
    if (age < kLoadWindow && last_busy_) return last_busy_;
    // A reading taken ahead (while the model loaded) is a window already.
    if (age < kShortestWindow) sleeper_.sleep_for(kShortestWindow - age);
    before = last_;
  } else {
    before = reader_();
    if (!before) return std::nullopt;
    sleeper_.sleep_for(kLoadWindow);
  }
  std::optional<ProcessorTimes> after = reader_();
  if (!after) return std::nullopt;
  // The newer reading becomes the base of the next measurement. A failed read returns before this
  // and leaves the old base in place.
  last_ = after;
  last_at_ = clock_.monotonic_now();
  last_busy_ = busy_elsewhere(*before, *after);
  return last_busy_;
}

ThreadClaim FreeProcessors::claim(std::uint32_t budget) {
  std::lock_guard lock(mutex_);
  std::optional<double> busy = busy_now();
  const std::size_t processors = last_ ? last_->processors : 0;
  // Claimed threads are added because their running time was subtracted as our own. On eight quiet
  // processors, claims of 4 and 4 are met in full, and a third sees 8 busy and gets 1.
  if (processors > 0) busy = busy.value_or(0.0) + static_cast<double>(claimed_);
  const std::uint32_t threads = threads_for_free_processors(budget, allowed_(), processors, busy);
  claimed_ += threads;
  return ThreadClaim(this, threads);
}

void FreeProcessors::release(std::uint32_t threads) {
  std::lock_guard lock(mutex_);
  // The minimum keeps the unsigned count from wrapping below zero.
  claimed_ -= std::min<std::size_t>(claimed_, threads);
}

// The owner is a plain pointer, so a claim must not outlive its FreeProcessors.
ThreadClaim::~ThreadClaim() {
  if (owner_ != nullptr) owner_->release(threads_);
}

FreeProcessors& free_processors() {
  // Process-wide: the load it measures is the machine's, and one reading
  // serves every decode.
  static FreeProcessors* instance = new FreeProcessors(
      read_processor_times, available_processors, common::real_clock(), common::real_sleeper());
  return *instance;
}

}  // namespace tamsu::runtime
