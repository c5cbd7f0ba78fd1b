#include "tamsu/xcorr/track_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::xcorr {
namespace {

namespace fs = std::filesystem;

TEST(TrackAlignmentOffset, TrustsLengthsStampsOrNeither) {
  constexpr std::uint64_t T = 1'000'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> mic_ns, system_ns, mic_samples, system_samples;
    std::uint64_t mic_len, system_len;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"equal lengths ignore the stamps", T, T - 5'000'000'000, 100, 100, 4'800'000, 4'800'000, 0},
      // The files begin together and the system track ended 3 s early (its
      // stream was gone at the chunk's end): the stamps, not the lengths.
      {"system ended 3 s early", T, T, 4'800'000, 4'752'000, 4'800'000, 4'752'000, 0},
      {"mic ended 3 s early", T, T + 20'000'000, 4'752'000, 4'800'000, 4'752'000, 4'800'000, -320},
      // The system file holds 0.05 s of leading silence before its first
      // stamp, 0.05 s after the mic's; the mic ended 3 s early.
      {"stamps with a file's head", T, T + 50'000'000, 4'752'000, 4'799'200, 4'752'000, 4'800'000,
       0},
      // Begun 2 s apart by the stamps: the lengths within 30 s still win.
      {"system 3 s shorter, stamps 2 s", T, T + 2'000'000'000, 4'800'000, 4'752'000, 4'800'000,
       4'752'000, -48'000},
      {"a missing manifest value", std::nullopt, T, 100, 100, 4'800'000, 4'752'000, 0},
      {"a zero stamp", 0, T, 100, 100, 4'800'000, 4'752'000, 0},
      // 40 s longer system file; the stamps say 40.05 s: confirmed.
      {"40 s confirmed", T, T - 40'050'000'000, 4'800'000, 5'440'000, 4'800'000, 5'440'000,
       640'000},
      // The stamps say 10 s instead: replaced by their estimate.
      {"40 s contradicted", T, T - 10'000'000'000, 4'800'000, 5'440'000, 4'800'000, 5'440'000,
       160'000},
      // Contradicted and the stamps beyond 30 s: nothing.
      {"40 s contradicted by 35 s", T, T - 35'000'000'000, 4'800'000, 5'440'000, 4'800'000,
       5'440'000, 0},
      // Confirmed but beyond 120 s.
      {"121 s", T, T - 121'000'000'000, 4'800'000, 6'736'000, 4'800'000, 6'736'000, 0},
      // A damaged manifest's count beyond any file: no extra samples.
      {"a count no file holds", T, T - 40'050'000'000, 4'800'000, std::uint64_t{1} << 63, 4'800'000,
       5'440'000, 640'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track_alignment_offset(c.mic_ns, c.system_ns, c.mic_samples, c.system_samples,
                                     c.mic_len, c.system_len, 16000),
              c.expected)
        << c.name;
  }
}

void write_track(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{rate, 1, 16}, bytes + 36, bytes);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 0.99997f) * 32768));
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>((v >> 8) & 0xff));
  }
}

// About `seconds` of synthetic speech: one sentence spoken over and over.
std::vector<float> speech(const fs::path& dir, const std::string& text, double seconds) {
  auto once = tamsu::testing::synthesize_speech(dir, text, 0.1);
  EXPECT_TRUE(once) << once.error();
  std::vector<float> out;
  if (!once) return out;
  while (static_cast<double>(out.size()) < seconds * 16000)
    out.insert(out.end(), once->begin(), once->end());
  out.resize(static_cast<std::size_t>(seconds * 16000));
  return out;
}

ChunkAudioPair pair_of(const fs::path& mic, const fs::path& system) {
  ChunkAudioPair pair;
  pair.mic_path = mic;
  pair.system_path = system;
  return pair;
}

