// The session manifest, `manifest.json`: what a session folder holds and how
// it was recorded. Every layer reads and writes the file through this codec,
// so its bytes are fully determined by the record (fixed member order, sorted
// unknown members, fixed layout): callers compare encoded bytes to decide
// whether a rewrite is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// The layout version the recorder writes and the newest this build reads.
inline constexpr std::uint32_t kManifestSchemaVersion = 4;

// Members a record does not name, kept with their values and written back in
// ascending key order at the record's fixed place.
using OtherMembers = json::JsonValue::Object;

enum class AecMode : std::uint8_t { Disabled, Always, Capture, Unknown };
enum class AttendeeRole : std::uint8_t { Self, Other };
enum class CallSide : std::uint8_t { Room, Remote };
enum class DiarizeCountSource : std::uint8_t { Typed, Voiceprints, Expected, Attendees, Auto };

std::string_view aec_mode_text(AecMode mode);
// "disabled", "always" and "capture" are themselves; any other text is a mode
// this build does not know.
AecMode aec_mode_from_text(std::string_view text);

struct Attendee {
  std::string display_name;
  AttendeeRole role = AttendeeRole::Other;
  bool operator==(const Attendee&) const = default;
};

struct CalendarLink {
  std::string provider;
  std::string event_id;
  std::optional<std::string> recurrence_id;
  std::int64_t planned_start_unix_seconds = 0;
  std::int64_t planned_end_unix_seconds = 0;
  bool operator==(const CalendarLink&) const = default;
};

// The record codecs of an attendee and a calendar link, for records that
// hold them and for command arguments (with `json::read_value_record`). An
// attendee is {display_name, role} or the two-element list form; a link its
// five members or the five-element list form, unknown members skipped.
void read_attendee(json::Reader& r, Attendee& attendee);
void read_calendar_link(json::Reader& r, CalendarLink& link);

// The field a member of a calendar-link object sets: 0 to 4 in declaration
// order, 5 for a member whose value is skipped.
std::size_t calendar_link_field_id(std::string_view key);

// A calendar link from one JSON value: null gives no link, an object (unknown
// members skipped) or the five-element list the link; anything else fails
// with the JSON reader's error.
[[nodiscard]] std::expected<std::optional<CalendarLink>, json::JsonError> calendar_link_from_value(
    const json::JsonValue& value);
// The same for a link held as a loose value (the library index keeps it that
// way), where a malformed link must not fail the view: nothing when the
// value is null or does not read as a link.
std::optional<CalendarLink> calendar_link_or_none(const json::JsonValue& value);

struct SpeakerLabel {
  std::uint32_t cluster_id = 0;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> voiceprint_id;
  std::optional<float> match_confidence;
  // Written between `match_confidence` and `contact_id`.
  OtherMembers extra;
  std::optional<std::string> contact_id;
  bool operator==(const SpeakerLabel&) const = default;
};

struct ClusterSide {
  std::uint32_t cluster_id = 0;
  CallSide side = CallSide::Room;
  bool operator==(const ClusterSide&) const = default;
};

struct SampleWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const SampleWindow&) const = default;
};

struct ClusterSampleSpans {
  std::uint32_t cluster_id = 0;
  std::vector<SampleWindow> windows;
  bool operator==(const ClusterSampleSpans&) const = default;
};

struct DiarizeCount {
  DiarizeCountSource source = DiarizeCountSource::Auto;
  std::optional<std::uint32_t> requested;
  std::uint32_t found = 0;
  bool operator==(const DiarizeCount&) const = default;
};

// One recorded chunk. Paths are relative to the session folder; they are
// held as the stored bytes and must be valid UTF-8 to be written.
struct ChunkManifest {
  std::uint32_t index = 0;
  std::int64_t started_at_unix_seconds = 0;
  std::optional<std::int64_t> ended_at_unix_seconds;
  std::optional<std::uint64_t> duration_seconds;
  std::string mic_wav_relative;
  // Empty when the chunk has no system track.
  std::string system_wav_relative;
  std::optional<std::string> mic_aec_wav_relative;
  std::optional<std::string> mic_dn_wav_relative;
  std::optional<std::uint64_t> mic_host_ns;
  std::optional<std::uint64_t> system_host_ns;
  std::optional<std::uint64_t> mic_samples;
  std::optional<std::uint64_t> system_samples;
  bool mic_voice_processed = false;
  std::optional<std::uint64_t> mic_zero_samples;
  std::optional<std::uint64_t> mic_longest_zero_run;
  std::optional<std::uint64_t> audio_samples;
  OtherMembers extra;
  bool operator==(const ChunkManifest&) const = default;
};

