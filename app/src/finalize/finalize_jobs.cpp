#include "tamsu/app/finalize/finalize_jobs.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "tamsu/app/session_ids.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

struct RunningFinalizes {
  std::mutex mutex;
  // Told whenever a session leaves `ids`.
  std::condition_variable released;
  std::set<std::string> ids;
  std::size_t in_flight = 0;
};

RunningFinalizes& running_finalizes() {
  static RunningFinalizes* r = new RunningFinalizes();  // guards may be released during exit
  return *r;
}

bool register_session(const std::string& id) {
  RunningFinalizes& r = running_finalizes();
  std::lock_guard lock(r.mutex);
  return r.ids.insert(id).second;
}

void unregister_session(const std::string& id) {
  RunningFinalizes& r = running_finalizes();
  {
    std::lock_guard lock(r.mutex);
    r.ids.erase(id);
  }
  r.released.notify_all();
}

}  // namespace

std::optional<std::string> SessionFinalizeStatusStore::read_stage(
    const std::filesystem::path& session_dir) {
  auto status = records::read_finalize_status(session_dir);
  if (!status) {
    // Damage is never taken for a fresh session; the keep-alive leaves such
    // a file alone, and the log says why.
    TAMSU_WARN("tamsu::finalize", "finalize keep-alive for {}: {}", session_dir.string(),
               status.error().to_string());
    return std::nullopt;
  }
  if (!*status) return std::nullopt;
  return std::move((*status)->stage);
}

void SessionFinalizeStatusStore::touch(const std::filesystem::path& session_dir) {
  // Read and rewrite happen under the status lock, so a stage the pipeline
  // writes meanwhile is never replaced by the older one. A failed refresh is
  // logged; the next interval tries again.
  (void)records::refresh_finalize_status(session_dir, clock_);
}

struct FinalizeJobGuard::StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