TEST(SpeakerBleed, CountsDelayedCopiesOnly) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  const auto far = speech(dir.path(), "The quarterly numbers look better than we expected.", 30);
  const auto near = speech(dir.path(), "Please remember to water the plants on Friday.", 30);
  ASSERT_FALSE(far.empty());
  ASSERT_FALSE(near.empty());

  // The speakers' sound reaches the microphone 100 ms later, quieter.
  std::vector<float> echoed(far.size(), 0.0f);
  for (std::size_t i = 1600; i < far.size(); ++i) echoed[i] = 0.5f * far[i - 1600];
  write_track(dir.path() / "far.wav", far, 16000);
  write_track(dir.path() / "echo.wav", echoed, 16000);
  write_track(dir.path() / "near.wav", near, 16000);

  const std::vector<ChunkAudioPair> bled = {
      pair_of(dir.path() / "echo.wav", dir.path() / "far.wav")};
  EXPECT_GE(measure_speaker_bleed(bled, 12), 0.9f);
  const std::vector<ChunkAudioPair> clean = {
      pair_of(dir.path() / "near.wav", dir.path() / "far.wav")};
  EXPECT_EQ(measure_speaker_bleed(clean, 12), 0.0f);

  // The same pair asked for direction: the microphone carries the echo.
  ChunkAudioCache cache(bled);
  EXPECT_EQ(cache.detect_echo_direction({1000, 5000}, {1100, 5200}), std::optional<bool>(false));

  // Unreadable or different-rate chunks give nothing.
  write_track(dir.path() / "far8k.wav", std::vector<float>(far.begin(), far.begin() + 8000 * 10),
              8000);
  ChunkAudioCache mismatched({pair_of(dir.path() / "echo.wav", dir.path() / "far8k.wav")});
  EXPECT_EQ(mismatched.detect_echo_direction({1000, 5000}, {1100, 5200}), std::nullopt);
  EXPECT_EQ(measure_speaker_bleed(
                std::vector{pair_of(dir.path() / "absent.wav", dir.path() / "far.wav")}, 12),
            0.0f);
}

// A system track that starts a second after the microphone (its file a
// second shorter, the stamps agreeing): an utterance at the very start of
// the chunk is compared at the moment both tracks hold, so its direction
// is the same as one later in the chunk.
TEST(EchoDirection, HoldsAtTheStartOfAChunkWhoseSystemTrackStartsLater) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  constexpr std::uint32_t kRate = 16000;
  constexpr std::size_t kLate = kRate;                // the system track's late start
  constexpr std::size_t kDelay = 300 * kRate / 1000;  // the later copy's delay
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  std::vector<float> voice(10 * kRate);
  for (auto& s : voice) s = dist(gen);
  // A track that carries `voice` `delay` samples late, from moment `from`
  // of the microphone's time line to its end.
  const auto track = [&](std::size_t delay, std::size_t from) {
    std::vector<float> out(voice.size() - from, 0.0f);
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (j + from >= delay) out[j] = voice[j + from - delay];
    }
    return out;
  };
  struct Case {
    const char* name;
    std::uint32_t start_ms;
    bool system_later;
  };
  for (const Case& c : {Case{"system later, at the start", 0, true},
                        Case{"microphone later, at the start", 0, false},
                        Case{"system later, past the start", 4000, true},
                        Case{"microphone later, past the start", 4000, false}}) {
    SCOPED_TRACE(c.name);
    write_track(dir.path() / "mic.wav", track(c.system_later ? 0 : kDelay, 0), kRate);
    write_track(dir.path() / "system.wav", track(c.system_later ? kDelay : 0, kLate), kRate);
    ChunkAudioPair pair = pair_of(dir.path() / "mic.wav", dir.path() / "system.wav");
    pair.mic_host_ns = 1'000'000'000'000;
    pair.system_host_ns = *pair.mic_host_ns + 1'000'000'000;
    pair.mic_samples = voice.size();
    pair.system_samples = voice.size() - kLate;
    ASSERT_EQ(
        track_alignment_offset(pair.mic_host_ns, pair.system_host_ns, pair.mic_samples,
                               pair.system_samples, voice.size(), voice.size() - kLate, kRate),
        -static_cast<std::int64_t>(kLate));
    ChunkAudioCache cache({pair});
    EXPECT_EQ(cache.detect_echo_direction({c.start_ms, c.start_ms + 4000},
                                          {c.start_ms, c.start_ms + 4000}),
              std::optional<bool>(c.system_later));
  }
}

