// Events the core broadcasts to every window: library changes and the live
// transcript's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/track.hpp"

namespace tamsu::app {

enum class LibraryChangeKind : std::uint8_t { Added, Updated, Finalized, Deleted };

// "added", "updated", "finalized", "deleted".
std::string_view library_change_text(LibraryChangeKind kind);
// "Added", "Updated", "Finalized", "Deleted".
std::string_view library_change_name(LibraryChangeKind kind);

// {"kind":"…","session_id":"…"}, compact, the id escaped.
std::string library_changed_payload(LibraryChangeKind kind, std::string_view session_id);

// The library registers how its cached listing is dropped; every change
// announcement drops it first, so a listing asked for after the event is
// rebuilt from disk.
void set_library_index_invalidator(std::function<void()> invalidate);
// Drops the cached listing (when the library registered one), so the next
// listing is read from disk: after a change of the held content keys, say.
void invalidate_library_index();

// Drops the cached library listing and broadcasts "library:changed". A
// failed broadcast is logged as a warning and swallowed: the change itself
// has already happened.
void emit_library_changed(ShellPort& app, LibraryChangeKind kind, std::string_view session_id);

// One line or error of the live recognizer, as the event forwarder passes it.
struct LiveSegmentEvent {
  enum class Kind : std::uint8_t { Interim, Final, Error };

  Kind kind = Kind::Interim;
  records::Track track = records::Track::Mic;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  std::optional<float> confidence;
  // Error only.
  std::string message;
};

struct LiveSegmentPayload {
  json::JsonValue payload;
  std::string_view track;  // "mic" or "system"
};

// The line as a sorted object: {confidence, end_ms, start_ms, text, type} or
// {message, type}; the confidence widened to 64 bits, null when absent or
// not finite.
LiveSegmentPayload live_segment_payload(const LiveSegmentEvent& event);

// The body of "transcript:segment": {"track":…,"kind":{…}}, compact.
std::string live_segment_body(const LiveSegmentEvent& event);

}  // namespace tamsu::app
