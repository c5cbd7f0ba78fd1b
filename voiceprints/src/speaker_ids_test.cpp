/*
 * Checks that speaker ids are split by side, merged across chunks and stripped of duplicates,
 * using a small transcript built in memory.
 */
#include "tamsu/voiceprints/speaker_ids.hpp"

#include <gtest/gtest.h>

namespace tamsu::voiceprints {
namespace {

TEST(SpeakerIdsOnSide, MicAndMicAecOnOneSideSystemOnTheOther) {
  using records::TranscriptTrack;
  auto track = [](TranscriptTrack which, std::vector<std::optional<std::uint32_t>> ids) {
    records::TrackTranscript t;
    t.track = which;
    for (auto id : ids) {
      records::Segment s;
      s.speaker_id = id;
      t.segments.push_back(s);
    }
    return t;
  };
  std::vector<records::ChunkTranscript> chunks(2);
  chunks[0].tracks = {track(TranscriptTrack::Mic, {2, 0, std::nullopt}),
                      track(TranscriptTrack::System, {1})};
  // Id 2 appears here and in the first chunk, but the set holds it once; the segment without an id
  // leaves no trace.
  chunks[1].tracks = {track(TranscriptTrack::MicAec, {5, 2})};
  EXPECT_EQ(speaker_ids_on_side(chunks, true), (std::set<std::uint32_t>{0, 2, 5}));
  EXPECT_EQ(speaker_ids_on_side(chunks, false), (std::set<std::uint32_t>{1}));
}

}  // namespace
}  // namespace tamsu::voiceprints
