#include "tamsu/profile/library_hints.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::profile {
namespace {

using Terms = std::vector<std::string>;

TEST(LibraryHints, VocabularyAndHintTermsDropBlanksAndRepeatsIgnoringCase) {
  struct Case {
    const char* text;
    Terms terms;
  };
  for (const Case& c : {Case{"", {}}, Case{" , \n,", {}}, Case{"Q3 roadmap", {"Q3 roadmap"}},
                        Case{" Alpha ,beta\nALPHA\r\n Gamma ", {"Alpha", "beta", "Gamma"}}}) {
    EXPECT_EQ(split_vocabulary_terms(c.text), c.terms) << c.text;
  }
  EXPECT_EQ(distinct_hint_terms({{" Ada ", "Bob", ""}, {"ada", "Kubernetes", "bob"}}),
            (Terms{"Ada", "Bob", "Kubernetes"}));
}

TEST(LibraryHints, TagTermsFollowTheRequestedIdsAndSurviveABadFile) {
  tamsu::testing::TempDir dir("tamsu-hints");
  std::ofstream(dir.path() / "tags.json")
      << R"({"schema_version":1,"tags":[{"id":"a","name":"A","vocab_md":"one, two"},)"
      << R"({"id":"b","name":"B","vocab_md":"Two\nthree"},{"id":"c","name":"C"}]})";
  EXPECT_EQ(tag_vocabulary_terms(dir.path(), {"b", "missing", "c", "a"}),
            (Terms{"Two", "three", "one"}));
  std::ofstream(dir.path() / "tags.json") << "{not json";
  EXPECT_EQ(tag_vocabulary_terms(dir.path(), {"a"}), Terms{});
}

TEST(LibraryHints, RequestedTagIdsFollowMergesAndDropDeletedAndUnknownOnes) {
  tamsu::testing::TempDir dir("tamsu-tag-ids");
  // No file: no tags exist, so no id is known.
  EXPECT_EQ(known_tag_ids_of(load_tag_ids(dir.path()), {"a"}), Terms{});
  // x was merged into y, y into a; z deleted; p and q merged into each other.
  std::ofstream(dir.path() / "tags.json")
      << R"({"schema_version":1,"tags":[{"id":"a","name":"A"},{"id":"b","name":"B"}],)"
      << R"("deleted":[{"id":"x","at":5,"into":"y"},{"id":"y","at":6,"into":"a"},)"
      << R"({"id":"z","at":7},{"id":"p","at":8,"into":"q"},{"id":"q","at":9,"into":"p"}]})";
  const KnownTagIds known = load_tag_ids(dir.path());
  EXPECT_EQ(follow_into_chain("x", known), "a");
  EXPECT_EQ(follow_into_chain("p", known), std::nullopt);
  EXPECT_EQ(known_tag_ids_of(known, {"b", "x", "z", "nobody", "a", "p", "b"}), (Terms{"b", "a"}));
  // A damaged file cannot tell: the ids stay as asked.
  std::ofstream(dir.path() / "tags.json") << "{not json";
  EXPECT_EQ(known_tag_ids_of(load_tag_ids(dir.path()), {"b", "nobody"}), (Terms{"b", "nobody"}));
}

TEST(LibraryHints, UpsertContactFindsByNameKeepsOtherRecordsAndNeverOverwritesADamagedFile) {
  tamsu::testing::TempDir dir("tamsu-contacts");
  const auto path = dir.path() / "contacts.json";
  std::ofstream(path) << R"({"schema_version":1,"contacts":[{"id":"c-1","display_name":"Bob",)"
                      << R"("emails":["bob@example.org"],"created_at_unix_seconds":5,"x":1}],)"
                      << R"("deleted":[],"future":true})";
  auto bob = upsert_contact(dir.path(), "  bob ");
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, "c-1");
  auto ada = upsert_contact(dir.path(), "Ada");
  ASSERT_TRUE(ada);
  auto again = upsert_contact(dir.path(), "ADA");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ada);

  std::ifstream in(path);
  auto file = json::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("future")->as_bool(), true);
  const auto& contacts = *file->find("contacts")->as_list();
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0].find("x")->as_u64(), 1u);
  EXPECT_EQ(*contacts[1].find("display_name")->as_string(), "Ada");
  EXPECT_TRUE(contacts[1].find("emails")->as_list()->empty());

  std::ofstream(path) << "{broken";
  auto refused = upsert_contact(dir.path(), "Eve");
  ASSERT_FALSE(refused);
  std::ifstream damaged(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(damaged), {}), "{broken");
}

}  // namespace
}  // namespace tamsu::profile
