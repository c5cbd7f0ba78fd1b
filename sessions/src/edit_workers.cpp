/*
 * Spreads numbered steps over a few threads that draw their indexes from one shared counter, so a
 * slow step holds up only the thread running it. The calling thread draws steps as well and then
 * joins the others, which is why the step and the failure record can be shared by reference. The
 * first failure is kept and raises a stop flag, read before each draw and passed to the running
 * steps. Folder removal is built on the same loop, directly or behind a thread of its own.
 */
#include "edit_workers.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace {

// The first failure, kept, and the stop it sets for every other step.
class FirstFailure {
 public:
  void note(SessionError error) {
    std::lock_guard lock(mutex_);
    // The error is stored before the flag goes up, so whatever a step returns because it saw the
    // flag finds the place taken and is dropped.
    if (!first_) first_ = std::move(error);
    cancel_.store(true);
  }
  const std::atomic<bool>& cancel() const { return cancel_; }
  Result<void> outcome() {
    std::lock_guard lock(mutex_);
    // Moves the error out, so this is called once, after the joins.
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<SessionError> first_;
  std::atomic<bool> cancel_{false};
};

// Nothing may escape from here: an exception leaving a started thread's function would end the
// process.
void run_one(const EditStep& step, std::size_t index, FirstFailure& failure) {
  Result<void> done;
  try {
    done = step(index, failure.cancel());
  } catch (const std::exception& e) {
    done = std::unexpected(SessionError::of(SessionError::Kind::Io, e.what()));
  } catch (...) {
    done = std::unexpected(SessionError::of(SessionError::Kind::Io, "unknown exception"));
  }
  if (!done) failure.note(std::move(done.error()));
}

}  // namespace

std::size_t edit_worker_count(std::size_t steps, std::size_t asked) {
  std::size_t workers = asked;
  if (workers == 0) workers = std::min(runtime::available_processors(), kMaxEditWorkers);
  return std::max<std::size_t>(1, std::min(workers, steps));
}

Result<void> run_edit_steps(std::size_t count, std::size_t workers, const EditStep& step) {
  FirstFailure failure;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (failure.cancel().load()) return;
      // Each index is handed out once; a draw at or past count means the steps have run out.
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      run_one(step, index, failure);
    }
  };
  std::vector<std::thread> threads;
  // The caller counts as a worker: 3 workers for 50 steps start 2 threads.
  const std::size_t extra = workers > 1 ? std::min(workers, count) - 1 : 0;
  threads.reserve(extra);
  for (std::size_t n = 0; n < extra; ++n) {
    try {
      threads.emplace_back([&, n] {
        runtime::set_current_thread_name(fmt::format("tamsu-edit-{}", n));
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling one works too
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  return failure.outcome();
}

void remove_folders_quietly(const std::vector<std::filesystem::path>& folders,
                            std::size_t workers) {
  // Removing a track's folder frees its cached pages and its blocks, work
  // the kernel does for each folder apart; spread over threads it overlaps.
  (void)run_edit_steps(folders.size(), edit_worker_count(folders.size(), workers),
                       [&](std::size_t i, const std::atomic<bool>&) -> Result<void> {
                         if (auto removed = syncsafe::remove_dir_all_retrying(folders[i]); !removed)
                           TAMSU_WARN("tamsu::sessions::edit", "remove {}: {}",
                                      common::utf8_lossy(folders[i].native()),
                                      removed.error().display());
                         // Success even after a failed removal, as an error would cancel the
                         // folders still waiting.
                         return {};
                       });
}

FolderRemoval::FolderRemoval(std::vector<std::filesystem::path> folders, std::size_t workers) {
  if (folders.empty()) return;
  try {
    // The folders are copied into the thread, so the list is still whole for the inline fallback
    // below.
    thread_ = std::thread([folders, workers] {
      runtime::set_current_thread_name("tamsu-edit-rm");
      remove_folders_quietly(folders, workers);
    });
  } catch (const std::system_error&) {
    remove_folders_quietly(folders, workers);
  }
}

}  // namespace tamsu::sessions
