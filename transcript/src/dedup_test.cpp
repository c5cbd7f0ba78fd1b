/*
 * Checks the removal of speech that a transcript holds twice, either on the microphone and system
 * tracks at once or at the join between two segments of one track. Square waves written to a
 * temporary session directory give each track a known level, and a hand-built transcript points at
 * those files by relative path. dedup_transcript takes both and returns a new transcript with
 * counts of what it dropped, kept and tightened, so the audio must be on disk before it runs. The
 * word trimming and speech bound helpers are also called directly, without files.
 */
#include "tamsu/transcript/dedup.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::transcript {
namespace {

using records::Segment;
using records::TranscriptTrack;

constexpr std::uint32_t kRate = 16000;

// Takes 32767 as 0 dBFS, so -20 gives 3276.7, rounded to 3277. The level must not go above 0, or
// the result no longer fits in 16 bits.
std::int16_t amplitude(float dbfs) {
  return static_cast<std::int16_t>(std::lround(32767.0 * std::pow(10.0, dbfs / 20.0)));
}

// Silence with a square wave (RMS = its amplitude) at `dbfs` over [from, to) ms.
audio::WavSamples burst(std::uint32_t total_ms, std::uint32_t from, std::uint32_t to, float dbfs) {
  // The product is formed in 32 bits, so times must stay under about 268 s at this rate; 20000 ms
  // gives 320000000 / 1000 = 320000 samples.
  audio::WavSamples audio{std::vector<std::int16_t>(total_ms * kRate / 1000, 0), kRate};
  const std::int16_t a = amplitude(dbfs);
  // Writes by index without a bounds check, so the end time must not exceed total_ms. The sign
  // flips after 8 samples, which makes a 1 kHz wave at 16 kHz.
  for (std::size_t i = from * kRate / 1000; i < to * kRate / 1000; ++i)
    audio.samples[i] = (i / 8) % 2 == 0 ? a : static_cast<std::int16_t>(-a);
  return audio;
}

void write_track(const std::filesystem::path& path, const audio::WavSamples& audio) {
  std::filesystem::create_directories(path.parent_path());
  // A failed ASSERT returns from this helper only, so the calling test carries on. The macro also
  // requires the helper to return void.
  ASSERT_TRUE(sealfile::write_session_file_atomic({path, audio.samples, audio.sample_rate}));
}

// Leaves the word list empty, so the segment has text and bounds but no word times; tests that
// need those fill them in afterwards.
Segment segment(std::uint32_t start, std::uint32_t end, std::string text) {
  return Segment{start, end, std::move(text), {}, {}, {}, {}};
}

// Puts the microphone track at index 0 and the system track at index 1, the positions the tests
// read back. The relative paths must match those given to write_track, or the audio is not found.
records::SessionTranscript paired(std::vector<Segment> mic, std::vector<Segment> system) {
  records::SessionTranscript transcript;
  transcript.session_id = "s";
  transcript.provider = "whisper_local";
  transcript.transcribed_at_unix_seconds = 1700000000;
  records::ChunkTranscript chunk;
  chunk.chunk_index = 1;
  chunk.tracks.push_back({TranscriptTrack::Mic, "chunks/0001/mic.wav", std::move(mic)});
  chunk.tracks.push_back({TranscriptTrack::System, "chunks/0001/system.wav", std::move(system)});
  transcript.chunks.push_back(std::move(chunk));
  return transcript;
}

// Both tracks carry one sentence, starting 200 ms apart and differing only in a capital and the
// full stop, so the levels alone decide which copy goes.
TEST(Dedup, TheQuietCopyOfAPairGoes) {
  struct Case {
    float mic_dbfs;
    float system_dbfs;
    bool mic_kept;
    bool system_kept;
  };
  const Case cases[] = {
      {-42, -20, false, true},  // the microphone heard the loudspeaker
      {-20, -42, true, false},  // the system track carries the local voice back
      {-20, -20, true, true},   // both loud: both stay
      {-40, -45, true, false},  // both quiet: the louder copy stays
      {-45, -40, false, true}, {-45, -45, false, true},  // equally quiet: the system copy stays
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    write_track(dir.path() / "chunks/0001/mic.wav", burst(20000, 10000, 12000, c.mic_dbfs));
    write_track(dir.path() / "chunks/0001/system.wav", burst(20000, 10200, 12100, c.system_dbfs));
    const auto input = paired({segment(10000, 12000, "so we should ship it on friday")},
                              {segment(10200, 12100, "So we should ship it on Friday.")});
    const DedupOutcome out = dedup_transcript(input, dir.path(), DedupSettings{});
    const auto& tracks = out.transcript.chunks.at(0).tracks;
    // A track that loses its only segment stays in the chunk, so indexes 0 and 1 remain valid in
    // each case.
    EXPECT_EQ(tracks[0].segments.size(), c.mic_kept ? 1u : 0u)
        << c.mic_dbfs << " " << c.system_dbfs;
    EXPECT_EQ(tracks[1].segments.size(), c.system_kept ? 1u : 0u)
        << c.mic_dbfs << " " << c.system_dbfs;
    EXPECT_EQ(out.segments_dropped + out.segments_kept, 2u);
    EXPECT_EQ(out.transcript.transcribed_at_unix_seconds, 1700000000);
  }
}

// With levels of -42 and -20 the microphone copy would go if the two were paired. Here the starts
// are 3600 ms apart and the sounds do not overlap, so both copies stay.
TEST(Dedup, PairsOnlyWithinTheWindowAndTightensTimes) {
  testing::TempDir dir;
  write_track(dir.path() / "chunks/0001/mic.wav", burst(20000, 10000, 12000, -42));
  write_track(dir.path() / "chunks/0001/system.wav", burst(20000, 12600, 14000, -20));
  const auto input = paired({segment(9000, 12000, "so we should ship it on friday")},
                            {segment(12600, 14000, "so we should ship it on friday")});
  const DedupOutcome out = dedup_transcript(input, dir.path(), DedupSettings{});
  const auto& mic = out.transcript.chunks.at(0).tracks[0].segments;
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(out.transcript.chunks[0].tracks[1].segments.size(), 1u);
  // Moved onto the sound: 10000 − 120 .. last loud window 11900 + 220.
  EXPECT_EQ(mic[0].start_ms, 9880u);
  // 11900 + 220 is 12120, past the segment's own end, so the end stays at 12000: tightening
  // shrinks a segment but does not extend it.
  EXPECT_EQ(mic[0].end_ms, 12000u);
  // The system segment already begins and ends with its sound, and the padding cannot widen it, so
  // only the microphone segment counts as changed.
  EXPECT_EQ(out.bounds_tightened, 1u);
}

// Chunk 1 has both tracks but no files, and chunk 2 has a microphone track alone. Both come back
// unchanged, even the lone "yes" that the default settings drop from a chunk that can be compared.
TEST(Dedup, ChunksThatCannotBeComparedPassThrough) {
  testing::TempDir dir;  // no audio at all
  auto input =
      paired({segment(0, 1000, "hello there friend")}, {segment(0, 1000, "hello there friend")});
  records::ChunkTranscript mic_only;
  mic_only.chunk_index = 2;
  mic_only.tracks.push_back(
      {TranscriptTrack::Mic, "chunks/0002/mic.wav", {segment(0, 500, "yes")}});
  input.chunks.push_back(mic_only);
  const DedupOutcome out = dedup_transcript(input, dir.path(), DedupSettings{});
  EXPECT_EQ(out.transcript.chunks, input.chunks);
  EXPECT_EQ(out.segments_kept, 3u);
  EXPECT_EQ(out.segments_dropped, 0u);
}

// Pairing would remove at most one copy of "yes", and with both tracks at -20 it would remove
// neither. Both copies going, along with the segment that holds only dots, shows that the earlier
// step took them.
TEST(Dedup, BackchannelsGoBeforePairing) {
  testing::TempDir dir;
  write_track(dir.path() / "chunks/0001/mic.wav", burst(5000, 1000, 1500, -20));
  write_track(dir.path() / "chunks/0001/system.wav", burst(5000, 1000, 1500, -20));
  const auto input = paired({segment(1000, 1500, "yes"), segment(2000, 2500, "...")},
                            {segment(1000, 1500, "Yes.")});
  DedupOutcome out = dedup_transcript(input, dir.path(), DedupSettings{});
  EXPECT_TRUE(out.transcript.chunks[0].tracks[0].segments.empty());
  EXPECT_TRUE(out.transcript.chunks[0].tracks[1].segments.empty());
  EXPECT_EQ(out.segments_dropped, 3u);
  // With that step off, the two loud copies both survive pairing and the dots stay as well, so the
  // result has two microphone segments and one system segment.
  DedupSettings keep{};
  keep.drop_backchannels = false;
  out = dedup_transcript(input, dir.path(), keep);
  EXPECT_EQ(out.transcript.chunks[0].tracks[0].segments.size(), 2u);
  EXPECT_EQ(out.transcript.chunks[0].tracks[1].segments.size(), 1u);
}

// The first segment ends in "look at the numbers". A repeat of three or more words is cut from the
// start of the next segment, together with a stray word before it, as "and" in the second case
// shows.
TEST(Dedup, RepeatedWordsAtAJoin) {
  struct Case {
    const char* next;
    std::uint32_t next_start;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"look at the numbers again tomorrow", 3200, {"again tomorrow"}},
      {"and look at the numbers again", 3200, {"again"}},
      {"at the numbers", 3200, {}},                                        // all repeat: dropped
      {"the numbers again", 3200, {"the numbers again"}},                  // two words never count
      {"look at the numbers again", 3500, {"look at the numbers again"}},  // past the window
  };
  for (const Case& c : cases) {
    std::uint64_t dropped = 0;
    // A start of 3200 leaves a gap of 200 ms, inside the window of 500. A start of 3500 leaves
    // exactly 500, which already counts as outside.
    const auto out = trim_repeated_words(
        {segment(0, 3000, "we need to look at the numbers"), segment(c.next_start, 6000, c.next)},
        500, dropped);
    std::vector<std::string> texts;
    // Skips the first segment, so an empty list means that the second one was dropped whole.
    for (std::size_t i = 1; i < out.size(); ++i) texts.push_back(out[i].text);
    EXPECT_EQ(texts, c.out) << c.next;
    // The counter covers segments that vanish, not those that are merely shortened.
    EXPECT_EQ(dropped, c.out.empty() ? 1u : 0u) << c.next;
  }
  // With words that match the text the cut starts at the first kept word.
  Segment timed = segment(3200, 6000, "look at the numbers again tomorrow");
  const char* words[] = {"look", "at", "the", "numbers", "again", "tomorrow"};
  for (std::uint32_t i = 0; i < 6; ++i)
    timed.words.push_back({words[i], 3200 + i * 400, 3500 + i * 400});
  std::uint64_t dropped = 0;
  const auto out = trim_repeated_words({segment(0, 3000, "we need to look at the numbers"), timed},
                                       500, dropped);
  // "again" is word 4, so it starts at 3200 + 4 × 400 = 4800, and the segment start moves there
  // with it.
  EXPECT_EQ(out[1].start_ms, 4800u);
  ASSERT_EQ(out[1].words.size(), 2u);
  EXPECT_EQ(out[1].words[0].text, "again");
}

