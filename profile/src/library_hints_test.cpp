/*
 * Checks splitting, merging and tag lookup of hint terms on small literal inputs, comparing order
 * and spelling as well as content.
 */
#include "tamsu/profile/library_hints.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tamsu::profile {
namespace {

using Terms = std::vector<std::string>;

TEST(LibraryHints, VocabularyAndHintTermsDropBlanksAndRepeatsIgnoringCase) {
  struct Case {
    const char* text;
    Terms terms;
  };
  // In the last case "ALPHA" repeats "Alpha" and is dropped, and the carriage return after it is
  // trimmed away.
  for (const Case& c : {Case{"", {}}, Case{" , \n,", {}}, Case{"Q3 roadmap", {"Q3 roadmap"}},
                        Case{" Alpha ,beta\nALPHA\r\n Gamma ", {"Alpha", "beta", "Gamma"}}}) {
    EXPECT_EQ(split_vocabulary_terms(c.text), c.terms) << c.text;
  }
  EXPECT_EQ(distinct_hint_terms({{" Ada ", "Bob", ""}, {"ada", "Kubernetes", "bob"}}),
            (Terms{"Ada", "Bob", "Kubernetes"}));
}

TEST(LibraryHints, TagTermsFollowTheRequestedIds) {
  auto tag = [](std::string id, std::optional<std::string> vocab) {
    records::Tag t;
    t.id = std::move(id);
    t.vocab_md = std::move(vocab);
    return t;
  };
  // Two tags share the id "a"; the lookup stops at the first, so "shadowed" must not appear.
  const std::vector<records::Tag> tags = {tag("a", "one, two"), tag("b", "Two\nthree"),
                                          tag("c", std::nullopt), tag("a", "shadowed")};
  // Output follows the requested ids, not the tag order: "b" comes first, so its "Two" is kept and
  // the "two" of "a" is dropped.
  EXPECT_EQ(tag_vocabulary_terms(tags, {"b", "missing", "c", "a"}), (Terms{"Two", "three", "one"}));
  EXPECT_EQ(tag_vocabulary_terms({}, {"a"}), Terms{});
}

}  // namespace
}  // namespace tamsu::profile
