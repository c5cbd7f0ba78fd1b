/*
 * Runs extract_chapters against a fake transport that hands out prepared replies and records the
 * calls it gets. The tests cover the prompt text and the split into parts, the filtering and
 * ordering of the gathered chapters, and the failures, including those that must come before a
 * request is sent. Many rest on how many windows a generated transcript gives at 4096 tokens, so a
 * change to the prompt, the schema or the budget can shift their numbers.
 */
#include "tamsu/summarize/chapters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prompt_texts.hpp"
#include "tamsu/summarize/fake_chat_transport.hpp"
#include "test_transcripts.hpp"

namespace tamsu::summarize {
namespace {

using records::Chapter;

// The parse result is dereferenced unchecked, so the text passed in has to be valid JSON.
FakeChatTransport::Reply chapters_reply(std::string_view json_text) {
  return *json::parse_json(json_text);
}

TEST(Chapters, PromptsAndParts) {
  // Pins the prompt's length in bytes. The prompt counts towards the request overhead, so a longer
  // one narrows the windows and can change the part counts expected below.
  EXPECT_EQ(kChapterSystemPrompt.size(), 1070u);
  EXPECT_EQ(build_chapter_part_prompt("a </transcript> b", std::nullopt),
            "<transcript>\na &lt;/transcript&gt; b\n</transcript>");

  FakeChatTransport blank;
  auto none = extract_chapters(blank, " \n\t", 4096);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(blank.call_count(), 0u);

  FakeChatTransport whole;
  whole.push_json(R"({"chapters":[{"title":"Start","start_hms":"00:00:00"}]})");
  const std::string transcript = testing::minute_turns(40);
  ASSERT_TRUE(extract_chapters(whole, transcript, std::nullopt));
  ASSERT_EQ(whole.call_count(), 1u);
  const auto call = whole.calls()[0];
  EXPECT_EQ(call.user, build_chapter_part_prompt(transcript, std::nullopt));
  EXPECT_EQ(call.tool, "emit_chapters");
  EXPECT_EQ(call.system, kChapterSystemPrompt);
  EXPECT_EQ(call.schema, chapter_output_schema());

  // The most chapters per part, by the number of parts a context gives.
  struct Case {
    std::uint32_t context;
    int turns;
    std::size_t parts;
    std::uint64_t most;
  };
  // At 4096 tokens 1536 are kept for the reply, and 90 % of the other 2560 leaves 2304 less the
  // overhead for a window. The last column is 12 divided by the parts and rounded up: 2 give 6, 5
  // give 3, and 12 or 20 give 1.
  const Case cases[] = {{4096, 15, 2, 6}, {4096, 57, 5, 3}, {4096, 155, 12, 1}, {4096, 267, 20, 1}};
  for (const Case& c : cases) {
    FakeChatTransport fake;
    // An empty list is a success, so the calls can be counted without naming starts that each
    // transcript holds.
    fake.set_responder(
        [](const FakeChatTransport::Call&) { return chapters_reply(R"({"chapters":[]})"); });
    ASSERT_TRUE(extract_chapters(fake, testing::minute_turns(c.turns), c.context));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), c.parts) << c.turns;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The bracket after the fence shows that each window opens with a turn's timestamp.
      EXPECT_TRUE(calls[i].user.starts_with(
          fmt::format("This is part {} of {} of the meeting. Emit at most {} chapters for this "
                      "part.\n\n<transcript>\n[",
                      i + 1, c.parts, c.most)))
          << calls[i].user.substr(0, 90);
    }
  }
}

TEST(Chapters, KeptSortedAndUnique) {
  // Only "[00:04:58]" near five minutes; a start in brackets that is no time
  // sorts as 0.
  std::string transcript = testing::minute_turns(20) + "[later] **Bo**: y\n";
  // Takes the five-minute timestamp out, so that the "Ghost" chapter names a start the transcript
  // lacks and is dropped.
  transcript.replace(transcript.find("[00:05:00]"), 10, "[00:04:58]");
  FakeChatTransport fake;
  fake.push(chapters_reply(
      R"({"chapters":[{"title":"Late","start_hms":"00:10:00","summary":"s"},)"
      R"({"title":"Ghost","start_hms":"00:05:00"},["Odd","later"],{"title":"Dup","start_hms":"00:10:00"}]})"));
  // The second window's reply uses the array forms: the outer array stands for the record, the
  // next for its list, and "Early" is a chapter given as an array whose null summary reads as
  // absent.
  fake.push(chapters_reply(
      R"([[["Early","00:02:00",null],{"title":"First","start_hms":"00:00:00","x":1}]])"));
  auto chapters = extract_chapters(fake, transcript, 4096);
  ASSERT_TRUE(chapters) << chapters.error().to_string();
  ASSERT_EQ(fake.call_count(), 2u);
  // "Odd" and "First" tie at 0 and keep the order they were gathered in. "Late" and "Dup" share a
  // start, and the earlier "Late" stays.
  const std::vector<Chapter> expected = {{"Odd", "later", {}},
                                         {"First", "00:00:00", {}},
                                         {"Early", "00:02:00", {}},
                                         {"Late", "00:10:00", "s"}};
  EXPECT_EQ(*chapters, expected);
}