FinalizeJobGuard::FinalizeJobGuard(FinalizeJobGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      keepalive_(std::move(other.keepalive_)),
      stop_(std::move(other.stop_)),
      release_parked_pin_(std::move(other.release_parked_pin_)),
      pin_(std::move(other.pin_)),
      pass_(std::move(other.pass_)),
      active_(other.active_) {
  other.active_ = false;
}

FinalizeJobGuard& FinalizeJobGuard::operator=(FinalizeJobGuard&& other) noexcept {
  if (this == &other) return *this;
  release();
  session_id_ = std::move(other.session_id_);
  keepalive_ = std::move(other.keepalive_);
  stop_ = std::move(other.stop_);
  release_parked_pin_ = std::move(other.release_parked_pin_);
  pin_ = std::move(other.pin_);
  pass_ = std::move(other.pass_);
  active_ = other.active_;
  other.active_ = false;
  return *this;
}

FinalizeJobGuard::~FinalizeJobGuard() { release(); }

void FinalizeJobGuard::release() {
  if (!active_) return;
  active_ = false;
  {
    std::lock_guard lock(stop_->mutex);
    stop_->stop = true;
  }
  stop_->cv.notify_all();
  if (keepalive_.joinable()) keepalive_.join();
  unregister_session(session_id_);
  if (release_parked_pin_) release_parked_pin_(session_id_);
  pin_.reset();
  pass_.reset();
}

std::expected<FinalizeJobGuard, FinalizeJobError> spawn_finalize_job(FinalizeJobParams params) {
  if (auto valid = validate_session_id(params.session_id); !valid) {
    return std::unexpected(
        FinalizeJobError{FinalizeJobErrorKind::InvalidSessionId, valid.error().text});
  }
  // A job started beside a move would write into folders the copy has
  // passed already, and its results would not reach the moved profile.
  auto pass = common::profile_writer_gate().enter(
      "a recording is being finalized \u2014 wait until it is done");
  if (!pass)
    return std::unexpected(FinalizeJobError{FinalizeJobErrorKind::ProfileMoving, pass.error()});
  if (!register_session(params.session_id)) {
    return std::unexpected(FinalizeJobError{FinalizeJobErrorKind::AlreadyRunning,
                                            "a finalization of this session is already running"});
  }

  auto stop = std::make_shared<FinalizeJobGuard::StopSignal>();
  static SessionFinalizeStatusStore* session_files =
      new SessionFinalizeStatusStore();  // outlives exit-time guards
  FinalizeStatusStore* status =
      params.services.status != nullptr ? params.services.status : session_files;
  std::chrono::nanoseconds interval = params.interval;
  const std::chrono::nanoseconds step = std::min(params.interval, params.wake_check);
  const common::Clock* wall = params.clock;
  std::function<void()> body = [dir = params.session_dir, interval, step, wall, status, stop] {
    runtime::set_current_thread_name("finalize-alive");
    auto next = std::chrono::steady_clock::now() + interval;
    auto stamped = wall->wall_now();
    for (;;) {
      {
        std::unique_lock lock(stop->mutex);
        const auto until = std::min(next, std::chrono::steady_clock::now() + step);
        if (stop->cv.wait_until(lock, until, [&] { return stop->stop; })) return;
      }
      // After a sleep the wall clock has run on where the monotonic one
      // stood: readers would take the run for dead until the interval ends.
      const bool slept = wall->wall_now() - stamped >= interval;
      if (std::chrono::steady_clock::now() < next && !slept) continue;
      // A finished, failed or user-waiting finalization keeps its own time
      // stamp: refreshing it would make a stale run look alive.
      std::optional<std::string> stage = status->read_stage(dir);
      if (stage && !records::is_settled_finalize_stage(*stage)) status->touch(dir);
      next = std::chrono::steady_clock::now() + interval;
      stamped = wall->wall_now();
    }
  };

  std::expected<std::thread, std::string> thread;
  if (params.services.start_thread) {
    thread = params.services.start_thread(std::move(body));
  } else {
    try {
      thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
      thread = std::unexpected(std::string(e.what()));
    }
  }
  if (!thread) {
    // Without its keep-alive the session must not look registered, or it
    // could never be finalized again in this process.
    unregister_session(params.session_id);
    return std::unexpected(
        FinalizeJobError{FinalizeJobErrorKind::ThreadStart,
                         "could not start the finalize keep-alive: " + thread.error()});
  }

  FinalizeJobGuard guard;
  guard.session_id_ = std::move(params.session_id);
  guard.keepalive_ = std::move(*thread);
  guard.stop_ = std::move(stop);
  guard.release_parked_pin_ = std::move(params.services.release_parked_pin);
  guard.pass_ = std::make_unique<common::WriterGate::Pass>(std::move(*pass));
  guard.active_ = true;
  if (params.services.pin_session_key)
    guard.pin_ = params.services.pin_session_key(params.session_dir);
  return guard;
}

bool is_finalize_running(const std::string& session_id) {
  RunningFinalizes& r = running_finalizes();
  std::lock_guard lock(r.mutex);
  return r.ids.contains(session_id);
}

bool wait_finalize_released(const std::string& session_id, std::chrono::milliseconds limit) {
  RunningFinalizes& r = running_finalizes();
  std::unique_lock lock(r.mutex);
  return r.released.wait_for(lock, limit, [&] { return !r.ids.contains(session_id); });
}

FinalizeInFlight::FinalizeInFlight() {
  RunningFinalizes& r = running_finalizes();
  std::lock_guard lock(r.mutex);
  ++r.in_flight;
}

FinalizeInFlight::~FinalizeInFlight() {
  RunningFinalizes& r = running_finalizes();
  std::lock_guard lock(r.mutex);
  --r.in_flight;
}

bool any_finalize_running() {
  RunningFinalizes& r = running_finalizes();
  std::lock_guard lock(r.mutex);
  return !r.ids.empty() || r.in_flight > 0;
}

}  // namespace tamsu::app
