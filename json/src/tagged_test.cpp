/*
 * Feeds short JSON texts to the reader and checks the value it gives or the error text, often with
 * line and column. The first tests read `Condition` trees, whose variant is picked by a `type`
 * member or by the first element of a list, and compare a one-pass read with a two-pass one. The
 * later ones use the one-field record `Named` to check how nesting counts when unknown members are
 * skipped or kept. Small helpers turn a read into one string, so success and failure are compared
 * the same way.
 */
#include <gtest/gtest.h>

#include "sample_condition.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::json {
namespace {

using sample::Condition;

// Gives "ok" or the error with its place, so that a table can hold both outcomes as text. `out` is
// assigned on success alone; after a failure it keeps what it had.
std::string read_text(std::string_view bytes, Condition* out = nullptr) {
  auto read = read_json_record<Condition>(bytes, sample::read_condition);
  if (!read) return read.error().to_string();
  if (out) *out = *read;
  return "ok";
}

TEST(TaggedRecords, ReadOrFailWithTheirMessages) {
  struct Case {
    std::string input;
    std::string result;
  };
  // In the duplicate case the first member ends at column 17, the comma is 18 and the second
  // `"type"` spans 19 to 24, so the place is its closing quote. A missing tag is known at the
  // closing bracket, column 14 of `{"tag_id":"t"}`.
  const Case cases[] = {
      {R"({"type":"has_tag","tag_id":"t1"})", "ok"},
      {R"({"tag_id":"t1","type":"has_tag"})", "ok"},
      {R"(["has_tag","t1"])", "ok"},
      {R"({"type":"all","children":[{"type":3,"contact_id":"c"}]})", "ok"},
      {R"({"type":"all","tag_id":"x","children":[]})", "ok"},
      {R"({"type":"has_tag","type":"has_tag","tag_id":"t"})",
       "duplicate field `type` at line 1 column 24"},
      {R"({"tag_id":"t"})", "missing field `type` at line 1 column 14"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"none"})",
       "unknown variant `none`, expected one of `all`, `any`, `has_tag`, "
       "`has_participant`, `title_contains` at line 1 column 14"},
      // The nested failure surfaces past the outermost closing bracket.
      {R"({"type":"any","children":[{"type":7}]}  )",
       "invalid value: integer `7`, expected variant index 0 <= i < 5 at line 1 column 38"},
      {R"({"type":0})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum ConditionNode at line 1 "
       "column 1"},
      {R"(["all",[],1])", "invalid length 2, expected 1 element in sequence at line 1 column 12"},
      {R"(["all"])",
       "invalid length 0, expected struct variant ConditionNode::All with 1 element at line 1 "
       "column 7"},
      {R"({"type":"has_tag"})", "missing field `tag_id` at line 1 column 18"},
      {R"({"type":"has_tag","tag_id":1})",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.input), c.result) << c.input;
  }
}

TEST(TaggedRecords, ReadTheVariantAndItsMembers) {
  Condition first;
  Condition last;
  ASSERT_EQ(read_text(R"({"type":"has_tag","tag_id":"t1"})", &first), "ok");
  ASSERT_EQ(read_text(R"({"tag_id":"t1","type":"has_tag"})", &last), "ok");
  // The tag may follow the members whose meaning it decides, so the order of members must not show
  // in the tree.
  EXPECT_EQ(first, last);
  EXPECT_EQ(first.kind, Condition::Kind::HasTag);
  EXPECT_EQ(first.text, "t1");

  // In list form the tag is the first element and the variant's members follow by position,
  // without names.
  Condition list_form;
  ASSERT_EQ(read_text(R"(["has_tag","t1"])", &list_form), "ok");
  EXPECT_EQ(list_form, first);

  Condition nested;
  // The nested tag is an index into the order `all`, `any`, `has_tag`, `has_participant`,
  // `title_contains`, so 3 picks `has_participant`. The outermost tag refuses a number, as
  // `{"type":0}` in the table above shows.
  ASSERT_EQ(read_text(R"({"type":"all","children":[{"type":3,"contact_id":"c"}]})", &nested), "ok");
  ASSERT_EQ(nested.children.size(), 1u);
  EXPECT_EQ(nested.children[0].kind, Condition::Kind::HasParticipant);
  EXPECT_EQ(nested.children[0].text, "c");

  // What the writer gives reads back as the same tree.
  auto bytes = write_json_compact(nested, sample::write_condition);
  ASSERT_TRUE(bytes);
  // The tag is written as a name, so the 3 of the input comes back as `has_participant`: the text
  // changes, the tree does not.
  EXPECT_EQ(*bytes, R"({"type":"all","children":[{"type":"has_participant","contact_id":"c"}]})");
  Condition back;
  ASSERT_EQ(read_text(*bytes, &back), "ok");
  EXPECT_EQ(back, nested);
}

