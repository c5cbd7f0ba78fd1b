// The one retry policy of file operations: a transient failure (another
// program holding the file for a moment) is retried on a fixed schedule,
// any other failure is reported at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <type_traits>

#include "tamsu/common/clock.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::syncsafe {

// Waits between attempts. Tests hand in a fake so the schedule runs in no
// time and can be asserted.
using Sleeper = common::Sleeper;

// Sleeps on the monotonic clock; a sleep cut short by a signal goes on for
// the time that is left.
inline Sleeper& system_sleeper() { return common::real_sleeper(); }

inline constexpr std::array<std::uint64_t, 7> RETRY_DELAYS_MS = {20, 50, 100, 250, 500, 1000, 2000};

// PermissionDenied and Interrupted, or the raw OS numbers EIO, EPIPE, EDOM
// whatever kind they map to.
bool is_transient_io_error(const IoError& error);

namespace detail {
void log_retried_success(int retries);
template <typename R>
struct is_io_expected : std::false_type {};
template <typename T>
struct is_io_expected<std::expected<T, IoError>> : std::true_type {};
}  // namespace detail

// Runs `attempt` (returning std::expected<T, IoError>) up to eight times:
// at once, then after each delay of RETRY_DELAYS_MS while it fails with a
// transient error. Returns the first success or the error that ended the
// loop, unchanged. A success that needed retries writes one debug record.
template <typename Attempt>
[[nodiscard]] auto with_retries(Attempt&& attempt, Sleeper& sleeper = system_sleeper())
    -> std::invoke_result_t<Attempt&> {
  using Result = std::invoke_result_t<Attempt&>;
  static_assert(detail::is_io_expected<Result>::value,
                "an attempt returns std::expected<T, IoError>");
  constexpr int max_failures = static_cast<int>(RETRY_DELAYS_MS.size());
  for (int failures = 0;; ++failures) {
    Result result = attempt();
    if (result.has_value()) {
      if (failures > 0) detail::log_retried_success(failures);
      return result;
    }
    if (!is_transient_io_error(result.error()) || failures == max_failures) return result;
    sleeper.sleep_for(
        std::chrono::milliseconds(RETRY_DELAYS_MS[static_cast<std::size_t>(failures)]));
  }
}

}  // namespace tamsu::syncsafe
