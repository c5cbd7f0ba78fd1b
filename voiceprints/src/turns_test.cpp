/*
 * Checks how per-frame speaker votes become timed turns, first through extract_turns on hand-made
 * vote counts, then through TurnAccumulator, which takes overlapping windows of speaker
 * probabilities and derives turns from them. Hand-picked tables probe thresholds from both sides.
 * The random tests use fixed seeds, so a failing table comes back on the next run, and compare the
 * library with slow reference versions written out here or with its own full recomputation. Turn
 * times are compared as exact doubles, which works because expected times go through the same
 * frame_time. Label filling, the powerset conversion and frame times are covered as well.
 */
#include "tamsu/voiceprints/turns.hpp"

#include <cmath>
#include <compare>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tamsu/voiceprints/powerset.hpp"

namespace tamsu::voiceprints {
namespace {

using Spans = std::vector<std::pair<double, double>>;
// In seconds, and far beyond the end of the series it is used with, so cutting turns to the
// duration has no effect there.
constexpr double kNoDuration = 1000.0;
// Frames per second of audio, about 59.26. It is not whole, so window offsets are rounded one by
// one: 0, 59, 119, 178.
constexpr double kOneSecondStep = 1.0 / kSegmentationFrameSeconds;

// Vote series of one window's worth: every frame covered once by each of ten
// windows, speech where the mask says so.
struct Series {
  explicit Series(std::size_t n) : covered(n, 10), speech(n, 0), change(n, 0), overlap(n, 0) {}
  // Marks the half-open range [from, to) as speech in all ten windows; to must not exceed the
  // series length, as nothing checks it.
  void speak(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) speech[i] = 10;
  }
  TurnSet turns() const { return extract_turns(covered, speech, change, overlap, kNoDuration); }
  std::vector<std::uint32_t> covered, speech, change, overlap;
};

// A turn ends at the time of the first frame after it, not of its last frame. Frames {10, 16}
// become 0.19971875 s and 0.30096875 s.
Spans frames_to_times(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& frames) {
  Spans out;
  for (auto [from, to] : frames) out.emplace_back(frame_time(from), frame_time(to));
  return out;
}

// Both limits are tried one frame to each side. In the first case the silence is 31 - 20 = 11
// frames and is bridged; in the second it is 32 - 20 = 12 and splits the speech.
TEST(ExtractTurns, BridgesGapsUnderTwelveFramesAndKeepsRunsOverFive) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> speech;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> turns;
  };
  const std::vector<Case> cases = {
      {"11 silent frames merge", {{0, 20}, {31, 51}}, {{0, 51}}},
      {"12 silent frames stay apart", {{0, 20}, {32, 52}}, {{0, 20}, {32, 52}}},
      {"a run of 5 frames is dropped", {{10, 15}}, {}},
      {"a run of 6 frames is a turn", {{10, 16}}, {{10, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series series(100);
    for (auto [from, to] : c.speech) series.speak(from, to);
    EXPECT_EQ(series.turns().turns, frames_to_times(c.turns));
  }
}

// The first peak is at frame 50 and speech ends at 200, so the surviving peaks show up as the
// inner turn borders. With ten windows per frame, 4 votes score 0.4, which is above the 0.3 a
// change needs.
TEST(ExtractTurns, ChangePeaksCloserThanEighteenFramesMerge) {
  struct Case {
    const char* name;
    std::uint64_t second_peak;
    std::uint32_t first_votes, second_votes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> turns;
  };
  const std::vector<Case> cases = {
      {"17 apart: the higher peak stays", 67, 4, 5, {{0, 67}, {67, 200}}},
      {"17 apart, a tie: the earlier stays", 67, 5, 5, {{0, 50}, {50, 200}}},
      {"18 apart: both stay", 68, 5, 4, {{0, 50}, {50, 68}, {68, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series series(220);
    series.speak(0, 200);
    series.change[50] = c.first_votes;
    series.change[c.second_peak] = c.second_votes;
    EXPECT_EQ(series.turns().turns, frames_to_times(c.turns));
  }
}

TEST(ExtractTurns, ChangeSplitsDropShortPiecesAndOverlapsNeedAMajority) {
  Series series(120);
  series.speak(0, 100);
  // The next turn still starts at frame 3: the dropped frames are not given back to it.
  series.change[3] = 10;  // splits off a 3-frame piece, which is dropped
  // Six votes of ten are a majority, and six frames in a row are just enough to pass the
  // more-than-five rule for length.
  for (std::size_t i = 40; i < 46; ++i) series.overlap[i] = 6;
  for (std::size_t i = 60; i < 70; ++i) series.overlap[i] = 5;  // exactly half: not overlapped
  const TurnSet set = series.turns();
  EXPECT_EQ(set.turns, frames_to_times({{3, 100}}));
  EXPECT_EQ(set.overlaps, frames_to_times({{40, 46}}));
}

TEST(ExtractTurns, TheLastTurnIsCutToTheDurationAndSeriesOfUnequalLengthAreSafe) {
  Series series(50);
  series.speak(10, 50);
  // Frame 40 lies inside the speech run 10 to 50, so the end has to come from the duration and not
  // from the run.
  const double duration = frame_time(40);
  const TurnSet set =
      extract_turns(series.covered, series.speech, series.change, series.overlap, duration);
  EXPECT_EQ(set.turns, (Spans{{frame_time(10), duration}}));
  // With only 20 change counts the walk stops at frame 20, although the other series hold speech
  // up to 50.
  std::vector<std::uint32_t> short_change(20, 0);
  const TurnSet shorter =
      extract_turns(series.covered, series.speech, short_change, series.overlap, kNoDuration);
  EXPECT_EQ(shorter.turns, frames_to_times({{10, 20}}));
}

std::vector<SpeakerProbabilities> window_of(std::size_t frames, SpeakerProbabilities p) {
  return std::vector<SpeakerProbabilities>(frames, p);
}

// One speaker in one window, so the turn length shows directly for how many frames that speaker
// counted as on.
TEST(TurnAccumulator, HysteresisTurnsASpeakerOnAtHalfAndOffUnderPointFour) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::size_t speech_frames;
  };
  std::vector<float> rises(60, 0.45F);
  // Frames 0 to 9 switch the speaker on, 10 to 39 sit between the two thresholds and keep the
  // state, and 40 onwards fall below 0.4. That gives 40 speech frames.
  std::vector<float> holds(60, 0.45F);
  for (std::size_t i = 0; i < 10; ++i) holds[i] = 0.6F;
  for (std::size_t i = 40; i < 60; ++i) holds[i] = 0.39F;
  const std::vector<Case> cases = {{"0.45 never turns on", rises, 0},
                                   {"0.6 then 0.45 stays on until 0.39", holds, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpeakerProbabilities> window;
    for (float p : c.probabilities) window.push_back({p, 0.0F, 0.0F});
    TurnAccumulator acc(kOneSecondStep);
    acc.add_window(0, window);
    const TurnSet set = std::move(acc).finish_turns(kNoDuration);
    if (c.speech_frames == 0) {
      EXPECT_TRUE(set.turns.empty());
    } else {
      EXPECT_EQ(set.turns, frames_to_times({{0, c.speech_frames}}));
    }
  }
}

// The three silent frames are fewer than twelve, so they are bridged into one speech run of 30 + 3
// + 28 = 61 frames. Only the change of speaker splits it.
TEST(TurnAccumulator, AChangeAcrossASilenceFallsInItsMiddle) {
  std::vector<SpeakerProbabilities> window = window_of(30, {0.9F, 0.0F, 0.0F});
  for (int i = 0; i < 3; ++i) window.push_back({0.0F, 0.0F, 0.0F});
  for (int i = 0; i < 28; ++i) window.push_back({0.0F, 0.9F, 0.0F});
  TurnAccumulator acc(kOneSecondStep);
  acc.add_window(0, window);
  const TurnSet set = std::move(acc).finish_turns(kNoDuration);
  // B's first frame is 33; the middle of the silence after frame 29 is 31.
  EXPECT_EQ(set.turns, frames_to_times({{0, 31}, {31, 61}}));
}

// Two voices at the same level must not yield two turns over the same frames: the turn list says
// when there is speech, the overlap list where voices coincide.
TEST(TurnAccumulator, EqualVoicesCountAsOverlapAndAsSpeechOnce) {
  TurnAccumulator acc(kOneSecondStep);
  acc.add_window(0, window_of(40, {0.8F, 0.8F, 0.0F}));
  const TurnSet set = std::move(acc).finish_turns(kNoDuration);
  EXPECT_EQ(set.turns, frames_to_times({{0, 40}}));
  EXPECT_EQ(set.overlaps, frames_to_times({{0, 40}}));
}

TEST(TurnAccumulator, StableTurnsNeedLaterWindowsAndFinishNeedsAWindow) {
  // Someone speaks over the first 200 frames of the audio, then silence.
  auto window = [](std::uint64_t index) {
    // Frame g of a window is frame offset + g of the audio, so overlapping windows agree on where
    // the speech ends.
    const auto offset =
        static_cast<std::uint64_t>(std::round(static_cast<double>(index) * kOneSecondStep));
    std::vector<SpeakerProbabilities> frames;
    for (std::uint64_t g = 0; g < 589; ++g) {
      frames.push_back({offset + g < 200 ? 0.9F : 0.0F, 0.0F, 0.0F});
    }
    return frames;
  };
  TurnAccumulator acc(kOneSecondStep);
  acc.add_window(0, window(0));
  // Only round(59.26) frames are stable, all within the 3 s margin.
  EXPECT_EQ(acc.stable_turns(), TurnSet{});
  // After eight windows round(8 * 59.26) = 474 frames are stable. Three seconds are about 178
  // frames, so the margin begins near frame 296 and the turn ending at 200 is clear of it.
  for (std::uint64_t w = 1; w < 8; ++w) acc.add_window(w, window(w));
  EXPECT_EQ(acc.stable_turns().turns, frames_to_times({{0, 200}}));
  EXPECT_EQ(std::move(acc).finish_turns(20.0).turns, frames_to_times({{0, 200}}));

  // Without a window there are no frames, and the result is an empty set whatever the duration.
  EXPECT_EQ(TurnAccumulator(kOneSecondStep).finish_turns(10.0), TurnSet{});
}

// Voices that come and go, with pauses long and short, seen by windows
// that each hear them a little differently: after every window the turns
// kept up call by call are the ones the whole series gives, and so are the
// settled turns a caller kept of the earlier calls followed by this call's
// settled and unsettled ones.
TEST(TurnAccumulator, StableTurnsKeepUpWithTheWholeSeriesOnRandomWindows) {
  std::mt19937 engine(11);
  auto uniform = [&](std::uint32_t n) { return static_cast<std::uint32_t>(engine() % n); };
  for (int run = 0; run < 40; ++run) {
    const std::size_t frames = 2000 + uniform(3000);
    // The 600 spare frames keep offset + g in range: an offset stays below frames, and a window is
    // at most 219 wide.
    std::vector<SpeakerProbabilities> voices(frames + 600);
    for (std::size_t i = 0; i < voices.size();) {
      // Mostly 1 to 30 frames, and one time in four up to 90, so pauses fall on both sides of the
      // twelve-frame bridge and some speech runs are too short to be turns.
      const std::size_t length = 1 + uniform(uniform(4) == 0 ? 90 : 30);
      SpeakerProbabilities level{};
      if (uniform(3) != 0) {  // else a pause
        // Levels run from 0.3 to 0.8 in steps of 0.1, on both sides of the 0.4 and 0.5 thresholds,
        // and several voices may be active together.
        for (float& p : level)
          p = uniform(3) == 0 ? 0.3F + 0.1F * static_cast<float>(uniform(6)) : 0.0F;
      }
      for (std::size_t k = 0; k < length && i < voices.size(); ++k, ++i) voices[i] = level;
    }
    // A step is at most 79 frames and a window at least 120, so neighbouring windows always
    // overlap and no frame between them goes uncovered.
    const double step = 20.0 + uniform(60);
    const std::size_t width = 120 + uniform(100);
    TurnAccumulator acc(step);
    StableTurnsCursor cursor;
    TurnSet kept;
    for (std::uint64_t w = 0;
         std::round(static_cast<double>(w) * step) < static_cast<double>(frames); ++w) {
      const auto offset = static_cast<std::size_t>(std::round(static_cast<double>(w) * step));
      std::vector<SpeakerProbabilities> window(width);
      for (std::size_t g = 0; g < width; ++g) {
        for (std::size_t v = 0; v < 3; ++v) {
          // The extra 0.15 can lift 0.4 to 0.55, past the switch-on level, so windows covering the
          // same frame may vote differently on it.
          window[g][v] = voices[offset + g][v] + (uniform(8) == 0 ? 0.15F : 0.0F);
        }
      }
      acc.add_window(w, window);
      // The cursor then has to catch up over several windows in one call.
      if (uniform(3) == 0) continue;  // not every window is polled
      SCOPED_TRACE(::testing::Message() << "run " << run << " window " << w);
      const TurnSet whole = acc.stable_turns_recomputed();
      // The recomputation is the yardstick for both interfaces: the set kept up between calls and
      // the pieces handed out through the cursor.
      ASSERT_EQ(acc.stable_turns(), whole);
      const StableTurnsUpdate update = acc.stable_turns_since(cursor);
      // Settled turns go in before unsettled ones because the whole set is in time order and the
      // comparison depends on that order.
      TurnSet seen = kept;
      for (const TurnSet* part : {&update.settled, &update.unsettled}) {
        seen.turns.insert(seen.turns.end(), part->turns.begin(), part->turns.end());
        seen.overlaps.insert(seen.overlaps.end(), part->overlaps.begin(), part->overlaps.end());
      }
      ASSERT_EQ(seen, whole);
      // Only the settled part is carried over. Unsettled turns may still change and are handed out
      // again, so keeping them would produce duplicates.
      kept.turns.insert(kept.turns.end(), update.settled.turns.begin(), update.settled.turns.end());
      kept.overlaps.insert(kept.overlaps.end(), update.settled.overlaps.begin(),
                           update.settled.overlaps.end());
    }
  }
}

// Twenty minutes of 2 s bursts with 0.5 s pauses, polled after every
// window: each call reads the frames added since the last one and those
// since the last pause, and hands out the turns those frames settled, so
// the last call costs what the first ones did.
TEST(TurnAccumulator, StableTurnsReadOnlyTheNewFramesAndHandOutOnlyTheNewTurns) {
  // A burst is long enough to be a turn and a pause of 30 frames is too long to be bridged, so
  // each burst gives a turn of its own.
  constexpr std::uint64_t kBurst = 119;  // about 2 s
  constexpr std::uint64_t kPause = 30;   // about 0.5 s
  constexpr std::uint64_t kWidth = 589;
  const auto frames = static_cast<std::uint64_t>(std::round(1200.0 / kSegmentationFrameSeconds));
  auto window = [&](std::uint64_t index) {
    const auto offset =
        static_cast<std::uint64_t>(std::round(static_cast<double>(index) * kOneSecondStep));
    std::vector<SpeakerProbabilities> out;
    for (std::uint64_t g = 0; g < kWidth; ++g) {
      const bool speaking = (offset + g) % (kBurst + kPause) < kBurst;
      out.push_back({speaking ? 0.9F : 0.0F, 0.0F, 0.0F});
    }
    return out;
  };
  TurnAccumulator acc(kOneSecondStep);
  StableTurnsCursor cursor;
  std::uint64_t settled = 0;
  std::uint64_t stable_before = 0;
  for (std::uint64_t w = 0; static_cast<double>(w) * kOneSecondStep < static_cast<double>(frames);
       ++w) {
    acc.add_window(w, window(w));
    // The counter keeps running across calls, so the cost of one poll is the difference around it.
    const std::uint64_t read_before = acc.frames_read();
    const StableTurnsUpdate update = acc.stable_turns_since(cursor);
    const auto stable =
        static_cast<std::uint64_t>(std::round(static_cast<double>(w + 1) * kOneSecondStep));
    // 59 or 60 frames, depending on how the multiples of 59.26 round: 59 first, then 119 - 59 =
    // 60.
    const std::uint64_t added = stable - stable_before;
    stable_before = stable;
    SCOPED_TRACE(::testing::Message() << "window " << w);
    // The new frames once to find pauses, and the stretch since the last
    // pause (at most a burst and a pause before the new frames) twice.
    ASSERT_LE(acc.frames_read() - read_before, 3 * added + 2 * (kBurst + kPause));
    // A second a window and a burst every 2.5 s: never two settled turns at once.
    ASSERT_LE(update.settled.turns.size(), 1U);
    ASSERT_LE(update.unsettled.turns.size(), 1U);
    settled += update.settled.turns.size();
  }
  // Every burst but those in the last 3 s, each handed out once.
  const double bursts = static_cast<double>(frames) / static_cast<double>(kBurst + kPause);
  EXPECT_NEAR(static_cast<double>(settled), bursts, 3.0);
}

TEST(FillUnlabelledTurns, NearestLabelledTurnThenLongerThenEarlier) {
  const Spans turns = {{0, 1}, {1.5, 2}, {10, 11}, {12, 20}};
  using Labels = std::vector<std::optional<std::uint32_t>>;
  // The first turn is 0.5 s from the one labelled 3. The third is 8 s from that one but only 1 s
  // from the one labelled 5.
  EXPECT_EQ(fill_unlabelled_turns(turns, {std::nullopt, 3, std::nullopt, 5}), (Labels{3, 3, 5, 5}));
  EXPECT_EQ(fill_unlabelled_turns(turns, {std::nullopt, 7, std::nullopt, std::nullopt}),
            (Labels{7, 7, 7, 7}));
  // With no label to copy, the list comes back unchanged.
  const Labels none(4);
  EXPECT_EQ(fill_unlabelled_turns(turns, none), none);
  // Equal gaps (1 s each side): the longer neighbour wins.
  EXPECT_EQ(fill_unlabelled_turns({{0, 1}, {2, 3}, {4, 8}}, {1, std::nullopt, 2}),
            (Labels{1, 2, 2}));
  // A short label list is padded, never read past.
  EXPECT_EQ(fill_unlabelled_turns(turns, {4}), (Labels{4, 4, 4, 4}));
}

// The rule written out pair by pair, the plain reading of what
// fill_unlabelled_turns does, to compare it with.
std::vector<std::optional<std::uint32_t>> fill_pairwise(
    const Spans& turns, std::vector<std::optional<std::uint32_t>> labels) {
  // Missing labels become empty ones. Labels beyond the last turn are kept, so the result can be
  // longer than the table of turns.
  labels.resize(std::max(labels.size(), turns.size()));
  // Collected before anything is filled, so a turn that receives a label never passes it on to
  // another.
  std::vector<std::size_t> labelled;
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (labels[k]) labelled.push_back(k);
  }
  if (labelled.empty()) return labels;
  // A single label goes to every entry, including those beyond the last turn, which the loop below
  // would not reach.
  if (labelled.size() == 1) return decltype(labels)(labels.size(), labels[labelled.front()]);
  const auto known = labels;
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (known[k]) continue;
    std::optional<std::size_t> best;
    double best_gap = 0.0;
    for (std::size_t b : labelled) {
      // At most one of the differences is positive for turns that run forwards, and overlapping or
      // nested turns get a gap of 0. For {10, 11} and {1.5, 2} they are 8 and -9.5, so the gap is
      // 8.
      const double gap =
          std::max({0.0, turns[k].first - turns[b].second, turns[b].first - turns[k].second});
      const double length = turns[b].second - turns[b].first;
      // Both comparisons are strict and candidates come in ascending order, so a full tie keeps
      // the earlier turn. strong_order also ranks a NaN length, which a plain > would treat as
      // neither longer nor shorter.
      if (!best || gap < best_gap ||
          (gap == best_gap &&
           std::strong_order(length, turns[*best].second - turns[*best].first) > 0)) {
        best = b;
        best_gap = gap;
      }
    }
    labels[k] = known[*best];
  }
  return labels;
}

TEST(FillUnlabelledTurns, TheSweepAgreesWithThePairwiseRuleOnRandomTables) {
  std::mt19937 random(11);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int table = 0; table < 600; ++table) {
    // At least two turns, as the special cases below write to turns[0] and turns[1].
    const int n = 2 + pick(40);
    Spans turns;
    for (int i = 0; i < n; ++i) {
      if (table % 3 == 0) {
        // A coarse grid: equal gaps, equal lengths, touching and nested turns.
        const double start = 0.5 * pick(30);
        // Lengths run from 0 to 2.5 s, so empty turns occur as well.
        turns.emplace_back(start, start + 0.5 * pick(6));
      } else {
        // Session times of milliseconds over a chunk offset: gaps that round
        // alike although the ends differ.
        const std::uint32_t offset = 300000U * static_cast<std::uint32_t>(pick(3));
        const std::uint32_t start = offset + static_cast<std::uint32_t>(pick(20000));
        turns.emplace_back(start / 1000.0,
                           (start + 1U + static_cast<std::uint32_t>(pick(4000))) / 1000.0);
      }
    }
    // Starts one second after its own end. Malformed turns have no natural answer, but the sweep
    // must still give the same one as the pairwise rule.
    if (table % 50 == 7) turns[0] = {turns[0].second + 1.0, turns[0].first};  // reversed
    if (table % 50 == 9) turns[1].first = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::optional<std::uint32_t>> labels(turns.size());
    for (auto& label : labels) {
      // About two turns in five carry a label, drawn from only four values, so the same label
      // often appears on several turns.
      if (pick(5) < 2) label = static_cast<std::uint32_t>(pick(4));
    }
    SCOPED_TRACE(table);
    EXPECT_EQ(fill_unlabelled_turns(turns, labels), fill_pairwise(turns, labels));
  }
}

// extract_turns as specified, with every change point tried against every
// speech run.
TurnSet extract_pairwise(const std::vector<std::uint32_t>& covered,
                         const std::vector<std::uint32_t>& speech,
                         const std::vector<std::uint32_t>& change,
                         const std::vector<std::uint32_t>& overlap, double duration) {
  // The other series are indexed up to this length unchecked, so they must be at least as long as
  // covered.
  const std::size_t n = covered.size();
  // Lists the stretches of true values as half-open ranges in ascending order; the later steps
  // rely on both properties.
  auto runs = [](const std::vector<bool>& mask) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < mask.size();) {
      if (!mask[i]) {
        ++i;
        continue;
      }
      const std::size_t from = i;
      while (i < mask.size() && mask[i]) ++i;
      out.emplace_back(from, i);
    }
    return out;
  };
  std::vector<bool> is_speech(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The coverage test comes first so that an uncovered frame is silent and never divided by.
    // Exactly half counts as speech: 5 votes of 10 score 0.5.
    is_speech[i] = covered[i] > 0 && static_cast<double>(speech[i]) / covered[i] >= 0.5;
  }
  // Gaps are bridged before lengths are checked, so short runs can add up: two runs of 4 frames
  // with 5 silent ones between them form one run of 13.
  const auto first = runs(is_speech);
  for (std::size_t r = 1; r < first.size(); ++r) {
    if (first[r].first - first[r - 1].second < 12) {
      for (std::size_t i = first[r - 1].second; i < first[r].first; ++i) is_speech[i] = true;
    }
  }
  std::vector<double> score(n, 0.0);
  std::vector<bool> changing(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An uncovered frame keeps score 0 and so ends a run of changing frames.
    if (covered[i] > 0) score[i] = static_cast<double>(change[i]) / covered[i];
    changing[i] = score[i] >= 0.3;
  }
  std::vector<std::pair<std::size_t, double>> points;
  for (auto [from, to] : runs(changing)) {
    double peak = score[from];
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, score[i]);
    // A flat peak is placed at its middle frame, the later of the two for an even count: a peak
    // over frames 10 to 13 lands on 12. Exact equality is sound here because peak was copied from
    // one of these scores.
    std::vector<std::size_t> at;
    for (std::size_t i = from; i < to; ++i) {
      if (score[i] == peak) at.push_back(i);
    }
    const std::pair<std::size_t, double> point{at[at.size() / 2], peak};
    // The distance is taken to the last point kept, not the last one seen. Peaks at 50, 60 and 70
    // with 5, 4 and 4 votes leave 50 and 70: 60 loses to 50, and 70 is 20 frames from it.
    if (!points.empty() && point.first - points.back().first < 18) {
      if (point.second > points.back().second) points.back() = point;
    } else {
      points.push_back(point);
    }
  }
  TurnSet out;
  for (auto [s, e] : runs(is_speech)) {
    if (e - s <= 5) continue;
    std::size_t from = s;
    for (auto [p, unused] : points) {
      // A change on the first frame of a run, or at its end, separates nothing.
      if (p <= s || p >= e) continue;
      if (p - from > 5) out.turns.emplace_back(frame_time(from), frame_time(p));
      // The start moves on even when the piece was too short, which is why its frames are lost
      // rather than joined to the next turn.
      from = p;
    }
    if (e - from > 5) out.turns.emplace_back(frame_time(from), std::min(frame_time(e), duration));
  }
  std::vector<bool> overlapped(n);
  // Overlap needs more than half, unlike speech, and integers avoid rounding: with 10 windows, 6
  // votes give 10 < 12 and pass, while 5 give 10 < 10 and fail.
  for (std::size_t i = 0; i < n; ++i) overlapped[i] = covered[i] > 0 && covered[i] < 2 * overlap[i];
  for (auto [s, e] : runs(overlapped)) {
    if (e - s > 5) out.overlaps.emplace_back(frame_time(s), std::min(frame_time(e), duration));
  }
  return out;
}

