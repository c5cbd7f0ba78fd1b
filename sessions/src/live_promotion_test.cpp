/*
 * Runs promotion and gap patching on session folders built in temporary directories, with a fake
 * engine doing the decoding. A test writes a manifest, live lines and often WAV files, calls the
 * code as a later process would, and reads transcript.json back to compare segments and their
 * times. Expected gaps are in session time, recovered segments in chunk time; with a single chunk
 * that starts at 0 the two are the same. The patch tests either promote first or have the fixture
 * write a provisional transcript, since patching needs one to read.
 */
#include "tamsu/sessions/live_promotion.hpp"

#include <map>

#include <fmt/format.h>

#include "session_fixtures.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;  // NOLINT
using records::Track;
using records::TranscriptTrack;
using tamsu::testing::FakeBatchEngine;
using transcript::TranscriptGap;

// Sets no word times, so these lines carry only their text and their own bounds.
records::LiveTranscriptLine final_line(Track track, std::uint32_t start, std::uint32_t end,
                                       std::string text) {
  records::LiveTranscriptLine line;
  line.track = track;
  line.start_ms = start;
  line.end_ms = end;
  line.text = std::move(text);
  line.final = true;
  return line;
}

// What the recognizer heard and had not made final yet when the line was
// written.
records::LiveTranscriptLine interim_line(Track track, std::uint32_t start, std::uint32_t end,
                                         std::string text) {
  records::LiveTranscriptLine line = final_line(track, start, end, std::move(text));
  // The gap measurement goes by this flag; kind is set along with it so that the line is written
  // as a consistent interim.
  line.final = false;
  line.kind = records::LiveLineKind::Interim;
  return line;
}

// One encoded line per row, in the order given. That order matters, because an interim counts as
// pending only if no final of its track follows it.
void write_live(const fs::path& folder, const std::vector<records::LiveTranscriptLine>& lines) {
  std::string text;
  for (const auto& line : lines) text += records::encode_live_transcript_line(line).value() + "\n";
  write_bytes(folder / records::kLiveTranscriptFileName, text);
}

// Four words whose four-character prefixes no other line shares.
std::string words_of(std::size_t line) {
  return fmt::format("w{:03} w{:03} w{:03} w{:03}", line * 4, line * 4 + 1, line * 4 + 2,
                     line * 4 + 3);
}

