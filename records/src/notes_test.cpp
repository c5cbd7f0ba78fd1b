/*
 * Runs JSON documents through parsing and rendering and compares the resulting lines and times.
 * Further tests pin the time format around one hour and the inputs that must be refused.
 */
#include "tamsu/records/notes.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

TEST(Notes, RenderingTable) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<NoteLine> lines;
  };
  // The expected time stands beside the text because both are compared: 65000 must appear as 1:05
  // and also survive as the number. In the last case the document, its run list and the run are
  // all plain arrays, so x is the run's text and 2000 its stamp.
  const Case cases[] = {
      {"blank lines drop, blanks trim",
       R"({"runs":[{"text":"a\n\n b ","stamp_ms":65000}]})",
       {{"[1:05] Note: a", 65000}, {"[1:05] Note: b", 65000}}},
      {"earliest stamp of the line",
       R"({"runs":[{"text":"Hel","stamp_ms":9000},{"text":"lo","stamp_ms":4000}]})",
       {{"[0:04] Note: Hello", 4000}}},
      {"no stamp", R"({"runs":[{"text":"x","stamp_ms":null}]})", {{"Note: x", std::nullopt}}},
      {"only blanks", R"({"runs":[{"text":"  \t\n","stamp_ms":1}]})", {}},
      {"carriage return stays",
       R"({"runs":[{"text":"a\r\nb"}]})",
       {{"Note: a\r", std::nullopt}, {"Note: b", std::nullopt}}},
      {"annotation with speaker",
       R"({"annotations":[{"at_ms":3725000,"speaker":"Ann","text":"ok"}]})",
       {{"[1:02:05] Note on Ann: ok", 3725000}}},
      {"annotation without speaker",
       R"({"annotations":[{"at_ms":3725000,"text":"ok"}]})",
       {{"[1:02:05] Note on the transcript: ok", 3725000}}},
      {"empty speaker",
       R"({"annotations":[{"at_ms":0,"speaker":""}]})",
       {{"[0:00] Note on : ", 0}}},
      {"annotations follow runs",
       R"({"annotations":[{"at_ms":1000,"text":"n"}],"runs":[{"text":"r","stamp_ms":9000}]})",
       {{"[0:09] Note: r", 9000}, {"[0:01] Note on the transcript: n", 1000}}},
      {"markup is kept as typed",
       R"({"runs":[{"text":"<b>&</b>"}]})",
       {{"Note: <b>&</b>", std::nullopt}}},
      {"list forms", R"([[["x",2000]]])", {{"[0:02] Note: x", 2000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_note_document(c.json);
    ASSERT_TRUE(doc);
    EXPECT_EQ(render_notes_text(*doc), c.lines);
  }
}

TEST(Notes, TimeFormatAtTheHourBoundary) {
  EXPECT_EQ(format_note_time(0), "0:00");
  EXPECT_EQ(format_note_time(999), "0:00");
  EXPECT_EQ(format_note_time(65000), "1:05");
  EXPECT_EQ(format_note_time(3599999), "59:59");
  EXPECT_EQ(format_note_time(3600000), "1:00:00");
  // The largest 32-bit value is 4294967 whole seconds, which is 1193 hours, 2 minutes and 47
  // seconds; hours are not wrapped into days.
  EXPECT_EQ(format_note_time(4294967295u), "1193:02:47");
}

// The stamps fail for being negative, fractional or one past the 32-bit range. In array form a run
// must carry its stamp position, so ["x"] is refused, and three elements are too many for a
// document of two fields.
TEST(Notes, UnreadableDocumentsGiveNothing) {
  for (const char* bad :
       {R"({"annotations":[{"text":"no time"}]})", R"({"runs":[{"stamp_ms":-1}]})",
        R"({"runs":[{"stamp_ms":1.5}]})", R"({"runs":[{"stamp_ms":4294967296}]})",
        R"({"runs":[],"runs":[]})", R"([[["x"]]])", R"([[],[],[]])", R"({} x)", ""}) {
    EXPECT_FALSE(parse_note_document(bad)) << bad;
  }
  // Unknown keys are skipped whatever they hold, and a document without runs or annotations is
  // valid and renders to no lines.
  auto empty = parse_note_document(R"({"other":{"deep":[1]}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(render_notes_text(*empty).empty());
  EXPECT_TRUE(parse_note_document("[]"));
}

}  // namespace
}  // namespace tamsu::records
