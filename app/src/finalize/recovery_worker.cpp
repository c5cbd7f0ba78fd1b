/*
 * Finalizes queued sessions one at a time on a single background thread, which starts with the
 * first session list or rescan it is given. Ids go through `enqueue` into a queue that the
 * thread's loop drains, and `rescan_after` sets a timed scan that runs once the queue is empty.
 * Queue, session in hand, scan and flags all sit in `Shared` under one mutex, with one condition
 * variable for every change. Jobs, scans and the `dropped` callback run with that mutex released.
 * `stop` lets go of what has not started, cancels the token and waits a limited time for the
 * thread.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <system_error>
#include <utility>

#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/fault_of.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kRecoveryTarget = "commands/finalize";

}  // namespace

// Held by the worker object and by its thread through a shared pointer, so it outlives the worker
// when the thread is left to end on its own.
struct FinalizeRecoveryWorker::Shared {
  Job job;
  Job dropped;
  runtime::CancellationToken stop_token;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::optional<std::string> in_hand;
  std::function<void()> rescan;
  std::optional<std::chrono::steady_clock::time_point> rescan_at;
  bool stopping = false;
  bool ended = false;

  // The session in hand counts as held too: it has left the queue, yet queueing it again would
  // finalize it twice. The caller must hold the mutex.
  bool holds_locked(const std::string& id) const {
    return in_hand == id || std::find(queue.begin(), queue.end(), id) != queue.end();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return stopping || !queue.empty() || rescan_at; });
      if (stopping) break;
      // Queued sessions go first: a scan that is already due waits until the queue is empty.
      if (queue.empty()) {
        if (std::chrono::steady_clock::now() < *rescan_at) {
          // Woken early by a new session, an earlier scan or the exit.
          changed.wait_until(lock, *rescan_at);
          continue;
        }
        // Taken out and cleared before the lock is released, so a scan that calls `rescan_after`
        // sets a new one instead of having it wiped afterwards. The mutex is not recursive, so the
        // scan must run unlocked to call back in.
        std::function<void()> scan = std::exchange(rescan, {});
        rescan_at.reset();
        lock.unlock();
        guarded("scan failed", scan);
        lock.lock();
        continue;
      }
      // Moved from the queue into `in_hand` under one lock, so no caller sees the session in
      // neither place.
      in_hand = std::move(queue.front());
      queue.pop_front();
      const std::string id = *in_hand;
      lock.unlock();
      guarded("in-app finalize failed for " + id, [&] { job(id); });
      lock.lock();
      in_hand.reset();
      if (queue.empty()) TAMSU_INFO(kRecoveryTarget, "orphan recovery: finished");
      changed.notify_all();
    }
    ended = true;
    changed.notify_all();
  }

  // No fault of a finalization or a scan leaves the worker's thread.
  static void guarded(const std::string& failure, const std::function<void()>& work) {
    if (auto fault = runtime::fault_of(work))
      TAMSU_WARN(kRecoveryTarget, "orphan recovery: {}: {}", failure, *fault);
  }

  // The sessions let go before they started, each handed to `dropped`;
  // outside the lock, as that writes files.
  void drop(const std::deque<std::string>& ids) const {
    if (!dropped) return;
    for (const std::string& id : ids) {
      try {
        dropped(id);
      } catch (const std::exception& e) {
        TAMSU_WARN(kRecoveryTarget, "orphan recovery: {} not let go: {}", id, e.what());
      } catch (...) {
        TAMSU_WARN(kRecoveryTarget, "orphan recovery: {} not let go: unknown fault", id);
      }
    }
  }
};

FinalizeRecoveryWorker::FinalizeRecoveryWorker(Job job, runtime::CancellationToken stop,
                                               Job dropped)
    : shared_(std::make_shared<Shared>()) {
  shared_->job = std::move(job);
  shared_->dropped = std::move(dropped);
  shared_->stop_token = std::move(stop);
}

FinalizeRecoveryWorker::~FinalizeRecoveryWorker() { stop(); }

void FinalizeRecoveryWorker::stop(std::chrono::milliseconds limit) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  shared.stopping = true;
  // Emptied in the same locked step that sets `stopping`, so the thread cannot take a session that
  // is about to be handed to `dropped`.
  std::deque<std::string> unstarted = std::exchange(shared.queue, {});
  shared.stop_token.cancel();
  shared.changed.notify_all();
  lock.unlock();
  shared.drop(unstarted);
  lock.lock();
  // No thread to wait for: none was ever started, or an earlier stop has already joined it or
  // passed it on.
  if (!thread_.joinable()) return;
  const bool ended = shared.changed.wait_for(lock, limit, [&] { return shared.ended; });
  const std::optional<std::string> busy = shared.in_hand;
  lock.unlock();
  if (ended) {
    thread_.join();
    return;
  }
  // A track already handed to the engine finishes on its own; the exit
  // does not wait for it.
  TAMSU_WARN(kRecoveryTarget,
             "orphan recovery: \"tamsu-finalize-recovery\" still finalizing {} after {} ms; "
             "left to end on its own",
             busy.value_or("a session"), limit.count());
  runtime::join_when_ended(std::move(thread_));
}

bool FinalizeRecoveryWorker::enqueue(std::vector<std::string> session_ids) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  // Only used before an id has been moved out, so `dropped` gets the whole list.
  const auto refuse = [&] {
    lock.unlock();
    shared.drop(std::deque<std::string>(session_ids.begin(), session_ids.end()));
    return false;
  };
  // `stopping` is tested first, so no thread is started once the stop has begun.
  if (shared.stopping || !start_locked()) return refuse();
  // With "a" queued and "b" in hand, the list a, b, c, c adds "c" once.
  for (std::string& id : session_ids) {
    // A second scan of the same unlock finds what the first one queued.
    if (!shared.holds_locked(id)) shared.queue.push_back(std::move(id));
  }
  shared.changed.notify_all();
  return true;
}

bool FinalizeRecoveryWorker::start_locked() {
  if (thread_.joinable()) return true;
  try {
    // The thread keeps its own reference to the shared state and never touches the worker object
    // itself.
    thread_ = std::thread([held = shared_] {
      runtime::set_current_thread_name("tamsu-finalize-recovery");
      held->run();
    });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kRecoveryTarget, "orphan recovery: worker not started: {}", e.what());
    return false;
  }
  return true;
}

bool FinalizeRecoveryWorker::rescan_after(std::chrono::milliseconds delay,
                                          std::function<void()> scan) {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.mutex);
  if (shared.stopping || !start_locked()) return false;
  const auto at = std::chrono::steady_clock::now() + delay;
  // The earlier of two times wins while the newest scan replaces the older: a scan due in 5 s
  // followed by a request for 30 s runs the second function after 5 s.
  if (!shared.rescan_at || at < *shared.rescan_at) shared.rescan_at = at;
  shared.rescan = std::move(scan);
  shared.changed.notify_all();
  return true;
}

bool FinalizeRecoveryWorker::holds(const std::string& session_id) {
  std::lock_guard lock(shared_->mutex);
  return shared_->holds_locked(session_id);
}

// Idle means no session queued or in hand; a scan that is pending or running does not count.
bool FinalizeRecoveryWorker::wait_idle(std::chrono::milliseconds limit) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, limit,
                                 [&] { return shared.queue.empty() && !shared.in_hand; });
}

}  // namespace tamsu::app
