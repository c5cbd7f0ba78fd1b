/*
 * Checks how a segment is cut where the speaker changes, how the pieces are joined again, and how
 * the group numbers that tie them are kept compact. The split group links the three steps:
 * splitting writes the number it is given, merging joins pieces that share one and clears it, and
 * renumbering closes the gaps. turn_segment_of builds segments whose text matches their words, and
 * tests that need a mismatch edit the text or the words afterwards.
 */
#include "tamsu/transcript/speaker_turns.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {
namespace {

using records::Segment;
using records::Word;

constexpr std::uint32_t kA = 10;
constexpr std::uint32_t kB = 20;
constexpr std::uint32_t kC = 30;

// Joins the words with single spaces, a form in which text and words count as consistent. The
// caller sets speaker and group itself.
Segment turn_segment_of(std::uint32_t start, std::uint32_t end, std::vector<Word> words) {
  Segment segment;
  segment.start_ms = start;
  segment.end_ms = end;
  for (std::size_t i = 0; i < words.size(); ++i) {
    segment.text += (i > 0 ? " " : "") + words[i].text;
  }
  segment.words = std::move(words);
  segment.confidence = 0.5F;
  return segment;
}

// The midpoints are 100, 255, 455, 1100 and 1455, and a word belongs to the turn around its
// midpoint. The pause from 600 to 1000 holds the change from A to B.
const std::vector<Word> kSoIThinkWeAgree = {{"so", 0, 200},
                                            {"I", 210, 300},
                                            {"think", 310, 600},
                                            {"we", 1000, 1200},
                                            {"agree", 1210, 1700}};

TEST(SplitSegmentsAtTurns, SplitsAtTheChangeOfSpeaker) {
  const Segment segment = turn_segment_of(0, 1800, kSoIThinkWeAgree);
  const auto pieces = split_segments_at_turns(segment, {{0, 800, kA}, {900, 2000, kB}}, 4);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "so I think");
  EXPECT_EQ(pieces[0].start_ms, 0u);
  // Inner edges come from the words (600 and 1000), outer edges from the segment: the last piece
  // ends at 1800, not at 1700 where "agree" ends.
  EXPECT_EQ(pieces[0].end_ms, 600u);
  EXPECT_EQ(pieces[0].speaker_id, kA);
  EXPECT_EQ(pieces[1].text, "we agree");
  EXPECT_EQ(pieces[1].start_ms, 1000u);
  EXPECT_EQ(pieces[1].end_ms, 1800u);
  EXPECT_EQ(pieces[1].speaker_id, kB);
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece.split_group, 4u);
    EXPECT_EQ(piece.confidence, 0.5F);
    EXPECT_TRUE(segment_words_consistent(piece));
  }
}

// Each case must come back as one segment, changed in its speaker at most. In the tie case turn
// ends are exclusive: B's last millisecond is 400, as far from 500 as A's start at 600. A wins by
// its place in the list, though B comes first in time.
TEST(SplitSegmentsAtTurns, WholeSegmentCases) {
  struct Case {
    const char* name;
    Segment segment;
    std::vector<SpeakerTurn> turns;
    std::optional<std::uint32_t> speaker;
  };
  Segment grouped = turn_segment_of(0, 3000,
                                    {{"one", 0, 300},
                                     {"two", 400, 800},
                                     {"three", 900, 1200},
                                     {"four", 1300, 1400},
                                     {"five", 1500, 1900},
                                     {"six", 2000, 2500}});
  // A segment that stays whole keeps its own group: 9 survives although the call passes 77.
  grouped.split_group = 9;
  Segment inconsistent = turn_segment_of(0, 1800, kSoIThinkWeAgree);
  // The full stop is in no word, so the words cannot be used to cut and the segment is only
  // attributed.
  inconsistent.text = "so I think we agree.";
  Segment far_words = turn_segment_of(0, 5000, {{"a", 0, 100}, {"b", 200, 300}});
  // Measured from the segment's end at 1000, the turn at 1200 is within 300 ms and the one at 1400
  // is not.
  Segment near_turn = turn_segment_of(0, 1000, {{"a", 0, 100}});
  Segment own_speaker = turn_segment_of(0, 1000, {{"a", 0, 100}});
  own_speaker.speaker_id = kC;
  const std::vector<Case> cases = {
      // 'we' (mid 1100) is 301 ms from A's end: no speaker; it and 'agree'
      // take A from the word before.
      {"gaps take the previous speaker",
       turn_segment_of(0, 1800, kSoIThinkWeAgree),
       {{0, 800, kA}},
       kA},
      // A one-word run of B between A runs is absorbed; the A runs join.
      {"short run absorbed", grouped, {{0, 1250, kA}, {1250, 1450, kB}, {1450, 3000, kA}}, kA},
      // Only attributed: B overlaps 900 ms, A 800 ms.
      {"words that do not match the text", inconsistent, {{0, 800, kA}, {900, 2000, kB}}, kB},
      // No word within 300 ms: the overlap decides.
      {"overlap", far_words, {{1000, 3000, kB}}, kB},
      // No overlap: the nearest turn within 300 ms.
      {"nearest turn", near_turn, {{1400, 2000, kA}, {1200, 1300, kB}}, kB},
      {"nothing near", own_speaker, {{1400, 2000, kA}}, kC},
      {"no turns", own_speaker, {}, kC},
      // Equal distances from the midpoint (500): the earlier turn wins.
      {"tie", turn_segment_of(0, 1000, {{"x", 400, 600}}), {{600, 700, kA}, {300, 401, kB}}, kA},
  };
  for (const auto& c : cases) {
    const auto result = split_segments_at_turns(c.segment, c.turns, 77);
    ASSERT_EQ(result.size(), 1u) << c.name;
    Segment expected = c.segment;
    expected.speaker_id = c.speaker;
    EXPECT_EQ(result[0], expected) << c.name;
  }
}

