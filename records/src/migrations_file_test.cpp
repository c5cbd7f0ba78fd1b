/*
 * Checks which JSON forms the record reader accepts, and the exact indented text the writer gives
 * for a filled and an empty list.
 */
#include "tamsu/records/migrations_file.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

TEST(MigrationsFile, ReadsEveryAcceptedFormAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    bool reads;
    std::vector<std::string> applied;
  };
  // A record may also arrive as an array of its field values in order: [["a"]] sets applied to a,
  // and [] leaves it defaulted. Unknown keys such as later are skipped, but a repeated key or
  // trailing text is refused.
  const Case cases[] = {
      {"{}", true, {}},
      {"[]", true, {}},
      {"[[\"a\"]]", true, {"a"}},
      {" {\"applied\": [\"a\", \"b\"], \"later\": 1} ", true, {"a", "b"}},
      {"{\"applied\":[1]}", false, {}},
      {"{\"applied\":[],\"applied\":[]}", false, {}},
      {"{} x", false, {}},
      {"\"applied\"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto file = deserialize_migrations_file(c.bytes);
    ASSERT_EQ(file.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(file->applied, c.applied);
    }
  }
  auto twice = deserialize_migrations_file("{\"applied\":[],\"applied\":[]}");
  EXPECT_NE(twice.error().message.find("duplicate field `applied`"), std::string::npos);
}

TEST(MigrationsFile, WritesOneIdALineUnderTheKey) {
  EXPECT_EQ(*serialize_migrations_file({{"a", "b"}}),
            "{\n  \"applied\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(*serialize_migrations_file({}), "{\n  \"applied\": []\n}");
}

}  // namespace
}  // namespace tamsu::records
