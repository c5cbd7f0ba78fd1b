#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {
namespace {

using Words = std::vector<TimedWord>;

// A steady tone: every 20 ms frame is speech.
std::vector<float> tone_ms(std::int64_t ms, float amplitude = 0.1F) {
  std::vector<float> samples(static_cast<std::size_t>(ms * 16));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        amplitude *
        static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
  }
  return samples;
}

LiveWindow window_of(std::int64_t ms, std::int64_t cap_ms = 30000) {
  LiveWindow window(cap_ms);
  window.append(tone_ms(ms));
  return window;
}

std::vector<std::string> texts(const Words& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

TEST(LiveWindow, FirstDecodeCommitsNothingAndASecondIdenticalOneCommitsAll) {
  LiveWindow window = window_of(5000);
  const Words h = {{"a", 500, 900}, {"b", 1000, 1400}, {"c", 1500, 1900}};

  IngestResult first = window.ingest_hypothesis(h);
  EXPECT_TRUE(first.committed.empty());
  EXPECT_EQ(first.tentative, h);
  EXPECT_EQ(window.window_start_ms(), 0);
  EXPECT_EQ(window.committed_count(), 0U);

  IngestResult second = window.ingest_hypothesis(h);
  EXPECT_EQ(second.committed, h);
  EXPECT_TRUE(second.tentative.empty());
  // Every word agreed: the cut is the last word's end, without a margin,
  // and the carried tail needs an overlap of three words.
  EXPECT_EQ(window.window_start_ms(), 1900);
  EXPECT_EQ(window.len_ms(), 3100);
  EXPECT_EQ(window.carry_min_overlap(), 3U);
  EXPECT_EQ(window.carry_deadline_ms(), 2200);
  ASSERT_TRUE(window.carry());
  EXPECT_EQ(window.carry()->size(), 3U);
  EXPECT_TRUE(window.prev_hypothesis().empty());
  EXPECT_EQ(window.committed_count(), 0U);
}

TEST(LiveWindow, PartialAgreementTrimsBeforeTheNextWord) {
  struct Case {
    const char* name;
    Words previous;
    Words next;
    std::int64_t window_start;
  };
  const std::vector<Case> cases = {
      {"150 ms before the third word",
       {{"a", 500, 900},
        {"b", 1000, 1500},
        {"c", 1600, 1900},
        {"d", 2000, 2300},
        {"e", 2400, 2700}},
       {{"a", 500, 900},
        {"b", 1000, 1500},
        {"x", 1450, 1900},
        {"y", 2000, 2300},
        {"z", 2400, 2700}},
       1300},
      {"150 ms before the second word's end when that is earlier",
       {{"a", 500, 900},
        {"b", 1000, 1500},
        {"c", 1600, 1900},
        {"d", 2000, 2300},
        {"e", 2400, 2700}},
       {{"a", 500, 900},
        {"b", 1000, 1500},
        {"x", 1600, 1900},
        {"y", 2000, 2300},
        {"z", 2400, 2700}},
       1350},
      {"the previous decode's third word inside the second word",
       {{"a", 500, 900},
        {"b", 1000, 1150},
        {"c", 1200, 1900},
        {"d", 2000, 2300},
        {"e", 2400, 2700}},
       {{"a", 500, 900},
        {"b", 1000, 1500},
        {"x", 1600, 1900},
        {"y", 2000, 2300},
        {"z", 2400, 2700}},
       1050},
  };
  for (const Case& c : cases) {
    LiveWindow window = window_of(5000);
    static_cast<void>(window.ingest_hypothesis(c.previous));
    IngestResult result = window.ingest_hypothesis(c.next);
    EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_EQ(texts(result.tentative), (std::vector<std::string>{"x", "y", "z"})) << c.name;
    EXPECT_EQ(window.window_start_ms(), c.window_start) << c.name;
    EXPECT_EQ(window.carry_min_overlap(), 1U) << c.name;
  }
}

TEST(LiveWindow, ACutAtTheWindowEndTrimsNothing) {
  LiveWindow window = window_of(2000);
  const Words previous = {{"a", 500, 2050}};
  const Words next = {{"a", 500, 2050}, {"x", 2100, 2400}};
  static_cast<void>(window.ingest_hypothesis(previous));
  IngestResult result = window.ingest_hypothesis(next);
  EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"a"}));
  EXPECT_EQ(window.window_start_ms(), 0);
  EXPECT_EQ(window.committed_count(), 1U);
  // The next agreeing decode commits only what is new.
  IngestResult again = window.ingest_hypothesis(next);
  EXPECT_EQ(texts(again.committed), (std::vector<std::string>{"x"}));
}

// Whisper ran out of time stamps at the window's end: it stretched "will"
// over the rest of the sentence and put the words it heard after it there,
// at one instant. The agreed words go final, but no cut is made at that
// end: the window keeps the sentence's sound for the next decode to read
// (the cut there dropped "review the budget" unheard).
TEST(LiveWindow, WordsCrowdedAtTheWindowEndKeepTheirSound) {
  LiveWindow window = window_of(3200);
  static_cast<void>(window.ingest_hypothesis({{"We", 1000, 1200}, {"will", 1200, 1400}}));
  const Words crowded = {{"We", 1000, 1800},
                         {"will", 1800, 3190},
                         {"review", 3190, 3190},
                         {"the", 3190, 3190},
                         {"budget", 3190, 3190}};
  IngestResult result = window.ingest_hypothesis(crowded);
  EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"We", "will"}));
  EXPECT_EQ(window.window_start_ms(), 0);
  EXPECT_EQ(window.committed_count(), 2U);
  window.append(tone_ms(2000));
  const Words read = {{"We", 1000, 1200},  {"will", 1200, 1400},   {"review", 1500, 1900},
                      {"the", 1900, 2000}, {"budget", 2000, 2500}, {"and", 2600, 2800}};
  IngestResult next = window.ingest_hypothesis(read);
  EXPECT_EQ(texts(next.committed), (std::vector<std::string>{"review", "the", "budget"}));
}

// Committed words stay in a window the cut could not trim. A later decode
// that reads a word more before them moves the agreement back to the
// start; when the next one agrees with it, the words already committed
// are not committed again (the word read before them is new).
TEST(LiveWindow, WordsInAnUntrimmedWindowAreCommittedOnce) {
  LiveWindow window = window_of(2000);
  const Words previous = {{"a", 500, 2000}, {"x", 2000, 2000}};
  const Words next = {{"a", 500, 2000}, {"y", 2000, 2000}};
  static_cast<void>(window.ingest_hypothesis(previous));
  ASSERT_EQ(texts(window.ingest_hypothesis(next).committed), (std::vector<std::string>{"a"}));
  ASSERT_EQ(window.window_start_ms(), 0);
  window.append(tone_ms(1000));
  const Words longer = {{"so", 100, 400}, {"a", 500, 2000}, {"y", 2100, 2400}, {"z", 2500, 2900}};
  EXPECT_TRUE(window.ingest_hypothesis(longer).committed.empty());
  IngestResult again = window.ingest_hypothesis(longer);
  EXPECT_EQ(texts(again.committed), (std::vector<std::string>{"so", "y", "z"}));
}