// Midpoints give a, b, c to A, d (1050) to B and e, f to C. The one-word run d joins A, which is
// longer than C in words (3 to 2) and in time (900 to 500 ms).
TEST(SplitSegmentsAtTurns, ShortRunGoesToTheLongerNeighbour) {
  const Segment segment = turn_segment_of(0, 2000,
                                          {{"a", 0, 200},
                                           {"b", 300, 500},
                                           {"c", 600, 900},
                                           {"d", 1000, 1100},
                                           {"e", 1200, 1400},
                                           {"f", 1500, 1700}});
  const auto pieces =
      split_segments_at_turns(segment, {{0, 950, kA}, {950, 1150, kB}, {1150, 2000, kC}}, 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "a b c d");
  EXPECT_EQ(pieces[0].speaker_id, kA);
  // The absorbed word moves the cut: the first piece ends with d at 1100, not with c at 900.
  EXPECT_EQ(pieces[0].end_ms, 1100u);
  EXPECT_EQ(pieces[1].text, "e f");
  EXPECT_EQ(pieces[1].speaker_id, kC);
  EXPECT_EQ(pieces[1].start_ms, 1200u);
}

TEST(SplitSegmentsAtTurns, RunsOfBlankWordsGiveNoSegment) {
  const Segment blank =
      turn_segment_of(0, 2000, {{"", 0, 100}, {"", 300, 500}, {"", 1000, 1100}, {"", 1300, 1600}});
  // Four empty words joined give three spaces, which still match the words. So the empty result
  // comes from dropping the blank pieces, not from a mismatch.
  ASSERT_TRUE(segment_words_consistent(blank));
  EXPECT_TRUE(split_segments_at_turns(blank, {{0, 800, kA}, {900, 2000, kB}}, 0).empty());
}

TEST(MergeSplitGroups, JoinsSoundGroupsAndDissolvesOthers) {
  Segment first = turn_segment_of(0, 1000, {{"hello", 100, 900}});
  first.speaker_id = 1;
  first.split_group = 3;
  Segment second = turn_segment_of(1000, 3000, {{"there", 1100, 1500}, {"friend", 1600, 2900}});
  second.speaker_id = 2;
  second.split_group = 3;
  first.confidence = 0.25F;
  Segment loose = turn_segment_of(3000, 3500, {{"ok", 3000, 3500}});

  const auto merged = merge_split_groups({first, second, loose});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].text, "hello there friend");
  // The outer edges are those of the pieces, not of the words, which run from 100 to 2900.
  EXPECT_EQ(merged[0].start_ms, 0u);
  EXPECT_EQ(merged[0].end_ms, 3000u);
  EXPECT_EQ(merged[0].speaker_id, 2u);  // the longer piece
  EXPECT_EQ(merged[0].confidence, 0.25F);
  EXPECT_FALSE(merged[0].split_group);
  EXPECT_EQ(merged[1], loose);

  // A piece without words dissolves its group.
  Segment wordless = second;
  wordless.words.clear();
  const auto dissolved = merge_split_groups({first, wordless});
  ASSERT_EQ(dissolved.size(), 2u);
  EXPECT_FALSE(dissolved[0].split_group);
  EXPECT_FALSE(dissolved[1].split_group);
  EXPECT_EQ(dissolved[1].text, wordless.text);

  // A lone consistent piece is rebuilt and loses its number.
  const auto alone = merge_split_groups({first});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_FALSE(alone[0].split_group);
  EXPECT_EQ(alone[0].speaker_id, 1u);
}

