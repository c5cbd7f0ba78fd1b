/*
 * Runs the voice encoder against small ONNX models that a Python script writes once for the whole
 * suite. Each test picks a model by pointing TAMSU_VOICEPRINT_DIR at its folder, then encodes
 * generated audio and compares the vectors by length and similarity. Refused input, non-finite
 * output, a missing model and the life of the worker threads are covered too. The last test needs
 * no model, as it only inspects the session options.
 */
#include "tamsu/voiceprints/encoder.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "test_support.hpp"
#include "voice_session.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::varied_audio;

// One folder per stand-in encoder, each holding it as model.onnx.
class VoiceEncoderTest : public ::testing::Test {
 protected:
  // The models are shared by the tests of this fixture, so the script runs once rather than before
  // each test.
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-voice-encoder");
    // The script takes its arguments in pairs, a kind followed by the path to write, after the
    // interpreter and the script itself.
    std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_VOICE_MODELS};
    for (const char* kind : {"embedding", "embedding512", "embedding_mean", "embedding300",
                             "embedding_unit", "pitch", "pitch_variance"}) {
      fs::create_directories(dir_->path() / kind);
      args.push_back(kind);
      args.push_back((dir_->path() / kind / "model.onnx").string());
    }
    ASSERT_TRUE(tamsu::testing::run_program(args)) << "python3-onnx could not write the models";
  }
  static void TearDownTestSuite() {
    // The pointer is cleared after the delete so that it never refers to a folder object that is
    // gone.
    delete dir_;
    dir_ = nullptr;
  }

  static VoiceEncoder load(const char* kind, bool pooled = false) {
    // The variable is needed only while the encoder loads; the tests go on using the encoder after
    // this function has returned.
    ScopedEnv env("TAMSU_VOICEPRINT_DIR", (dir_->path() / kind).c_str());
    auto encoder = load_voice_encoder(pooled);
    EXPECT_TRUE(encoder) << encoder.error().display();
    return std::move(*encoder);
  }

  static tamsu::testing::TempDir* dir_;
};
tamsu::testing::TempDir* VoiceEncoderTest::dir_ = nullptr;

// Sums the squares by itself, so the unit-length checks do not lean on l2_normalize, the code they
// test.
float norm(const VoiceVector& v) {
  float squares = 0.0F;
  for (float x : v) squares += x * x;
  return std::sqrt(squares);
}

TEST_F(VoiceEncoderTest, EncodesToAUnitVectorAndAveragesWideOutputs) {
  const auto audio = varied_audio(32000);
  auto plain = encode_pcm(load("embedding"), audio);
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_EQ(plain->size(), kVoiceDimensions);
  EXPECT_NEAR(norm(*plain), 1.0F, 1e-5F);

  // [W P] averages to (W + P) / 2, neither half alone.
  auto wide = encode_pcm(load("embedding512"), audio);
  auto mean = encode_pcm(load("embedding_mean"), audio);
  ASSERT_TRUE(wide && mean);
  ASSERT_EQ(wide->size(), kVoiceDimensions);
  for (std::size_t i = 0; i < kVoiceDimensions; ++i) EXPECT_NEAR((*wide)[i], (*mean)[i], 1e-5F);
  // Were the average this close to the plain vector, an encoder that ignored the second half could
  // pass the loop above unnoticed.
  EXPECT_LT(similarity(*wide, *plain), 0.99F);

  // 400 samples: one frame, whose features are all 0; the model still runs.
  auto one_frame = encode_pcm(load("embedding"), varied_audio(400));
  ASSERT_TRUE(one_frame);
  // Exact zeros are expected: normalising a vector of length 0 must leave it alone and not divide
  // by that length.
  EXPECT_EQ(*one_frame, VoiceVector(kVoiceDimensions, 0.0F));
}

TEST_F(VoiceEncoderTest, RefusesTooLittleAudioAndOutputsOfTheWrongLength) {
  const VoiceEncoder encoder = load("embedding");
  struct Case {
    std::size_t samples;
    std::string display;
  };
  // The two sizes stop at different checks: 0 samples before any features are computed, 399 after
  // compute_fbank finds no complete frame of 400.
  for (const Case& c : {Case{0, "decode: encode_pcm: empty input"},
                        Case{399, "decode: encode_pcm: too little audio to form a frame"}}) {
    auto refused = encode_pcm(encoder, varied_audio(c.samples));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.display);
  }
  // 300 values are one full group of 256 plus 44 left over, so no whole number of vectors fits.
  auto odd = encode_pcm(load("embedding300"), varied_audio(16000));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, VoiceprintErrorKind::Decode);
  EXPECT_EQ(odd.error().display(), "decode: unexpected output len 300 (expected multiple of 256)");
  // The encoder stays usable after a refusal.
  EXPECT_TRUE(encode_pcm(encoder, varied_audio(16000)));
}