// A 25 s window with a cap of 20 s, after an earlier decode that disagrees
// with the new one: the anchor is looked for among words ending in
// [5150, 15000]; without one, everything ending by 15000 is committed and
// the window is trimmed by 15000.
TEST(LiveWindow, AWindowOverItsCapLooksForAnAnchorOrIsForced) {
  struct Case {
    const char* name;
    std::int64_t anchor_end;
    bool anchored;
  };
  const std::vector<Case> cases = {
      {"anchor ending at the low end", 5150, true},
      {"anchor ending just below the low end", 5149, false},
      {"anchor ending at the high end", 15000, true},
      {"anchor ending just above the high end", 15001, false},
  };
  for (const Case& c : cases) {
    LiveWindow window = window_of(25000, 20000);
    const Words earlier = {
        {"one", 1000, 1500}, {"seven", c.anchor_end - 400, c.anchor_end}, {"late", 20000, 20500}};
    const Words next = {{"uno", 1000, 1500},
                        {"seven", c.anchor_end - 400, c.anchor_end},
                        {"cola", 16000, 16500},
                        {"final", 21000, 21500}};
    static_cast<void>(window.ingest_hypothesis(earlier));
    IngestResult result = window.ingest_hypothesis(next);
    if (c.anchored) {
      EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"uno", "seven"})) << c.name;
      // The last hypothesis's next word starts after the anchor, so the cut
      // is the usual one before the new hypothesis's next word.
      EXPECT_EQ(window.window_start_ms(), std::min(c.anchor_end, std::int64_t{16000}) - 150)
          << c.name;
    } else {
      std::vector<std::string> by_target = {"uno", "seven"};
      // A word running past the target keeps its audio: the trim stops a
      // margin before it.
      std::int64_t trimmed = 15000;
      if (c.anchor_end > 15000) {
        by_target = {"uno"};
        trimmed = c.anchor_end - 400 - 150;
      }
      EXPECT_EQ(texts(result.committed), by_target) << c.name;
      EXPECT_EQ(window.window_start_ms(), trimmed) << c.name;
      EXPECT_EQ(window.len_ms(), 25000 - trimmed) << c.name;
    }
  }
}

// A forced commit (the window over its cap of 20 s at 25 s, nothing agreed)
// trims by 15 s unless a word it leaves tentative starts before that: fed
// far faster than real time, the trim fell inside "weekend" and the next
// decode read "weekend, and the old" as "The O-L". A word stretched over
// more than 3 s before the target is cut at 3 s before it.
TEST(LiveWindow, AForcedTrimKeepsTheWholeOfTheFirstTentativeWord) {
  struct Case {
    const char* name;
    std::int64_t word_start;
    std::int64_t trimmed;
  };
  const std::vector<Case> cases = {
      {"word a margin after the target", 15150, 15000},
      {"word across the target", 14500, 14350},
      {"word stretched from 4 s before it", 11000, 12000},
  };
  for (const Case& c : cases) {
    LiveWindow window = window_of(25000, 20000);
    const Words h = {
        {"the", 13800, 14400}, {"weekend", c.word_start, 15600}, {"and", 15600, 16000}};
    static_cast<void>(window.ingest_hypothesis({{"earlier", 100, 200}}));
    IngestResult result = window.ingest_hypothesis(h);
    EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"the"})) << c.name;
    EXPECT_EQ(texts(result.tentative), (std::vector<std::string>{"weekend", "and"})) << c.name;
    EXPECT_EQ(window.window_start_ms(), c.trimmed) << c.name;
  }
}

TEST(LiveWindow, AnEmptyHypothesisOverTheCapStillTrimsToHalfTheCap) {
  LiveWindow window = window_of(25000, 20000);
  static_cast<void>(window.ingest_hypothesis({}));
  EXPECT_EQ(window.window_start_ms(), 0) << "no earlier decode: nothing forced";
  IngestResult result = window.ingest_hypothesis({});
  EXPECT_TRUE(result.committed.empty());
  EXPECT_EQ(window.window_start_ms(), 15000);
}

TEST(LiveWindow, TrimWindowBounds) {
  LiveWindow window = window_of(3000);
  EXPECT_FALSE(window.trim_window(0));
  EXPECT_FALSE(window.trim_window(-5));
  EXPECT_EQ(window.len_ms(), 3000);
  EXPECT_TRUE(window.trim_window(1000));
  EXPECT_EQ(window.window_start_ms(), 1000);
  EXPECT_TRUE(window.trim_window(99999));
  EXPECT_EQ(window.len_ms(), 0);
  EXPECT_EQ(window.window_start_ms(), 3000);
  EXPECT_TRUE(window.samples().empty());
}

TEST(LiveWindow, RepeatedLeadAfterATrimIsDropped) {
  LiveWindow window = window_of(5000);
  const Words h = {{"we", 500, 900}, {"will", 1000, 1400}, {"start", 1500, 1900}};
  static_cast<void>(window.ingest_hypothesis(h));
  static_cast<void>(window.ingest_hypothesis(h));
  ASSERT_EQ(window.window_start_ms(), 1900);

  // The next window hears the last three committed words again, then new
  // speech.
  const Words again = {{"We", 0, 100},
                       {"will", 100, 200},
                       {"start.", 200, 280},
                       {"now", 400, 700},
                       {"please", 800, 1100}};
  static_cast<void>(window.ingest_hypothesis(again));
  IngestResult result = window.ingest_hypothesis(again);
  EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"now", "please"}));
  EXPECT_EQ(result.committed.front().start_ms, 1900 + 400);
  // The old carry is used up; the new one belongs to this trim.
  EXPECT_EQ(window.carry_deadline_ms(), 3000 + 300);
}

// Whisper timed words with no length: a run of them at one time shares the
// sound up to the next word, or up to the silence after them when nothing
// follows; a word at the end of the audio keeps its time.
TEST(LiveWindow, WordsWithoutALengthShareTheSoundAfterThem) {
  LiveWindow window(30000);
  window.append(tone_ms(3000));
  window.append(std::vector<float>(1000 * 16, 0.0F));
  const Words h = {{"one", 100, 500},  {"I", 600, 600},       {"will", 600, 600},
                   {"ask", 900, 1300}, {"after", 2000, 2000}, {"then", 2000, 2000}};
  const Words shared = {{"one", 100, 500},  {"I", 600, 750},       {"will", 750, 900},
                        {"ask", 900, 1300}, {"after", 2000, 2500}, {"then", 2500, 3000}};
  EXPECT_EQ(window.ingest_hypothesis(h).tentative, shared);
  // A committed word without a length shares the sound with the tentative
  // word after it.
  Words agreed = h;
  agreed[2].text = "shall";
  const IngestResult result = window.ingest_hypothesis(agreed);
  EXPECT_EQ(result.committed, (Words{shared[0], shared[1]}));
  EXPECT_EQ(result.tentative.front(), (TimedWord{"shall", 750, 900}));
  LiveWindow ending = window_of(1000);
  EXPECT_EQ(ending.ingest_hypothesis({{"last", 1000, 1000}}).tentative,
            (Words{{"last", 1000, 1000}}));
}

