#include "tamsu/phone_sync/import_worker.hpp"

#include <pthread.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/fault_of.hpp"
#include "tamsu/runtime/late_join.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync";

// No fault of an import, a merge or a finish leaves the worker's thread,
// whose end would end the program: an import that throws is a local
// failure, tried again at the next hello; the rest is logged.
template <class Work>
void guarded(std::string_view what, Work&& work) {
  if (auto fault = runtime::fault_of(std::forward<Work>(work)))
    TAMSU_WARN(kTarget, "sync: {} failed: {}", what, *fault);
}

}  // namespace

std::string_view import_failure_name(ImportFailure failure) {
  switch (failure) {
    case ImportFailure::Entombed:
      return "Entombed";
    case ImportFailure::Missing:
      return "Missing";
    case ImportFailure::Io:
      return "Io";
    case ImportFailure::Sealed:
      return "Sealed";
    case ImportFailure::Unsupported:
      return "Unsupported";
    case ImportFailure::Undecodable:
      return "Undecodable";
    case ImportFailure::Moving:
      return "Moving";
    case ImportFailure::Editing:
      return "Editing";
  }
  return "Io";
}

std::optional<std::string> trimmed_title(std::optional<std::string> title) {
  if (!title) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = title->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const auto last = title->find_last_not_of(kSpace);
  return title->substr(first, last - first + 1);
}

struct ImportWorker::Impl {
  ImportPorts ports_;
  SyncEventPort events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StagedSession> sessions_;
  std::set<StagedSession> queued_;
  std::set<std::string> profiles_;
  std::map<std::string, std::string> names_;
  bool busy_ = false;
  bool stopping_ = false;
  bool done_ = false;

  void run();
  void import_one(const StagedSession& staged, const std::string& name);
  std::expected<std::string, ImportFailure> guarded_import(const StagedSession& staged);
  std::string_view deleted_where(const StagedSession& staged) const;
};

ImportWorker::ImportWorker(ImportPorts ports, SyncEventPort events)
    : impl_(std::make_shared<Impl>()) {
  impl_->ports_ = std::move(ports);
  impl_->events_ = std::move(events);
  thread_ = std::thread([impl = impl_] { impl->run(); });
  // Named from here, so that the name is there when the constructor returns.
  (void)pthread_setname_np(thread_.native_handle(), "sync-import");
}

ImportWorker::~ImportWorker() { stop(std::chrono::seconds(5)); }

void ImportWorker::offer(std::string_view device_id, const records::SyncIdentity& identity) {
  auto& self = *impl_;
  auto& ports_ = self.ports_;
  std::vector<StagedSession> ready;
  if (ports_.list_staged) {
    for (auto& staged : ports_.list_staged()) {
      if (ports_.ready && ports_.ready(staged)) ready.push_back(std::move(staged));
    }
  }
  const bool profile = ports_.has_profile_records && ports_.has_profile_records(device_id);
  if (ready.empty() && !profile) return;
  std::lock_guard lock(self.mutex_);
  if (self.stopping_) return;
  for (const auto& phone : identity.paired) {
    self.names_[phone.device_id] =
        phone.display_name && !phone.display_name->empty() ? *phone.display_name : phone.name;
  }
  if (profile) self.profiles_.emplace(device_id);
  for (auto& staged : ready) {
    if (self.queued_.insert(staged).second) self.sessions_.push_back(std::move(staged));
  }
  self.changed_.notify_all();
}

void ImportWorker::Impl::run() {
  runtime::enter_background_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !sessions_.empty() || !profiles_.empty(); });
    if (stopping_) break;
    busy_ = true;
    if (!profiles_.empty()) {
      const std::string device = *profiles_.begin();
      profiles_.erase(profiles_.begin());
      lock.unlock();
      guarded(fmt::format("the profile merge of {}", quoted_peer_text(device)), [&] {
        if (ports_.merge_profile && ports_.merge_profile(device)) {
          events_.library("updated", "");
          events_.changed();
          if (ports_.wake_phone) ports_.wake_phone(device);
        }
      });
      lock.lock();
    } else {
      const StagedSession staged = sessions_.front();
      sessions_.pop_front();
      const auto found = names_.find(staged.device_id);
      const std::string name = found != names_.end() ? found->second : staged.device_id;
      lock.unlock();
      guarded(fmt::format("the import of {}", quoted_peer_text(staged.session)),
              [&] { import_one(staged, name); });
      lock.lock();
      // Off the queue only now, so an offer made during the import does not
      // queue the same session twice.
      queued_.erase(staged);
    }
    busy_ = false;
    changed_.notify_all();
  }
  done_ = true;
  changed_.notify_all();
}

// The import port's result; a throw from it is a local failure (Io).
std::expected<std::string, ImportFailure> ImportWorker::Impl::guarded_import(
    const StagedSession& staged) {
  std::expected<std::string, ImportFailure> imported = std::unexpected(ImportFailure::Io);
  guarded(fmt::format("the import of {}", quoted_peer_text(staged.session)),
          [&] { imported = ports_.import_session(staged); });
  return imported;
}

// Where the session's tombstone says it was deleted, for the log.
std::string_view ImportWorker::Impl::deleted_where(const StagedSession& staged) const {
  return ports_.deleted_here && ports_.deleted_here(staged) ? "on this desktop" : "on the device";
}