// Segments with a timed word per word: whisper-tiny's words and times for
// a man's voice saying "...I said no, no, no. No, no, no, we keep the
// date.", cut after the third "no". Words said again after the previous
// segment has ended are speech, not a join heard twice; a repeat whose
// words share the previous segment's audio is still cut.
Segment timed_segment(std::vector<records::Word> words) {
  // The bounds come from the first and last word, so the list must not be empty.
  Segment s = segment(words.front().start_ms, words.back().end_ms, "");
  for (const records::Word& word : words) s.text += (s.text.empty() ? "" : " ") + word.text;
  // The move has to follow the loop, which still reads the words to build the text.
  s.words = std::move(words);
  return s;
}

// The first segment ends at 9630 and the repeat starts at 9670, well inside the 500 ms window, so
// the gap alone would not save it. Word times decide: words from 9670 on are new speech, while
// words at 7500 to 9630 cover the same audio again and are cut. Without word times the repeat is
// cut too.
TEST(Dedup, RepeatedWordsSaidAgainAreKept) {
  const Segment said = timed_segment({{"I", 6560, 6750},
                                      {"said", 6750, 7230},
                                      {"no,", 7500, 8240},
                                      {"no,", 8240, 8950},
                                      {"no.", 9010, 9630}});
  struct Case {
    const char* name;
    Segment next;
    std::string out;
  };
  const Case cases[] = {
      {"said again",
       timed_segment({{"No,", 9670, 10040},
                      {"no,", 10040, 10360},
                      {"no,", 10360, 10660},
                      {"we", 10960, 11110},
                      {"keep", 11110, 11420},
                      {"the", 11420, 11630},
                      {"date.", 11680, 12060}}),
       "No, no, no, we keep the date."},
      {"said again after a word of its own",
       timed_segment({{"And", 9670, 9800},
                      {"no,", 9800, 10040},
                      {"no,", 10040, 10360},
                      {"no,", 10360, 10660},
                      {"we", 10960, 11110}}),
       "And no, no, no, we"},
      {"heard twice at the join",
       timed_segment({{"no,", 7500, 8240},
                      {"no,", 8240, 8950},
                      {"no.", 9010, 9630},
                      {"we", 10960, 11110},
                      {"keep", 11110, 11420}}),
       "we keep"},
      {"untimed", segment(9670, 12060, "No, no, no, we keep the date."), "we keep the date."},
  };
  for (const Case& c : cases) {
    std::uint64_t dropped = 0;
    const auto out = trim_repeated_words({said, c.next}, 500, dropped);
    ASSERT_EQ(out.size(), 2u) << c.name;
    EXPECT_EQ(out[1].text, c.out) << c.name;
  }
}

