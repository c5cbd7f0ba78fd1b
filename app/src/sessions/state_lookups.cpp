#include "tamsu/app/sessions/state_lookups.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tamsu::app {

void AiJobs::add(records::AiJob job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

void AiJobs::remove(std::string_view session_id, records::AiJobKind kind) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const records::AiJob& job) {
    return job.session_id == session_id && job.kind == kind;
  });
  if (found != jobs_.end()) jobs_.erase(found);
}

std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs) {
  std::lock_guard lock(jobs.mutex_);
  return jobs.jobs_;
}

}  // namespace tamsu::app