// An encoder that scales its own output meets features with nothing in
// them (one frame; a constant level, silenced by the DC removal) with 0 / 0.
// Such a vector would join every cluster's centroid, or a voiceprint, as NaN.
TEST_F(VoiceEncoderTest, ANonFiniteOutputIsRefusedNotReturnedAsAVoice) {
  const VoiceEncoder encoder = load("embedding_unit");
  // Ordinary audio has to succeed first; otherwise the refusals below could come from a model that
  // fails on everything.
  auto voiced = encode_pcm(encoder, varied_audio(16000));
  ASSERT_TRUE(voiced) << voiced.error().display();
  EXPECT_NEAR(norm(*voiced), 1.0F, 1e-5F);
  // Both inputs give features of exactly 0. A single frame is its own mean and cancels out; the
  // constant 1200 loses its level in each frame, which leaves 98 identical rows that cancel as
  // well.
  for (const auto& audio : {varied_audio(400), std::vector<std::int16_t>(16000, 1200)}) {
    auto empty = encode_pcm(encoder, audio);
    ASSERT_FALSE(empty) << "a vector of " << (*empty)[0];
    EXPECT_EQ(empty.error().display(), "decode: the voice model gave a value that is not a number");
  }
  // The encoder stays usable.
  EXPECT_TRUE(encode_pcm(encoder, varied_audio(16000)));
}

TEST_F(VoiceEncoderTest, AMissingModelPointsAtTheSettings) {
  tamsu::testing::TempDir empty("tamsu-voice-empty");
  // Here model.onnx is a folder. A plain existence check would accept it, yet it must be reported
  // as missing just like an absent file.
  fs::create_directories(empty.path() / "as-folder" / "model.onnx");
  for (const fs::path& dir : {empty.path(), empty.path() / "as-folder"}) {
    ScopedEnv env("TAMSU_VOICEPRINT_DIR", dir.c_str());
    auto missing = load_voice_encoder(false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, VoiceprintErrorKind::ModelMissing);
    const std::string display = missing.error().display();
    const std::string prefix =
        "voiceprint model missing: " + (dir / "model.onnx").string() + " missing";
    EXPECT_EQ(display.rfind(prefix, 0), 0U) << display;
    EXPECT_EQ(display, prefix + " (download the voice models in Settings → Voiceprints)");
    // The hint has to lead to the settings page and must not mention a script.
    EXPECT_EQ(display.find("script"), std::string::npos);
    EXPECT_EQ(display.find(".sh"), std::string::npos);
  }
}

// A tone of `hz` that swells and fades twice a second over a faint noise: its
// band varies far more than any other.
std::vector<std::int16_t> pulsed_tone(double hz, double level) {
  // 32000 samples are two seconds at the 16 kHz used for t below.
  std::vector<std::int16_t> out(32000);
  // A fixed start value makes the noise, and with it the similarities, the same on every run.
  std::uint32_t state = 5;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1664525U + 1013904223U;
    // The shift leaves 24 bits, so the quotient lies in 0 … 1 and the noise stays within 30 of
    // zero.
    const double noise = 60.0 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
    const double t = static_cast<double>(i) / 16000.0;
    // The swell is 0 at t = 0, reaches 1 at 0.25 s and is back at 0 at 0.5 s. A steady tone would
    // not do, since removing each band's mean would erase it.
    const double swell = 0.5 - 0.5 * std::cos(2.0 * 3.14159265 * 2.0 * t);
    out[i] = static_cast<std::int16_t>(level * swell * std::sin(2.0 * 3.14159265 * hz * t) + noise);
  }
  return out;
}

TEST_F(VoiceEncoderTest, ThePitchStandInGivesEachToneAFixedVoice) {
  const VoiceEncoder encoder = load("pitch");
  auto low = encode_pcm(encoder, pulsed_tone(150.0, 8000.0));
  // A quarter of the level moves the tone's log energies down by about the same amount in every
  // frame. Removing the mean takes most of that out, so the voice should hardly change.
  auto low_quiet = encode_pcm(encoder, pulsed_tone(150.0, 2000.0));
  auto high = encode_pcm(encoder, pulsed_tone(1000.0, 8000.0));
  ASSERT_TRUE(low && low_quiet && high);
  EXPECT_GT(similarity(*low, *low_quiet), 0.99F);
  EXPECT_LT(similarity(*low, *high), 0.1F);
  EXPECT_NEAR(norm(*high), 1.0F, 1e-5F);
}