// A table of promotion decisions. Each case gets a folder of its own with one chunk, and either
// names the gaps expected from the promotion or expects a refusal.
TEST(LivePromotion, Decisions) {
  struct Case {
    const char* name;
    // Length of the single chunk, and so of the timeline the lines are measured against.
    double seconds;
    std::vector<records::LiveTranscriptLine> lines;
    // Stored in the folder only when above 0, so the other cases run without a stored count.
    std::uint64_t failed_writes;
    std::optional<std::vector<TranscriptGap>> gaps;  // none: refused
    bool interrupted = false;                        // the recording did not stop cleanly
  };
  // Twenty microphone lines over 0-60 s, then three system lines with the text and times of the
  // first three: 3 of 20 microphone lines are doubled, a rate of exactly 0.15.
  std::vector<records::LiveTranscriptLine> bleeding;
  for (std::uint32_t i = 0; i < 20; ++i)
    bleeding.push_back(final_line(Track::Mic, i * 3000, i * 3000 + 3000, words_of(i)));
  for (std::uint32_t i = 0; i < 3; ++i)
    bleeding.push_back(final_line(Track::System, i * 3000, i * 3000 + 3000, words_of(i)));
  // Takes the first twenty entries, which works because the microphone lines were added first:
  // full cover of the minute and no system line to match.
  std::vector<records::LiveTranscriptLine> clean(bleeding.begin(), bleeding.begin() + 20);
  // The last 3 s of a minute without a final line.
  std::vector<records::LiveTranscriptLine> short_end(clean.begin(), clean.end() - 1);
  // The far end's finals to 57 s, the microphone's to 45 s and its words
  // from 45 s on still interim: its recognizer was behind the far end's.
  std::vector<records::LiveTranscriptLine> mic_behind;
  // Numbered from 100 so that no word matches the microphone's lines, which would count as bleed
  // and refuse the case for another reason.
  for (std::uint32_t i = 0; i < 19; ++i)
    mic_behind.push_back(final_line(Track::System, i * 3000, i * 3000 + 3000, words_of(100 + i)));
  for (std::uint32_t i = 0; i < 15; ++i)
    mic_behind.push_back(final_line(Track::Mic, i * 3000, i * 3000 + 3000, words_of(i)));
  // Added after the microphone's finals so that it is still pending at the end of the file: the
  // lost part starts at 45000, although the system's finals go on to 57000.
  mic_behind.push_back(interim_line(Track::Mic, 45000, 52000, words_of(15)));
  // The same, the interim made final before the end.
  std::vector<records::LiveTranscriptLine> mic_caught_up = mic_behind;
  // Standing after the interim, this final settles it. Only the end past the last final of both
  // tracks is then missing, from 57000 on.
  mic_caught_up.push_back(final_line(Track::Mic, 45000, 52000, words_of(15)));
  // The gap cases also stay clear of the other limit: 10001 ms of 30 s is below half, as is 15000
  // ms of 60 s, whereas 40 s of 60 s is not. The same lines appear with and without the
  // interrupted mark, to show that the mark alone makes a short end a gap.
  const std::vector<Case> cases = {
      {"a gap of exactly 10000 ms is none",
       30,
       {final_line(Track::Mic, 0, 10000, "hello"), final_line(Track::System, 20000, 30000, "hi")},
       0,
       std::vector<TranscriptGap>{}},
      {"a gap of 10001 ms",
       30,
       {final_line(Track::Mic, 0, 10000, "hello"), final_line(Track::System, 20001, 30000, "hi")},
       0,
       std::vector<TranscriptGap>{{10000, 20001}}},
      {"finals over 0-20 s of 60 s",
       60,
       {final_line(Track::Mic, 0, 20000, "hello")},
       0,
       std::nullopt},
      {"a bleed rate of exactly 0.15", 60, bleeding, 0, std::nullopt},
      {"no bleed", 60, clean, 0, std::vector<TranscriptGap>{}},
      {"live appends failed", 60, clean, 2, std::nullopt},
      {"no final line", 60, {}, 0, std::nullopt},
      {"a quiet end of a clean stop", 60, short_end, 0, std::vector<TranscriptGap>{}},
      {"the end of a recording that did not stop cleanly", 60, short_end, 0,
       std::vector<TranscriptGap>{{57000, 60000}}, true},
      {"a recording that did not stop cleanly, heard to its end", 60, clean, 0,
       std::vector<TranscriptGap>{}, true},
      {"a recording that did not stop cleanly while the mic's words were not final", 60, mic_behind,
       0, std::vector<TranscriptGap>{{45000, 60000}}, true},
      {"the same words not final at a clean stop", 60, mic_behind, 0, std::vector<TranscriptGap>{}},
      {"a recording that did not stop cleanly after the mic's words were made final", 60,
       mic_caught_up, 0, std::vector<TranscriptGap>{{57000, 60000}}, true},
  };
  for (const Case& c : cases) {
    tamsu::testing::TempDir dir;
    chunked_manifest(dir.path(), "s-1", {{1, c.seconds}});
    write_live(dir.path(), c.lines);
    if (c.failed_writes > 0) {
      ASSERT_TRUE(recording::store_live_append_failures(dir.path(), c.failed_writes));
    }
    // Set through the stored manifest and not on a copy in memory, so the decision sees what was
    // really saved.
    if (c.interrupted) {
      auto handle = recording::load_session_manifest(dir.path());
      ASSERT_TRUE(handle);
      ASSERT_TRUE(recording::update_session_manifest(
          *handle, [](records::SessionManifest& manifest) { manifest.interrupted = true; }));
    }
    // As a new process finds it: the count comes from the session folder.
    const auto loaded = recording::load_session_manifest(dir.path());
    ASSERT_TRUE(loaded) << c.name;
    const records::SessionManifest& manifest = loaded->manifest;
    const PromotionContext context{recording::live_append_failures(manifest)};
    const auto promoted = try_promote_live_transcript(dir.path(), manifest, "s-1", context);
    EXPECT_EQ(promoted.has_value(), c.gaps.has_value()) << c.name;
    // A refusal must leave no transcript behind, and a promotion must have written one.
    EXPECT_EQ(fs::exists(dir.path() / "transcript.json"), c.gaps.has_value()) << c.name;
    // A refused case has no gaps or transcript to look at.
    if (!promoted || !c.gaps) continue;
    EXPECT_EQ(promoted->gaps, *c.gaps) << c.name;
    const auto written = read_transcript_file(dir.path() / "transcript.json");
    EXPECT_EQ(written.provider, "live");
    EXPECT_EQ(written.model, "live");
    // Provisional exactly when there are gaps left to patch.
    EXPECT_EQ(written.provisional, !c.gaps->empty()) << c.name;
    ASSERT_EQ(written.chunks.size(), 1u);
    // The path is the manifest's relative one, not one joined to the temporary folder.
    EXPECT_EQ(written.chunks[0].tracks[0].source_wav_relative, "chunks/0001/mic.wav");
  }
}

