// Attributing segments to the speakers that diarization found. A segment
// within one speaker's turn takes that speaker; a segment whose words cross
// a change of speaker is split at word boundaries, and its pieces share a
// `split_group` number so that a later diarization run can join them again.
//
// A diarization run, per diarized track: `merge_split_groups` on the track's
// segments and their `speaker_id`s cleared; `renumber_split_groups` on the
// whole transcript; then `split_segments_at_turns` on every segment of the
// track with the next free group number (1 + the largest left, or 0), which
// goes up by one whenever a segment came back in two or more pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

// One turn of one chunk, in chunk-relative milliseconds. It covers
// [start_ms, end_ms) for the word test and [start_ms, end_ms] for the
// whole-segment test; where two turns are equally good, the earlier wins.
struct SpeakerTurn {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint32_t speaker = 0;

  bool operator==(const SpeakerTurn&) const = default;
};

// Consecutive words of one speaker, inside `split_segments_at_turns`.
struct WordRun {
  std::vector<records::Word> words;
  std::uint32_t speaker = 0;
};

// One segment (attributed, or unchanged), or two or more pieces carrying
// `group`. A segment without words or whose words do not match its text is
// only attributed. Words take the turn nearest their midpoint within
// 300 ms; runs shorter than two words or 400 ms are absorbed by a
// neighbour.
std::vector<records::Segment> split_segments_at_turns(const records::Segment& segment,
                                                      const std::vector<SpeakerTurn>& turns,
                                                      std::uint32_t group);

// A copy of the segment with the speaker that overlaps it most, else the one
// of the nearest turn within 300 ms, else its own `speaker_id`.
records::Segment assign_segment_speaker(const records::Segment& segment,
                                        const std::vector<SpeakerTurn>& turns);

// The piece of one run: the first piece starts where the segment started,
// the last ends where it ended; nothing when the run's words are all blank.
std::optional<records::Segment> build_split_piece(const records::Segment& segment,
                                                  const WordRun& run, std::size_t index,
                                                  std::size_t last_index, std::uint32_t group);

// One track's segments with every group of consecutive pieces joined back
// into one segment (without `split_group`); a group with a piece whose words
// do not match its text is dissolved instead.
std::vector<records::Segment> merge_split_groups(const std::vector<records::Segment>& segments);

// Numbers the sound, unbroken groups 0, 1, 2, ... in order of appearance and
// dissolves the others. True when any segment's `split_group` changed.
bool renumber_split_groups(records::SessionTranscript& transcript);

// Copies with trimmed texts, without the words that trim to nothing.
std::vector<records::Word> trimmed_nonempty_words(const std::vector<records::Word>& words);

}  // namespace tamsu::transcript
