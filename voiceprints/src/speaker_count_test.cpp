/*
 * Checks each step towards a speaker count with hand-made vectors and tallies, so no model or
 * audio is needed. Most inputs sit right at a limit: a share of exactly 0.8, or seven long windows
 * and then eight. The tables compare whole results, so a change in precedence or floor shows up as
 * a failed case.
 */
#include "tamsu/voiceprints/speaker_count.hpp"

#include <gtest/gtest.h>

#include "test_vectors.hpp"

namespace tamsu::voiceprints {
namespace {

using testing::voice_vector;

records::TrackTranscript track_of(records::TranscriptTrack track, std::size_t segments) {
  records::TrackTranscript t;
  t.track = track;
  t.segments.resize(segments);
  return t;
}

TEST(SegmentsInScope, TheTrackAndTheLocalSpeakerChooseTheSides) {
  using records::TranscriptTrack;
  // Adds up to 9 microphone segments, 4 and 5 from two chunks, and 3 system ones, 12 in all. The
  // three totals differ, so each result tells which side was counted.
  const std::vector<records::ChunkTranscript> both = {
      {0, {track_of(TranscriptTrack::Mic, 4), track_of(TranscriptTrack::System, 3)}},
      {1, {track_of(TranscriptTrack::MicAec, 5)}}};
  const std::vector<records::ChunkTranscript> mic_only = {
      {0, {track_of(TranscriptTrack::Mic, 12)}}};
  struct Case {
    std::optional<DiarizeTrack> track;
    bool single;
    std::uint32_t with_system, without_system;
  };
  // The last row holds the special rule: with no track chosen and one local speaker, the system
  // side's 3 win over all 12, but without system segments the microphone's 12 are used.
  const std::vector<Case> cases = {
      {DiarizeTrack::Others, false, 3, 0}, {DiarizeTrack::Others, true, 3, 0},
      {DiarizeTrack::Mic, true, 9, 12},    {DiarizeTrack::Both, true, 12, 12},
      {std::nullopt, false, 12, 12},       {std::nullopt, true, 3, 12},
  };
  for (const Case& c : cases) {
    // Shows -1 in the trace when no track is chosen.
    SCOPED_TRACE(::testing::Message() << (c.track ? static_cast<int>(*c.track) : -1) << c.single);
    EXPECT_EQ(segments_in_scope(both, c.track, c.single), c.with_system);
    EXPECT_EQ(segments_in_scope(mic_only, c.track, c.single), c.without_system);
  }
}

// The start is left at its default of 0, so the end time is also the length.
TurnWindow embedded(const VoiceVector& vector, std::uint32_t length_ms) {
  TurnWindow w;
  w.embedding = vector;
  w.end_ms = length_ms;
  return w;
}

TEST(VoiceprintPresence, AVoiceNeedsThreeWindowsAndTenSeconds) {
  const std::vector<std::vector<VoiceVector>> lists = {
      {voice_vector(0, 100)}, {voice_vector(1, 100)}, {voice_vector(2, 100)}};
  // Two voices winning 4 windows of 3 s each, 6 s of nobody enrolled.
  std::vector<TurnWindow> windows;
  // Each voice gets four windows and 12000 ms, past both limits.
  for (std::uint32_t i = 0; i < 4; ++i) {
    windows.push_back(embedded(voice_vector(0, i), 3000));
    windows.push_back(embedded(voice_vector(1, i), 3000));
  }
  // Brings the total to 30000 ms, of which the two voices hold 24000. That share of 0.8 is just
  // enough for the voiceprints to set the count.
  windows.push_back(embedded(voice_vector(9, 0), 6000));
  windows.push_back(TurnWindow{});  // no embedding: not counted
  const auto hits = window_voiceprint_hits(windows, lists, 0.62F);
  ASSERT_EQ(hits.size(), 9U);
  EXPECT_EQ(hits[0], (WindowHit{3000, 0}));
  // The unmatched window is still a hit with its length, which is how it weighs on the share.
  EXPECT_EQ(hits[8], (WindowHit{6000, std::nullopt}));
  const VoicePresence presence = voiceprint_presence(hits);
  EXPECT_EQ(presence, (VoicePresence{2, 0.8F}));
  EXPECT_EQ(decide_speaker_count({.presence = presence}).source, DiarizeCountSource::Voiceprints);
  EXPECT_EQ(decide_speaker_count({.presence = presence}).count, 2U);

  // Two windows of 20 s are not enough windows, whatever their share.
  const std::vector<WindowHit> long_ones = {{20000, 2}, {20000, 2}};
  // The 40 s pass the speech limit, but two windows are one short, so nothing is present and the
  // share is 0 of 40000. The empty list below gets its 0 without a division.
  EXPECT_EQ(voiceprint_presence(long_ones), (VoicePresence{0, 0.0F}));
  EXPECT_EQ(voiceprint_presence(std::vector<WindowHit>{}), (VoicePresence{0, 0.0F}));
}

TEST(BestVoiceprintForWindow, ThresholdThenTheLaterOfEqualScores) {
  const VoiceVector w = voice_vector(0, 0, 0.0F);
  const VoiceVector same = w;
  // Its length differs from that of w, which makes the similarity 0 rather than an error.
  const VoiceVector short_one(128, 0.1F);
  // Two identical lists tie, and index 1 shows that the later one is kept.
  EXPECT_EQ(
      best_voiceprint_for_window(w, std::vector<std::vector<VoiceVector>>{{same}, {same}}, 0.62F),
      std::optional<std::size_t>(1));
  // A vector of another length never matches.
  EXPECT_EQ(
      best_voiceprint_for_window(w, std::vector<std::vector<VoiceVector>>{{short_one}}, -1.0F),
      std::optional<std::size_t>(0));  // scores 0, at least -1
  EXPECT_EQ(
      best_voiceprint_for_window(w, std::vector<std::vector<VoiceVector>>{{short_one}}, 0.62F),
      std::nullopt);
  // The winning list also holds a vector that scores 0, so a voiceprint is judged by its best
  // vector and not by its first or by an average.
  EXPECT_EQ(
      best_voiceprint_for_window(
          w, std::vector<std::vector<VoiceVector>>{{voice_vector(3, 0)}, {short_one, same}}, 0.62F),
      std::optional<std::size_t>(1));
}

TEST(DecideSpeakerCount, TheFirstRuleThatAppliesAndItsFloor) {
  struct Case {
    const char* name;
    CountInputs inputs;
    CountDecision decision;
  };
  // Each decision lists count, source, requested count and merge floor. In the first case a full
  // share would let the voiceprints decide if the typed count did not come first. In the second
  // the share of 0.5 is too low for that, yet the three voices still raise the count and the
  // floor, while the requested 2 stays as given.
  const std::vector<Case> cases = {
      {"a typed count beats three voices over all the speech",
       {.typed = 2, .presence = {3, 1.0F}},
       {2, DiarizeCountSource::Typed, 2, 2}},
      {"expected, raised to the voices heard",
       {.expected = 2, .presence = {3, 0.5F}},
       {3, DiarizeCountSource::Expected, 2, 3}},
      {"attendees", {.attendees = 4}, {4, DiarizeCountSource::Attendees, std::nullopt, 1}},
      {"attendees with voices heard",
       {.attendees = 1, .presence = {2, 0.3F}},
       {2, DiarizeCountSource::Attendees, std::nullopt, 2}},
      {"nothing to go on", {}, {1, DiarizeCountSource::Auto, std::nullopt, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_speaker_count(c.inputs), c.decision);
  }
}

TEST(EstimateCountFromLongWindows, EightLongWindowsAreUsedAlone) {
  // Fifty short windows of five voices; the long ones all of one voice.
  std::vector<TurnWindow> windows;
  // At 900 ms these are under the 1000 ms limit for a long window.
  for (std::uint32_t i = 0; i < 50; ++i) windows.push_back(embedded(voice_vector(i % 5, i), 900));
  // Exactly 1000 ms counts as long, but seven are one too few, so all 57 windows are used and the
  // five voices show.
  for (std::uint32_t i = 0; i < 7; ++i) windows.push_back(embedded(voice_vector(0, 100 + i), 1000));
  EXPECT_EQ(estimate_count_from_long_windows(windows), 5U);
  windows.push_back(embedded(voice_vector(0, 200), 1000));
  // The drop from 5 shows that the short windows no longer count. The estimator itself answers 2
  // for these eight vectors, although they are of one voice.
  EXPECT_EQ(estimate_count_from_long_windows(windows), 2U);  // eight of one voice
  // No windows at all still give an estimate of 1, not 0.
  EXPECT_EQ(estimate_count_from_long_windows({}), 1U);
}

}  // namespace
}  // namespace tamsu::voiceprints
