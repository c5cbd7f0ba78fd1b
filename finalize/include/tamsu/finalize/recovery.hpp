// Sessions whose finalization never ended (a crash, the out-of-memory
// killer, a power cut) are found and queued again:
//
//   ScanPorts ports = ...;                       // liveness, events, clock
//   std::vector<std::string> queue = scan_orphan_sessions(profile / "sessions", ports);
//   for (id : queue) finalize it in-app, one after the other;
//
// The scan first runs the launch reconcile: a folder whose recorder on this
// machine died mid-recording is closed from its chunk files (or removed
// when the recording never opened a chunk). Then every unfinalized session
// with audio on disk and no live heartbeat, between 60 s and 30 days old
// unless its recorder is known dead or its finalization was left at a
// running stage no keep-alive restamps any more, is counted in its
// `finalize.recovery.json` and queued; after three counted attempts it is
// given up with a sentence for the user.
//
// A heartbeat is live when it comes from this machine (its machine id) and
// its process still runs this program, or, from another machine or without
// a machine id, when it is younger than 900 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/records/finalize_status.hpp"

namespace tamsu::finalize {

inline constexpr std::int64_t kOrphanMinAgeSeconds = 60;
inline constexpr std::int64_t kOrphanMaxAgeSeconds = 2'592'000;
inline constexpr std::uint64_t kHeartbeatFreshSeconds = 900;

enum class ReconcileKind { Updated, Deleted };

struct ReconcileEntry {
  std::string session_id;
  ReconcileKind kind = ReconcileKind::Updated;
  bool operator==(const ReconcileEntry&) const = default;
};

struct ScanPorts {
  // Whether a process with this id runs this program.
  std::function<bool(std::uint32_t pid)> pid_runs_this_app;
  // The running recording's session id, if any.
  std::function<std::optional<std::string>()> active_session_id;
  // A recording is being started: its folder may look open and dead.
  std::function<bool()> start_in_progress;
  // "library:changed" with "updated", "deleted" or "finalized".
  std::function<void(std::string_view kind, const std::string& session_id)> library_changed;
  // Sessions whose finalization is registered right now: never counted.
  std::function<bool(const std::string& session_id)> finalize_running;
  // Available memory in bytes; none when unknown.
  std::function<std::optional<std::uint64_t>()> mem_available;
  // This machine's id (the heartbeat's fourth line); empty when unknown.
  std::string machine_id = recording::process_machine_id();
  std::uint32_t own_pid = 0;
  const common::Clock* clock = &common::real_clock();
};

// Fills the empty ports with the real ones where this layer has them
// (memory, own pid) and harmless ones elsewhere.
ScanPorts with_default_ports(ScanPorts ports);

bool heartbeat_is_live(const recording::Heartbeat& heartbeat, const ScanPorts& ports);

// Closes or removes the folders of recordings whose recorder on this
// machine is certainly dead; the changed sessions in visiting order.
std::vector<ReconcileEntry> launch_reconcile(const std::filesystem::path& sessions_dir,
                                             const ScanPorts& ports);

// What the reconcile does for one folder, for every other way an
// interrupted session is finished (a retry, a finalization asked for by
// hand): when its recorder on this machine is certainly gone (its heartbeat
// still there), open recording segments are closed from the chunk files,
// the session is marked interrupted and the heartbeat removed. True when it
// did.
bool close_interrupted_session(const std::filesystem::path& session_dir, const ScanPorts& ports);

// Gives back the attempt the scan counted for a recovery run that was
// stopped (the program closing), not failed: a session the user quits
// during three times is not given up. Nothing for a session gone, given
// up or never counted.
void return_recovery_attempt(const std::filesystem::path& session_dir);

// Whether a recovery queued for the session still has work to do: it is
// not finished and it does not wait at the label gate for its speakers'
// names. A run the user started may have done either while the recovery
// waited for its turn.
bool recovery_still_needed(const std::filesystem::path& session_dir);

// The reconcile, then the scan. Emits the reconcile's changes and the
// give-ups through `library_changed`; returns the ids to finalize in-app,
// in listing order. A session whose recorder is known dead (closed by this
// reconcile, or a heartbeat of this machine naming no live process) is
// queued whatever its age, and so is one marked interrupted or whose
// finalization status shows a running stage last stamped 900 s or more ago
// (a run cut short by a quit or a kill; a live run restamps it every 30 s,
// on whichever machine it runs); others between 60 s and 30 days old. A session
// whose attempt cannot be recorded is not queued: an attempt that is not
// counted could crash the process forever. With `recheck_at`, it is set to
// the earliest Unix second at which a session left alone only because it
// is younger than 60 s comes of age (none when there is no such session):
// a finalization killed soon after its recording began is taken up then,
// by a scan the caller runs again, not at the start after this one. A
// listing of the sessions folder that fails, in the reconcile or in the
// scan, part way or at once, is logged as a warning; the sessions it listed
// are closed and queued all the same, the others wait for the next scan.
std::vector<std::string> scan_orphan_sessions(const std::filesystem::path& sessions_dir,
                                              const ScanPorts& ports,
                                              std::optional<std::int64_t>* recheck_at = nullptr);

}  // namespace tamsu::finalize
