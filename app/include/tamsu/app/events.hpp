// Events the core broadcasts to every window: library changes, the
// recording's snapshot and the live transcript's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/live_event.hpp"
#include "tamsu/records/payloads.hpp"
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

// "recording:snapshot" with the snapshot, or null when nothing records.
void emit_recording_snapshot(ShellPort& shell,
                             const std::optional<records::RecordingSnapshot>& snapshot);

// The live transcript's event bodies are built beside the live pipeline.
using records::live_segment_body;
using records::live_segment_payload;
using records::LiveSegmentEvent;
using records::LiveSegmentPayload;

}  // namespace tamsu::app
