/*
 * Pins down the exact bytes and the refusals of the tag and contact library files and of the
 * request readers next to them. Library files are built in memory out of order, serialized and
 * compared with literal text, so sorting, key order and left-out members all count. Single-record
 * serializers have tests of their own because their key order differs from that of the files.
 * Reader tests feed literal JSON to the file readers, or pass it through json::parse_json to the
 * request readers, then look at the fields or the error text.
 */
#include <string>

#include <gtest/gtest.h>

#include "tamsu/records/contacts.hpp"
#include "tamsu/records/search_request.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/tags.hpp"

namespace tamsu::records {
namespace {

// Leaves the optional members unset so that a test can switch on one at a time. The colour and the
// time 10 stand verbatim in the expected texts; a change here breaks those literals.
Tag bare_tag(std::string id, std::string name) {
  Tag tag;
  tag.id = std::move(id);
  tag.name = std::move(name);
  tag.color_hex = "#abc";
  tag.created_at_unix_seconds = 10;
  return tag;
}

// finish() runs on an rvalue, so the writer is spent afterwards. A writer failure becomes an empty
// string, which cannot equal the JSON a test expects.
std::string tag_form(const Tag& tag) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  serialize_tag(w, tag);
  return std::move(w).finish().value_or("");
}

// Folds a result into a string that is empty on success, so the table test can keep tags and
// contacts results, whose types differ, in one variable.
template <class T>
std::string read_error(const json::Result<T>& result) {
  return result ? std::string() : result.error().to_string();
}

TEST(TagsFileBytes, SortedCompactAndKeyOrdered) {
  TagsFile file;
  // Ids go in as b, a, c and must come out as a, b, c, so the output order cannot be an accident
  // of insertion.
  file.tags = {bare_tag("b", "Bee"), bare_tag("a", "Ay"), bare_tag("c", "Cee")};
  // An unknown member is sorted in among the known keys: icon lands between
  // created_at_unix_seconds and id.
  file.tags[0].extra["icon"] = json::JsonValue::Object{{"shape", json::JsonValue::List{1, 2}}};
  file.tags[2].prompt_md = "say \"hi\"\n";
  // An unset update time leaves its key out, as for a and b, while an unset prompt_md or vocab_md
  // is still written as null.
  file.tags[2].updated_at_unix_seconds = -4;
  file.extra["zz"] = true;
  const std::string expected =
      R"({"schema_version":1,"tags":[)"
      R"({"color_hex":"#abc","created_at_unix_seconds":10,"id":"a","name":"Ay","prompt_md":null,"use_count":0,"vocab_md":null},)"
      R"({"color_hex":"#abc","created_at_unix_seconds":10,"icon":{"shape":[1,2]},"id":"b","name":"Bee","prompt_md":null,"use_count":0,"vocab_md":null},)"
      R"({"color_hex":"#abc","created_at_unix_seconds":10,"id":"c","name":"Cee","prompt_md":"say \"hi\"\n","updated_at_unix_seconds":-4,"use_count":0,"vocab_md":null}],)"
      R"("zz":true})";
  const std::string bytes = serialize_tags_file(file);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);