// What a sound server can do to the audio on its way, at the peak of a
// swell (0.25 s in): a dropout of silence, or samples lost.
TEST_F(VoiceEncoderTest, TheVariancePitchStandInKeepsAToneThroughClicks) {
  const VoiceEncoder encoder = load("pitch_variance");
  auto low = encode_pcm(encoder, pulsed_tone(150.0, 8000.0));
  auto high = encode_pcm(encoder, pulsed_tone(1000.0, 8000.0));
  ASSERT_TRUE(low && high);
  // Shows that the model tells tones apart; without this, one that gave the same vector for
  // everything would pass the checks below.
  EXPECT_LT(similarity(*low, *high), 0.1F);
  struct Case {
    const char* name;
    std::size_t cut_samples;
    bool silenced;  // else removed
  };
  // The first case cuts nothing and serves as the baseline. At 16 kHz, 320 samples are 20 ms and
  // 160 are 10 ms.
  for (const Case& c : {Case{"none", 0, true}, Case{"20 ms of silence", 320, true},
                        Case{"10 ms of silence", 160, true}, Case{"37 samples lost", 37, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> tone = pulsed_tone(150.0, 8000.0);
    // Sample 4000 is 0.25 s in, where the swell is 1 and a cut makes the largest jump.
    const auto at = tone.begin() + 4000;
    if (c.silenced) {
      std::fill(at, at + static_cast<std::ptrdiff_t>(c.cut_samples), std::int16_t{0});
    } else {
      // Removing samples also moves the rest of the tone. As 37 is not a multiple of the
      // 160-sample frame shift, later frames start at other points of the wave.
      tone.erase(at, at + static_cast<std::ptrdiff_t>(c.cut_samples));
    }
    auto cut = encode_pcm(encoder, tone);
    ASSERT_TRUE(cut);
    EXPECT_GT(similarity(*low, *cut), 0.99F);
    EXPECT_NEAR(norm(*cut), 1.0F, 1e-5F);
  }
}

TEST_F(VoiceEncoderTest, APooledEncodersWorkersAreNamedAndJoined) {
  // With a count of 1 the expected number of workers would be 0, and the test would show nothing.
  if (runtime::finalize_thread_count() < 2) GTEST_SKIP() << "one processor: no worker threads";
  {
    // The inner block ends the encoder's life before the final check, which waits for its threads
    // to go.
    const VoiceEncoder encoder = load("embedding", /*pooled=*/true);
    ASSERT_TRUE(encode_pcm(encoder, varied_audio(16000)));
    // One fewer than the setting, because onnxruntime counts the calling thread as part of the
    // pool.
    EXPECT_EQ(tamsu::testing::threads_named(kWorkerThreadName),
              static_cast<int>(runtime::finalize_thread_count()) - 1);
  }
  // Joined with the encoder; a joined thread can stay listed a moment.
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named(kWorkerThreadName, 0));
}

// The voice models run beside a recording: whatever their threading, idle
// workers must sleep, not spin.
TEST(VoiceSessionOptions, EveryThreadingLetsIdleWorkersSleep) {
  // An empty worker_threads leaves the number of threads to onnxruntime, so the setting must also
  // hold when no pool size is given.
  const struct {
    const char* name;
    VoiceSessionSettings settings;
  } cases[] = {
      {"onnxruntime's own threads",
       {.level = onnx::GraphOptimization::Layout, .worker_threads = {}, .inter_op_threads = {}}},
      {"pooled workers",
       {.level = onnx::GraphOptimization::Layout, .worker_threads = 3, .inter_op_threads = {}}},
      {"workers and one inter-op thread",
       {.level = onnx::GraphOptimization::Basic, .worker_threads = 2, .inter_op_threads = 1}},
  };
  for (const auto& c : cases) {
    auto options = voice_session_options(c.settings);
    ASSERT_TRUE(options.has_value()) << c.name << ": " << options.error().detail;
    auto spinning = options->config_entry("session.intra_op.allow_spinning");
    ASSERT_TRUE(spinning.has_value()) << c.name << ": " << spinning.error().message;
    // "unset" keeps a missing entry apart from a wrong value. Missing is a failure too, because
    // onnxruntime lets idle workers spin unless told otherwise.
    EXPECT_EQ(spinning->value_or("unset"), "0") << c.name;
  }
}

}  // namespace
}  // namespace tamsu::voiceprints
