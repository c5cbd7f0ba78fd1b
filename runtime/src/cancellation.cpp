/*
 * Wraps std::stop_source as a cancellation token and turns error kinds into text. Copies of a stop
 * source share one stop state, so a cancel through one copy shows in the others and runs the
 * callbacks registered on that state.
 */
#include "tamsu/runtime/cancellation.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/runtime/error.hpp"

namespace tamsu::runtime {

CancellationToken::CancellationToken() = default;

CancellationToken::CancellationToken(std::stop_source source) : source_(std::move(source)) {}

// No stop state exists here, so cancel() has no effect and a registered callback is not run.
CancellationToken CancellationToken::none() {
  return CancellationToken(std::stop_source(std::nostopstate));
}

void CancellationToken::cancel() const { source_.request_stop(); }

bool CancellationToken::is_cancelled() const { return source_.stop_requested(); }

bool CancellationToken::can_be_cancelled() const { return source_.stop_possible(); }

// If the stop was requested earlier, on_cancel runs at once on the registering thread, inside this
// constructor; otherwise on the thread that calls cancel().
CancellationToken::Registration::Registration(const CancellationToken& token,
                                              std::function<void()> on_cancel)
    : callback_(token.source_.get_token(), std::move(on_cancel)) {}

std::string RuntimeError::text() const {
  switch (kind) {
    case ErrorKind::closed:
      return "channel closed";
    case ErrorKind::full:
      return "channel full";
    case ErrorKind::empty:
      return "channel empty";
    case ErrorKind::timeout:
      return "timed out";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::shut_down:
      return "runtime shut down";
    case ErrorKind::spawn_failed:
      return fmt::format("could not start a thread: {}", detail);
    case ErrorKind::task_failed:
      return fmt::format("task failed: {}", detail);
  }
  // Reached for a value outside the enumerators; without a default label, compilers can warn about
  // a new kind that has no case.
  return "unknown runtime error";
}

}  // namespace tamsu::runtime