// What a read gives: the tree written back, or the error with its place.
std::string outcome(std::string_view bytes, ReaderOptions options) {
  auto read = read_json_record<Condition>(bytes, options, sample::read_condition);
  if (!read) return read.error().to_string();
  return write_json_compact(*read, sample::write_condition).value_or("unwritable");
}

// A record whose tag comes first is read straight from the input; its
// result, message and place must be those of the two passes, whichever
// fault comes first where.
TEST(TaggedRecords, ReadingInOnePassGivesWhatTwoPassesGive) {
  // 200 lists are past the nesting limit, which lets 127 levels through. One input meets the limit
  // in the outer record, the other in a nested record that already has a member of the wrong type.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string inputs[] = {
      R"({"type":"has_tag","tag_id":"t1"})",
      R"( { "type" : "has_tag" , "tag_id" : "t1" } )",
      R"({"\u0074ype":"has_tag","tag_id":"t1"})",
      R"({"type":"has_tag","tag_id":"t1","note":[1,{"a":null}]})",
      R"({"type":"all","children":[{"type":3,"contact_id":"c"},{"type":"any","children":[]}]})",
      R"({"type":"all","tag_id":"x","children":[]})",
      R"({"type":"has_tag"})",
      R"({"type":"has_tag",})",
      R"({"type":"has_tag" "tag_id":"t"})",
      R"({"type":"has_tag","tag_id":1})",
      R"({"type":"has_tag","tag_id":1,"x":[1,}})",
      R"({"type":"has_tag","tag_id":1,"x":tru})",
      R"({"type":"has_tag","tag_id":1,"type":"all"})",
      R"({"type":"has_tag","tag_id":"t","t\u0079pe":"all"})",
      R"({"type":"has_tag","tag_id":"t","tag_id":"u"})",
      R"({"type":"has_tag","tag_id":1,"x":"\xff"})",
      R"({"type":"has_tag","tag_id":"t","x":"\u12"})",
      R"({"type":"any","children":[{"type":"has_tag","tag_id":5}],"x":tru})",
      R"({"type":"any","children":[{"type":"has_tag","tag_id":5,"type":"all"}]})",
      R"({"type":"any","children":[{"type":"has_tag","tag_id":5}],"type":"all"})",
      R"({"type":"any","children":[{"type":7}]}  )",
      R"({"type":"any","children":[{"type":"none"}]})",
      R"({"type":"any","children":[{"tag_id":"t"}]})",
      R"({"type":"any","children":[{"tag_id":"t","type":"has_tag"},5]})",
      R"({"type":"any","children":[["has_tag","t"]],"children":[]})",
      R"({"type":"none","tag_id":1})",
      R"({"type":0,"tag_id":"t"})",
      R"({"type":"has_tag","tag_id":"t"} x)",
      R"({"type":"has_tag","tag_id":"t")",
      R"({"type":"has_tag","tag_id":"t","x":)" + deep + "}",
      R"({"type":"any","children":[{"type":"has_tag","tag_id":1,"x":)" + deep + "}]}",
      "{\"type\":\"has_tag\",\"tag_id\":\"t\xc3\"}",
  };
  for (const std::string& input : inputs) {
    for (bool uncounted : {false, true}) {
      // The two-pass read is the reference. It runs under the same first option as the one-pass
      // read, so that the number of passes is the one difference between them.
      const std::string two = outcome(input, ReaderOptions{uncounted, true});
      EXPECT_EQ(outcome(input, ReaderOptions{uncounted, false}), two) << input;
    }
  }
  // A few of them pinned, so that both cannot drift together.
  EXPECT_EQ(outcome(R"({"type":"has_tag","tag_id":1,"x":[1,}})", {}),
            "expected value at line 1 column 37");
  // The wrong type of `tag_id` stands earlier, at column 28, yet the second `"type"`, closing at
  // 35, is what gets reported. The malformed list pinned above wins in the same way with its stray
  // `}` at column 37.
  EXPECT_EQ(outcome(R"({"type":"has_tag","tag_id":1,"type":"all"})", {}),
            "duplicate field `type` at line 1 column 35");
  // With no other fault in the record the type error surfaces, placed at the closing brace, column
  // 29, and not at the integer.
  EXPECT_EQ(outcome(R"({"type":"has_tag","tag_id":1})", {}),
            "invalid type: integer `1`, expected a string at line 1 column 29");
}