// The user says what the far end just said, in another voice, with no echo
// path between the speakers and the microphone: that is nobody's echo. The
// far end's own echo on the microphone still is. Real voices where the test
// data has them (piper), espeak-ng otherwise.
TEST(EchoDirection, AReplyInTheFarEndsWordsIsNoEcho) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  struct Said {
    const char* piper;
    const char* espeak;
    const char* text;
  };
  const std::vector<Said> lines = {
      {"en_GB-cori-high", "en-gb+f3", "Thank you."},
      {"en_US-john-medium", "en-us", "Thank you."},
      {"en_GB-cori-high", "en-gb+f3", "I think we should wait for the budget review."},
      {"en_US-john-medium", "en-us", "I think we should wait for the budget review."},
  };
  std::vector<tamsu::testing::VoiceLine> asked;
  for (std::size_t i = 0; i < lines.size(); ++i)
    asked.push_back({lines[i].piper, dir.path() / fmt::format("piper{}.wav", i), lines[i].text});
  const std::vector<bool> by_piper = tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, asked);
  std::vector<std::vector<float>> said;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const fs::path at16k = dir.path() / fmt::format("line{}.wav", i);
    if (by_piper[i]) {
      ASSERT_TRUE(tamsu::testing::run_program(
          {"sox", asked[i].out.string(), "-r", "16000", "-c", "1", "-b", "16", at16k.string()}));
      auto samples = tamsu::testing::read_pcm16_wav(at16k);
      ASSERT_TRUE(samples) << samples.error();
      said.push_back(std::move(*samples));
    } else {
      auto samples =
          tamsu::testing::synthesize_speech(dir.path(), lines[i].text, 0.0, lines[i].espeak);
      ASSERT_TRUE(samples) << samples.error();
      said.push_back(std::move(*samples));
    }
  }
  std::mt19937 gen(11);
  std::normal_distribution<float> room_noise(0.0f, 0.0003f);
  struct Case {
    const char* name;
    std::size_t line;    // the far end's; the user's is the next
    double reply_after;  // seconds after the far end's line ends
    bool echo;           // the microphone hears the far end 30 ms late
  };
  const Case cases[] = {
      {"thanks in return", 0, 0.3, false},
      {"thanks a second later", 0, 1.5, false},
      {"the same sentence", 2, 0.3, false},
      {"thanks over the far end's echo", 0, 0.3, true},
      {"the sentence over the far end's echo", 2, 1.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float>& far = said[c.line];
    const std::vector<float>& user = said[c.line + 1];
    const std::size_t far_at = 16000;
    const auto user_at = far_at + far.size() + static_cast<std::size_t>(c.reply_after * 16000.0);
    std::vector<float> system(user_at + user.size() + 16000, 0.0f);
    std::vector<float> mic(system.size());
    for (auto& s : mic) s = room_noise(gen);
    std::copy(far.begin(), far.end(), system.begin() + static_cast<std::ptrdiff_t>(far_at));
    for (std::size_t i = 0; i < user.size(); ++i) mic[user_at + i] += user[i];
    if (c.echo) {
      for (std::size_t i = 480; i < mic.size(); ++i) mic[i] += 0.25f * system[i - 480];
    }
    write_track(dir.path() / "mic.wav", mic, 16000);
    write_track(dir.path() / "system.wav", system, 16000);
    ChunkAudioCache cache({pair_of(dir.path() / "mic.wav", dir.path() / "system.wav")});
    const auto ms = [](std::size_t sample) { return static_cast<std::uint32_t>(sample / 16); };
    EXPECT_EQ(cache.detect_echo_direction({ms(user_at), ms(user_at + user.size())},
                                          {ms(far_at), ms(far_at + far.size())}),
              c.echo ? std::optional<bool>(false) : std::nullopt);
  }
}

// A long session's chunks asked about in time order, then the first again:
// no more than two chunks' audio is held at any time, and a chunk read again
// gives the same answer.
TEST(ChunkAudioCache, HoldsABoundedNumberOfChunks) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  constexpr std::uint32_t kChunks = 6;
  constexpr std::uint32_t kChunkMs = 8000;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<ChunkAudioPair> pairs;
  for (std::uint32_t c = 0; c < kChunks; ++c) {
    // The microphone hears the speakers 100 ms late.
    std::vector<float> far(kChunkMs * 16);
    for (float& s : far) s = noise(random);
    std::vector<float> echoed(far.size(), 0.0f);
    for (std::size_t i = 1600; i < far.size(); ++i) echoed[i] = 0.5f * far[i - 1600];
    const auto mic = dir.path() / fmt::format("mic{}.wav", c);
    const auto system = dir.path() / fmt::format("system{}.wav", c);
    write_track(mic, echoed, 16000);
    write_track(system, far, 16000);
    ChunkAudioPair pair = pair_of(mic, system);
    pair.chunk_index = c;
    pair.start_ms = c * kChunkMs;
    pairs.push_back(std::move(pair));
  }
  ChunkAudioCache cache(pairs);
  const auto ask = [&](std::uint32_t c) {
    const std::uint32_t at = c * kChunkMs + 1000;
    return cache.detect_echo_direction({at, at + 4000}, {at + 100, at + 4200});
  };
  for (std::uint32_t c = 0; c < kChunks; ++c) {
    EXPECT_EQ(ask(c), std::optional<bool>(false)) << "chunk " << c;
    EXPECT_LE(cache.held_chunks(), ChunkAudioCache::kHeldChunks) << "after chunk " << c;
  }
  EXPECT_EQ(ask(0), std::optional<bool>(false));
  EXPECT_EQ(cache.held_chunks(), ChunkAudioCache::kHeldChunks);
}

