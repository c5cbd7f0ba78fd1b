/*
 * Exercises the steps from cluster labels to segment speakers on small transcripts built in
 * memory. The helpers make segments with evenly spaced words, so a turn boundary can be placed
 * exactly between two words. Each step is tested by itself with hand-written input: numbering,
 * grouping windows into turns, applying plans, and closing gaps in the ids.
 */
#include "tamsu/voiceprints/transcript_turns.hpp"

#include <gtest/gtest.h>

namespace tamsu::voiceprints {
namespace {

using records::CallSide;
using records::ClusterSide;
using records::Segment;
using records::TranscriptTrack;

// A segment whose words are one per 300 ms, each 200 ms long.
Segment spoken(std::uint32_t start, std::size_t words, std::optional<std::uint32_t> speaker = {}) {
  Segment s;
  s.start_ms = start;
  for (std::size_t i = 0; i < words; ++i) {
    const auto at = static_cast<std::uint32_t>(start + 300 * i);
    s.words.push_back({"w" + std::to_string(i), at, at + 200});
    s.text += (i > 0 ? " " : "") + s.words.back().text;
  }
  // A segment without words has no length: it ends where it starts.
  s.end_ms = s.words.empty() ? start : s.words.back().end_ms;
  s.speaker_id = speaker;
  return s;
}

records::TrackTranscript track_of(TranscriptTrack track, std::vector<Segment> segments) {
  records::TrackTranscript t;
  t.track = track;
  t.segments = std::move(segments);
  return t;
}

ClusteringResult labelled(std::vector<std::optional<std::uint32_t>> labels, std::uint32_t count) {
  return {std::move(labels), count};
}

TEST(NumberSideClusters, EachTrackNumbersItsClustersAfterTheSideItKeeps) {
  const std::vector<records::ChunkTranscript> chunks = {
      {0,
       {track_of(TranscriptTrack::Mic, {spoken(0, 1, 0), spoken(500, 1, 4)}),
        track_of(TranscriptTrack::System, {spoken(0, 1, 1)})}}};

  // Microphone labels move up by the two system speakers, so 2, none, 0, 1 becomes 4, none, 2, 3.
  // The ids already in the chunks play no part, because Both keeps neither side.
  const auto both = number_side_clusters(chunks, DiarizeTrack::Both, labelled({0, 1}, 2),
                                         labelled({2, std::nullopt, 0, 1}, 3));
  EXPECT_EQ(both.sides, (std::vector<ClusterSide>{{0, CallSide::Remote},
                                                  {1, CallSide::Remote},
                                                  {2, CallSide::Room},
                                                  {3, CallSide::Room},
                                                  {4, CallSide::Room}}));
  EXPECT_EQ(both.labels, (std::vector<std::optional<std::uint32_t>>{0, 1, 4, std::nullopt, 2, 3}));
  // Entry 2 is the first microphone window after two system windows, and its index starts again at
  // 0.
  EXPECT_EQ(both.refs[2], (WindowRef{TrackSide::Mic, 0}));
  EXPECT_TRUE(both.kept.empty());

  // The microphone ids 0 and 4 are kept, so numbering starts at 5 and the labels 1, 0 become 6, 5.
  const auto others =
      number_side_clusters(chunks, DiarizeTrack::Others, labelled({1, 0}, 2), ClusteringResult{});
  EXPECT_EQ(others.sides, (std::vector<ClusterSide>{{5, CallSide::Remote}, {6, CallSide::Remote}}));
  EXPECT_EQ(others.labels, (std::vector<std::optional<std::uint32_t>>{6, 5}));
  EXPECT_EQ(others.kept, (std::set<std::uint32_t>{0, 4}));

  // The microphone alone is recorded as "remote".
  const auto mic =
      number_side_clusters(chunks, DiarizeTrack::Mic, ClusteringResult{}, labelled({0}, 1));
  // The kept system side holds id 1, so the single microphone cluster becomes 2.
  EXPECT_EQ(mic.sides, (std::vector<ClusterSide>{{2, CallSide::Remote}}));
  EXPECT_EQ(mic.kept, (std::set<std::uint32_t>{1}));
}

TEST(TurnsByChunk, LabelledWindowsByTheirFilesChunkPosition) {
  TurnWindowSet set;
  set.files = {{"a.wav", 7, 2}, {"b.wav", 8, 3}};
  auto window = [](std::uint64_t file, std::uint32_t start, std::uint32_t end) {
    TurnWindow w;
    w.file_index = file;
    w.start_ms = start;
    w.end_ms = end;
    return w;
  };
  // The windows are out of time order on purpose, and the last one names file 9 where only two
  // files exist.
  set.windows = {window(0, 5000, 6000), window(1, 0, 100), window(0, 1000, 2000),
                 window(0, 1000, 1500), window(9, 0, 100)};
  const auto turns =
      turns_by_chunk(set, std::vector<std::optional<std::uint32_t>>{1, std::nullopt, 2, 0, 3});
  // File 0 sits at chunk position 2, which is the key. Chunk 3 gets no entry because its only
  // window has no label, and label 3 goes with the window of the unknown file. The two turns
  // starting at 1000 are ordered by their end.
  EXPECT_EQ(turns, (TurnMap{{2, {{1000, 1500, 0}, {1000, 2000, 2}, {5000, 6000, 1}}}}));
}

TEST(ApplySidePlans, SplitsAtTurnsFillsGapsAndGivesTheSameResultTwice) {
  records::SessionTranscript transcript;
  transcript.chunks = {
      {0,
       {track_of(TranscriptTrack::System, {spoken(0, 10), spoken(4000, 3), spoken(6000, 2)}),
        track_of(TranscriptTrack::Mic, {spoken(0, 2, 9)})}},
      {1, {track_of(TranscriptTrack::System, {spoken(0, 2)})}}};
  // One turn change inside the first segment; nothing reaches the others.
  const std::vector<SidePlan> plans = {
      {TrackSide::System, TurnMap{{0, {{0, 1400, 0}, {1500, 3000, 1}, {4000, 4800, 1}}}}, 0}};
  // The first segment's fifth word ends at 1400 and its sixth starts at 1500, so the change of
  // speaker falls between them and gives two pieces. With the other two segments whole, the track
  // ends up with four.
  apply_side_plans(transcript, plans);
  const auto& system = transcript.chunks[0].tracks[0].segments;
  ASSERT_EQ(system.size(), 4U);
  EXPECT_EQ(system[0].speaker_id, 0U);
  EXPECT_EQ(system[1].speaker_id, 1U);
  EXPECT_EQ(system[0].split_group, 0U);
  EXPECT_EQ(system[1].split_group, 0U);
  EXPECT_EQ(system[2].split_group, std::nullopt);  // one piece: no group used
  EXPECT_EQ(system[3].speaker_id, 1U);             // took the speaker before it
  // Chunk 1 has no turns of its own, so speaker 1 carries over from the end of chunk 0.
  EXPECT_EQ(transcript.chunks[1].tracks[0].segments[0].speaker_id, 1U);
  EXPECT_EQ(transcript.chunks[0].tracks[1].segments[0].speaker_id, 9U);  // not planned

  // The second run starts from segments that are already split and labelled, and must join and
  // split them again to the same groups and ids.
  const records::SessionTranscript once = transcript;
  apply_side_plans(transcript, plans);
  EXPECT_EQ(transcript, once);

  // A side whose first segments no turn reaches takes the first speaker found.
  records::SessionTranscript late;
  // The old id 5 is cleared before labelling; otherwise it would count as the first speaker found
  // and the 2 from the later segment would not reach back.
  late.chunks = {{0, {track_of(TranscriptTrack::Mic, {spoken(0, 1, 5), spoken(9000, 2)})}}};
  apply_side_plans(late,
                   std::vector<SidePlan>{{TrackSide::Mic, TurnMap{{0, {{9000, 9600, 2}}}}, 0}});
  EXPECT_EQ(late.chunks[0].tracks[0].segments[0].speaker_id, 2U);

  // A plan without turns labels the whole side.
  apply_side_plans(late, std::vector<SidePlan>{{TrackSide::Mic, std::nullopt, 6}});
  for (const Segment& s : late.chunks[0].tracks[0].segments) EXPECT_EQ(s.speaker_id, 6U);
}

TEST(RenumberSideClusters, PresentClustersCloseTheirGaps) {
  records::SessionTranscript transcript;
  transcript.chunks = {
      {0,
       {track_of(TranscriptTrack::System, {spoken(0, 1, 5), spoken(500, 1, 3), spoken(900, 1, 8)}),
        track_of(TranscriptTrack::Mic, {spoken(0, 1, 5)})}}};
  // Only the side of the plan matters to renumbering, so the turn map can stay empty.
  const std::vector<SidePlan> plans = {{TrackSide::System, TurnMap{}, 0}};
  std::vector<ClusterSide> sides = {
      {3, CallSide::Remote}, {4, CallSide::Remote}, {5, CallSide::Remote}};
  // Cluster 4 has no segment, so 5 moves down to 4 while 3, the lowest listed, stays. The
  // microphone's 5 is on a side without a plan and neither counts as present nor changes.
  const Renumbered renumbered = renumber_side_clusters(transcript, plans, sides);
  EXPECT_EQ(renumbered.ids, (std::map<std::uint32_t, std::uint32_t>{{3, 3}, {5, 4}}));
  // Two of the three system segments keep a speaker; the one with 8 loses its id and is not
  // counted.
  EXPECT_EQ(renumbered.labelled, 2U);
  EXPECT_EQ(sides, (std::vector<ClusterSide>{{3, CallSide::Remote}, {4, CallSide::Remote}}));
  const auto& system = transcript.chunks[0].tracks[0].segments;
  EXPECT_EQ(system[0].speaker_id, 4U);
  EXPECT_EQ(system[1].speaker_id, 3U);
  EXPECT_EQ(system[2].speaker_id, std::nullopt);  // 8 is no cluster of the run
  EXPECT_EQ(transcript.chunks[0].tracks[1].segments[0].speaker_id, 5U);  // the side left alone

  // With no clusters listed nothing can be mapped, so the planned side loses its ids. `system`
  // still refers to the same segments, as renumbering edits them in place.
  std::vector<ClusterSide> none;
  EXPECT_EQ(renumber_side_clusters(transcript, plans, none).labelled, 0U);
  EXPECT_EQ(system[0].speaker_id, std::nullopt);
}

}  // namespace
}  // namespace tamsu::voiceprints
