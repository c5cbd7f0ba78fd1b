/*
 * Pins down how a segment's text, word timings and time bounds stay in step when the segment is
 * edited, clamped, cut or shifted, and which segments a mask keeps. Nearly all tests build a small
 * segment, change it in place through one call and compare the whole result, so an unexpected
 * change to a time or a text shows up too. Two rules return throughout: word timings that can no
 * longer be trusted to fit the text are dropped while the new text is still stored, and a refused
 * cut leaves the segment as it was.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tamsu/transcript/transcript.hpp>

namespace tamsu::transcript {
namespace {

// Joins the word texts with one space each, so the result is consistent by construction when the
// given times fit the bounds. Tests that need a mismatch overwrite the text afterwards.
Segment segment_of(std::uint32_t start, std::uint32_t end, std::vector<Word> words) {
  Segment segment;
  segment.start_ms = start;
  segment.end_ms = end;
  for (std::size_t i = 0; i < words.size(); ++i) {
    segment.text += (i > 0 ? " " : "") + words[i].text;
  }
  // Moved only after the loop, which still reads the word texts.
  segment.words = std::move(words);
  return segment;
}

// Bounds are inclusive: with a segment of 100 to 900, a word may start at 100 and end at 900,
// while 99 or 901 fails. A word of zero length passes.
TEST(SegmentWordsConsistent, ChecksTextAndBounds) {
  struct Case {
    const char* name;
    Segment segment;
    bool expected;
  };
  Segment no_words;
  // Without words there is nothing to compare the text with, so any text counts as consistent.
  no_words.text = "anything at all";
  Segment text_differs = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  // Only the second space differs from the joined words; the comparison is exact and does not fold
  // white space.
  text_differs.text = "hello  world";
  const std::vector<Case> cases = {
      {"no words", no_words, true},
      {"joined words", segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}}), true},
      {"words touch the bounds", segment_of(100, 100, {{"a", 100, 100}}), true},
      {"text differs", text_differs, false},
      {"word starts before segment", segment_of(100, 900, {{"a", 99, 200}}), false},
      {"word ends after segment", segment_of(100, 900, {{"a", 100, 901}}), false},
      {"word ends before it starts", segment_of(100, 900, {{"a", 300, 200}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_words_consistent(c.segment), c.expected) << c.name;
  }
}

TEST(ApplySegmentTextEdits, SameTextLeavesEvenInconsistentWords) {
  Segment segment = segment_of(0, 100, {{"a", 50, 900}});
  // The segment is now wrong twice: the text is not its word "a", and that word ends at 900, past
  // the end at 100. Passing the text it already has must still change nothing, so the call neither
  // repairs nor drops the words.
  segment.text = "b";
  const Segment before = segment;
  apply_segment_text_edits(segment, "b");
  EXPECT_EQ(segment, before);
}

TEST(ApplySegmentTextEdits, MatchedWordsKeepTimesAndTakeNewTexts) {
  Segment segment = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  // Case and punctuation do not stand in the way of a match, so both words pair up and only their
  // texts are replaced.
  apply_segment_text_edits(segment, "Hello, world!");
  EXPECT_EQ(segment.text, "Hello, world!");
  EXPECT_EQ(segment.words, (std::vector<Word>{{"Hello,", 0, 400}, {"world!", 500, 900}}));
}

TEST(ApplySegmentTextEdits, UnmatchedWordsSitAtTheirNeighbour) {
  Segment inserted = segment_of(0, 1000, {{"I", 0, 100}, {"think", 200, 500}, {"so", 600, 800}});
  // Three of four new words match. "really" has no old time to take, so it gets zero length at
  // 100, the end of "I" before it, and the order in time is kept.
  apply_segment_text_edits(inserted, "I really think so");
  EXPECT_EQ(inserted.words,
            (std::vector<Word>{
                {"I", 0, 100}, {"really", 100, 100}, {"think", 200, 500}, {"so", 600, 800}}));

  // Leading unmatched words sit at the start of the first matched old word,
  // which need not be the first old word.
  Segment leading = segment_of(0, 1000, {{"um", 0, 100}, {"yes", 300, 500}, {"sir", 600, 800}});
  // "Oh" and "well," have no matched word before them, so they borrow the start of "yes", 300.
  // Taking the start of the dropped "um" would give 0 instead.
  apply_segment_text_edits(leading, "Oh well, yes sir");
  EXPECT_EQ(leading.words,
            (std::vector<Word>{
                {"Oh", 300, 300}, {"well,", 300, 300}, {"yes", 300, 500}, {"sir", 600, 800}}));
}

TEST(ApplySegmentTextEdits, HalfMatchedKeepsWordsLessDropsThem) {
  // 2 of 4 new words match: kept.
  Segment half = segment_of(0, 900, {{"red", 0, 300}, {"car", 400, 900}});
  apply_segment_text_edits(half, "red big blue car");
  EXPECT_EQ(half.words.size(), 4u);
  // The two unmatched words in between must not shift the times: "car" moves from index 1 to index
  // 3 and still spans 400 to 900.
  EXPECT_EQ(half.words[3], (Word{"car", 400, 900}));

  // 1 of 3 matches: dropped.
  Segment less = segment_of(0, 900, {{"red", 0, 300}, {"car", 400, 900}});
  // One match in three is less than half, so the timings go, but the text is replaced all the
  // same.
  apply_segment_text_edits(less, "red big bus");
  EXPECT_TRUE(less.words.empty());
  EXPECT_EQ(less.text, "red big bus");

  Segment none = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  apply_segment_text_edits(none, "totally different words here");
  EXPECT_TRUE(none.words.empty());
  EXPECT_EQ(none.text, "totally different words here");
}

TEST(ApplySegmentTextEdits, OldWordsWithoutKeysNeverMatch) {
  // "..." has an empty key, so it cannot take the new "..." (1 of 2 matched
  // keeps the words; the unmatched one sits at the end of "yes").
  Segment segment = segment_of(0, 900, {{"yes", 0, 300}, {"...", 400, 900}});
  apply_segment_text_edits(segment, "Yes ...!");
  // Had the two punctuation words been paired, the second would span 400 to 900 here.
  EXPECT_EQ(segment.words, (std::vector<Word>{{"Yes", 0, 300}, {"...!", 300, 300}}));
}

TEST(SegmentTextEdits, IrregularWhiteSpaceDropsWords) {
  // The first four hold the same two words, but joining those with single spaces does not give the
  // text back, so keeping them would break the rule that the text equals its joined words. The
  // last two hold no word at all.
  const std::vector<std::string> texts = {
      " hello world", "hello  world", "hello\tworld", "hello world ", "", "   "};
  for (const auto& text : texts) {
    Segment edited = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
    apply_segment_text_edits(edited, text);
    EXPECT_TRUE(edited.words.empty()) << "apply: '" << text << "'";
    EXPECT_EQ(edited.text, text);

    // Starts from a fresh segment, because the call above has already emptied the words of the
    // other one.
    Segment realigned = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
    realign_word_timings(realigned, text);
    EXPECT_TRUE(realigned.words.empty()) << "realign: '" << text << "'";
    EXPECT_EQ(realigned.text, text);
  }
}

TEST(ApplySegmentTextEdits, SegmentWithoutWordsOnlyChangesText) {
  Segment segment;
  segment.text = "hello";
  // Timings are not made up for a segment that had none.
  apply_segment_text_edits(segment, "Hello.");
  EXPECT_EQ(segment.text, "Hello.");
  EXPECT_TRUE(segment.words.empty());
}

TEST(ApplySegmentTextEdits, WordWithSpaceFallsBackToRealign) {
  // An old word that itself holds a space cannot be paired with single new words. By position it
  // takes as many pieces as it had: "new york" the first two of three, "City" the last, each with
  // its old times.
  Segment segment = segment_of(0, 900, {{"New York", 0, 600}, {"city", 700, 900}});
  apply_segment_text_edits(segment, "new york City");
  EXPECT_EQ(segment.words, (std::vector<Word>{{"new york", 0, 600}, {"City", 700, 900}}));
  EXPECT_EQ(segment.text, "new york City");
}

TEST(RealignWordTimings, KeepsTimesByPosition) {
  Segment segment = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  // Two pieces for two words: the first takes 0 to 400, the second 500 to 900, whatever the
  // spelling.
  realign_word_timings(segment, "Hello World.");
  EXPECT_EQ(segment.words, (std::vector<Word>{{"Hello", 0, 400}, {"World.", 500, 900}}));

  Segment count_differs = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  // Three pieces cannot be spread over two old words by position, so the timings are dropped even
  // though two of the words are unchanged.
  realign_word_timings(count_differs, "Hello there world");
  EXPECT_TRUE(count_differs.words.empty());

  // A piece that holds other whitespace than U+0020 is refused.
  Segment no_break = segment_of(0, 900, {{"hello", 0, 400}, {"world", 500, 900}});
  // Split at U+0020 this gives two pieces, the right count, so it is the no-break space inside the
  // first piece that causes the refusal.
  realign_word_timings(no_break, "Hello\u00A0there world");
  EXPECT_TRUE(no_break.words.empty());
  EXPECT_EQ(no_break.text, "Hello\u00A0there world");
}

TEST(ClampSegmentBounds, ClampsWordsIntoTheSegment) {
  Segment segment = segment_of(0, 2000, {{"a", 50, 300}, {"b", 400, 1500}, {"c", 1600, 1900}});
  // "a" starts at 50 and is raised to 100, "b" ends at 1500 and is lowered to 1000, and "c" lies
  // wholly past the end and shrinks to a point at 1000. No word is removed, so the text stays
  // valid.
  clamp_segment_bounds(segment, 100, 1000);
  EXPECT_EQ(segment.start_ms, 100u);
  EXPECT_EQ(segment.end_ms, 1000u);
  EXPECT_EQ(segment.words,
            (std::vector<Word>{{"a", 100, 300}, {"b", 400, 1000}, {"c", 1000, 1000}}));
  EXPECT_TRUE(segment_words_consistent(segment));

  Segment collapsed = segment_of(0, 2000, {{"a", 0, 300}, {"b", 900, 1500}});
  // An end before the start is raised to the start, so 700 and 200 give an empty stretch at 700
  // and both words collapse onto it.
  clamp_segment_bounds(collapsed, 700, 200);
  EXPECT_EQ(collapsed.start_ms, 700u);
  EXPECT_EQ(collapsed.end_ms, 700u);
  EXPECT_EQ(collapsed.words, (std::vector<Word>{{"a", 700, 700}, {"b", 700, 700}}));
}

TEST(TruncateSegmentAt, CutsWordsAndBounds) {
  Segment inside_last = segment_of(0, 1000, {{"one", 0, 300}, {"two", 400, 1000}});
  // The cut falls inside "two", which started before it: the word stays in the text and only its
  // end moves from 1000 to 600.
  EXPECT_TRUE(truncate_segment_at(inside_last, 600));
  EXPECT_EQ(inside_last.end_ms, 600u);
  EXPECT_EQ(inside_last.words, (std::vector<Word>{{"one", 0, 300}, {"two", 400, 600}}));
  EXPECT_EQ(inside_last.text, "one two");

  Segment drops_words =
      segment_of(0, 1000, {{"one", 0, 300}, {"two", 400, 700}, {"three", 800, 1000}});
  // A word starting exactly at the cut belongs to what comes after, so "two" goes and the text is
  // rebuilt from what is left. The segment ends at the cut, 400, not at the last word's end, 300.
  EXPECT_TRUE(truncate_segment_at(drops_words, 400));
  EXPECT_EQ(drops_words.words, (std::vector<Word>{{"one", 0, 300}}));
  EXPECT_EQ(drops_words.text, "one");
  EXPECT_EQ(drops_words.end_ms, 400u);

  Segment no_words;
  no_words.start_ms = 100;
  no_words.end_ms = 5000;
  no_words.text = "kept as it is";
  // With no timings there is no telling which part of the text lies before the cut, so only the
  // end moves.
  EXPECT_TRUE(truncate_segment_at(no_words, 2000));
  EXPECT_EQ(no_words.text, "kept as it is");
  EXPECT_EQ(no_words.end_ms, 2000u);

  Segment ends_before = segment_of(0, 500, {{"a", 0, 500}});
  // A cut past the end succeeds without stretching the segment to 2000.
  EXPECT_TRUE(truncate_segment_at(ends_before, 2000));
  EXPECT_EQ(ends_before.end_ms, 500u);
}

// A segment that starts before the cut is kept even when every word of it
// was timed at or after the cut: the words stay, clamped to the cut. One
// starting at the cut is refused unchanged.
TEST(TruncateSegmentAt, ASegmentStartingBeforeTheCutIsKept) {
  struct Case {
    const char* name;
    Segment segment;
    std::uint32_t cut;
    std::vector<Word> words;  // after the cut; empty when refused
  };
  const Case cases[] = {
      {"a late word", segment_of(0, 2000, {{"a", 1500, 2000}}), 1000, {{"a", 1000, 1000}}},
      // The recogniser's short segment with every word at its end.
      {"words at the end",
       segment_of(900, 2100, {{"the", 2100, 2100}, {"meeting", 2100, 2100}}),
       1999,
       {{"the", 1999, 1999}, {"meeting", 1999, 1999}}},
      {"starts at the cut", segment_of(1000, 2000, {{"a", 1000, 2000}}), 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment segment = c.segment;
    const bool kept = truncate_segment_at(segment, c.cut);
    // An empty expected list stands for a refusal, so a case for a kept segment needs at least one
    // word here.
    EXPECT_EQ(kept, !c.words.empty());
    if (!kept) {
      // Compares against the untouched case, so a refusal that had already moved the end or the
      // words would fail.
      EXPECT_EQ(segment, c.segment);
      continue;
    }
    EXPECT_EQ(segment.start_ms, c.segment.start_ms);
    EXPECT_EQ(segment.end_ms, c.cut);
    // The words are only clamped, none is dropped, so the text must survive whole.
    EXPECT_EQ(segment.text, c.segment.text);
    EXPECT_EQ(segment.words, c.words);
    EXPECT_TRUE(segment_words_consistent(segment));
  }
}

// The two halves of a segment the cut falls inside: each word goes to one.
TEST(TailSegmentAt, KeepsTheWordsFromTheCutOn) {
  const Segment straddling =
      segment_of(0, 1000, {{"one", 0, 300}, {"two", 400, 700}, {"three", 800, 1000}});
  // Both halves are cut from their own copy at the same time, since each call changes its segment
  // in place. "two" starts at the cut and must turn up in the tail alone.
  Segment head = straddling;
  Segment tail = straddling;
  EXPECT_TRUE(truncate_segment_at(head, 400));
  EXPECT_TRUE(tail_segment_at(tail, 400));
  EXPECT_EQ(head.text, "one");
  EXPECT_EQ(tail.text, "two three");
  EXPECT_EQ(tail.start_ms, 400u);
  EXPECT_EQ(tail.end_ms, 1000u);
  EXPECT_TRUE(segment_words_consistent(tail));
  // Times stop at zero instead of wrapping: the start goes from 400 to 0, while "three" moves from
  // 800 to 300.
  shift_segment_earlier(tail, 500);
  EXPECT_EQ(tail.start_ms, 0u);
  EXPECT_EQ(tail.end_ms, 500u);
  EXPECT_EQ(tail.words, (std::vector<Word>{{"two", 0, 200}, {"three", 300, 500}}));

  Segment after = segment_of(1000, 2000, {{"a", 1000, 2000}});
  // A segment starting at the cut is all tail; the head cut refuses the same position, so no
  // segment is lost between the two.
  EXPECT_TRUE(tail_segment_at(after, 1000));
  EXPECT_EQ(after.start_ms, 1000u);

  // Nothing from the cut on: refused unchanged. A segment starting before
  // the cut with no word before it is the head's whole, so not the tail's.
  for (Segment before : {segment_of(0, 2000, {{"a", 0, 500}}), segment_of(0, 2000, {}),
                         segment_of(0, 2000, {{"a", 1500, 2000}})}) {
    // Taken before the call, to show that the refusal changes nothing. In the last case the head
    // cut keeps the word, clamped, so a tail would hold it a second time.
    const Segment unchanged = before;
    EXPECT_FALSE(tail_segment_at(before, 1000));
    EXPECT_EQ(before, unchanged);
  }
}

TEST(RetainSegmentsByMask, KeepsMarkedAndUnmaskedSegments) {
  std::vector<Segment> segments(5);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].text = std::to_string(i);
  }
  // The mask covers three of five segments: index 1 is dropped, and 3 and 4, past the end of the
  // mask, are kept. A mask longer than the list, as below, has its extra entries ignored.
  const auto kept = retain_segments_by_mask(segments, {true, false, true});
  // An assertion that stops the test, because the lines after it index up to 3.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].text, "0");
  EXPECT_EQ(kept[1].text, "2");
  EXPECT_EQ(kept[2].text, "3");
  EXPECT_EQ(kept[3].text, "4");
  EXPECT_TRUE(
      retain_segments_by_mask(segments, {false, false, false, false, false, false}).empty());
}

}  // namespace
}  // namespace tamsu::transcript