// The far end's words said again by the user in another voice, 1.5 s after
// the far end's line ends, with the far end's echo on the microphone 30 ms
// late and a quarter as loud: the echo's own microphone line goes, the
// user's stays. The microphone carries the later copy in both cases, and
// the user's line was dropped as echo with it. Real voices where the test
// data has them (piper), espeak-ng otherwise.
TEST(LivePromotion, TheFarEndsWordsSaidAgainStayBesideItsEcho) {
  // One line of speech with a voice for each of the two synthesizers, as only one of them may be
  // at hand.
  struct Said {
    const char* piper;
    const char* espeak;
    const char* text;
  };
  // The same text in two voices each time, so text alone cannot tell the echo from the user. A
  // very short line and a longer one are tried.
  const std::vector<std::pair<Said, Said>> exchanges = {
      {{"en_GB-cori-high", "en-gb+f3", "Thank you."}, {"en_US-john-medium", "en-us", "Thank you."}},
      {{"en_GB-cori-high", "en-gb+f3", "I think we should wait for the budget review."},
       {"en_US-john-medium", "en-us", "I think we should wait for the budget review."}},
  };
  for (const auto& [far_said, user_said] : exchanges) {
    SCOPED_TRACE(far_said.text);
    tamsu::testing::TempDir dir;
    std::vector<std::vector<float>> voices;
    // Far end first, then user: the two vectors are picked out by that position below.
    for (const Said* said : {&far_said, &user_said}) {
      const fs::path raw = dir / fmt::format("{}.raw.wav", voices.size());
      const bool piper =
          tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, {{said->piper, raw, said->text}})[0];
      auto samples =
          piper ? tamsu::testing::repeatable_speech_16k(
                      raw, dir / fmt::format("{}.wav", voices.size()), {"trim", "0"})
                : tamsu::testing::synthesize_speech(dir.path(), said->text, 0.0, said->espeak);
      ASSERT_TRUE(samples) << samples.error();
      voices.push_back(std::move(*samples));
    }
    const std::vector<float>& far = voices[0];
    const std::vector<float>& user = voices[1];
    // At 16000 samples per second the far end starts at 1 s, and the user starts 24000 samples
    // (1.5 s) after its end.
    const std::size_t far_at = 16000;
    const std::size_t user_at = far_at + far.size() + 24000;
    const std::size_t length = 30 * 16000;
    std::vector<float> system(length, 0.0F);
    std::vector<float> mic(length, 0.0F);
    std::copy(far.begin(), far.end(), system.begin() + static_cast<std::ptrdiff_t>(far_at));
    for (std::size_t i = 0; i < user.size(); ++i) mic[user_at + i] += user[i];
    // 480 samples are 30 ms. Starting there keeps i - 480 from wrapping, and the echo is added to
    // the user's voice, not written over it.
    for (std::size_t i = 480; i < length; ++i) mic[i] += 0.25F * system[i - 480];
    // Clamped before the conversion because the sum of voice and echo may pass full scale, and a
    // float outside the range of the integer type has no defined result.
    const auto pcm = [](const std::vector<float>& samples) {
      std::vector<std::int16_t> out;
      for (float v : samples)
        out.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0F, 1.0F) * 32767.0F));
      return out;
    };
    chunked_manifest(dir.path(), "s-1", {{1, 30}});
    tamsu::testing::write_wav(dir / "chunks/0001/mic.wav", pcm(mic));
    tamsu::testing::write_wav(dir / "chunks/0001/system.wav", pcm(system));
    // 16 samples per millisecond, so far_at becomes 1000.
    const auto ms = [](std::size_t sample) { return static_cast<std::uint32_t>(sample / 16); };
    // The echo's line is the far end's line moved by 480 samples, with the same text. The third
    // line also has that text, but lies after the far end has finished.
    std::vector<records::LiveTranscriptLine> lines = {
        final_line(Track::System, ms(far_at), ms(far_at + far.size()), far_said.text),
        final_line(Track::Mic, ms(far_at + 480), ms(far_at + 480 + far.size()), far_said.text),
        final_line(Track::Mic, ms(user_at), ms(user_at + user.size()), user_said.text),
    };
    // The rest of the call, in words of its own.
    for (std::uint32_t i = 0; i < 14; ++i)
      lines.push_back(final_line(Track::Mic, 8000 + i * 1500, 9500 + i * 1500, words_of(i)));
    // The fourteen added lines run from 8000 to 29000 and bring the microphone to 16 finals. At
    // most two of them repeat the far end, 0.125 of the total, which stays under the 0.15 refused
    // in the table above.
    write_live(dir.path(), lines);
    const auto loaded = recording::load_session_manifest(dir.path());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(try_promote_live_transcript(dir.path(), loaded->manifest, "s-1", {}));
    const auto written = read_transcript_file(dir.path() / "transcript.json");
    ASSERT_EQ(written.chunks.size(), 1u);
    std::vector<std::uint32_t> said_again;
    // Start times are collected instead of a count, so a failure shows which of the two copies was
    // kept.
    for (const records::Segment& segment : written.chunks[0].tracks[0].segments) {
      if (segment.text == user_said.text) said_again.push_back(segment.start_ms);
    }
    EXPECT_EQ(said_again, std::vector<std::uint32_t>{ms(user_at)})
        << "the echo at " << ms(far_at + 480) << " ms goes, the user's words stay";
    // The system track must keep its one line: the echo is removed from the microphone's side.
    ASSERT_EQ(written.chunks[0].tracks[1].segments.size(), 1u);
    EXPECT_EQ(written.chunks[0].tracks[1].segments[0].text, far_said.text);
  }
}

