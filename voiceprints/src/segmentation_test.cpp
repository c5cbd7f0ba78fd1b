/*
 * Drives the segmenter with small generated models whose answer follows the loudness of the audio,
 * so the expected turns can be worked out from where the tone lies. One model has the seven
 * classes the code needs, the other four, which makes any run of it fail. The tests cover window
 * placement, the final partial window, parallel batches and refused output. The models are written
 * once for the suite and shared by its tests.
 */
#include "tamsu/voiceprints/segmentation.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The stand-in model speaks (speaker 1) wherever the audio is loud.
class SegmentationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-segmentation");
    // One run of the script writes both models: after the script's path come pairs of a kind and
    // an output file.
    std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_VOICE_MODELS};
    for (const char* kind : {"segmentation", "segmentation4"}) {
      // Both files carry the name the loader looks for, so each kind needs its own folder.
      fs::create_directories(dir_->path() / kind);
      args.push_back(kind);
      args.push_back((dir_->path() / kind / "segmentation-3.0.onnx").string());
    }
    ASSERT_TRUE(tamsu::testing::run_program(args)) << "python3-onnx could not write the models";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static SegmentationModel load(const char* kind) {
    // The variable matters only while loading, and the scope ends on return.
    ScopedEnv env("TAMSU_VOICEPRINT_DIR", (dir_->path() / kind).c_str());
    auto model = load_segmentation_model();
    EXPECT_TRUE(model) << model.error().display();
    return std::move(*model);
  }
  static tamsu::testing::TempDir* dir_;
};
tamsu::testing::TempDir* SegmentationTest::dir_ = nullptr;

// Silence, with a 0.5 full-scale tone from `from` to `to` seconds.
std::vector<float> loud_between(std::size_t samples, double from, double to) {
  std::vector<float> out(samples, 0.0F);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The end is exclusive, so adjoining spans would not share a sample.
    if (t >= from && t < to)
      out[i] = 0.5F * static_cast<float>(std::sin(2.0 * 3.14159265 * 440.0 * t));
  }
  return out;
}

TEST_F(SegmentationTest, SixFullWindowsThenAFinishWindowAtSixSeconds) {
  SegmentationModel model = load("segmentation");
  // 15.625 s, loud only in its last second: after 5.94 s only the finish
  // window sees it, so its turn reaches the end only if that window starts
  // at 6 s.
  const std::vector<float> audio = loud_between(250000, 14.625, 15.625);
  StreamingSegmenter segmenter(1.0F);
  // Pieces of 70000 match neither the window nor the step, so windows fill in the middle of a
  // push; the last piece is 40000.
  for (std::size_t at = 0; at < audio.size(); at += 70000) {
    const std::size_t n = std::min<std::size_t>(70000, audio.size() - at);
    ASSERT_TRUE(segmenter.push_samples(model, std::span(audio).subspan(at, n)));
  }
  // Windows are full at 160000, 176000 and so on up to 240000 samples; a seventh would need
  // 256000.
  EXPECT_EQ(segmenter.accumulator().windows_seen(), 6U);
  EXPECT_EQ(segmenter.samples_pushed(), 250000U);
  auto turns = std::move(segmenter).finish(model, 250000 / 16000.0);
  ASSERT_TRUE(turns) << turns.error().display();
  ASSERT_EQ(turns->turns.size(), 1U);
  EXPECT_NEAR(turns->turns[0].first, 14.625, 0.05);
  // A finish window placed at 5.625 s would end the speech near 15.25 s.
  EXPECT_NEAR(turns->turns[0].second, 15.625, 0.02);
}

TEST_F(SegmentationTest, AFullWindowRunsAtOnceAndAnEmptyFinishRunsNothing) {
  SegmentationModel model = load("segmentation");
  StreamingSegmenter segmenter(1.0F);
  const std::vector<float> audio = loud_between(160000, 2.0, 4.0);
  ASSERT_TRUE(segmenter.push_samples(model, audio));
  // Exactly one window's worth of samples runs within the push, without waiting for the finish.
  EXPECT_EQ(segmenter.accumulator().windows_seen(), 1U);
  auto turns = std::move(segmenter).finish(model, 10.0);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->turns.size(), 1U);
  EXPECT_NEAR(turns->turns[0].first, 2.0, 0.05);
  EXPECT_NEAR(turns->turns[0].second, 4.0, 0.05);

  // With four classes any run would end in a decode error, so success here shows that the model
  // was not run.
  SegmentationModel wrong = load("segmentation4");
  auto nothing = StreamingSegmenter(1.0F).finish(wrong, 0.0);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, TurnSet{});
}

TEST_F(SegmentationTest, WindowsRunTogetherGiveTheSameTurns) {
  SegmentationModel model = load("segmentation");
  std::vector<float> audio = loud_between(560000, 2.0, 9.5);
  const std::vector<float> later = loud_between(560000, 17.0, 30.25);
  // The two tones never sound together, so adding merges them without changing either.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += later[i];
  auto turns_with = [&](std::size_t concurrent) {
    StreamingSegmenter segmenter(1.0F, concurrent);
    // 35 s give 26 full windows. Batches of four leave two gathered for the finish and batches of
    // seven leave five, so the leftover flush is tested as well.
    for (std::size_t at = 0; at < audio.size(); at += 160000) {
      const std::size_t n = std::min<std::size_t>(160000, audio.size() - at);
      EXPECT_TRUE(segmenter.push_samples(model, std::span(audio).subspan(at, n)));
    }
    return std::move(segmenter).finish(model, 35.0);
  };
  const auto one = turns_with(1);
  ASSERT_TRUE(one);
  // Makes sure the comparisons below are not between empty results.
  ASSERT_EQ(one->turns.size(), 2U);
  EXPECT_EQ(turns_with(4), one);
  EXPECT_EQ(turns_with(7), one);

  SegmentationModel wrong = load("segmentation4");
  StreamingSegmenter refusing(1.0F, 3);
  // 170000 samples fill one window, the next being full only at 176000. One of three is merely set
  // aside, so the push succeeds with a model that can't work and the error comes out of the
  // finish.
  ASSERT_TRUE(refusing.push_samples(wrong, std::span(audio).subspan(0, 170000)));  // gathered
  auto refused = std::move(refusing).finish(wrong, 10.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VoiceprintErrorKind::Decode);
}

TEST_F(SegmentationTest, AnOutputOfOtherThanSevenClassesIsRefused) {
  SegmentationModel model = load("segmentation4");
  std::vector<SpeakerProbabilities> probabilities;
  // 1000 samples are padded to a full window, so the output has its usual 589 frames.
  auto refused = segment_window(model, std::vector<float>(1000, 0.1F), probabilities);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "decode: segmentation output shape [1, 589, 4]");

  SegmentationModel right = load("segmentation");
  // The vector from the refused call is reused; a successful run clears it first, so its size is
  // that of this window alone.
  ASSERT_TRUE(segment_window(right, std::vector<float>(1000, 0.0F), probabilities));
  EXPECT_EQ(probabilities.size(), 589U);
}

TEST_F(SegmentationTest, AMissingModelNamesTheSegmentationFile) {
  // The folder exists but holds no files, so the message must name the segmentation file itself.
  tamsu::testing::TempDir empty("tamsu-segmentation-empty");
  ScopedEnv env("TAMSU_VOICEPRINT_DIR", empty.path().c_str());
  auto missing = load_segmentation_model();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "voiceprint model missing: " + (empty.path() / "segmentation-3.0.onnx").string() +
                " missing (download the voice models in Settings → Voiceprints)");
}

}  // namespace
}  // namespace tamsu::voiceprints
