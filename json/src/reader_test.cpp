/*
 * Pins the error texts, positions, number forms and enumeration rules of the JSON reader. Tests go
 * through parse_json for a whole tree, through read_json_record for a struct, or drive a Reader by
 * hand with typed reads. A typed read hands back a plain value even when it fails, and the failure
 * surfaces in finish(), so such a value means nothing until finish() succeeds. Messages are
 * compared whole, so a changed word or column fails here.
 */
#include <cfloat>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"

namespace tamsu::json {
namespace {

// Folds both outcomes into one string, so that a table row can expect either "accepted" or an
// exact error.
std::string dom_error(std::string_view bytes) {
  auto value = parse_json(bytes);
  return value ? "accepted" : value.error().to_string();
}

TEST(Reader, SyntaxErrorsWithTheirPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"tru ", "expected ident at line 1 column 4"},
      {"[}", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"[\"\\uG234\"]", "invalid escape at line 1 column 5"},
      // Fewer than four bytes left for the hex digits: the end is the fault.
      {"\"\\u1G", "EOF while parsing a string at line 1 column 5"},
      {"[\"\\u]", "EOF while parsing a string at line 1 column 5"},
      {"{\"\\u:1}", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\u12", "EOF while parsing a string at line 1 column 11"},
      {"\"\\ud800\\udc0G\"", "invalid escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dom_error(c.input), c.error) << c.input;
  }
}

// Depth is checked as a bracket opens, so 128 unclosed brackets report the limit at column 128 and
// not the end of input.
TEST(Reader, NestingLimitIs127Levels) {
  std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(dom_error(deepest_allowed), "accepted");
  std::string object_nest;
  // 126 objects around one list make 127 levels, which shows that objects and lists draw on the
  // same depth count.
  for (int i = 0; i < 126; ++i) object_nest += "{\"a\":";
  object_nest += "[]" + std::string(126, '}');
  EXPECT_EQ(dom_error(object_nest), "accepted");
  EXPECT_EQ(dom_error(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  std::string skipped = "{\"unknown\":" + std::string(127, '[');
  // The object is level 1, so the last of the 127 brackets opens level 128. The text before the
  // brackets is 11 bytes long, which puts that bracket at column 11 + 127 = 138.
  Reader reader(skipped);
  reader.read_object([&](std::string_view) { reader.skip_value(); });
  EXPECT_EQ(reader.finish().error().to_string(), "recursion limit exceeded at line 1 column 138");
}

TEST(Reader, ValueTreeKeepsNumberFormsAndLastOfRepeatedKeys) {
  auto value = parse_json(
      R"( {"u": 18446744073709551615, "i": -9223372036854775808, "big": 18446744073709551616,
          "below": -9223372036854775809, "neg_zero": -0, "tiny": 1e-400, "f": 1.5E2,
          "s": "\u00e9\ud83d\ude00\/", "k": 1, "k": 2} )");
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(value->find("u")->as_u64(), UINT64_MAX);
  EXPECT_EQ(value->find("i")->as_i64(), INT64_MIN);
  EXPECT_EQ(value->find("big")->kind(), JsonValue::Kind::F64);
  EXPECT_EQ(value->find("below")->kind(), JsonValue::Kind::F64);
  EXPECT_EQ(value->find("neg_zero")->kind(), JsonValue::Kind::F64);
  // -0.0 equals 0.0 in a comparison, so the sign bit has to be looked at. An integer could not
  // hold that sign, which is why "-0" becomes a double.
  EXPECT_TRUE(std::signbit(*value->find("neg_zero")->as_f64()));
  EXPECT_EQ(value->find("tiny")->as_f64(), 0.0);
  EXPECT_EQ(value->find("f")->as_f64(), 150.0);
  EXPECT_EQ(*value->find("s")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(value->find("k")->as_u64(), 2u);
  // The tree keeps values, not spellings: 1.5E2 comes back as 150.0, and the keys come out sorted.
  // The trailing .0 keeps a whole double from reading back as an integer.
  EXPECT_EQ(
      write_json_compact(*value),
      R"({"below":-9.223372036854776e+18,"big":1.8446744073709552e+19,"f":150.0,"i":-9223372036854775808,)"
      R"("k":2,"neg_zero":-0.0,"s":"é😀/","tiny":0.0,"u":18446744073709551615})");
}

// "invalid type" means the wrong kind of JSON value, and "invalid value" an integer outside the
// range of the target. A float is refused for an integer even when it is whole, as 16000.0 is.
TEST(Reader, ScalarKindsAndRanges) {
  struct Case {
    std::string input;
    std::function<void(Reader&)> read;
    std::string error;
  };
  // A scalar is reported after its last byte, but a list or map before its opening bracket, hence
  // column 2 for "  [1]" and column 0 for "{}". The message prints the parsed number, so 1e3 shows
  // as 1000.0. A tuple that is too long fails at the first byte of the extra element, the 7 at
  // column 9.
  const Case cases[] = {
      {"16000.0", [](Reader& r) { r.read_u32(); },
       "invalid type: floating point `16000.0`, expected u32 at line 1 column 7"},
      {"-1", [](Reader& r) { r.read_u64(); },
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"4294967296", [](Reader& r) { r.read_u32(); },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"256", [](Reader& r) { r.read_u8(); },
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"1.5", [](Reader& r) { r.read_u8(); },
       "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"65536", [](Reader& r) { r.read_u16(); },
       "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-1", [](Reader& r) { r.read_u16(); },
       "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"9223372036854775808", [](Reader& r) { r.read_i64(); },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"1e3", [](Reader& r) { r.read_i64(); },
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"\"7\"", [](Reader& r) { r.read_u32(); },
       "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"\"a\\tb\"", [](Reader& r) { r.read_f32(); },
       "invalid type: string \"a\\tb\", expected f32 at line 1 column 6"},
      {"  [1]", [](Reader& r) { r.read_string(); },
       "invalid type: sequence, expected a string at line 1 column 2"},
      {"{}", [](Reader& r) { r.read_path(); },
       "invalid type: map, expected path string at line 1 column 0"},
      {"null", [](Reader& r) { r.read_bool(); },
       "invalid type: null, expected a boolean at line 1 column 4"},
      {"true", [](Reader& r) { r.read_list([&] { r.skip_value(); }); },
       "invalid type: boolean `true`, expected a sequence at line 1 column 4"},
      {"[5]", [](Reader& r) { r.read_tuple(2, [&](size_t) { r.read_u32(); }); },
       "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"[5, 6 , 7]", [](Reader& r) { r.read_tuple(2, [&](size_t) { r.read_u32(); }); },
       "trailing characters at line 1 column 9"},
      {"1", [](Reader& r) { r.read_tuple(2, [&](size_t) { r.read_u32(); }); },
       "invalid type: integer `1`, expected a tuple of size 2 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Reader reader(c.input);
    // The value read is dropped on purpose, as the error is kept in the reader until finish()
    // hands it out.
    c.read(reader);
    auto done = reader.finish();
    ASSERT_FALSE(done) << c.input;
    EXPECT_EQ(done.error().to_string(), c.error) << c.input;
  }
}

// An integer is accepted for a float member, though a float is refused for an integer one.
TEST(Reader, FloatMembersAcceptAnyNumber) {
  auto f32 = [](std::string_view text) {
    Reader reader(text);
    float value = reader.read_f32();
    EXPECT_TRUE(reader.finish()) << text;
    return value;
  };
  EXPECT_EQ(f32("1"), 1.0f);
  EXPECT_EQ(f32("-3"), -3.0f);
  EXPECT_EQ(f32("0.7"), 0.7f);
  EXPECT_EQ(f32("3.4028235e38"), FLT_MAX);
  // Overflow of the 32-bit range gives infinity, not an error. The second text lies a hair below
  // the midpoint between FLT_MAX and 2^128, but its nearest double is that midpoint, which then
  // rounds away to infinity. Rounding straight to 32 bits would give FLT_MAX.
  EXPECT_TRUE(std::isinf(f32("1e39")));
  EXPECT_TRUE(std::isinf(f32("-3.4028235677973366e38")));
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold, so a detour through
  // one would show as 16777216.
  Reader reader("16777217");
  EXPECT_EQ(reader.read_f64(), 16777217.0);
}

TEST(Reader, MapMembersAndDefaultedTailOfTheListForm) {
  // The position of a field here is the index that read_record hands to the callback, and also its
  // place in the list form.
  static constexpr Field kFields[] = {{"a"}, {"b", Presence::Optional}, {"c", Presence::Defaulted}};
  static constexpr RecordSpec kSpec{"Abc", kFields};
  struct Abc {
    uint64_t a = 0;
    std::optional<bool> b;
    // The preset entry tells a map that was never read from one that was read.
    std::map<std::string, int64_t> c{{"default", 1}};
  };
  auto read_abc = [&](Reader& r, Abc& abc) {
    r.read_record(kSpec, [&](size_t field) {
      switch (field) {
        case 0:
          abc.a = r.read_u64();
          break;
        case 1:
          abc.b = r.read_optional([&] { return r.read_bool(); });
          break;
        case 2:
          // Without the clear, the preset entry would stay beside the ones read from the input.
          abc.c.clear();
          // Assigning through the key lets the last of repeated keys win, so "z" ends as 4. Map
          // keys are data and may repeat, unlike the field names of a record.
          r.read_object([&](std::string_view key) { abc.c[std::string(key)] = r.read_i64(); });
          break;
      }
    });
  };
  // The list form may stop before a Defaulted field, and c then keeps its preset entry.
  auto short_list = read_json_record<Abc>("[5, true]", read_abc);
  ASSERT_TRUE(short_list) << short_list.error().to_string();
  EXPECT_EQ(short_list->b, true);
  EXPECT_EQ(short_list->c.size(), 1u);
  // Optional does not allow a short list: b must have an element, if need be null, while the
  // object form below may leave it out. The message still names all 3 elements, although 2 are
  // enough.
  auto too_short = read_json_record<Abc>("[5]", read_abc);
  EXPECT_EQ(too_short.error().to_string(),
            "invalid length 1, expected struct Abc with 3 elements at line 1 column 3");
  auto with_map = read_json_record<Abc>(R"({"c": {"x\ty": -2, "z": 3, "z": 4}, "a": 1})", read_abc);
  ASSERT_TRUE(with_map) << with_map.error().to_string();
  EXPECT_EQ(with_map->c, (std::map<std::string, int64_t>{{"x\ty", -2}, {"z", 4}}));
  EXPECT_FALSE(with_map->b);
  auto not_map = read_json_record<Abc>(R"({"a": 1, "c": []})", read_abc);
  EXPECT_EQ(not_map.error().to_string(),
            "invalid type: sequence, expected a map at line 1 column 14");
}

// read_enum returns the position in this array, so "mic" is 1.
constexpr std::string_view kTracks[] = {"others", "mic", "both"};

// Spellings match with case, and the object form needs exactly one key with a null value. A second
// key is found where the closing brace should be, and the error stands at column 11, the end of
// the first null.
TEST(Reader, EnumerationsAsTextOrSingleKeyObject) {
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {"\"mic\"", "1"},
      {" { \"both\" : null } ", "2"},
      {"\"Mic\"",
       "unknown variant `Mic`, expected one of `others`, `mic`, `both` at line 1 column 5"},
      {"{\"mic\":1}", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {"{\"mic\":null,\"both\":null}", "expected value at line 1 column 11"},
      {"{}", "expected value at line 1 column 2"},
      {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"[\"mic\"]", "expected value at line 1 column 1"},
      {"{\"mic\":null", "EOF while parsing an object at line 1 column 11"},
  };
  for (const Case& c : cases) {
    Reader reader(c.input);
    // An index comes back on failure too, so it is used below only once finish() has succeeded.
    size_t index = reader.read_enum(kTracks);
    auto done = reader.finish();
    EXPECT_EQ(done ? std::to_string(index) : done.error().to_string(), c.result) << c.input;
  }
  // The wording depends on the number of choices: one stands alone, two are joined by "or", and
  // three or more are listed after "one of".
  EXPECT_EQ(Reader::unknown_variant_message("x", std::span(kTracks).first(1)),
            "unknown variant `x`, expected `others`");
  EXPECT_EQ(Reader::unknown_variant_message("x", std::span(kTracks).first(2)),
            "unknown variant `x`, expected `others` or `mic`");
  // Records whose stored message lists two spellings as "one of".
  for (bool value_tree : {false, true}) {
    // OneOf forces the long wording for two choices, where the default would join them with "or".
    Reader reader = value_tree ? Reader::over_value(JsonValue("Mic")) : Reader("\"Mic\"");
    (void)reader.read_enum(std::span(kTracks).first(2), Reader::EnumListing::OneOf);
    // The bare message is compared because just the text reader adds a position to it.
    EXPECT_EQ(reader.finish().error().message,
              "unknown variant `Mic`, expected one of `others`, `mic`")
        << value_tree;
  }
  static constexpr Field kFields[] = {{"a"}, {"b"}, {"c"}};
  EXPECT_EQ(Reader::unknown_field_message("z", kFields),
            "unknown field `z`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(Reader::unknown_field_message("z", std::span(kFields).first(1)),
            "unknown field `z`, expected `a`");
}

// A tree knows its kind and size before anything is read, so two keys are refused at once as a map
// without a single key, where the text reader meets the second key after reading the first value.
// No position is added.
TEST(Reader, EnumerationsFromAValueTree) {
  struct Case {
    JsonValue value;
    std::string result;
  };
  const Case cases[] = {
      {JsonValue("mic"), "1"},
      {JsonValue(JsonValue::Object{{"both", JsonValue()}}), "2"},
      {JsonValue("Mic"), "unknown variant `Mic`, expected one of `others`, `mic`, `both`"},
      {JsonValue(JsonValue::List{JsonValue("mic")}),
       "invalid type: sequence, expected string or map"},
      {JsonValue(), "invalid type: null, expected string or map"},
      {JsonValue(JsonValue::Object{{"mic", JsonValue()}, {"both", JsonValue()}}),
       "invalid value: map, expected map with a single key"},
      {JsonValue(JsonValue::Object{{"both", JsonValue(1)}}),
       "invalid type: integer `1`, expected unit"},
  };
  for (const Case& c : cases) {
    Reader reader = Reader::over_value(c.value);
    size_t index = reader.read_enum(kTracks);
    auto done = reader.finish();
    EXPECT_EQ(done ? std::to_string(index) : done.error().to_string(), c.result)
        << write_json_compact(c.value);
  }
}

}  // namespace
}  // namespace tamsu::json
