/*
 * Converts a session manifest between its in-memory record and JSON, and repairs its chunk list on
 * the way. Each record type has a field table, an enum naming the table's positions, a writer that
 * emits members one by one and a reader that switches on the position read_record hands back.
 * Decoding fills the record, drops unusable floats, derives an absent meeting id and then sorts
 * and dedupes the chunks. Both encoders check chunk order first and write a repaired copy when it
 * is broken. Read errors are kept in the Reader, so the small readers do not return a status.
 */
#include "tamsu/records/manifest.hpp"

#include <algorithm>
#include <cmath>

#include "settings_util.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

constexpr std::string_view kLogTarget = "recording::manifest";

// The spelling tables are indexed by the numeric value of the matching enum: writers look up by
// static_cast, and for the other three tables readers cast the result of read_enum straight back.
// Reordering a table or its enum alone would silently change the meaning of stored files. A new
// enumerator needs its spelling at the same position, or the writer's lookup runs past the table.
constexpr std::string_view kAecSpellings[] = {"disabled", "always", "capture", "unknown"};
constexpr std::string_view kRoleSpellings[] = {"self", "other"};
constexpr std::string_view kSideSpellings[] = {"room", "remote"};
constexpr std::string_view kCountSourceSpellings[] = {"typed", "voiceprints", "expected",
                                                      "attendees", "auto"};

// ---------------------------------------------------------------- small records

enum AttendeeField : std::size_t { kAttDisplayName, kAttRole };
// Table order and enum order must agree, because read_record reports a member by its position here
// and the reader's switch compares that position with the enumerators. The same pairing holds for
// the other field tables below.
constexpr Field kAttendeeFields[] = {{"display_name"}, {"role"}};
constexpr RecordSpec kAttendeeSpec{"Attendee", kAttendeeFields};

enum CalendarField : std::size_t { kCalProvider, kCalEventId, kCalRecurrence, kCalStart, kCalEnd };
// This table serves two users: read_calendar_link through the spec, and calendar_link_field_id,
// which searches it by name. Inserting a member shifts the ids that both of them return.
constexpr Field kCalendarFields[] = {
    {"provider"},
    {"event_id"},
    {"recurrence_id", Presence::Optional},
    {"planned_start_unix_seconds"},
    {"planned_end_unix_seconds"},
};
constexpr RecordSpec kCalendarSpec{"CalendarLink", kCalendarFields};

enum LabelField : std::size_t {
  kLabCluster,
  kLabName,
  kLabEmail,
  kLabVoiceprint,
  kLabConfidence,
  kLabContact
};
// The order here governs reading only. write_label names its members itself, so a new field has to
// be added in the enum, this table, the reader's switch and the writer.
constexpr Field kLabelFields[] = {
    {"cluster_id"},
    {"display_name"},
    {"email", Presence::Optional},
    {"voiceprint_id", Presence::Optional},
    {"match_confidence", Presence::Optional},
    {"contact_id", Presence::Optional},
};
constexpr RecordSpec kLabelSpec{"SpeakerLabel", kLabelFields};

enum SideField : std::size_t { kSideCluster, kSideSide };
constexpr Field kSideFields[] = {{"cluster_id"}, {"side"}};
constexpr RecordSpec kSideSpec{"ClusterSide", kSideFields};

enum SpansField : std::size_t { kSpansCluster, kSpansWindows };
constexpr Field kSpansFields[] = {{"cluster_id"}, {"windows"}};
constexpr RecordSpec kSpansSpec{"ClusterSampleSpans", kSpansFields};

enum CountField : std::size_t { kCountSource, kCountRequested, kCountFound };
constexpr Field kCountFields[] = {
    {"source"},
    {"requested", Presence::Optional},
    {"found"},
};
constexpr RecordSpec kCountSpec{"DiarizeCount", kCountFields};

std::optional<std::string> read_optional_string(Reader& r) {
  return r.read_optional([&] { return r.read_string(); });
}

std::optional<std::string> read_optional_path(Reader& r) {
  return r.read_optional([&] { return r.read_path(); });
}

// The key is written in both cases, with null for an absent path, so the member stays visible in
// the output. Paths go through write_path rather than member, to pair with read_path on the
// reading side.
void write_optional_path(Writer& w, std::string_view name, const std::optional<std::string>& path) {
  w.key(name);
  if (path) {
    w.write_path(*path);
  } else {
    w.write_null();
  }
}

void write_attendee(Writer& w, const Attendee& a) {
  w.begin_object();
  w.member("display_name", a.display_name);
  // The role is used as a raw index, so it must hold a declared enumerator. Position 0 is written
  // as "self" and position 1 as "other".
  w.member("role", kRoleSpellings[static_cast<std::size_t>(a.role)]);
  w.end_object();
}