// A recording killed while the microphone's recognizer still held the
// user's words as interim and the far end's had gone on past them: the
// patch brings those words into the promoted transcript, and the far end's
// line is not heard twice.
TEST(LivePromotion, AKilledRecordingsWordsStillInterimArePatchedIn) {
  using tamsu::testing::joined;
  using tamsu::testing::tone;
  using tamsu::testing::zeros;
  tamsu::testing::TempDir dir;
  chunked_manifest(dir.path(), "s-1", {{1, 20}});
  // The microphone sounds at 2-4 s and 12-14 s, the system at 8-16 s, matching the lines written
  // below.
  tamsu::testing::write_wav(dir / "chunks/0001/mic.wav",
                            joined({zeros(2), tone(2), zeros(8), tone(2), zeros(6)}));
  tamsu::testing::write_wav(dir / "chunks/0001/system.wav", joined({zeros(8), tone(8), zeros(4)}));
  write_live(dir.path(), {final_line(Track::Mic, 2000, 4000, "good morning everyone"),
                          final_line(Track::System, 8000, 16000, "thanks for joining us today"),
                          interim_line(Track::Mic, 12000, 14000, "said over it")});
  auto handle = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(handle);
  // Without this mark the interim would be ignored, and an end of 4 s after the last final is too
  // short to be a gap by itself.
  ASSERT_TRUE(recording::update_session_manifest(
      *handle, [](records::SessionManifest& manifest) { manifest.interrupted = true; }));
  const auto loaded = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(loaded);

  const auto promoted = try_promote_live_transcript(dir.path(), loaded->manifest, "s-1", {});
  ASSERT_TRUE(promoted);
  // The system's final reaches 16000, but the microphone's last final ends at 4000 and its pending
  // interim starts at 12000, so the gap starts at 12000. It is 8 s of 20 s, below the half that
  // refuses.
  EXPECT_EQ(promoted->gaps, (std::vector<TranscriptGap>{{12000, 20000}}));
  FakeBatchEngine engine(1);
  auto recovered = gap_patch_transcript(dir.path(), engine, promoted->gaps, promoted->chunks);
  ASSERT_TRUE(recovered) << recovered.error();

  const auto patched = read_transcript_file(dir / "transcript.json");
  ASSERT_EQ(patched.chunks.size(), 1u);
  // Keyed by whether the track is the system's, so a raw and an echo-cancelled microphone would
  // both be found under false.
  std::map<bool, std::vector<std::pair<std::uint32_t, std::string>>> by_system;
  for (const auto& track : patched.chunks[0].tracks) {
    for (const auto& segment : track.segments)
      by_system[track.track == TranscriptTrack::System].emplace_back(segment.start_ms,
                                                                     segment.text);
  }
  using Lines = std::vector<std::pair<std::uint32_t, std::string>>;
  // The microphone's speech of 12-14 s, widened by 2 s within the gap.
  EXPECT_EQ(by_system[false], (Lines{{2000, "good morning everyone"}, {12000, "heard 4000 ms"}}));
  // The system's sound up to 16 s lies partly in the gap and is decoded too, but the result
  // overlaps the line of 8000-16000 and adds nothing.
  EXPECT_EQ(by_system[true], (Lines{{8000, "thanks for joining us today"}}));
  EXPECT_FALSE(patched.provisional);
}

