// The worked example: a record codec written the way every stored record is.
#include "sample_record.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tamsu::json::sample {
namespace {

// Sets each member to something other than its default, so that a member lost on the way shows up
// in a comparison. The empty recurrence_id covers the null that is written for it, and b_later is
// listed before a_first to show the sorting.
Sample full_sample() {
  Sample s;
  s.index = 7;
  s.title = "Weekly \"sync\"";
  s.side = Side::Remote;
  s.windows = {{0, 16000}, {32000, 48000}};
  s.link = Link{"google", std::nullopt, -5};
  s.wav_relative = "chunks/0007/mic.wav";
  s.confidence = 0.85f;
  s.other_members = {
      {"b_later", JsonValue(JsonValue::List{JsonValue(true), JsonValue(JsonValue::Object{})})},
      {"a_first", JsonValue(JsonValue::Object{{"x", JsonValue(1.5)}})}};
  s.sealed = true;
  return s;
}

constexpr const char* kFullSampleText = R"({
  "index": 7,
  "title": "Weekly \"sync\"",
  "side": "remote",
  "windows": [
    [
      0,
      16000
    ],
    [
      32000,
      48000
    ]
  ],
  "link": {
    "provider": "google",
    "recurrence_id": null,
    "planned_start": -5
  },
  "wav_relative": "chunks/0007/mic.wav",
  "confidence": 0.85,
  "a_first": {
    "x": 1.5
  },
  "b_later": [
    true,
    {}
  ],
  "sealed": true
})";

TEST(SampleRecord, WritesThePrettyLayoutWithOtherMembersAtTheirPlace) {
  auto bytes = encode_sample(full_sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kFullSampleText);
}

TEST(SampleRecord, DocumentWithUnknownMembersRoundTripsByteForByte) {
  auto sample = decode_sample(kFullSampleText);
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(*sample, full_sample());
  EXPECT_EQ(*encode_sample(*sample), kFullSampleText);
}

// The repeated unknown "zz" keeps its last value and lands after "aa", although it came first. A
// known member may not repeat. The input says 1 for confidence, which is written as 1.0, and the
// absent sealed is written as false.
TEST(SampleRecord, UnknownMembersComeBackSortedAfterTheirPlace) {
  auto sample = decode_sample(
      R"({"zz": 1, "index": 1, "side": "room", "aa": {"k": [1, 2]}, "windows": [], "wav_relative": "w",)"
      R"( "confidence": 1, "zz": "second"})");
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(sample->confidence, 1.0f);
  EXPECT_FALSE(sample->title);
  EXPECT_FALSE(sample->link);
  EXPECT_FALSE(sample->sealed);
  EXPECT_EQ(
      *write_json_compact(*sample, write_sample),
      R"({"index":1,"title":null,"side":"room","windows":[],"wav_relative":"w","confidence":1.0,)"
      R"("aa":{"k":[1,2]},"zz":"second","sealed":false})");
}

// The list supplies provider, recurrence_id and planned_start in table order, with null for the
// empty one. The side comes in its object form, {"remote":null}.
TEST(SampleRecord, NestedRecordWithoutOtherMembersAcceptsItsListForm) {
  auto sample = decode_sample(
      R"({"index":1,"side":{"remote":null},"windows":[[1,2]],"wav_relative":"w","confidence":0.5,)"
      R"("link":["cal",null,9],"title":null})");
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(sample->side, Side::Remote);
  EXPECT_EQ(sample->link, (Link{"cal", std::nullopt, 9}));
  EXPECT_FALSE(sample->title);

  // A record without other members drops what it does not know.
  auto dropped =
      decode_sample(R"({"index":1,"side":"room","windows":[],"wav_relative":"w","confidence":0,)"
                    R"("link":{"extra":[1,{"a":null}],"planned_start":3,"provider":"p"}})");
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  EXPECT_EQ(dropped->link, (Link{"p", std::nullopt, 3}));
  EXPECT_EQ(write_json_compact(*dropped, write_sample)->find("extra"), std::string::npos);
}

