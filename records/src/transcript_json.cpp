/*
 * Converts session transcripts between their structs and JSON. The types nest as session, chunks,
 * tracks, segments and words, and each level has a writer and a reader that hand their lists to
 * the level below. Readers are driven by a RecordSpec: read_record reports which field it has
 * reached by position, and the switch fills the matching member. The entry points at the end wrap
 * the session pair, and also allow a bare word list to be read from an already parsed value.
 */
#include "tamsu/records/transcript_json.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Indexed by TranscriptTrack for writing and searched for reading, so the order must follow the
// enum: position 0 is "mic_aec", 1 is "mic" and 2 is "system".
constexpr std::string_view kTrackSpellings[] = {"mic_aec", "mic", "system"};

// Positions in kWordFields. The other field enums here pair with their tables in the same way, so
// a new field goes at the same place in both.
enum WordField : size_t { kWordText, kWordStart, kWordEnd };
constexpr Field kWordFields[] = {{"text"}, {"start_ms"}, {"end_ms"}};
constexpr RecordSpec kWordSpec{"Word", kWordFields};

enum TranscriptJsonSegmentField : size_t {
  kSegStart,
  kSegEnd,
  kSegText,
  kSegConfidence,
  kSegSpeaker,
  kSegWords,
  kSegSplitGroup,
};
// Fields without a Presence are required. The marked ones may be missing, which matches
// write_segment leaving out "words" and "split_group" when there is nothing to store.
constexpr Field kTranscriptJsonSegmentFields[] = {
    {"start_ms"},
    {"end_ms"},
    {"text"},
    {"confidence", Presence::Optional},
    {"speaker_id", Presence::Optional},
    {"words", Presence::Defaulted},
    {"split_group", Presence::Optional},
};
constexpr RecordSpec kTranscriptJsonSegmentSpec{"Segment", kTranscriptJsonSegmentFields};

enum TrackField : size_t { kTrackTrack, kTrackSource, kTrackSegments };
constexpr Field kTrackFields[] = {{"track"}, {"source_wav_relative"}, {"segments"}};
constexpr RecordSpec kTrackSpec{"TrackTranscript", kTrackFields};

enum TranscriptJsonChunkField : size_t { kChunkIndex, kChunkTracks };
constexpr Field kTranscriptJsonChunkFields[] = {{"chunk_index"}, {"tracks"}};
constexpr RecordSpec kTranscriptJsonChunkSpec{"ChunkTranscript", kTranscriptJsonChunkFields};

// Follows the order of kSessionFields; for example, kProvisional is 6 and "provisional" is entry
// 6, counting from 0.
enum SessionField : size_t {
  kTranscriptJsonSchemaVersion,
  kTranscriptJsonSessionId,
  kProvider,
  kTranscriptJsonModel,
  kTranscribedAt,
  kTranscriptJsonChunks,
  kProvisional,
  kEditedAt,
  kSourceTranscribedAt,
};
constexpr Field kSessionFields[] = {
    {"schema_version"},
    {"session_id"},
    {"provider"},
    {"model"},
    {"transcribed_at_unix_seconds"},
    {"chunks"},
    {"provisional", Presence::Defaulted},
    {"edited_at_unix_seconds", Presence::Optional},
    {"source_transcribed_at_unix_seconds", Presence::Optional},
};
constexpr RecordSpec kSessionSpec{"SessionTranscript", kSessionFields};

// Appends an empty word first and fills it in place, so the vector should be empty on entry; words
// already there would be kept in front. The other list fields are read the same way.
void read_words(Reader& r, std::vector<Word>& words) {
  r.read_list([&] { read_word(r, words.emplace_back()); });
}

}  // namespace

void write_track(Writer& w, const TrackTranscript& track) {
  w.begin_object();
  w.member("track", transcript_track_name(track.track));
  w.key("source_wav_relative");
  // Goes through write_path, not the plain string member, to pair with read_path in read_track.
  w.write_path(track.source_wav_relative);
  w.key("segments");
  w.write_list(track.segments, write_segment);
  w.end_object();
}

void read_track(Reader& r, TrackTranscript& track) {
  r.read_record(kTrackSpec, [&](size_t field) {
    switch (field) {
      case kTrackTrack:
        // The cast is valid only while kTrackSpellings and the enum share one order.
        track.track = static_cast<TranscriptTrack>(r.read_enum(kTrackSpellings));
        break;
      case kTrackSource:
        track.source_wav_relative = r.read_path();
        break;
      case kTrackSegments:
        r.read_list([&] { read_segment(r, track.segments.emplace_back()); });
        break;
    }
  });
}

// The returned view points into a static table, so it stays valid for the whole run.
std::string_view transcript_track_name(TranscriptTrack track) {
  return kTrackSpellings[static_cast<size_t>(track)];
}

void write_word(Writer& w, const Word& word) {
  w.begin_object();
  w.member("text", word.text);
  w.member("start_ms", word.start_ms);
  w.member("end_ms", word.end_ms);
  w.end_object();
}

void read_word(Reader& r, Word& word) {
  r.read_record(kWordSpec, [&](size_t field) {
    switch (field) {
      case kWordText:
        word.text = r.read_string();
        break;
      case kWordStart:
        word.start_ms = r.read_u32();
        break;
      case kWordEnd:
        word.end_ms = r.read_u32();
        break;
    }
  });
}

