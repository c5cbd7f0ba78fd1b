// What the phone link tells the interface: a possible change of sync status,
// a phone turned away by the version gate, a phone session refused, import
// progress, a session withdrawn. The payloads are compact JSON with their
// members in a fixed order and absent values written as null; the shell's
// emission is a port, so this library names nothing of the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::phone_sync {

struct SyncGated {
  std::string device_id;
  std::string platform;
  // True when the phone's software is the older side.
  bool phone_out_of_date = true;
};

struct SyncRefused {
  std::string device_id;
  std::string session;
  // "sealed", "unsupported" or "undecodable".
  std::string reason;
  std::optional<std::string> title;
  std::optional<std::uint64_t> recorded_at_unix_seconds;
};

// "receiving", "importing", "audio", "transcript", "summary", "chapters", "done";
// or "waiting": the session stays staged while the profile is being moved
// or after the user edited its library session as it was imported.
struct ImportProgress {
  std::string device_id;
  std::string device_name;
  std::string session;
  std::optional<std::string> library_session;
  std::string stage;
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> total;
  std::optional<std::string> title;
};

struct SyncWithdrawn {
  std::string device_id;
  std::string session;
};

inline constexpr std::string_view kSyncChangedEvent = "sync:changed";
inline constexpr std::string_view kSyncGatedEvent = "sync:gated";
inline constexpr std::string_view kSyncRefusedEvent = "sync:refused";
inline constexpr std::string_view kSyncImportEvent = "sync:import";
inline constexpr std::string_view kSyncWithdrawnEvent = "sync:withdrawn";

std::string sync_gated_payload(const SyncGated& event);
std::string sync_refused_payload(const SyncRefused& event);
std::string import_progress_payload(const ImportProgress& event);
std::string sync_withdrawn_payload(const SyncWithdrawn& event);

// The number in "tamsu-" and 1 to 12 digits when it is below the range kept
// for renumbered sessions; none otherwise.
std::optional<std::uint64_t> session_recorded_at(std::string_view session);

// The shell's emission: an event name and its payload, the error's text on
// failure. Each emitter logs a failure at warning level and returns.
using EmitEvent =
    std::function<std::optional<std::string>(std::string_view name, std::string_view payload_json)>;
// The library's own event ("added", "updated", "deleted" and a session id).
using EmitLibraryChanged = std::function<void(std::string_view kind, std::string_view session)>;

struct SyncEventPort {
  EmitEvent emit;
  EmitLibraryChanged library_changed;

  void changed() const;
  void gated(const SyncGated& event) const;
  void refused(const SyncRefused& event) const;
  void import(const ImportProgress& event) const;
  void withdrawn(const SyncWithdrawn& event) const;
  void library(std::string_view kind, std::string_view session) const;
};

// A phone's text for a log line: quoted, control, C1 and bidirectional
// formatting characters escaped, cut to `max_chars` characters.
std::string quoted_peer_text(std::string_view text, std::size_t max_chars = 64);

}  // namespace tamsu::phone_sync
