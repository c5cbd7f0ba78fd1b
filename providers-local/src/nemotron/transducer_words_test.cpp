#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/providers-local/transducer.hpp"

namespace tamsu::providers_local {
namespace {

using Words = std::vector<TimedWord>;

TEST(TokenTable, RowsAndTheirChecks) {
  EXPECT_EQ(parse_token_table("\u2581the 123\r\n\nab\na b 7\n"),
            (std::vector<std::string>{"\u2581the", "ab", "a b"}));

  std::string text;
  for (int i = 0; i < 1024; ++i) text += fmt::format("t{} {}\n", i, i);
  auto short_table = check_token_table(parse_token_table(text));
  ASSERT_FALSE(short_table);
  EXPECT_EQ(short_table.error().display(),
            "model files mismatch: tokens.txt has 1024 rows (blank row None), expected 1025 ending "
            "in <blk>");
  EXPECT_TRUE(check_token_table(parse_token_table(text + "<blk> 1024\n")));
  EXPECT_TRUE(check_token_table(parse_token_table(text + "<blk> 1024")));
  auto unknown = check_token_table(parse_token_table(text + "<unk> 1024\n"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "tokens.txt has 1025 rows (blank row Some(\"<unk>\")), expected 1025 ending in <blk>");
  EXPECT_EQ(optional_text_for_message(std::string("a\"b\\c")), "Some(\"a\\\"b\\\\c\")");
}

TEST(TransducerError, DisplayTexts) {
  EXPECT_EQ(TransducerError::io("gone").display(), "IO error: gone");
  EXPECT_EQ(TransducerError::shape("rank").display(), "array shape error: rank");
  EXPECT_EQ(TransducerError::load("/m/joiner.onnx", "bad").display(),
            "cannot load /m/joiner.onnx: bad");
  EXPECT_EQ(TransducerError::runtime("boom").display(), "ort error: boom");
}

TEST(PushTokenPiece, PiecesBecomeWords) {
  std::optional<TimedWord> pending;
  EXPECT_FALSE(push_token_piece(pending, {"\u2581hel", 160}));
  EXPECT_FALSE(push_token_piece(pending, {"<unk>", 200}));
  EXPECT_FALSE(push_token_piece(pending, {"lo", 240}));
  EXPECT_EQ(push_token_piece(pending, {"\u2581world", 400}), (TimedWord{"hello", 160, 320}));
  EXPECT_EQ(finish_pending_word(pending), (TimedWord{"world", 400, 480}));
  EXPECT_FALSE(pending);

  // An empty word and a filler are dropped; a piece with nothing pending
  // starts a word of its own.
  EXPECT_FALSE(push_token_piece(pending, {"\u2581", 0}));
  EXPECT_FALSE(push_token_piece(pending, {"\u2581Um,", 80}));
  EXPECT_FALSE(push_token_piece(pending, {"\u2581", 160}));
  EXPECT_FALSE(finish_pending_word(pending));
  EXPECT_FALSE(push_token_piece(pending, {"ing", 800}));
  EXPECT_EQ(finish_pending_word(pending), (TimedWord{"ing", 800, 880}));
}

// Pieces for whole words, each taking one 80 ms frame.
std::vector<TokenPiece> transducer_words_at(
    std::vector<std::pair<std::string, std::uint64_t>> words) {
  std::vector<TokenPiece> pieces;
  for (auto& [text, at] : words) pieces.push_back({"\u2581" + text, at});
  return pieces;
}

TEST(WordGrouper, PausesCloseGroups) {
  struct Case {
    const char* name;
    std::uint64_t second_word_at;
    std::uint64_t long_group_gap;
    std::size_t groups;
  };
  // The first word ends at 80 ms.
  const std::vector<Case> cases = {
      {"1999 ms after the previous end joins", 80 + 1999, 0, 1},
      {"2000 ms after starts a new group", 80 + 2000, 0, 2},
  };
  for (const Case& c : cases) {
    WordGrouper grouper;
    auto closed = grouper.group_tokens(
        transducer_words_at({{"a", 0}, {"b", c.second_word_at}, {"c", c.second_word_at + 100}}));
    auto rest = grouper.settle_groups(0, true);
    EXPECT_EQ(closed.size() + rest.size(), c.groups) << c.name;
  }
  // Once a group spans more than 11999 ms, 250 ms of pause close it.
  for (const auto& [gap, groups] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{249, 1}, {250, 2}}) {
    WordGrouper grouper;
    std::vector<std::pair<std::string, std::uint64_t>> words;
    for (std::uint64_t at = 0; at <= 12000; at += 200) words.push_back({"w", at});
    // The last of those ends at 12080: the group spans 12080 ms.
    words.push_back({"next", 12080 + gap});
    words.push_back({"end", 12080 + gap + 100});
    auto closed = grouper.group_tokens(transducer_words_at(words));
    EXPECT_EQ(closed.size() + grouper.settle_groups(0, true).size(), groups) << gap;
  }
}

TEST(WordGrouper, SettlingCommitsQuietWordsAndClosesQuietGroups) {
  WordGrouper grouper;
  EXPECT_TRUE(grouper.group_tokens(transducer_words_at({{"hello", 0}, {"there", 500}})).empty());
  EXPECT_EQ(grouper.interim_words(), (Words{{"hello", 0, 80}, {"there", 500, 580}}));
  // "there" is still pending: it may get more pieces.
  EXPECT_TRUE(grouper.settle_groups(2000, false).empty());
  // 2000 ms after its end it joins the group; with nothing pending the
  // quiet group closes in the same turn.
  auto closed = grouper.settle_groups(2580, false);
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0], (Words{{"hello", 0, 80}, {"there", 500, 580}}));
  EXPECT_TRUE(grouper.interim_words().empty());

  // A pending filler at the end makes no segment; a real pending word is
  // committed.
  grouper.group_tokens(transducer_words_at({{"um", 5000}}));
  EXPECT_TRUE(grouper.interim_words().empty());
  EXPECT_TRUE(grouper.settle_groups(5100, true).empty());
  grouper.group_tokens(transducer_words_at({{"bye", 6000}}));
  EXPECT_EQ(grouper.settle_groups(6100, true), (WordGrouper::Groups{{{"bye", 6000, 6080}}}));

  // After a failure the pending word is committed but its group stays open.
  grouper.group_tokens(transducer_words_at({{"one", 9000}, {"two", 9200}}));
  EXPECT_TRUE(grouper.commit_pending_word().empty());
  EXPECT_EQ(grouper.interim_words(), (Words{{"one", 9000, 9080}, {"two", 9200, 9280}}));
}

}  // namespace
}  // namespace tamsu::providers_local
