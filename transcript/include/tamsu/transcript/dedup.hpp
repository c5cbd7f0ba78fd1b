// Cross-track deduplication: one utterance recognised on both the
// microphone and the system track loses the copy whose own track is quiet
// over it (the echo); neighbouring segments of one track lose the words
// they repeat where they join. Levels are measured on each segment's
// energy-tightened span, so a long segment is judged where it speaks.
//
//   auto outcome = dedup_transcript(transcript, session_dir, DedupSettings{});
//   write(outcome.transcript);   // the input stays as it was
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

struct DedupSettings {
  // Lowest jaccard_similarity at which two segments are one utterance.
  float similarity_threshold = 0.6F;
  // A duplicate is dropped when its own level is at or below its ceiling.
  float mic_max_dbfs = -35.0F;
  float system_max_dbfs = -35.0F;
  // Time slack for pairing across tracks and for repeated-word trimming.
  std::uint32_t window_ms = 500;
  bool drop_backchannels = true;
  bool operator==(const DedupSettings&) const = default;
};

struct DedupOutcome {
  records::SessionTranscript transcript;
  std::uint64_t segments_dropped = 0;
  std::uint64_t segments_kept = 0;
  std::uint64_t bounds_tightened = 0;
  DedupSettings settings;
};

// Never fails: a paired chunk whose track file cannot be read is passed
// through unchanged with a warning, like a chunk that has only one track,
// so one damaged file does not cost the rest of the session its clean-up.
DedupOutcome dedup_transcript(const records::SessionTranscript& transcript,
                              const std::filesystem::path& session_dir,
                              const DedupSettings& settings);

// Drops the words each segment repeats from the end of the one before it
// (three words or more, exactly or after one word of its own); a segment
// that is all repeat goes and counts in `dropped`.
std::vector<records::Segment> trim_repeated_words(std::vector<records::Segment> segments,
                                                  std::uint32_t window_ms, std::uint64_t& dropped);

// Removes the segment's first `n` words (text and timing).
void drop_leading_words(records::Segment& segment, std::size_t n);

// Moves every segment onto the speech inside it; counts those that moved.
std::vector<records::Segment> tighten_segment_bounds(std::vector<records::Segment> segments,
                                                     const audio::WavSamples& audio,
                                                     std::uint64_t& changed);

// The loud part of [start_ms, end_ms) in 100 ms windows (within 20 dB of
// the loudest and above -55 dBFS), with 120 ms either side, never beyond
// the span; nothing without speech.
std::optional<std::pair<std::uint32_t, std::uint32_t>> speech_bounds(const audio::WavSamples& audio,
                                                                     std::uint32_t start_ms,
                                                                     std::uint32_t end_ms);

// RMS level of the span in dBFS; -120 for an empty or silent span.
float segment_level_dbfs(const audio::WavSamples& audio, std::uint32_t start_ms,
                         std::uint32_t end_ms);

}  // namespace tamsu::transcript
