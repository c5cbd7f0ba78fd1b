#include "tamsu/finalize/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/providers-local/transducer_batch.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::finalize {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "commands/finalize";
constexpr std::uint64_t kBytesPerMib = 1'048'576;

std::int64_t now_unix(const common::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// Session folders in listing order; hidden entries and plain files are no
// sessions. A listing that fails, at once or part way, gives the folders
// read until then, which are recovered all the same, and is logged: the
// sessions it did not reach wait for the next scan. A missing folder is a
// profile without sessions.
std::vector<fs::path> list_session_folders(const fs::path& sessions_dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code status_ec;
    if (!fs::is_directory(it->symlink_status(status_ec))) continue;
    folders.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    TAMSU_WARN(kLogTarget, "orphan recovery: listing {} failed after {} session(s): {}",
               sessions_dir.string(), folders.size(), ec.message());
  return folders;
}

std::optional<records::SessionManifest> read_folder_manifest(const fs::path& folder) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::nullopt;
  return std::move(handle->manifest);
}

bool has_open_segment(const records::SessionManifest& manifest) {
  return std::any_of(manifest.recording_segments.begin(), manifest.recording_segments.end(),
                     [](const records::RecordingSegment& s) { return !s.stopped_at_unix_seconds; });
}

bool has_chunk_audio(const fs::path& folder, const records::SessionManifest& manifest) {
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    for (const std::string* relative : {&chunk.mic_wav_relative, &chunk.system_wav_relative}) {
      if (relative->empty()) continue;
      auto path = records::join_relative_path(folder, *relative);
      if (path && syncsafe::is_regular(*path)) return true;
    }
  }
  return false;
}

// The recorder ran on this machine and is gone: the only case in which the
// reconcile may touch a folder.
bool recorder_died_here(const recording::Heartbeat& heartbeat, const ScanPorts& ports) {
  if (ports.machine_id.empty()) return false;
  if (heartbeat.machine_id.value_or("") != ports.machine_id) return false;
  if (heartbeat.pid == ports.own_pid) return false;
  return !ports.pid_runs_this_app(heartbeat.pid);
}

// A recording segment may be closed only when its recorder is certainly
// gone: not starting, not this process's running recording, and its
// heartbeat from this machine naming no live process. The heartbeat, when
// so.
std::optional<recording::Heartbeat> dead_recorder_of(const fs::path& folder,
                                                     const records::SessionManifest& manifest,
                                                     const ScanPorts& ports) {
  if (ports.start_in_progress()) return std::nullopt;
  if (ports.active_session_id() == manifest.session_id) return std::nullopt;
  auto heartbeat = recording::read_heartbeat(folder / "heartbeat");
  if (!heartbeat || !recorder_died_here(*heartbeat, ports)) return std::nullopt;
  return *heartbeat;
}

// The open segments closed from the chunk files, the session marked
// interrupted, the heartbeat removed. The caller holds the lifecycle lock.
bool close_dead_recording(const fs::path& folder, const std::string& id,
                          const recording::Heartbeat& heartbeat) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) {
    TAMSU_WARN(kLogTarget, "launch reconcile: closing {}: {}", id, handle.error());
    return false;
  }
  auto repaired =
      recording::repair_manifest_from_wavs(*handle, static_cast<std::int64_t>(heartbeat.ts));
  if (!repaired) {
    TAMSU_WARN(kLogTarget, "launch reconcile: closing {}: {}", id, repaired.error());
    return false;
  }
  (void)syncsafe::remove_file_retrying(folder / "heartbeat");
  TAMSU_INFO(kLogTarget, "launch reconcile: closed the open segment of {}", id);
  return true;
}

std::string_view kind_text(ReconcileKind kind) {
  return kind == ReconcileKind::Deleted ? "deleted" : "updated";
}

// The label gate waits for the user, across restarts too.
bool awaits_labels(const fs::path& folder) {
  auto status = records::read_finalize_status(folder);
  return status && *status && (*status)->stage == "awaiting-labels";
}

// A finalization whose status still shows a running stage that no
// keep-alive has restamped for as long as a heartbeat stays fresh: its run
// ended without a word (a quit, a kill). A run going on in any process,
// here or on another machine sharing the profile, restamps it every 30 s.
bool finalization_left_running(const fs::path& folder, std::int64_t now) {
  auto status = records::read_finalize_status(folder);
  if (!status || !*status || records::is_settled_finalize_stage((*status)->stage)) return false;
  const std::int64_t stamped = (*status)->updated_at_unix;
  return stamped <= now && now - stamped >= static_cast<std::int64_t>(kHeartbeatFreshSeconds);
}

