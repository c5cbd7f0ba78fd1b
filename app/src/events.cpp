/*
 * Announces library changes and recording snapshots to the shell as broadcast events. A library
 * change first calls a process-wide hook that drops the index and then broadcasts a compact JSON
 * payload; a snapshot is broadcast on its own. The hook sits behind a mutex and can be replaced at
 * run time.
 */
#include "tamsu/app/events.hpp"

#include <cmath>
#include <mutex>

#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu::app::events";

struct Invalidator {
  std::mutex mutex;
  std::function<void()> invalidate;
};

Invalidator& invalidator() {
  static Invalidator* i = new Invalidator();  // workers may announce changes during exit
  return *i;
}

std::string compact(json::Writer&& writer) {
  // Strings and numbers always write; a failure here would be a nesting bug.
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

std::string_view library_change_text(LibraryChangeKind kind) {
  switch (kind) {
    case LibraryChangeKind::Added:
      return "added";
    case LibraryChangeKind::Updated:
      return "updated";
    case LibraryChangeKind::Finalized:
      return "finalized";
    case LibraryChangeKind::Deleted:
      return "deleted";
  }
  // Reached only by a value outside the enumerators, which is then reported as an update.
  return "updated";
}

std::string_view library_change_name(LibraryChangeKind kind) {
  switch (kind) {
    case LibraryChangeKind::Added:
      return "Added";
    case LibraryChangeKind::Updated:
      return "Updated";
    case LibraryChangeKind::Finalized:
      return "Finalized";
    case LibraryChangeKind::Deleted:
      return "Deleted";
  }
  return "Updated";
}

std::string library_changed_payload(LibraryChangeKind kind, std::string_view session_id) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("kind", library_change_text(kind));
  w.member("session_id", session_id);
  w.end_object();
  return compact(std::move(w));
}

// An empty function or nullptr removes the hook, and later changes then skip that step.
void set_library_index_invalidator(std::function<void()> invalidate) {
  Invalidator& i = invalidator();
  std::lock_guard lock(i.mutex);
  i.invalidate = std::move(invalidate);
}

void invalidate_library_index() {
  // The hook is copied under the lock and called after its release, since a hook that sets a new
  // one would otherwise deadlock. A copy may thus still run just after a replacement.
  std::function<void()> invalidate;
  {
    Invalidator& i = invalidator();
    std::lock_guard lock(i.mutex);
    invalidate = i.invalidate;
  }
  if (invalidate) invalidate();
}

void emit_library_changed(ShellPort& app, LibraryChangeKind kind, std::string_view session_id) {
  // Dropped before the broadcast, so that a listener that reloads at once does not get the old
  // index.
  invalidate_library_index();

  auto sent = app.emit_all("library:changed", library_changed_payload(kind, session_id));
  if (!sent) {
    TAMSU_WARN(kTarget, "emit library:changed ({}, {}): {}", library_change_name(kind), session_id,
               sent.error().message);
  }
}

void emit_recording_snapshot(ShellPort& shell,
                             const std::optional<records::RecordingSnapshot>& snapshot) {
  (void)shell.emit_all("recording:snapshot", records::serialize_recording_snapshot_event(snapshot));
}

}  // namespace tamsu::app
