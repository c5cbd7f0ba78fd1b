/*
 * Runs the clustering against a small pitch model and synthetic tone tracks, so that a voice is
 * simply a pitch. The fixture writes the model once for the suite and loads a new encoder for each
 * test. Some tests embed the windows from the audio, while others set embeddings by hand that
 * disagree with the audio or have no audio behind them, which shows which of the two passes
 * decided the result. The piece bounds are tested apart, without a model.
 */
#include "tamsu/voiceprints/speaker_clustering.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"
#include "tamsu/voiceprints/window_embedding.hpp"
#include "test_vectors.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Labels = std::vector<std::optional<std::uint32_t>>;

// Windows of 3 s, one second apart, each a tone of the pitch given, in one
// file; every window carries an isolated sample span inside it.
class SpeakerClusteringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-speaker-clustering");
    ASSERT_TRUE(write_voice_models(dir_->path(), {{"pitch", "model.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // The variable is needed only while the encoder loads, so the override may end with this
    // function.
    tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", dir_->path().c_str());
    auto encoder = load_voice_encoder(false);
    ASSERT_TRUE(encoder) << encoder.error().display();
    encoder_.emplace(std::move(*encoder));
  }

  // Window i starts at 1000 + 4000 * i ms. The third runs from 9000 to 12000, with its sample from
  // 9200 to 11800, clear of the silence on both sides. No embeddings are set; a test adds them
  // itself.
  TurnWindowSet windows_of(const std::vector<double>& pitches) {
    std::vector<ToneSpan> spans;
    TurnWindowSet set;
    for (std::size_t i = 0; i < pitches.size(); ++i) {
      const auto start = static_cast<std::uint32_t>(1000 + 4000 * i);
      spans.push_back({start, start + 3000, pitches[i]});
      TurnWindow window;
      window.start_ms = start;
      window.end_ms = start + 3000;
      window.sample = SampleSpan{start + 200, 2600, true};
      set.windows.push_back(window);
    }
    // The counter gives each call within a test its own file, so two sets do not share a track.
    const fs::path path = dir_->path() / ("track" + std::to_string(++files_) + ".wav");
    // Three pitches make a 13000 ms track, one second longer than the end of the last window.
    const auto samples =
        tone_track(static_cast<std::uint32_t>(1000 + 4000 * pitches.size()), spans);
    EXPECT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
    set.files = {{path, 0, 0}};
    return set;
  }

  // Whether windows share a label exactly when their pitches are equal.
  static bool grouped_by_pitch(const Labels& labels, const std::vector<double>& pitches) {
    // Comparing every pair leaves the label numbers themselves free. An empty label fails at once,
    // and labels must be at least as long as pitches.
    for (std::size_t a = 0; a < pitches.size(); ++a) {
      for (std::size_t b = 0; b < pitches.size(); ++b) {
        if (!labels[a] || (labels[a] == labels[b]) != (pitches[a] == pitches[b])) return false;
      }
    }
    return true;
  }

  static tamsu::testing::TempDir* dir_;
  std::optional<VoiceEncoder> encoder_;
  int files_ = 0;
};
tamsu::testing::TempDir* SpeakerClusteringTest::dir_ = nullptr;

TEST_F(SpeakerClusteringTest, AClusterThatCarriesASecondVoiceIsSplit) {
  std::vector<double> pitches;
  // The pitches take turns, so fifteen windows hold five of each voice.
  for (int i = 0; i < 5; ++i) pitches.insert(pitches.end(), {kLowVoice, kMiddleVoice, kHighVoice});
  TurnWindowSet set = windows_of(pitches);
  embed_turn_windows(set, *encoder_, nullptr);

  log::Capture capture;
  std::chrono::nanoseconds split_merge{0};
  // Asking for 2 forces three voices into two clusters. After the split the floor of 2 would still
  // allow one merge, so ending with 3 also shows that different pitches are kept apart.
  const ClusteringResult result = cluster_speaker_windows(
      set, {.requested_count = 2, .merge_floor = 2, .split_merge_time = &split_merge}, *encoder_);
  EXPECT_EQ(result.speaker_count, 3U);
  EXPECT_TRUE(grouped_by_pitch(result.labels, pitches));
  // Two pitches of five windows share the cluster k-means made; one of them
  // moves out.
  EXPECT_EQ(capture.count_containing("carried a second voice; 5 window(s) moved to cluster 2"), 1);
  EXPECT_EQ(capture.count("diarize System: split 1 fused cluster(s) apart"), 1);
  EXPECT_EQ(capture.count("diarize System: asked for 2 speaker(s), grouped into 3"), 1);
  EXPECT_GT(split_merge.count(), 0);
}

TEST_F(SpeakerClusteringTest, ClustersOfOneVoiceMergeDownToTheFloor) {
  // The embeddings say three voices; the audio is one.
  TurnWindowSet set = windows_of(std::vector<double>(12, kMiddleVoice));
  // Gives three groups of four windows, whatever the tones say.
  for (std::size_t i = 0; i < set.windows.size(); ++i)
    set.windows[i].embedding = voice_vector(i % 3, 0);

  // A floor of 1 lets the audio pass undo all three clusters, as they sound the same.
  const ClusteringResult merged =
      cluster_speaker_windows(set, {.requested_count = 3, .merge_floor = 1}, *encoder_);
  EXPECT_EQ(merged.speaker_count, 1U);
  EXPECT_EQ(merged.labels, Labels(12, 0U));

  // Three profiles are not more than a floor of 3, so no merge is tried, although the audio would
  // allow it.
  const ClusteringResult floored =
      cluster_speaker_windows(set, {.requested_count = 3, .merge_floor = 3}, *encoder_);
  EXPECT_EQ(floored.speaker_count, 3U);
  EXPECT_EQ(std::set<std::optional<std::uint32_t>>(floored.labels.begin(), floored.labels.end()),
            (std::set<std::optional<std::uint32_t>>{0U, 1U, 2U}));
  EXPECT_EQ(floored.labels.front(), 0U);  // renumbered by first appearance
}

TEST_F(SpeakerClusteringTest, TheCountIsBoundedByTheEmbeddingsAndUnembeddedWindowsFollow) {
  TurnWindowSet set;
  // With no audio to read, no cluster gets a centroid, so the labels come from the embeddings
  // alone.
  set.files = {{dir_->path() / "absent.wav", 0, 0}};
  auto window = [](std::uint32_t start, std::optional<VoiceVector> embedding) {
    TurnWindow w;
    w.start_ms = start;
    w.end_ms = start + 2000;
    w.embedding = std::move(embedding);
    return w;
  };
  // The middle window starts 1 s after the first ends and stops 15 s before the last begins, so it
  // takes the first one's label.
  set.windows = {window(0, voice_vector(0, 0)), window(3000, std::nullopt),
                 window(20000, voice_vector(1, 0))};
  log::Capture capture;
  // Two embeddings cap the request for 3 at k = 2.
  const ClusteringResult result = cluster_speaker_windows(set, {.requested_count = 3}, *encoder_);
  EXPECT_EQ(result.speaker_count, 2U);
  EXPECT_EQ(result.labels, (Labels{0, 0, 1}));
  EXPECT_EQ(capture.count("diarize System: asked for 3 speaker(s), grouped into 2"), 1);

  // Without embeddings the call returns early, with one empty label per window and a count of 0.
  for (auto& w : set.windows) w.embedding.reset();
  const ClusteringResult none = cluster_speaker_windows(set, {}, *encoder_);
  EXPECT_EQ(none.labels, Labels(3));
  EXPECT_EQ(none.speaker_count, 0U);
  EXPECT_TRUE(cluster_speaker_windows(TurnWindowSet{}, {}, *encoder_).labels.empty());
}

TEST(SplitPieces, UnderOneSecondNoneThenAboutThreeSecondsEach) {
  using Bounds = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(split_pieces(15999), Bounds{});
  EXPECT_EQ(split_pieces(16000), (Bounds{{0, 16000}}));
  EXPECT_EQ(split_pieces(95999), (Bounds{{0, 95999}}));
  // From 6 s on the audio is cut in two equal halves here: 100000 samples give two pieces of
  // 50000, not two of 48000 and a remainder.
  EXPECT_EQ(split_pieces(96000), (Bounds{{0, 48000}, {48000, 96000}}));
  EXPECT_EQ(split_pieces(100000), (Bounds{{0, 50000}, {50000, 100000}}));
}

}  // namespace
}  // namespace tamsu::voiceprints