TEST(Dedup, SpeechBoundsAndLevels) {
  const audio::WavSamples audio = burst(4000, 1300, 2200, -30);
  // The sound runs from 1300 to 2200 and gets 120 ms of padding on both sides, which gives 1180
  // and 2320.
  EXPECT_EQ(speech_bounds(audio, 0, 4000), (std::pair<std::uint32_t, std::uint32_t>{1180, 2320}));
  // The same padding would reach 1180, but the result is held within the range asked for.
  EXPECT_EQ(speech_bounds(audio, 1250, 1900),
            (std::pair<std::uint32_t, std::uint32_t>{1250, 1900}));
  // 2300 lies within the padding of the burst, yet only sound inside the range counts, and there
  // is none.
  EXPECT_EQ(speech_bounds(audio, 2300, 4000), std::nullopt);  // digital silence
  EXPECT_EQ(speech_bounds(audio, 4000, 5000), std::nullopt);  // beyond the audio
  EXPECT_NEAR(segment_level_dbfs(audio, 1300, 2200), -30.0F, 0.01F);
  EXPECT_EQ(segment_level_dbfs(audio, 5000, 6000), -120.0F);
  // An empty range reads as the silence level even though 2000 ms lies inside the burst.
  EXPECT_EQ(segment_level_dbfs(audio, 2000, 2000), -120.0F);

  // The words span the whole segment, so tightening must clip the first word's start and the last
  // word's end along with the segment bounds.
  Segment s = segment(0, 4000, "a b");
  s.words = {{"a", 0, 1500}, {"b", 1600, 4000}};
  std::uint64_t changed = 0;
  // The second segment lies beyond the 4000 ms of audio; it has no bounds to move to, so it keeps
  // its times and is not counted.
  const auto tightened = tighten_segment_bounds({s, segment(5000, 6000, "late")}, audio, changed);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(tightened[0].start_ms, 1180u);
  EXPECT_EQ(tightened[0].end_ms, 2320u);
  EXPECT_EQ(tightened[0].words[0].start_ms, 1180u);
  EXPECT_EQ(tightened[0].words[1].end_ms, 2320u);
  EXPECT_EQ(tightened[1].start_ms, 5000u);
}

}  // namespace
}  // namespace tamsu::transcript
