/*
 * Admits one AI job at a time and announces the job list whenever it may have changed. Starting a
 * job returns a guard whose destruction removes the job again. Both steps number and copy the list
 * under `mutex_`, then announce after letting go of it. Announcements go out by number under a
 * second lock, `turn_mutex_`, so a slow callback holds back later announcements but not snapshots.
 */
#include "tamsu/assistant/ai_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::assistant {

namespace {

// What an announcement waits at most for the ones before it, which only
// hand a list to the windows.
constexpr auto kTurnLimit = std::chrono::seconds(5);

}  // namespace

AiJobs::AiJobs(Announce announce, const common::Clock& clock)
    : announce_(std::move(announce)), clock_(&clock) {}

// The caller holds `mutex_`: with number and copy taken in one hold, the order of turns is the
// order of the changes.
AiJobs::Change AiJobs::note_change_locked() const { return Change{next_turn_++, jobs_}; }

void AiJobs::announce_in_turn(Change change) const {
  std::unique_lock lock(turn_mutex_);
  if (!turn_changed_.wait_for(lock, kTurnLimit, [&] { return turn_ >= change.turn; }))
    TAMSU_WARN("assistant::ai_jobs", "ai-jobs:changed: sent without waiting longer for {}",
               change.turn - turn_);
  lock.unlock();
  if (announce_) announce_(change.jobs);
  lock.lock();
  // A turn that gave up waiting may finish first: if 5 goes out while 4 is still in its callback,
  // `turn_` becomes 6, and 4's finish must not set it back to 5.
  turn_ = std::max(turn_, change.turn + 1);
  lock.unlock();
  turn_changed_.notify_all();
}

AiJobGuard::AiJobGuard(std::weak_ptr<AiJobs> jobs, std::string session_id, records::AiJobKind kind)
    : jobs_(std::move(jobs)), session_id_(std::move(session_id)), kind_(kind) {}

// The source gives up `held_`, so its destructor removes nothing. The return of `begin_ai_job`
// relies on this when it moves the guard into the Result.
AiJobGuard::AiJobGuard(AiJobGuard&& other) noexcept
    : jobs_(std::move(other.jobs_)),
      session_id_(std::move(other.session_id_)),
      kind_(other.kind_),
      held_(std::exchange(other.held_, false)) {}

AiJobGuard::~AiJobGuard() {
  if (!held_) return;
  // The guard does not keep the list alive; once the list is gone there is nothing to remove or
  // announce.
  std::shared_ptr<AiJobs> jobs = jobs_.lock();
  if (!jobs) return;
  AiJobs::Change change;
  {
    std::lock_guard lock(jobs->mutex_);
    std::erase_if(jobs->jobs_, [&](const records::AiJob& job) {
      return job.session_id == session_id_ && job.kind == kind_;
    });
    change = jobs->note_change_locked();
  }
  // Announced even when nothing was removed: the page then holds the list
  // as it is.
  jobs->announce_in_turn(std::move(change));
}

Result<AiJobGuard> begin_ai_job(const std::shared_ptr<AiJobs>& jobs, std::string session_id,
                                records::AiJobKind kind) {
  AiJobs::Change change;
  {
    std::lock_guard lock(jobs->mutex_);
    // The check and the append under one hold: two starts at once cannot
    // both be admitted.
    if (!jobs->jobs_.empty())
      return std::unexpected(AssistantError::of(AssistantError::Kind::AiJobBusy));
    jobs->jobs_.push_back(records::AiJob{
        session_id, kind, static_cast<std::int64_t>(common::unix_now_secs(*jobs->clock_))});
    change = jobs->note_change_locked();
  }
  jobs->announce_in_turn(std::move(change));
  return AiJobGuard(jobs, std::move(session_id), kind);
}

std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs) {
  std::lock_guard lock(jobs.mutex_);
  return jobs.jobs_;
}

void emit_ai_jobs_changed(const AiJobs& jobs) {
  AiJobs::Change change;
  {
    std::lock_guard lock(jobs.mutex_);
    change = jobs.note_change_locked();
  }
  jobs.announce_in_turn(std::move(change));
}

}  // namespace tamsu::assistant