// One stretch of recording between pauses.
struct RecordingSegment {
  std::int64_t started_at_unix_seconds = 0;
  std::optional<std::int64_t> stopped_at_unix_seconds;
  std::uint32_t first_chunk_index = 0;
  std::optional<std::uint32_t> last_chunk_index;
  std::optional<std::string> reason;
  OtherMembers extra;
  bool operator==(const RecordingSegment&) const = default;
};

struct SessionManifest {
  std::uint32_t schema_version = kManifestSchemaVersion;
  std::string session_id;
  std::int64_t created_at_unix_seconds = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t mic_source_id = 0;
  std::string mic_source_node_name;
  std::string mic_source_description;
  std::uint32_t system_source_id = 0;
  std::string system_source_node_name;
  std::string system_source_description;
  AecMode aec_mode = AecMode::Disabled;
  std::vector<ChunkManifest> chunks;
  std::optional<std::int64_t> finalized_at_unix_seconds;
  std::optional<std::string> title;
  std::string meeting_id;
  std::vector<std::string> tag_ids;
  std::optional<std::string> notes_md_relative;
  std::vector<Attendee> attendees;
  std::optional<CalendarLink> calendar;
  std::vector<RecordingSegment> recording_segments;
  std::optional<std::string> language;
  bool interrupted = false;
  std::optional<bool> denoise_applied;
  std::vector<SpeakerLabel> speaker_map;
  bool diarization_unavailable = false;
  bool single_local_speaker = true;
  std::optional<std::uint32_t> expected_speakers;
  std::vector<std::string> sent_integration_ids;
  std::vector<ClusterSide> cluster_sides;
  std::vector<std::uint32_t> mixed_clusters;
  std::vector<ClusterSampleSpans> cluster_sample_spans;
  bool sample_spans_on_audio_timeline = false;
  std::optional<float> speaker_separation;
  std::optional<DiarizeCount> diarize_count;
  std::optional<std::string> diarization_id;
  std::vector<std::string> dismissed_suggested_tag_ids;
  // "phone_room" marks a phone recording made in a room.
  std::optional<std::string> recording_kind;
  std::optional<std::string> origin_device;
  // Written after `origin_device`.
  OtherMembers extra;
  bool operator==(const SessionManifest&) const = default;
};

// The meeting id of a manifest stored without one. Name-based on the session
// id, so every read of the same file (and every partial view) agrees on it
// until the manifest is rewritten with the value.
std::string derived_meeting_id(std::string_view session_id);

// Says whether the WAV files a chunk entry names are on disk; the store passes
// one so that of two entries for one chunk the one with audio is kept.
using ChunkFilesExist = std::function<bool(const ChunkManifest&)>;

// Sorts the chunk list by index and keeps one entry per index when the list
// is not strictly increasing; logs "manifest {}: a second chunk {} dropped"
// for each entry dropped and returns their indexes. Of one index it keeps the
// entry whose files exist (when `files_exist` is given), then the one started
// later, then the one first in the list. A strictly increasing list is left
// alone.
std::vector<std::uint32_t> dedupe_manifest_chunks(SessionManifest& manifest,
                                                  const ChunkFilesExist& files_exist = {});

// True when the chunk indexes are not strictly increasing.
bool manifest_chunks_need_repair(const SessionManifest& manifest);

void write_session_manifest(json::Writer& w, const SessionManifest& manifest);
void read_session_manifest(json::Reader& r, SessionManifest& manifest);

// Bytes to record: one JSON object, nothing after it but white space; chunks
// de-duplicated as above.
[[nodiscard]] json::Result<SessionManifest> decode_session_manifest(
    std::string_view bytes, const ChunkFilesExist& files_exist = {});
// The pretty form; a record whose chunks need repair is written from a
// repaired copy, the caller's record left as it is. Fails only for a path
// that is not UTF-8.
[[nodiscard]] json::Result<std::string> encode_session_manifest_pretty(
    const SessionManifest& manifest);

// The entry points of finalization and orphan recovery; the same codec.
[[nodiscard]] inline json::Result<SessionManifest> decode_manifest_for_finalize(
    std::string_view bytes) {
  return decode_session_manifest(bytes);
}
[[nodiscard]] inline json::Result<std::string> encode_manifest_for_finalize(
    const SessionManifest& manifest) {
  return encode_session_manifest_pretty(manifest);
}

// The manifest as a value tree (keys sorted, 32-bit floats widened), for the
// interface's copy of a session.
[[nodiscard]] json::Result<json::JsonValue> session_manifest_to_value(
    const SessionManifest& manifest);

}  // namespace tamsu::records
