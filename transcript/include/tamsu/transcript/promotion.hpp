// Live transcript lines as the promotion of the live transcript and the live
// pipeline's echo check compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/track.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/transcript/compare.hpp"

namespace tamsu::transcript {

// One final live line, times on the session timeline.
struct LiveLine {
  std::string text;
  std::vector<records::Word> words;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  records::Track track = records::Track::Mic;

  bool operator==(const LiveLine&) const = default;
};

// The share of the words of `a` that find a partner in `b` with the same
// prefix (the first four characters, or the whole of a shorter word); each
// word of `b` serves one word of `a`. 0 for an empty `a`.
float prefix_coverage(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Like prefix_coverage, but only words of `a` found in `b` in the same order
// count (the longest such run): an echo repeats the far end's words in the
// order they were said.
float ordered_prefix_coverage(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The pooled-echo score of a microphone line: how much of it the system
// lines starting within `window_ms` of it say together, in the order they
// said it (ordered_prefix_coverage over their joined texts). Absent for a system
// line and for a line of fewer than four words (in comparison form); 0 when
// no system line lies in the window. The live pipeline drops a microphone
// line scoring 0.75 or more over 20000 ms as an echo.
std::optional<float> text_similarity(const LiveLine& line, const std::vector<LiveLine>& others,
                                     std::uint32_t window_ms);

// A line as the promotion compares it: the comparison form of its text, its
// words, their adjacent pairs, and the line's position in the list given.
struct CompareKey {
  std::string text;
  std::vector<std::string> words;
  WordPairs bigrams;
  std::size_t line = 0;
};

std::vector<CompareKey> build_compare_keys(const std::vector<LiveLine>& lines);

// Whether `words` appear in `pool` in order, matched by prefix; a word not
// found moves the search to the end of the pool, so every later word misses
// too. False once more than `max_misses` words miss.
bool matches_in_order(const std::vector<std::string>& words, const std::vector<std::string>& pool,
                      std::size_t max_misses);

// A stretch of the session timeline, in milliseconds.
struct TranscriptGap {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const TranscriptGap&) const = default;
};

// The stretches of [0, total_ms) that no span covers and that are longer
// than `min_gap_ms`, in time order. Spans with start >= end are ignored.
std::vector<TranscriptGap> find_transcript_gaps(std::vector<TranscriptGap> spans,
                                                std::uint32_t total_ms, std::uint32_t min_gap_ms);

// The bleed rate: of the microphone lines with four words or more, the
// share whose words the system lines starting within 20 s of them cover by
// prefix to 0.75 or more, with at least 0.6 of the line's adjacent word
// pairs among those of the system lines' words pooled in the order given.
// 0 without such a line.
float measure_promote_quality(const std::vector<LiveLine>& lines);

// The index into `system_keys` of the system line nearest in time among a
// group of at least two near system lines whose words, pooled in time
// order, the microphone line repeats in order.
std::optional<std::size_t> find_pooled_duplicate(const CompareKey& mic,
                                                 const std::vector<LiveLine>& lines,
                                                 const std::vector<const CompareKey*>& system_keys);

// The share of microphone lines of four words or more that repeat several
// near system lines together.
float measure_pooled_dup_rate(const std::vector<LiveLine>& lines);

// Asked about a microphone line and a system line with the same words:
// true when the system copy comes later (it is the echo), false when the
// microphone's does, nothing when it cannot tell. Called from one thread,
// one call at a time.
using EchoDirection =
    std::function<std::optional<bool>(const LiveLine& mic, const LiveLine& system)>;

// The lines without one copy of each utterance that both tracks carry, in
// the given order. A microphone line of one or two words goes only when the
// echo direction is known: such short replies ("yes", "thank you") are
// often the local speaker's own answer, not the far end's echo. Nor does a
// microphone line go as the far end's echo when it starts over a second
// after the system line's copy of its first word (or, without word times,
// after that line's end): an echo comes no later than its path.
std::vector<LiveLine> remove_cross_track_duplicates(const std::vector<LiveLine>& lines,
                                                    const EchoDirection& echo_direction);

// A chunk of the session as the promotion places lines in it: where it
// starts on the session timeline and its track files as the manifest names
// them. Given in ascending `start_ms`.
struct LiveChunk {
  std::uint32_t chunk_index = 0;
  std::uint32_t start_ms = 0;
  std::string mic_path;
  std::string system_path;
  records::TranscriptTrack mic_track = records::TranscriptTrack::Mic;
  bool operator==(const LiveChunk&) const = default;
};

// The lines without cross-track duplicates, each made a segment of the last
// chunk starting at or before it (times made chunk-relative); lines before
// the first chunk are left out. Every chunk gets its microphone and its
// system track; provider and model are both `provider`.
records::SessionTranscript build_transcript_from_live(const std::vector<LiveLine>& lines,
                                                      const std::vector<LiveChunk>& chunks,
                                                      const std::string& session_id,
                                                      const std::string& provider,
                                                      std::int64_t transcribed_at_unix_seconds,
                                                      const EchoDirection& echo_direction);

// The microphone lines alone, each chunk holding only its microphone track:
// the transcript of a recording made on a phone.
records::SessionTranscript build_promoted_transcript(const std::vector<LiveLine>& lines,
                                                     const std::vector<LiveChunk>& chunks,
                                                     const std::string& session_id,
                                                     const std::string& provider,
                                                     std::int64_t transcribed_at_unix_seconds);

}  // namespace tamsu::transcript
