// The bounded set of threads an edit spreads its file work over (the
// re-seal of a split's chunks, the reads of a cut chunk's tracks), each
// thread named and all of them joined before the call returns.
//
//   std::atomic<bool> stop{false};
//   auto done = run_edit_steps(files.size(), edit_worker_count(files.size(), 0),
//                              [&](std::size_t i, const std::atomic<bool>& cancel) {
//                                return copy_one(files[i], cancel);
//                              });
//
// A step that fails sets `cancel`: steps under way are handed it to stop
// at their next piece, steps not begun never start. The error returned is
// that first failure's, never one a cancelled step gave afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

using EditStep = std::function<Result<void>(std::size_t index, const std::atomic<bool>& cancel)>;

// Threads for `steps` steps: `asked` when not 0, else one a processor this
// process may run on, at most kMaxEditWorkers; never more than the steps,
// at least 1.
inline constexpr std::size_t kMaxEditWorkers = 8;
std::size_t edit_worker_count(std::size_t steps, std::size_t asked);

// Runs steps 0 … count-1 on `workers` threads ("tamsu-edit-{n}"); with one
// worker, on the calling thread, in order. A step that throws counts as
// failed (Io, with what it threw).
[[nodiscard]] Result<void> run_edit_steps(std::size_t count, std::size_t workers,
                                          const EditStep& step);

// Removes each folder whole, on `workers` threads as run_edit_steps runs
// them; one that cannot be removed is logged and left (the edit that
// removes them has already committed).
void remove_folders_quietly(const std::vector<std::filesystem::path>& folders, std::size_t workers);

// remove_folders_quietly on a thread of its own ("tamsu-edit-rm"), so the
// caller goes on with the session's other files meanwhile; waited for by
// wait() or when it goes (inline when no thread can be started).
class FolderRemoval {
 public:
  FolderRemoval() = default;
  FolderRemoval(std::vector<std::filesystem::path> folders, std::size_t workers);
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace tamsu::sessions