// Killed while both recognizers held words as interim: the far end went on
// past its last final line. The engine reads the far end's stretch as one
// segment that begins with that line's last word: the word is not heard
// twice, and the words after it, which no line holds, are kept.
TEST(LivePromotion, AKilledRecordingsFarEndWordsPastItsLastLineArePatchedIn) {
  using tamsu::testing::joined;
  using tamsu::testing::tone;
  using tamsu::testing::zeros;
  tamsu::testing::TempDir dir;
  chunked_manifest(dir.path(), "s-1", {{1, 20}});
  tamsu::testing::write_wav(dir / "chunks/0001/mic.wav",
                            joined({zeros(2), tone(2), zeros(8), tone(2), zeros(6)}));
  // The far end now sounds from 8 to 19 s, 5 s past the end of its final line.
  tamsu::testing::write_wav(dir / "chunks/0001/system.wav", joined({zeros(8), tone(11), zeros(1)}));
  write_live(dir.path(), {final_line(Track::Mic, 2000, 4000, "good morning everyone"),
                          final_line(Track::System, 8000, 14000, "thanks for joining us today"),
                          interim_line(Track::Mic, 12000, 14000, "said over it"),
                          interim_line(Track::System, 14000, 19000, "let us begin")});
  auto handle = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(recording::update_session_manifest(
      *handle, [](records::SessionManifest& manifest) { manifest.interrupted = true; }));
  const auto loaded = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(loaded);
  const auto promoted = try_promote_live_transcript(dir.path(), loaded->manifest, "s-1", {});
  ASSERT_TRUE(promoted);
  // Both tracks have a pending interim, at 12000 and at 14000; the earlier one sets the start for
  // both tracks.
  ASSERT_EQ(promoted->gaps, (std::vector<TranscriptGap>{{12000, 20000}}));

  // The far end's 8 s from 12 s: "today" on the end of its last line.
  using Decoded = std::expected<std::vector<records::Segment>, providers_local::EngineError>;
  FakeBatchEngine engine(1, [](std::span<const float> samples) {
    // The calls are told apart by length: the system's stretch is 12-20 s, 128000 samples, while
    // the microphone's 12-16 s is shorter and gets the ordinary answer.
    if (samples.size() < 8000 * 16) return Decoded(FakeBatchEngine::heard(samples.size()));
    records::Segment segment{0, 4000, "today let us begin", {}, {}, {}, {}};
    // Times count from the start of the decoded audio, which is 12000 in the chunk: "today" lands
    // on 12000-13500, inside the line that ends at 14000, and "let" on 14500, after it.
    segment.words = {
        {"today", 0, 1500}, {"let", 2500, 3000}, {"us", 3000, 3300}, {"begin", 3300, 4000}};
    return Decoded(std::vector<records::Segment>{segment});
  });
  auto recovered = gap_patch_transcript(dir.path(), engine, promoted->gaps, promoted->chunks);
  ASSERT_TRUE(recovered) << recovered.error();

  const auto patched = read_transcript_file(dir / "transcript.json");
  ASSERT_EQ(patched.chunks.size(), 1u);
  std::vector<records::Segment> far_end;
  for (const auto& track : patched.chunks[0].tracks) {
    if (track.track == TranscriptTrack::System) far_end = track.segments;
  }
  // The old line and one new part; a third entry would mean the overlapping word was kept as well.
  ASSERT_EQ(far_end.size(), 2u);
  EXPECT_EQ(far_end[0].text, "thanks for joining us today");
  EXPECT_EQ(far_end[1].text, "let us begin");
  // 12000 + 2500, the start of the first word kept, not the 14000 where the old line ends.
  EXPECT_EQ(far_end[1].start_ms, 14500u);
  // 12000 + 4000, the end of the segment as decoded.
  EXPECT_EQ(far_end[1].end_ms, 16000u);
  // "today" must be gone from the words as well as from the text.
  ASSERT_EQ(far_end[1].words.size(), 3u);
  EXPECT_EQ(far_end[1].words[0].start_ms, 14500u);
}