// Two decodes agree on "on Monday" and leave the next word tentative: the
// window restarts 150 ms before it, inside "Monday", and Whisper heard
// that word's end as "day" in the next window, committed after "Monday".
// A word said twice across the cut stays: the decode before the trim heard
// it next.
TEST(LiveWindow, TheTailOfTheLastCommittedWordIsNotCommittedAsAWord) {
  struct Case {
    const char* name;
    const char* last;
    const char* next;
    const char* first_heard;
    std::vector<std::string> committed;
  };
  const std::vector<Case> cases = {
      {"tail of the word", "Monday", "The", "day", {"The", "server"}},
      {"the word again", "Monday", "The", "Monday.", {"The", "server"}},
      {"a word said twice", "that", "that", "that", {"that", "The", "server"}},
      {"a next word that ends the last", "begin", "in", "in", {"in", "The", "server"}},
  };
  for (const Case& c : cases) {
    LiveWindow window = window_of(5000);
    const Words h = {{"on", 500, 900}, {c.last, 1000, 1600}, {"then", 1650, 1900}};
    static_cast<void>(window.ingest_hypothesis(h));
    static_cast<void>(window.ingest_hypothesis({h[0], h[1], {c.next, 1650, 2000}}));
    ASSERT_EQ(window.window_start_ms(), 1450) << c.name;
    Words heard = {{c.first_heard, 0, 140}, {"The", 200, 400}, {"server", 400, 900}};
    if (std::string(c.first_heard) == c.next) heard.front().start_ms = 200 - 150;
    static_cast<void>(window.ingest_hypothesis(heard));
    IngestResult result = window.ingest_hypothesis(heard);
    EXPECT_EQ(texts(result.committed), c.committed) << c.name;
  }
}

// Two decodes agree on "our pale number through", the one before them had
// put "in" inside "through", and the window restarts 150 ms before that,
// where whisper-tiny heard "number through" again on an espeak meeting. The
// next decodes agreed on "Number" alone, then on "through in the spring":
// each commit held one part of the repeat, and "number through number
// through" went final. A word said again after the committed words' audio
// stays.
TEST(LiveWindow, ATailHeardAgainOverTwoCommitsIsCommittedOnce) {
  struct Case {
    const char* name;
    Words first_commit;  // the first two decodes after the trim, window time
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"the tail heard again",
       {{"Number", 0, 420}, {"3", 420, 630}, {"in", 630, 770}, {"the", 770, 980}},
       {"our", "pale", "number", "through", "in", "the", "spring", "which", "is"}},
      {"a word said again after the tail",
       {{"Number", 650, 900}, {"3", 900, 1050}, {"in", 1050, 1200}, {"the", 1200, 1300}},
       {"our", "pale", "number", "through", "Number", "through", "in", "the", "spring", "which",
        "is"}},
  };
  for (const Case& c : cases) {
    LiveWindow window = window_of(10000);
    Words finals;
    auto decode = [&](const Words& h) {
      const IngestResult result = window.ingest_hypothesis(h);
      finals.insert(finals.end(), result.committed.begin(), result.committed.end());
    };
    decode({{"our", 1170, 1250},
            {"pale", 1250, 1400},
            {"number", 1400, 1750},
            {"through", 1750, 2160},
            {"in", 2160, 2270},
            {"the", 2270, 2440}});
    decode({{"our", 1240, 1250},
            {"pale", 1250, 1560},
            {"number", 1560, 2030},
            {"through", 2030, 2580},
            {"the", 2580, 2820},
            {"spring", 2820, 3580}});
    ASSERT_EQ(window.window_start_ms(), 2010) << c.name;
    Words again = c.first_commit;
    again[1] = {"through", again[0].end_ms, again[1].end_ms};
    decode(again);
    decode(c.first_commit);
    const std::int64_t start = window.window_start_ms();
    const Words rest = {
        {"through", 2270 - start, 2780 - start}, {"in", 2780 - start, 2920 - start},
        {"the", 2920 - start, 3130 - start},     {"spring", 3130 - start, 3700 - start},
        {"which", 3700 - start, 4060 - start},   {"is", 4060 - start, 4170 - start}};
    decode(rest);
    decode(rest);
    EXPECT_EQ(texts(finals), c.heard) << c.name;
  }
}

TEST(LiveWindow, ACommitAfterTheCarryDeadlineKeepsItsWords) {
  LiveWindow window = window_of(5000);
  const Words h = {{"we", 500, 900}, {"will", 1000, 1400}, {"start", 1500, 1900}};
  static_cast<void>(window.ingest_hypothesis(h));
  static_cast<void>(window.ingest_hypothesis(h));
  const Words later = {{"we", 300, 400}, {"will", 500, 600}, {"start", 700, 800}};
  static_cast<void>(window.ingest_hypothesis(later));
  IngestResult result = window.ingest_hypothesis(later);
  EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"we", "will", "start"}));
}

TEST(LiveWindow, SilenceAtTheStartOnlyRemovesUnvoicedCarriedWords) {
  // The carried words were spoken (voiced); a window that opens with 500 ms
  // of silence has a budget of 0 voiced words, so nothing is removed.
  LiveWindow window(30000);
  window.append(tone_ms(2000));
  const Words h = {{"we", 500, 900}, {"will", 1000, 1400}, {"start", 1500, 1900}};
  static_cast<void>(window.ingest_hypothesis(h));
  static_cast<void>(window.ingest_hypothesis(h));
  ASSERT_EQ(window.len_ms(), 100);
  window.trim_window(100);
  // trim_window keeps the carry; what follows is silence, then speech.
  window.append(std::vector<float>(500 * 16, 0.0F));
  window.append(tone_ms(2000));
  const Words again = {{"we", 0, 50}, {"will", 60, 100}, {"start", 110, 150}, {"now", 600, 900}};
  static_cast<void>(window.ingest_hypothesis(again));
  IngestResult result = window.ingest_hypothesis(again);
  EXPECT_EQ(texts(result.committed), (std::vector<std::string>{"we", "will", "start", "now"}));
}

