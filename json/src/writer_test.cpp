/*
 * Checks the writer's exact bytes: the notation of floats, the two layouts, key order, escapes and
 * what happens to text that is not UTF-8. The tests drive a `Writer` call by call or hand a
 * finished value to the one-call functions, then compare whole strings. Taking the result moves
 * the text out, so each writer is finished once, at the end.
 */
#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"

namespace tamsu::json {
namespace {

TEST(FloatFormat, F32ShortestFormInTheStoredNotation) {
  struct Case {
    float value;
    const char* text;
  };
  // The decimal exponent decides the notation, and plain form covers -6 to 12. So 0.000001 and
  // 1e12 are the last plain values on either side, while 1e-7 and 1e13 turn scientific.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1000.0f, "1000.0"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {-1.5f, "-1.5"},
      {123456.7f, "123456.7"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e20f, "1.5e+20"},
      {FLT_MAX, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  }
}

TEST(FloatFormat, F64ShortestFormAndWidenedF32) {
  struct Case {
    double value;
    const char* text;
  };
  // Doubles switch at other bounds, -5 and 15: 0.000001 is plain as a float but `1e-6` here. The
  // casts from float show the digits that a widened value brings along.
  const Case cases[] = {
      {0.0, "0.0"},
      {0.1, "0.1"},
      {12.25, "12.25"},
      {16000.0, "16000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-2.5e-10, "-2.5e-10"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {static_cast<double>(0.9f), "0.8999999761581421"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

TEST(Writer, F32MembersShortestOrWidenedByOption) {
  for (bool widen : {false, true}) {
    Writer w(WriterOptions{Layout::Compact, widen});
    w.begin_list();
    w.write_f32(0.85f);
    w.write_f32(1.0f);
    w.write_f32(std::nanf(""));
    w.end_list();
    // 1.0 reads the same both ways because it is exact in either type; 0.85 is not.
    EXPECT_EQ(*std::move(w).finish(), widen ? "[0.8500000238418579,1.0,null]" : "[0.85,1.0,null]");
  }
}

TEST(Writer, PrettyLayoutOfAnEmptyRecord) {
  // The 43 bytes of a speakers file with no speakers.
  Writer w;
  w.begin_object();
  w.member("schema_version", 1u);
  w.key("speakers");
  w.begin_list();
  w.end_list();
  w.end_object();
  std::string bytes = *std::move(w).finish();
  EXPECT_EQ(bytes, "{\n  \"schema_version\": 1,\n  \"speakers\": []\n}");
  EXPECT_EQ(bytes.size(), 43u);
}

TEST(Writer, PrettyAndCompactLayoutsOfNestedValues) {
  JsonValue::Object inner{{"z", JsonValue(JsonValue::List{1, 2})},
                          {"a", JsonValue(JsonValue::Object{})}};
  // The members are given as b, a, c and must come out as a, b, c, at the nested level too.
  JsonValue::Object root{
      {"b", JsonValue(inner)}, {"a", JsonValue(-3)}, {"c", JsonValue(JsonValue::List{})}};
  JsonValue value(root);
  EXPECT_EQ(write_json_pretty(value),
            "{\n"
            "  \"a\": -3,\n"
            "  \"b\": {\n"
            "    \"a\": {},\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(write_json_compact(value), R"({"a":-3,"b":{"a":{},"z":[1,2]},"c":[]})");
}

TEST(Writer, KeysInAscendingByteOrder) {
  // Byte order, not locale order: upper case before lower, UTF-8 last.
  JsonValue::Object object{{"\xC3\xA9", JsonValue(1)},
                           {"b", JsonValue(2)},
                           {"B", JsonValue(3)},
                           {"schema_version", JsonValue(4)},
                           {"dismissed_suggested_tag_ids", JsonValue(5)}};
  EXPECT_EQ(
      write_json_compact(JsonValue(object)),
      "{\"B\":3,\"b\":2,\"dismissed_suggested_tag_ids\":5,\"schema_version\":4,\"\xC3\xA9\":1}");
}

TEST(Writer, StringEscapes) {
  Writer w(WriterOptions{Layout::Compact, false});
  // The length is given because the text ends in a zero byte, which a plain literal would take as
  // its end. The slash and 0x7F must pass unescaped.
  w.write_string(std::string_view("\t\x01/\xC3\xA9\"\\\b\f\n\r\x1F\x7F\0", 14));
  EXPECT_EQ(*std::move(w).finish(),
            "\"\\t\\u0001/\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\u001f\x7F\\u0000\"");
}

TEST(Writer, IntegersAndLiterals) {
  Writer w(WriterOptions{Layout::Compact, false});
  w.begin_list();
  w.write_u64(UINT64_MAX);
  w.write_i64(INT64_MIN);
  w.write_u32(0);
  w.write(true);
  // An empty optional is written as null, so it still takes its place in the list.
  w.write(std::optional<int>());
  w.end_list();
  EXPECT_EQ(*std::move(w).finish(), "[18446744073709551615,-9223372036854775808,0,true,null]");
}

TEST(Writer, PathThatIsNotUtf8FailsTheDocument) {
  Writer w;
  w.begin_object();
  w.key("wav");
  w.write_path("chunks/\xFF.wav");
  w.end_object();
  // The bad path does not stop the calls after it; the failure shows when the document is
  // finished.
  auto bytes = std::move(w).finish();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(Writer, TextThatIsNotUtf8IsWrittenSoItReadsBack) {
  struct Case {
    std::string_view text;
    std::string_view stored;
  };
  // Each ill-formed part gets one U+FFFD, `EF BF BD`. The cut emoji is one part although three
  // bytes long, while 0xC0 cannot begin a character, so it and the 0xAF after it count as two.
  const Case cases[] = {
      {"caf\xE9", "caf\xEF\xBF\xBD"},                // Latin-1
      {"cut \xF0\x9F\x98", "cut \xEF\xBF\xBD"},      // an emoji cut short
      {"\xC0\xAF\n", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},  // overlong, then an escape
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // already UTF-8: as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // The text serves as both key and value, since both must read back.
    JsonValue::Object object{{std::string(c.text), JsonValue(std::string(c.text))}};
    const std::string bytes = write_json_compact(JsonValue(object));
    auto back = parse_json(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    const JsonValue::Object& read = *back->as_object();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.begin()->first, c.stored);
    EXPECT_EQ(*read.begin()->second.as_string(), c.stored);
  }
}

TEST(Writer, CompactLines) {
  Writer w(WriterOptions{Layout::Compact, false});
  // One writer takes several documents in a row, with no comma between them because nothing is
  // open at that point.
  for (int i = 0; i < 2; ++i) {
    w.begin_object();
    w.member("n", i);
    w.end_object();
    w.end_line();
  }
  EXPECT_EQ(*std::move(w).finish(), "{\"n\":0}\n{\"n\":1}\n");
}

TEST(JsonValue, NumbersKeepTheirFormAndNonFiniteIsNull) {
  // A non-negative integer is held unsigned, even when it comes from a signed type.
  EXPECT_EQ(JsonValue(5).kind(), JsonValue::Kind::U64);
  EXPECT_EQ(JsonValue(int64_t{-5}).kind(), JsonValue::Kind::I64);
  EXPECT_EQ(JsonValue(2.0).kind(), JsonValue::Kind::F64);
  EXPECT_TRUE(JsonValue(std::nan("")).is_null());
  EXPECT_TRUE(JsonValue(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_EQ(*JsonValue(0.7f).as_f64(), static_cast<double>(0.7f));
  // Equality compares the held form too, so the integer 1 and the float 1.0 differ.
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
}

}  // namespace
}  // namespace tamsu::json
