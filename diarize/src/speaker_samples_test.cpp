#include "tamsu/diarize/speaker_samples.hpp"

#include <random>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::diarize {
namespace {

using testing::SessionFixture;
using testing::spoken;

struct Loud {
  std::uint32_t from_ms = 0;
  std::uint32_t to_ms = 0;
  std::int16_t amplitude = 8000;
};

// Silence with steady square waves in the given stretches: every 20 ms
// frame inside one is voiced.
std::vector<std::int16_t> track(std::uint32_t length_ms, const std::vector<Loud>& loud) {
  std::vector<std::int16_t> out(std::size_t{length_ms} * 16, 0);
  for (const Loud& l : loud) {
    for (std::size_t i = std::size_t{l.from_ms} * 16; i < std::size_t{l.to_ms} * 16; ++i) {
      out[i] = static_cast<std::int16_t>(i % 2 == 0 ? l.amplitude : -l.amplitude);
    }
  }
  return out;
}

// The rule one span against every other, as it is stated.
Partition partition_pairwise(const std::vector<TimeSpan>& spans,
                             const std::vector<TimeSpan>& others, std::uint32_t margin) {
  Partition out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint32_t lo = spans[i].first > margin ? spans[i].first - margin : 0;
    const std::uint32_t hi = voiceprints::saturating_add(spans[i].second, margin);
    bool conflicting = false;
    for (const TimeSpan& other : others)
      conflicting = conflicting || (other.first < hi && other.second > lo);
    (conflicting ? out.conflicting : out.isolated).push_back(i);
  }
  return out;
}

TEST(PartitionIsolatedCandidates, AMarginAroundEachSpanAgainstEveryOtherSpeaker) {
  const std::vector<TimeSpan> window = {{8000, 10000}};
  const std::vector<TimeSpan> other = {{11500, 13000}};
  EXPECT_EQ(partition_isolated_candidates(window, other, 2000), (Partition{{}, {0}}));
  EXPECT_EQ(partition_isolated_candidates(window, other, 1000), (Partition{{0}, {}}));
  EXPECT_EQ(partition_isolated_candidates(window, {}, 2000), (Partition{{0}, {}}));

  std::mt19937 random(17);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int table = 0; table < 500; ++table) {
    std::vector<TimeSpan> spans;
    std::vector<TimeSpan> others;
    for (std::uint32_t i = 0, n = 1 + pick(30); i < n; ++i) {
      const std::uint32_t start = pick(60000);
      spans.emplace_back(start, start + pick(5000));
    }
    for (std::uint32_t i = 0, n = pick(30); i < n; ++i) {
      // Some reversed, some at the top of the range.
      const std::uint32_t start = table % 10 == 3 ? UINT32_MAX - pick(3000) : pick(60000);
      const std::uint32_t end =
          pick(4) == 0 ? start - std::min(start, pick(500)) : start + pick(4000);
      others.emplace_back(start, end);
    }
    const std::uint32_t margin =
        std::vector<std::uint32_t>{0, 400, 1000, 2000, UINT32_MAX}[pick(5)];
    SCOPED_TRACE(table);
    EXPECT_EQ(partition_isolated_candidates(spans, others, margin),
              partition_pairwise(spans, others, margin));
  }
}

class SpeakerSamplesTest : public ::testing::Test {
 protected:
  // Two chunks of 10 s each: the second starts 10 s into the session.
  void SetUp() override {
    session_.add_chunk(1, track(10000, {}), track(10000, {}));
    session_.add_chunk(2, track(10000, {}),
                       track(10000, {{1000, 3000}, {5000, 5199}, {7000, 7200}, {8000, 9500}}));
    session_.system_segments(1) = {spoken(1000, 3000, 1), spoken(5000, 5199, 1),
                                   spoken(7000, 7200, 1), spoken(8000, 9500, 2)};
    // A track whose file the chunk lacks adds nothing, not even other speech.
    session_.transcript.chunks[0].tracks.push_back(
        {records::TranscriptTrack::MicAec, "", {spoken(0, 4000, 2)}});
  }

  tamsu::testing::TempDir dir_{"tamsu-speaker-samples"};
  SessionFixture session_{dir_.path() / "s1"};  // outside a sessions folder: plain
};