void write_calendar(Writer& w, const CalendarLink& c) {
  w.begin_object();
  w.member("provider", c.provider);
  w.member("event_id", c.event_id);
  w.member("recurrence_id", c.recurrence_id);
  w.member("planned_start_unix_seconds", c.planned_start_unix_seconds);
  w.member("planned_end_unix_seconds", c.planned_end_unix_seconds);
  w.end_object();
}

// The collected extra members go out before contact_id, whereas chunks, segments and the manifest
// itself write theirs last. Moving the call changes the member order of the encoded text, though
// not what a reader finds in it.
void write_label(Writer& w, const SpeakerLabel& l) {
  w.begin_object();
  w.member("cluster_id", l.cluster_id);
  w.member("display_name", l.display_name);
  w.member("email", l.email);
  w.member("voiceprint_id", l.voiceprint_id);
  w.member("match_confidence", l.match_confidence);
  w.write_other_members(l.extra);
  w.member("contact_id", l.contact_id);
  w.end_object();
}

// Passing l.extra to read_record gives it a place for members beyond kLabelSpec, and write_label
// puts them back through write_other_members. Dropping that argument would lose them on a decode
// followed by an encode.
void read_label(Reader& r, SpeakerLabel& l) {
  r.read_record(
      kLabelSpec,
      [&](std::size_t field) {
        switch (field) {
          case kLabCluster:
            l.cluster_id = r.read_u32();
            break;
          case kLabName:
            l.display_name = r.read_string();
            break;
          case kLabEmail:
            l.email = read_optional_string(r);
            break;
          case kLabVoiceprint:
            l.voiceprint_id = read_optional_string(r);
            break;
          case kLabConfidence:
            // A number too large for 32 bits can arrive here as infinity. It is left alone at this
            // point and cleared at the end of read_session_manifest, so other callers of this
            // reader would have to do the same.
            l.match_confidence = r.read_optional([&] { return r.read_f32(); });
            break;
          case kLabContact:
            l.contact_id = read_optional_string(r);
            break;
        }
      },
      &l.extra);
}

void write_side(Writer& w, const ClusterSide& s) {
  w.begin_object();
  w.member("cluster_id", s.cluster_id);
  w.member("side", kSideSpellings[static_cast<std::size_t>(s.side)]);
  w.end_object();
}

void read_side(Reader& r, ClusterSide& s) {
  r.read_record(kSideSpec, [&](std::size_t field) {
    switch (field) {
      case kSideCluster:
        s.cluster_id = r.read_u32();
        break;
      case kSideSide:
        s.side = static_cast<CallSide>(r.read_enum(kSideSpellings));
        break;
    }
  });
}

// Each window becomes a bare two-element list instead of an object, which keeps long span lists
// compact. A cluster 2 with windows 100 to 250 and 400 to 480 gets "windows" holding [100,250] and
// [400,480].
void write_spans(Writer& w, const ClusterSampleSpans& s) {
  w.begin_object();
  w.member("cluster_id", s.cluster_id);
  w.key("windows");
  w.write_list(s.windows, [](Writer& out, const SampleWindow& window) {
    out.begin_list();
    out.write_u32(window.start);
    out.write_u32(window.end);
    out.end_list();
  });
  w.end_object();
}

void read_spans(Reader& r, ClusterSampleSpans& s) {
  r.read_record(kSpansSpec, [&](std::size_t field) {
    switch (field) {
      case kSpansCluster:
        s.cluster_id = r.read_u32();
        break;
      case kSpansWindows:
        r.read_list([&] {
          // The window is appended first and filled in place, so the reference must not outlive
          // this callback: the next emplace_back may move the vector's storage.
          auto& window = s.windows.emplace_back();
          // Position 0 goes to start and position 1 to end, the order write_spans uses. For
          // [100,250] the callback stores 100 in start, then 250 in end. No check is made here
          // that start lies before end.
          r.read_tuple(2,
                       [&](std::size_t i) { (i == 0 ? window.start : window.end) = r.read_u32(); });
        });
        break;
    }
  });
}

// The source is stored by its spelling, while requested may be absent and found is a plain number
// that the table requires. read_count mirrors this member for member.
void write_count(Writer& w, const DiarizeCount& c) {
  w.begin_object();
  w.member("source", kCountSourceSpellings[static_cast<std::size_t>(c.source)]);
  w.member("requested", c.requested);
  w.member("found", c.found);
  w.end_object();
}

void read_count(Reader& r, DiarizeCount& c) {
  r.read_record(kCountSpec, [&](std::size_t field) {
    switch (field) {
      case kCountSource:
        c.source = static_cast<DiarizeCountSource>(r.read_enum(kCountSourceSpellings));
        break;
      case kCountRequested:
        c.requested = r.read_optional([&] { return r.read_u32(); });
        break;
      case kCountFound:
        c.found = r.read_u32();
        break;
    }
  });
}

// ---------------------------------------------------------------- chunks and segments