// One variant with one field, so `b` in the inputs below is a member the record does not know.
constexpr Field kShapeFields[] = {{"a"}};
constexpr Variant kShapeVariants[] = {
    {"v", RecordSpec("Shape::V", kShapeFields, "struct variant")}};
constexpr TaggedSpec kShape{"Shape", kShapeVariants};

// A variant's reader that does not begin with its record still reads the
// members as the buffer holds them, or fails where two passes fail.
TEST(TaggedRecords, AVariantReaderOfAnyShapeSeesTheBuffer) {
  enum class Reads { Value, Nothing, FailFirst };
  // `seen` stays empty unless the value is read, so for `Nothing` a successful read compares as an
  // empty string and the check rests on the errors.
  auto read = [&](std::string_view bytes, Reads how, bool two_passes) {
    Reader r(bytes, ReaderOptions{false, two_passes});
    std::string seen;
    r.read_tagged(kShape, [&](size_t, const RecordSpec&) {
      // Reading a whole value in place of the record shows what the variant's reader is handed:
      // the members without the tag, unknown ones included.
      if (how == Reads::Value) seen = write_json_compact(r.read_value());
      if (how == Reads::FailFirst) r.fail("refused by the record");
    });
    auto done = r.finish();
    return done ? seen : done.error().to_string();
  };
  const std::string inputs[] = {
      R"({"type":"v","a":1,"b":[2]})",    R"({"type":"v","a":1,"type":"v"})",
      R"({"type":"v","a":tru})",          R"({"type":"v"} [)",
      R"({"type":"v","a":{"type":"v"}})",
  };
  for (const std::string& input : inputs) {
    for (Reads how : {Reads::Value, Reads::Nothing, Reads::FailFirst}) {
      EXPECT_EQ(read(input, how, false), read(input, how, true))
          << input << " " << static_cast<int>(how);
    }
  }
  EXPECT_EQ(read(R"({"type":"v","a":1,"b":[2]})", Reads::Value, false), R"({"a":1,"b":[2]})");
  // The refusal comes before any member is read, yet its place is the closing brace: `{"type":"v"`
  // takes 11 columns, the comma 1 and `"a":1` 5, which leaves the brace at 18.
  EXPECT_EQ(read(R"({"type":"v","a":1})", Reads::FailFirst, false),
            "refused by the record at line 1 column 18");
}

TEST(TaggedRecords, FromAValueTreeTheOutermostTagIsAStringOnly) {
  JsonValue value(JsonValue::Object{{"type", 0}});
  auto read = read_value_record<Condition>(value, sample::read_condition);
  ASSERT_FALSE(read);
  // A value tree has no text positions, so the message ends without a place.
  EXPECT_EQ(read.error().to_string(), "invalid type: integer `0`, expected variant identifier");

  auto nested = parse_json(R"({"type":"all","children":[{"type":2,"tag_id":"t"}]})");
  ASSERT_TRUE(nested);
  auto tree = read_value_record<Condition>(*nested, sample::read_condition);
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->children.at(0).kind, Condition::Kind::HasTag);
}

