/*
 * Reads manifest JSON into three small records that hold just part of the full one. Each decoder
 * hands its read function to json::read_json_record; that function passes a field table to the
 * Reader, which calls back with the position of each member it meets. The enum beside each table
 * names those positions, so the two must stay in the same order. The payload and index views share
 * the chunk and attendee readers, so they accept and refuse the same entries.
 */
#include "tamsu/records/manifest_views.hpp"

#include "settings_util.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;

// The record names are those the messages quote ("struct M", "struct C").
enum ChunkViewField : std::size_t { kCDuration, kCIndex };
// The order also defines the list form of a chunk: [5, 2] means duration 5 and index 2.
constexpr Field kChunkViewFields[] = {
    {"duration_seconds", Presence::Defaulted},
    {"index", Presence::Defaulted},
};
constexpr RecordSpec kChunkViewSpec{"C", kChunkViewFields};

enum AttViewField : std::size_t { kAttName, kManifestViewsAttRole };
// An entry without a Presence is required: an attendee without display_name fails the whole view.
constexpr Field kAttViewFields[] = {{"display_name"}, {"role", Presence::Defaulted}};
constexpr RecordSpec kAttViewSpec{"Att", kAttViewFields};

enum PayloadField : std::size_t {
  kPSession,
  kPCreated,
  kPTitle,
  kPMeeting,
  kPTags,
  kPAttendees,
  kPChunks
};
// A manifest given as a list is read by these positions and may stop after the required ones, so
// ["s", 5] is enough. Inserting an entry in the middle shifts the meaning of such lists.
constexpr Field kPayloadFields[] = {
    {"session_id"},
    {"created_at_unix_seconds"},
    {"title", Presence::Defaulted},
    {"meeting_id", Presence::Defaulted},
    {"tag_ids", Presence::Defaulted},
    {"attendees", Presence::Defaulted},
    {"chunks", Presence::Defaulted},
};
constexpr RecordSpec kPayloadSpec{"M", kPayloadFields};

enum IndexField : std::size_t {
  kISession,
  kICreated,
  kIFinalized,
  kIChunks,
  kITitle,
  kITags,
  kIInterrupted,
  kIKind,
  kICalendar,
  kIAttendees,
};
// Optional and Defaulted members may both be missing from an object, but an Optional one must have
// its place in a list: ["s", 1] is refused and ["s", 1, null] reads.
constexpr Field kIndexFields[] = {
    {"session_id"},
    {"created_at_unix_seconds"},
    {"finalized_at_unix_seconds", Presence::Optional},
    {"chunks", Presence::Defaulted},
    {"title", Presence::Defaulted},
    {"tag_ids", Presence::Defaulted},
    {"interrupted", Presence::Defaulted},
    {"recording_kind", Presence::Defaulted},
    {"calendar", Presence::Defaulted},
    {"attendees", Presence::Defaulted},
};
constexpr RecordSpec kIndexSpec{"M", kIndexFields};

enum ProbeChunkField : std::size_t { kPcVoice };
constexpr Field kProbeChunkFields[] = {{"mic_voice_processed", Presence::Defaulted}};
constexpr RecordSpec kProbeChunkSpec{"ProbeChunk", kProbeChunkFields};

enum ProbeField : std::size_t { kPrDescription, kPrSingle, kPrChunks };
// The two Optional members come first, so a list must fill both places, if need be with null; only
// chunks may be left off.
constexpr Field kProbeFields[] = {
    {"mic_source_description", Presence::Optional},
    {"single_local_speaker", Presence::Optional},
    {"chunks", Presence::Defaulted},
};
constexpr RecordSpec kProbeSpec{"Probe", kProbeFields};

void read_chunk_view(Reader& r, ChunkView& c) {
  r.read_record(kChunkViewSpec, [&](std::size_t field) {
    switch (field) {
      case kCDuration:
        // Handles null itself, so it needs no read_optional around it. Fractions round up and
        // negative values become 0: 299.2 gives 300.
        c.duration_seconds = read_whole_seconds(r);
        break;
      case kCIndex:
        c.index = r.read_optional([&] { return r.read_u32(); });
        break;
    }
  });
}

void read_att_view(Reader& r, AttendeeView& a) {
  r.read_record(kAttViewSpec, [&](std::size_t field) {
    switch (field) {
      case kAttName:
        a.display_name = r.read_string();
        break;
      case kManifestViewsAttRole:
        // Kept as raw JSON, so a role the full decoder refuses, such as "Self", does not fail the
        // view.
        a.role = r.read_value();
        break;
    }
  });
}

