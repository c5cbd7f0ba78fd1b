// Transcription on a real speech model: whisper-tiny, which the test-data
// tool (models/testing/fetch_test_models.py) converts from the model hub's
// checkpoint into $TAMSU_TEST_MODELS_DIR. Speech synthesised from a known
// text comes back as that text: a decode that drops or garbles words fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "streaming/whisper_stream_run.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/testing/word_error_rate.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>
#include <tamsu/transcript/transcript.hpp>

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

// `text` said by espeak-ng as 16 kHz samples, through sox's `effects`
// (half a second of silence on each side unless told), in sox's repeatable
// mode.
std::expected<std::vector<float>, std::string> espeak_speech(
    const fs::path& dir, const std::string& text,
    const std::vector<std::string>& effects = {"pad", "0.5", "0.5"}) {
  const fs::path raw = dir / "espeak.wav";
  if (!tamsu::testing::run_program({"espeak-ng", "-w", raw.string(), "-s", "150", text})) {
    return std::unexpected(std::string("espeak-ng failed"));
  }
  return tamsu::testing::repeatable_speech_16k(raw, dir / "speech16k.wav", effects);
}

// Two sentences said one after the other, each through its own effects, as
// one clip; `second_at` is the sample the second one's audio begins at.
struct SaidTwice {
  std::vector<float> clip;
  std::size_t second_at = 0;
};
std::expected<SaidTwice, std::string> espeak_two(const fs::path& dir, const std::string& first,
                                                 const std::vector<std::string>& first_effects,
                                                 const std::string& second,
                                                 const std::vector<std::string>& second_effects) {
  auto before = espeak_speech(dir, first, first_effects);
  if (!before) return std::unexpected(before.error());
  auto after = espeak_speech(dir, second, second_effects);
  if (!after) return std::unexpected(after.error());
  SaidTwice said{std::move(*before), 0};
  said.second_at = said.clip.size();
  said.clip.insert(said.clip.end(), after->begin(), after->end());
  return said;
}

// Five sentences of a meeting, 21 s as espeak-ng says them.
constexpr std::string_view kMeeting =
    "We will review the budget and the hiring plan for next quarter. The new office opens in "
    "June, and the movers are booked for the second week. Please send the contract to the "
    "lawyer before Friday. Our sales numbers grew in the spring, which is better than we "
    "expected. Please send the slides to everyone after the meeting.";

std::string text_of(const std::vector<Segment>& decoded) {
  std::string text;
  for (const auto& segment : decoded) text += segment.text + " ";
  return text;
}

// Skips without the model; a scratch folder for the speech.
class WhisperOnARealModel : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = tamsu::testing::test_model_file("whisper/ggml-tiny.bin");
    if (model_.empty()) {
      GTEST_SKIP() << "no real speech model (run models/testing/fetch_test_models.py and set "
                      "TAMSU_TEST_MODELS_DIR)";
    }
  }
  fs::path model_;
  tamsu::testing::TempDir dir_{"tamsu-real-whisper"};
};

