// The transcript records: a session's recognised text per chunk and track,
// as timed segments with optional word timings. Times are milliseconds from
// the first sample of the chunk's own track file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsu::records {

struct Word {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;

  bool operator==(const Word&) const = default;
};

struct Segment {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  std::optional<float> confidence;
  std::optional<std::uint32_t> speaker_id;
  std::vector<Word> words;
  std::optional<std::uint32_t> split_group;

  bool operator==(const Segment&) const = default;
};

// Which audio a track transcript was recognised from, in declaration order.
enum class TranscriptTrack { MicAec, Mic, System };

struct TrackTranscript {
  TranscriptTrack track = TranscriptTrack::Mic;
  std::string source_wav_relative;
  std::vector<Segment> segments;

  bool operator==(const TrackTranscript&) const = default;
};

struct ChunkTranscript {
  std::uint32_t chunk_index = 0;
  std::vector<TrackTranscript> tracks;

  bool operator==(const ChunkTranscript&) const = default;
};

struct SessionTranscript {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::string provider;
  std::string model;
  std::int64_t transcribed_at_unix_seconds = 0;
  std::vector<ChunkTranscript> chunks;
  bool provisional = false;
  std::optional<std::int64_t> edited_at_unix_seconds;
  // In a deduplicated transcript: the `transcribed_at_unix_seconds` of the
  // transcript it was made from, so that a newer transcription shows it stale.
  std::optional<std::int64_t> source_transcribed_at_unix_seconds;

  bool operator==(const SessionTranscript&) const = default;
};

}  // namespace tamsu::records