void mark_interrupted(const fs::path& folder) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return;
  auto live = recording::lock_live_session(folder);
  if (!live) return;
  (void)recording::update_session_manifest(
      *handle, [](records::SessionManifest& manifest) { manifest.interrupted = true; });
}

}  // namespace

ScanPorts with_default_ports(ScanPorts ports) {
  if (!ports.pid_runs_this_app) ports.pid_runs_this_app = [](std::uint32_t) { return false; };
  if (!ports.active_session_id) ports.active_session_id = [] { return std::nullopt; };
  if (!ports.start_in_progress) ports.start_in_progress = [] { return false; };
  if (!ports.library_changed) ports.library_changed = [](std::string_view, const std::string&) {};
  if (!ports.finalize_running) ports.finalize_running = [](const std::string&) { return false; };
  if (!ports.mem_available)
    ports.mem_available = [] { return providers_local::read_mem_available(); };
  if (ports.own_pid == 0) ports.own_pid = static_cast<std::uint32_t>(::getpid());
  return ports;
}

bool heartbeat_is_live(const recording::Heartbeat& heartbeat, const ScanPorts& ports) {
  if (!ports.machine_id.empty() && heartbeat.machine_id.value_or("") == ports.machine_id) {
    return heartbeat.pid == ports.own_pid || ports.pid_runs_this_app(heartbeat.pid);
  }
  const auto since_epoch = ports.clock->wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return true;
  const std::int64_t now = now_unix(*ports.clock);
  const std::uint64_t age = now > static_cast<std::int64_t>(heartbeat.ts)
                                ? static_cast<std::uint64_t>(now) - heartbeat.ts
                                : 0;
  return age < kHeartbeatFreshSeconds;
}

std::vector<ReconcileEntry> launch_reconcile(const fs::path& sessions_dir,
                                             const ScanPorts& ports_in) {
  const ScanPorts ports = with_default_ports(ports_in);
  std::vector<ReconcileEntry> changed;
  for (const fs::path& folder : list_session_folders(sessions_dir)) {
    auto manifest = read_folder_manifest(folder);
    if (!manifest || !has_open_segment(*manifest)) continue;
    auto heartbeat = dead_recorder_of(folder, *manifest, ports);
    if (!heartbeat) continue;
    const std::string& id = manifest->session_id;
    // Removing or closing a folder is a change of its life: never beside a
    // deletion or an import of it.
    auto live = recording::lock_live_session(folder);
    if (!live) continue;

    if (!manifest->finalized_at_unix_seconds && manifest->chunks.empty() &&
        recording::folder_holds_no_recording(folder)) {
      auto removed = syncsafe::remove_dir_all_retrying(folder);
      if (removed) {
        TAMSU_INFO(kLogTarget, "launch reconcile: removed {} (its start never opened a chunk)", id);
        changed.push_back({id, ReconcileKind::Deleted});
        continue;
      }
      TAMSU_WARN(kLogTarget, "launch reconcile: removing {}: {}", id, removed.error().display());
    }
    if (close_dead_recording(folder, id, *heartbeat))
      changed.push_back({id, ReconcileKind::Updated});
  }
  return changed;
}

bool close_interrupted_session(const fs::path& session_dir, const ScanPorts& ports_in) {
  const ScanPorts ports = with_default_ports(ports_in);
  auto manifest = read_folder_manifest(session_dir);
  if (!manifest) return false;
  auto heartbeat = dead_recorder_of(session_dir, *manifest, ports);
  if (!heartbeat) return false;
  auto live = recording::lock_live_session(session_dir);
  if (!live) return false;
  if (has_open_segment(*manifest))
    return close_dead_recording(session_dir, manifest->session_id, *heartbeat);
  // Closed, but its recorder died before it could say so.
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) return false;
  (void)recording::update_session_manifest(
      *handle, [](records::SessionManifest& changed) { changed.interrupted = true; });
  (void)syncsafe::remove_file_retrying(session_dir / "heartbeat");
  return true;
}

void return_recovery_attempt(const fs::path& session_dir) {
  auto live = recording::lock_live_session(session_dir);
  if (!live) return;
  records::FinalizeRecovery record = records::read_finalize_recovery(session_dir);
  if (record.failed || record.attempts == 0) return;
  --record.attempts;
  (void)records::write_finalize_recovery(session_dir, record);
}

