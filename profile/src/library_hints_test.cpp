#include "tamsu/profile/library_hints.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::profile {
namespace {

using Terms = std::vector<std::string>;

TEST(LibraryHints, TagsReadInFileOrderAndABadFileIsAnError) {
  tamsu::testing::TempDir dir("tamsu-hints");
  auto none = load_library_tags(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::ofstream(dir.path() / "tags.json")
      << R"({"schema_version":1,"tags":[{"id":"a","name":"A","vocab_md":"one, two"},)"
      << R"({"name":"no id"},{"id":"b","name":"B","prompt_md":"Focus","vocab_md":null}]})";
  auto tags = load_library_tags(dir.path());
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].id, "a");
  EXPECT_EQ((*tags)[0].vocab_md, "one, two");
  EXPECT_EQ((*tags)[0].prompt_md, std::nullopt);
  EXPECT_EQ((*tags)[1].name, "B");
  EXPECT_EQ((*tags)[1].prompt_md, "Focus");
  EXPECT_EQ((*tags)[1].vocab_md, std::nullopt);
  std::ofstream(dir.path() / "tags.json") << "{not json";
  auto bad = load_library_tags(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ContactError::Kind::Invalid);
  EXPECT_TRUE(bad.error().text.starts_with("parse tags.json: ")) << bad.error().text;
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
