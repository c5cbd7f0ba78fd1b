// The AI jobs the user started that run now (a summary regenerated, chapters
// extracted): listed for the interface and announced at each change, and
// one at a time, whatever the session. Finalization, imports and repairs do
// not register theirs.
//
//   auto job = assistant::begin_ai_job(jobs, id, records::AiJobKind::Summary);
//   if (!job) return busy;          // nothing changed, nothing announced
//   ... the work ...                // the guard's drop removes the job and announces
//
// The list's lock is held only to check and append, remove or copy; the
// announcement goes out after it is let go, with the list as that change
// left it, and the announcements go out one at a time in the order of the
// changes: so the last one the pages hear is the list after the last
// change, however the ends and starts of two jobs interleave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/records/payloads.hpp"

namespace tamsu::assistant {

class AiJobGuard;

// State "AiJobs": the running jobs in the order they began.
class AiJobs {
 public:
  static constexpr std::string_view state_name = "AiJobs";
  // Gets the list as a change left it; called with no lock of the list
  // held, from the thread that made the change, after the announcements
  // of every earlier change.
  using Announce = std::function<void(const std::vector<records::AiJob>& jobs)>;

  // The clock stamps each job; it must outlive the list.
  explicit AiJobs(Announce announce = {}, const common::Clock& clock = common::real_clock());

 private:
  friend class AiJobGuard;
  friend Result<AiJobGuard> begin_ai_job(const std::shared_ptr<AiJobs>& jobs,
                                         std::string session_id, records::AiJobKind kind);
  friend std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);
  friend void emit_ai_jobs_changed(const AiJobs& jobs);

  // The list as it is now, with its place among the announcements; taken
  // with `mutex_` held.
  struct Change {
    std::uint64_t turn = 0;
    std::vector<records::AiJob> jobs;
  };
  Change note_change_locked() const;
  // Sends the change once every earlier one has been sent.
  void announce_in_turn(Change change) const;

  Announce announce_;
  const common::Clock* clock_;
  mutable std::mutex mutex_;
  std::vector<records::AiJob> jobs_;
  mutable std::uint64_t next_turn_ = 0;
  mutable std::mutex turn_mutex_;
  mutable std::condition_variable turn_changed_;
  mutable std::uint64_t turn_ = 0;
};

// Removes its job and announces the list when it goes (once, moved or not).
class AiJobGuard {
 public:
  AiJobGuard(AiJobGuard&& other) noexcept;
  AiJobGuard& operator=(AiJobGuard&&) = delete;
  AiJobGuard(const AiJobGuard&) = delete;
  AiJobGuard& operator=(const AiJobGuard&) = delete;
  ~AiJobGuard();

 private:
  friend Result<AiJobGuard> begin_ai_job(const std::shared_ptr<AiJobs>& jobs,
                                         std::string session_id, records::AiJobKind kind);
  AiJobGuard(std::weak_ptr<AiJobs> jobs, std::string session_id, records::AiJobKind kind);

  std::weak_ptr<AiJobs> jobs_;
  std::string session_id_;
  records::AiJobKind kind_;
  bool held_ = true;
};

// AiJobBusy while any job runs (the list unchanged, nothing announced);
// otherwise the job is appended, stamped with the clock, under the same hold
// of the lock, and the list announced.
[[nodiscard]] Result<AiJobGuard> begin_ai_job(const std::shared_ptr<AiJobs>& jobs,
                                              std::string session_id, records::AiJobKind kind);

// A copy of the list, taken under its lock only.
std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);

// Announces the list as it is now, after the announcements of the changes
// before.
void emit_ai_jobs_changed(const AiJobs& jobs);

}  // namespace tamsu::assistant
