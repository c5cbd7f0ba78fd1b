#include "whisper_text.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tamsu::providers_local {
namespace {

using records::Segment;
using records::Word;

// The checks themselves are common::check_utf8's (pinned by its table);
// this is the text the engine logs for them.
TEST(Utf8ErrorText, NamesWhereTheTextStopsBeingUtf8) {
  EXPECT_EQ(utf8_error_text({3, 1}),
            "Invalid UTF-8 detected in a string from Whisper. Index: 3, Length: 1.");
  EXPECT_EQ(utf8_error_text({3, std::nullopt}),
            "Invalid UTF-8 detected in a string from Whisper. Index: 3.");
}

TEST(CleanDecodedText, DropsControlsAndReplacementThenTrims) {
  EXPECT_EQ(clean_decoded_text(" \x01Hel\xEF\xBF\xBDlo\x7f \xC2\x85"), "Hello");
  EXPECT_EQ(clean_decoded_text("\xC2\xA0 caf\xC3\xA9\t"), "caf\xC3\xA9");
  EXPECT_EQ(clean_decoded_text("\xEF\xBF\xBD"), "");
}

TEST(NonSpeechText, AnnotationsAndPunctuationOnly) {
  struct Case {
    const char* text;
    bool non_speech;
  };
  const Case cases[] = {
      {"", true},        {"   ", true},          {"[Music]", true},   {" (laughs) ", true},
      {"*sigh*", true},  {"...", true},          {"(", true},         {"(well then", false},
      {"Hello.", false}, {"[ok", false},         {"\xC2\xBF?", true}, {"\xCE\xB1", false},
      {"42", false},     {"\xE2\x99\xAA", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_non_speech_text(c.text), c.non_speech) << c.text;
}

TEST(PromptForDecoding, NulsCutAndBlank) {
  EXPECT_EQ(prompt_for_decoding(std::nullopt), std::nullopt);
  EXPECT_EQ(prompt_for_decoding(std::string(" \0\0 ", 4)), std::nullopt);
  EXPECT_EQ(prompt_for_decoding(std::string("a\0b", 3)), "a b");
  EXPECT_EQ(prompt_for_decoding(" keep  spaces "), " keep  spaces ");
  EXPECT_EQ(prompt_for_decoding(std::string(1000, 'x')), std::string(800, 'x'));
  // 800 characters, never a split one: each of these is two bytes.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
  const auto cut = prompt_for_decoding(wide);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1600U);
  EXPECT_TRUE(common::is_valid_utf8(*cut));
}

TEST(WordsFromTokens, GroupsOnLeadingSpaceAndKeepsOrder) {
  const std::int32_t eot = 50256;
  const std::vector<DecodedToken> tokens = {
      {50257, std::string("[_SOT_]"), 0, 0},   {10, std::string(" Hel"), 10, 20},
      {11, std::string("lo"), 20, 30},         {12, std::string(" world"), 30, 45},
      {50300, std::string("[_TT_5]"), 45, 45},
  };
  EXPECT_EQ(words_from_tokens(tokens, eot, 100, 450),
            (std::vector<TimedPiece>{{"Hello", 100, 300}, {"world", 300, 450}}));

  // A first token without a leading space opens a word; an empty token
  // extends the current word; a missing text is skipped.
  const std::vector<DecodedToken> loose = {
      {1, std::string("So"), 0, 10},
      {2, std::string(""), 10, 15},
      {3, std::nullopt, 15, 90},
      {4, std::string("\tyes"), 20, 30},
  };
  EXPECT_EQ(words_from_tokens(loose, eot, 0, 1000),
            (std::vector<TimedPiece>{{"So", 0, 150}, {"yes", 200, 300}}));
}

TEST(WordsFromTokens, RejoinsSplitCharactersAndClampsTimes) {
  const std::int32_t eot = 50256;
  // "é" split across two tokens decodes once joined.
  const std::vector<DecodedToken> split = {{1, std::string(" caf\xC3"), 0, 5},
                                           {2, std::string("\xA9"), 5, 8}};
  EXPECT_EQ(words_from_tokens(split, eot, 0, 100),
            (std::vector<TimedPiece>{{"caf\xC3\xA9", 0, 80}}));

  // Before the segment start: moved to it. Starting before the previous
  // word: moved to that word's start. Past the end: held to it.
  const std::vector<DecodedToken> times = {
      {1, std::string(" one"), 5, 30},
      {2, std::string(" two"), 2, 4},
      {3, std::string(" three"), 90, 120},
      {4, std::string(" \x01"), 50, 60},  // nothing left after cleaning: dropped
  };
  EXPECT_EQ(words_from_tokens(times, eot, 100, 1000),
            (std::vector<TimedPiece>{{"one", 100, 300}, {"two", 100, 100}, {"three", 900, 1000}}));
}

TEST(BatchSegment, WordsMakeTheTextAndStayInTheirSpan) {
  const Segment s = batch_segment("ignored text", 100, 900,
                                  {{" Hi ", 200, 150}, {"   ", 300, 400}, {"there", 250, 700}});
  EXPECT_EQ(s.text, "Hi there");
  EXPECT_EQ(s.start_ms, 100U);
  EXPECT_EQ(s.end_ms, 900U);
  EXPECT_EQ(s.words, (std::vector<Word>{{"Hi", 200, 200}, {"there", 250, 700}}));

  const Segment bare = batch_segment("no words", -5, 5000000000LL, {});
  EXPECT_EQ(bare.text, "no words");
  EXPECT_EQ(bare.start_ms, 0U);
  EXPECT_EQ(bare.end_ms, 4294967295U);
  EXPECT_TRUE(bare.words.empty());
}

TEST(WhisperFailureText, KnownCodesAndTheRest) {
  EXPECT_EQ(whisper_failure_text(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(whisper_failure_text(7), "Failed to run the encoder.");
  EXPECT_EQ(whisper_failure_text(8), "Failed to run the decoder.");
  EXPECT_EQ(whisper_failure_text(-6),
            "Generic whisper error. Varies depending on the function. Error code: -6");
}

TEST(ParseOverrideFloat, WholeValueOnly) {
  EXPECT_EQ(parse_override_float("0.4"), 0.4F);
  EXPECT_EQ(parse_override_float("-1.5e1"), -15.0F);
  EXPECT_EQ(parse_override_float(".5"), 0.5F);
  EXPECT_EQ(parse_override_float("+2"), 2.0F);
  EXPECT_TRUE(std::isinf(*parse_override_float("inf")));
  EXPECT_TRUE(std::isinf(*parse_override_float("1e60")));
  for (const char* bad : {"", " 1", "1 ", "1,5", "abc", "+-1", "++1", "0x10", "1e"}) {
    EXPECT_EQ(parse_override_float(bad), std::nullopt) << bad;
  }
}

// 16 kHz audio: silence with loud spans [from_ms, to_ms).
std::vector<float> audio_with(std::size_t total_ms,
                              std::vector<std::pair<std::size_t, std::size_t>> loud) {
  std::vector<float> samples(total_ms * 16, 0.0F);
  for (auto [from, to] : loud) {
    for (std::size_t i = from * 16; i < to * 16 && i < samples.size(); ++i) {
      samples[i] = (i % 2 == 0) ? 0.1F : -0.1F;
    }
  }
  return samples;
}

TEST(TightenToSpeech, MovesBoundsToTheLoudWindows) {
  const auto samples = audio_with(3000, {{500, 1200}});
  std::vector<Segment> segments(1);
  segments[0].start_ms = 0;
  segments[0].end_ms = 2000;
  segments[0].words = {{"a", 0, 100}, {"b", 1500, 2000}};
  tighten_to_speech(segments, samples);
  EXPECT_EQ(segments[0].start_ms, 500U);
  EXPECT_EQ(segments[0].end_ms, 1200U);
  EXPECT_EQ(segments[0].words, (std::vector<Word>{{"a", 500, 500}, {"b", 1200, 1200}}));
}

TEST(TightenToSpeech, EdgeCases) {
  // Nothing loud: bounds stay.
  {
    std::vector<Segment> s(1);
    s[0].start_ms = 100;
    s[0].end_ms = 900;
    tighten_to_speech(s, audio_with(1000, {}));
    EXPECT_EQ(s[0].start_ms, 100U);
    EXPECT_EQ(s[0].end_ms, 900U);
  }
  // Only the first window is loud: the start stays and the end is held to
  // the audio's length.
  {
    std::vector<Segment> s(1);
    s[0].start_ms = 0;
    s[0].end_ms = 5000;
    tighten_to_speech(s, audio_with(1000, {{0, 20}}));
    EXPECT_EQ(s[0].start_ms, 0U);
    EXPECT_EQ(s[0].end_ms, 1000U);
  }
  // Nothing loud, running past the end of the audio: the end, and the
  // words, are held to the audio's length.
  {
    std::vector<Segment> s(1);
    s[0].start_ms = 400;
    s[0].end_ms = 3900;
    s[0].words = {{"cut", 400, 900}, {"off", 900, 3900}};
    tighten_to_speech(s, audio_with(1000, {}));
    EXPECT_EQ(s[0].start_ms, 400U);
    EXPECT_EQ(s[0].end_ms, 1000U);
    EXPECT_EQ(s[0].words, (std::vector<Word>{{"cut", 400, 900}, {"off", 900, 1000}}));
  }
  // Starting at or after the end of the audio: untouched.
  {
    std::vector<Segment> s(1);
    s[0].start_ms = 1000;
    s[0].end_ms = 1500;
    tighten_to_speech(s, audio_with(1000, {{0, 1000}}));
    EXPECT_EQ(s[0].start_ms, 1000U);
    EXPECT_EQ(s[0].end_ms, 1500U);
  }
  // A level just under 0.006 does not count. The backward scan stops at
  // the window that gave the start, so a single loud window keeps the end.
  {
    std::vector<float> quiet(16000, 0.0059F);
    for (std::size_t i = 8000; i < 8320; ++i) quiet[i] = 0.0061F;
    std::vector<Segment> s(1);
    s[0].end_ms = 1000;
    tighten_to_speech(s, quiet);
    EXPECT_EQ(s[0].start_ms, 500U);
    EXPECT_EQ(s[0].end_ms, 1000U);
  }
}

// A quiet talker: the loudest syllable just over RMS 0.006, the words after
// it at 0.002 (12 dB down) still its speech; the fixed level alone ended the
// segment at the loud syllable and put the later words on its last instant.
TEST(TightenToSpeech, AQuietTalkersQuieterWordsStayOnTheirAudio) {
  std::vector<float> samples(3000 * 16, 0.0F);
  for (std::size_t i = 500 * 16; i < 2500 * 16; ++i) {
    const float level = i < 1000 * 16 ? 0.008F : 0.002F;
    samples[i] = (i % 2 == 0) ? level : -level;
  }
  std::vector<Segment> s(1);
  s[0].end_ms = 3000;
  s[0].words = {{"send", 500, 900}, {"it", 1200, 1500}, {"today", 2000, 2500}};
  tighten_to_speech(s, samples);
  EXPECT_EQ(s[0].start_ms, 500U);
  EXPECT_EQ(s[0].end_ms, 2500U);
  EXPECT_EQ(s[0].words,
            (std::vector<Word>{{"send", 500, 900}, {"it", 1200, 1500}, {"today", 2000, 2500}}));
}

TEST(CpuBackendLabel, NamesTheVariantOfTheLoadedFile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"libggml-cpu-haswell.so", "CPU (haswell)"},
      {"libggml-cpu-x64.so", "CPU (x64)"},
      {"libggml-cpu.so", "CPU"},
      {"libggml-cpu-.so", "CPU"},
      {"libggml-cpu-zen4.so.0", "CPU"},
      {"libggml-base.so.0", "CPU"},
      {"", "CPU"},
  };
  for (const auto& [file, label] : cases) EXPECT_EQ(cpu_backend_label(file), label) << file;
}

}  // namespace
}  // namespace tamsu::providers_local
