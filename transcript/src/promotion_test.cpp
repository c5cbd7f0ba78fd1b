#include "tamsu/transcript/promotion.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "live_lines_fixture.hpp"
#include "tamsu/records/transcript_json.hpp"

namespace tamsu::transcript {
namespace {

using records::Track;
using records::TranscriptTrack;

LiveLine at(Track track, std::uint32_t start, std::string text, std::uint32_t length = 1000) {
  return LiveLine{std::move(text), {}, start, start + length, track};
}

std::vector<std::string> texts(const std::vector<LiveLine>& lines) {
  std::vector<std::string> out;
  for (const LiveLine& line : lines) out.push_back(line.text);
  return out;
}

EchoDirection answering(std::optional<bool> answer) {
  return [answer](const LiveLine&, const LiveLine&) { return answer; };
}

TEST(TranscriptGaps, OnlyStretchesLongerThanTheMinimum) {
  using Gaps = std::vector<TranscriptGap>;
  struct Case {
    const char* name;
    Gaps spans;
    std::uint32_t total;
    Gaps gaps;
  };
  const Case cases[] = {
      {"no spans", {}, 25000, {{0, 25000}}},
      {"no spans, exactly the minimum", {}, 10000, {}},
      {"exactly 10000 ms between", {{0, 5000}, {15000, 20000}}, 20000, {}},
      {"10001 ms between", {{0, 5000}, {15001, 20000}}, 20000, {{5000, 15001}}},
      {"nested spans merge", {{0, 30000}, {5000, 10000}, {40001, 50000}}, 50000, {{30000, 40001}}},
      {"out of order, empty span ignored",
       {{40001, 50000}, {20000, 20000}, {0, 30000}},
       50000,
       {{30000, 40001}}},
      {"the tail counts", {{0, 20000}}, 60000, {{20000, 60000}}},
      {"no session", {{0, 20000}}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_transcript_gaps(c.spans, c.total, 10000), c.gaps) << c.name;
  }
}

TEST(PromoteQuality, ShareOfMicLinesTheSystemCovers) {
  EXPECT_EQ(measure_promote_quality({}), 0.0F);
  EXPECT_EQ(measure_promote_quality(
                {at(Track::Mic, 0, "three words only"), at(Track::System, 0, "three words only")}),
            0.0F);
  const std::vector<LiveLine> lines = {
      at(Track::Mic, 30000, "we should ship the build"),
      at(Track::Mic, 60000, "nothing like it on the other side"),
      at(Track::System, 10000, "we should"),       // 20000 before: still in the window
      at(Track::System, 50000, "ship the build"),  // 20000 after
  };
  EXPECT_FLOAT_EQ(measure_promote_quality(lines), 0.5F);
}

// A short meeting as the live engines wrote it on a busy machine: the far
// end's lines on the system track, the user's two sentences on the
// microphone (which heard nothing of the speakers), cut into lines where
// the slow decodes committed them. Every word the microphone shares with
// the far end is a short one or a prefix ("plan" of "planning"), and the
// whole meeting lies within one window.
TEST(PromoteQuality, TheUsersOwnWordsAmongTheFarEndsAreNoBleed) {
  const std::vector<LiveLine> far_end = {
      at(Track::System, 720, "Good morning,", 870),
      at(Track::System, 1840, "thanks for joining the planning call today.", 2180),
      at(Track::System, 9980, "The new office opens in June and the move is", 2330),
      at(Track::System, 15240, "aboaked. Please send the contract to the lawyer before Friday.",
         3190),
  };
  const auto with = [&](std::vector<LiveLine> mic) {
    std::vector<LiveLine> lines = far_end;
    lines.insert(lines.end(), mic.begin(), mic.end());
    return lines;
  };
  // Split where the decodes committed: the second line is four fifths
  // short words the far end says too, one by one.
  EXPECT_EQ(measure_promote_quality(with({
                at(Track::Mic, 4840, "We will remove the budget", 1600),
                at(Track::Mic, 6450, "and the hiring plan for", 1700),
                at(Track::Mic, 8150, "next quarter. I will ask the team", 5900),
                at(Track::Mic, 14330, "about the trading schedules.", 1460),
            })),
            0.0F);
  struct Case {
    const char* mic;
    bool bled;
  };
  const Case cases[] = {
      {"the budget and the", false},
      {"the hiring plan for", false},
      {"and the hiring plan for", false},
      // The far end's words heard on the microphone, one of them misread.
      {"the new office opens in june and the movers", true},
      {"please send the contract to a lawyer", true},
      // Across two of the far end's lines.
      {"is aboaked please send the contract", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measure_promote_quality(with({at(Track::Mic, 12000, c.mic, 2000)})),
              c.bled ? 1.0F : 0.0F)
        << c.mic;
  }
}

TEST(CrossTrackDuplicates, WhichCopyGoes) {
  struct Case {
    const char* name;
    std::vector<LiveLine> lines;
    std::optional<bool> echo;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a short reply stays while the direction is unknown",
       {at(Track::System, 8500, "thank you so much"), at(Track::Mic, 10000, "thank you")},
       std::nullopt,
       {"thank you so much", "thank you"}},
      {"a short reply that is the far end's echo goes",
       {at(Track::System, 8500, "thank you so much"), at(Track::Mic, 10000, "thank you")},
       false,
       {"thank you so much"}},
      {"a short system line mostly not in the mic line: the mic copy goes",
       {at(Track::System, 8500, "thank you so much"), at(Track::Mic, 10000, "thank you")},
       true,
       {"thank you so much"}},
      {"the system echo of the local talker goes",
       {at(Track::Mic, 1000, "we should ship it on friday"),
        at(Track::System, 1500, "We should ship it on Friday.")},
       true,
       {"we should ship it on friday"}},
      {"an acoustic echo on the mic goes",
       {at(Track::Mic, 1000, "we should ship it on friday"),
        at(Track::System, 1500, "We should ship it on Friday.")},
       std::nullopt,
       {"We should ship it on Friday."}},
      {"a late system copy goes only when it is the echo",
       {at(Track::Mic, 1000, "let us meet on monday"),
        at(Track::System, 3500, "let us meet on monday")},
       std::nullopt,
       {"let us meet on monday", "let us meet on monday"}},
      {"a late system copy that is the echo",
       {at(Track::Mic, 1000, "let us meet on monday"),
        at(Track::System, 3500, "let us meet on monday")},
       true,
       {"let us meet on monday"}},
      {"a mic line of punctuation only stays",
       {at(Track::Mic, 1000, "..."), at(Track::System, 1000, "...")},
       std::nullopt,
       {"...", "..."}},
      {"the pooled eight-word case",
       {at(Track::System, 9000, "we have to ship"),
        at(Track::System, 10500, "the build before friday"),
        at(Track::Mic, 10000, "we have to ship the build before friday")},
       std::nullopt,
       {"we have to ship", "the build before friday"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(remove_cross_track_duplicates(c.lines, answering(c.echo))), c.kept) << c.name;
  }
}

LiveLine said(Track track, std::vector<records::Word> words) {
  std::string text;
  for (const records::Word& word : words) text += (text.empty() ? "" : " ") + word.text;
  return LiveLine{std::move(text), words, words.front().start_ms, words.back().end_ms, track};
}

// The far end's words said again on the microphone: its echo goes, whatever
// the direction can tell, while the user saying them again once the far end
// has finished stays, with the far end's echo on the microphone or without.
// The user's reply comes 0.3 s or 1.5 s after the far end's line; an echo
// comes as late as an echo path and the live word timing make it.
TEST(CrossTrackDuplicates, WordsSaidAgainAfterTheFarEndAreNoEcho) {
  const LiveLine thanks =
      said(Track::System,
           {{"Thank", 8000, 8240}, {"you", 8240, 8420}, {"so", 8420, 8600}, {"much.", 8600, 9100}});
  const LiveLine sentence = said(Track::System, {{"I", 20000, 20120},
                                                 {"think", 20120, 20400},
                                                 {"we", 20400, 20520},
                                                 {"should", 20520, 20760},
                                                 {"wait", 20760, 21040},
                                                 {"for", 21040, 21180},
                                                 {"the", 21180, 21280},
                                                 {"budget", 21280, 21640},
                                                 {"review.", 21640, 22200}});
  const auto again = [](std::uint32_t start, const LiveLine& line) {
    LiveLine copy = line;
    copy.track = Track::Mic;
    for (records::Word& word : copy.words) {
      word.start_ms = word.start_ms - line.start_ms + start;
      word.end_ms = word.end_ms - line.start_ms + start;
    }
    copy.start_ms = start;
    copy.end_ms = line.end_ms - line.start_ms + start;
    return copy;
  };
  struct Case {
    const char* name;
    LiveLine system;
    LiveLine mic;
    std::optional<bool> echo;
    bool mic_kept;
  };
  const Case cases[] = {
      {"thanks in return over the far end's echo", thanks, again(9400, thanks), false, true},
      {"thanks a second later over the far end's echo", thanks, again(10600, thanks), false, true},
      {"the sentence again, no echo path", sentence, again(22500, sentence), std::nullopt, true},
      {"the sentence again over the far end's echo", sentence, again(23700, sentence), false, true},
      {"the far end's thanks echoed", thanks, again(8100, thanks), false, false},
      {"the far end's sentence echoed, timed late", sentence, again(20900, sentence), false, false},
      {"the echo of the sentence's end", sentence,
       said(Track::Mic, {{"budget", 21500, 21800}, {"review", 21800, 22300}}), false, false},
      {"the sentence echoed, the direction unknown", sentence, again(20300, sentence), std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    const auto kept = remove_cross_track_duplicates({c.system, c.mic}, answering(c.echo));
    const bool mic_kept = std::any_of(
        kept.begin(), kept.end(), [](const LiveLine& line) { return line.track == Track::Mic; });
    EXPECT_EQ(mic_kept, c.mic_kept) << c.name;
    EXPECT_EQ(kept.front().track, Track::System) << c.name;
  }
}

TEST(CrossTrackDuplicates, PooledDuplicates) {
  // Coverage of either line alone is 0.5 and shared pairs 3 of 7, so only
  // the pooled check pairs them, with the nearer system line.
  const std::vector<LiveLine> lines = {
      at(Track::System, 9000, "we have to ship"),
      at(Track::System, 10500, "the build before friday"),
      at(Track::Mic, 10000, "we have to ship the build before friday"),
      at(Track::Mic, 20000, "thank you"),
      at(Track::System, 19000, "thank you"),
  };
  const auto keys = build_compare_keys(lines);
  const std::vector<const CompareKey*> system = {&keys[0], &keys[1], &keys[4]};
  EXPECT_EQ(find_pooled_duplicate(keys[2], lines, system), std::optional<std::size_t>(1));
  // Too short to be pooled, and one system line never makes a pool.
  EXPECT_EQ(find_pooled_duplicate(keys[3], lines, system), std::nullopt);
  EXPECT_FLOAT_EQ(measure_pooled_dup_rate(lines), 1.0F);
  EXPECT_EQ(measure_pooled_dup_rate({lines[0], lines[2]}), 0.0F);
}

TEST(TranscriptFromLive, LinesBecomeChunkSegments) {
  LiveLine long_words = at(Track::Mic, 300500, "over the end", 1000);
  long_words.words = {{"over", 300500, 300900}, {"the", 300900, 301200}, {"end", 301200, 302000}};
  const std::vector<LiveLine> lines = {
      at(Track::Mic, 500, "before the first chunk"),
      at(Track::Mic, 1000, "at the first chunk's start"),
      at(Track::System, 200000, "the far end talks"),
      long_words,
  };
  const std::vector<LiveChunk> chunks = {
      {1, 1000, "chunks/0001/mic.wav", "chunks/0001/system.wav", TranscriptTrack::MicAec},
      {2, 300000, "chunks/0002/mic.wav", "chunks/0002/system.wav", TranscriptTrack::Mic},
      {3, 900000, "chunks/0003/mic.wav", "chunks/0003/system.wav", TranscriptTrack::Mic},
  };
  const auto transcript =
      build_transcript_from_live(lines, chunks, "s-1", "live", 42, answering({}));
  EXPECT_EQ(transcript.provider, "live");
  EXPECT_EQ(transcript.model, "live");
  EXPECT_EQ(transcript.transcribed_at_unix_seconds, 42);
  EXPECT_FALSE(transcript.provisional);
  ASSERT_EQ(transcript.chunks.size(), 3u);
  const auto& first = transcript.chunks[0];
  EXPECT_EQ(first.tracks[0].track, TranscriptTrack::MicAec);
  ASSERT_EQ(first.tracks[0].segments.size(), 1u);
  EXPECT_EQ(first.tracks[0].segments[0].start_ms, 0u);
  ASSERT_EQ(first.tracks[1].segments.size(), 1u);
  EXPECT_EQ(first.tracks[1].segments[0].start_ms, 199000u);
  const auto& second = transcript.chunks[1].tracks[0].segments.at(0);
  EXPECT_EQ(second.start_ms, 500u);
  EXPECT_EQ(second.end_ms, 1500u);
  EXPECT_EQ(second.words.back().start_ms, 1200u);
  EXPECT_EQ(second.words.back().end_ms, 1500u);  // clamped to the segment
  EXPECT_EQ(transcript.chunks[2].tracks.size(), 2u);
  EXPECT_TRUE(transcript.chunks[2].tracks[0].segments.empty());

  const auto phone = build_promoted_transcript(lines, chunks, "s-1", "live", 42);
  for (const auto& chunk : phone.chunks) {
    ASSERT_EQ(chunk.tracks.size(), 1u);
    EXPECT_NE(chunk.tracks[0].track, TranscriptTrack::System);
  }
  EXPECT_EQ(phone.chunks[0].tracks[0].segments.size(), 1u);
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ULL) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

// Two generated hours of both tracks, with copies at the windows' edges,
// lines starting together and lines out of order: the passes' answers as
// the straightforward scans over every line gave them (a microphone line
// said again over a second after its system match has ended stays).
TEST(PromotionPasses, GeneratedSessionAnswersAsBefore) {
  constexpr std::uint32_t kSessionMs = 2 * 3'600'000;
  const std::vector<LiveLine> lines = fixture::live_lines(kSessionMs, 11);
  ASSERT_EQ(lines.size(), 3785u);
  // 352 of its 1,344 microphone lines of four words or more are copies of
  // system lines; counted by the window's words one by one, in any order,
  // 714 read as copies.
  EXPECT_FLOAT_EQ(measure_promote_quality(lines), 352.0F / 1344.0F);
  EXPECT_FLOAT_EQ(measure_pooled_dup_rate(lines), 0.19047619F);

  std::uint64_t kept = fnv1a("");
  const auto without = remove_cross_track_duplicates(lines, fixture::echo_answer);
  for (const LiveLine& line : without) {
    kept = fnv1a(
        line.text + "@" + std::to_string(line.start_ms) + (line.track == Track::Mic ? "m" : "s"),
        kept);
  }
  EXPECT_EQ(without.size(), 3436u);
  EXPECT_EQ(kept, 2368325055971668150u);

  auto chunks = fixture::live_chunks(kSessionMs, 900'000);
  // Two chunks starting together: the later one takes their lines.
  chunks.insert(chunks.begin() + 3, chunks[3]);
  chunks[3].chunk_index = 99;
  const auto transcript =
      build_transcript_from_live(lines, chunks, "s-1", "live", 42, fixture::echo_answer);
  const auto encoded = records::serialize_session_transcript(transcript);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(fnv1a(*encoded), 5543731232683672428u);
}

}  // namespace
}  // namespace tamsu::transcript