TEST(GapPatch, GapsAreCutAtChunkStarts) {
  // The first chunk keeps its defaults, index 0 and start 0.
  std::vector<ChunkAudioRef> chunks(2);
  chunks[1].chunk_index = 1;
  chunks[1].start_ms = 300000;
  // The second chunk starts at 300000, so the gap's end at 310000 is 10000 in that chunk's time.
  EXPECT_EQ(split_gaps_by_chunk({{290000, 310000}}, chunks),
            (std::vector<GapSlice>{{0, 290000, 300000}, {1, 0, 10000}}));
  // Past the last chunk's start it all belongs to the last chunk.
  EXPECT_EQ(split_gaps_by_chunk({{400000, 900000}, {5, 5}}, chunks),
            (std::vector<GapSlice>{{1, 100000, 600000}}));
}

// chunks stays empty until make_session has run, so each test calls that first; the folder is
// removed together with the fixture.
struct GapPatchFixture : ::testing::Test {
  tamsu::testing::TempDir dir;
  std::vector<ChunkAudioRef> chunks;

  // A 20 s chunk: the microphone speaks in second 5, the system in seconds
  // 15 and 16; a promoted transcript with `existing` on the microphone.
  void make_session(std::vector<records::Segment> existing) {
    using tamsu::testing::joined;
    using tamsu::testing::tone;
    using tamsu::testing::zeros;
    const auto manifest = chunked_manifest(dir.path(), "s-1", {{1, 20}});
    tamsu::testing::write_wav(dir / "chunks/0001/mic.wav", joined({zeros(5), tone(1), zeros(14)}));
    tamsu::testing::write_wav(dir / "chunks/0001/system.wav",
                              joined({zeros(15), tone(2), zeros(3)}));
    records::SessionTranscript promoted;
    promoted.provider = promoted.model = "live";
    // Starts as provisional, so that a test can see the patch clear the flag.
    promoted.provisional = true;
    // The index must be the manifest's chunk index, 1, because patches find their chunk by it.
    promoted.chunks.push_back({1,
                               {{TranscriptTrack::Mic, "chunks/0001/mic.wav", std::move(existing)},
                                {TranscriptTrack::System, "chunks/0001/system.wav", {}}}});
    write_transcript_file(dir / "transcript.json", promoted);
    // Bears the scratch prefix, as a file left by an earlier patch would, and has to be gone after
    // the next one.
    write_bytes(dir / ".gap-patch.tmp", "left over");
    chunks = chunk_audio_refs(manifest);
  }
};

