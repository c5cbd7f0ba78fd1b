/*
 * Pins down how a stored session summary is read, upgraded and written back, by feeding JSON
 * literals to parse_session_summary and comparing the record, the error text or the rewritten
 * bytes. The layout tests also ask summary_is_current_layout about the same bytes, since a file
 * can count as current and still fail to parse. The upgrade and round-trip tests send a record
 * through the writer and parse it again. The helper tests at the end call parse_hms and
 * clean_model_text directly. Error texts and rewritten JSON are compared exactly, so a change in
 * wording or key order fails here.
 */
#include "tamsu/records/summary.hpp"

#include <gtest/gtest.h>

#include "tamsu/records/chapters.hpp"

namespace tamsu::records {
namespace {

// The fixed head ends in a comma, so members must hold at least one member and no leading comma.
// They come after the head, which lets a test repeat a key such as session_id.
std::string current(std::string_view members) {
  return std::string(R"({"v":2,"session_id":"s","generated_at_unix_seconds":5,)") +
         std::string(members) + "}";
}

TEST(SessionSummaryRecord, NewerVersionIsRefused) {
  // The legacy mark is present too, yet the refusal must win: a newer file may not fall back to
  // the first layout.
  auto summary = parse_session_summary(R"({"v":3,"schema_version":1})");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "summary v3 is newer than this build reads");
}

// Which layout a file is read as, by its tags; "" means it reads.
TEST(SessionSummaryRecord, VersionDispatch) {
  // Has no braces and no trailing comma, so that it can be joined behind other members.
  constexpr std::string_view kLegacyBody =
      R"("session_id":"s","generated_at_unix_seconds":1,"structured":{"tldr":"old"})";
  const std::string legacy = std::string(R"("schema_version":1,)") + std::string(kLegacyBody);
  struct Case {
    std::string bytes;
    std::string_view error;
    // What summary_is_current_layout must answer, whether or not the bytes parse: {"v":2} is
    // current but lacks its session_id.
    bool current_layout;
  };
  // Only an unsigned integer v counts as a version mark. "2", 2.0 and -2 are treated as if v were
  // absent: alone they give "summary without a version", while next to schema_version 1 the file
  // is read as legacy.
  const Case cases[] = {
      {current(R"("tldr":"x")"), "", true},
      {"{" + legacy + "}", "", false},
      {R"({"v":3})", "summary v3 is newer than this build reads", false},
      {R"({"v":0,"session_id":"s"})", "summary without a version", false},
      {R"({"v":1,"session_id":"s"})", "summary without a version", false},
      {R"({"v":"2","session_id":"s"})", "summary without a version", false},
      {R"({"v":2.0,"session_id":"s"})", "summary without a version", false},
      {R"({"v":-2,"session_id":"s"})", "summary without a version", false},
      {R"({"v":"2",)" + legacy + "}", "", false},
      {R"({"v":2.0,)" + legacy + "}", "", false},
      {R"({"v":-2,)" + legacy + "}", "", false},
      {R"({"schema_version":2,"session_id":"s"})", "summary without a version", false},
      {"{}", "summary without a version", false},
      {"[]", "summary without a version", false},
      {"null", "summary without a version", false},
      {R"({"schema_version":1,"session_id":"s","generated_at_unix_seconds":1})",
       "missing field `structured`", false},
      {current(R"("tldr":"x","chapters":[7])"), "a chapter is a string or an object", true},
      {current(R"("tldr":"x","chapters":[{"start_ms":1}])"), "missing field `title`", true},
      {current(R"("chapters":[])"), "missing field `tldr`", true},
      {R"({"v":2})", "missing field `session_id`", true},
  };
  for (const Case& c : cases) {
    auto summary = parse_session_summary(c.bytes);
    EXPECT_EQ(summary ? "" : summary.error().message, c.error) << c.bytes;
    // Picks out the rows built on kLegacyBody, to prove that tldr was really taken from inside
    // `structured`.
    if (summary && c.bytes.find("\"old\"") != std::string::npos) {
      EXPECT_EQ(summary->structured.tldr, "old") << c.bytes;
    }
    EXPECT_EQ(summary_is_current_layout(c.bytes), c.current_layout) << c.bytes;
  }
  // Bytes that are not JSON answer false; the function has no error to report.
  EXPECT_FALSE(summary_is_current_layout("not json"));
}

TEST(SessionSummaryRecord, LegacyV1IsUpgraded) {
  constexpr std::string_view kLegacy =
      R"({"schema_version":1,"session_id":"s","provider":"ollama","model":"m",)"
      R"("generated_at_unix_seconds":9,"source_inputs_hash":"",)"
      R"("structured":{"tldr":" <b>Short</b> ","action_items":["Call Bo"],)"
      R"("decisions":"- one\n* two\n"},"markdown":"md","user_edited":true})";
  EXPECT_FALSE(summary_is_current_layout(kLegacy));
  auto summary = parse_session_summary(kLegacy);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->v, 2u);
  // The first layout keeps provider and model at the top level; the upgrade moves them into
  // produced_by.
  EXPECT_EQ(summary->produced_by, (ProducedBy{"", "ollama", "m"}));
  // Trimmed, its markup kept: the stored text is the program's own.
  EXPECT_EQ(summary->structured.tldr, "<b>Short</b>");
  // A plain string becomes an item with just its task set.
  EXPECT_EQ(summary->structured.action_items, (std::vector<ActionItem>{{"Call Bo", {}, {}}}));
  // The legacy text is split at line ends and loses its "- " and "* " marks; the final newline
  // adds no extra entry.
  EXPECT_EQ(summary->structured.decisions, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(summary->source_inputs_hash);
  EXPECT_TRUE(summary->user_edited);
  EXPECT_EQ(summary->turn_count, 0u);

  std::string upgraded = serialize_session_summary(*summary);
  // Empty lists are written as [], but the unset fields of an action item are left out.
  EXPECT_EQ(
      upgraded,
      R"({"v":2,"session_id":"s","generated_at_unix_seconds":9,"produced_by":{"device":"","provider":"ollama",)"
      R"("model":"m"},"tldr":"<b>Short</b>","action_items":[{"task":"Call Bo"}],"decisions":["one","two"],)"
      R"("open_questions":[],"key_topics":[],"chapters":[],"markdown":"md","user_edited":true,"skipped":[],)"
      R"("turn_count":0})");
  // Once rewritten, the file no longer counts as legacy, so the upgrade is not due again.
  EXPECT_TRUE(summary_is_current_layout(upgraded));
}

TEST(SessionSummaryRecord, ChapterStartsFromEveryForm) {
  auto summary = parse_session_summary(current(
      R"("tldr":"","chapters":["Bare",{"title":"Hms","start_hms":"1:02:03","summary":7},)"
      R"({"title":"Two parts","start_hms":"02:03"},{"title":"Ms","start_ms":42,"start_hms":"1:00:00","summary":"s"},)"
      R"({"title":"Negative","start_ms":-1}])"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  // 1:02:03 is 3600 + 120 + 3 = 3723 seconds, stored as 3723000 ms. The two-part 02:03 gives a
  // start of 0, not 123000. With both forms present start_ms wins, so 42 stands against 1:00:00. A
  // bare title or a negative start_ms leaves the start unset, which differs from 0, and the
  // numeric summary 7 is dropped.
  const std::vector<SummaryChapter> expected = {{"Bare", {}, {}},
                                                {"Hms", 3723000u, {}},
                                                {"Two parts", 0u, {}},
                                                {"Ms", 42u, "s"},
                                                {"Negative", {}, {}}};
  EXPECT_EQ(summary->chapters, expected);
  EXPECT_EQ(to_summary_chapter(Chapter{"c", "1:02:03", {}}).start_ms, 3723000u);
}

TEST(SessionSummaryRecord, LongTldrIsClippedToItsFirst2000Characters) {
  // Multi-byte characters: the limit counts characters, not bytes.
  std::string tldr;
  for (int i = 0; i < 2100; ++i) tldr += "\xC3\xA9";
  auto summary = parse_session_summary(current(R"("tldr":")" + tldr + "\""));
  ASSERT_TRUE(summary);
  // Each character takes two bytes, so 2000 characters end at byte 4000 of 4200; a byte limit
  // would have kept just 1000 of them.
  EXPECT_EQ(summary->structured.tldr, tldr.substr(0, 4000));
}

TEST(SessionSummaryRecord, BodyIsReadLeniently) {
  auto summary = parse_session_summary(current(
      R"("tldr":{"a":1},"action_items":[{"text":"Plan","assignee":"Ana"},{"owner":"x"},5,"",)"
      R"({"task":"T","due":"Mon","owner":""}],)"
      R"("decisions":[" a &amp; b ",3.5,{"item":"c"},null,[],""],)"
      R"("open_questions":"<item>first</item><item>second</item>",)"
      R"("key_topics":null,"tldr2":1,"session_id":"last")"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->session_id, "last");  // a key given twice keeps its last value
  // A value of the wrong type is kept as its JSON text instead of failing the read.
  EXPECT_EQ(summary->structured.tldr, R"({"a":1})");
  // "text" and "assignee" stand in for the task and its owner, and the number 5 becomes a task.
  // The object with just an owner has no task and is dropped.
  EXPECT_EQ(summary->structured.action_items,
            (std::vector<ActionItem>{{"Plan", "Ana", {}}, {"5", {}, {}}, {"T", {}, "Mon"}}));
  // Trimmed; an entity in a stored text is the text's own.
  EXPECT_EQ(summary->structured.decisions, (std::vector<std::string>{"a &amp; b", "3.5", "c"}));
  // One string holding item elements is split into a list, although the field is normally an
  // array.
  EXPECT_EQ(summary->structured.open_questions, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(summary->structured.key_topics.empty());
}

// The file holds the program's own texts, cleaned once when the model's
// reply was read: markup-like text and entities in them are the meeting's
// words, and a read, or a read and a rewrite, gives every one back.
TEST(SessionSummaryRecord, StoredTextsReadBackAsStored) {
  // Each text is one that tag removal, entity decoding or item splitting could alter. The item
  // element must stay whole here because it sits inside an array; splitting applies when the
  // entire field is one string.
  const std::vector<std::string> texts = {
      "Use <div> elements",         "a < b > c",  "AT&amp;T", "&lt;b&gt;",
      "We replace <iframe> embeds", "x &nbsp; y", "</p>",     "<item>one</item>"};
  SessionSummary summary;
  summary.session_id = "s";
  summary.generated_at_unix_seconds = 5;
  summary.structured.tldr = "We replace <iframe> embeds &amp; keep &lt;b&gt;";
  for (const std::string& text : texts)
    summary.structured.action_items.push_back(ActionItem{text, text, text});
  summary.structured.decisions = texts;
  summary.structured.open_questions = texts;
  summary.structured.key_topics = texts;
  // The start of 0 checks that a chapter at the very beginning does not come back as one without a
  // start.
  summary.chapters = {{"<h1>Intro</h1>", 0u, "AT&amp;T"}};

  const std::string written = summary_to_json(summary);
  auto read = parse_session_summary(written);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, summary);
  auto again = parse_session_summary(summary_to_json(*read));
  ASSERT_TRUE(again) << again.error().to_string();
  // Comparing bytes as well as records shows that repeated rewriting does not drift.
  EXPECT_EQ(summary_to_json(*again), written);

  // A file of the first layout is upgraded with its texts as they were.
  auto legacy = parse_session_summary(
      R"({"schema_version":1,"session_id":"s","generated_at_unix_seconds":1,)"
      R"("structured":{"tldr":"Use &lt;div&gt;","decisions":["<b>AT&amp;T</b>"]}})");
  ASSERT_TRUE(legacy) << legacy.error().to_string();
  EXPECT_EQ(legacy->structured.tldr, "Use &lt;div&gt;");
  EXPECT_EQ(legacy->structured.decisions, (std::vector<std::string>{"<b>AT&amp;T</b>"}));
}

TEST(SessionSummaryRecord, CurrentVersionWinsOverTheLegacyMark) {
  // There is no `structured` member, so reading this as legacy would fail; success shows that v
  // decided.
  auto summary = parse_session_summary(current(R"("schema_version":1,"tldr":"x")"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->structured.tldr, "x");
}

TEST(SummaryHelpers, ParseHms) {
  // Anything but three parts gives 0. Within three parts, one that is not an unsigned number
  // counts as 0: x:1:1 is 0 + 60 + 1 = 61, and -1:0:5 is 5. A leading plus is accepted.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"1:02:03", 3723}, {"+1:+2:+3", 3723}, {"00:00:59", 59}, {"02:03", 0}, {"1:2:3:4", 0},
      {"x:1:1", 61},     {"-1:0:5", 5},      {"", 0},          {"::", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_hms(text), seconds) << text;
  // The hours times 3600 do not fit in 32 bits. The result must stay at the maximum, where a
  // wrapping multiply would give 4294963696.
  EXPECT_EQ(parse_hms("4294967295:0:0"), 4294967295u);
}

TEST(SummaryHelpers, SanitizeDropsTagsDecodesEntitiesAndTrims) {
  // Tags must go before entities are decoded, or the decoded "<&>" could be taken for markup.
  // Trimming comes last, so the space left by &nbsp; goes too.
  EXPECT_EQ(clean_model_text("  <p>Fish &lt;&amp;&gt; &quot;chips&quot; &#39;n&apos;&nbsp;</p>\n"),
            "Fish <&> \"chips\" 'n'");
  // A "<" that opens no tag is ordinary text and stays.
  EXPECT_EQ(clean_model_text("a < b"), "a < b");
}

}  // namespace
}  // namespace tamsu::records
