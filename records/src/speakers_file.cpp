/*
 * Turns a SpeakersFile into pretty JSON and back. The field tables name the members and say which
 * may be left out, the writers put them out in a fixed order, and the readers switch on the index
 * that the record reader hands them. Members the tables do not name are collected in extra on
 * reading and written after the known ones, so a rewrite keeps them.
 */
#include "tamsu/records/speakers_file.hpp"

#include <cmath>

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// These enumerators are indexes into kFileFields, so both must keep the same order; otherwise
// read_file would put a value into the wrong member.
enum FileField : std::size_t { kSpeakersFileSchema, kRunId, kSpeakersFileSpeakers };
// An Optional member may be absent or null. A Defaulted one may be absent but not null, so a null
// speakers member is refused.
constexpr Field kFileFields[] = {
    {"schema_version"},
    {"diarization_id", Presence::Optional},
    {"speakers", Presence::Defaulted},
};
constexpr RecordSpec kFileSpec{"SpeakersFile", kFileFields};

enum SpeakerField : std::size_t { kId, kName, kNameSource, kCosine };
constexpr Field kSpeakerFields[] = {
    {"id"},
    {"name", Presence::Optional},
    {"name_source", Presence::Optional},
    {"match_cosine", Presence::Optional},
};
constexpr RecordSpec kSpeakerSpec{"Speaker", kSpeakerFields};

void write_speaker(Writer& w, const Speaker& s) {
  w.begin_object();
  w.member("id", s.id);
  // No value means no member at all, so a null read from a file is gone after a rewrite.
  if (s.name) w.member("name", *s.name);
  if (s.name_source) w.member("name_source", *s.name_source);
  // Written as null when not finite, as every 32-bit float member is.
  if (s.match_cosine) w.member("match_cosine", *s.match_cosine);
  w.write_other_members(s.extra);
  w.end_object();
}

void write_file(Writer& w, const SpeakersFile& f) {
  w.begin_object();
  w.member("schema_version", f.schema_version);
  if (f.diarization_id) w.member("diarization_id", *f.diarization_id);
  w.key("speakers");
  // Written even when there are no speakers, as an empty list.
  w.write_list(f.speakers, write_speaker);
  w.write_other_members(f.extra);
  w.end_object();
}

void read_speaker(Reader& r, Speaker& s) {
  r.read_record(
      kSpeakerSpec,
      [&](std::size_t field) {
        switch (field) {
          case kId:
            s.id = r.read_u32();
            break;
          case kName:
            s.name = r.read_optional([&] { return r.read_string(); });
            break;
          case kNameSource:
            s.name_source = r.read_optional([&] { return r.read_string(); });
            break;
          case kCosine:
            s.match_cosine = r.read_optional([&] { return r.read_f32(); });
            // A number past a float's range names no cosine; kept, it
            // would be written as null and read back as none.
            if (s.match_cosine && !std::isfinite(*s.match_cosine)) s.match_cosine.reset();
            break;
        }
      },
      &s.extra);
}

void read_file(Reader& r, SpeakersFile& f) {
  r.read_record(
      kFileSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSpeakersFileSchema:
            f.schema_version = r.read_u32();
            break;
          case kRunId:
            f.diarization_id = r.read_optional([&] { return r.read_string(); });
            break;
          case kSpeakersFileSpeakers:
            r.read_list([&] {
              // A new Speaker for each element keeps one speaker's optional values from showing up
              // in the next.
              Speaker speaker;
              read_speaker(r, speaker);
              f.speakers.push_back(std::move(speaker));
            });
            break;
        }
      },
      &f.extra);
}

}  // namespace

json::Result<std::string> encode_speakers_file(const SpeakersFile& file) {
  return json::write_json_pretty(file, write_file);
}

json::Result<SpeakersFile> decode_speakers_file(std::string_view bytes) {
  return json::read_json_record<SpeakersFile>(bytes, read_file);
}

}  // namespace tamsu::records