enum ChunkField : std::size_t {
  // These positions must follow kChunkFields exactly. A mismatch between two members of the same
  // kind, such as the two host times, would still compile and decode, but would put each value in
  // the other's field.
  kChIndex,
  kChStarted,
  kChEnded,
  kChDuration,
  kChMicWav,
  kChSystemWav,
  kChMicAec,
  kChMicDn,
  kChMicHost,
  kChSystemHost,
  kChMicSamples,
  kChSystemSamples,
  kChVoiceProcessed,
  kChZeroSamples,
  kChZeroRun,
  kChAudioSamples,
};
// Members marked Defaulted are read with plain calls such as read_path and read_bool, so when they
// are missing the record keeps the value it started with. Those marked Optional land in fields
// that can be empty.
constexpr Field kChunkFields[] = {
    {"index"},
    {"started_at_unix_seconds"},
    {"ended_at_unix_seconds", Presence::Optional},
    {"duration_seconds", Presence::Optional},
    {"mic_wav_relative"},
    {"system_wav_relative", Presence::Defaulted},
    {"mic_aec_wav_relative", Presence::Optional},
    {"mic_dn_wav_relative", Presence::Optional},
    {"mic_host_ns", Presence::Optional},
    {"system_host_ns", Presence::Optional},
    {"mic_samples", Presence::Optional},
    {"system_samples", Presence::Optional},
    {"mic_voice_processed", Presence::Defaulted},
    {"mic_zero_samples", Presence::Optional},
    {"mic_longest_zero_run", Presence::Optional},
    {"audio_samples", Presence::Optional},
};
constexpr RecordSpec kChunkSpec{"ChunkManifest", kChunkFields};

enum SegmentField : std::size_t { kSegStarted, kSegStopped, kSegFirst, kSegLast, kSegReason };
constexpr Field kSegmentFields[] = {
    {"started_at_unix_seconds"},    {"stopped_at_unix_seconds", Presence::Optional},
    {"first_chunk_index"},          {"last_chunk_index", Presence::Optional},
    {"reason", Presence::Optional},
};
// The first two required members are the start time and the first chunk index. A segment without a
// stop time or a last chunk index is therefore still a valid record.
constexpr RecordSpec kSegmentSpec{"RecordingSegment", kSegmentFields};

std::optional<std::uint64_t> read_optional_u64(Reader& r) {
  return r.read_optional([&] { return r.read_u64(); });
}

// Optional paths use write_optional_path and the two plain ones are always written, even
// system_wav_relative, which the table lets a reader do without. Extra members gathered by
// read_chunk follow at the end.
void write_chunk(Writer& w, const ChunkManifest& c) {
  w.begin_object();
  w.member("index", c.index);
  w.member("started_at_unix_seconds", c.started_at_unix_seconds);
  w.member("ended_at_unix_seconds", c.ended_at_unix_seconds);
  w.member("duration_seconds", c.duration_seconds);
  w.key("mic_wav_relative");
  w.write_path(c.mic_wav_relative);
  w.key("system_wav_relative");
  w.write_path(c.system_wav_relative);
  write_optional_path(w, "mic_aec_wav_relative", c.mic_aec_wav_relative);
  write_optional_path(w, "mic_dn_wav_relative", c.mic_dn_wav_relative);
  w.member("mic_host_ns", c.mic_host_ns);
  w.member("system_host_ns", c.system_host_ns);
  w.member("mic_samples", c.mic_samples);
  w.member("system_samples", c.system_samples);
  w.member("mic_voice_processed", c.mic_voice_processed);
  w.member("mic_zero_samples", c.mic_zero_samples);
  w.member("mic_longest_zero_run", c.mic_longest_zero_run);
  w.member("audio_samples", c.audio_samples);
  w.write_other_members(c.extra);
  w.end_object();
}

void read_chunk(Reader& r, ChunkManifest& c) {
  r.read_record(
      kChunkSpec,
      [&](std::size_t field) {
        switch (field) {
          case kChIndex:
            c.index = r.read_u32();
            break;
          case kChStarted:
            c.started_at_unix_seconds = r.read_i64();
            break;
          case kChEnded:
            c.ended_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          case kChDuration:
            // The duration goes through the read_whole_seconds helper instead of the plain
            // optional read used for the neighbouring numbers.
            c.duration_seconds = read_whole_seconds(r);
            break;
          case kChMicWav:
            c.mic_wav_relative = r.read_path();
            break;
          case kChSystemWav:
            c.system_wav_relative = r.read_path();
            break;
          case kChMicAec:
            c.mic_aec_wav_relative = read_optional_path(r);
            break;
          case kChMicDn:
            c.mic_dn_wav_relative = read_optional_path(r);
            break;
          case kChMicHost:
            c.mic_host_ns = read_optional_u64(r);
            break;
          case kChSystemHost:
            c.system_host_ns = read_optional_u64(r);
            break;
          case kChMicSamples:
            c.mic_samples = read_optional_u64(r);
            break;
          case kChSystemSamples:
            c.system_samples = read_optional_u64(r);
            break;
          case kChVoiceProcessed:
            c.mic_voice_processed = r.read_bool();
            break;
          case kChZeroSamples:
            c.mic_zero_samples = read_optional_u64(r);
            break;
          case kChZeroRun:
            c.mic_longest_zero_run = read_optional_u64(r);
            break;
          case kChAudioSamples:
            c.audio_samples = read_optional_u64(r);
            break;
        }
      },
      &c.extra);
}

