// The JSON form of the transcript records: `transcript.json` and
// `transcript.dedup.json` as whole pretty documents, and the pieces other
// records embed (a chunk's transcript, a segment's words).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::records {

// "mic_aec", "mic" or "system".
std::string_view transcript_track_name(TranscriptTrack track);

// The pretty document. Fails only when a `source_wav_relative` is not UTF-8.
[[nodiscard]] json::Result<std::string> serialize_session_transcript(
    const SessionTranscript& transcript);
// A whole document; the callers pass the file's plaintext.
[[nodiscard]] json::Result<SessionTranscript> deserialize_session_transcript(
    std::string_view bytes);

// A `words` array out of an already parsed value.
[[nodiscard]] json::Result<std::vector<Word>> words_from_value(const json::JsonValue& value);

// Codecs of the nested records, for records that carry them.
void write_word(json::Writer& w, const Word& word);
void read_word(json::Reader& r, Word& word);
void write_segment(json::Writer& w, const Segment& segment);
void read_segment(json::Reader& r, Segment& segment);
void write_track(json::Writer& w, const TrackTranscript& track);
void read_track(json::Reader& r, TrackTranscript& track);
void write_chunk_transcript(json::Writer& w, const ChunkTranscript& chunk);
void read_chunk_transcript(json::Reader& r, ChunkTranscript& chunk);
void write_session_transcript(json::Writer& w, const SessionTranscript& transcript);
void read_session_transcript(json::Reader& r, SessionTranscript& transcript);

}  // namespace tamsu::records