TEST(ExtractTurns, TheOnePassWalkAgreesWithThePairwiseOneOnRandomSeries) {
  std::mt19937 engine(5);
  auto random = [&] { return static_cast<std::uint32_t>(engine()); };
  for (int table = 0; table < 200; ++table) {
    const std::size_t n = 200 + random() % 1200;
    std::vector<std::uint32_t> covered(n), speech(n), change(n), overlap(n);
    bool speaking = false;
    for (std::size_t i = 0; i < n; ++i) {
      // The state flips about every 25 frames, so silences shorter and longer than twelve frames
      // are both common.
      if (random() % 25 == 0) speaking = !speaking;
      // Uncovered frames punch one-frame holes into speech, which bridging has to close again.
      covered[i] = random() % 40 == 0 ? 0 : 10;
      speech[i] = speaking ? 6 + random() % 5 : random() % 4;
      // Votes start at 3 of 10, exactly the 0.3 limit, and come so densely that many peaks are
      // closer than 18 frames.
      change[i] = random() % 9 == 0 ? 3 + random() % 8 : 0;
      overlap[i] = random() % 7 == 0 ? 6 + random() % 5 : 0;
    }
    // Cuts off up to 0.2 s, about 12 frames, so speech that reaches the end of the series gets
    // clipped.
    const double duration = frame_time(n) - 0.1 * static_cast<double>(random() % 3);
    SCOPED_TRACE(table);
    EXPECT_EQ(extract_turns(covered, speech, change, overlap, duration),
              extract_pairwise(covered, speech, change, overlap, duration));
  }
}