// The whole 20 s are given as one gap, yet only 11 s in two calls may reach the engine.
TEST_F(GapPatchFixture, DecodesOnlyAroundSpeech) {
  make_session({});
  FakeBatchEngine engine(1);
  auto recovered = gap_patch_transcript(dir.path(), engine, {{0, 20000}}, chunks);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 2u);
  // System 13-19 s first (the longer job), then microphone 3-8 s.
  EXPECT_EQ(engine.call_seconds(), (std::vector<double>{6.0, 5.0}));
  // The second call is the microphone's, as the longer system job goes first.
  const auto mic_call = engine.calls()[1];
  EXPECT_EQ(mic_call[0], 0.0F);
  // The call starts at 3 s, so the tone of second 5 begins 2 s into it. The check looks 100
  // samples further on, because a tone may start at zero.
  EXPECT_NE(mic_call[2 * 16000 + 100], 0.0F);  // second 5 of the file
  const auto patched = read_transcript_file(dir / "transcript.json");
  EXPECT_FALSE(patched.provisional);
  const auto& mic = patched.chunks[0].tracks[0].segments;
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].start_ms, 3000u);
  EXPECT_EQ(mic[0].end_ms, 8000u);
  // The tone starts at 15000, and the stretch is widened by 2000 to the front.
  EXPECT_EQ(patched.chunks[0].tracks[1].segments.at(0).start_ms, 13000u);
  EXPECT_FALSE(fs::exists(dir / ".gap-patch.tmp"));
}

// An echo-cancelled file the manifest names but the disk no longer holds
// leaves the microphone's own recording to decode, as the full pass does.
TEST_F(GapPatchFixture, AMissingEchoCancelledFileFallsBackToTheMicrophone) {
  make_session({});
  auto handle = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(handle);
  // Only the manifest changes: no such file is written, so the name points at nothing on disk.
  ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& manifest) {
    manifest.chunks[0].mic_aec_wav_relative = "chunks/0001/mic_aec.wav";
  }));
  const auto loaded = recording::load_session_manifest(dir.path());
  ASSERT_TRUE(loaded);
  chunks = chunk_audio_refs(loaded->manifest);
  // Makes sure the fallback is really what runs: a chunk marked raw would use the plain recording
  // without it.
  ASSERT_FALSE(chunks[0].mic_is_raw);
  ASSERT_FALSE(fs::exists(dir / "chunks/0001/mic_aec.wav"));

  FakeBatchEngine engine(1);
  auto recovered = gap_patch_transcript(dir.path(), engine, {{0, 20000}}, chunks);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 2u);
  // The same two lengths as with the raw file named directly, so the microphone was heard and not
  // passed over as unreadable.
  EXPECT_EQ(engine.call_seconds(), (std::vector<double>{6.0, 5.0}));
  const auto patched = read_transcript_file(dir / "transcript.json");
  const auto& mic = patched.chunks[0].tracks[0].segments;
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].start_ms, 3000u);
  EXPECT_EQ(mic[0].end_ms, 8000u);
}

