// Event loops of a server's own: each an io_context run by one thread, so
// that a connection dealt to a loop has its reads, parsing and writes on that
// one thread, with no lock or hand-over between them, and the loops serve
// their connections side by side. The threads come from a pool of plain
// threads (runtime::ThreadPool): a handler that throws is caught there and
// the loop runs on; stop() ends the loops and joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::http::server::detail {

class EventLoops {
 public:
  // `count` loops (at least one) on threads named "{name}-{i}".
  static std::expected<std::unique_ptr<EventLoops>, std::string> start(std::size_t count,
                                                                       const std::string& name);
  // stop() with a wait of at most a second.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loops in turn, one for each new connection.
  boost::asio::any_io_executor next();
  std::size_t size() const;
  // Ends every loop after the handler it runs (what is still queued on it
  // is destroyed with it) and waits for the threads until `limit`; a thread
  // still busy then, or the calling thread when it is a loop's, is joined
  // once it ends. True when every thread was joined. Later calls do nothing.
  bool stop(std::chrono::milliseconds limit);

 private:
  // Shared with the loop threads: a loop that ends the last owner of the
  // server still returns from its run() before its context goes.
  struct Loops {
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  };
  EventLoops(std::shared_ptr<Loops> loops, runtime::ThreadPool threads);

  std::shared_ptr<Loops> loops_;
  runtime::ThreadPool threads_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace tamsu::http::server::detail
