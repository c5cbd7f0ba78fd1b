#include "tamsu/assistant/ai_jobs.hpp"

#include <algorithm>
#include <utility>

#include "tamsu/common/unix_now.hpp"

namespace tamsu::assistant {

AiJobs::AiJobs(Announce announce, const common::Clock& clock)
    : announce_(std::move(announce)), clock_(&clock) {}

AiJobGuard::AiJobGuard(std::weak_ptr<AiJobs> jobs, std::string session_id, records::AiJobKind kind)
    : jobs_(std::move(jobs)), session_id_(std::move(session_id)), kind_(kind) {}

AiJobGuard::AiJobGuard(AiJobGuard&& other) noexcept
    : jobs_(std::move(other.jobs_)),
      session_id_(std::move(other.session_id_)),
      kind_(other.kind_),
      held_(std::exchange(other.held_, false)) {}

AiJobGuard::~AiJobGuard() {
  if (!held_) return;
  std::shared_ptr<AiJobs> jobs = jobs_.lock();
  if (!jobs) return;
  {
    std::lock_guard lock(jobs->mutex_);
    std::erase_if(jobs->jobs_, [&](const records::AiJob& job) {
      return job.session_id == session_id_ && job.kind == kind_;
    });
  }
  // Announced even when nothing was removed: the page then holds the list
  // as it is.
  emit_ai_jobs_changed(*jobs);
}

Result<AiJobGuard> begin_ai_job(const std::shared_ptr<AiJobs>& jobs, std::string session_id,
                                records::AiJobKind kind) {
  {
    std::lock_guard lock(jobs->mutex_);
    // The check and the append under one hold: two starts at once cannot
    // both be admitted.
    if (!jobs->jobs_.empty())
      return std::unexpected(AssistantError::of(AssistantError::Kind::AiJobBusy));
    jobs->jobs_.push_back(records::AiJob{
        session_id, kind, static_cast<std::int64_t>(common::unix_now_secs(*jobs->clock_))});
  }
  emit_ai_jobs_changed(*jobs);
  return AiJobGuard(jobs, std::move(session_id), kind);
}

std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs) {
  std::lock_guard lock(jobs.mutex_);
  return jobs.jobs_;
}

void emit_ai_jobs_changed(const AiJobs& jobs) {
  if (!jobs.announce_) return;
  jobs.announce_(snapshot_ai_jobs(jobs));
}

}  // namespace tamsu::assistant