void ImportWorker::Impl::import_one(const StagedSession& staged, const std::string& name) {
  if (ports_.ready && !ports_.ready(staged)) return;
  if (ports_.is_tombstoned && ports_.is_tombstoned(staged)) return;
  const auto& [device, session] = staged;
  events_.import(
      {device, name, session, std::nullopt, "importing", std::nullopt, std::nullopt, std::nullopt});
  // A session the phone deleted as it landed goes again under the import's
  // own pass: removed from a profile being moved, it would come back with
  // the moved one.
  std::optional<common::WriterGate::Pass> writing =
      ports_.writing ? ports_.writing() : std::nullopt;
  const bool admitted = !ports_.writing || writing.has_value();
  auto imported =
      !admitted ? std::expected<std::string, ImportFailure>(std::unexpected(ImportFailure::Moving))
      : ports_.import_session
          ? guarded_import(staged)
          : std::expected<std::string, ImportFailure>(std::unexpected(ImportFailure::Io));
  if (imported) {
    const std::string& library = *imported;
    if (ports_.is_tombstoned && ports_.is_tombstoned(staged)) {
      TAMSU_INFO(kTarget, "sync: {} from {} was deleted as it landed as {}",
                 quoted_peer_text(session), quoted_peer_text(device), library);
      if (ports_.remove_imported) ports_.remove_imported(staged, library);
      // The page heard "importing": it hears the session go, or it would
      // show it being added for good.
      events_.withdrawn({device, session});
      return;
    }
    writing.reset();
    TAMSU_INFO(kTarget, "sync: imported {} from {} as {}", quoted_peer_text(session),
               quoted_peer_text(device), library);
    events_.library("added", library);
    if (ports_.finish) {
      ports_.finish(library, [&](std::string_view stage) {
        events_.import({device, name, session, library, std::string(stage), std::nullopt,
                        std::nullopt, std::nullopt});
        std::lock_guard lock(mutex_);
        return !stopping_;
      });
    }
    // The phone's tombstone may have removed the session while it was being
    // finished: the page hears it withdrawn, not imported.
    if (ports_.is_tombstoned && ports_.is_tombstoned(staged)) {
      TAMSU_INFO(kTarget, "sync: {} from {} was deleted {} while it was finished",
                 quoted_peer_text(session), quoted_peer_text(device), deleted_where(staged));
      events_.withdrawn({device, session});
      return;
    }
    events_.library("updated", library);
    auto title =
        trimmed_title(ports_.imported_title ? ports_.imported_title(library) : std::nullopt);
    events_.import(
        {device, name, session, library, "done", std::nullopt, std::nullopt, std::move(title)});
    if (ports_.wake_phone) ports_.wake_phone(device);
    return;
  }
  const ImportFailure failure = imported.error();
  switch (failure) {
    case ImportFailure::Entombed:
      TAMSU_INFO(kTarget, "sync: {} from {} was deleted {}; not imported",
                 quoted_peer_text(session), quoted_peer_text(device), deleted_where(staged));
      events_.withdrawn({device, session});
      return;
    case ImportFailure::Moving:
    case ImportFailure::Editing:
      // Nothing failed and nothing is missing: the page hears that the
      // session waits, not that it is still being received.
      TAMSU_INFO(kTarget, "sync: {} from {} waits for {}; tried again at the next hello",
                 quoted_peer_text(session), quoted_peer_text(device),
                 failure == ImportFailure::Moving ? "the profile move"
                                                  : "the edit of its library session");
      events_.import({device, name, session, std::nullopt, "waiting", std::nullopt, std::nullopt,
                      std::nullopt});
      return;
    case ImportFailure::Missing:
    case ImportFailure::Io: {
      TAMSU_WARN(kTarget, "sync: {} not imported: {}; tried again at the next hello",
                 quoted_peer_text(session), import_failure_name(failure));
      ImportProgress progress{device,      name,         session,      std::nullopt,
                              "receiving", std::nullopt, std::nullopt, std::nullopt};
      if (auto counted = ports_.staged_progress ? ports_.staged_progress(staged) : std::nullopt) {
        progress.received = counted->first;
        progress.total = counted->second;
      }
      events_.import(progress);
      return;
    }
    case ImportFailure::Sealed:
    case ImportFailure::Unsupported:
    case ImportFailure::Undecodable:
      break;
  }
  const std::string_view reason = failure == ImportFailure::Sealed        ? "sealed"
                                  : failure == ImportFailure::Unsupported ? "unsupported"
                                                                          : "undecodable";
  TAMSU_WARN(kTarget, "sync: {} from {} refused: {}", quoted_peer_text(session),
             quoted_peer_text(device), import_failure_name(failure));
  auto title = trimmed_title(ports_.staged_title ? ports_.staged_title(staged) : std::nullopt);
  if (auto error = ports_.refuse ? ports_.refuse(staged, reason) : std::nullopt) {
    TAMSU_WARN(kTarget, "sync: refusal of {} not recorded: {}", quoted_peer_text(session), *error);
  }
  events_.refused(
      {device, session, std::string(reason), std::move(title), session_recorded_at(session)});
  events_.changed();
}

void ImportWorker::stop(std::chrono::milliseconds limit) {
  auto& self = *impl_;
  std::unique_lock lock(self.mutex_);
  self.stopping_ = true;
  self.changed_.notify_all();
  const bool ended = self.changed_.wait_for(lock, limit, [&] { return self.done_; });
  lock.unlock();
  if (!thread_.joinable()) return;
  if (ended) {
    thread_.join();
  } else {
    runtime::join_when_ended(std::move(thread_));
  }
}

bool ImportWorker::wait_idle(std::chrono::milliseconds limit) {
  auto& self = *impl_;
  std::unique_lock lock(self.mutex_);
  return self.changed_.wait_for(
      lock, limit, [&] { return !self.busy_ && self.sessions_.empty() && self.profiles_.empty(); });
}

}  // namespace tamsu::phone_sync
