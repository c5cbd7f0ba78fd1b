#include "tamsu/app/desktop/telemetry_log.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app::telemetry";

// Halves away from zero; below zero is 0 and beyond 64 bits the largest.
std::uint64_t whole_megabytes(float mb) {
  const double rounded = std::round(static_cast<double>(mb));
  if (!(rounded > 0)) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::string format_telemetry_figures(const recording::ProcSample& sample) {
  return fmt::format("cpu={:.1f}% rss={} MB threads={}", sample.cpu_pct,
                     whole_megabytes(sample.rss_mb),
                     sample.threads ? fmt::to_string(*sample.threads) : std::string("?"));
}

void TelemetryLog::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TelemetryLog> start_telemetry_log(std::chrono::milliseconds period) {
  auto log = std::make_unique<TelemetryLog>();
  TelemetryLog* self = log.get();
  try {
    self->thread_ = std::thread([self, period] {
      // Within the kernel's 15 bytes, and not a recording's "tamsu-telemetry".
      runtime::set_current_thread_name("telemetry-log");
      if (log::enabled(log::Level::Info, kTarget)) {
        TAMSU_INFO(kTarget, "telemetry: starting sampler every {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(period).count());
      }
      recording::ProcSampler sampler = recording::new_proc_sampler();
      std::unique_lock lock(self->mutex_);
      while (!self->wake_.wait_for(lock, period, [&] { return self->stop_requested_; })) {
        // Without a logger nothing would be written: no sample either.
        if (!log::enabled(log::Level::Info, kTarget)) continue;
        lock.unlock();
        recording::ProcSample sample = recording::take_proc_sample(sampler);
        TAMSU_INFO(kTarget, "telemetry: {}", format_telemetry_figures(sample));
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return log;
}

}  // namespace tamsu::app