// Whisper placed the committed words in the pause before them, so the trim
// fell in the pause and their speech stayed in the window; the decodes
// after it hear them again where they were spoken, after the silence that
// is left (and after what of it the decode step trims from the front).
TEST(LiveWindow, WordsPlacedInAPauseAreNotCommittedAgainAfterIt) {
  for (const bool lead_trimmed : {false, true}) {
    LiveWindow window(30000);
    window.append(std::vector<float>(4000 * 16, 0.0F));
    window.append(tone_ms(4000));
    const Words first = {
        {"the", 200, 600}, {"hiring", 700, 1100}, {"plan", 1200, 1600}, {"for", 4100, 4500}};
    const Words second = {
        {"the", 200, 600}, {"hiring", 700, 1100}, {"plan", 1200, 1600}, {"of", 4100, 4500}};
    static_cast<void>(window.ingest_hypothesis(first));
    IngestResult committed = window.ingest_hypothesis(second);
    ASSERT_EQ(texts(committed.committed), (std::vector<std::string>{"the", "hiring", "plan"}));
    ASSERT_EQ(window.window_start_ms(), 1350);
    if (lead_trimmed) {
      ASSERT_TRUE(window.trim_leading_silence());
    }
    // The speech of the three words, then new words, where they are in the
    // audio now.
    const std::int64_t speech = 4000 - window.window_start_ms();
    const Words heard = {{"The", speech + 50, speech + 300},
                         {"hiring", speech + 300, speech + 700},
                         {"plan", speech + 700, speech + 1000},
                         {"for", speech + 1100, speech + 1300},
                         {"support.", speech + 1300, speech + 1800}};
    static_cast<void>(window.ingest_hypothesis(heard));
    IngestResult again = window.ingest_hypothesis(heard);
    EXPECT_EQ(texts(again.committed), (std::vector<std::string>{"for", "support."}))
        << (lead_trimmed ? "after the leading silence was trimmed" : "with the silence kept");
    ASSERT_FALSE(again.committed.empty());
    EXPECT_EQ(again.committed.front().start_ms, 4000 + 1100);
  }
}

TEST(LiveWindow, FrameAnalysis) {
  EXPECT_FLOAT_EQ(LiveWindow::window_threshold({}), 0.00316F);
  std::vector<float> samples(640, 0.0F);
  for (std::size_t i = 320; i < 640; ++i) samples[i] = 0.5F;
  EXPECT_FLOAT_EQ(LiveWindow::window_threshold(samples), 0.5F * 0.031622775F);
  EXPECT_EQ(LiveWindow::speech_frames(samples, 0.01F), (std::vector<bool>{false, true}));
  samples.push_back(0.5F);  // a last, shorter frame
  EXPECT_EQ(LiveWindow::speech_frames(samples, 0.01F), (std::vector<bool>{false, true, true}));
}

TEST(LiveWindow, CommitBeforeTailBoundsTheLastDecode) {
  LiveWindow window = window_of(50000, 300000);
  const Words h = {{"early", 5000, 5500}, {"middle", 19000, 21000}, {"late", 40000, 41000}};
  static_cast<void>(window.ingest_hypothesis(h));
  const Words committed = window.commit_before_tail(30000);
  EXPECT_EQ(texts(committed), (std::vector<std::string>{"early"}));
  // "middle" runs past the last 30 s and keeps all of its audio.
  EXPECT_EQ(window.len_ms(), 31150);
  EXPECT_EQ(window.window_start_ms(), 18850);
  EXPECT_TRUE(window.commit_before_tail(30000).empty());
  EXPECT_EQ(window.len_ms(), 30000);
}

// The last decode committed and trimmed (no hypothesis is left to agree
// with), and the window is still longer than the last decode covers: the
// words that decode left tentative before the last 30 s are committed, not
// trimmed away unheard ("other" was, and no final had it).
TEST(LiveWindow, CommitBeforeTailAfterATrimCommitsTheWordsLeftTentative) {
  LiveWindow window = window_of(50000, 300000);
  static_cast<void>(window.ingest_hypothesis(
      {{"early", 1000, 1500}, {"mid", 10000, 12000}, {"late", 40000, 41000}}));
  const IngestResult second = window.ingest_hypothesis(
      {{"early", 1000, 1500}, {"other", 10000, 12000}, {"later", 40000, 41000}});
  ASSERT_EQ(texts(second.committed), (std::vector<std::string>{"early"}));
  ASSERT_TRUE(window.prev_hypothesis().empty()) << "the commit trimmed the window";
  const Words committed = window.commit_before_tail(30000);
  EXPECT_EQ(committed, (Words{{"other", 10000, 12000}}));
  EXPECT_EQ(window.len_ms(), 30000);
}

// A word a decode heard and the next left out lies more than 3 s before the
// end of the track's bounded flush: the flush's trim takes its audio, and
// it goes final as it was heard, with the flush's words.
TEST(LiveWindow, CommitBeforeTailGivesTheWordsLeftOutThatItsTrimDrops) {
  LiveWindow window = window_of(50000, 300000);
  static_cast<void>(window.ingest_hypothesis(
      {{"early", 1000, 1500}, {"aside", 5000, 5400}, {"late", 40000, 41000}}));
  static_cast<void>(window.ingest_hypothesis({{"early", 1000, 1500}, {"late", 40000, 41000}}));
  ASSERT_EQ(window.window_start_ms(), 1350);
  EXPECT_EQ(window.commit_before_tail(30000), (Words{{"aside", 5000, 5400}}));
  EXPECT_EQ(window.len_ms(), 30000);
  EXPECT_TRUE(window.take_left_out().empty()) << "given once";
}

// Silence for `ms`.
std::vector<float> silence_ms(std::int64_t ms) {
  return std::vector<float>(static_cast<std::size_t>(ms * 16), 0.0F);
}

