#include "local_worker_pipes.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::providers_http {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kReadBlock = 8 * 1024;
// Standard error lines logged per window; the rest are counted.
constexpr int kLoggedLinesPerWindow = 50;
constexpr std::chrono::seconds kLogWindow{10};

// Reads a pipe to its end in 8 KiB blocks and hands over each line by the
// one line rule (a carriage return before the line feed belongs to the line
// end; text after the last line feed is a last line). A line longer than
// `kLongestWorkerLine` is reported once through `too_long` and skipped up to
// its line feed. `line` gets each line and whether it is the unterminated
// last one, and answers false to stop reading; so does a failed read,
// after `failed`.
template <class Line, class TooLong, class Failed>
void read_pipe_lines(int fd, Line&& line, TooLong&& too_long, Failed&& failed) {
  std::string pending;
  std::size_t scanned = 0;
  bool skipping = false;
  char block[kReadBlock];
  while (true) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed(os_error_text(errno));
      return;
    }
    if (got == 0) {
      if (!pending.empty() && !skipping) (void)line(std::string_view(pending), true);
      return;
    }
    pending.append(block, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = pending.find('\n', scanned); end != std::string::npos;
         end = pending.find('\n', start)) {
      const std::string_view piece(pending.data() + start, end + 1 - start);
      bool go_on = true;
      if (!skipping) {
        // A line may end in the block that took it over the limit.
        common::for_each_line(piece, [&](std::string_view text, bool) {
          go_on = text.size() > kLongestWorkerLine ? too_long() : line(text, false);
          return false;
        });
      }
      skipping = false;
      if (!go_on) return;
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (!skipping && pending.size() > kLongestWorkerLine) {
      if (!too_long()) return;
      skipping = true;
    }
    if (skipping) {
      pending.clear();
      scanned = 0;
    }
  }
}

// Standard error is the worker's diagnostics; a worker that floods it must
// not flood the log.
class StderrLimiter {
 public:
  // Whether this line may be logged; the count held back is logged first
  // when a new window opens.
  bool admit() {
    const auto now = Steady::now();
    if (now - window_start_ >= kLogWindow) {
      if (held_back_ > 0) {
        TAMSU_INFO(kWorkerLogTarget, "tamsu-llm: {} lines of its standard error held back",
                   held_back_);
      }
      window_start_ = now;
      logged_ = 0;
      held_back_ = 0;
    }
    if (logged_ < kLoggedLinesPerWindow) {
      ++logged_;
      return true;
    }
    ++held_back_;
    return false;
  }

 private:
  Steady::time_point window_start_ = Steady::now();
  int logged_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

void drain_stderr(common::UniqueFd fd) {
  runtime::set_current_thread_name("tamsu-llm-err");
  StderrLimiter limiter;
  read_pipe_lines(
      fd.get(),
      [&](std::string_view line, bool) {
        // A line that is not UTF-8 is not logged, but reading goes on: a
        // worker whose error pipe fills up would stop answering.
        if (!common::is_valid_utf8(line) || !limiter.admit()) return true;
        const std::string_view shown = common::utf8_prefix(line, kLongestLoggedWorkerLine);
        if (shown.starts_with("tamsu-llm:")) {
          TAMSU_INFO(kWorkerLogTarget, "{}", shown);
        } else {
          TAMSU_DEBUG(kWorkerLogTarget, "{}", shown);
        }
        return true;
      },
      [] { return true; }, [](const std::string&) {});
}

void read_replies(common::UniqueFd fd, std::shared_ptr<LineChannel> channel) {
  runtime::set_current_thread_name("tamsu-llm-out");
  read_pipe_lines(
      fd.get(),
      [&](std::string_view line, bool unterminated) {
        if (!common::is_valid_utf8(line)) {
          return channel->push({{}, std::string("stream did not contain valid UTF-8")});
        }
        return channel->push({std::string(line), std::nullopt, unterminated});
      },
      [&] {
        return channel->push(
            {{}, fmt::format("a reply line longer than {} bytes", kLongestWorkerLine)});
      },
      [&](const std::string& error) {
        (void)channel->push({{}, error});
      });
  fd.reset();
  channel->close();
}

std::expected<void, WriteFailure> write_until(int fd, std::string_view bytes,
                                              Steady::time_point deadline,
                                              const std::function<bool()>& give_up,
                                              std::chrono::milliseconds look) {
  const auto failed = [](std::string text) {
    return std::unexpected(
        WriteFailure{.timed_out = false, .given_up = false, .text = std::move(text)});
  };
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) return failed("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(os_error_text(errno));
    if (give_up && give_up())
      return std::unexpected(WriteFailure{.timed_out = false, .given_up = true, .text = {}});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0)
      return std::unexpected(WriteFailure{.timed_out = true, .given_up = false, .text = {}});
    if (give_up) left = std::min(left, look);
    pollfd ready{fd, POLLOUT, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) return failed(os_error_text(errno));
  }
  return {};
}

}  // namespace tamsu::providers_http