void write_recording_segment(Writer& w, const RecordingSegment& s) {
  w.begin_object();
  w.member("started_at_unix_seconds", s.started_at_unix_seconds);
  w.member("stopped_at_unix_seconds", s.stopped_at_unix_seconds);
  w.member("first_chunk_index", s.first_chunk_index);
  w.member("last_chunk_index", s.last_chunk_index);
  // An unset reason leaves the key out altogether instead of storing null. The table marks it
  // Optional, so a segment written without it reads back with an empty reason.
  if (s.reason) w.member("reason", *s.reason);
  w.write_other_members(s.extra);
  w.end_object();
}

// Only the shape is checked here. Nothing compares first_chunk_index with last_chunk_index or
// looks either of them up in the chunk list, so callers cannot rely on the range matching existing
// chunks.
void read_segment(Reader& r, RecordingSegment& s) {
  r.read_record(
      kSegmentSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSegStarted:
            s.started_at_unix_seconds = r.read_i64();
            break;
          case kSegStopped:
            s.stopped_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          case kSegFirst:
            s.first_chunk_index = r.read_u32();
            break;
          case kSegLast:
            s.last_chunk_index = r.read_optional([&] { return r.read_u32(); });
            break;
          case kSegReason:
            s.reason = read_optional_string(r);
            break;
        }
      },
      &s.extra);
}

// ---------------------------------------------------------------- the manifest

enum ManifestField : std::size_t {
  // The order must match kManifestFields entry for entry. Besides the switch in
  // read_session_manifest, kMeetingId is also used to ask which members were seen, so a shift
  // would break the derived meeting id as well.
  kSchemaVersion,
  kSessionId,
  kCreatedAt,
  kSampleRate,
  kChannels,
  kMicSourceId,
  kMicNodeName,
  kMicDescription,
  kSystemSourceId,
  kSystemNodeName,
  kSystemDescription,
  kAecMode,
  kChunks,
  kFinalizedAt,
  kTitle,
  kMeetingId,
  kTagIds,
  kNotesMd,
  kAttendees,
  kCalendar,
  kRecordingSegments,
  kLanguage,
  kInterrupted,
  kDenoiseApplied,
  kSpeakerMap,
  kDiarizationUnavailable,
  kSingleLocalSpeaker,
  kExpectedSpeakers,
  kSentIntegrations,
  kClusterSides,
  kMixedClusters,
  kClusterSampleSpans,
  kSpansOnTimeline,
  kSpeakerSeparation,
  kDiarizeCount,
  kDiarizationId,
  kDismissedTags,
  kRecordingKind,
  kOriginDevice,
};
// Required members come first in the order their absence is reported, with
// `chunks` last among them.
constexpr Field kManifestFields[] = {
    {"schema_version"},
    {"session_id"},
    {"created_at_unix_seconds"},
    {"sample_rate"},
    {"channels"},
    {"mic_source_id", Presence::Defaulted},
    {"mic_source_node_name", Presence::Defaulted},
    {"mic_source_description", Presence::Defaulted},
    {"system_source_id", Presence::Defaulted},
    {"system_source_node_name", Presence::Defaulted},
    {"system_source_description", Presence::Defaulted},
    {"aec_mode", Presence::Defaulted},
    {"chunks"},
    {"finalized_at_unix_seconds", Presence::Optional},
    {"title", Presence::Optional},
    {"meeting_id", Presence::Defaulted},
    {"tag_ids", Presence::Defaulted},
    {"notes_md_relative", Presence::Optional},
    {"attendees", Presence::Defaulted},
    {"calendar", Presence::Optional},
    {"recording_segments", Presence::Defaulted},
    {"language", Presence::Optional},
    {"interrupted", Presence::Defaulted},
    {"denoise_applied", Presence::Optional},
    {"speaker_map", Presence::Defaulted},
    {"diarization_unavailable", Presence::Defaulted},
    {"single_local_speaker", Presence::Defaulted},
    {"expected_speakers", Presence::Optional},
    {"sent_integration_ids", Presence::Defaulted},
    {"cluster_sides", Presence::Defaulted},
    {"mixed_clusters", Presence::Defaulted},
    {"cluster_sample_spans", Presence::Defaulted},
    {"sample_spans_on_audio_timeline", Presence::Defaulted},
    {"speaker_separation", Presence::Optional},
    {"diarize_count", Presence::Optional},
    {"diarization_id", Presence::Optional},
    {"dismissed_suggested_tag_ids", Presence::Defaulted},
    {"recording_kind", Presence::Optional},
    {"origin_device", Presence::Optional},
};
constexpr RecordSpec kManifestSpec{"SessionManifest", kManifestFields};