// 800 ms of speech, a pause of 2600 ms, 2000 ms of speech: what a decode
// that stops at the pause makes of it, with its last word stretched over
// the speech it left out. (A sentence's end, the pause after it and the
// next sentence, as the tiny model read them in a recorded meeting.)
TEST(LiveWindow, ACommitDoesNotTrimSpeechPastTheSilenceAfterItsLastWord) {
  struct Case {
    const char* name;
    Words heard;
    std::int64_t window_start;
    // Where the last committed word ends: stretched into the pause, it
    // ends at the trim.
    std::int64_t last_end;
    std::int64_t pause_ms = 2600;
    // Where the next decodes place the first word after the pause.
    std::int64_t next_start = 3400;
  };
  const std::vector<Case> cases = {
      // Every word agreed: the cut would be at the stretched end, 5400.
      {"whole", {{"move", 0, 300}, {"is", 350, 600}, {"booked", 650, 5400}}, 950, 950},
      // The next word starts after the pause: the cut would be at 3250.
      {"partial",
       {{"move", 0, 300}, {"is", 350, 600}, {"booked", 650, 3250}, {"please", 3400, 5400}},
       950,
       950},
      // The last word ends in its speech: the cut stays at its end.
      {"in speech", {{"move", 0, 300}, {"is", 350, 700}}, 700, 700},
      // A pause of 500 ms, the next word timed from the window's start,
      // 150 ms inside the end the last word was given.
      {"short pause",
       {{"move", 0, 300}, {"is", 350, 600}, {"booked", 650, 1250}, {"please", 1300, 3300}},
       950,
       950,
       500,
       1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(30000);
    window.append(tone_ms(800));
    window.append(silence_ms(c.pause_ms));
    window.append(tone_ms(2000));
    static_cast<void>(window.ingest_hypothesis(c.heard));
    Words agreed = c.heard;
    if (agreed.back().text == "please") agreed.back().text = "police";
    const IngestResult committed = window.ingest_hypothesis(agreed);
    EXPECT_EQ(window.window_start_ms(), c.window_start);
    EXPECT_EQ(window.len_ms(), 2800 + c.pause_ms - c.window_start) << "the later speech stays";
    // The line of the speech after the pause starts after the committed
    // one: "booked" ended at 5400 (or 3250) and the next line started at
    // 3400 (or, timed from the window's start in a shorter pause, 1100).
    ASSERT_FALSE(committed.committed.empty());
    EXPECT_EQ(committed.committed.back().end_ms, c.last_end);
    const Words next = {
        {"please", c.next_start - c.window_start, 2800 + c.pause_ms - c.window_start}};
    static_cast<void>(window.ingest_hypothesis(next));
    const IngestResult after = window.ingest_hypothesis(next);
    ASSERT_FALSE(after.committed.empty());
    EXPECT_EQ(after.committed.front().start_ms, c.next_start);
    EXPECT_GE(after.committed.front().start_ms, committed.committed.back().end_ms);
  }
}

TEST(LiveWindow, LeadingSilenceIsTrimmedToOneSecondBeforeTheSpeech) {
  LiveWindow window(30000);
  window.append(silence_ms(6000));
  window.append(tone_ms(2000));
  static_cast<void>(window.ingest_hypothesis({{"early", 0, 900}}));
  EXPECT_TRUE(window.trim_leading_silence());
  EXPECT_EQ(window.window_start_ms(), 5000);
  EXPECT_EQ(window.len_ms(), 3000);
  EXPECT_TRUE(window.prev_hypothesis().empty()) << "a new agreement cycle";
  EXPECT_FALSE(window.trim_leading_silence());

  LiveWindow speaking = window_of(3000);
  EXPECT_FALSE(speaking.trim_leading_silence());
  LiveWindow silent(30000);
  silent.append(silence_ms(5000));
  EXPECT_FALSE(silent.trim_leading_silence()) << "no speech to keep a second before";
}

// A quiet word a decode heard and the next one left out, then a loud
// talker: 30 dB under the loud speech, the quiet word counts as silence,
// and the trim of the silence before the loud speech took its audio (the
// end of the track then had no word left out to give).
TEST(LiveWindow, LeadingSilenceIsNotTrimmedThroughAWordADecodeLeftOut) {
  LiveWindow window(30000);
  window.append(silence_ms(2000));
  window.append(tone_ms(400, 0.01F));
  window.append(silence_ms(600));
  static_cast<void>(window.ingest_hypothesis({{"hm", 2000, 2400}}));
  static_cast<void>(window.ingest_hypothesis({}));
  window.append(silence_ms(1800));
  window.append(tone_ms(2000, 0.5F));
  EXPECT_TRUE(window.trim_leading_silence());
  EXPECT_EQ(window.window_start_ms(), 1850);
  EXPECT_EQ(texts(window.take_left_out()), (std::vector<std::string>{"hm"}));
}

TEST(LiveWindow, TrimThroughTheLastWordsSaysWhetherSpeechIsLeft) {
  LiveWindow window(30000);
  window.append(tone_ms(800));
  window.append(silence_ms(2600));
  window.append(tone_ms(2000));
  window.append(silence_ms(1000));
  static_cast<void>(window.ingest_hypothesis({{"move", 0, 300}, {"booked", 350, 6400}}));
  // The stretched word is trimmed to the pause, and the speech after it is
  // left for one more decode.
  EXPECT_TRUE(window.trim_through(Words{{"move", 0, 300}, {"booked", 350, 6400}}));
  EXPECT_EQ(window.window_start_ms(), 950);
  // Words through the second speech leave only silence.
  EXPECT_FALSE(window.trim_through(Words{{"please", 3400, 5400}}));
  EXPECT_EQ(window.window_start_ms(), 5400);
  EXPECT_FALSE(window.trim_through({}));

  // Speech right after the last word is its tail, not speech left out.
  LiveWindow tail = window_of(3000);
  static_cast<void>(tail.ingest_hypothesis({{"hello", 500, 2000}}));
  EXPECT_FALSE(tail.trim_through(Words{{"hello", 500, 2000}}));
  EXPECT_EQ(tail.window_start_ms(), 2000);

  // A tail, a pause, and speech the decode left out: the track's last line
  // ("Please send the contract") went undecoded after its last word's tail.
  LiveWindow line_after_tail(30000);
  line_after_tail.append(tone_ms(2100));
  line_after_tail.append(silence_ms(3000));
  line_after_tail.append(tone_ms(2000));
  static_cast<void>(line_after_tail.ingest_hypothesis({{"booked", 1500, 2000}}));
  EXPECT_TRUE(line_after_tail.trim_through(Words{{"booked", 1500, 2000}}));
  EXPECT_EQ(line_after_tail.window_start_ms(), 2000);
}

// A cut inside speech trims the window 150 ms before the word left
// tentative, inside the last committed one; the next decode timing its
// first word from the window's start puts it before the committed words
// end. It is held to start where they ended, tentative and committed.
TEST(LiveWindow, NoWordStartsBeforeTheCommittedWordsEnd) {
  LiveWindow window = window_of(8000);
  const Words h = {{"a", 0, 1000}, {"b", 1000, 2000}, {"c", 2000, 3000}};
  window.ingest_hypothesis(h);
  Words longer = h;
  longer.push_back({"d", 3000, 3500});
  IngestResult agreed = window.ingest_hypothesis(longer);
  ASSERT_EQ(texts(agreed.committed), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(window.window_start_ms(), 2850);

  const Words next = {{"d", 0, 500}, {"e", 600, 900}};
  IngestResult first = window.ingest_hypothesis(next);
  EXPECT_EQ(first.tentative, (Words{{"d", 3000, 3350}, {"e", 3450, 3750}}));
  IngestResult second = window.ingest_hypothesis(next);
  ASSERT_FALSE(second.committed.empty());
  EXPECT_EQ(second.committed.front(), (TimedWord{"d", 3000, 3350}));
}

// Whisper timed a sentence said after three seconds of silence from where
// the silence began. A word that starts inside 400 ms of silence or more
// starts where the speech after it does, tentative and committed; one in a
// short gap inside speech, or in silence that runs to the window's end,
// keeps its time.
TEST(LiveWindow, AWordTimedInASilenceStartsOnTheSpeechAfterIt) {
  LiveWindow window(30000);
  window.append(tone_ms(1000));
  window.append(std::vector<float>(200 * 16, 0.0F));
  window.append(tone_ms(800));
  window.append(std::vector<float>(3000 * 16, 0.0F));
  window.append(tone_ms(1000));
  window.append(std::vector<float>(1000 * 16, 0.0F));
  const Words h = {{"in-speech", 0, 900},
                   {"in-a-gap", 1050, 1900},
                   {"in-the-silence", 2100, 2400},
                   {"across-it", 2400, 5400},
                   {"in-the-end", 6300, 6800}};
  // The word that sat all in the silence shares the sound up to the end of
  // the one held to the same onset, instead of having no length.
  const Words held = {{"in-speech", 0, 900},
                      {"in-a-gap", 1050, 1900},
                      {"in-the-silence", 5000, 5200},
                      {"across-it", 5200, 5400},
                      {"in-the-end", 6300, 6800}};
  EXPECT_EQ(window.ingest_hypothesis(h).tentative, held);
  EXPECT_EQ(window.ingest_hypothesis(h).committed, held);
}

// Under load a decode ran over a window holding a sentence left tentative,
// three seconds of silence and the next sentence, read only the next one,
// and timed its first words on the sound of the sentence before, the rest
// in the silence. They start on the speech after the silence, shown and
// when the next decode commits them. Words the last decode gave before the
// silence keep their time there.
TEST(LiveWindow, ANewLineTimedOnTheSentenceBeforeItsSilenceStartsOnItsSpeech) {
  struct Case {
    const char* name;
    Words next;
    Words held;
    bool read_again;
  };
  auto shown = [](const IngestResult& result) {
    Words words = result.committed;
    words.insert(words.end(), result.tentative.begin(), result.tentative.end());
    return words;
  };
  const Case cases[] = {
      {"the next sentence only",
       {{"i", 0, 800},
        {"ask", 800, 2000},
        {"team", 2000, 2900},
        {"about", 3500, 4500},
        {"training", 6000, 6900}},
       {{"i", 6000, 6180},
        {"ask", 6180, 6360},
        {"team", 6360, 6540},
        {"about", 6540, 6720},
        {"training", 6720, 6900}},
       true},
      {"both sentences",
       {{"the", 0, 1000},
        {"budget", 1000, 2000},
        {"plan", 2000, 2900},
        {"i", 3500, 4000},
        {"ask", 6100, 6900}},
       {{"the", 0, 1000},
        {"budget", 1000, 2000},
        {"plan", 2000, 2900},
        {"i", 6000, 6100},
        {"ask", 6100, 6900}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(30000);
    window.append(tone_ms(3000));
    window.append(std::vector<float>(3000 * 16, 0.0F));
    window.append(tone_ms(1000));
    window.append(std::vector<float>(500 * 16, 0.0F));
    const Words before = {{"the", 0, 1000}, {"budget", 1000, 2000}, {"plan", 2000, 2900}};
    ASSERT_EQ(window.ingest_hypothesis(before).tentative, before);
    EXPECT_EQ(shown(window.ingest_hypothesis(c.next)), c.held);
    // The same reading again (the sentence before it still in the window,
    // which neither decode heard again: nothing after it is committed yet).
    if (c.read_again) {
      const IngestResult again = window.ingest_hypothesis(c.next);
      EXPECT_TRUE(again.committed.empty());
      EXPECT_EQ(shown(again), c.held);
    }
  }
}

// Under load a decode read three lines, the first the last decode had
// shown, the second new, and timed the third's first word in the silence
// before it: fewer than half of the words before that silence were the
// last decode's, and the first and second lines were all moved onto the
// third line's sound, twelve seconds late, and committed there. Only the
// line right before the silence is read for being timed on its sound.
TEST(LiveWindow, TheLinesBeforeAnEarlierSilenceKeepTheirTimes) {
  LiveWindow window(30000);
  window.append(tone_ms(2000));
  window.append(silence_ms(3000));
  window.append(tone_ms(2000));
  window.append(silence_ms(3000));
  window.append(tone_ms(2000));
  window.append(silence_ms(500));
  static_cast<void>(window.ingest_hypothesis({{"good", 0, 900}, {"morning", 900, 1900}}));
  const Words earlier = {{"good", 0, 900},
                         {"morning", 900, 1900},
                         {"the", 5000, 5600},
                         {"office", 5600, 6400},
                         {"opens", 6400, 6900}};
  Words next = earlier;
  next.insert(next.end(), {{"please", 9000, 9500}, {"send", 10000, 11000}});
  const IngestResult result = window.ingest_hypothesis(next);
  Words shown = result.committed;
  shown.insert(shown.end(), result.tentative.begin(), result.tentative.end());
  ASSERT_EQ(shown.size(), next.size());
  EXPECT_EQ(Words(shown.begin(), shown.begin() + 5), earlier);
  EXPECT_GE(shown[5].start_ms, 10000) << "the word timed in the silence starts on its speech";
}

// Decodes falling behind: the first heard the first second of a sentence
// ("we will" and a word cut through), the next, five seconds later, the
// whole sentence, a silence and the start of the next one, whose first
// word it timed in the silence. Two of the sentence's nine words were the
// last decode's, and the whole sentence was moved onto the next one's
// sound: "we will", said at 0 ms, placed at 4800 ms. A decode that reads
// on from where the last one stopped keeps its words where it heard them.
TEST(LiveWindow, ASentenceReadOnFromTheLastDecodeKeepsItsTimesBeforeASilence) {
  LiveWindow window(30000);
  window.append(tone_ms(1000));
  // The window's end cut through "review", which this decode misread.
  static_cast<void>(
      window.ingest_hypothesis({{"we", 0, 250}, {"will", 250, 510}, {"admit", 510, 1000}}));
  window.append(tone_ms(3300));
  window.append(silence_ms(500));
  window.append(tone_ms(1200));
  const Words sentence = {{"we", 0, 250},      {"will", 250, 510},     {"review", 510, 900},
                          {"the", 900, 1100},  {"budget", 1100, 1700}, {"and", 1700, 2000},
                          {"the", 2000, 2200}, {"hiring", 2200, 2900}, {"plan", 2900, 4300}};
  Words next = sentence;
  next.insert(next.end(), {{"the", 4400, 4500}, {"new", 4900, 5300}, {"office", 5300, 5900}});
  const IngestResult result = window.ingest_hypothesis(next);
  Words shown = result.committed;
  shown.insert(shown.end(), result.tentative.begin(), result.tentative.end());
  ASSERT_EQ(shown.size(), next.size());
  EXPECT_EQ(result.committed, (Words{{"we", 0, 250}, {"will", 250, 510}}));
  EXPECT_EQ(Words(shown.begin(), shown.begin() + 9), sentence);
  EXPECT_GE(shown[9].start_ms, 4800) << "the word timed in the silence starts on its speech";
}

// Speech for `speech_ms`, silence for `pause_ms`, then a second of speech;
// two decodes agree on "a b c" ("c" ending at `c_end_ms`), the second
// hearing `tail` after them: they are committed, and the window restarts
// 150 ms before the tail.
void commit_before_a_pause(LiveWindow& window, std::int64_t speech_ms, std::int64_t pause_ms,
                           std::int64_t c_end_ms, const Words& tail) {
  window.append(tone_ms(speech_ms));
  window.append(std::vector<float>(static_cast<std::size_t>(pause_ms * 16), 0.0F));
  window.append(tone_ms(1000));
  const Words h = {{"a", 0, 1000}, {"b", 1000, 2000}, {"c", 2000, c_end_ms}};
  window.ingest_hypothesis(h);
  Words longer = h;
  longer.insert(longer.end(), tail.begin(), tail.end());
  ASSERT_EQ(texts(window.ingest_hypothesis(longer).committed),
            (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(window.window_start_ms(), tail.front().start_ms - 150);
}

// After a commit the window restarts 150 ms inside the last committed
// word, and two seconds of silence follow it: Whisper timed the next
// sentence from where the committed words ended, on that word's tail. It
// starts on its own speech.
TEST(LiveWindow, AWordTimedOnTheCommittedWordsTailStartsOnTheSpeechAfterTheSilence) {
  LiveWindow window(30000);
  ASSERT_NO_FATAL_FAILURE(commit_before_a_pause(window, 3000, 2000, 3000, {{"d", 3000, 3500}}));

  // Both words sat in the silence: they share the speech after it (to the
  // window's end here) instead of both lying at its first sound with no
  // length.
  const Words next = {{"d", 150, 400}, {"e", 400, 700}};
  EXPECT_EQ(window.ingest_hypothesis(next).tentative,
            (Words{{"d", 4990, 5495}, {"e", 5495, 6000}}));
}

// The decode before the trim heard "x" after the committed words and left
// it tentative; the window restarts 150 ms before it, and the next decode
// leaves it out and times "p", said after a 300 ms pause, from the window's
// start, on the sound of "x". It starts after the pause. When the decode
// before the trim heard "p" right after the committed words, or this one
// hears "x" too, the sound after them is its own and it keeps the floor.
TEST(LiveWindow, AWordTimedOnTheSoundOfAWordLeftOutStartsAfterTheShortPause) {
  struct Case {
    const char* name;
    Words trimmed_tail;
    Words next;
    Words held;
  };
  const Case cases[] = {
      {"x left out",
       {{"x", 2800, 3300}, {"p", 3600, 3900}},
       {{"p", 0, 300}, {"q", 1250, 1500}},
       {{"p", 3590, 3900}, {"q", 3900, 4150}}},
      {"x and y left out",
       {{"x", 2800, 3000}, {"y", 3000, 3300}, {"p", 3600, 3900}},
       {{"p", 0, 300}, {"q", 1250, 1500}},
       {{"p", 3590, 3900}, {"q", 3900, 4150}}},
      {"p heard next",
       {{"p", 2800, 3300}, {"q", 3600, 3900}},
       {{"p", 0, 300}, {"q", 1250, 1500}},
       {{"p", 2800, 2950}, {"q", 3900, 4150}}},
      {"x heard again",
       {{"x", 2800, 3300}, {"p", 3600, 3900}},
       {{"x", 0, 100}, {"p", 100, 300}, {"q", 1250, 1500}},
       {{"x", 2800, 2875}, {"p", 2875, 2950}, {"q", 3900, 4150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(30000);
    ASSERT_NO_FATAL_FAILURE(commit_before_a_pause(window, 3300, 300, 2800, c.trimmed_tail));
    EXPECT_EQ(window.ingest_hypothesis(c.next).tentative, c.held);
  }
}

// Under load Whisper read a window of a sentence left tentative, five
// seconds of silence and the next sentence as the next sentence alone, and
// the decode after agreed with it: the commit trimmed the window past the
// sentence left out, and no decode heard it again. Nothing after it is
// committed until a decode hears it again; a word Whisper made up in the
// silence and left out again holds nothing back.
TEST(LiveWindow, WordsADecodeLeavesOutAreHeardAgainBeforeTheirAudioIsTrimmed) {
  const Words next_line = {
      {"i", 9800, 9900}, {"will", 9900, 10200}, {"ask", 10200, 10600}, {"team", 10600, 11000}};
  const Words sentence = {{"the", 900, 1100},
                          {"budget", 1100, 1700},
                          {"hiring", 2100, 2600},
                          {"plan", 2600, 2800},
                          {"quarter", 3400, 4400}};
  Words both = sentence;
  both.insert(both.end(), next_line.begin(), next_line.end());
  struct Case {
    const char* name;
    std::vector<Words> decodes;
    std::vector<std::string> committed;
  };
  const Case cases[] = {
      {"a sentence left out",
       {sentence, next_line, next_line, both, both},
       {"the", "budget", "hiring", "plan", "quarter", "i", "will", "ask", "team"}},
      {"a word made up in the silence",
       {{{"you", 6000, 6500}}, next_line, next_line},
       {"i", "will", "ask", "team"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(30000);
    window.append(tone_ms(4400));
    window.append(std::vector<float>(static_cast<std::size_t>(5400 * 16), 0.0F));
    window.append(tone_ms(2600));
    Words committed;
    for (const Words& decode : c.decodes) {
      const IngestResult result = window.ingest_hypothesis(decode);
      committed.insert(committed.end(), result.committed.begin(), result.committed.end());
    }
    EXPECT_EQ(texts(committed), c.committed);
  }
}

// The end of a track, fed under load: the last decode read "If it's a
// booked." where the second line and the third were said, the first words
// timed on the second line's sound and held to the third line's start, the
// last one stretched by Whisper over the silence and the whole third line.
// Every word the decode before had shown of the third line overlapped a
// word of this one, counted as heard again, and the line went nowhere.
// Words moved onto that sound, or stretched over a pause onto it, say
// nothing of it: the third line is left out, and kept for the end of the
// track to give, or reported lost by a trim over the cap.
TEST(LiveWindow, WordsHeldOrStretchedOntoALineDoNotHearItAgain) {
  const Words third = {{"please", 3500, 4100},
                       {"send", 4100, 4600},
                       {"contract", 4600, 5400},
                       {"before", 5400, 5800},
                       {"friday", 5800, 6400}};
  Words shown = {{"movers", 0, 700}, {"booked", 700, 1400}};
  shown.insert(shown.end(), third.begin(), third.end());
  struct Case {
    const char* name;
    Words last;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"held to the line and stretched over it",
       {{"if", 0, 500}, {"it's", 500, 1000}, {"a", 1000, 1400}, {"booked", 1600, 6400}},
       {"movers", "booked", "please", "send", "contract", "before", "friday"}},
      // The same words read again where they were: nothing is left out.
      {"read again", shown, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(8000);
    window.append(tone_ms(1500));
    window.append(silence_ms(2000));
    window.append(tone_ms(3000));
    window.append(silence_ms(500));
    static_cast<void>(window.ingest_hypothesis(shown));
    static_cast<void>(window.ingest_hypothesis(c.last));
    LiveWindow running_on = window;
    EXPECT_EQ(texts(window.take_left_out()), c.left_out) << "at the end of the track";
    // Before the end, the same reading over the cap: the trim that drops
    // their audio reports them lost.
    if (c.left_out.empty()) continue;
    running_on.append(tone_ms(9000));
    EXPECT_EQ(texts(running_on.ingest_hypothesis(c.last).lost), c.left_out) << "over the cap";
  }
}

// The end of a track: the last decode read only the first line and timed
// its last words in the silence after it, so they were held to the next
// line's onset, and it left that line out. The track's end gives the line
// among the last decode's words: sorted by time, the held words, which
// were said before it, went into the middle of it.
TEST(LiveWindow, WordsLeftOutAtTheEndComeAfterTheWordsHeldOntoTheirOnset) {
  const Words first = {
      {"the", 0, 400}, {"planning", 400, 1200}, {"call", 1200, 1800}, {"today", 1800, 2400}};
  const Words next = {{"the", 4500, 4700}, {"new", 4700, 5000}, {"office", 5000, 5500}};
  Words shown = first;
  shown.insert(shown.end(), next.begin(), next.end());
  const Words last = {
      {"the", 0, 400}, {"planning", 400, 1200}, {"call", 3600, 4200}, {"today", 4200, 4600}};
  LiveWindow window(30000);
  window.append(tone_ms(2500));
  window.append(silence_ms(2000));
  window.append(tone_ms(1000));
  window.append(silence_ms(500));
  static_cast<void>(window.ingest_hypothesis(shown));
  const IngestResult result = window.ingest_hypothesis(last);
  ASSERT_TRUE(result.committed.empty());
  ASSERT_EQ(result.tentative[2].start_ms, 4500) << "\"call\" held onto the next line's onset";
  const Words left_out = window.take_left_out();
  ASSERT_EQ(texts(left_out), (std::vector<std::string>{"today", "the", "new", "office"}));
  const Words given = with_left_out(result.tentative, left_out, kPauseSplitMs);
  EXPECT_EQ(texts(given),
            (std::vector<std::string>{"the", "planning", "call", "today", "the", "new", "office"}));
  // Each word as the decode that gave it timed it.
  EXPECT_EQ(given[3], result.tentative[3]);
  EXPECT_EQ(given[4], left_out[1]);
}

// Ingests decodes (track time) of a decoder that hears only the words
// whose audio the window still holds, collecting what they commit and lose.
void decode_heard(LiveWindow& window, const std::vector<Words>& decodes, Words& committed,
                  Words& lost) {
  for (const Words& decode : decodes) {
    Words in_window;
    for (const TimedWord& word : decode) {
      if (word.start_ms < window.window_start_ms()) continue;
      in_window.push_back({word.text, word.start_ms - window.window_start_ms(),
                           word.end_ms - window.window_start_ms()});
    }
    IngestResult result = window.ingest_hypothesis(in_window);
    committed.insert(committed.end(), result.committed.begin(), result.committed.end());
    lost.insert(lost.end(), result.lost.begin(), result.lost.end());
  }
}

// A window over its cap of 20 s at 25 s whose decode leaves out words the
// decode before it heard, and agrees with nothing: the forced trim by 15 s
// dropped the audio of "the" (at 13.8 s), and the words left out after it
// ("budget plan", 16 s) went unnoted, so the next commit, of decodes that
// left them out too, trimmed their audio: no final had them and nothing
// counted them. The decoder here hears only words whose audio is still in
// the window. A word left out more than 3 s before the trim's target is
// lost to the trim, and said so.
TEST(LiveWindow, AForcedTrimKeepsOrReportsTheWordsADecodeLeftOut) {
  const Words heard = {{"the", 13800, 14400}, {"budget", 16000, 16500}, {"plan", 16500, 17000}};
  const Words forced = {{"uno", 1000, 1500}, {"final", 21000, 21500}};
  const Words again = {{"the", 13800, 14400},
                       {"budget", 16000, 16500},
                       {"plan", 16500, 17000},
                       {"final", 21000, 21500}};
  const Words final_only = {{"final", 21000, 21500}};
  const Words early = {{"early", 5000, 5400}};
  struct Case {
    const char* name;
    std::vector<Words> decodes;
    std::vector<std::string> committed;
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"left out after the trim's earliest point",
       {heard, forced, final_only, final_only, again, again},
       {"uno", "the", "budget", "plan", "final"},
       {}},
      {"left out more than 3 s before the target", {early, forced}, {"uno"}, {"early"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window = window_of(25000, 20000);
    Words committed;
    Words lost;
    decode_heard(window, c.decodes, committed, lost);
    EXPECT_EQ(texts(committed), c.committed);
    EXPECT_EQ(texts(lost), c.lost);
  }
}

// A loaded run's decodes of a line, a silence and the start of the next
// line: the first read both, the next line's first words timed in the
// silence and held to its sound; the second read the first line alone,
// its last words carried over the silence, "today" timed on the sound of
// "the new". Its span there counted those words as heard again, the two
// decodes agreed on the first line, and the commit trimmed through "the
// new", which no decode heard again and nothing reported. Whisper's time
// for a word the decode before gave across a silence says nothing of the
// sound there: the commit waits, and a decode that hears the second line
// commits it, and the decodes after agree on the rest. (The decoder hears
// only the words whose audio the window still holds.)
TEST(LiveWindow, AWordCarriedOverASilenceDoesNotHearTheNextLine) {
  const Words line = {{"thanks", 0, 330},   {"for", 330, 490},        {"joining", 490, 870},
                      {"the", 870, 1030},   {"planning", 1030, 1430}, {"call", 1500, 1690},
                      {"today", 1690, 1990}};
  const Words next = {{"the", 6700, 6850},   {"new", 6850, 6990}, {"office", 7000, 7400},
                      {"opens", 7400, 7800}, {"in", 7800, 8000},  {"june", 8000, 8600}};
  Words both = line;
  both.insert(both.end(), next.begin(), next.end());
  Words read_early = line;
  read_early.insert(read_early.end(), {{"the", 5600, 5870},
                                       {"new", 5900, 6140},
                                       {"office", 6140, 6680},
                                       {"opens", 6680, 7130},
                                       {"in", 7130, 7310},
                                       {"june", 7310, 7550}});
  const Words carried_over = {
      {"thanks", 0, 1120},      {"for", 1120, 1680},  {"joining", 1680, 1990}, {"the", 2990, 3550},
      {"planning", 3550, 5050}, {"call", 5050, 5800}, {"today", 6720, 7000}};
  struct Case {
    const char* name;
    std::vector<Words> decodes;
  };
  const Case cases[] = {
      {"carried over once", {read_early, carried_over, both, both, both}},
      // The decode after reads it so again, where its own word was placed.
      {"carried over twice", {read_early, carried_over, carried_over, both, both, both}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWindow window(30000);
    window.append(tone_ms(2000));
    window.append(silence_ms(4700));
    window.append(tone_ms(2300));
    window.append(silence_ms(1000));
    Words committed;
    Words lost;
    decode_heard(window, c.decodes, committed, lost);
    EXPECT_EQ(texts(committed), texts(both));
    EXPECT_TRUE(lost.empty());
  }
}

}  // namespace
}  // namespace tamsu::providers_local