TEST(SampleRecord, RefusesBadRecordsWithTextAndPosition) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Holds the other required members, so that a row built on it has a single fault. The rows
  // without it fail before the end of the record, where missing members are looked for.
  const std::string base = R"("side":"room","windows":[],"wav_relative":"w","confidence":0)";
  // A repeated field is caught at its key, before its value: the closing quote of the second
  // "index" is column 20. "{} {}" reports the missing field because the record is completed before
  // the rest of the input is looked at. In the last row the opening is 11 bytes and base 60, so
  // the brace is column 72 and the stray one 74. "[1]" fails because a record that keeps unknown
  // members has no list form.
  const Case cases[] = {
      {R"({"index": 16000.0,)" + base + "}",
       "invalid type: floating point `16000.0`, expected u32 at line 1 column 17"},
      {R"({"index": -1,)" + base + "}",
       "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"index": 1, "index": 2,)" + base + "}", "duplicate field `index` at line 1 column 20"},
      {"{\n  \"index\": 1,\n  \"side\": \"room\"\n}", "missing field `windows` at line 4 column 1"},
      {R"({"index":1,"side":"Room","windows":[]})",
       "unknown variant `Room`, expected `room` or `remote` at line 1 column 24"},
      {R"({"index":1,"side":{"room":null,"remote":null}})", "expected value at line 1 column 30"},
      {R"({"index":1,"windows":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"index":1,"windows":[[1,2,3]]})", "trailing characters at line 1 column 28"},
      {R"({"index":1,"windows":[[1]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 25"},
      {R"({"index":1,"link":["g",null]})",
       "invalid length 2, expected struct Link with 3 elements at line 1 column 28"},
      {R"({"index":1,"link":["g",null,1,2]})", "trailing characters at line 1 column 31"},
      {R"({"index":1,"link":{"provider":"g"}})",
       "missing field `planned_start` at line 1 column 34"},
      {R"({"index":1,"link":5})",
       "invalid type: integer `5`, expected struct Link at line 1 column 19"},
      {R"({"index":1,"wav_relative":7})",
       "invalid type: integer `7`, expected path string at line 1 column 27"},
      {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {"{\"index\":1,\"bad\":\"\xFF\"}", "invalid unicode code point at line 1 column 20"},
      {"{}\n", "missing field `index` at line 1 column 2"},
      {"{} {}", "missing field `index` at line 1 column 2"},
      {"{\"index\":1," + base + "} {}", "trailing characters at line 1 column 74"},
  };
  for (const Case& c : cases) {
    auto sample = decode_sample(c.input);
    // Stops the test here on a wrongly accepted input, as there would be no error to read below.
    ASSERT_FALSE(sample) << c.input;
    EXPECT_EQ(sample.error().to_string(), c.error) << c.input;
  }
  // White space after the record is no trailing data.
  EXPECT_TRUE(decode_sample("{\"index\":1," + base + "}\n"));
}

// JSON has no spelling for NaN, so the write still succeeds and puts null in its place.
TEST(SampleRecord, NonFiniteFloatIsWrittenAsNull) {
  Sample s = full_sample();
  s.confidence = std::nanf("");
  auto bytes = write_json_compact(s, write_sample);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"confidence\":null"), std::string::npos);
}

TEST(SampleRecord, ReadsFromAValueTreeWithoutPositions) {
  // Command arguments: the same codec over a value tree.
  auto tree = write_json_value(full_sample(), write_sample);
  ASSERT_TRUE(tree);
  // The tree holds the widened 32-bit float and sorts every object.
  EXPECT_EQ(write_json_compact(*tree->find("confidence")), "0.8500000238418579");
  // Twelve bytes reach just past the first key. Text written directly from the record would start
  // with "index" instead.
  EXPECT_EQ(write_json_compact(*tree).substr(0, 12), R"({"a_first":{)");
  auto back = read_value_record<Sample>(*tree, read_sample);
  ASSERT_TRUE(back) << back.error().to_string();
  // Widening a 32-bit float to a double is exact, so narrowing it again gives the same confidence.
  EXPECT_EQ(*back, full_sample());

  JsonValue::Object args = *tree->as_object();
  // Four elements for the three fields of Link. The tree knows the length beforehand and reports
  // all 4, where the text reader stops at the fourth with "trailing characters".
  args["link"] = JsonValue(JsonValue::List{"g", nullptr, 1, 2});
  auto too_long = read_value_record<Sample>(JsonValue(args), read_sample);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(too_long.error().line, 0u);
}

}  // namespace
}  // namespace tamsu::json::sample