  auto back = deserialize_tags_file(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  // Tag b is at index 0 in the source and at index 1 once read back. The comparison also shows
  // that serializing left file in its own order: a sort in place would have moved tag a, which has
  // no extra members, to index 0.
  EXPECT_EQ(back->tags[1].extra, file.tags[0].extra);
  EXPECT_EQ(serialize_tags_file(*back), expected);
}

// An empty deleted list leaves its key out, as in the test above, while an empty tags list is
// still written as [].
TEST(TagsFileBytes, TombstonesSortedWithIntoOnlyWhenMerged) {
  TagsFile file;
  file.deleted = {Tombstone{"y", 5, std::nullopt, {}}, Tombstone{"x", 7, "a", {}}};
  EXPECT_EQ(serialize_tags_file(file),
            R"({"deleted":[{"at":7,"id":"x","into":"a"},{"at":5,"id":"y"}],)"
            R"("schema_version":1,"tags":[]})");
}

TEST(ContactsFileBytes, SortedCompactAndKeyOrdered) {
  ContactsFile file;
  // Contacts are sorted by id, but the addresses inside one contact keep their given order, z
  // before a. The unknown phone member takes its place by key order, after id.
  Contact b{"b", "Bo", {"z@x.org", "a@x.org"}, 3, 4, {{"phone", "1"}}};
  Contact a{"a", "Al", {}, 2, std::nullopt, {}};
  file.contacts = {b, a};
  file.deleted = {Tombstone{"c", 9, std::nullopt, {}}};
  EXPECT_EQ(
      serialize_contacts_file(file),
      R"({"contacts":[)"
      R"({"created_at_unix_seconds":2,"display_name":"Al","emails":[],"id":"a"},)"
      R"({"created_at_unix_seconds":3,"display_name":"Bo","emails":["z@x.org","a@x.org"],"id":"b","phone":"1","updated_at_unix_seconds":4}],)"
      R"("deleted":[{"at":9,"id":"c"}],"schema_version":1})");
}

TEST(LibraryFilesReader, Table) {
  // The enclosing object adds a level of its own: 126 arrays make 127 levels, which read, and 127
  // arrays make 128, which are refused.
  const std::string nested126 = std::string(126, '[') + std::string(126, ']');
  const std::string nested127 = std::string(127, '[') + std::string(127, ']');
  // The flag picks the reader. The error is matched as a substring, so a row need not spell out
  // what to_string() puts around the message.
  struct Case {
    const char* name;
    std::string input;
    bool contacts;
    std::string error;  // empty: reads
  };
  // A float is refused for an integer field even when whole, as 3.0 is, and -1 counts as a bad
  // value rather than a bad type. Tags and files must be objects; a list is refused here, although
  // the create-tag and search requests accept one.
  const Case cases[] = {
      {"empty object", "{}", false, ""},
      {"empty contacts object", "{}", true, ""},
      {"newer version", R"({"schema_version":7,"tags":[]})", false, ""},
      {"emails null",
       R"({"contacts":[{"id":"c","display_name":"n","created_at_unix_seconds":1,"emails":null}]})",
       true, "invalid type: null, expected a sequence"},
      {"email number",
       R"({"contacts":[{"id":"c","display_name":"n","created_at_unix_seconds":1,"emails":[5]}]})",
       true, "invalid type: integer `5`, expected a string"},
      {"use_count float",
       R"({"tags":[{"id":"t","name":"n","color_hex":"#fff","created_at_unix_seconds":1,"use_count":3.0}]})",
       false, "invalid type: floating point `3.0`, expected u32"},
      {"use_count negative",
       R"({"tags":[{"id":"t","name":"n","color_hex":"#fff","created_at_unix_seconds":1,"use_count":-1}]})",
       false, "invalid value: integer `-1`, expected u32"},
      {"first missing field",
       R"({"tags":[{"id":"t","color_hex":"#fff","created_at_unix_seconds":1}]})", false,
       "missing field `name`"},
      {"tag as array", R"({"tags":[["t","n"]]})", false,
       "invalid type: sequence, expected struct Tag"},
      {"file as array", "[]", false, "invalid type: sequence, expected struct TagsFile"},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
      {"empty file", "", false, "EOF while parsing a value"},
      {"126 nested arrays", R"({"deep":)" + nested126 + "}", false, ""},
      {"127 nested arrays", R"({"deep":)" + nested127 + "}", false, "recursion limit exceeded"},
      {"deleted twice", R"({"deleted":[],"deleted":[]})", false, "duplicate field `deleted`"},
      {"tombstone without at", R"({"deleted":[{"id":"x"}]})", true, "missing field `at`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.contacts ? read_error(deserialize_contacts_file(c.input))
                                           : read_error(deserialize_tags_file(c.input));
    if (c.error.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
  }
}

TEST(LibraryFilesReader, DefaultsAndKeptMembers) {
  // The unknown key k comes twice and its last value, 2, is kept, whereas the table above refuses
  // a repeated known key. A missing schema_version reads as 1.
  auto file = deserialize_tags_file(
      R"({"tags":[{"id":"t","name":"n","color_hex":"x","prompt_md":null,"created_at_unix_seconds":1,)"
      R"("use_count":2,"k":1,"k":2}],"v":"kept"})");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->schema_version, 1u);
  EXPECT_FALSE(file->tags[0].prompt_md);
  EXPECT_FALSE(file->tags[0].updated_at_unix_seconds);
  EXPECT_EQ(file->tags[0].extra.at("k"), json::JsonValue(2));
  EXPECT_EQ(file->extra.at("v"), json::JsonValue("kept"));

  // Leaving emails out gives an empty list, though an explicit null is refused in the table above.
  auto contacts = deserialize_contacts_file(
      R"({"contacts":[{"id":"c","display_name":"n","created_at_unix_seconds":1}]})");
  ASSERT_TRUE(contacts);
  EXPECT_TRUE(contacts->contacts[0].emails.empty());
}

// A tag on its own has a fixed field order that starts with id, not the alphabetical order of the
// library file.
TEST(TagForm, BareTagAndKeptMembers) {
  Tag tag = bare_tag("t", "Work");
  tag.created_at_unix_seconds = -3;
  EXPECT_EQ(tag_form(tag),
            R"({"id":"t","name":"Work","color_hex":"#abc","prompt_md":null,"vocab_md":null,)"
            R"("created_at_unix_seconds":-3,"use_count":0})");
  // Unknown members follow the known ones in key order: zeta is added first, yet alpha is written
  // first.
  tag.updated_at_unix_seconds = 9;
  tag.extra["zeta"] = 1;
  tag.extra["alpha"] = "a";
  EXPECT_EQ(
      tag_form(tag),
      R"({"id":"t","name":"Work","color_hex":"#abc","prompt_md":null,"vocab_md":null,)"
      R"("created_at_unix_seconds":-3,"use_count":0,"updated_at_unix_seconds":9,"alpha":"a","zeta":1})");
}

// An absent suggestion writes null rather than nothing, so it still fills its place in the list.
TEST(TagForm, SuggestionAndContact) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_list();
  serialize_tag_suggestion(w, std::nullopt);
  serialize_tag_suggestion(w, LastTimeSuggestion{"s1", {"a", "b"}});
  serialize_contact(w, Contact{"c", "Ann", {"a@x.org"}, 1, std::nullopt, {{"z", 0}}});
  w.end_list();
  EXPECT_EQ(
      std::move(w).finish().value_or(""),
      R"([null,{"source_session_id":"s1","tag_ids":["a","b"]},)"
      R"({"id":"c","display_name":"Ann","emails":["a@x.org"],"created_at_unix_seconds":1,"z":0}])");
}

// A missing key means Keep, null means Clear and a string means Set. If missing and null were
// merged, a request that just renames a tag would also clear its texts.
TEST(TagRequests, PatchesTellAbsentFromNull) {
  auto parse = [](std::string_view text) { return json::parse_json(text).value(); };
  auto update =
      update_tag_request_from_value(parse(R"({"id":"t","prompt_md":null,"vocab_md":"v"})"));
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_EQ(update->prompt_md.action, PatchAction::Clear);
  EXPECT_EQ(update->vocab_md, (TextPatch{PatchAction::Set, "v"}));
  auto kept = update_tag_request_from_value(parse(R"({"id":"t","name":"N"})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->prompt_md.action, PatchAction::Keep);
  EXPECT_EQ(kept->name, "N");

  // The list form is read by position, so its first element becomes the name.
  auto create = create_tag_request_from_value(parse(R"(["Work","#fff",null,null])"));
  ASSERT_TRUE(create) << create.error().to_string();
  EXPECT_EQ(create->name, "Work");
  auto missing = create_tag_request_from_value(parse(R"({"name":"Work"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `color_hex`");
}

TEST(SearchRequestReader, ObjectListAndRefusals) {
  auto parse = [](std::string_view text) { return json::parse_json(text).value(); };
  // Repeated tag ids stay as sent, a negative date is accepted and the unknown member is ignored.
  auto req = search_request_from_value(
      parse(R"({"query":"x","tag_ids":["a","a"],"date_from":-5,"extra":1})"));
  ASSERT_TRUE(req) << req.error().to_string();
  EXPECT_EQ(req->query, "x");
  EXPECT_EQ(req->tag_ids, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(req->date_from, -5);
  EXPECT_FALSE(req->contact_ids);
  // The third position is contact_ids. An empty list there is present but empty, which differs
  // from the unset contact_ids of the request above.
  auto listed = search_request_from_value(parse(R"([null,null,[],1,2])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->contact_ids, std::vector<std::string>{});
  EXPECT_FALSE(search_request_from_value(parse(R"({"date_to":1.5})")));
  // This is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(search_request_from_value(parse(R"({"date_to":9223372036854775808})")));
}

TEST(SessionMetaUpdateReader, AbsentNullAndValues) {
  auto parse = [](std::string_view text) { return json::parse_json(text).value(); };
  // Here null and absent mean the same, unlike in the tag patches: the result equals an update
  // with just the id set.
  auto only_id = session_meta_update_from_value(parse(R"({"session_id":"s","title":null})"));
  ASSERT_TRUE(only_id) << only_id.error().to_string();
  SessionMetaUpdate expected;
  expected.session_id = "s";
  EXPECT_EQ(*only_id, expected);
  auto full = session_meta_update_from_value(
      parse(R"({"session_id":"s","title":"","tag_ids":[],"attendees":[{"display_name":"Ann",)"
            R"("role":"self"}],"created_at_unix_seconds":946684800})"));
  ASSERT_TRUE(full) << full.error().to_string();
  // Empty text and an empty list are values, not absences, and must stay distinct from unset
  // members.
  EXPECT_EQ(full->title, "");
  EXPECT_EQ(full->tag_ids, std::vector<std::string>{});
  ASSERT_EQ(full->attendees->size(), 1u);
  EXPECT_EQ((*full->attendees)[0].role, AttendeeRole::Self);
  EXPECT_EQ(full->created_at_unix_seconds, 946684800);
  auto bad = session_meta_update_from_value(parse(R"({"session_id":"s","attendees":[{}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `display_name`");
}

}  // namespace
}  // namespace tamsu::records
