// The one thread ("sync-import", at background priority) that brings ready
// phone sessions into the library: a phone's hello or upload hands it the
// sessions found ready and whether the phone staged profile records, and
// returns at once; work handed over while it runs is queued, each session
// once. Per session it checks readiness and tombstones again, imports,
// finishes and reports through the sync events; a session that can never be
// imported is refused, one that lacks files, or meets a profile move or the
// user's edit of its library session, stays staged for the next hello.
// The inbox, the import and the finishing are ports.
//
//   ImportWorker worker(std::move(ports), events);
//   worker.offer(device_id, identity);          // from the request task
//   worker.stop(std::chrono::seconds(5));       // at exit
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tamsu/common/writer_gate.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/records/sync_identity.hpp"

namespace tamsu::phone_sync {

// Entombed: the session was deleted, on the phone or in the library here,
// before or while it was imported; its tombstone says so, and nothing of it
// is written.
// Moving: nothing failed; the profile is being moved and takes no writer
// now, so the session stays staged for the next hello.
// Editing: nothing failed; the user changed the library's copy of the
// session (a cut) while the import read the phone's audio, so the session
// stays staged for the next hello, whose import is fitted to the edit.
enum class ImportFailure : std::uint8_t {
  Entombed,
  Missing,
  Io,
  Sealed,
  Unsupported,
  Undecodable,
  Moving,
  Editing
};
// The variant's name, which is also its display text.
std::string_view import_failure_name(ImportFailure failure);

struct ImportPorts {
  // Every staged session of every phone, in the inbox's order.
  std::function<std::vector<StagedSession>()> list_staged;
  std::function<bool(const StagedSession&)> ready;
  std::function<bool(std::string_view device_id)> has_profile_records;
  // True when merging the phone's profile records changed something.
  std::function<bool(std::string_view device_id)> merge_profile;
  std::function<bool(const StagedSession&)> is_tombstoned;
  // Whether that tombstone is this desktop's own (the session deleted in
  // its library) rather than the phone's; none: the phone's.
  std::function<bool(const StagedSession&)> deleted_here;
  // The library session it became, or why not.
  std::function<std::expected<std::string, ImportFailure>(const StagedSession&)> import_session;
  std::function<void(const StagedSession&, std::string_view library_session)> remove_imported;
  // Held from a session's import to the removal of one the phone deleted as
  // it landed, so the two land in the same profile folder; none: the
  // session is not imported now and stays staged for the next hello.
  // Empty: no pass is asked for.
  std::function<std::optional<common::WriterGate::Pass>()> writing;
  // Finishes an imported session, reporting each stage it starts; the
  // callback's false asks it to stop at the next stage.
  std::function<void(std::string_view library_session,
                     const std::function<bool(std::string_view stage)>& progress)>
      finish;
  // The imported session's manifest title, the staged session's title.
  std::function<std::optional<std::string>(std::string_view library_session)> imported_title;
  std::function<std::optional<std::string>(const StagedSession&)> staged_title;
  // Staged audio (received, total).
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const StagedSession&)>
      staged_progress;
  // Records the refusal and drops the staged session; the error's name.
  std::function<std::optional<std::string>(const StagedSession&, std::string_view reason)> refuse;
  std::function<void(std::string_view device_id)> wake_phone;
};

class ImportWorker {
 public:
  ImportWorker(ImportPorts ports, SyncEventPort events);
  // stop() with 5 s.
  ~ImportWorker();
  ImportWorker(const ImportWorker&) = delete;
  ImportWorker& operator=(const ImportWorker&) = delete;

  // Queues the ready sessions and, when the phone staged profile records,
  // their merge; nothing when there is neither.
  void offer(std::string_view device_id, const records::SyncIdentity& identity);
  // Ends at the next session or stage; a thread still busy after `limit`
  // goes to the late joiner.
  void stop(std::chrono::milliseconds limit);
  // True when the queue is empty and nothing is being imported within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  // Shared with the thread, which may outlive the worker when it is handed
  // to the late joiner.
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

// Trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> trimmed_title(std::optional<std::string> title);

}  // namespace tamsu::phone_sync
