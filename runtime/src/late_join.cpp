#include "tamsu/runtime/late_join.hpp"

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::runtime {

namespace {

constexpr std::string_view kTarget = "tamsu::runtime";

class LateJoiner {
 public:
  void adopt(std::thread thread) {
    std::lock_guard lock(mutex_);
    reap();
    Entry& entry = entries_.emplace_back();
    entry.handle = thread.native_handle();
    // Kept in the entry, not in the joiner's closure: a joiner that cannot
    // be started must not drop the thread still joinable.
    entry.waited = std::move(thread);
    try {
      entry.joiner = std::thread([this, &entry] {
        set_current_thread_name("tamsu-late-join");
        entry.waited.join();
        std::lock_guard done_lock(mutex_);
        entry.ended = true;
        changed_.notify_all();
      });
    } catch (const std::system_error& error) {
      // Without a joiner the thread stays held here until the process ends.
      TAMSU_ERROR(kTarget, "spawn late-join thread: {}", error.what());
    }
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    reap();
    return entries_.size();
  }

  std::size_t join_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      for (const Entry& entry : entries_) {
        if (!entry.ended) return false;
      }
      return true;
    });
    reap();
    for (const Entry& entry : entries_) {
      // Read now, while it still runs (it has not been joined): the name it
      // gave itself.
      char name[16] = {};
      if (pthread_getname_np(entry.handle, name, sizeof name) != 0) name[0] = '\0';
      TAMSU_WARN(kTarget, "thread \"{}\" still runs at exit; it is not waited for",
                 name[0] == '\0' ? "unnamed" : name);
    }
    return entries_.size();
  }

 private:
  struct Entry {
    pthread_t handle{};
    std::thread waited;
    std::thread joiner;
    bool ended = false;
  };

  // Joins the joiners whose thread has ended; with the lock held. A joiner
  // that has marked its thread ended has nothing left to do but return.
  void reap() {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (!entry->ended) {
        ++entry;
        continue;
      }
      if (entry->joiner.joinable()) entry->joiner.join();
      entry = entries_.erase(entry);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // A list: its entries stay where they are while their joiners run.
  std::list<Entry> entries_;
};

// Never destroyed: a joiner may still wait for a thread that never ends
// when the process exits.
LateJoiner& late_joiner() {
  static LateJoiner* const joiner = new LateJoiner();
  return *joiner;
}

}  // namespace

void join_when_ended(std::thread thread) {
  if (!thread.joinable()) return;
  late_joiner().adopt(std::move(thread));
}

std::size_t threads_awaiting_join() { return late_joiner().pending(); }

std::size_t join_late_threads(std::chrono::milliseconds limit) {
  return late_joiner().join_all(limit);
}

}  // namespace tamsu::runtime
