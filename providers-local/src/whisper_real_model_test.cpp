// Transcription on a real speech model: whisper-tiny, which the test-data
// tool (models/testing/fetch_test_models.py) converts from the model hub's
// checkpoint into $TAMSU_TEST_MODELS_DIR. Speech synthesised from a known
// text comes back as that text: a decode that drops or garbles words fails.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/testing/word_error_rate.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

using tamsu::testing::sentence_heard;
using tamsu::testing::word_error_rate;
using tamsu::testing::words_of;

TEST(WordErrorRate, CountsSubstitutionsInsertionsAndDeletions) {
  EXPECT_EQ(word_error_rate(words_of("a b c d"), words_of("A, b c d.")), 0.0);
  EXPECT_EQ(word_error_rate(words_of("a b c d"), words_of("a x c")), 0.5);
  EXPECT_EQ(word_error_rate(words_of("a b"), words_of("a b c d")), 1.0);
}

// Clean speech decodes at temperature 0 and stays there: a fallback that
// fires on it swaps whisper's best reading for one sample at a raised
// temperature, which reads worse than whisper-cli on the same audio.
TEST(WhisperOnARealModel, SpeechComesBackAsItsText) {
  const fs::path model = tamsu::testing::test_model_file("whisper/ggml-tiny.bin");
  if (model.empty()) {
    GTEST_SKIP() << "no real speech model (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
  // The program's own decoding settings, whatever the shell says.
  for (const char* name :
       {"TAMSU_WHISPER_TEMP_INC", "TAMSU_WHISPER_ENTROPY_THOLD", "TAMSU_WHISPER_LOGPROB_THOLD"}) {
    ::unsetenv(name);
  }
  auto engine = load_whisper_engine({model.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  tamsu::testing::TempDir dir("tamsu-real-whisper");
  const std::vector<std::string> sentences = {
      "We will review the budget and the hiring plan for next quarter.",
      "The new office opens in June, and the movers are booked.",
      "Please send the contract to the lawyer before Friday.",
  };
  std::string known;
  for (const auto& sentence : sentences) known += sentence + " ";
  const fs::path raw = dir.path() / "espeak.wav";
  ASSERT_TRUE(tamsu::testing::run_program({"espeak-ng", "-w", raw.string(), "-s", "150", known}));
  auto speech = tamsu::testing::repeatable_speech_16k(raw, dir.path() / "speech16k.wav");
  ASSERT_TRUE(speech) << speech.error();
  auto segments = (*engine)->transcribe(*speech, std::string("en"));
  ASSERT_TRUE(segments) << segments.error().display();
  const auto text_of = [](const std::vector<Segment>& decoded) {
    std::string text;
    for (const auto& segment : decoded) text += segment.text + " ";
    return text;
  };
  const std::string heard = text_of(*segments);
  {
    // The fallback off for one decode: the text must not change.
    ::setenv("TAMSU_WHISPER_TEMP_INC", "0", 1);
    auto greedy = (*engine)->transcribe(*speech, std::string("en"));
    ::unsetenv("TAMSU_WHISPER_TEMP_INC");
    ASSERT_TRUE(greedy) << greedy.error().display();
    EXPECT_EQ(heard, text_of(*greedy)) << "the temperature fallback fired on clean speech";
  }
  const double rate = word_error_rate(words_of(known), words_of(heard));
  RecordProperty("word_error_rate", std::to_string(rate));
  // espeak-ng's voice on the tiny model: a fair decode stays well under a
  // third (whisper-cli reads this audio at 0.16); one that drops a
  // sentence or garbles the speech does not.
  EXPECT_LE(rate, 0.3) << heard;
  const std::vector<std::string> got = words_of(heard);
  for (const auto& sentence : sentences) {
    EXPECT_TRUE(sentence_heard(sentence, got)) << "missing: " << sentence << "\nheard: " << heard;
  }
}

}  // namespace
}  // namespace tamsu::providers_local