// Confidence and speaker are handed to the writer even when unset, while the last two members are
// skipped altogether when there is nothing to write.
void write_segment(Writer& w, const Segment& segment) {
  w.begin_object();
  w.member("start_ms", segment.start_ms);
  w.member("end_ms", segment.end_ms);
  w.member("text", segment.text);
  w.member("confidence", segment.confidence);
  w.member("speaker_id", segment.speaker_id);
  // An explicit empty "words" list in the input is therefore dropped when written again; both
  // forms read as no words.
  if (!segment.words.empty()) {
    w.key("words");
    w.write_list(segment.words, write_word);
  }
  if (segment.split_group) w.member("split_group", *segment.split_group);
  w.end_object();
}

void read_segment(Reader& r, Segment& segment) {
  r.read_record(kTranscriptJsonSegmentSpec, [&](size_t field) {
    switch (field) {
      case kSegStart:
        segment.start_ms = r.read_u32();
        break;
      case kSegEnd:
        segment.end_ms = r.read_u32();
        break;
      case kSegText:
        segment.text = r.read_string();
        break;
      case kSegConfidence:
        // read_optional runs the inner reader only when a value is present, so an unset confidence
        // stays distinct from 0.
        segment.confidence = r.read_optional([&] { return r.read_f32(); });
        break;
      case kSegSpeaker:
        segment.speaker_id = r.read_optional([&] { return r.read_u32(); });
        break;
      case kSegWords:
        read_words(r, segment.words);
        break;
      case kSegSplitGroup:
        segment.split_group = r.read_optional([&] { return r.read_u32(); });
        break;
    }
  });
}

void write_chunk_transcript(Writer& w, const ChunkTranscript& chunk) {
  w.begin_object();
  w.member("chunk_index", chunk.chunk_index);
  w.key("tracks");
  w.write_list(chunk.tracks, write_track);
  w.end_object();
}

void read_chunk_transcript(Reader& r, ChunkTranscript& chunk) {
  r.read_record(kTranscriptJsonChunkSpec, [&](size_t field) {
    switch (field) {
      case kChunkIndex:
        chunk.chunk_index = r.read_u32();
        break;
      case kChunkTracks:
        r.read_list([&] { read_track(r, chunk.tracks.emplace_back()); });
        break;
    }
  });
}

// The last three members are left out unless set, so a plain transcript ends with its chunks.
void write_session_transcript(Writer& w, const SessionTranscript& transcript) {
  w.begin_object();
  w.member("schema_version", transcript.schema_version);
  w.member("session_id", transcript.session_id);
  w.member("provider", transcript.provider);
  w.member("model", transcript.model);
  w.member("transcribed_at_unix_seconds", transcript.transcribed_at_unix_seconds);
  w.key("chunks");
  w.write_list(transcript.chunks, write_chunk_transcript);
  // Only true is ever written. Input that says false loses the key on rewriting, which is why the
  // reader must accept its absence.
  if (transcript.provisional) w.member("provisional", true);
  if (transcript.edited_at_unix_seconds) {
    w.member("edited_at_unix_seconds", *transcript.edited_at_unix_seconds);
  }
  if (transcript.source_transcribed_at_unix_seconds) {
    w.member("source_transcribed_at_unix_seconds", *transcript.source_transcribed_at_unix_seconds);
  }
  w.end_object();
}

// Expects a freshly constructed transcript: fields missing from the input are not assigned here
// and keep the values they had, and chunks are appended.
void read_session_transcript(Reader& r, SessionTranscript& transcript) {
  r.read_record(kSessionSpec, [&](size_t field) {
    switch (field) {
      case kTranscriptJsonSchemaVersion:
        transcript.schema_version = r.read_u32();
        break;
      case kTranscriptJsonSessionId:
        transcript.session_id = r.read_string();
        break;
      case kProvider:
        transcript.provider = r.read_string();
        break;
      case kTranscriptJsonModel:
        transcript.model = r.read_string();
        break;
      case kTranscribedAt:
        transcript.transcribed_at_unix_seconds = r.read_i64();
        break;
      case kTranscriptJsonChunks:
        r.read_list([&] { read_chunk_transcript(r, transcript.chunks.emplace_back()); });
        break;
      case kProvisional:
        transcript.provisional = r.read_bool();
        break;
      case kEditedAt:
        transcript.edited_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
        break;
      case kSourceTranscribedAt:
        transcript.source_transcribed_at_unix_seconds =
            r.read_optional([&] { return r.read_i64(); });
        break;
    }
  });
}

// Uses the indented layout, and passes a write failure to the caller as a Result instead of
// returning an empty string.
json::Result<std::string> serialize_session_transcript(const SessionTranscript& transcript) {
  return json::write_json_pretty(transcript, write_session_transcript);
}

json::Result<SessionTranscript> deserialize_session_transcript(std::string_view bytes) {
  return json::read_json_record<SessionTranscript>(bytes, read_session_transcript);
}

// Reads words out of a JSON value that has already been parsed, using the same field rules as
// words inside a segment.
json::Result<std::vector<Word>> words_from_value(const json::JsonValue& value) {
  return json::read_value_record<std::vector<Word>>(value, read_words);
}

}  // namespace tamsu::records
