// The transcript's text passes on what the real whisper-tiny hears (the
// test-data tool's model, models/testing/fetch_test_models.py; skipped
// without it): a real voice's sentences keep every word in the Markdown
// but the fillers, and words said again on purpose survive the
// repeated-word trim.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/testing/word_error_rate.hpp"
#include "tamsu/transcript/dedup.hpp"
#include "tamsu/transcript/markdown.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

using tamsu::testing::words_of;

// The words must be adjacent and in order: "so very far" does not contain the run "so far".
bool has_run(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

// The space after each segment keeps its last word apart from the first word of the next one.
std::string joined_text(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& segment : segments) text += segment.text + " ";
  return text;
}

// Speaks a fixed text, transcribes it, trims repeated words and renders the Markdown. Each result
// is compared with what the model heard, not with what was said, so a mishearing does not count
// against the text passes.
TEST(TextPassesOnARealModel, KeepTheWordsThatWereSaid) {
  const fs::path model = tamsu::testing::test_model_file("whisper/ggml-tiny.bin");
  // An empty path means that the model is not installed, which skips the test instead of failing
  // it.
  if (model.empty()) {
    GTEST_SKIP() << "no real speech model (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
  auto engine = load_whisper_engine({model.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  tamsu::testing::TempDir dir("tamsu-real-passes");
  const std::string said =
      "Well done, everyone. So far the launch is on time. Like I said, right now we need more "
      "testers. The team asked whether we could move the launch, and I said no, no, no. No, no, "
      "no, we keep the date.";
  const fs::path raw = dir.path() / "said.wav";
  // Falls back to espeak-ng when the first voice gives no result, and the test fails only if both
  // do. What the model hears can therefore differ between machines.
  if (!tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, {{"en_US-john-medium", raw, said}})[0]) {
    ASSERT_TRUE(tamsu::testing::run_program({"espeak-ng", "-w", raw.string(), "-s", "150", said}));
  }
  auto speech = tamsu::testing::repeatable_speech_16k(raw, dir.path() / "said16k.wav");
  ASSERT_TRUE(speech) << speech.error();
  auto segments = (*engine)->transcribe(*speech, std::string("en"));
  ASSERT_TRUE(segments) << segments.error().display();
  const std::vector<std::string> heard = words_of(joined_text(*segments));

  records::SessionTranscript transcript;
  transcript.session_id = "tamsu-1700000000";
  transcript.provider = "whisper_local";
  transcript.model = "ggml-tiny";
  std::uint64_t dropped = 0;
  // Trims a separate list; `*segments` is needed unchanged below as the reference.
  const std::vector<Segment> trimmed = transcript::trim_repeated_words(*segments, 500, dropped);
  transcript.chunks.push_back(
      {1, {{records::TranscriptTrack::Mic, "chunks/0001/mic.wav", trimmed}}});
  const std::string markdown = transcript::render_transcript_markdown(transcript, {}, {});
  const std::vector<std::string> rendered = words_of(markdown);

  // The sentences' first words are words, not fillers.
  for (const char* run : {"well done", "so far", "right now"}) {
    // A phrase the model did not hear cannot be lost by the passes, so it is not checked.
    if (!has_run(heard, words_of(run))) continue;
    EXPECT_TRUE(has_run(rendered, words_of(run)))
        << run << "\nheard: " << joined_text(*segments) << "\nrendered: " << markdown;
  }
  // Every "no" that was heard is kept.
  const auto count_no = [](const std::vector<std::string>& words) {
    return std::count(words.begin(), words.end(), "no");
  };
  // Keeps the two checks below from passing on 0 == 0. The text says "no" six times; three heard
  // are enough to give the trim something to repeat.
  EXPECT_GE(count_no(heard), 3) << joined_text(*segments);
  // Checked after the trim and again after rendering, so a failure shows which pass lost a word.
  EXPECT_EQ(count_no(words_of(joined_text(trimmed))), count_no(heard)) << joined_text(trimmed);
  EXPECT_EQ(count_no(rendered), count_no(heard)) << markdown;
}

}  // namespace
}  // namespace tamsu::providers_local
