// The process-wide set of running finalizations. Registering a session
// keeps a second finalization of it from starting and keeps its finalize
// status fresh while the work runs; the returned guard ends both.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/recording/active_recording.hpp"

namespace tamsu::app {

// Access to a session's finalize status, owned by the finalization
// pipeline's status record.
class FinalizeStatusStore {
 public:
  virtual ~FinalizeStatusStore() = default;
  // The stage recorded in the status, or nothing when it can't be read.
  virtual std::optional<std::string> read_stage(const std::filesystem::path& session_dir) = 0;
  // Writes the status again with the same stage, message and progress and
  // the current time as its update time.
  virtual void touch(const std::filesystem::path& session_dir) = 0;
};

// The session folder's own `finalize.status.json`, stamped with `clock`.
class SessionFinalizeStatusStore : public FinalizeStatusStore {
 public:
  explicit SessionFinalizeStatusStore(const common::Clock& clock = common::real_clock())
      : clock_(clock) {}
  std::optional<std::string> read_stage(const std::filesystem::path& session_dir) override;
  // Reads the file again first and leaves it alone when it has become
  // unreadable or settled since `read_stage`: the pipeline may have written
  // its last stage in between, and a fresh stamp on it would make a finished
  // run look alive.
  void touch(const std::filesystem::path& session_dir) override;

 private:
  const common::Clock& clock_;
};

struct FinalizeJobServices {
  // Null: the session folder's own status file on the real clock.
  FinalizeStatusStore* status = nullptr;
  // Pins the session folder's key; may be empty while sealing is not wired.
  std::function<std::unique_ptr<recording::KeyPin>(const std::filesystem::path& session_dir)>
      pin_session_key;
  // Drops the pin the session's recording run parked for finalization.
  std::function<void(const std::string& session_id)> release_parked_pin;
  // Starts the keep-alive thread; empty means std::thread. Tests replace it
  // to simulate a thread that can't be started.
  std::function<std::expected<std::thread, std::string>(std::function<void()>)> start_thread;
};

struct FinalizeJobParams {
  std::filesystem::path session_dir;
  std::string session_id;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  FinalizeJobServices services;
  // The interval runs on the monotonic clock, which stands still while the
  // machine sleeps: this often the wall clock is looked at too, so that the
  // first moment after a wake restamps a status the sleep left stale.
  std::chrono::nanoseconds wake_check = std::chrono::seconds(1);
  const common::Clock* clock = &common::real_clock();
};

enum class FinalizeJobErrorKind { AlreadyRunning, InvalidSessionId, ThreadStart, ProfileMoving };

struct FinalizeJobError {
  FinalizeJobErrorKind kind;
  std::string message;
};

class FinalizeJobGuard {
 public:
  FinalizeJobGuard(FinalizeJobGuard&& other) noexcept;
  FinalizeJobGuard& operator=(FinalizeJobGuard&& other) noexcept;
  FinalizeJobGuard(const FinalizeJobGuard&) = delete;
  FinalizeJobGuard& operator=(const FinalizeJobGuard&) = delete;
  // Stops and joins the keep-alive, unregisters the session and drops the
  // parked recording pin; the guard's own pin goes last.
  ~FinalizeJobGuard();

  const std::string& session_id() const { return session_id_; }

 private:
  struct StopSignal;
  friend std::expected<FinalizeJobGuard, FinalizeJobError> spawn_finalize_job(
      FinalizeJobParams params);
  FinalizeJobGuard() = default;
  void release();

  std::string session_id_;
  std::thread keepalive_;
  std::shared_ptr<StopSignal> stop_;
  std::function<void(const std::string&)> release_parked_pin_;
  std::unique_ptr<recording::KeyPin> pin_;
  // The job writes into the profile: a move waits for it, and it does not
  // start while one runs.
  std::unique_ptr<common::WriterGate::Pass> pass_;
  bool active_ = false;
};

// Registers the session and starts its status keep-alive. Fails with
// InvalidSessionId ("invalid session id: {}") for an id `validate_session_id`
// refuses, with AlreadyRunning when the session is registered already
// (nothing is started then), with ProfileMoving while the profile is being
// moved (the gate's text; nothing is started), and with ThreadStart when the
// keep-alive can't be started (the registration is rolled back).
[[nodiscard]] std::expected<FinalizeJobGuard, FinalizeJobError> spawn_finalize_job(
    FinalizeJobParams params);

// Whether a finalization of this session is registered.
bool is_finalize_running(const std::string& session_id);
// Waits at most `limit` for the session's registration to end; true when
// it is not registered (any more).
bool wait_finalize_released(const std::string& session_id, std::chrono::milliseconds limit);

// Held while a cascade runs that has no registration of its own (a resume
// after the labels), so it counts as running as well.
class FinalizeInFlight {
 public:
  FinalizeInFlight();
  ~FinalizeInFlight();
  FinalizeInFlight(const FinalizeInFlight&) = delete;
  FinalizeInFlight& operator=(const FinalizeInFlight&) = delete;
};

// Whether any finalization is registered or in flight: it writes into the
// profile's session folders.
bool any_finalize_running();

}  // namespace tamsu::app
