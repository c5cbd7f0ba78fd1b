// The batch transcription of recorded sessions on the real whisper-tiny and
// piper voices (the test-data tool, models/testing/fetch_test_models.py;
// skipped without them).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/testing/word_error_rate.hpp"
#include "tamsu/transcribe/orchestrator.hpp"
#include "test_sessions.hpp"

namespace tamsu::transcribe {
namespace {

namespace fs = std::filesystem;
using tamsu::testing::words_left_out;
using tamsu::testing::words_of;

std::vector<std::int16_t> to_pcm(const std::vector<float>& samples, std::size_t from,
                                 std::size_t to) {
  std::vector<std::int16_t> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    out.push_back(static_cast<std::int16_t>(std::clamp(samples[i], -1.0F, 1.0F) * 32767.0F));
  }
  return out;
}

// Words of the known text a transcript leaves out, and words it adds.
struct Score {
  std::size_t lost = 0;
  std::size_t added = 0;
};
Score score(const std::vector<std::string>& known, const std::string& heard) {
  const std::vector<std::string> got = words_of(heard);
  const std::size_t lost = words_left_out(known, got);
  return {lost, got.size() + lost > known.size() ? got.size() + lost - known.size() : 0};
}

// Two lines of a meeting, 21-23 s as each voice says them.
constexpr const char* kSaid[] = {
    "We will review the budget and the hiring plan for next quarter. The new office opens in "
    "June, and the movers are booked for the second week. Please send the contract to the "
    "lawyer before Friday. Our sales numbers grew in the spring, which is better than we "
    "expected. The design team showed three versions of the new logo, and most people liked the "
    "blue one. Remember to book your travel before the prices go up.",
    "Our sales numbers grew in the spring, which is better than we expected. The design team "
    "showed three versions of the new logo, and most people liked the blue one. Remember to book "
    "your travel before the prices go up. The server upgrade is planned for the weekend, and the "
    "old machines will be recycled. I will ask the team about the training on Monday. Please "
    "send the slides to everyone after the meeting.",
    "The server upgrade is planned for the weekend, and the old machines will be recycled. I "
    "will ask the team about the training on Monday. Please send the slides to everyone after "
    "the meeting. We will review the budget and the hiring plan for next quarter. The new office "
    "opens in June, and the movers are booked for the second week. Please send the contract to "
    "the lawyer before Friday.",
};
constexpr const char* kVoices[] = {"en_US-john-medium", "en_GB-cori-high", "en_US-ljspeech-medium"};

// A recording whose chunk rotated inside the speech, at these cuts: inside
// "most", "people" and "is", at the start of "opens", in the pause after
// "Please". With each chunk's file given to whisper as it is, the first
// chunk's cut-short last word came back as words of whisper's own ("And
// most people are not interested in the new logo. People like the blue
// one", "Please send me a link to the video. the slides"), and the second
// chunk lost its first words ("and most people liked" read as "people
// liked", "The server upgrade is" as "several upgrades.", "The new office
// opens in June" as "the new office."). Over 164 cuts of these voices
// (inside words, at word starts, in pauses), against the whole recording's
// decode, 21 words were lost and 100 added, 42 cuts with a fault; heard
// from the quiet moments beside each edge, 1 lost and 5 added, at one cut.
// The words of both chunks together are what the whole recording decodes
// to, give or take an added word, in the meeting's time order and each
// within its chunk's audio.
TEST(ChunkCutsOnARealModel, NoWordIsLostOrMadeUpWhereARotationCutsTheSpeech) {
  const fs::path model = tamsu::testing::test_model_file("whisper/ggml-tiny.bin");
  if (model.empty()) GTEST_SKIP() << "no real speech model (run fetch_test_models.py)";
  tamsu::testing::TempDir dir{"tamsu-chunk-cuts"};
  std::vector<tamsu::testing::VoiceLine> lines;
  for (std::size_t v = 0; v < 3; ++v)
    lines.push_back({kVoices[v], dir.path() / fmt::format("v{}.wav", v), kSaid[v]});
  const std::vector<bool> said = tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, lines);
  if (!said[0] || !said[1] || !said[2]) GTEST_SKIP() << "no piper voice among the test models";
  auto engine = providers_local::load_whisper_engine({model.string(), 2, std::string("en"), {}});
  ASSERT_TRUE(engine) << engine.error();

  struct Cut {
    std::size_t voice;
    std::uint32_t at_ms;
  };
  const Cut cuts[] = {{0, 19180}, {1, 7440}, {1, 12150}, {2, 15330}, {2, 8635}};
  std::vector<std::vector<float>> speech(3);
  std::vector<Score> whole(3);
  for (std::size_t v = 0; v < 3; ++v) {
    auto samples = tamsu::testing::repeatable_speech_16k(
        lines[v].out, dir.path() / fmt::format("s{}.wav", v), {"pad", "0.5", "0.5"});
    ASSERT_TRUE(samples) << samples.error();
    speech[v] = std::move(*samples);
    auto decoded = (*engine)->transcribe(speech[v], std::string("en"));
    ASSERT_TRUE(decoded) << decoded.error().display();
    std::string text;
    for (const auto& segment : *decoded) text += segment.text + " ";
    whole[v] = score(words_of(kSaid[v]), text);
  }
  for (const Cut& cut : cuts) {
    const std::vector<float>& clip = speech[cut.voice];
    const std::size_t at = std::size_t{cut.at_ms} * 16;
    const fs::path session = dir.path() / fmt::format("cut{}", cut.at_ms);
    tamsu::testing::write_session(
        session, "s1",
        {{to_pcm(clip, 0, at), std::vector<std::int16_t>(at)},
         {to_pcm(clip, at, clip.size()), std::vector<std::int16_t>(clip.size() - at)}},
        true);
    auto manifest = sealfile::read_session_file(session / "manifest.json");
    ASSERT_TRUE(manifest);
    OrchestrateRequest request{**engine, session, syncsafe::as_text(*manifest)};
    request.language = "en";
    auto transcript = orchestrate_transcription(request);
    ASSERT_TRUE(transcript) << transcript.error().display();
    ASSERT_EQ(transcript->chunks.size(), 2U);

    std::string text;
    std::string heard;
    std::uint32_t previous_ms = 0;
    const std::uint32_t lengths_ms[] = {cut.at_ms,
                                        static_cast<std::uint32_t>(clip.size() / 16) - cut.at_ms};
    for (std::size_t c = 0; c < 2; ++c) {
      const std::uint32_t offset_ms = c == 0 ? 0 : cut.at_ms;
      for (const auto& segment : transcript->chunks[c].tracks[0].segments) {
        text += segment.text + " ";
        heard += fmt::format("[{}] {} ", offset_ms + segment.start_ms, segment.text);
        for (const auto& word : segment.words) {
          EXPECT_LE(word.end_ms, lengths_ms[c]) << word.text << " past its chunk's audio";
          EXPECT_GE(offset_ms + word.start_ms, previous_ms) << word.text << " in: " << heard;
          previous_ms = offset_ms + word.start_ms;
        }
      }
    }
    const Score got = score(words_of(kSaid[cut.voice]), text);
    EXPECT_EQ(got.lost, whole[cut.voice].lost) << "cut at " << cut.at_ms << " ms: " << heard;
    EXPECT_LE(got.added, whole[cut.voice].added + 1) << "cut at " << cut.at_ms << " ms: " << heard;
  }
}

}  // namespace
}  // namespace tamsu::transcribe