// Appends without clearing, so the target has to start out empty.
void read_string_list(Reader& r, std::vector<std::string>& out) {
  r.read_list([&] { out.push_back(r.read_string()); });
}

void read_payload(Reader& r, PayloadManifestView& m) {
  // The seen set tells a missing meeting_id from one stored as an empty string, which must stay
  // empty. The check waits until the record is read, since session_id may come after other
  // members.
  const json::FieldsSeen seen = r.read_record(kPayloadSpec, [&](std::size_t field) {
    switch (field) {
      case kPSession:
        m.session_id = r.read_string();
        break;
      case kPCreated:
        m.created_at_unix_seconds = r.read_i64();
        break;
      case kPTitle:
        m.title = r.read_optional([&] { return r.read_string(); });
        break;
      case kPMeeting:
        // No read_optional here: the member may be missing, but a stored null is an error.
        m.meeting_id = r.read_string();
        break;
      case kPTags:
        read_string_list(r, m.tag_ids);
        break;
      case kPAttendees:
        deserialize_attendee_view(r, m.attendees);
        break;
      case kPChunks:
        deserialize_chunk_view(r, m.chunks);
        break;
    }
  });
  // The id the full record gives a manifest stored without one, so the
  // webhook names the meeting as the rest of the program does.
  if (r.ok() && !seen.has(kPMeeting)) m.meeting_id = derived_meeting_id(m.session_id);
}

void read_index(Reader& r, IndexManifestView& m) {
  r.read_record(kIndexSpec, [&](std::size_t field) {
    switch (field) {
      case kISession:
        m.session_id = r.read_string();
        break;
      case kICreated:
        m.created_at_unix_seconds = r.read_i64();
        break;
      case kIFinalized:
        m.finalized_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
        break;
      case kIChunks:
        deserialize_chunk_view(r, m.chunks);
        break;
      case kITitle:
        m.title = r.read_optional([&] { return r.read_string(); });
        break;
      case kITags:
        read_string_list(r, m.tag_ids);
        break;
      case kIInterrupted:
        // A missing flag leaves the view's default, while null is refused.
        m.interrupted = r.read_bool();
        break;
      case kIKind:
        m.recording_kind = r.read_optional([&] { return r.read_string(); });
        break;
      case kICalendar:
        // Taken as it is, whatever its shape, so a malformed link can't keep a recording out of
        // the index.
        m.calendar = r.read_value();
        break;
      case kIAttendees:
        deserialize_attendee_view(r, m.attendees);
        break;
    }
  });
}

void read_probe(Reader& r, Probe& p) {
  r.read_record(kProbeSpec, [&](std::size_t field) {
    switch (field) {
      case kPrDescription:
        p.mic_source_description = r.read_optional([&] { return r.read_string(); });
        break;
      case kPrSingle:
        // Stays empty when the member is missing or null, so a stored false can be told from no
        // answer.
        p.single_local_speaker = r.read_optional([&] { return r.read_bool(); });
        break;
      case kPrChunks:
        r.read_list([&] {
          // Made anew for each entry, so a chunk without the flag gets the default and not the
          // value of the one before.
          ProbeChunk chunk;
          r.read_record(kProbeChunkSpec,
                        [&](std::size_t) { chunk.mic_voice_processed = r.read_bool(); });
          p.chunks.push_back(chunk);
        });
        break;
    }
  });
}

}  // namespace

// Appends one view per entry, each written as an object or as a list in table order. Null in place
// of the list is an error, while a missing member leaves the list empty.
void deserialize_attendee_view(Reader& r, std::vector<AttendeeView>& out) {
  r.read_list([&] {
    AttendeeView a;
    read_att_view(r, a);
    out.push_back(std::move(a));
  });
}

void deserialize_chunk_view(Reader& r, std::vector<ChunkView>& out) {
  r.read_list([&] {
    ChunkView c;
    read_chunk_view(r, c);
    out.push_back(c);
  });
}

// The input must be one complete JSON value; anything but whitespace after it is an error. The
// result holds either the view or the message with its position.
json::Result<PayloadManifestView> decode_payload_manifest_view(std::string_view bytes) {
  return json::read_json_record<PayloadManifestView>(bytes, read_payload);
}

json::Result<IndexManifestView> decode_index_manifest_view(std::string_view bytes) {
  return json::read_json_record<IndexManifestView>(bytes, read_index);
}

json::Result<Probe> decode_probe_view(std::string_view bytes) {
  return json::read_json_record<Probe>(bytes, read_probe);
}

}  // namespace tamsu::records
