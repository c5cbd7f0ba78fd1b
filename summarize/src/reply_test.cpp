/*
 * Covers how model replies are read, from single odd values up to a request over a fake transport.
 * The first two tests call the readers directly and show which input is repaired, which is dropped
 * and which fails. The transport test checks that one request makes one call and that its errors
 * keep their kind. The last test covers the rule above the readers, that a reply without any text
 * is refused even though it could be read.
 */
#include "tamsu/summarize/reply.hpp"

#include <gtest/gtest.h>

#include "tamsu/summarize/fake_chat_transport.hpp"
#include "tamsu/summarize/prompts.hpp"

namespace tamsu::summarize {
namespace {

// A parse failure is reported without stopping the test, so a default value is returned for the
// caller to go on with.
json::JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::JsonValue();
}

SummaryStructured with_tldr(std::string tldr) {
  SummaryStructured record;
  record.tldr = std::move(tldr);
  return record;
}

SummaryStructured with_decisions(std::vector<std::string> decisions) {
  SummaryStructured record;
  record.decisions = std::move(decisions);
  return record;
}

TEST(SummaryReply, ReadsLenientlyAndFailsOnlyForItsShape) {
  struct Case {
    std::string reply;
    SummaryStructured expected;
    // Empty means that the reply must be read; otherwise it is a part of the expected message.
    std::string_view error = {};
  };
  const std::string long_text(2500, 'x');
  SummaryStructured items;
  // The six entries of the long action item reply leave four. The one with an empty task is
  // dropped although it has a text, because a key that is present ends the search for its
  // alternatives; for the same reason the null owner hides the assignee x. The null and the empty
  // list are dropped, and the number 7 becomes a text.
  items.action_items = {{"Plan", "Ana", "Fri"}, {"Call Bo", {}, {}}, {"7", {}, {}}, {"t", {}, {}}};
  SummaryStructured numbered;
  // Lines of a single string become items, and their numbering stays in the text.
  numbered.action_items = {{"1. Outline", {}, {}}, {"2. Review", {}, {}}};
  SummaryStructured scalars;
  // A lone value where a list is expected becomes a list of one, with an object kept as its JSON
  // text.
  scalars.decisions = {"42"};
  scalars.open_questions = {"true"};
  scalars.key_topics = {R"({"a":"b"})"};
  SummaryStructured array_form = with_decisions({"d"});
  array_form.tldr = "t";
  // Tags are removed before entities are decoded, so an escaped b tag survives as text, and
  // decoding reaches a doubly escaped bracket. Bullet marks are stripped only when a string splits
  // into several lines: "- one only" keeps its dash, and the leading stars of a bold line are
  // taken for a mark. Once item tags appear, the text outside them is dropped, and an item without
  // a closing tag runs to the end. The 2500 letters are cut to 2000.
  const Case cases[] = {
      {R"({"decisions":[]})", {}, "missing field `tldr`"},
      {R"(["t",[],[],[],[],[]])", {}, "invalid length 6, expected fewer elements in array"},
      {R"([])", {}, "invalid length 0, expected struct SummaryStructured with 5 elements"},
      {R"("just text")", {}, "struct SummaryStructured"},
      {R"(7)", {}, "struct SummaryStructured"},
      {R"(["t",[],["d"]])", array_form},
      {R"({"tldr":null})", with_tldr("")},
      {R"({"tldr":"<b>Q3</b> plan &amp; budget"})", with_tldr("Q3 plan & budget")},
      {R"({"tldr":"Budget < 5k approved"})", with_tldr("Budget < 5k approved")},
      {R"({"tldr":" 3 > 2 "})", with_tldr("3 > 2")},
      {R"({"tldr":"&amp;lt;"})", with_tldr("<")},
      {R"({"tldr":"a&nbsp;b &quot;c&quot; &#39;d&apos;"})", with_tldr("a b \"c\" 'd'")},
      {R"({"tldr":"&lt;b&gt;kept&lt;/b&gt;"})", with_tldr("<b>kept</b>")},
      {R"({"tldr":{"x":1}})", with_tldr(R"({"x":1})")},
      {R"({"tldr":")" + long_text + R"("})", with_tldr(long_text.substr(0, 2000))},
      {R"({"tldr":"","action_items":[{"text":"Plan","assignee":"Ana","due":"Fri"},)"
       R"({"task":"","text":"not tried"},"Call Bo",7,null,[],{"owner":null,"assignee":"x","task":"t"}]})",
       items},
      {R"({"tldr":"","action_items":"1. Outline\n2. Review"})", numbered},
      {R"({"tldr":"","action_items":{"task":"x"}})", {}},
      {R"({"tldr":"","action_items":5})", {}},
      {R"({"tldr":"","decisions":42,"open_questions":true,"key_topics":{"a":"b"}})", scalars},
      {R"({"tldr":"","decisions":"- Ship the release\n\n* Hire two\r\n\u2022 Close the office"})",
       with_decisions({"Ship the release", "Hire two", "Close the office"})},
      {R"({"tldr":"","decisions":"- one only"})", with_decisions({"- one only"})},
      {R"({"tldr":"","decisions":"**Bold** x\nplain"})", with_decisions({"Bold** x", "plain"})},
      {R"({"tldr":"","decisions":"lead<item>a</item> mid <item id=\"2\">b &lt;i&gt;</item> tail"})",
       with_decisions({"a", "b <i>"})},
      {R"({"tldr":"","decisions":"<item>a</item><item>cut off"})",
       with_decisions({"a", "cut off"})},
      {R"({"tldr":"","decisions":[{},{"text":{"value":"x"}},{"label":"y"},{"text":null},"",3.5]})",
       with_decisions({"{}", "x", R"({"label":"y"})", R"({"text":null})", "3.5"})},
  };
  for (const Case& c : cases) {
    auto read = read_summary_structured(parse(c.reply));
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.reply;
      // Looks for a part of the message, so the wording around it, such as a position, may differ.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos)
          << c.reply << " -> " << read.error().message;
      // A failed read has no record to compare.
      continue;
    }
    ASSERT_TRUE(read) << c.reply << " -> " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.reply;
  }
}

