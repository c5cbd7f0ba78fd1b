/*
 * Runs migration passes on background threads, at most one per marker file and pass id. start puts
 * an entry in the shared registry and launches thread_main, which calls run_one for the job and
 * again for a request queued meanwhile, then takes the entry out. One mutex guards the entries,
 * the owned threads and the stopping flag, and the condition variable tells wait_for and stop_all
 * that the registry changed. A pass is recorded before its entry goes, so whoever finds no entry
 * can rely on the record.
 */
#include "tamsu/migrations/threads.hpp"

#include <exception>
#include <system_error>

#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/record.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::migrations {
namespace {

constexpr std::string_view kTarget = "migrations";

}  // namespace

MigrationThreads::MigrationThreads(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // run_one is given the shared state and not this object, so the clock has to travel with that
  // state.
  shared_->clock = options_.clock;
}

MigrationThreads::~MigrationThreads() { stop_all(std::chrono::seconds(3)); }

// Call with the mutex held. It only moves the threads out, so that the caller can join them after
// unlocking.
void MigrationThreads::reap_ended_locked(std::vector<std::thread>& out) {
  for (auto it = owned_.begin(); it != owned_.end();) {
    if (*it->ended) {
      out.push_back(std::move(it->thread));
      it = owned_.erase(it);
    } else {
      ++it;
    }
  }
}

void MigrationThreads::start(ThreadRequest request, MigrationJob job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(shared_->mutex);
    reap_ended_locked(ended);
    if (stopping_) return;
    Key key{request.marker, request.id};
    if (auto found = shared_->entries.find(key); found != shared_->entries.end()) {
      // One thread per pass: a later request either waits its turn (the
      // seal, which must see what arrived meanwhile) or is not needed.
      if (request.replace_pending) found->second.queued = std::move(job);
    } else if (!request.replace_pending &&
               read_applied_migrations(request.marker, *options_.clock).contains(request.id)) {
      // The caller read the record before a thread of this pass ended and
      // recorded it (a thread records before it leaves the registry), so
      // the pass is done: it does not run twice.
    } else {
      // The entry and the thread are made under one lock, so a very quick job cannot take its
      // entry out before the thread is in owned_.
      shared_->entries.emplace(key, Entry{});
      auto done = std::make_shared<bool>(false);
      bool refused = options_.refuse_thread && options_.refuse_thread();
      // Used when refuse_thread says no; a real refusal by the system replaces it with the error's
      // own text.
      std::string why = "the system refused a new thread";
      std::thread thread;
      if (!refused) {
        try {
          thread = std::thread(thread_main, shared_, request, std::move(job), done);
        } catch (const std::system_error& error) {
          refused = true;
          why = error.what();
        }
      }
      if (refused) {
        // No entry stays behind, so a later request can start the pass.
        shared_->entries.erase(key);
        TAMSU_WARN(kTarget, "migration {}: failed (will retry next unlock): {}", request.id, why);
      } else {
        owned_.push_back(Owned{std::move(thread), std::move(done)});
      }
    }
  }
  // These threads set their flag in their last locked section, so the join waits only for their
  // closing steps.
  for (std::thread& thread : ended) thread.join();
  shared_->changed.notify_all();
}

// Runs without the mutex, so other calls go on during a long pass. The stop is checked before the
// result: a job that returns 7 after the stop was requested is neither logged as applied nor
// recorded.
void MigrationThreads::run_one(Shared& shared, const ThreadRequest& request,
                               const MigrationJob& job) {
  const std::stop_token stop = shared.stop.get_token();
  std::expected<std::uint64_t, MigrationError> result;
  // Nothing a pass throws leaves its thread: the fault is its failure.
  try {
    result = job(stop);
  } catch (const std::exception& error) {
    result = std::unexpected(MigrationError::config(error.what()));
  } catch (...) {
    result = std::unexpected(MigrationError::config("unknown fault"));
  }
  // A pass cut short by the exit is neither a failure nor done.
  if (stop.stop_requested()) return;
  if (!result) {
    log_not_applied(request.id, result.error());
    return;
  }
  TAMSU_INFO(kTarget, "migration {}: applied ({} session(s))", request.id, *result);
  // A failed write only costs the record: the work stays done, and a later start runs the pass
  // again.
  if (auto marked = mark_migration_applied(request.marker, request.id, *shared.clock); !marked) {
    TAMSU_WARN(kTarget, "migration {}: marker write failed: {}", request.id,
               marked.error().display());
  }
}

// Holds its own reference to the shared state, because a thread that outlasts stop_all may still
// use it after the MigrationThreads object is gone.
void MigrationThreads::thread_main(std::shared_ptr<Shared> shared, ThreadRequest request,
                                   MigrationJob job, std::shared_ptr<bool> ended) {
  runtime::set_current_thread_name(request.thread_name);
  // No finalization or recording waits for these passes.
  runtime::enter_background_priority();
  const Key key{request.marker, request.id};
  std::optional<MigrationJob> next = std::move(job);
  while (next) {
    run_one(*shared, request, *next);
    // Looking for a queued job and removing the entry happen under one lock; otherwise start could
    // queue a job in an entry about to vanish, and it would be lost.
    std::lock_guard lock(shared->mutex);
    auto found = shared->entries.find(key);
    next.reset();
    if (found != shared->entries.end() && found->second.queued && !shared->stop.stop_requested()) {
      next = std::move(found->second.queued);
      // A moved-from optional still holds a value, so without the reset the loop would take the
      // emptied job for another request.
      found->second.queued.reset();
    }
    if (!next) {
      // Entry and flag change together, so when stop_all sees an empty registry every owned thread
      // counts as ended.
      shared->entries.erase(key);
      *ended = true;
    }
  }
  shared->changed.notify_all();
}

// An id with no entry counts as finished, even if it was never started or its pass failed. A job
// must not name its own id: its entry stays until the job returns, so the wait would last until
// the stop.
void MigrationThreads::wait_for(const std::filesystem::path& marker,
                                const std::vector<std::string>& ids) {
  const std::stop_token stop = shared_->stop.get_token();
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] {
    if (stop.stop_requested()) return true;
    for (const std::string& id : ids) {
      if (shared_->entries.contains(Key{marker, id})) return false;
    }
    return true;
  });
}

bool MigrationThreads::running(const std::filesystem::path& marker, std::string_view id) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.contains(Key{marker, std::string(id)});
}

// Asks the jobs to stop and waits at most `bound` for the registry to empty. A job that does not
// look at its token is not interrupted.
void MigrationThreads::stop_all(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(shared_->mutex);
    stopping_ = true;
    // Requested under the mutex so that a waiter in wait_for cannot check the token, miss the
    // notification and then sleep on.
    shared_->stop.request_stop();
  }
  shared_->changed.notify_all();
  std::vector<std::thread> ended;
  std::vector<std::thread> late;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, bound, [&] { return shared_->entries.empty(); });
    reap_ended_locked(ended);
    // Whatever is still owned here overran the bound; joining it directly would make the caller
    // wait without limit.
    for (Owned& owned : owned_) late.push_back(std::move(owned.thread));
    owned_.clear();
  }
  for (std::thread& thread : ended) thread.join();
  for (std::thread& thread : late) runtime::join_when_ended(std::move(thread));
}

}  // namespace tamsu::migrations
