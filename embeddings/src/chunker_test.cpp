#include "tamsu/embeddings/chunker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamsu::embeddings {
namespace {

std::string words(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    if (i != first) text += ' ';
    text += "w" + std::to_string(i);
  }
  return text;
}

// 1000 distinct CJK ideographs from U+4E00 on.
std::string ideographs(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    const auto code = static_cast<char32_t>(0x4E00 + i - 1);
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
  return text;
}

TEST(ChunkText, HeadingsAreSkippedAndTheStampGivesTheStart) {
  const auto chunks =
      chunk_text("# Weekly sync\n\n[00:01:23] Alice: we agreed to ship the release on Friday\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "[00:01:23] Alice: we agreed to ship the release on Friday");
  EXPECT_EQ(chunks[0].start_ms, 83000u);
}

TEST(ChunkText, ReadsStartStamps) {
  struct Case {
    const char* stamp;
    std::optional<std::uint32_t> start_ms;
  };
  const Case cases[] = {
      {"[0:75:00]", 75 * 60 * 1000},
      {"[+1:2:3]", 3723000},
      {"[01:23]", std::nullopt},
      {"[00:01:2x]", std::nullopt},
      {"[1:2:3:4]", std::nullopt},
      {"[:1:2]", std::nullopt},
      // The last start 32 bits of milliseconds hold, and one past it.
      {"[1193:2:47]", 4294967000u},
      {"[1193:2:48]", std::nullopt},
      {"(00:00:01)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chunks = chunk_text(std::string(c.stamp) + " Bob: the budget needs another look");
    ASSERT_EQ(chunks.size(), 1u) << c.stamp;
    EXPECT_EQ(chunks[0].start_ms, c.start_ms) << c.stamp;
  }
}

TEST(ChunkText, ParagraphsNeedTwelveLettersOrDigits) {
  // Ten letters and digits, the stamp's included.
  EXPECT_TRUE(chunk_text("[00:00:05] Okay.").empty());
  EXPECT_EQ(chunk_text("[00:00:05] Okay, sure.").size(), 1u);
  EXPECT_TRUE(chunk_text("  \n\n\t\n\n#### Notes with many letters in a heading").empty());
}

TEST(ChunkText, OnlyTwoLineFeedsSeparateParagraphs) {
  const auto crlf = chunk_text("first paragraph text\r\n\r\nsecond paragraph text");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].text, "first paragraph text\r\n\r\nsecond paragraph text");
  const auto two = chunk_text("first paragraph text\n\n\nsecond paragraph text\n \n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "second paragraph text");
}

TEST(ChunkText, LongLatinParagraphsGiveOverlappingWindows) {
  const auto chunks = chunk_text("[00:10:00] " + words(2, 400));
  ASSERT_EQ(chunks.size(), 2u);
  // The stamp is the first of the 400 words.
  EXPECT_EQ(chunks[0].text, "[00:10:00] " + words(2, 300));
  EXPECT_EQ(chunks[1].text, words(251, 400));
  EXPECT_EQ(chunks[0].start_ms, 600000u);
  EXPECT_EQ(chunks[1].start_ms, 600000u);
}

// A transcript's turns follow one another line by line, a blank line only
// where one speaker goes on: one paragraph for a whole stretch of talk.
// Each window starts where the turn it begins in starts, not where the
// paragraph does.
TEST(ChunkText, WindowsOfALongConversationStartAtTheirOwnTurn) {
  std::string paragraph;
  std::vector<std::pair<std::string, std::uint32_t>> turns;
  for (int turn = 0; turn < 12; ++turn) {
    const std::uint32_t at_ms = 5000 + static_cast<std::uint32_t>(turn) * 25000;
    const std::string stamp = fmt::format("[00:{:02}:{:02}]", at_ms / 60000, at_ms / 1000 % 60);
    const std::string line = stamp + (turn % 2 == 0 ? " **Me**: " : " **Person A**: ") +
                             words(turn * 100, turn * 100 + 47);
    if (turn != 0) paragraph += '\n';
    paragraph += line;
    turns.emplace_back(line, at_ms);
  }
  // A stamp that does not begin a line is a speaker's words, not a turn.
  paragraph += " as [00:59:00] said";
  const auto chunks = chunk_text("## Chunk 0\n\n" + paragraph + "\n\n");
  ASSERT_EQ(chunks.size(), 3u);
  for (const Chunk& chunk : chunks) {
    // The turn the window's first word belongs to: the last whose words
    // come at or before it.
    const std::string first_word = chunk.text.substr(0, chunk.text.find(' '));
    std::optional<std::uint32_t> expected;
    for (const auto& [line, at_ms] : turns) {
      if ((" " + line + " ").find(" " + first_word + " ") != std::string::npos) expected = at_ms;
    }
    ASSERT_TRUE(expected) << first_word;
    EXPECT_EQ(chunk.start_ms, expected) << chunk.text.substr(0, 60);
  }
  EXPECT_EQ(chunks[0].start_ms, 5000u);
  EXPECT_GT(chunks[2].start_ms, 200000u);
  // Without a stamp at the head of its lines, every window keeps the
  // paragraph's start.
  const auto unstamped = chunk_text("[00:00:07] " + words(1, 200) + "\nand " + words(201, 500));
  ASSERT_EQ(unstamped.size(), 2u);
  EXPECT_EQ(unstamped[1].start_ms, 7000u);
}

TEST(ChunkText, LongCjkParagraphsGiveOverlappingWindowsWithoutSpaces) {
  const auto chunks = chunk_text(ideographs(1, 1000));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, ideographs(1, 600));
  EXPECT_EQ(chunks[1].text, ideographs(501, 1000));
  EXPECT_EQ(chunks[0].start_ms, std::nullopt);
}

TEST(ChunkText, ShortParagraphsKeepTheirSpacingLongOnesDoNot) {
  const std::string short_one = "line one of it\nline  two of it";
  EXPECT_EQ(chunk_text(short_one)[0].text, short_one);
  // 301 words: the windows join their pieces with single spaces.
  const std::string long_one = words(1, 150) + "\n" + words(151, 200) + "  " + words(201, 301);
  const auto chunks = chunk_text(long_one);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, words(1, 300));
  EXPECT_EQ(chunks[1].text, words(251, 301));
}

TEST(ChunkText, MixedWordsWeighTheirScriptsApart) {
  // "Tokyo東京" is one piece of weight 2 and two of weight 1: 298 words and
  // it make 600 units exactly, one more word goes over.
  const std::string mixed = words(1, 298) + " Tokyo\xE6\x9D\xB1\xE4\xBA\xAC";
  EXPECT_EQ(chunk_text(mixed).size(), 1u);
  const auto over = chunk_text(mixed + " end");
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].text, mixed);
  EXPECT_TRUE(over[1].text.ends_with("Tokyo\xE6\x9D\xB1\xE4\xBA\xAC end")) << over[1].text;
}

}  // namespace
}  // namespace tamsu::embeddings