TEST_F(GapPatchFixture, OneFailedJobDoesNotLoseTheOther) {
  make_session({});
  FakeBatchEngine engine(
      2,
      [](std::span<const float> samples)
          -> std::expected<std::vector<records::Segment>, providers_local::EngineError> {
        // Six seconds is the system's job (13-19 s); the microphone's has five and succeeds.
        if (samples.size() == 6 * 16000)
          return std::unexpected(providers_local::EngineError{{}, "boom"});
        return FakeBatchEngine::heard(samples.size());
      });
  auto recovered = gap_patch_transcript(dir.path(), engine, {{0, 20000}}, chunks);
  ASSERT_TRUE(recovered) << recovered.error();
  // One failure among two jobs is not an error of the patch: the other result is counted and
  // stored.
  EXPECT_EQ(*recovered, 1u);
  const auto patched = read_transcript_file(dir / "transcript.json");
  EXPECT_EQ(patched.chunks[0].tracks[0].segments.size(), 1u);
  EXPECT_TRUE(patched.chunks[0].tracks[1].segments.empty());

  // Now every call fails, and that must be returned as an error instead of a patch that found
  // nothing.
  FakeBatchEngine broken(
      1,
      [](std::span<const float>)
          -> std::expected<std::vector<records::Segment>, providers_local::EngineError> {
        return std::unexpected(providers_local::EngineError{{}, "boom"});
      });
  auto failed = gap_patch_transcript(dir.path(), broken, {{0, 20000}}, chunks);
  ASSERT_FALSE(failed);
  // Of this text, run_decode_job adds only "gap-patch decode: "; the rest is how the engine error
  // displays itself.
  EXPECT_EQ(failed.error(), "gap-patch decode: recording: boom");
}

TEST_F(GapPatchFixture, RecoveredWordsNeverOverlapWhatIsThere) {
  // The microphone's job covers 3000-8000, so this line lies in the middle of what is decoded
  // again.
  make_session({seg(6000, 7000, "already said")});
  FakeBatchEngine engine(
      1,
      [](std::span<const float>)
          -> std::expected<std::vector<records::Segment>, providers_local::EngineError> {
        // Lands on 3000-5000, wholly before the existing line, and is kept as it is.
        records::Segment first = seg(0, 2000, "first part");
        first.words = {{"first", 0, 1000}, {"part", 1000, 2000}};
        records::Segment second = seg(2500, 4000, "again said");  // 5500-7000 in the chunk
        records::Segment late = seg(4000, 9000, "runs long");     // clipped to the slice
        // Moved by 3000 and cut at 8000, "runs" becomes 7000-8000 and "long" shrinks to 8000-8000.
        // The segment then starts exactly where the existing line ends, which is no overlap, so it
        // stays.
        late.words = {{"runs", 4000, 6000}, {"long", 6000, 9000}};
        // The last segment is white space only and must not show up as a line.
        return std::vector<records::Segment>{first, second, late, seg(0, 10, "  ")};
      });
  auto recovered = gap_patch_transcript(dir.path(), engine, {{0, 20000}}, chunks);
  ASSERT_TRUE(recovered);
  const auto patched = read_transcript_file(dir / "transcript.json");
  const auto& mic = patched.chunks[0].tracks[0].segments;
  std::vector<std::string> texts;
  for (const auto& segment : mic) texts.push_back(segment.text);
  // "again said" falls on 5500-7000, across the existing line, and is left out; the order shows
  // that the track was sorted after the merge.
  EXPECT_EQ(texts, (std::vector<std::string>{"first part", "already said", "runs long"}));
  for (const auto& segment : mic) {
    // The line that was there before lies in the guarded range itself, so only recovered segments
    // are checked.
    if (segment.text == "already said") continue;
    for (const auto& word : segment.words) {
      EXPECT_GE(word.start_ms, 3000u);
      EXPECT_LE(word.end_ms, 8000u);
      // Each recovered word must end by 6000 or start at 7000 or later; the two checks above hold
      // it inside the decoded stretch.
      EXPECT_TRUE(word.end_ms <= 6000 || word.start_ms >= 7000) << word.text;
    }
  }
}

}  // namespace
}  // namespace tamsu::sessions
