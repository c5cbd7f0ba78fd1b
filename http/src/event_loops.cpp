#include "event_loops.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "tamsu/logging/log.hpp"

namespace tamsu::http::server::detail {

namespace asio = boost::asio;

std::expected<std::unique_ptr<EventLoops>, std::string> EventLoops::start(std::size_t count,
                                                                          const std::string& name) {
  count = std::max<std::size_t>(count, 1);
  auto loops = std::make_shared<Loops>();
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each context: a hint of 1 spares the scheduler the
    // hand-over between threads.
    loops->contexts.push_back(std::make_unique<asio::io_context>(1));
    loops->guards.push_back(asio::make_work_guard(*loops->contexts.back()));
  }
  runtime::ThreadPoolOptions options;
  options.name = name + "-{}";
  options.threads = count;
  auto threads = runtime::ThreadPool::create(std::move(options));
  if (!threads) return std::unexpected(threads.error().text());
  std::unique_ptr<EventLoops> made(new EventLoops(loops, std::move(*threads)));
  for (std::size_t i = 0; i < count; ++i) {
    // Each thread takes one job and keeps it: the pool has as many threads
    // as there are loops.
    (void)made->threads_.submit([loops, i] {
      auto& context = *loops->contexts[i];
      for (;;) {
        // A handler that threw ends only itself; the loop serves on.
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          TAMSU_WARN("http::server", "handler on an event loop threw: {}", e.what());
        } catch (...) {
          TAMSU_WARN("http::server", "handler on an event loop threw an unknown exception");
        }
      }
    });
  }
  return made;
}

EventLoops::EventLoops(std::shared_ptr<Loops> loops, runtime::ThreadPool threads)
    : loops_(std::move(loops)), threads_(std::move(threads)) {}

EventLoops::~EventLoops() { stop(std::chrono::seconds(1)); }

asio::any_io_executor EventLoops::next() {
  const std::size_t at = turn_.fetch_add(1, std::memory_order_relaxed) % loops_->contexts.size();
  return loops_->contexts[at]->get_executor();
}

std::size_t EventLoops::size() const { return loops_->contexts.size(); }

bool EventLoops::stop(std::chrono::milliseconds limit) {
  if (stopped_.exchange(true)) return true;
  for (auto& guard : loops_->guards) guard.reset();
  for (auto& context : loops_->contexts) context->stop();
  return threads_.shutdown(limit);
}

}  // namespace tamsu::http::server::detail