// The same late system track, measured for bleed: the first window is
// compared at one moment on both tracks, so a delayed copy counts and a
// copy at the same moment does not.
TEST(SpeakerBleed, HoldsAtTheStartOfAChunkWhoseSystemTrackStartsLater) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  constexpr std::uint32_t kRate = 16000;
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  std::vector<float> voice(10 * kRate);
  for (auto& s : voice) s = dist(gen);
  const auto track = [&](std::size_t delay, std::size_t from) {
    std::vector<float> out(voice.size() - from, 0.0f);
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (j + from >= delay) out[j] = voice[j + from - delay];
    }
    return out;
  };
  struct Case {
    const char* name;
    std::size_t late;       // the system track's late start, in samples
    std::size_t mic_delay;  // how much later the microphone carries the voice
    float expected;
  };
  for (const Case& c : {Case{"a second late, the microphone 300 ms behind", kRate, 4800, 1.0f},
                        Case{"300 ms late, both at one moment", 4800, 0, 0.0f},
                        Case{"on time, the microphone 300 ms behind", 0, 4800, 1.0f}}) {
    SCOPED_TRACE(c.name);
    write_track(dir.path() / "mic.wav", track(c.mic_delay, 0), kRate);
    write_track(dir.path() / "system.wav", track(0, c.late), kRate);
    ChunkAudioPair pair = pair_of(dir.path() / "mic.wav", dir.path() / "system.wav");
    pair.mic_host_ns = 1'000'000'000'000;
    pair.system_host_ns = *pair.mic_host_ns + c.late * 1'000'000'000 / kRate;
    pair.mic_samples = voice.size();
    pair.system_samples = voice.size() - c.late;
    ASSERT_EQ(
        track_alignment_offset(pair.mic_host_ns, pair.system_host_ns, pair.mic_samples,
                               pair.system_samples, voice.size(), voice.size() - c.late, kRate),
        -static_cast<std::int64_t>(c.late));
    EXPECT_EQ(measure_speaker_bleed(std::vector{pair}, 12), c.expected);
  }
}

}  // namespace
}  // namespace tamsu::xcorr

namespace tamsu::xcorr {
namespace {

// A system track that starts six seconds late, so a window or more of the
// microphone has nothing beside it: each window of the time both tracks
// hold is measured once, the first (a delayed copy) not twice and the last
// not left out.
TEST(SpeakerBleed, CountsEachWindowOnceWhenTheSystemTrackStartsAWindowLate) {
  tamsu::testing::TempDir dir("tamsu-xcorr");
  constexpr std::uint32_t kRate = 16000;
  constexpr std::size_t kWindow = 6 * kRate;
  constexpr std::size_t kLate = kWindow;
  constexpr std::size_t kDelay = 300 * kRate / 1000;
  std::mt19937 gen(11);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  // The microphone's time line: 24 s, the system track from 6 s on, 18 s.
  std::vector<float> system(3 * kWindow);
  for (auto& s : system) s = dist(gen);
  std::vector<float> mic(kLate + system.size());
  for (auto& s : mic) s = dist(gen);
  // The first window both hold carries the speakers 300 ms late; the other
  // two hold only the microphone's own noise.
  for (std::size_t j = kDelay; j < kWindow; ++j) mic[kLate + j] = system[j - kDelay];
  write_track(dir.path() / "mic.wav", mic, kRate);
  write_track(dir.path() / "system.wav", system, kRate);
  ChunkAudioPair pair = pair_of(dir.path() / "mic.wav", dir.path() / "system.wav");
  pair.mic_host_ns = 1'000'000'000'000;
  pair.system_host_ns = *pair.mic_host_ns + 6'000'000'000;
  pair.mic_samples = mic.size();
  pair.system_samples = system.size();
  ASSERT_EQ(track_alignment_offset(pair.mic_host_ns, pair.system_host_ns, pair.mic_samples,
                                   pair.system_samples, mic.size(), system.size(), kRate),
            -static_cast<std::int64_t>(kLate));
  EXPECT_FLOAT_EQ(measure_speaker_bleed(std::vector{pair}, 12), 1.0f / 3.0f);
}

}  // namespace
}  // namespace tamsu::xcorr