// Wraps `inner` in `depth` lists: depth 2 around `1` gives `[[1]]`.
std::string nested_lists(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A record that skips every member but `id`.
struct Named {
  std::string id;
};
constexpr Field kNamedFields[] = {{"id"}};
constexpr RecordSpec kNamedSpec{"Named", kNamedFields};
void read_named(Reader& r, Named& named) {
  r.read_record(kNamedSpec, [&](size_t) { named.id = r.read_string(); });
}

std::string read_skipping(std::string_view bytes, bool uncounted) {
  auto read = read_json_record<Named>(bytes, ReaderOptions{uncounted}, read_named);
  return read ? "ok" : read.error().to_string();
}

TEST(UncountedSkips, NestToAnyDepthYetStayWellFormed) {
  // A skip that called itself once per level would need 100,000 stack frames here.
  const std::string deep = nested_lists(100'000);
  const std::string deep_object = "{\"a\":" + nested_lists(100'000, "{\"b\":[1,{}]}") + "}";
  struct Case {
    std::string member;
    std::string uncounted;
    std::string counted;
  };
  // The prefix `{"skipped":` takes 11 columns and its object is level 1, so the 127th list of
  // `deep` is level 128, refused at 11 + 127 = 138. `deep_object` adds one level and 5 columns, so
  // its 126th list is refused, at 16 + 126 = 142. In `[[1]` the missing bracket turns `"id"` into
  // a list element, and the `:` at column 21 fails.
  const Case cases[] = {
      {deep, "ok", "recursion limit exceeded at line 1 column 138"},
      {deep_object, "ok", "recursion limit exceeded at line 1 column 142"},
      {nested_lists(3, "1,\"x\",null,{\"k\":[true]}"), "ok", "ok"},
      {"[1,}", "expected value at line 1 column 15", "expected value at line 1 column 15"},
      {"[1,]", "trailing comma at line 1 column 15", "trailing comma at line 1 column 15"},
      {"{\"k\" 1}", "expected `:` at line 1 column 17", "expected `:` at line 1 column 17"},
      {"[[1]", "expected `,` or `]` at line 1 column 21",
       "expected `,` or `]` at line 1 column 21"},
      {"[nulx]", "expected ident at line 1 column 16", "expected ident at line 1 column 16"},
  };
  for (const Case& c : cases) {
    // With `id` after the skipped member, a skip that ended at the wrong byte would show as an
    // error.
    const std::string body = "{\"skipped\":" + c.member + ",\"id\":\"x\"}";
    // The deep members run to 200,000 brackets; 20 bytes keep a failure readable.
    const std::string label = c.member.substr(0, 20);
    EXPECT_EQ(read_skipping(body, true), c.uncounted) << label;
    EXPECT_EQ(read_skipping(body, false), c.counted) << label;
  }
}

TEST(UncountedSkips, KeptOrBufferedValuesStillCount) {
  // 126 lists inside the record's object are 127 levels; one more is refused.
  auto kept = [](size_t depth) {
    const std::string bytes = "{\"v\":" + nested_lists(depth) + "}";
    Reader r(bytes, ReaderOptions{true});
    JsonValue::Object others;
    // Passing `others` has unknown members kept instead of skipped, so the depth of `v` counts
    // although the option is on.
    r.read_record(
        kNamedSpec, [&](size_t) { r.read_string(); }, &others);
    auto done = r.finish();
    return done ? std::string("ok") : done.error().message;
  };
  // The input holds no `id`, so this error means that the nested lists were read through.
  EXPECT_EQ(kept(126), "missing field `id`");
  EXPECT_EQ(kept(127), "recursion limit exceeded");

  // `x` is no member of `has_tag`, yet its depth counts: in this tagged record the option does not
  // lift the limit as it does for a plain one.
  const std::string tagged =
      "{\"type\":\"has_tag\",\"tag_id\":\"t\",\"x\":" + nested_lists(100'000) + "}";
  Reader r(tagged, ReaderOptions{true});
  Condition condition;
  sample::read_condition(r, condition);
  auto done = r.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "recursion limit exceeded");
}

TEST(OptionalValue, NullIsAbsentAnyOtherValueIsKept) {
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {" null", "absent"},
      {"[1,{\"a\":null}]", "[1,{\"a\":null}]"},
      {"nulx", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    auto value = json_read_optional_value(r);
    auto done = r.finish();
    // The error is looked at before the value, so a failed read cannot pass for an absent one.
    std::string result = !done   ? done.error().to_string()
                         : value ? write_json_compact(*value)
                                 : "absent";
    EXPECT_EQ(result, c.result) << c.input;
  }
}

// A record may also come as a list with one element per field. `Named` has one field, so the
// message must say `element`, not `elements`.
TEST(RecordLists, OneMemberIsTheSingularElement) {
  auto read = read_json_record<Named>("[]", read_named);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid length 0, expected struct Named with 1 element");
}

}  // namespace
}  // namespace tamsu::json