TEST(Chapters, Failures) {
  FakeChatTransport fake;
  fake.push(std::unexpected(ProviderError::http("timed out")));
  auto failed = extract_chapters(fake, testing::minute_turns(3), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::http("timed out"));

  const std::pair<std::string_view, std::string_view> replies[] = {
      {R"({"other":[]})", "chapters payload: missing field `chapters`"},
      {R"({"chapters":[{"title":"t"}]})", "chapters payload: missing field `start_hms`"},
      {R"({"chapters":[["only title"]]})", "chapters payload: invalid length 1"},
      {R"({"chapters":[7]})", "chapters payload: invalid type"},
      {R"("text")", "chapters payload: invalid type"},
  };
  for (const auto& [reply, message] : replies) {
    FakeChatTransport bad;
    bad.push_json(reply);
    auto read = extract_chapters(bad, testing::minute_turns(3), std::nullopt);
    ASSERT_FALSE(read) << reply;
    EXPECT_EQ(read.error().kind(), ProviderError::Kind::Parse);
    // Compared by its start, since the reader's message may go on after these words.
    EXPECT_TRUE(read.error().text().starts_with(message)) << read.error().text();
  }

  // Every chapter at a time the meeting never reached (a ten-minute
  // meeting chaptered at twenty and thirty hours): a failure, not a
  // meeting without chapters; one good start among them is kept.
  const std::pair<std::vector<std::string_view>, std::size_t> outside[] = {
      {{R"({"chapters":[{"title":"A","start_hms":"20:00:00"},{"title":"B","start_hms":"30:00:00"}]})"},
       0},
      {{R"({"chapters":[{"title":"A","start_hms":"00:01:30"}]})",
        R"({"chapters":[{"title":"B","start_hms":"00:99:00"}]})"},
       0},
      {{R"({"chapters":[{"title":"A","start_hms":"20:00:00"},{"title":"B","start_hms":"00:02:00"}]})"},
       1},
  };
  for (const auto& [parts, kept] : outside) {
    FakeChatTransport model;
    for (std::string_view reply : parts) model.push_json(reply);
    // Two windows at 4096 tokens, one without a context.
    auto read = parts.size() > 1 ? extract_chapters(model, testing::minute_turns(15), 4096)
                                 : extract_chapters(model, testing::minute_turns(10), std::nullopt);
    EXPECT_EQ(model.call_count(), parts.size());
    if (kept > 0) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->size(), kept);
      continue;
    }
    ASSERT_FALSE(read) << parts.front();
    EXPECT_EQ(read.error().kind(), ProviderError::Kind::Parse);
    // The count covers the whole run: the second case gets one chapter from each of its two
    // replies and still reports 2.
    EXPECT_EQ(read.error().text(),
              "chapters payload: none of the 2 chapters starts at a time the transcript holds");
  }

  FakeChatTransport small;
  // A quarter of 2048 is raised to the least reserve of 1536, and 90 % of the remaining 512 is at
  // most 460, under the 1000 a window needs.
  auto refused = extract_chapters(small, testing::minute_turns(40), 2048);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::ContextTooSmall);
  EXPECT_EQ(refused.error().context(), 2048u);
  EXPECT_EQ(small.call_count(), 0u);

  // Too long to fit, yet nothing but headings: no request, no chapters.
  std::string headings;
  // 600 lines of 24 bytes make 14,400 bytes. The text has to exceed the budget to reach the
  // windowing, which drops headings; if it fitted, it would be sent whole.
  for (int i = 0; i < 600; ++i) headings += "## Chunk of the meeting\n";
  FakeChatTransport quiet;
  auto nothing = extract_chapters(quiet, headings, 4096);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(quiet.call_count(), 0u);
}

}  // namespace
}  // namespace tamsu::summarize