TEST(SectionedReply, SectionsAndShape) {
  // Of the eight sections three stay. Dropped are the one with neither heading nor content, the
  // one whose bullets is a string, the plain string, the empty list and the list of four elements.
  auto read = read_sectioned_summary(parse(
      R"({"exec_summary":"E","sections":[{"heading":"Plan","bullets":true,"content":["a"]},)"
      R"(["Notes",false,"l1\nl2"],["Only heading"],{"heading":"","content":[]},)"
      R"({"heading":"x","bullets":"yes"},"plain",[],["a",true,[],4]],"action_items":["Do"]})"));
  ASSERT_TRUE(read) << read.error().message;
  const std::vector<Section> sections = {
      {"Plan", true, {"a"}}, {"Notes", false, {"l1", "l2"}}, {"Only heading", false, {}}};
  EXPECT_EQ(read->exec_summary, "E");
  EXPECT_EQ(read->sections, sections);
  EXPECT_EQ(read->action_items, (std::vector<ActionItem>{{"Do", {}, {}}}));

  // Three fields are known, so a fourth element fails the whole reply, whereas a faulty section
  // inside the list would just be skipped.
  auto long_array = read_sectioned_summary(parse(R"(["e",[],[],[]])"));
  ASSERT_FALSE(long_array);
  EXPECT_NE(long_array.error().message.find("fewer elements in array"), std::string::npos);
  auto empty = read_sectioned_summary(parse("[]"));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("struct SectionedSummary with 3 elements"),
            std::string::npos);
}