// The speaker is left out of the comparison: the source has none set, while the merged segment
// takes one from its pieces.
TEST(MergeSplitGroups, SplitThenMergeGivesTheSegmentBack) {
  const Segment segment = turn_segment_of(0, 1800, kSoIThinkWeAgree);
  const auto pieces = split_segments_at_turns(segment, {{0, 800, kA}, {900, 2000, kB}}, 0);
  ASSERT_EQ(pieces.size(), 2u);
  const auto merged = merge_split_groups(pieces);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, segment.text);
  EXPECT_EQ(merged[0].words, segment.words);
  EXPECT_EQ(merged[0].start_ms, 0u);
  EXPECT_EQ(merged[0].end_ms, 1800u);
}

TEST(RenumberSplitGroups, CompactsSoundGroupsAndRemovesBrokenOnes) {
  auto grouped = [](std::uint32_t start, std::optional<std::uint32_t> group) {
    Segment segment = turn_segment_of(start, start + 500, {{"w", start, start + 500}});
    segment.split_group = group;
    return segment;
  };
  records::SessionTranscript transcript;
  records::ChunkTranscript chunk;
  records::TrackTranscript track;
  // The two 7s are neighbours; the two 9s are parted by the segment without a group, which breaks
  // that group.
  track.segments = {grouped(0, 7), grouped(500, 7), grouped(1000, 9), grouped(1500, std::nullopt),
                    grouped(2000, 9)};
  chunk.tracks.push_back(track);
  transcript.chunks.push_back(chunk);

  EXPECT_TRUE(renumber_split_groups(transcript));
  const auto& segments = transcript.chunks[0].tracks[0].segments;
  EXPECT_EQ(segments[0].split_group, 0u);
  EXPECT_EQ(segments[1].split_group, 0u);
  EXPECT_FALSE(segments[2].split_group);
  EXPECT_FALSE(segments[4].split_group);
  // The numbers are compact now, so a second pass changes nothing and reports false.
  EXPECT_FALSE(renumber_split_groups(transcript));

  // A group whose words stop matching its text is dissolved; numbers follow
  // the order of first appearance, also across tracks.
  records::SessionTranscript edited;
  records::ChunkTranscript two_tracks;
  records::TrackTranscript mic;
  mic.segments = {grouped(0, 5), grouped(500, 5), grouped(1000, 2), grouped(1500, 2)};
  // Only the text changes here. The partner at index 3 still matches its words but loses its
  // number too, since the group goes as a whole.
  mic.segments[2].text = "edited";
  records::TrackTranscript system;
  system.track = records::TranscriptTrack::System;
  system.segments = {grouped(0, 1), grouped(500, 1)};
  two_tracks.tracks = {mic, system};
  edited.chunks.push_back(two_tracks);
  EXPECT_TRUE(renumber_split_groups(edited));
  EXPECT_EQ(edited.chunks[0].tracks[0].segments[0].split_group, 0u);
  EXPECT_FALSE(edited.chunks[0].tracks[0].segments[2].split_group);
  EXPECT_FALSE(edited.chunks[0].tracks[0].segments[3].split_group);
  // The dissolved group uses up no number, so the next sound one gets 1, not 2.
  EXPECT_EQ(edited.chunks[0].tracks[1].segments[1].split_group, 1u);
}

// White space is meant in the Unicode sense (U+3000 counts), and the words that stay keep their
// times.
TEST(TrimmedNonemptyWords, TrimsAndDropsBlanks) {
  EXPECT_EQ(trimmed_nonempty_words({{" a ", 1, 2}, {"\u3000", 3, 4}, {"", 5, 6}, {"b\t", 7, 8}}),
            (std::vector<Word>{{"a", 1, 2}, {"b", 7, 8}}));
}

}  // namespace
}  // namespace tamsu::transcript