// Each element starts from a fresh value-initialised item, so members missing from one element
// never inherit values from the one before. The item is appended whatever read_one met, since
// failure is recorded in the reader. That is why read_session_manifest tests r.ok() before using
// the lists. Elements are added to what out already holds; it is not cleared first.
template <class T, class ReadFn>
void read_records(Reader& r, std::vector<T>& out, ReadFn&& read_one) {
  r.read_list([&] {
    T item{};
    read_one(r, item);
    out.push_back(std::move(item));
  });
}

void read_strings(Reader& r, std::vector<std::string>& out) {
  r.read_list([&] { out.push_back(r.read_string()); });
}

// An empty vector still produces the key with an empty list. Callers that want the member left out
// test for emptiness themselves, as is done for sent_integration_ids.
void write_strings(Writer& w, std::string_view name, const std::vector<std::string>& items) {
  w.key(name);
  w.write_list(items, [](Writer& out, const std::string& s) { out.write_string(s); });
}

// Compares neighbours only, which is enough to prove both sorted order and absence of duplicates.
// Indices 0, 2, 5 pass, since gaps are allowed; 0, 1, 1 fails on the repeat and 0, 2, 1 on the
// order. Empty and one-element lists pass without entering the loop.
bool strictly_increasing(const std::vector<ChunkManifest>& chunks) {
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i - 1].index >= chunks[i].index) return false;
  }
  return true;
}

// The name space of derived meeting ids, itself name-based so it is fixed.
const common::Uuid& meeting_id_namespace() {
  // Built once on first use, and the language makes that initialisation thread-safe. Changing the
  // name string would change every derived meeting id, so sessions that rely on derivation would
  // no longer match ids stored elsewhere.
  static const common::Uuid space = common::uuid_v5(common::kUuidNamespaceDns, "meeting-id.tamsu");
  return space;
}

}  // namespace

std::string_view aec_mode_text(AecMode mode) {
  return kAecSpellings[static_cast<std::size_t>(mode)];
}

// Text that matches no known mode becomes Unknown instead of failing the decode, so a manifest
// with a newer mode still loads. The original word is not kept: the next encode writes the
// spelling for Unknown. This is why aec_mode is read as a string and not through read_enum.
AecMode aec_mode_from_text(std::string_view text) {
  if (text == "disabled") return AecMode::Disabled;
  if (text == "always") return AecMode::Always;
  if (text == "capture") return AecMode::Capture;
  return AecMode::Unknown;
}

void read_attendee(json::Reader& r, Attendee& a) {
  r.read_record(kAttendeeSpec, [&](std::size_t field) {
    switch (field) {
      case kAttDisplayName:
        a.display_name = r.read_string();
        break;
      case kAttRole:
        a.role = static_cast<AttendeeRole>(r.read_enum(kRoleSpellings));
        break;
    }
  });
}

// Used both for the calendar member nested in a manifest and for a separate JSON value in
// calendar_link_from_value, so a change to the accepted form affects both. No extra sink is
// passed, so other members are not carried over into the link.
void read_calendar_link(json::Reader& r, CalendarLink& c) {
  r.read_record(kCalendarSpec, [&](std::size_t field) {
    switch (field) {
      case kCalProvider:
        c.provider = r.read_string();
        break;
      case kCalEventId:
        c.event_id = r.read_string();
        break;
      case kCalRecurrence:
        c.recurrence_id = r.read_optional([&] { return r.read_string(); });
        break;
      case kCalStart:
        c.planned_start_unix_seconds = r.read_i64();
        break;
      case kCalEnd:
        c.planned_end_unix_seconds = r.read_i64();
        break;
    }
  });
}

// Returns the position in kCalendarFields, which equals the CalendarField value: "provider" gives
// 0 and "planned_start_unix_seconds" gives 3. An unknown key gives the table size, 5, so callers
// must compare against that before using the result as an index. Matching is exact and
// case-sensitive.
std::size_t calendar_link_field_id(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kCalendarFields); ++i) {
    if (kCalendarFields[i].name == key) return i;
  }
  return std::size(kCalendarFields);
}

[[nodiscard]] std::expected<std::optional<CalendarLink>, json::JsonError> calendar_link_from_value(
    const json::JsonValue& value) {
  // Null is a successful answer meaning no link, so the result has three outcomes: an error, a
  // success holding nothing, and a success holding a link. Testing only the outer result does not
  // prove that a link is present.
  if (value.is_null()) return std::optional<CalendarLink>();
  auto link = json::read_value_record<CalendarLink>(value, read_calendar_link);
  if (!link) return std::unexpected(std::move(link.error()));
  return std::optional<CalendarLink>(std::move(*link));
}

