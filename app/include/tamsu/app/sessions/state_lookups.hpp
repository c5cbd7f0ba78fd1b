// Small questions other subsystems ask of shared state, each with a rule its
// callers rely on: the AI job list is copied under its lock and serialised
// outside it (`snapshot_ai_jobs`).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/records/payloads.hpp"

namespace tamsu::app {

// The running summary and chapter jobs (state "AiJobs").
class AiJobs {
 public:
  static constexpr std::string_view state_name = "AiJobs";

  void add(records::AiJob job);
  void remove(std::string_view session_id, records::AiJobKind kind);

 private:
  friend std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);
  mutable std::mutex mutex_;
  std::vector<records::AiJob> jobs_;
};

// A copy of the list in its order, taken under the list's lock only.
std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);

}  // namespace tamsu::app