bool recovery_still_needed(const fs::path& session_dir) {
  if (awaits_labels(session_dir)) return false;
  auto manifest = read_folder_manifest(session_dir);
  return !manifest || !manifest->finalized_at_unix_seconds;
}

std::vector<std::string> scan_orphan_sessions(const fs::path& sessions_dir,
                                              const ScanPorts& ports_in,
                                              std::optional<std::int64_t>* recheck_at) {
  const ScanPorts ports = with_default_ports(ports_in);
  if (recheck_at) recheck_at->reset();
  std::set<std::string> closed_now;
  for (const ReconcileEntry& entry : launch_reconcile(sessions_dir, ports)) {
    ports.library_changed(kind_text(entry.kind), entry.session_id);
    if (entry.kind == ReconcileKind::Updated) closed_now.insert(entry.session_id);
  }

  std::vector<std::string> queue;
  const std::int64_t now = now_unix(*ports.clock);
  for (const fs::path& folder : list_session_folders(sessions_dir)) {
    auto manifest = read_folder_manifest(folder);
    if (!manifest || manifest->finalized_at_unix_seconds) continue;
    const std::string& id = manifest->session_id;
    // A session whose recorder is known dead is an orphan at once, however
    // young or old, and so is one marked interrupted (a recovery cut short
    // by a quit leaves no heartbeat to tell) or one whose finalization was
    // left at a running stage (one started by hand, on a session of any
    // age): its age only guards sessions whose state is unknown. A
    // recording carried on in such a folder has a live heartbeat, checked
    // below.
    const bool recorder_dead = closed_now.contains(id) || manifest->interrupted ||
                               dead_recorder_of(folder, *manifest, ports) ||
                               finalization_left_running(folder, now);
    const std::int64_t age = now - manifest->created_at_unix_seconds;
    // Too young to tell from a recording being set up: looked at again once
    // of age, when it passes the tests below now.
    const bool young = !recorder_dead && age >= 0 && age < kOrphanMinAgeSeconds;
    if (!recorder_dead && !young && (age < kOrphanMinAgeSeconds || age > kOrphanMaxAgeSeconds))
      continue;
    if (!has_chunk_audio(folder, *manifest)) continue;
    // A running finalization is no orphan, and its attempt is not one.
    if (ports.finalize_running(id)) continue;
    if (auto heartbeat = recording::read_heartbeat(folder / "heartbeat");
        heartbeat && heartbeat_is_live(*heartbeat, ports)) {
      const std::int64_t age_of_beat = now > static_cast<std::int64_t>(heartbeat->ts)
                                           ? now - static_cast<std::int64_t>(heartbeat->ts)
                                           : 0;
      // A young session recording is what the age leaves alone anyway.
      if (!young)
        TAMSU_INFO(
            kLogTarget,
            "orphan recovery: {} heartbeat is {}s old \xE2\x80\x94 likely recording (possibly on "
            "another machine); skipping",
            id, age_of_beat);
      continue;
    }
    if (awaits_labels(folder)) continue;

    const records::FinalizeRecovery current = records::read_finalize_recovery(folder);
    if (current.failed) continue;
    if (young) {
      const std::int64_t of_age = manifest->created_at_unix_seconds + kOrphanMinAgeSeconds;
      if (recheck_at && (!*recheck_at || of_age < **recheck_at)) *recheck_at = of_age;
      continue;
    }
    std::optional<std::uint64_t> available_mib;
    if (current.attempts >= records::kFinalizeRecoveryAttempts) {
      if (auto bytes = ports.mem_available()) available_mib = *bytes / kBytesPerMib;
    }
    const records::RecoveryStep step = records::next_finalize_recovery(current, available_mib, now);
    if (!step.restart) {
      TAMSU_WARN(kLogTarget, "orphan recovery: giving up on {} after {} attempts ({})", id,
                 step.record.attempts, step.record.reason.value_or(""));
      {
        auto live = recording::lock_live_session(folder);
        if (!live) continue;
        (void)records::write_finalize_recovery(folder, step.record);
      }
      ports.library_changed("finalized", id);
      continue;
    }
    {
      auto live = recording::lock_live_session(folder);
      if (!live || !records::write_finalize_recovery(folder, step.record)) continue;
    }
    if (!manifest->interrupted) mark_interrupted(folder);
    queue.push_back(id);
  }
  if (!queue.empty())
    TAMSU_INFO(kLogTarget, "orphan recovery: {} session(s) to finalize in-app", queue.size());
  return queue;
}

}  // namespace tamsu::finalize