// Folds a malformed value and an explicit null into the same empty result and discards the error.
// Callers that must tell the two apart need calendar_link_from_value.
std::optional<CalendarLink> calendar_link_or_none(const json::JsonValue& value) {
  auto link = calendar_link_from_value(value);
  if (!link) return std::nullopt;
  return std::move(*link);
}

// A version 5 UUID is computed from the namespace and the name alone, so the same session id gives
// the same meeting id on any machine and at any time. Nothing has to be stored for the two to stay
// linked.
std::string derived_meeting_id(std::string_view session_id) {
  return common::uuid_v5_string(meeting_id_namespace(), session_id);
}

// True for unsorted as well as duplicated chunks. Ask before calling dedupe_manifest_chunks,
// because its returned list stays empty when chunks were merely out of order. A manifest from
// decode_session_manifest has already been repaired, so this gives false for it.
bool manifest_chunks_need_repair(const SessionManifest& manifest) {
  return !strictly_increasing(manifest.chunks);
}

// Leaves manifest.chunks strictly increasing by index, with one entry per index, and returns the
// index of each entry removed. An index appears once per removed entry, so three entries for chunk
// 4 return 4 twice. Only the manifest changes; no audio file is touched.
std::vector<std::uint32_t> dedupe_manifest_chunks(SessionManifest& manifest,
                                                  const ChunkFilesExist& files_exist) {
  std::vector<std::uint32_t> dropped;
  auto& chunks = manifest.chunks;
  // An ordered list returns here before files_exist is called, so the usual case costs one pass
  // and no disk checks.
  if (strictly_increasing(chunks)) return dropped;

  // Sorting brings equal indices together, which the run scan below depends on. Stability matters
  // for full ties: entries with the same index, file state and start time keep their list order,
  // and the first of them wins.
  std::stable_sort(
      chunks.begin(), chunks.end(),
      [](const ChunkManifest& a, const ChunkManifest& b) { return a.index < b.index; });
  std::vector<ChunkManifest> kept;
  kept.reserve(chunks.size());
  std::size_t run_start = 0;
  while (run_start < chunks.size()) {
    std::size_t run_end = run_start + 1;
    while (run_end < chunks.size() && chunks[run_end].index == chunks[run_start].index) ++run_end;

    // A blind "first wins" could keep an entry whose audio is gone (a
    // crashed rotation writes a second entry for the same index); prefer
    // the entry with audio on disk, then the newer one.
    std::size_t best = run_start;
    // An empty files_exist counts each file as missing. All entries then compare equal on that
    // point, and the choice rests on the start time alone.
    bool best_exists = files_exist && files_exist(chunks[best]);
    for (std::size_t i = run_start + 1; i < run_end; ++i) {
      const bool exists = files_exist && files_exist(chunks[i]);
      // File presence outranks age. Take three entries for one index: start 100 without audio, 160
      // with audio, 200 without. The second replaces the first because its file exists, and the
      // third is skipped despite being newer, so 160 is kept and the index is reported twice.
      if (exists != best_exists) {
        if (exists) {
          best = i;
          best_exists = true;
        }
        continue;
      }
      // Reached only when both entries agree on file presence. The strict comparison leaves the
      // earlier entry in place when start times are equal.
      if (chunks[i].started_at_unix_seconds > chunks[best].started_at_unix_seconds) best = i;
    }
    kept.push_back(std::move(chunks[best]));
    // Runs once per surplus entry, not once per rejected position: a run of n entries yields n - 1
    // reports. Starting at run_start + 1 gives that count even when the kept entry is not the
    // first, as the whole run shares one index.
    for (std::size_t i = run_start + 1; i < run_end; ++i) {
      dropped.push_back(chunks[run_start].index);
      TAMSU_WARN(kLogTarget, "manifest {}: a second chunk {} dropped", manifest.session_id,
                 chunks[run_start].index);
    }
    run_start = run_end;
  }
  chunks = std::move(kept);
  return dropped;
}

