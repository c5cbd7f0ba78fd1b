// The long migration passes that run on threads of their own: at most one
// thread per (marker file, migration id), named, at background priority,
// owned here and never detached. A job that succeeds is recorded in the
// marker file by its thread.
//
//   MigrationThreads threads;
//   threads.start({.id = id, .marker = marker, .thread_name = "mig-chunks"}, job);
//   ...
//   threads.stop_all(std::chrono::seconds(3));   // at exit
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/migrations/outcome.hpp"

namespace tamsu::migrations {

// One pass: how many sessions or records it handled, or why it failed. It
// looks at the stop token between sessions and files and returns early
// when it is set; a stopped pass is not recorded.
using MigrationJob =
    std::function<std::expected<std::uint64_t, MigrationError>(const std::stop_token& stop)>;

struct ThreadRequest {
  std::string id;
  std::filesystem::path marker;
  // At most 15 bytes (the system's limit).
  std::string thread_name;
  // True: a request while the thread runs is queued (replacing one queued
  // before) and runs after it; false: it is dropped.
  bool replace_pending = false;
};

class MigrationThreads {
 public:
  struct Options {
    // Stamps the marker file's kept-aside copies.
    const common::Clock* clock = &common::real_clock();
    // For tests: refuses the thread as the system would.
    std::function<bool()> refuse_thread;
  };

  MigrationThreads() : MigrationThreads(Options{}) {}
  explicit MigrationThreads(Options options);
  // Stops every pass and waits for them (stop_all with its bound).
  ~MigrationThreads();
  MigrationThreads(const MigrationThreads&) = delete;
  MigrationThreads& operator=(const MigrationThreads&) = delete;

  // Nothing after stop_all, and nothing for a pass the marker file already
  // records (unless it queues: the seal runs whatever the record says).
  void start(ThreadRequest request, MigrationJob job);
  // Until no thread runs for the marker and one of the ids, or the stop
  // token is set.
  void wait_for(const std::filesystem::path& marker, const std::vector<std::string>& ids);
  bool running(const std::filesystem::path& marker, std::string_view id) const;
  std::stop_token stop_token() const { return shared_->stop.get_token(); }

  // Sets the stop token, waits up to `bound` for the threads to end, joins
  // those that did and hands the others to the late joiner.
  void stop_all(std::chrono::milliseconds bound);

 private:
  using Key = std::pair<std::filesystem::path, std::string>;
  struct Entry {
    std::optional<MigrationJob> queued;
  };
  // What a thread touches: shared with it, so a thread handed to the late
  // joiner at exit never reaches into a registry that is gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Key, Entry> entries;
    std::stop_source stop;
    const common::Clock* clock = nullptr;
  };
  struct Owned {
    std::thread thread;
    // Set by the thread, under the shared lock, as its last act.
    std::shared_ptr<bool> ended;
  };

  static void thread_main(std::shared_ptr<Shared> shared, ThreadRequest request, MigrationJob job,
                          std::shared_ptr<bool> ended);
  static void run_one(Shared& shared, const ThreadRequest& request, const MigrationJob& job);
  void reap_ended_locked(std::vector<std::thread>& out);

  Options options_;
  std::shared_ptr<Shared> shared_;
  // Under shared_->mutex.
  std::list<Owned> owned_;
  bool stopping_ = false;
};

}  // namespace tamsu::migrations
