// How many processors are free for a compute-bound job right now, so that a
// job whose threads meet at a barrier (ggml's decode) never asks for more
// threads than the machine can run at once: a thread that loses its core
// holds up all the others at every barrier.
//
// The load is what other processes kept busy between two readings of
// /proc/stat (this process's own time taken out), the readings at most
// `kLoadHorizon` apart; the processors are those of the affinity mask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tamsu/common/clock.hpp"

namespace tamsu::runtime {

// Processor time in clock ticks since boot.
struct ProcessorTimes {
  // All processors together: time not idle (steal counts as busy, as the
  // guest cannot use it), and all time.
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  // This process's own user and system time.
  std::uint64_t own = 0;
  // Processors listed ("cpuN" lines).
  std::size_t processors = 0;
};

// The machine-wide part of /proc/stat's text (`own` left 0); nothing when
// the summary line or the per-processor lines are missing or malformed.
[[nodiscard]] std::optional<ProcessorTimes> parse_proc_stat(std::string_view text);
// The same summed over the "cpuN" lines of the processors listed (in any
// order): a process held to some processors (taskset, a cgroup's cpuset)
// competes only with what runs on those. Nothing when the text is broken or
// lists none of them.
[[nodiscard]] std::optional<ProcessorTimes> parse_proc_stat(std::string_view text,
                                                            std::span<const std::size_t> only);

// Processors other processes kept busy on average between two readings;
// nothing when no time passed or the readings go backwards.
[[nodiscard]] std::optional<double> busy_elsewhere(const ProcessorTimes& before,
                                                   const ProcessorTimes& after);

// Threads for a job given its budget: at most the budget, the processors of
// the affinity mask, and the processors not kept busy by other processes
// (rounded to the nearest whole one); at least 1. An unknown load counts as
// none.
[[nodiscard]] std::uint32_t threads_for_free_processors(std::uint32_t budget, std::size_t allowed,
                                                        std::size_t processors,
                                                        std::optional<double> busy);

// Reads /proc/stat over the processors of the affinity mask (all of them
// when the mask cannot be read) and this process's times; nothing when
// /proc is missing.
[[nodiscard]] std::optional<ProcessorTimes> read_processor_times();

class FreeProcessors;

// Threads a job holds while it runs; given back when dropped.
class ThreadClaim {
 public:
  ThreadClaim(ThreadClaim&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), threads_(other.threads_) {}
  ThreadClaim& operator=(ThreadClaim&&) = delete;
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;
  ~ThreadClaim();

  std::uint32_t threads() const { return threads_; }

 private:
  friend class FreeProcessors;
  ThreadClaim(FreeProcessors* owner, std::uint32_t threads) : owner_(owner), threads_(threads) {}
  FreeProcessors* owner_ = nullptr;
  std::uint32_t threads_ = 0;
};

// Keeps the last reading so that each ask measures the load since the
// previous one without waiting. A first ask, or one after a long pause
// (`kLoadHorizon`), takes a reading, waits `kLoadWindow` and takes another;
// one that finds a reading taken ahead (`prime`) waits only until that is
// `kShortestWindow` old. Within `kLoadWindow` of a measurement its answer
// stands.
// This process's own time is not load, so the threads its jobs hold count
// as busy instead: two decodes at once share the free processors rather
// than each taking all of them. Thread safe.
class FreeProcessors {
 public:
  static constexpr std::chrono::milliseconds kLoadWindow{200};
  // Five of /proc/stat's 10 ms ticks on each processor.
  static constexpr std::chrono::milliseconds kShortestWindow{50};
  static constexpr std::chrono::seconds kLoadHorizon{10};

  using Reader = std::function<std::optional<ProcessorTimes>()>;
  using AllowedCount = std::function<std::size_t()>;

  FreeProcessors(Reader reader, AllowedCount allowed, const common::Clock& clock,
                 common::Sleeper& sleeper);

  // Takes a reading now, so a later ask has a window to measure (a model's
  // load, say) and need not wait for one.
  void prime();
  // `threads_for_free_processors` for the load since the last reading and
  // the threads other claims hold; the threads are held until the claim is
  // dropped.
  [[nodiscard]] ThreadClaim claim(std::uint32_t budget);

 private:
  friend class ThreadClaim;
  // With the lock held.
  std::optional<double> busy_now();
  void release(std::uint32_t threads);

  Reader reader_;
  AllowedCount allowed_;
  const common::Clock& clock_;
  common::Sleeper& sleeper_;
  std::mutex mutex_;
  std::optional<ProcessorTimes> last_;
  std::chrono::steady_clock::time_point last_at_{};
  std::optional<double> last_busy_;
  std::size_t claimed_ = 0;
};

// The process's one instance on the real /proc, clock and affinity mask.
FreeProcessors& free_processors();

}  // namespace tamsu::runtime