TEST(PowersetToSpeakers, SoftmaxOverSevenClassesPerFrame) {
  // Old contents that must be replaced, not appended to.
  std::vector<SpeakerProbabilities> out = {{9, 9, 9}};
  // Equal scores give each of the seven classes 1/7, and each speaker is part of three classes,
  // hence 3/7.
  powerset_to_speakers(std::vector<float>(7 * 3 + 4, 1.5F), out);
  ASSERT_EQ(out.size(), 3U);  // the 4 left over are ignored
  for (const auto& frame : out) {
    for (float p : frame) EXPECT_NEAR(p, 3.0F / 7.0F, 1e-6F);
  }
  // The class at index 4 stands for the first two speakers together, so nearly all its probability
  // counts in full for both.
  powerset_to_speakers(std::vector<float>{0, 0, 0, 0, 100, 0, 0}, out);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_NEAR(out[0][0], 1.0F, 1e-6F);
  EXPECT_NEAR(out[0][1], 1.0F, 1e-6F);
  EXPECT_NEAR(out[0][2], 0.0F, 1e-6F);
}

TEST(FrameTime, FramesSitAtTheirCentres) {
  EXPECT_DOUBLE_EQ(frame_time(0), 0.03096875);
  EXPECT_DOUBLE_EQ(frame_time(100), 100 * 0.016875 + 0.03096875);
}

}  // namespace
}  // namespace tamsu::voiceprints
