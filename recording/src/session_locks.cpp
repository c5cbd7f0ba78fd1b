#include "tamsu/recording/session_locks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using common::LockRank;
using common::RankedMutex;

// One mutex per folder. Entries stay for the life of the process: a few
// bytes per session touched, and no lifetime races between lockers.
std::string folder_key(const fs::path& session_dir) {
  fs::path normal = fs::absolute(session_dir).lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal.string();
}

// The folder itself, never what a link in its place points at.
bool is_real_folder(const fs::path& path) {
  struct stat folder {};
  return ::lstat(path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

class ManifestLocks {
 public:
  RankedMutex& mutex_for(const fs::path& session_dir) {
    return mutex_for_key(folder_key(session_dir));
  }
  RankedMutex& mutex_for_key(const std::string& key) {
    std::lock_guard guard(table_mutex_);
    auto& slot = table_[key];
    if (!slot) slot = std::make_unique<RankedMutex>(LockRank::SessionManifest);
    return *slot;
  }

 private:
  std::mutex table_mutex_;
  std::map<std::string, std::unique_ptr<RankedMutex>> table_;
};

ManifestLocks& manifest_locks() {
  // Process-wide: a manifest's lock must be the same for every writer of it.
  static ManifestLocks* locks = new ManifestLocks();  // outlives exit-time writers
  return *locks;
}

// A leaf: held only to count.
struct WorkMarks {
  std::mutex mutex;
  std::map<std::string, int> counts;
};

WorkMarks& work_marks() {
  static WorkMarks* marks = new WorkMarks();  // outlives exit-time passes
  return *marks;
}

}  // namespace

SessionWorkMark::SessionWorkMark(const fs::path& session_dir) : key_(folder_key(session_dir)) {
  WorkMarks& marks = work_marks();
  std::lock_guard guard(marks.mutex);
  ++marks.counts[key_];
}

SessionWorkMark::SessionWorkMark(const fs::path& session_dir, std::try_to_lock_t)
    : key_(folder_key(session_dir)) {
  WorkMarks& marks = work_marks();
  std::lock_guard guard(marks.mutex);
  held_ = marks.counts.try_emplace(key_, 1).second;
}

SessionWorkMark::~SessionWorkMark() {
  if (!held_) return;
  WorkMarks& marks = work_marks();
  std::lock_guard guard(marks.mutex);
  if (--marks.counts[key_] <= 0) marks.counts.erase(key_);
}

bool session_has_work(const fs::path& session_dir) {
  WorkMarks& marks = work_marks();
  const std::string key = folder_key(session_dir);
  std::lock_guard guard(marks.mutex);
  return marks.counts.contains(key);
}

SessionLock lock_session_lifecycle() {
  static constinit RankedMutex lifecycle{LockRank::SessionLifecycle};
  return SessionLock(lifecycle);
}

RankedMutex& session_mutation_lock() {
  static constinit RankedMutex mutation{LockRank::SessionMutation};
  return mutation;
}

SessionLock lock_manifest(const fs::path& session_dir) {
  return SessionLock(manifest_locks().mutex_for(session_dir));
}

SessionLock lock_session_records() {
  // Process-wide: it guards meta.json and speakers.json for every writer.
  static constinit RankedMutex records{LockRank::SessionRecords};
  return SessionLock(records);
}

SessionRecordLocks lock_session_records_of(const fs::path& session_dir) {
  SessionRecordLocks locks;
  locks.manifest = lock_manifest(session_dir);
  locks.records = lock_session_records();
  return locks;
}

SessionRecordLocksOfAll lock_session_records_of_all(std::span<const fs::path> session_dirs) {
  std::vector<std::string> keys;
  for (const fs::path& session_dir : session_dirs) keys.push_back(folder_key(session_dir));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  SessionRecordLocksOfAll locks;
  for (const std::string& key : keys)
    locks.manifests.emplace_back(manifest_locks().mutex_for_key(key));
  locks.records = lock_session_records();
  return locks;
}

bool session_folder_is_live(const fs::path& session_dir) {
  if (!is_real_folder(session_dir)) return false;
  struct stat manifest {};
  const fs::path manifest_path = session_dir / "manifest.json";
  return ::lstat(manifest_path.c_str(), &manifest) == 0 && S_ISREG(manifest.st_mode);
}

bool session_folder_deleted(const fs::path& session_dir) {
  // A deletion holds the lock from its first step to its last.
  const SessionLock settled = lock_session_lifecycle();
  return !is_real_folder(session_dir);
}

std::expected<SessionLock, RecordingError> lock_live_session(const fs::path& session_dir) {
  SessionLock lifecycle = lock_session_lifecycle();
  if (!session_folder_is_live(session_dir))
    return std::unexpected(RecordingError::session_dir_not_found(session_dir));
  return lifecycle;
}

}  // namespace tamsu::recording