// Clean speech decodes at temperature 0 and stays there: a fallback that
// fires on it swaps whisper's best reading for one sample at a raised
// temperature, which reads worse than whisper-cli on the same audio.
TEST_F(WhisperOnARealModel, SpeechComesBackAsItsText) {
  // The program's own decoding settings, whatever the shell says.
  for (const char* name :
       {"TAMSU_WHISPER_TEMP_INC", "TAMSU_WHISPER_ENTROPY_THOLD", "TAMSU_WHISPER_LOGPROB_THOLD"}) {
    ::unsetenv(name);
  }
  auto engine = load_whisper_engine({model_.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  const std::vector<std::string> sentences = {
      "We will review the budget and the hiring plan for next quarter.",
      "The new office opens in June, and the movers are booked.",
      "Please send the contract to the lawyer before Friday.",
  };
  std::string known;
  for (const auto& sentence : sentences) known += sentence + " ";
  auto speech = espeak_speech(dir_.path(), known);
  ASSERT_TRUE(speech) << speech.error();
  auto segments = (*engine)->transcribe(*speech, std::string("en"));
  ASSERT_TRUE(segments) << segments.error().display();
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

// The language setting is typed by hand. whisper.cpp takes only a lower-case
// code or English name and refuses nothing else: "EN" decoded this speech
// as no text at all, reported as a success. Every spelling a user means as
// English, and "auto", reads as "en" does, both as the engine's own
// language and as the language of one call.
TEST_F(WhisperOnARealModel, ALanguageTypedAnyWayReadsAsItsCode) {
  auto speech = espeak_speech(dir_.path(),
                              "We will review the budget and the hiring plan for next quarter. "
                              "Please send the contract to the lawyer before Friday.");
  ASSERT_TRUE(speech) << speech.error();
  auto english = load_whisper_engine({model_.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(english) << english.error();
  auto reference = (*english)->transcribe(*speech, std::nullopt);
  ASSERT_TRUE(reference) << reference.error().display();
  const std::string expected = text_of(*reference);
  ASSERT_TRUE(
      sentence_heard("Please send the contract to the lawyer before Friday", words_of(expected)))
      << expected;
  for (const std::string typed : {"EN", " en ", "English", "ENGLISH", "auto", "Auto"}) {
    auto per_call = (*english)->transcribe(*speech, typed);
    ASSERT_TRUE(per_call) << per_call.error().display();
    EXPECT_EQ(text_of(*per_call), expected) << "given \"" << typed << "\" for one call";
    auto own = load_whisper_engine({model_.string(), 2, typed, std::nullopt});
    ASSERT_TRUE(own) << own.error();
    auto decoded = (*own)->transcribe(*speech, std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(text_of(*decoded), expected) << "an engine built with \"" << typed << "\"";
  }
  // A language whisper does not know is detected rather than decoded
  // behind a broken token.
  auto unknown = (*english)->transcribe(*speech, std::string("klingon"));
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_EQ(text_of(*unknown), expected);
}

// A recording that stops mid-sentence: whisper times the cut-off segment
// to the end of its 30 s window, past the audio. Quiet speech (a far
// talker, about -55 dBFS) keeps that time through the bounds' tightening,
// which looks for louder sound: the last segment ended 180 ms after the
// audio did. Nothing may end after the audio.
TEST_F(WhisperOnARealModel, NoTimeRunsPastTheEndOfQuietSpeechCutOff) {
  auto speech = espeak_speech(
      dir_.path(),
      "We will review the budget and the hiring plan for next quarter. The new office opens in "
      "June, and the movers are booked. Please send the contract to the lawyer before Friday. Our "
      "sales numbers grew by twelve percent in the spring, which is better than we expected. "
      "Please send the slides to everyone after the meeting, and remember that the board wants a "
      "short summary of the risks. We will review the budget and the hiring plan for next quarter.",
      {"trim", "0", "25.5", "vol", "0.02"});
  ASSERT_TRUE(speech) << speech.error();
  const auto length_ms = static_cast<std::uint32_t>(speech->size() * 1000 / 16000);
  auto engine = load_whisper_engine({model_.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  auto segments = (*engine)->transcribe(*speech, std::nullopt);
  ASSERT_TRUE(segments) << segments.error().display();
  ASSERT_FALSE(segments->empty());
  for (const Segment& segment : *segments) {
    EXPECT_LE(segment.end_ms, length_ms) << segment.text;
    for (const auto& word : segment.words) EXPECT_LE(word.end_ms, length_ms) << word.text;
  }
  EXPECT_TRUE(sentence_heard("Please send the contract to the lawyer before Friday",
                             words_of(text_of(*segments))))
      << text_of(*segments);
}

// A quiet talker, 30 dB down (peaks near -35 dBFS), that the model hears
// right: the bounds' tightening took only sound at RMS 0.006 (-44 dBFS) for
// speech, which this voice reaches in its loudest syllables alone, and
// moved the segment's end off the last words, squashing them onto one
// instant. The segments keep the speech that the audio holds: from the
// first to the last 20 ms of it within 20 dB of its loudest.
TEST_F(WhisperOnARealModel, QuietSpeechKeepsItsWordsOnTheirAudio) {
  const std::string said =
      "Please send the contract to the lawyer before Friday, and keep a copy for the team.";
  const fs::path raw = dir_.path() / "said.wav";
  if (!tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, {{"en_US-john-medium", raw, said}})[0]) {
    ASSERT_TRUE(tamsu::testing::run_program({"espeak-ng", "-w", raw.string(), "-s", "150", said}));
  }
  auto speech = tamsu::testing::repeatable_speech_16k(raw, dir_.path() / "said16k.wav",
                                                      {"pad", "0.5", "0.5", "vol", "0.0316"});
  ASSERT_TRUE(speech) << speech.error();
  constexpr std::size_t kWindow = 320;
  std::vector<double> levels;
  for (std::size_t first = 0; first < speech->size(); first += kWindow) {
    const std::size_t last = std::min(first + kWindow, speech->size());
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += double{(*speech)[i]} * (*speech)[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(last - first)));
  }
  const double loudest = *std::max_element(levels.begin(), levels.end());
  const auto heard_from = std::find_if(levels.begin(), levels.end(),
                                       [&](double level) { return level >= loudest * 0.1; });
  const auto heard_to = std::find_if(levels.rbegin(), levels.rend(),
                                     [&](double level) { return level >= loudest * 0.1; });
  const auto speech_start_ms = static_cast<std::uint32_t>(heard_from - levels.begin()) * 20;
  const auto speech_end_ms = static_cast<std::uint32_t>(levels.rend() - heard_to) * 20;

  auto engine = load_whisper_engine({model_.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  auto segments = (*engine)->transcribe(*speech, std::string("en"));
  ASSERT_TRUE(segments) << segments.error().display();
  ASSERT_FALSE(segments->empty());
  const std::string heard = text_of(*segments);
  ASSERT_TRUE(
      sentence_heard("Please send the contract to the lawyer before Friday", words_of(heard)))
      << heard;
  RecordProperty("speech_ms", fmt::format("{}-{}", speech_start_ms, speech_end_ms));
  RecordProperty("segments_ms",
                 fmt::format("{}-{}", segments->front().start_ms, segments->back().end_ms));
  EXPECT_LE(segments->front().start_ms, speech_start_ms + 200) << heard;
  EXPECT_GE(segments->back().end_ms + 200, speech_end_ms) << heard;
  // No two of the last words on one instant.
  std::vector<records::Word> words;
  for (const Segment& segment : *segments)
    words.insert(words.end(), segment.words.begin(), segment.words.end());
  ASSERT_GE(words.size(), 3U) << heard;
  for (std::size_t i = words.size() - 3; i + 1 < words.size(); ++i) {
    EXPECT_LT(words[i].start_ms, words[i + 1].start_ms)
        << words[i].text << " and " << words[i + 1].text << " in: " << heard;
  }
}

// Live speech through the streaming client on the real model, in real
// time: the window restarts 150 ms before the words a decode left
// tentative, inside the last word it committed, and the next decode timed
// its first word from there: four finals of this speech began up to 150 ms
// before the one before them ended (fed three times faster, five of nine on
// a piper voice's). Finals follow each other in time and stay within the
// audio. Real time, as a microphone gives it: fed faster on a busy
// machine, the client falls far behind and its last decodes can lose most
// of the words, which says nothing of their times.
TEST_F(WhisperOnARealModel, LiveFinalsFollowEachOtherInTime) {
  const std::string known(kMeeting);
  auto speech = espeak_speech(dir_.path(), known);
  ASSERT_TRUE(speech) << speech.error();

  const testing::StreamedClip streamed =
      testing::stream_clip(model_.string(), *speech, std::chrono::milliseconds(1000));
  ASSERT_TRUE(streamed.result) << "the run did not end";
  ASSERT_TRUE(streamed.result->has_value()) << streamed.result->error();
  const std::vector<Segment>& finals = **streamed.result;
  ASSERT_GT(finals.size(), 1U) << "committed as the audio came, not only at the end";
  const auto length_ms = static_cast<std::uint32_t>(speech->size() * 1000 / 16000);
  std::uint32_t previous_end = 0;
  // After a cut moved back to a pause, a final's last word stretched into
  // that pause reached 50–150 ms past the next final's first word, which
  // the next decode timed from the window's start (seen on busy machines);
  // the restart inside the last committed word put starts up to 150 ms
  // before its end in real time, and up to 330 ms fed faster.
  for (const Segment& segment : finals) {
    EXPECT_GE(segment.start_ms, previous_end) << segment.text;
    EXPECT_LE(segment.end_ms, length_ms) << segment.text;
    previous_end = segment.end_ms;
  }
  // What the finals say is the speech: which words a decode hears depends on
  // where the window stood when it ran, which the machine's load moves, so
  // the bound leaves room for a lost phrase (one sentence of the five is
  // about 0.16) but not for finals that are not the speech.
  // The decodes' count tells a run that fell behind (a handful of long
  // windows) from one that kept up (about twenty).
  EXPECT_LE(word_error_rate(words_of(known), words_of(text_of(finals))), 0.35)
      << text_of(finals) << "\n(" << streamed.decodes << " decodes, " << streamed.behind
      << " reports of falling behind, " << streamed.lost.size() << " of speech lost)";
}

// A sentence, five seconds of silence on the same track, and a second
// sentence, streamed live a second of audio every 300 ms: the second
// sentence's final began where the first one's committed words ended,
// 5.4 s before it was said (4340 ms for speech from 9784 ms, in two runs
// of three), with its words early too. Each final, and each of its words,
// starts on its own audio.
TEST_F(WhisperOnARealModel, ALiveLineAfterASilenceStartsOnItsSpeech) {
  const std::string first = "We will review the budget and the hiring plan for next quarter.";
  const std::string second = "I will ask the team about the training.";
  auto said = espeak_two(dir_.path(), first, {"pad", "0.5", "5"}, second, {"pad", "0", "0.5"});
  ASSERT_TRUE(said) << said.error();
  const std::vector<float>& clip = said->clip;
  // The second sentence's first sound, where a 20 ms frame passes -40 dBFS.
  std::size_t onset = said->second_at;
  while (onset + 320 < clip.size()) {
    float sum = 0.0F;
    for (std::size_t i = onset; i < onset + 320; ++i) sum += clip[i] * clip[i];
    if (std::sqrt(sum / 320.0F) > 0.01F) break;
    onset += 320;
  }
  const auto onset_ms = static_cast<std::int64_t>(onset * 1000 / 16000);

  const testing::StreamedClip streamed =
      testing::stream_clip(model_.string(), clip, std::chrono::milliseconds(300));
  ASSERT_TRUE(streamed.result) << "the run did not end";
  ASSERT_TRUE(streamed.result->has_value()) << streamed.result->error();
  const std::vector<Segment>& finals = **streamed.result;
  bool heard_second = false;
  for (const Segment& segment : finals) {
    const std::string words = fmt::format(" {} ", fmt::join(words_of(segment.text), " "));
    const bool second_line =
        words.find(" team ") != std::string::npos || words.find(" training ") != std::string::npos;
    if (!second_line) continue;
    heard_second = true;
    EXPECT_GE(static_cast<std::int64_t>(segment.start_ms), onset_ms - 300)
        << segment.text << " (said from " << onset_ms << " ms)";
    for (const auto& word : segment.words) {
      EXPECT_GE(static_cast<std::int64_t>(word.start_ms), onset_ms - 300) << word.text;
    }
  }
  EXPECT_TRUE(heard_second) << text_of(finals);
  // A decode that read only the second sentence and the one after it
  // agreed on it while the first sentence was still tentative: the commit
  // trimmed its words away ("the budget and the hiring plan for next
  // quarter" never final).
  EXPECT_LE(
      tamsu::testing::words_left_out(words_of(first + " " + second), words_of(text_of(finals))), 2U)
      << text_of(finals);
}

// Fed twenty times faster than real time, the client decoded this speech
// at 2, 13, 29 and 47 s of audio, the last two windows over its cap of 15 s.
// The forced commit trimmed the window inside "weekend", a word it left
// tentative, and the last decode read what was left as "The O-L machine":
// four of the speech's words were left out of the finals, "weekend, and
// the" among them. The trim stops before that word; what Whisper itself
// leaves out of this speech is one word or two.
TEST_F(WhisperOnARealModel, AForcedCommitKeepsTheWordsAcrossItsTrim) {
  const std::string known =
      std::string(kMeeting) +
      " The design team showed three versions of the new logo, and most people liked the blue "
      "one. The test results are still too thin to decide anything, so we will run the survey "
      "again in May. I will ask the team about the training on Monday. The server upgrade is "
      "planned for the weekend, and the old machines will be recycled. Remember to book your "
      "travel for the conference before the prices go up.";
  auto speech = espeak_speech(dir_.path(), known);
  ASSERT_TRUE(speech) << speech.error();
  const std::vector<std::int64_t> decodes = {2000, 13000, 29000, 47006};
  const auto words = testing::stepped_words(model_.string(), *speech, decodes, 15000);
  ASSERT_TRUE(words) << "the model did not decode";
  std::string heard;
  for (const TimedWord& word : *words) heard += word.text + " ";
  EXPECT_LE(tamsu::testing::words_left_out(words_of(known), words_of(heard)), 2U) << heard;
}

// A sentence, five seconds of silence and a second sentence, decoded every
// 2 s of audio: Whisper timed "I will ask the team about" in the silence,
// and all six words were placed at the second sentence's first sound with
// no length (9780–9780 ms). They share its sound now, and every word
// follows the one before it.
TEST_F(WhisperOnARealModel, WordsTimedInASilenceKeepALengthOnTheSpeechAfterIt) {
  auto said =
      espeak_two(dir_.path(), "We will review the budget and the hiring plan.", {"pad", "0.5", "5"},
                 "I will ask the team about the training.", {"pad", "0", "0.5"});
  ASSERT_TRUE(said) << said.error();
  const std::vector<float>& clip = said->clip;
  std::vector<std::int64_t> decodes;
  const auto length_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
  for (std::int64_t at = 1200; at < length_ms; at += 2000) decodes.push_back(at);
  const auto words = testing::stepped_words(model_.string(), clip, decodes, 15000);
  ASSERT_TRUE(words) << "the model did not decode";
  const auto second_start = static_cast<std::int64_t>(said->second_at * 1000 / 16000);
  std::int64_t previous_end = 0;
  std::size_t second_words = 0;
  for (const TimedWord& word : *words) {
    EXPECT_GE(word.start_ms, previous_end) << word.text;
    previous_end = word.end_ms;
    if (word.start_ms < second_start) continue;
    ++second_words;
    EXPECT_GT(word.end_ms, word.start_ms) << word.text << " at " << word.start_ms;
  }
  EXPECT_GE(second_words, 5U);
}

// A piper voice decoded every second of audio: the window restarted 150 ms
// before "the", inside "review", and the next decodes heard that word's end
// as "view", committed as "We will review view the budget" (four of five
// hop lengths from 1 to 1.5 s). No word repeats the end of the word before
// it.
TEST_F(WhisperOnARealModel, TheEndOfACommittedWordIsNotHeardAgainAsAWord) {
  const std::string said =
      "We will review the budget and the hiring plan for next quarter. The new office opens in "
      "June.";
  const fs::path raw = dir_.path() / "said.wav";
  if (!tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, {{"en_US-john-medium", raw, said}})[0]) {
    GTEST_SKIP() << "no piper voice among the test models";
  }
  auto speech = tamsu::testing::repeatable_speech_16k(raw, dir_.path() / "said16k.wav",
                                                      {"pad", "0.5", "0.5"});
  ASSERT_TRUE(speech) << speech.error();
  std::vector<std::int64_t> decodes;
  const auto length_ms = static_cast<std::int64_t>(speech->size() * 1000 / 16000);
  for (std::int64_t at = 1200; at < length_ms; at += 1000) decodes.push_back(at);
  const auto words = testing::stepped_words(model_.string(), *speech, decodes, 15000);
  ASSERT_TRUE(words) << "the model did not decode";
  std::string heard;
  for (const TimedWord& word : *words) heard += word.text + " ";
  const std::vector<std::string> forms = words_of(heard);
  for (std::size_t i = 1; i < forms.size(); ++i) {
    const bool tail = forms[i].size() < forms[i - 1].size() && forms[i - 1].ends_with(forms[i]);
    EXPECT_FALSE(tail) << "\"" << forms[i] << "\" after \"" << forms[i - 1] << "\" in " << heard;
  }
  EXPECT_GE(forms.size(), 14U) << heard;
}

// A track's last sentence and then what a microphone gives once the user
// stops talking (digital silence, room noise, the far end's voice left
// faint by the echo canceller), decoded as the client does under its
// default cap, at the first rung of the hop ladder and at one it backs off
// to. Whisper keeps hearing the sentence while the window holds it, so the
// silence stalls no agreement. The first decode that hears the whole
// sentence may commit only what it shares with the partial reading before
// it and trim there, which starts a new agreement cycle of two decodes: no
// word of the sentence is left tentative more than three hops after its
// end (15 s on the ladder's top rung of 5 s).
TEST_F(WhisperOnARealModel, TheLastWordsBeforeASilenceGoFinalWithinAFewHops) {
  auto speech = espeak_speech(dir_.path(), "I will ask the team about the training schedule.",
                              {"pad", "0.5", "0"});
  ASSERT_TRUE(speech) << speech.error();
  auto far_end = espeak_speech(dir_.path(), "Please send the contract to the lawyer before Friday.",
                               {"pad", "0.5", "10"});
  ASSERT_TRUE(far_end) << far_end.error();
  auto engine = load_live_whisper_engine({model_.string(), 2, std::string("en"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  const std::shared_ptr<const WhisperEngine> decoder = std::move(*engine);
  const auto end_ms = static_cast<std::int64_t>(speech->size() * 1000 / 16000);
  for (const std::int64_t hop_ms : {1000, 3000}) {
    struct Tail {
      const char* name;
      float far_end_gain;
      float noise;
    };
    for (const Tail& tail : {Tail{"silence", 0.0F, 0.0F}, Tail{"room noise", 0.0F, 0.0005F},
                             Tail{"faint echo", 0.02F, 0.0005F}, Tail{"echo", 0.05F, 0.0005F}}) {
      std::vector<float> clip = *speech;
      std::uint32_t seed = 1;
      for (const float sample : *far_end) {
        seed = seed * 1664525U + 1013904223U;
        const float noise =
            (static_cast<float>(seed >> 8) / 16777216.0F - 0.5F) * 2.0F * tail.noise;
        clip.push_back(sample * tail.far_end_gain + noise);
      }
      LiveWindow window(30000);
      std::size_t fed = 0;
      std::string trace;
      std::optional<std::int64_t> settled_at;
      bool committed_any = false;
      const auto length_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
      for (std::int64_t at = 1200; at <= length_ms && !settled_at; at += hop_ms) {
        const auto until = std::min(clip.size(), static_cast<std::size_t>(at * 16));
        window.append(std::span<const float>(clip).subspan(fed, until - fed));
        fed = until;
        window.trim_leading_silence();
        const auto length = window.len_ms();
        auto pieces =
            collect_whisper_live_segments(decoder, normalize_window_audio(window.samples()));
        ASSERT_TRUE(pieces) << pieces.error();
        for (WhisperPiece& piece : *pieces) {
          piece.start_ms = std::clamp<std::int64_t>(piece.start_ms, 0, length);
          piece.end_ms = std::clamp<std::int64_t>(piece.end_ms, piece.start_ms, length);
        }
        const IngestResult result = window.ingest_hypothesis(words_from_pieces(*pieces, false));
        trace += fmt::format("{} ms:", at);
        for (const TimedWord& word : result.committed) trace += " [" + word.text + "]";
        for (const TimedWord& word : result.tentative) trace += " " + word.text;
        trace += "\n";
        committed_any = committed_any || !result.committed.empty();
        const bool open =
            std::any_of(result.tentative.begin(), result.tentative.end(),
                        [&](const TimedWord& word) { return word.start_ms < end_ms; });
        if (at > end_ms && committed_any && !open) settled_at = at;
      }
      ASSERT_TRUE(settled_at) << tail.name << ", hop " << hop_ms << " ms: speech ends at " << end_ms
                              << " ms\n"
                              << trace;
      EXPECT_LE(*settled_at - end_ms, 3 * hop_ms)
          << tail.name << ", hop " << hop_ms << " ms: speech ends at " << end_ms << " ms\n"
          << trace;
    }
  }
}

// Two piper voices with a short silence between them, as the live feed
// carries a pause, decoded every second of audio from several starting
// points. The decode before a trim left "booked" tentative, the window
// opened on its sound, and the next decode left it out and timed "Please"
// from the committed words' end, on that sound: 485 to 865 ms before it
// was said in six of the twelve runs. It starts after the pause.
TEST_F(WhisperOnARealModel, TheFirstWordAfterAShortSilenceStartsOnItsSound) {
  const fs::path before_raw = dir_.path() / "before.wav";
  const fs::path after_raw = dir_.path() / "after.wav";
  const std::vector<bool> said = tamsu::testing::say_with_piper(
      TAMSU_PIPER_SAY,
      {{"en_GB-cori-high", before_raw, "The new office opens in June and the movers are booked."},
       {"en_US-ljspeech-medium", after_raw,
        "Please send the contract to the lawyer before Friday."}});
  if (!said[0] || !said[1]) GTEST_SKIP() << "no piper voice among the test models";
  // Each line without the silence piper leaves around it.
  const std::vector<std::string> trimmed = {"silence", "1", "0.02", "0.5%", "reverse",
                                            "silence", "1", "0.02", "0.5%", "reverse"};
  auto before =
      tamsu::testing::repeatable_speech_16k(before_raw, dir_.path() / "b16k.wav", trimmed);
  auto after = tamsu::testing::repeatable_speech_16k(after_raw, dir_.path() / "a16k.wav", trimmed);
  ASSERT_TRUE(before && after);
  for (const std::int64_t gap_ms : {300, 450, 600}) {
    std::vector<float> clip(8000, 0.0F);
    clip.insert(clip.end(), before->begin(), before->end());
    clip.resize(clip.size() + static_cast<std::size_t>(gap_ms * 16), 0.0F);
    const auto onset_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
    clip.insert(clip.end(), after->begin(), after->end());
    clip.resize(clip.size() + 8000, 0.0F);
    const auto length_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
    for (const std::int64_t phase : {0, 250, 500, 750}) {
      std::vector<std::int64_t> decodes;
      for (std::int64_t at = 1000 + phase; at < length_ms; at += 1000) decodes.push_back(at);
      const auto words = testing::stepped_words(model_.string(), clip, decodes, 15000);
      ASSERT_TRUE(words) << "the model did not decode";
      std::string heard;
      for (const TimedWord& word : *words) {
        heard += fmt::format("{} {}-{}, ", word.text, word.start_ms, word.end_ms);
      }
      const auto please = std::find_if(words->begin(), words->end(), [](const TimedWord& word) {
        return words_of(word.text) == std::vector<std::string>{"please"};
      });
      ASSERT_NE(please, words->end()) << heard;
      EXPECT_GE(please->start_ms, onset_ms - 300)
          << "gap " << gap_ms << " ms, first decode at " << 1000 + phase << " ms, said from "
          << onset_ms << " ms: " << heard;
    }
  }
}

// The far end of a meeting: three lines said by three piper voices, half a
// second of silence before the first and 4.5 s after each, and each line's
// span (ms); an empty error when a voice is missing.
constexpr const char* kFarEndLines[] = {"Good morning, thanks for joining the planning call today.",
                                        "The new office opens in June and the movers are booked.",
                                        "Please send the contract to the lawyer before Friday."};
struct FarEnd {
  std::vector<float> clip;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
};
std::expected<FarEnd, std::string> three_voice_lines(const fs::path& dir) {
  const char* voices[] = {"en_US-john-medium", "en_GB-cori-high", "en_US-ljspeech-medium"};
  std::vector<tamsu::testing::VoiceLine> said_lines;
  for (int i = 0; i < 3; ++i)
    said_lines.push_back({voices[i], dir / fmt::format("l{}.wav", i), kFarEndLines[i]});
  const std::vector<bool> said = tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, said_lines);
  if (!said[0] || !said[1] || !said[2]) return std::unexpected(std::string());
  FarEnd far_end;
  far_end.clip.assign(8000, 0.0F);
  for (int i = 0; i < 3; ++i) {
    auto line = tamsu::testing::repeatable_speech_16k(
        dir / fmt::format("l{}.wav", i), dir / fmt::format("m{}.wav", i), {"pad", "0", "0"});
    if (!line) return std::unexpected(line.error());
    const auto from = static_cast<std::uint32_t>(far_end.clip.size() / 16);
    far_end.clip.insert(far_end.clip.end(), line->begin(), line->end());
    far_end.spans.emplace_back(from, static_cast<std::uint32_t>(far_end.clip.size() / 16));
    far_end.clip.resize(far_end.clip.size() + 16 * 4500, 0.0F);
  }
  return far_end;
}

// The far end of a meeting, three lines 4.5 s apart, decoded as a client
// fell behind under load did it: at 20 s a window over its cap read the
// second line's first words in the silence before it and stretched its
// last word over the silence after it; the forced commit kept the audio of
// the words it committed, which the next decodes heard again and held to
// the third line's speech, past the carried words' deadline: "in June and
// the move is" was committed twice, the second time where "Please send the
// contract" was said. Each word of the first two lines is committed once.
TEST_F(WhisperOnARealModel, WordsAForcedCommitLeftTheAudioOfAreNotCommittedAgain) {
  auto far_end = three_voice_lines(dir_.path());
  if (!far_end && far_end.error().empty()) GTEST_SKIP() << "no piper voice among the test models";
  ASSERT_TRUE(far_end) << far_end.error();
  const std::vector<float>& clip = far_end->clip;
  const auto length_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
  // The last decode runs twice over the same window, as the track's end
  // decodes it again.
  const std::vector<std::int64_t> decodes = {2000, 6000, 11000, 16000, 20000, length_ms};
  const auto words = testing::stepped_words(model_.string(), clip, decodes, 15000);
  ASSERT_TRUE(words) << "the model did not decode";
  std::string heard;
  std::map<std::string, int> counts;
  for (const TimedWord& word : *words) {
    heard += word.text + " ";
    for (const std::string& form : words_of(word.text)) ++counts[form];
  }
  // (The third line is the track's end passes' to read: this harness
  // decodes the end once.)
  for (const char* once : {"thanks", "planning", "office", "june", "move"}) {
    EXPECT_EQ(counts[once], 1) << once << " in: " << heard;
  }
}

// The same three lines fed as a loaded machine feeds them, a second of
// audio every 150 ms: the track's last decode read "If it's a booked."
// where the second and third lines were said, its words held onto the
// third line's sound, which counted "Please send the contract to the
// lawyer before Friday" as heard again; no final had it, and nothing said
// so, so the live transcript would have been promoted without it. Every
// line is in the finals or reported lost, in every run (the finals are
// printed with their times).
TEST_F(WhisperOnARealModel, ALiveLineMissingFromTheFinalsIsReportedLost) {
  auto far_end = three_voice_lines(dir_.path());
  if (!far_end && far_end.error().empty()) GTEST_SKIP() << "no piper voice among the test models";
  ASSERT_TRUE(far_end) << far_end.error();
  const std::vector<float>& clip = far_end->clip;
  const auto& spans = far_end->spans;
  for (int run = 0; run < 3; ++run) {
    const testing::StreamedClip streamed =
        testing::stream_clip(model_.string(), clip, std::chrono::milliseconds(150));
    ASSERT_TRUE(streamed.result) << "the run did not end";
    ASSERT_TRUE(streamed.result->has_value()) << streamed.result->error();
    std::string heard;
    for (const Segment& segment : **streamed.result) {
      heard += fmt::format("[{}..{}] {} ", segment.start_ms, segment.end_ms, segment.text);
    }
    std::string lost;
    for (const LostSpeechEvent& span : streamed.lost) {
      lost += fmt::format(" {}..{}", span.start_ms, span.end_ms);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const bool reported =
          std::any_of(streamed.lost.begin(), streamed.lost.end(), [&](const LostSpeechEvent& span) {
            return span.start_ms < spans[i].second && spans[i].first < span.end_ms;
          });
      EXPECT_TRUE(sentence_heard(kFarEndLines[i], words_of(text_of(**streamed.result))) || reported)
          << "run " << run << ", line " << i << " (" << spans[i].first << ".." << spans[i].second
          << " ms): " << heard << "\n(lost:" << lost << ", " << streamed.decodes << " decodes)";
    }
  }
}

// whisper-tiny cut short inside its vocabulary: whisper.cpp threw
// std::out_of_range out of the load, which ended the program. It is refused
// with the load's error.
TEST_F(WhisperOnARealModel, AModelCutInsideItsVocabularyIsRefused) {
  std::ifstream in(model_, std::ios::binary);
  std::string head(3000, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  ASSERT_EQ(in.gcount(), 3000);
  const std::string cut = (dir_.path() / "ggml-tiny.bin").string();
  std::ofstream(cut, std::ios::binary) << head;
  auto engine = load_whisper_engine({cut, 2, std::string("en"), std::nullopt});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(),
            "load whisper model " + cut + ": Failed to create a new whisper context.");
}

// Decodes falling behind to a 5 s hop, the first at 1 s of audio: that one
// heard "We will", the next the whole first sentence and the start of the
// second, and "We will", said in the first second, was placed at 4.8 s,
// the rest of the sentence packed in after it. The first sentence's words stay in
// the first sentence's speech, in order.
TEST_F(WhisperOnARealModel, WordsOfASentenceReadOnAtALongHopKeepTheirTimes) {
  auto speech = espeak_speech(dir_.path(), std::string(kMeeting));
  ASSERT_TRUE(speech) << speech.error();
  std::vector<std::int64_t> decodes;
  const auto length_ms = static_cast<std::int64_t>(speech->size() * 1000 / 16000);
  for (std::int64_t at = 1000; at < length_ms; at += 5000) decodes.push_back(at);
  const auto words = testing::stepped_words(model_.string(), *speech, decodes, 15000);
  ASSERT_TRUE(words) << "the model did not decode";
  std::string heard;
  for (const TimedWord& word : *words) {
    heard += word.text + "@" + std::to_string(word.start_ms) + " ";
  }
  ASSERT_GE(words->size(), 12U) << heard;
  EXPECT_EQ(words_of((*words)[0].text + " " + (*words)[1].text), words_of("We will")) << heard;
  EXPECT_LT((*words)[1].end_ms, 1500) << heard;
  // "quarter", the sentence's last word, starts before the pause after it.
  EXPECT_LT((*words)[11].start_ms, 4500) << heard;
  for (std::size_t i = 1; i < words->size(); ++i) {
    EXPECT_GE((*words)[i].start_ms, (*words)[i - 1].start_ms) << heard;
  }
}

// The user's two sentences of the windows' real meeting, decoded every 2 s
// from 4.7 s, as a loaded machine paces the decodes. The decode at 6.7 s
// read the first sentence to its last sound but had time stamps only for
// "We will": it stretched "will" to the window's end and put the rest
// there at one instant. The cut after the agreed "We will" at that end
// dropped "review the budget and the" unheard, and the next window read
// what was left as "Thanks for watching!", which the live transcript drops.
TEST_F(WhisperOnARealModel, WordsCrowdedAtAWindowsEndAreReadAgain) {
  const std::string first = "We will review the budget and the hiring plan for next quarter.";
  const std::string second = "I will ask the team about the training schedule.";
  auto said = espeak_two(dir_.path(), first, {"pad", "4.5", "4.7"}, second, {"pad", "0", "4.2"});
  ASSERT_TRUE(said) << said.error();
  const std::vector<float>& clip = said->clip;
  std::vector<std::int64_t> decodes = {1200};
  const auto length_ms = static_cast<std::int64_t>(clip.size() * 1000 / 16000);
  for (std::int64_t at = 4700; at < length_ms; at += 2000) decodes.push_back(at);
  const auto words = testing::stepped_words(model_.string(), clip, decodes, 30000);
  ASSERT_TRUE(words) << "the model did not decode";
  std::string heard;
  for (const TimedWord& word : *words) heard += word.text + " ";
  EXPECT_TRUE(sentence_heard(first, words_of(heard))) << heard;
  EXPECT_TRUE(sentence_heard(second, words_of(heard))) << heard;
}

}  // namespace
}  // namespace tamsu::providers_local
