/*
 * Tests how transcripts become turns and windows, from the rules for single lines up to a mixed
 * transcript at several budgets. `turn` builds input that sits exactly on a wanted estimate, so
 * the cases can probe both sides of a limit. `words_of` takes the repeated prefixes off again to
 * show that splitting loses and reorders nothing. Expected sizes follow from `estimate_tokens`, so
 * a change to its weights can break the fixed numbers here.
 */
#include "tamsu/summarize/windows.hpp"

#include <gtest/gtest.h>

#include "tamsu/summarize/prompts.hpp"

namespace tamsu::summarize {
namespace {

// A turn of about `tokens` estimated tokens (3 characters make about one).
std::string turn(std::string_view stamp, std::string_view speaker, std::uint64_t tokens) {
  std::string line = "[" + std::string(stamp) + "] **" + std::string(speaker) + "**: ";
  // Length alone brings the line near its goal, 1176 characters for 400 tokens, so that few
  // estimates are needed. The measured loops then overshoot and step back one character at a time.
  // `tokens` must exceed what the label costs, or stepping back would eat into it.
  const auto chars = static_cast<std::size_t>(static_cast<double>(tokens) / 0.34);
  while (line.size() + 3 < chars) line.append("ab ");
  while (estimate_tokens(line) < tokens) line.append("ab ");
  while (estimate_tokens(line) > tokens) line.pop_back();
  // Lines lose trailing white space; an ordinary character costs the same.
  if (line.back() == ' ') line.back() = 'x';
  return line;
}

// The words of every window, each piece's prefix removed.
std::vector<std::string> words_of(const std::vector<std::string>& windows,
                                  std::string_view prefix) {
  std::vector<std::string> words;
  for (const std::string& window : windows) {
    std::size_t pos = 0;
    // The `<=` also visits an empty line at the very end, so an empty window or a trailing line
    // feed fails the prefix check.
    while (pos <= window.size()) {
      std::size_t feed = window.find('\n', pos);
      if (feed == std::string::npos) feed = window.size();
      std::string_view line = std::string_view(window).substr(pos, feed - pos);
      pos = feed + 1;
      EXPECT_TRUE(line.starts_with(prefix)) << line.substr(0, 40);
      line.remove_prefix(prefix.size());
      std::size_t at = 0;
      while (at < line.size()) {
        std::size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        if (space > at) words.emplace_back(line.substr(at, space - at));
        at = space + 1;
      }
    }
  }
  return words;
}

TEST(TranscriptTurns, LinesAndTurnStarts) {
  const std::string text =
      "# Transcript: Weekly\n"
      "_Provider: whisper (base)_\n"
      "\n"
      "preamble line\n"
      "## Chunk 1\n"
      "[00:00:01] **Ana**: hello   \r\n"
      "  continued\n"
      "[00:00:02]\n"
      " [00:00:03] **Bo**: indented is no start\n"
      "[00:00:04]x\n"
      "_\n"
      "   \n"
      "[0a:00:05] **Cy**: no start either";
  // Ten bytes of timestamp or an indented one continue a turn, while "[00:00:04]x" starts one
  // without any space or label. Leading spaces survive, trailing ones and the carriage return do
  // not.
  const std::vector<std::string> expected = {
      "preamble line",
      "[00:00:01] **Ana**: hello\n  continued\n[00:00:02]\n [00:00:03] **Bo**: indented is no "
      "start",
      "[00:00:04]x\n_\n[0a:00:05] **Cy**: no start either",
  };
  EXPECT_EQ(split_transcript_turns(text), expected);
  EXPECT_TRUE(split_transcript_turns("# Only\n_a heading_\n\n  \n").empty());
  // Text made only of dropped lines gives no window at all, not one empty window.
  EXPECT_TRUE(window_transcript("# Only\n_a heading_\n", 1000).empty());
}

TEST(TranscriptWindows, ShortTextIsOneWindow) {
  const std::string text = "# T\n[00:00:01] **Ana**: hi  \n  more\n\n[00:00:02] **Bo**: yo\n";
  // The blank line between the turns is gone, and one line feed joins them.
  EXPECT_EQ(window_transcript(text, 1000),
            std::vector<std::string>{"[00:00:01] **Ana**: hi\n  more\n[00:00:02] **Bo**: yo"});
}

TEST(TranscriptWindows, TwoTurnsOf400FitABudgetOf1000) {
  std::string text;
  std::vector<std::string> turns;
  for (int i = 0; i < 5; ++i) {
    turns.push_back(turn("00:00:0" + std::to_string(i), "Ana", 400));
    ASSERT_EQ(estimate_tokens(turns.back()), 400u);
    text += turns.back() + "\n";
  }
  // Each turn costs 401 with its line feed: two make 802, and a third would make 1203.
  const std::vector<std::string> expected = {turns[0] + "\n" + turns[1], turns[2] + "\n" + turns[3],
                                             turns[4]};
  EXPECT_EQ(window_transcript(text, 1000), expected);
}

TEST(TranscriptWindows, TurnAtTheBudgetIsSplitWithItsPrefix) {
  // 999 plus the line feed's token is exactly 1000, so this turn stays whole; one token more and
  // it is split.
  const std::string below = turn("00:10:00", "Ana", 999);
  EXPECT_EQ(window_transcript(below, 1000), std::vector<std::string>{below});

  const std::string at = turn("00:10:00", "Ana", 1000);
  const std::vector<std::string> windows = window_transcript(at, 1000);
  ASSERT_GE(windows.size(), 2u);
  for (const std::string& window : windows) {
    EXPECT_LE(estimate_tokens(window), 1000u);
    EXPECT_FALSE(window.empty());
  }
  const std::string prefix = "[00:10:00] **Ana**: ";
  // Comparing words rather than text allows for the repeated prefix and for where the cuts fall.
  EXPECT_EQ(words_of(windows, prefix), words_of({at}, prefix));
}

TEST(TranscriptWindows, PrefixFallsBackToElevenBytes) {
  struct Case {
    std::string head;
    std::string prefix;
  };
  // None of these heads has a usable label, so the pieces repeat only the timestamp and at most
  // one byte. In the last case byte 11 is the second half of the character, and the prefix steps
  // back to 10.
  const Case cases[] = {
      // Bold text ahead of the label: two "**" before the first "**: ".
      {"[00:10:00] **Note** from **Ana**: ", "[00:10:00] "},
      {"[00:10:00] Ana said: ", "[00:10:00] "},
      // An 11-byte prefix would end inside the 'é'.
      {"[00:10:00]\xC3\xA9 said: ", "[00:10:00]"},
  };
  for (const Case& c : cases) {
    std::string text = c.head;
    for (int i = 0; i < 720; ++i) text += "word ";  // about 1200 tokens
    const std::vector<std::string> windows = window_transcript(text, 1000);
    ASSERT_GE(windows.size(), 2u) << c.head;
    for (const std::string& window : windows) {
      EXPECT_TRUE(window.starts_with(c.prefix)) << c.head;
    }
    // The first piece still has the whole head as part of its body; the second must not repeat it.
    EXPECT_FALSE(windows[1].starts_with(c.head)) << c.head;
  }
}

TEST(TranscriptWindows, LongWordIsCutIntoRuns) {
  // A pasted 20 kB token: far above any piece budget.
  const std::string word(20000, 'k');
  const std::string text = "[00:00:05] **Bo**: see " + word + " end";
  const std::vector<std::string> windows = window_transcript(text, 1000);
  std::string joined;
  for (const std::string& window : windows) {
    ASSERT_TRUE(window.starts_with("[00:00:05] **Bo**: "));
    EXPECT_LE(estimate_tokens(window), 1000u);
    // 19 is the length of "[00:00:05] **Bo**: ".
    joined += window.substr(19) + " ";
  }
  // A stretch of 1000 within one window shows that the word is cut into long runs, not small
  // fragments.
  EXPECT_NE(joined.find(word.substr(0, 1000)), std::string::npos);
  std::size_t ks = 0;
  for (char c : joined) ks += c == 'k';
  // Neither the prefix nor the other words contain a 'k', so the count proves that no character
  // was lost or doubled.
  EXPECT_EQ(ks, word.size());

  // A budget below the prefix's estimate still gives runs of 50 tokens (147
  // ordinary characters), each piece above the budget and so a window of
  // its own.
  const std::string prefix = "[00:00:05] **" + std::string(400, 'B') + "**: ";
  const std::vector<std::string> small = window_transcript(prefix + std::string(600, 'w'), 100);
  ASSERT_EQ(small.size(), 5u);
  for (std::size_t i = 0; i < small.size(); ++i) {
    ASSERT_TRUE(small[i].starts_with(prefix));
    // 600 characters are four runs of 147, which make 588, and a last one of 12.
    EXPECT_EQ(small[i].size() - prefix.size(), i < 4 ? 147u : 12u);
  }
}

TEST(TranscriptWindows, EveryTurnAppearsOnce) {
  std::string text = "# Transcript: t\n";
  std::vector<std::string> turns;
  for (int i = 0; i < 40; ++i) {
    const std::string stamp = "00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
    // Sizes stay below 750, under the smallest budget, so no turn is split and the windows joined
    // together must equal the turns.
    turns.push_back(
        turn(stamp, i % 2 ? "Ana" : "Bo", static_cast<std::uint64_t>(50 + (i * 37) % 700)));
    text += turns.back() + "\n";
    // Headings and blank lines between turns must leave no trace in the windows.
    if (i % 7 == 0) text += "\n## Chunk\n";
  }
  for (std::uint64_t budget : {1000u, 1500u, 4210u}) {
    std::string joined;
    for (const std::string& window : window_transcript(text, budget)) {
      EXPECT_LE(estimate_tokens(window), budget);
      joined += window + "\n";
    }
    std::string expected;
    for (const std::string& t : turns) expected += t + "\n";
    EXPECT_EQ(joined, expected) << budget;
  }
}

}  // namespace
}  // namespace tamsu::summarize