TEST_F(SpeakerSamplesTest, CandidatesAreTheClustersVoicedSegmentsOnTheTimeline) {
  session_.write();
  auto one = collect_sample_candidates(session_.folder, 1);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->candidates.size(), 2U);  // 199 ms is too short; 200 ms of voice is enough
  EXPECT_EQ(one->candidates[0].start_ms, 11000U);
  EXPECT_EQ(one->candidates[0].file_start_ms, 1000U);
  EXPECT_EQ(one->candidates[0].length_ms, 2000U);
  EXPECT_EQ(one->candidates[0].text, "w0 w1 w2 w3 w4");
  EXPECT_EQ(one->candidates[1].voiced_ms, 200U);
  EXPECT_EQ(one->others, (std::vector<TimeSpan>{{18000, 19500}}));

  // A cluster with no segment: no candidate, the others all the same.
  auto none = collect_sample_candidates(session_.folder, 7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candidates.empty());
  EXPECT_EQ(none->others.size(), 4U);

  // Recorded spans narrow a segment to the one it overlaps most (the later
  // of equal overlaps); an empty list of spans leaves the cluster nothing.
  session_.manifest.cluster_sample_spans = {{1, {{11000, 11300}, {12700, 13000}}}, {2, {}}};
  session_.write_manifest();
  auto narrowed = collect_sample_candidates(session_.folder, 1);
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->candidates.size(), 1U);
  EXPECT_EQ(narrowed->candidates[0].start_ms, 12700U);
  EXPECT_EQ(narrowed->candidates[0].file_start_ms, 2700U);
  EXPECT_EQ(narrowed->candidates[0].length_ms, 300U);
  EXPECT_TRUE(collect_sample_candidates(session_.folder, 2)->candidates.empty());
}

TEST_F(SpeakerSamplesTest, TimesNearTheTopSaturateAndUnreadableFilesAreErrors) {
  session_.system_segments(1).push_back(spoken(UINT32_MAX - 5000, UINT32_MAX - 1000, 3));
  session_.write();
  auto far = collect_sample_candidates(session_.folder, 1);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->others.back(), (TimeSpan{UINT32_MAX, UINT32_MAX}));

  testing::write_text(session_.folder / "manifest.json", "{");
  auto broken = collect_sample_candidates(session_.folder, 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DiarizeError::Kind::Config);
  EXPECT_TRUE(broken.error().text.starts_with("parse manifest: ")) << broken.error().text;
  std::filesystem::remove(session_.folder / "manifest.json");
  EXPECT_EQ(collect_sample_candidates(session_.folder, 1).error().kind, DiarizeError::Kind::Io);
}

TEST_F(SpeakerSamplesTest, ASampleFillsItsBudgetFarFromOtherSpeakersFirst) {
  // Cluster 5: a quiet window 2.5 s from other speech, a loud one 0.5 s
  // from it, and one just after it.
  session_.add_chunk(
      3, track(20000, {}),
      track(20000, {{2000, 4500, 2000}, {8000, 11500}, {12000, 14000}, {14100, 15500}}));
  session_.system_segments(2) = {spoken(2000, 4500, 5), spoken(8000, 11500, 5),
                                 spoken(12000, 14000, 6), spoken(14100, 15500, 5)};
  session_.write();
  log::Capture capture;
  auto sample = pick_speaker_sample_windows(session_.folder, 5, 2000, true);
  ASSERT_TRUE(sample) << sample.error().display();
  EXPECT_EQ(sample->samples.size(), 2000U * 16);
  EXPECT_EQ(capture.count("sample: cluster 5 took 1 window(s) at a 2000 ms isolation margin"), 1);
  EXPECT_TRUE(sample->text.ends_with("\xE2\x80\xA6")) << sample->text;  // the window was cut

  // Picks join in session order; with no margin that fills the budget the
  // 400 ms picks stand, and only without `isolated_only` do near windows fill up.
  auto isolated = pick_speaker_sample_windows(session_.folder, 5, 12000, true);
  auto filled = pick_speaker_sample_windows(session_.folder, 5, 12000, false);
  ASSERT_TRUE(isolated && filled);
  EXPECT_LT(isolated->samples.size(), filled->samples.size());
  EXPECT_EQ(capture.count("sample: cluster 5 took 2 window(s) at a 400 ms isolation margin"), 1);

  auto nothing = pick_speaker_sample_windows(session_.folder, 9, 5000, true);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->samples.empty());
  EXPECT_EQ(nothing->text, "");
  EXPECT_EQ(capture.count("sample: cluster 9 took 0 window(s) at a 400 ms isolation margin"), 1);
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8U) | b[at + i];
  return value;
}