// Writes the chunks exactly as given, without checking their order. Go through
// encode_session_manifest_pretty or session_manifest_to_value, which repair the list first.
void write_session_manifest(Writer& w, const SessionManifest& m) {
  w.begin_object();
  w.member("schema_version", m.schema_version);
  w.member("session_id", m.session_id);
  w.member("created_at_unix_seconds", m.created_at_unix_seconds);
  w.member("sample_rate", m.sample_rate);
  w.member("channels", m.channels);
  w.member("mic_source_id", m.mic_source_id);
  w.member("mic_source_node_name", m.mic_source_node_name);
  w.member("mic_source_description", m.mic_source_description);
  w.member("system_source_id", m.system_source_id);
  w.member("system_source_node_name", m.system_source_node_name);
  w.member("system_source_description", m.system_source_description);
  w.member("aec_mode", aec_mode_text(m.aec_mode));
  w.key("chunks");
  w.write_list(m.chunks, write_chunk);
  w.member("finalized_at_unix_seconds", m.finalized_at_unix_seconds);
  w.member("title", m.title);
  w.member("meeting_id", m.meeting_id);
  write_strings(w, "tag_ids", m.tag_ids);
  write_optional_path(w, "notes_md_relative", m.notes_md_relative);
  w.key("attendees");
  w.write_list(m.attendees, write_attendee);
  w.key("calendar");
  if (m.calendar) {
    write_calendar(w, *m.calendar);
  } else {
    w.write_null();
  }
  w.key("recording_segments");
  w.write_list(m.recording_segments, write_recording_segment);
  w.member("language", m.language);
  w.member("interrupted", m.interrupted);
  w.member("denoise_applied", m.denoise_applied);
  w.key("speaker_map");
  w.write_list(m.speaker_map, write_label);
  w.member("diarization_unavailable", m.diarization_unavailable);
  w.member("single_local_speaker", m.single_local_speaker);
  // From here on some members are written only when they carry something: an unset optional, an
  // empty list or a false flag leaves no key. The table marks each of these Optional or Defaulted,
  // so their absence is accepted on reading. Members such as tag_ids and cluster_sides are written
  // even when empty.
  if (m.expected_speakers) w.member("expected_speakers", *m.expected_speakers);
  if (!m.sent_integration_ids.empty())
    write_strings(w, "sent_integration_ids", m.sent_integration_ids);
  w.key("cluster_sides");
  w.write_list(m.cluster_sides, write_side);
  w.key("mixed_clusters");
  w.write_list(m.mixed_clusters, [](Writer& out, std::uint32_t id) { out.write_u32(id); });
  if (!m.cluster_sample_spans.empty()) {
    w.key("cluster_sample_spans");
    w.write_list(m.cluster_sample_spans, write_spans);
  }
  // Only true is ever written, so an absent key stands for false. This works as long as a fresh
  // SessionManifest starts with the flag false.
  if (m.sample_spans_on_audio_timeline) w.member("sample_spans_on_audio_timeline", true);
  w.member("speaker_separation", m.speaker_separation);
  if (m.diarize_count) {
    w.key("diarize_count");
    write_count(w, *m.diarize_count);
  }
  if (m.diarization_id) w.member("diarization_id", *m.diarization_id);
  write_strings(w, "dismissed_suggested_tag_ids", m.dismissed_suggested_tag_ids);
  if (m.recording_kind) w.member("recording_kind", *m.recording_kind);
  if (m.origin_device) w.member("origin_device", *m.origin_device);
  w.write_other_members(m.extra);
  w.end_object();
}

