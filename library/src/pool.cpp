#include "tamsu/library/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::library {
namespace {

// Reading folders is mostly waiting on the disk or decrypting small files;
// more threads than this add contention, not speed.
constexpr std::size_t kMaxLibraryThreads = 8;

thread_local bool on_library_worker = false;

std::size_t library_threads() {
  static const std::size_t threads =
      std::clamp<std::size_t>(runtime::available_processors(), 1, kMaxLibraryThreads);
  return threads;
}

runtime::ThreadPool& library_pool() {
  // Like the finalize pool, it lives as long as the process: its threads
  // sleep when idle and the program ends with _exit. A process that ends
  // through exit() stops them first.
  static runtime::ThreadPool* pool = [] {
    runtime::ThreadPoolOptions options;
    options.name = "tamsu-library-{}";
    options.threads = library_threads();
    options.lazy = true;
    options.on_start = [] { on_library_worker = true; };
    auto made = runtime::ThreadPool::create(std::move(options));
    if (!made) {
      std::fprintf(stderr, "build the library thread pool: %s\n", made.error().text().c_str());
      std::abort();
    }
    return new runtime::ThreadPool(std::move(*made));
  }();
  static const runtime::StopAtProcessExit stop_at_exit(*pool);
  return *pool;
}

}  // namespace

void for_each_on_library_pool(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  if (on_library_worker || count == 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  runtime::ThreadPool& pool = library_pool();
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  // The caller is one of the workers.
  const std::size_t workers = std::min(count, library_threads()) - 1;
  std::vector<runtime::BlockingTask<void>> tasks;
  tasks.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(pool.submit(drain));
  // The caller works too, so a pool busy with another caller's items never
  // leaves this one waiting on nothing.
  drain();
  for (auto& task : tasks) (void)task.get();
}

}  // namespace tamsu::library
