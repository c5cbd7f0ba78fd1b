/*
 * Makes file steps fail, stall or slow down on demand, so tests can see how the code above them
 * copes. The outer classes share one shape: the constructor builds a private injector and installs
 * it, and from then on its before() is asked about a step and a path. An error as the answer fails
 * the step, nullopt lets it go on. Tests set and read the injector through the outer object while
 * other threads may be inside before(), so state that changes after construction sits behind the
 * injector's mutex or is atomic.
 */
#include "tamsu/syncsafe/write_faults.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_hook.hpp"

namespace tamsu::syncsafe::testing {

// Counts the writes and renames under one root with a single counter, and keeps beside it the
// lists of what is not yet flushed. The position fail_at is counted from 1, because steps_ is
// raised before it is compared.
class WriteFaults::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path under, std::size_t fail_at, Stop stop)
      : under_(std::move(under)), fail_at_(fail_at), stop_(stop) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    // Only the steps of a change a crash could cut between.
    if (step == detail::FileStep::Append || step == detail::FileStep::Read ||
        step == detail::FileStep::FolderRemoval || step == detail::FileStep::Sync)
      return std::nullopt;
    const std::string& root = under_.native();
    const std::string& text = path.native();
    if (text.compare(0, root.size(), root) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // A folder flush is recorded but is no step: it returns before the counter and is never
    // failed. It clears just the renames made directly in that folder, so after renames onto d/a
    // and d/sub/b a flush of d leaves d/sub/b listed.
    if (step == detail::FileStep::FolderSync) {
      flushed_.push_back(path);
      std::erase_if(unflushed_renames_, [&](const std::filesystem::path& renamed) {
        return renamed.parent_path() == path;
      });
      return std::nullopt;
    }
    ++steps_;
    // Both lists are filled before the step is judged, so they also hold the paths of steps that
    // are then failed.
    if (step == detail::FileStep::Rename) unflushed_renames_.push_back(path);
    if (step == detail::FileStep::UnsyncedWrite) unsynced_.push_back(path);
    // With fail_at 3, steps 1 and 2 return here, step 3 sets failed_, and steps 4 and later fail
    // as well but leave failed_ at the path of step 3.
    if (steps_ < fail_at_) return std::nullopt;
    if (steps_ == fail_at_) failed_ = path;
    // SIGKILL cannot be caught, so no destructor runs and the return below is reached only with
    // Stop::Fail.
    if (stop_ == Stop::Kill) ::raise(SIGKILL);
    // Not one of the transient kinds, so no retry hides it.
    return IoError::with_message(IoErrorKind::Other, "injected write fault", path);
  }

  mutable std::mutex mutex_;
  std::filesystem::path under_;
  std::size_t fail_at_;
  Stop stop_;
  std::size_t steps_ = 0;
  // Empty until step fail_at_ comes; fired() is read from this, not from the counter.
  std::optional<std::filesystem::path> failed_;
  std::vector<std::filesystem::path> unsynced_;
  std::vector<std::filesystem::path> unflushed_renames_;
  std::vector<std::filesystem::path> flushed_;
};

WriteFaults::WriteFaults(std::filesystem::path under, std::size_t fail_at, Stop stop)
    : injector_(std::make_unique<Injector>(std::move(under), fail_at, stop)) {
  // The hook gets a plain pointer; ownership stays with injector_.
  detail::install_fault_injector(injector_.get());
}

// Members are destroyed after the destructor's body, so the injector is still alive while it is
// being uninstalled. The other destructors rely on the same order.
WriteFaults::~WriteFaults() { detail::install_fault_injector(nullptr); }

bool WriteFaults::fired() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_.has_value();
}

std::size_t WriteFaults::steps() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->steps_;
}

std::optional<std::filesystem::path> WriteFaults::failed_path() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_;
}

// Returns a copy made under the lock, so the caller can walk it while further steps add to the
// list.
std::vector<std::filesystem::path> WriteFaults::unsynced_writes() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->unsynced_;
}

std::vector<std::filesystem::path> WriteFaults::unflushed_renames() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->unflushed_renames_;
}

std::vector<std::filesystem::path> WriteFaults::flushed_folders() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->flushed_;
}