void read_session_manifest(Reader& r, SessionManifest& m) {
  // Has to be set before read_record, so that a file without the member reads as true while an
  // explicit false still overrides it. Set afterwards, it would overwrite what the file said.
  m.single_local_speaker = true;
  // The returned set of seen members is kept because the record alone cannot show whether
  // meeting_id came from the input or was merely left at its initial value.
  const json::FieldsSeen seen = r.read_record(
      kManifestSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSchemaVersion:
            m.schema_version = r.read_u32();
            break;
          case kSessionId:
            m.session_id = r.read_string();
            break;
          case kCreatedAt:
            m.created_at_unix_seconds = r.read_i64();
            break;
          case kSampleRate:
            m.sample_rate = r.read_u32();
            break;
          case kChannels:
            m.channels = r.read_u32();
            break;
          case kMicSourceId:
            m.mic_source_id = r.read_u32();
            break;
          case kMicNodeName:
            m.mic_source_node_name = r.read_string();
            break;
          case kMicDescription:
            m.mic_source_description = r.read_string();
            break;
          case kSystemSourceId:
            m.system_source_id = r.read_u32();
            break;
          case kSystemNodeName:
            m.system_source_node_name = r.read_string();
            break;
          case kSystemDescription:
            m.system_source_description = r.read_string();
            break;
          case kAecMode:
            m.aec_mode = aec_mode_from_text(r.read_string());
            break;
          case kChunks:
            read_records(r, m.chunks, read_chunk);
            break;
          case kFinalizedAt:
            m.finalized_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          case kTitle:
            m.title = read_optional_string(r);
            break;
          case kMeetingId:
            m.meeting_id = r.read_string();
            break;
          case kTagIds:
            read_strings(r, m.tag_ids);
            break;
          case kNotesMd:
            m.notes_md_relative = read_optional_path(r);
            break;
          case kAttendees:
            read_records(r, m.attendees, read_attendee);
            break;
          case kCalendar:
            // The callback builds a complete link and returns it, so the optional is filled in one
            // step. A failure inside read_calendar_link is noted in the reader and caught by the
            // r.ok() test below.
            m.calendar = r.read_optional([&] {
              CalendarLink link;
              read_calendar_link(r, link);
              return link;
            });
            break;
          case kRecordingSegments:
            read_records(r, m.recording_segments, read_segment);
            break;
          case kLanguage:
            m.language = read_optional_string(r);
            break;
          case kInterrupted:
            m.interrupted = r.read_bool();
            break;
          case kDenoiseApplied:
            m.denoise_applied = r.read_optional([&] { return r.read_bool(); });
            break;
          case kSpeakerMap:
            read_records(r, m.speaker_map, read_label);
            break;
          case kDiarizationUnavailable:
            m.diarization_unavailable = r.read_bool();
            break;
          case kSingleLocalSpeaker:
            m.single_local_speaker = r.read_bool();
            break;
          case kExpectedSpeakers:
            m.expected_speakers = r.read_optional([&] { return r.read_u32(); });
            break;
          case kSentIntegrations:
            read_strings(r, m.sent_integration_ids);
            break;
          case kClusterSides:
            read_records(r, m.cluster_sides, read_side);
            break;
          case kMixedClusters:
            r.read_list([&] { m.mixed_clusters.push_back(r.read_u32()); });
            break;
          case kClusterSampleSpans:
            read_records(r, m.cluster_sample_spans, read_spans);
            break;
          case kSpansOnTimeline:
            m.sample_spans_on_audio_timeline = r.read_bool();
            break;
          case kSpeakerSeparation:
            m.speaker_separation = r.read_optional([&] { return r.read_f32(); });
            break;
          case kDiarizeCount:
            m.diarize_count = r.read_optional([&] {
              // Follows the same pattern as the calendar: a local record is filled by its own
              // reader and handed back as the optional's value.
              DiarizeCount count;
              read_count(r, count);
              return count;
            });
            break;
          case kDiarizationId:
            m.diarization_id = read_optional_string(r);
            break;
          case kDismissedTags:
            read_strings(r, m.dismissed_suggested_tag_ids);
            break;
          case kRecordingKind:
            m.recording_kind = read_optional_string(r);
            break;
          case kOriginDevice:
            m.origin_device = read_optional_string(r);
            break;
        }
      },
      &m.extra);
  // After a failure the record may be half filled, so the clean-up and the id derivation below are
  // skipped and m must not be used. The caller learns of the error from the reader.
  if (!r.ok()) return;
  // A number beyond the 32-bit range reads as infinity, which the file form
  // cannot hold; treating it as absent now keeps a decoded record equal to
  // what its next encode reads back as.
  if (m.speaker_separation && !std::isfinite(*m.speaker_separation)) m.speaker_separation.reset();
  // Only the confidence is cleared; the label keeps its cluster and name. For example, 1e39
  // exceeds the largest 32-bit float, about 3.4e38, so it arrives as infinity and is removed,
  // while 0.62 stays.
  for (auto& label : m.speaker_map) {
    if (label.match_confidence && !std::isfinite(*label.match_confidence))
      label.match_confidence.reset();
  }
  // Done after the whole record is read, because session_id may come later in the input than other
  // members and the derivation needs its final value. Only a missing member triggers it: an id
  // present in the input is kept, whatever its text.
  if (!seen.has(kMeetingId)) m.meeting_id = derived_meeting_id(m.session_id);
}

// Repair comes after a successful read, and a failed read is returned untouched. The dropped
// indices are not passed on; they show up only as log warnings. The repair affects the returned
// record and not the bytes it came from.
json::Result<SessionManifest> decode_session_manifest(std::string_view bytes,
                                                      const ChunkFilesExist& files_exist) {
  auto manifest = json::read_json_record<SessionManifest>(bytes, read_session_manifest);
  if (!manifest) return manifest;
  dedupe_manifest_chunks(*manifest, files_exist);
  return manifest;
}

// The argument is const, so a broken chunk list is repaired in a full copy and the caller's
// manifest stays as it was. An ordered list is written directly and avoids that copy.
json::Result<std::string> encode_session_manifest_pretty(const SessionManifest& manifest) {
  if (strictly_increasing(manifest.chunks)) {
    return json::write_json_pretty(manifest, write_session_manifest);
  }
  SessionManifest repaired = manifest;
  // No file check is passed in, unlike during decoding. Callers that know which audio exists
  // should run dedupe_manifest_chunks with their own check beforehand.
  dedupe_manifest_chunks(repaired);
  return json::write_json_pretty(repaired, write_session_manifest);
}

// Applies the same test, repair and writer as the pretty text form, so both outputs describe the
// same chunks. Keep the two functions in step when either one changes.
json::Result<json::JsonValue> session_manifest_to_value(const SessionManifest& manifest) {
  if (strictly_increasing(manifest.chunks)) {
    return json::write_json_value(manifest, write_session_manifest);
  }
  SessionManifest repaired = manifest;
  dedupe_manifest_chunks(repaired);
  return json::write_json_value(repaired, write_session_manifest);
}

}  // namespace tamsu::records