TEST(SectionedReply, OneAttemptOverTheTransport) {
  // The queued results are handed out in order, one for each request below: a reply without its
  // required member, a transport error and a good reply.
  FakeChatTransport fake;
  fake.push_json(R"({"sections":[]})");
  fake.push(std::unexpected(ProviderError::http("operation timed out")));
  fake.push_json(R"({"exec_summary":"E"})");
  const json::JsonValue schema = json::JsonValue::Object{{"type", "object"}};
  const SectionedRequestContext context{fake, "emit_summary", schema};

  auto missing = request_sectioned_summary(context, "prompt");
  ASSERT_FALSE(missing);
  // The reader's message arrives with the prefix that settle_reply adds, and as a Parse error.
  EXPECT_EQ(missing.error(), ProviderError::parse("tool input: missing field `exec_summary`"));
  auto timed_out = request_sectioned_summary(context, "prompt");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), ProviderError::http("operation timed out"));
  auto read = request_sectioned_summary(context, "prompt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exec_summary, "E");

  const auto calls = fake.calls();
  // Three requests made three calls, so the reply that did not fit was not asked for again at this
  // level; that is left to the ask in summary_run.cpp.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].system, kSummarySystemPrompt);
  EXPECT_EQ(calls[0].user, "prompt");
  EXPECT_EQ(calls[0].tool, "emit_summary");
  EXPECT_EQ(calls[0].schema, schema);
}

// A reply none of whose values is a text is refused as unreadable (it
// would read as numbers or braces); one text anywhere keeps the lenient
// reading, and an empty reading is left to the validation.
TEST(SummaryReply, AReplyWithoutTextIsUnreadable) {
  const ProviderError refused = ProviderError::parse("tool input: no value of the reply is a text");
  struct Case {
    std::string_view reply;
    bool sectioned;
    bool read;
  };
  // The refused replies all give a record that is not empty, made of numbers, booleans or braces.
  // In the fourth, the blank tldr cleans to nothing and the task 2 is the only value left. The
  // accepted ones hold a text in a member the record reads, or else, like the blank tldr with no
  // decisions, give an empty record, which this check does not judge.
  const Case cases[] = {
      {R"({"tldr":5})", false, false},
      {R"({"tldr":{},"decisions":[true,3],"key_topics":{"a":1}})", false, false},
      {R"([5,[],{"text":7}])", false, false},
      {R"({"tldr":[" "],"action_items":[{"task":2}]})", false, false},
      {R"({"exec_summary":7,"sections":[[{}]]})", true, false},
      {R"([false,[],[3]])", true, false},
      // The text of a member the record does not read is not the record's.
      {R"({"tldr":5,"note":"x"})", false, false},
      {R"({"exec_summary":7,"comment":"Looks fine"})", true, false},
      // A text somewhere, or nothing to store at all.
      {R"({"tldr":5,"decisions":["Ship it"]})", false, true},
      {R"(["a","b"])", false, true},
      {R"({"tldr":{"text":"Nested"}})", false, true},
      {R"({"tldr":" ","decisions":[]})", false, true},
      {R"({"exec_summary":1,"sections":[{"heading":"Plan"}]})", true, true},
      {R"({"exec_summary":null})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const json::JsonValue reply = parse(c.reply);
    // The two readers return different types; keeping just the error lets both share the checks
    // below.
    std::optional<ProviderError> error;
    if (c.sectioned) {
      if (auto read = read_sectioned_reply(reply); !read) error = read.error();
    } else if (auto read = read_structured_reply(reply); !read) {
      error = read.error();
    }
    if (c.read) {
      EXPECT_FALSE(error) << error->to_string();
    } else {
      EXPECT_EQ(error, refused);
    }
  }
  auto partial = read_structured_reply(parse(R"({"tldr":5,"decisions":["Ship it"]})"));
  ASSERT_TRUE(partial);
  // One text is enough to keep the whole reply, and the number beside it stays as text.
  EXPECT_EQ(partial->tldr, "5");
  EXPECT_EQ(partial->decisions, std::vector<std::string>{"Ship it"});
}

}  // namespace
}  // namespace tamsu::summarize