namespace {

bool is_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string& prefix = root.native();
  return path.native().compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Each matching write passes the same stations in order: filters, count, stall, failure. A write
// can therefore be held first and failed afterwards.
class AppendFaults::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path under, std::vector<std::string> names)
      : under_(std::move(under)), names_(std::move(names)) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    if (step == detail::FileStep::FolderSync || step == detail::FileStep::Read ||
        step == detail::FileStep::FolderRemoval || step == detail::FileStep::Sync ||
        !is_under(under_, path))
      return std::nullopt;
    std::unique_lock lock(mutex_);
    const bool append = step == detail::FileStep::Append;
    // Comes before the count, so writes_seen() leaves out whole-file steps while they are not
    // being held.
    if (!append && !whole_files_) return std::nullopt;
    const std::string name = path.filename().string();
    // An atomic write goes through "<name>.tmp.<pid>.<n>" first.
    if (!names_.empty() && std::none_of(names_.begin(), names_.end(), [&](const std::string& n) {
          return name == n || (!append && name.starts_with(n + ".tmp."));
        })) {
      return std::nullopt;
    }
    ++seen_;
    // The wait gives up the mutex, so release(), fail_with() and other writers can get in
    // meanwhile. The deadline is fixed by stall_for(), not by the write: with a limit of 200 ms, a
    // write that comes after 150 ms waits at most about 50 ms more, and one after 300 ms does not
    // wait.
    if (stalled_) {
      ++stalled_writes_;
      changed_.notify_all();
      changed_.wait_until(lock, stall_until_, [&] { return !stalled_; });
      --stalled_writes_;
    }
    // Looked at after the stall, so a failure set while a write was held applies to that write
    // too.
    if (!failure_) return std::nullopt;
    ++failed_;
    return *failure_;
  }

  std::mutex mutex_;
  // Used in both directions: writers tell the test that they are held, and release() tells writers
  // to go on. Hence notify_all, as one wake-up could reach the wrong kind of waiter.
  std::condition_variable changed_;
  std::filesystem::path under_;
  std::vector<std::string> names_;
  std::optional<IoError> failure_;
  bool stalled_ = false;
  bool whole_files_ = false;
  std::chrono::steady_clock::time_point stall_until_;
  std::size_t seen_ = 0;
  std::size_t failed_ = 0;
  // Writes held at this moment, not a total; it falls again as each one goes on.
  std::size_t stalled_writes_ = 0;
};

AppendFaults::AppendFaults(std::filesystem::path under, std::vector<std::string> names)
    : injector_(std::make_unique<Injector>(std::move(under), std::move(names))) {
  detail::install_fault_injector(injector_.get());
}

// Held writes are woken first, so they do not wait out the rest of the stall.
AppendFaults::~AppendFaults() {
  release();
  detail::install_fault_injector(nullptr);
}

void AppendFaults::fail_with(std::optional<IoError> error) {
  std::lock_guard lock(injector_->mutex_);
  injector_->failure_ = std::move(error);
}

void AppendFaults::stall_for(std::chrono::milliseconds limit) {
  std::lock_guard lock(injector_->mutex_);
  injector_->stalled_ = true;
  injector_->stall_until_ = std::chrono::steady_clock::now() + limit;
}

void AppendFaults::release() {
  {
    // The flag changes under the mutex, so a writer cannot miss the wake-up between testing the
    // flag and going to sleep. The lock ends before the notify, so a woken writer need not wait
    // for it.
    std::lock_guard lock(injector_->mutex_);
    injector_->stalled_ = false;
  }
  injector_->changed_.notify_all();
}

void AppendFaults::hold_whole_files(bool on) {
  std::lock_guard lock(injector_->mutex_);
  injector_->whole_files_ = on;
}

bool AppendFaults::wait_for_stalled_write(std::chrono::milliseconds limit) {
  std::unique_lock lock(injector_->mutex_);
  // Returns true at once if a write is already held, and false if none is when the limit passes.
  return injector_->changed_.wait_for(lock, limit, [&] { return injector_->stalled_writes_ > 0; });
}

std::size_t AppendFaults::writes_seen() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->seen_;
}

std::size_t AppendFaults::writes_failed() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_;
}

class SlowSyncs::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path under, std::chrono::milliseconds delay)
      : under_(std::move(under)), delay_(delay) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    if (step != detail::FileStep::Sync || !is_under(under_, path)) return std::nullopt;
    // Counted before the sleep, so syncs() includes a flush still being delayed. No lock is held,
    // so flushes on several threads are delayed side by side.
    syncs_.fetch_add(1);
    std::this_thread::sleep_for(delay_);
    return std::nullopt;
  }

  std::filesystem::path under_;
  std::chrono::milliseconds delay_;
  std::atomic<std::size_t> syncs_{0};
};

SlowSyncs::SlowSyncs(std::filesystem::path under, std::chrono::milliseconds delay)
    : injector_(std::make_unique<Injector>(std::move(under), delay)) {
  detail::install_fault_injector(injector_.get());
}

SlowSyncs::~SlowSyncs() { detail::install_fault_injector(nullptr); }

std::size_t SlowSyncs::syncs() const { return injector_->syncs_.load(); }

