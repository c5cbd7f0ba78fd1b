// Light views of `manifest.json` for readers that need a few members only:
// the webhook payload, the library index and the manifest probe. A view
// skips every member it does not name and is more lenient than the full
// record in a few places, so a manifest the full codec refuses can still be
// listed. They take bytes; reading the file (plain or sealed) is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// A chunk as both `M` views see it.
struct ChunkView {
  // Any number, rounded up to whole seconds and saturated into u64.
  std::optional<std::uint64_t> duration_seconds;
  std::optional<std::uint32_t> index;
  bool operator==(const ChunkView&) const = default;
};

struct AttendeeView {
  std::string display_name;
  // Passed on unchanged, whatever JSON value it is.
  json::JsonValue role;
  bool operator==(const AttendeeView&) const = default;
};

// What the webhook integration sends about a meeting.
struct PayloadManifestView {
  std::string session_id;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::string> title;
  // Missing from the file: `derived_meeting_id` of the session id, as the
  // full record reads it.
  std::string meeting_id;
  std::vector<std::string> tag_ids;
  std::vector<AttendeeView> attendees;
  std::vector<ChunkView> chunks;
  bool operator==(const PayloadManifestView&) const = default;
};

// What the library index keeps per session.
struct IndexManifestView {
  std::string session_id;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::int64_t> finalized_at_unix_seconds;
  std::vector<ChunkView> chunks;
  std::optional<std::string> title;
  std::vector<std::string> tag_ids;
  bool interrupted = false;
  std::optional<std::string> recording_kind;
  // Stored as found; `calendar_link_or_none` turns it into a link, and a
  // malformed one never fails the view.
  json::JsonValue calendar;
  // The search matches their names without reading the manifest again.
  std::vector<AttendeeView> attendees;
  bool operator==(const IndexManifestView&) const = default;
};

struct ProbeChunk {
  bool mic_voice_processed = false;
  bool operator==(const ProbeChunk&) const = default;
};

struct Probe {
  std::optional<std::string> mic_source_description;
  std::optional<bool> single_local_speaker;
  std::vector<ProbeChunk> chunks;
  bool operator==(const Probe&) const = default;
};

[[nodiscard]] json::Result<PayloadManifestView> decode_payload_manifest_view(
    std::string_view bytes);
[[nodiscard]] json::Result<IndexManifestView> decode_index_manifest_view(std::string_view bytes);
[[nodiscard]] json::Result<Probe> decode_probe_view(std::string_view bytes);

// The list readers, for readers that meet these lists inside their own
// records.
void deserialize_attendee_view(json::Reader& r, std::vector<AttendeeView>& out);
void deserialize_chunk_view(json::Reader& r, std::vector<ChunkView>& out);

}  // namespace tamsu::records
