/*
 * Checks how vocabulary text becomes a list of terms: splitting one text, gathering the terms of
 * chosen tags, merging hint lists, and trimming and capping a text. In the three that yield lists,
 * blank terms drop out and repeats are matched without regard to case, the first spelling met
 * winning. The tests share no state.
 */
#include "tamsu/transcript/vocabulary.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::transcript {
namespace {

using Terms = std::vector<std::string>;

TEST(Vocabulary, TextsSplitAtCommasAndLineFeedsOnly) {
  struct Case {
    const char* text;
    Terms terms;
  };
  // In "a\tb\r\nc" the split falls at the line feed; the carriage return goes as trimmed white
  // space, while the inner tab stays.
  const Case cases[] = {
      {"Acme, acme\nACME", {"Acme"}},
      {"a, b,,c\n", {"a", "b", "c"}},
      {"a; b", {"a; b"}},
      {"a\tb\r\nc", {"a\tb", "c"}},
      // Full Unicode lower case: the first spelling stays.
      {"\u00c9COLE, \u00e9cole", {"\u00c9COLE"}},
      {"\u00a0Acme\u2003,\u3000", {"Acme"}},
      {" , \n", {}},
      {"", {}},
      {"Q3 roadmap", {"Q3 roadmap"}},
      {" Alpha ,beta\nALPHA\r\n Gamma ", {"Alpha", "beta", "Gamma"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_vocabulary_terms(c.text), c.terms) << c.text;
}

struct VocabularyTestTag {
  std::string id;
  std::optional<std::string> vocab_md;
};

TEST(Vocabulary, TagTermsFollowTheIdsAndKeepTheFirstTagsForm) {
  const std::vector<VocabularyTestTag> tags = {
      {"a", "Roadmap, Kubernetes"}, {"b", "kubernetes\nHelm"}, {"c", std::nullopt}, {"a", "Later"}};
  // The id order decides, not the tag order: "b" comes first, so its "kubernetes" beats
  // "Kubernetes" from "a". "missing" and the textless "c" add nothing, and the second tag with id
  // "a" is ignored.
  EXPECT_EQ(tag_vocabulary_terms(tags, {"b", "missing", "c", "a"}),
            (Terms{"kubernetes", "Helm", "Roadmap"}));
  EXPECT_EQ(tag_vocabulary_terms(tags, {"a", "b"}), (Terms{"Roadmap", "Kubernetes", "Helm"}));
  EXPECT_EQ(tag_vocabulary_terms(tags, {}), Terms{});
}

TEST(Vocabulary, HintListsMergeInOrder) {
  EXPECT_EQ(distinct_hint_terms({{"Dana", " "}, {"dana", "Roadmap"}}), (Terms{"Dana", "Roadmap"}));
  EXPECT_EQ(distinct_hint_terms({{" Ada "}, {}, {"ADA", "Bob"}}), (Terms{"Ada", "Bob"}));
  EXPECT_EQ(distinct_hint_terms({{" Ada ", "Bob", ""}, {"ada", "Kubernetes", "bob"}}),
            (Terms{"Ada", "Bob", "Kubernetes"}));
}

TEST(Vocabulary, AStoredTextIsTrimmedAndCutInCharacters) {
  EXPECT_EQ(normalize_vocabulary_text(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_vocabulary_text(std::string("   \n\u00a0")), std::nullopt);
  EXPECT_EQ(normalize_vocabulary_text(std::string(" a, b \n")), "a, b");
  std::string long_text;
  // Two UTF-8 bytes each, so 2048 kept characters make 4096 bytes; a cut counted in bytes would
  // fail here.
  for (int i = 0; i < 3000; ++i) long_text += "\u00e9";
  const std::optional<std::string> kept = normalize_vocabulary_text(long_text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(common::utf8_length(*kept), 2048u);
  EXPECT_EQ(kept->size(), 4096u);
}

}  // namespace
}  // namespace tamsu::transcript