// Works in two stages: a rename of a listed name marks its folder, and later flushes of a marked
// folder fail. The renames themselves always go through.
class FlushFaults::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path under, std::vector<std::string> names, std::size_t times)
      : under_(std::move(under)), names_(std::move(names)), times_(times) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    if (step != detail::FileStep::Rename && step != detail::FileStep::FolderSync)
      return std::nullopt;
    std::lock_guard lock(mutex_);
    if (step == detail::FileStep::Rename) {
      // By whole components: "tamsu-1" does not hold "tamsu-17".
      const bool inside =
          std::mismatch(under_.begin(), under_.end(), path.begin(), path.end()).first ==
          under_.end();
      const std::string name = path.filename().string();
      if (inside && std::find(names_.begin(), names_.end(), name) != names_.end() &&
          std::find(folders_.begin(), folders_.end(), path.parent_path()) == folders_.end())
        folders_.push_back(path.parent_path());
      return std::nullopt;
    }
    // The limit is shared by all marked folders: with times 1 and two of them, only the first
    // flush fails. The default of -1 becomes the largest size_t, in effect no limit.
    if (failed_ >= times_ || std::find(folders_.begin(), folders_.end(), path) == folders_.end())
      return std::nullopt;
    ++failed_;
    // Not one of the transient kinds, so no retry hides it.
    return IoError::with_message(IoErrorKind::Other, "injected flush fault", path);
  }

  mutable std::mutex mutex_;
  std::filesystem::path under_;
  std::vector<std::string> names_;
  std::size_t times_;
  // Folders are added once and never taken out, so a folder stays marked until times_ is used up.
  std::vector<std::filesystem::path> folders_;
  std::size_t failed_ = 0;
};

FlushFaults::FlushFaults(std::filesystem::path under, std::vector<std::string> names,
                         std::size_t times)
    : injector_(std::make_unique<Injector>(std::move(under), std::move(names), times)) {
  detail::install_fault_injector(injector_.get());
}

FlushFaults::~FlushFaults() { detail::install_fault_injector(nullptr); }

std::size_t FlushFaults::flushes_failed() const {
  std::lock_guard lock(injector_->mutex_);
  return injector_->failed_;
}

class ReadFaults::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path path, int error_number)
      : path_(std::move(path)), error_number_(error_number) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    // Paths are compared as written, without asking the file system, so the test must spell the
    // path as the reader does.
    if (step != detail::FileStep::Read || path != path_) return std::nullopt;
    // Relaxed order is enough: the counter guards no other data.
    reads_.fetch_add(1, std::memory_order_relaxed);
    return IoError::from_errno(error_number_, path);
  }

  std::filesystem::path path_;
  int error_number_;
  std::atomic<std::size_t> reads_{0};
};

ReadFaults::ReadFaults(std::filesystem::path path, int error_number)
    : injector_(std::make_unique<Injector>(std::move(path), error_number)) {
  detail::install_fault_injector(injector_.get());
}

ReadFaults::~ReadFaults() { detail::install_fault_injector(nullptr); }

std::size_t ReadFaults::reads_failed() const {
  return injector_->reads_.load(std::memory_order_relaxed);
}

class LateEntry::Injector : public detail::FaultInjector {
 public:
  Injector(std::filesystem::path folder, std::function<void()> create, detail::FileStep step,
           std::size_t nth)
      : folder_(std::move(folder)), create_(std::move(create)), step_(step), nth_(nth) {}

  std::optional<IoError> before(detail::FileStep step, const std::filesystem::path& path) override {
    if (step != step_ || path != folder_) return std::nullopt;
    // fetch_add gives the old value, so with nth 3 the third match yields 2 + 1 and passes;
    // earlier and later ones do not.
    if (seen_.fetch_add(1) + 1 != nth_) return std::nullopt;
    // Once, and with no lock held: the writer's own steps come back here.
    if (fired_.exchange(true)) return std::nullopt;
    // Runs on the thread that is taking the step, which then goes on and meets whatever was
    // created.
    create_();
    return std::nullopt;
  }

  std::filesystem::path folder_;
  std::function<void()> create_;
  detail::FileStep step_;
  std::size_t nth_;
  std::atomic<std::size_t> seen_{0};
  // Set before create_ is called, so it can read true while create_ is still running.
  std::atomic<bool> fired_{false};
};

// Any value of At not named in the chain falls through to FolderRemoval, so a new one needs its
// own branch here.
LateEntry::LateEntry(std::filesystem::path folder, std::function<void()> create, At at,
                     std::size_t nth)
    : injector_(std::make_unique<Injector>(std::move(folder), std::move(create),
                                           at == At::FileRead     ? detail::FileStep::Read
                                           : at == At::RenameOnto ? detail::FileStep::Rename
                                                                  : detail::FileStep::FolderRemoval,
                                           nth)) {
  detail::install_fault_injector(injector_.get());
}

LateEntry::~LateEntry() { detail::install_fault_injector(nullptr); }

bool LateEntry::fired() const { return injector_->fired_.load(); }

}  // namespace tamsu::syncsafe::testing