int le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<int>(b[at]) | (static_cast<int>(b[at + 1]) << 8);
}

TEST_F(SpeakerSamplesTest, TheInterfaceSampleIsAFiveSecondWavAndItsCutText) {
  // One 6 s window of cluster 4, far from everyone, with a long text.
  session_.add_chunk(3, track(20000, {}), track(20000, {{2000, 8000}}));
  records::Segment said = spoken(2000, 8000, 4);
  said.text = std::string(150, 'a') + " " + std::string(100, 'b');
  session_.system_segments(2) = {said};
  session_.write();

  auto wav = speaker_sample_audio(session_.folder, "s1", 4);
  ASSERT_TRUE(wav) << wav.error().display();
  ASSERT_EQ(wav->size(), 160044U);  // 80000 samples: the budget, not the window
  const std::vector<std::uint8_t> header(wav->begin(), wav->begin() + 44);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
  EXPECT_EQ(le32(header, 4), 36U + 160000U);
  EXPECT_EQ(std::string(header.begin() + 8, header.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(header, 16), 16U);
  EXPECT_EQ(le16(header, 20), 1);  // integer PCM
  EXPECT_EQ(le16(header, 22), 1);  // mono
  EXPECT_EQ(le32(header, 24), 16000U);
  EXPECT_EQ(le32(header, 28), 32000U);
  EXPECT_EQ(le16(header, 32), 2);
  EXPECT_EQ(le16(header, 34), 16);
  EXPECT_EQ(std::string(header.begin() + 36, header.begin() + 40), "data");
  EXPECT_EQ(le32(header, 40), 160000U);

  // 251 characters and the cut mark, kept to the first 200.
  auto text = speaker_sample_text(session_.folder, "s1", 4);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(150, 'a') + " " + std::string(49, 'b'));
  session_.system_segments(2)[0].text = "hello there";
  session_.write_transcript();
  EXPECT_EQ(speaker_sample_text(session_.folder, "s1", 4).value(), "hello there\xE2\x80\xA6");

  // A cluster without clear audio: the audio is refused, the text empty.
  auto silent = speaker_sample_audio(session_.folder, "s1", 9);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(),
            DiarizeError::of(DiarizeError::Kind::Config, "No clear audio for this voice."));
  EXPECT_EQ(speaker_sample_text(session_.folder, "s1", 9).value(), "");
  EXPECT_EQ(speaker_sample_audio(dir_.path() / "gone", "gone", 1).error(),
            DiarizeError::of(DiarizeError::Kind::SessionNotFound, "gone"));
}

// The raw audio of a finished meeting may be cleared to save space: a
// speaker whose segments lay in those files is told so, not that their
// voice was unclear; a cluster that never spoke is still unclear.
TEST_F(SpeakerSamplesTest, ASpeakerWhoseAudioWasClearedIsToldSo) {
  session_.write();
  ASSERT_TRUE(speaker_sample_audio(session_.folder, "s1", 1));
  std::filesystem::remove_all(session_.folder / "chunks");
  std::filesystem::create_directories(session_.folder / "chunks");
  struct Case {
    std::uint32_t cluster;
    std::string_view error;
  };
  for (const Case& c : {Case{1, kSpeakerAudioGone}, Case{9, "No clear audio for this voice."}}) {
    SCOPED_TRACE(c.cluster);
    auto wav = speaker_sample_audio(session_.folder, "s1", c.cluster);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), DiarizeError::of(DiarizeError::Kind::Config, std::string(c.error)));
  }
}

}  // namespace
}  // namespace tamsu::diarize
