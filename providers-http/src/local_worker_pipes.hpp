// The pipes of a running `tamsu-llm`: its reply lines handed from the
// output reader to the one request that waits at a time, its standard
// error into the log, and a request's write bounded by its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/child_process.hpp"

namespace tamsu::providers_http {

inline constexpr std::string_view kWorkerLogTarget = "summarize::local";

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// One line of the worker's output without its line end, or a read failure.
struct LineItem {
  std::string line;
  std::optional<std::string> failure;
  // The text after the last line feed when the output ended: the worker
  // ends every line it writes, so this one may have been cut off.
  bool unterminated = false;
};

// The worker's replies, from its output reader to the one request that
// waits at a time. Unbounded: the reader never waits for a request.
class LineChannel {
 public:
  enum class Wait { Item, Closed, TimedOut };

  // False once the receiving side has gone: the reader stops.
  bool push(LineItem item) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    ready_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The worker's output has ended: it exited or is about to.
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  Wait pop_until(std::chrono::steady_clock::time_point deadline, LineItem& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; })) {
      return Wait::TimedOut;
    }
    if (items_.empty()) return Wait::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::Item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LineItem> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The output reader ("tamsu-llm-out"): each line of the worker's output to
// the channel, a line that is not UTF-8 or over kLongestWorkerLine as a read
// failure; the channel is closed at the end of the output.
void read_replies(common::UniqueFd fd, std::shared_ptr<LineChannel> channel);
// The error drain ("tamsu-llm-err"): each line of standard error to the
// log, "tamsu-llm:" lines at info and the rest at debug, cut and rate
// limited.
void drain_stderr(common::UniqueFd fd);

// A request's write, bounded by its deadline: the input pipe does not
// block, so a worker that stops reading (a request is larger than a pipe
// holds, or the worker still loads its model) costs the deadline, not the
// program. While it waits for room, `give_up` (when set) is asked every
// `look`: true ends the write at once.
struct WriteFailure {
  bool timed_out = false;
  bool given_up = false;
  std::string text;
};

std::expected<void, WriteFailure> write_until(
    int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& give_up = {},
    std::chrono::milliseconds look = std::chrono::milliseconds(50));

}  // namespace tamsu::providers_http
