/*
 * Drives the summary run against a fake chat transport and checks what is sent as well as what
 * comes back. A test loads the fake first, with queued replies used in order or a responder that
 * answers each request, then calls the whole run or a single ask. Afterwards it reads the returned
 * summary or error, the request count and the recorded prompts. Tests with a context length
 * exercise the token budget and the split into windows, while those passing no length get one
 * prompt for the whole transcript. The exact token figures hang together: a change to the prompts,
 * a schema or the estimate shifts the overhead and every limit derived from it.
 */
#include "tamsu/summarize/summary_run.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/summarize/chapters.hpp"
#include "tamsu/summarize/fake_chat_transport.hpp"
#include "tamsu/summarize/fold.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "test_transcripts.hpp"

namespace tamsu::summarize {
namespace {

constexpr std::string_view kHint = "Reply with JSON.";
// The smallest useful classic reply: `tldr` has to be present or the reply does not parse, while
// lists such as `action_items` may be left out.
constexpr std::string_view kValidReply = R"({"tldr":"We met.","decisions":["Ship"]})";

// Ordinary characters whose estimate is exactly `tokens`.
std::string text_of_tokens(std::uint64_t tokens) {
  // Starts just short of the target and lets the loop add the rest, so rounding in the estimate
  // does not matter. For 1036 tokens, 1036 / 0.34 is about 3047, so the text starts at 3045
  // characters. `tokens` must be at least 1: for 0 the unsigned subtraction would wrap to a huge
  // length.
  std::string text(static_cast<std::size_t>(static_cast<double>(tokens) / 0.34) - 2, 'x');
  while (estimate_tokens(text) < tokens) text.push_back('x');
  return text;
}

TEST(SummaryRun, SchemasAndOverhead) {
  const std::string classic =
      json::write_json_compact(summary_output_schema(SummaryShape::Classic));
  const std::string sectioned =
      json::write_json_compact(summary_output_schema(SummaryShape::Sectioned));
  // The schema travels with each request, so its size is part of the overhead below: 190 - 178
  // tokens is the same 12 as 1126 - 1114.
  EXPECT_EQ(common::utf8_length(classic), 522u);
  EXPECT_EQ(estimate_tokens(classic), 178u);
  EXPECT_EQ(common::utf8_length(sectioned), 558u);
  EXPECT_EQ(estimate_tokens(sectioned), 190u);
  // Lengths alone would not notice reordered keys; this prefix pins the order in which the schema
  // is written.
  EXPECT_TRUE(
      classic.starts_with(R"({"properties":{"action_items":{"items":{"properties":{"due":)"));

  SummaryRequest request;
  // The transcript is set to show that it does not count: the overhead is what remains of the
  // budget's cost before a word of the meeting is added.
  request.transcript = "ignored by the overhead";
  EXPECT_EQ(estimate_prompt_overhead(request, summary_output_schema(SummaryShape::Classic)), 1114u);
  EXPECT_EQ(estimate_prompt_overhead(request, summary_output_schema(SummaryShape::Sectioned)),
            1126u);
}

TEST(SummaryRun, Budget) {
  struct Case {
    std::uint32_t context;
    std::uint64_t reserve;
    std::uint64_t available;
  };
  // The rows fit a reserve of a quarter of the context, held between 1536 and 8192, and a further
  // tenth, rounded up, kept back. For 8192: 8192 - 2048 - 820 - 1114 = 4210. 6147 and 6148 sit on
  // either side of the lower bound, 40000 meets the upper one (a quarter would be 10000), and 2048
  // shows that a negative remainder becomes 0 instead of wrapping.
  const Case cases[] = {
      {2048, 1536, 0},    {4096, 1536, 1036},   {6147, 1536, 2882},   {6148, 1537, 2882},
      {8192, 2048, 4210}, {20000, 5000, 11886}, {20480, 5120, 12198}, {40000, 8192, 26694},
  };
  for (const Case& c : cases) {
    const ContextBudget budget = context_budget(c.context, 1114);
    EXPECT_EQ(budget.reserve, c.reserve) << c.context;
    EXPECT_EQ(budget.available, c.available) << c.context;
  }

  FakeChatTransport fake;
  SummaryRequest request;
  request.transcript = testing::minute_turns(3);
  auto failed = summarize_meeting(fake, "local", "m", request, 1, 2048, kHint);
  ASSERT_FALSE(failed);
  // The second figure is the context that would be needed: 1114 of overhead + 1536 of reserve +
  // 1000 for the smallest window = 3650. The run refuses before it sends anything, hence no calls.
  EXPECT_EQ(failed.error(), ProviderError::context_too_small(2048, 3650));
  EXPECT_EQ(fake.call_count(), 0u);
}

TEST(SummaryRun, OneRequestUpToTheBudgetThenWindows) {
  // With C = 4096 the empty request leaves 1036 tokens for the transcript.
  for (std::uint64_t tokens : {1036u, 1037u}) {
    // A fresh fake for each size, as the call count has to belong to one run only.
    FakeChatTransport fake;
    fake.set_responder([](const FakeChatTransport::Call&) {
      return FakeChatTransport::Reply(*json::parse_json(kValidReply));
    });
    SummaryRequest request;
    request.transcript = text_of_tokens(tokens);
    ASSERT_EQ(estimate_tokens(request.transcript), tokens);
    ASSERT_TRUE(summarize_meeting(fake, "local", "m", request, 1, 4096, kHint));
    // The budget is inclusive: a transcript of exactly 1036 tokens still goes out whole, without a
    // part label, and a single token more switches to windows.
    if (tokens == 1036) {
      ASSERT_EQ(fake.call_count(), 1u);
      EXPECT_EQ(fake.calls()[0].user.find("Transcript part"), std::string::npos);
    } else {
      EXPECT_GE(fake.call_count(), 2u);
      EXPECT_NE(fake.calls()[0].user.find("Transcript part 1 of "), std::string::npos);
    }
  }

  // Notes raise the overhead until 1000 tokens are left, then 999.
  SummaryRequest request;
  // Long enough to need windows, because the 1000-token minimum concerns windows.
  request.transcript = testing::minute_turns(20);
  const json::JsonValue schema = summary_output_schema(SummaryShape::Classic);
  std::optional<std::string> notes_for_1000;
  std::optional<std::string> notes_for_999;
  // Growing the notes one character at a time lets the room shrink in small steps, so that both
  // 1000 and 999 are met on the way down from 1036. The first notes that reach each value are
  // kept; the assertion after the loop fails if 200 characters were not enough.
  for (std::string notes; notes.size() < 200; notes.push_back('n')) {
    request.notes = notes;
    const std::uint64_t available =
        context_budget(4096, estimate_prompt_overhead(request, schema)).available;
    if (available == 1000 && !notes_for_1000) notes_for_1000 = notes;
    if (available == 999 && !notes_for_999) notes_for_999 = notes;
  }
  ASSERT_TRUE(notes_for_1000 && notes_for_999);
  FakeChatTransport fake;
  fake.set_responder([](const FakeChatTransport::Call&) {
    return FakeChatTransport::Reply(*json::parse_json(kValidReply));
  });
  request.notes = *notes_for_1000;
  ASSERT_TRUE(summarize_meeting(fake, "local", "m", request, 1, 4096, kHint));
  // Must be read before the second run, which uses the same fake and could add to its count.
  EXPECT_GE(fake.call_count(), 2u);
  request.notes = *notes_for_999;
  auto refused = summarize_meeting(fake, "local", "m", request, 1, 4096, kHint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::ContextTooSmall);
}

TEST(SummaryRun, WindowedRunFoldsIntoOneSummary) {
  FakeChatTransport fake;
  int window = 0;
  // Every window repeats the first sentence, the decision and the action item, and only the part
  // number differs. That gives the fold both duplicates to merge and distinct sentences to keep in
  // window order.
  fake.set_responder([&](const FakeChatTransport::Call&) {
    ++window;
    return FakeChatTransport::Reply(*json::parse_json(fmt::format(
        R"({{"tldr":"We agreed to ship. Part {} done.","decisions":["Ship on Friday","None"],)"
        R"("action_items":[{{"text":"Send the deck","owner":"Ana"}}]}})",
        window)));
  });
  SummaryRequest request;
  request.session_id = "s1";
  request.title = "Weekly";
  request.transcript = testing::minute_turns(30);
  auto summary = summarize_meeting(fake, "ollama", "llama3.1", request, 42, 4096, kHint);
  ASSERT_TRUE(summary) << summary.error().to_string();

  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The line break in the pattern ends the total, so that "of 3" cannot match the start of "of
    // 30".
    EXPECT_NE(calls[i].user.find(fmt::format("Transcript part {} of {}\n", i + 1, calls.size())),
              std::string::npos);
    EXPECT_EQ(calls[i].tool, "emit_summary");
    EXPECT_EQ(calls[i].system, kSummarySystemPrompt);
    // Each window's prompt must leave the reply reserve untouched: 4096 - 1536 = 2560, which with
    // the constants on the left allows at most 1500 tokens for the user text.
    EXPECT_LE(estimate_tokens(calls[i].user) + 1114 - 54, 4096u - 1536u);
  }
  EXPECT_EQ(summary->v, 2u);
  EXPECT_EQ(summary->session_id, "s1");
  EXPECT_EQ(summary->generated_at_unix_seconds, 42);
  EXPECT_EQ(summary->produced_by, (records::ProducedBy{"", "ollama", "llama3.1"}));
  EXPECT_EQ(summary->source_inputs_hash, summary_inputs_hash(request, "ollama", "llama3.1"));
  EXPECT_TRUE(summary->chapters.empty() && summary->skipped.empty());
  EXPECT_EQ(summary->turn_count, 0u);
  EXPECT_FALSE(summary->user_edited);
  EXPECT_FALSE(summary->language);
  // Folded: repeated sentences and items once, the placeholder gone.
  EXPECT_TRUE(summary->structured.tldr.starts_with("We agreed to ship. Part 1 done. Part 2 done."));
  EXPECT_EQ(summary->structured.decisions, std::vector<std::string>{"Ship on Friday"});
  EXPECT_EQ(summary->structured.action_items.size(), 1u);
  EXPECT_TRUE(summary->markdown.starts_with("# Weekly\n\n**TL;DR.** We agreed to ship."));

  // The same transcript without a context length is not split, however long it is.
  FakeChatTransport whole;
  whole.push_json(kValidReply);
  ASSERT_TRUE(summarize_meeting(whole, "openai", "m", request, 42, std::nullopt, kHint));
  EXPECT_EQ(whole.call_count(), 1u);
}

// A long meeting's windows each tell their own sentence, which opens with a
// figure: the folded TL;DR over 1000 characters keeps whole sentences, and
// the full stop inside "3.5" is no place to end it.
TEST(SummaryRun, FoldedSummaryTextKeepsWholeSentences) {
  const std::string_view names[] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                    "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::vector<std::string> told;
  auto sentence = [&](std::size_t window) {
    // Names wrap after twelve windows, so later windows repeat earlier sentences. Within the first
    // twelve, the name inside most words keeps the sentences from being taken for repeats.
    const std::string_view n = names[window % std::size(names)];
    return fmt::format(
        "Sales in {0} rose 3.5 percent while {0}team {0}plans {0}hiring {0}budgets "
        "{0}travel {0}offices {0}tooling {0}vendors {0}audits stay as they were.",
        n);
  };
  for (const SummaryShape shape : {SummaryShape::Classic, SummaryShape::Sectioned}) {
    SCOPED_TRACE(shape == SummaryShape::Classic ? "classic" : "sectioned");
    FakeChatTransport fake;
    // The responder picks its sentence by `told.size()`, so leftovers from the previous shape
    // would shift the names and break the comparison with `told[i]`.
    told.clear();
    fake.set_responder([&](const FakeChatTransport::Call&) {
      told.push_back(sentence(told.size()));
      json::JsonValue::Object reply{
          {shape == SummaryShape::Classic ? "tldr" : "exec_summary", json::JsonValue(told.back())}};
      return FakeChatTransport::Reply(json::JsonValue(std::move(reply)));
    });
    SummaryRequest request;
    request.shape = shape;
    request.transcript = testing::minute_turns(120);
    auto summary = summarize_meeting(fake, "ollama", "m", request, 1, 4096, kHint);
    ASSERT_TRUE(summary) << summary.error().to_string();
    // At least nine sentences of 155 characters or more pass 1000 together, so the limit is sure
    // to apply.
    ASSERT_GT(told.size(), 8u);
    const std::string& tldr = summary->structured.tldr;
    EXPECT_LE(common::utf8_length(tldr), 1000u);
    const std::vector<std::string> kept = split_summary_sentences(tldr);
    ASSERT_FALSE(kept.empty());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], told[i]);
    // As many as fit: one more would pass the limit.
    ASSERT_LT(kept.size(), told.size());
    // The 1 is the space that joins two sentences. Here the first five take 165 + 165 + 185 + 165
    // + 155 characters and 4 spaces, 839 in all; the sixth, of 185, would make 1025.
    EXPECT_GT(common::utf8_length(tldr) + 1 + common::utf8_length(told[kept.size()]), 1000u);
  }
}

TEST(SummaryRun, WindowFailuresAndFolds) {
  SummaryRequest request;
  request.transcript = testing::minute_turns(30);

  FakeChatTransport failing;
  failing.push_json(kValidReply);
  // The first window succeeds and the second fails: the run returns that error unchanged, drops
  // the first window's record and asks for no further window.
  failing.push(std::unexpected(ProviderError::failed("emit_summary failed: no", 500)));
  auto failed = summarize_meeting(failing, "local", "m", request, 1, 4096, kHint);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::failed("emit_summary failed: no", 500));
  EXPECT_EQ(failing.call_count(), 2u);

  // Every window says only that there was nothing: the fold is empty, and
  // nobody is asked about it.
  FakeChatTransport empty;
  empty.set_responder([](const FakeChatTransport::Call&) {
    return FakeChatTransport::Reply(
        *json::parse_json(R"({"tldr":"No decisions were made.","decisions":["None"]})"));
  });
  auto invalid = summarize_meeting(empty, "local", "m", request, 1, 4096, kHint);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), ProviderError::validation("summary is empty"));
  EXPECT_GE(empty.call_count(), 3u);

  // Headings make the transcript long, yet it holds one window: that
  // window's record is the summary, unfolded (its placeholder stays).
  SummaryRequest headings;
  // 400 lines of 24 characters are 9600 characters, roughly 3264 tokens and far over the 1036 that
  // fit in one request, so the run takes the windowed path.
  for (int i = 0; i < 400; ++i) headings.transcript += "## Chunk of the meeting\n";
  headings.transcript += "[00:00:01] **Ana**: hello";
  FakeChatTransport single;
  single.push_json(R"({"tldr":"Hello.","decisions":["None"]})");
  auto unfolded = summarize_meeting(single, "local", "m", headings, 1, 4096, kHint);
  ASSERT_TRUE(unfolded);
  EXPECT_EQ(single.call_count(), 1u);
  EXPECT_NE(single.calls()[0].user.find("Transcript part 1 of 1\n"), std::string::npos);
  EXPECT_EQ(unfolded->structured.decisions, std::vector<std::string>{"None"});
}

TEST(SummaryRun, SectionedRunStoresTheExecutiveSummary) {
  FakeChatTransport fake;
  fake.push_json(R"({"exec_summary":"All good.","sections":[{"heading":"Plan","bullets":true,)"
                 R"("content":["a"]}],"action_items":[{"text":"Do","owner":"Bo"}]})");
  SummaryRequest request;
  request.shape = SummaryShape::Sectioned;
  request.transcript = testing::minute_turns(2);
  auto summary = summarize_meeting(fake, "anthropic", "c", request, 9, std::nullopt, kHint);
  ASSERT_TRUE(summary) << summary.error().to_string();
  // Both shapes share one stored record: the executive summary goes into `tldr`, and the classic
  // lists stay empty since the sections live on only in the markdown.
  EXPECT_EQ(summary->structured.tldr, "All good.");
  EXPECT_EQ(summary->structured.action_items, (std::vector<ActionItem>{{"Do", "Bo", {}}}));
  EXPECT_TRUE(summary->structured.decisions.empty() && summary->structured.open_questions.empty() &&
              summary->structured.key_topics.empty());
  // The request has no title, so the markdown opens with the summary line and not with a "# "
  // heading.
  EXPECT_EQ(summary->markdown,
            "**Summary.** All good.\n\n## Plan\n\n- a\n\n## Action items\n\n- Do \u2014 _Bo_\n\n");
  EXPECT_EQ(fake.calls()[0].schema, summary_output_schema(SummaryShape::Sectioned));
}

// A sectioned reply whose content sits only in sections without a heading
// renders as a bare "**Summary.**" line: it is asked once more, and a second
// such reply fails the run instead of replacing the stored summary.
TEST(SummaryRun, SectionsWithoutHeadingsAloneAreAnEmptySummary) {
  // The blank `exec_summary` matters: it parses, as the field is there, but whitespace does not
  // count as content. The reply therefore fails validation, not parsing.
  constexpr std::string_view kHeadless =
      R"({"exec_summary":" ","sections":[{"heading":"","bullets":true,"content":["Ship"]}]})";
  SummaryRequest request;
  request.shape = SummaryShape::Sectioned;
  request.transcript = testing::minute_turns(2);

  FakeChatTransport stubborn;
  stubborn.push_json(kHeadless);
  stubborn.push_json(kHeadless);
  auto refused = summarize_meeting(stubborn, "openai", "m", request, 1, std::nullopt, kHint);
  ASSERT_FALSE(refused) << refused->markdown;
  EXPECT_EQ(refused.error(), ProviderError::validation("summary is empty"));
  ASSERT_EQ(stubborn.call_count(), 2u);
  EXPECT_TRUE(stubborn.calls()[1].user.ends_with("Previous attempt failed: summary is empty]"));

  FakeChatTransport mended;
  mended.push_json(kHeadless);
  mended.push_json(R"({"exec_summary":"Shipping Friday.","sections":[]})");
  auto summary = summarize_meeting(mended, "openai", "m", request, 1, std::nullopt, kHint);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->markdown, "**Summary.** Shipping Friday.\n\n");
}

TEST(SummaryRun, ReAsks) {
  const json::JsonValue schema = summary_output_schema(SummaryShape::Classic);
  // Has to exist before the first ask, or the warnings checked below would not be captured.
  log::Capture capture;

  // Unparsable, then too empty, then fine: three requests.
  FakeChatTransport fake;
  fake.push_json(R"({"decisions":[]})");
  fake.push_json(R"({"tldr":""})");
  fake.push_json(kValidReply);
  auto record = ask_structured_summary(AskContext{fake, schema, kHint}, "PROMPT");
  ASSERT_TRUE(record);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string problem = "could not parse provider response: tool input: missing field `tldr`";
  EXPECT_EQ(calls[1].user, "PROMPT\n\n[Your previous response did not fit the schema (" + problem +
                               "). " + std::string(kHint) + "]");
  // Each re-ask is built from the original prompt, so the earlier schema complaint is not carried
  // along.
  EXPECT_EQ(calls[2].user,
            "PROMPT\n\n[Reminder: output MUST satisfy the schema and size limits. Previous attempt "
            "failed: summary is empty]");
  EXPECT_EQ(capture.count("summary reply did not fit the schema, asking once more: " + problem), 1);
  EXPECT_EQ(capture.count("summary reply broke a size limit, asking once more: summary is empty"),
            1);

  // Never a fourth request.
  FakeChatTransport stubborn;
  // A parse failure and a validation failure each allow one re-ask. The text uses up the first,
  // the empty `tldr` the second, and the blank one ends the ask; the valid fourth reply stays in
  // the queue.
  stubborn.push_json(R"("text")");
  stubborn.push_json(R"({"tldr":""})");
  stubborn.push_json(R"({"tldr":" "})");
  stubborn.push_json(kValidReply);
  auto refused = ask_structured_summary(AskContext{stubborn, schema, kHint}, "P");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::validation("summary is empty"));
  EXPECT_EQ(refused.error().to_string(),
            "model output failed validation after retries: summary is empty");
  EXPECT_EQ(stubborn.call_count(), 3u);

  // Two unparsable replies end the ask with the second.
  FakeChatTransport garbled;
  garbled.push_json("[]");
  garbled.push_json("7");
  auto unread = ask_structured_summary(AskContext{garbled, schema, kHint}, "P");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind(), ProviderError::Kind::Parse);
  EXPECT_EQ(garbled.call_count(), 2u);

  // A failed web request is not asked again.
  FakeChatTransport down;
  down.push(std::unexpected(ProviderError::http("couldn't connect")));
  auto unreachable = ask_structured_summary(AskContext{down, schema, kHint}, "P");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), ProviderError::http("couldn't connect"));
  EXPECT_EQ(down.call_count(), 1u);

  // The sectioned ask re-asks the same way.
  FakeChatTransport sectioned;
  sectioned.push_json(R"({"sections":[]})");
  sectioned.push_json(R"({"exec_summary":"E"})");
  auto read = ask_sectioned_summary(
      AskContext{sectioned, summary_output_schema(SummaryShape::Sectioned), kHint}, "P");
  ASSERT_TRUE(read);
  EXPECT_EQ(sectioned.call_count(), 2u);
}

// A reply of the wrong shape quotes the meeting back; what a failure says
// (and every log line, the re-ask's warning included) names the shape only.
TEST(SummaryRun, ReplyTextStaysOutOfFailuresAndLogs) {
  // Quotes and a backslash inside, which the reader escapes when it quotes.
  constexpr std::string_view kWords = R"(Falcon "budget" \ is two million)";
  // Searched for in place of the whole phrase, since a leak may hold the words raw or with their
  // quotes and backslash escaped. This word reads the same in both forms.
  constexpr std::string_view kLastWord = "million";
  const std::string quoted = json::write_json_compact(json::JsonValue(std::string(kWords)));
  const json::JsonValue classic = summary_output_schema(SummaryShape::Classic);
  const json::JsonValue sectioned = summary_output_schema(SummaryShape::Sectioned);
  using Run = std::function<std::optional<ProviderError>(FakeChatTransport&)>;
  // Brings results of different value types to one type; an empty optional means that the call
  // succeeded, which the loop below treats as a test failure.
  const auto failure_of = [](const auto& result) -> std::optional<ProviderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::pair<std::string, Run> cases[] = {
      {quoted,
       [&](FakeChatTransport& fake) {
         return failure_of(ask_structured_summary(AskContext{fake, classic, kHint}, "P"));
       }},
      {quoted,
       [&](FakeChatTransport& fake) {
         return failure_of(ask_sectioned_summary(AskContext{fake, sectioned, kHint}, "P"));
       }},
      {R"({"chapters":[)" + quoted + "]}",
       [&](FakeChatTransport& fake) {
         return failure_of(extract_chapters(fake, testing::minute_turns(3), std::nullopt));
       }},
      {R"({"chapters":)" + quoted + "}",
       [&](FakeChatTransport& fake) {
         return failure_of(extract_chapters(fake, testing::minute_turns(3), std::nullopt));
       }},
  };
  for (const auto& [reply, run] : cases) {
    log::Capture capture;
    FakeChatTransport fake;
    // Answers every request alike, so the re-ask fails too and both its warning and the final
    // error are put to the test.
    fake.set_responder(
        [&](const FakeChatTransport::Call&) { return json::parse_json(reply).value(); });
    const std::optional<ProviderError> failure = run(fake);
    ASSERT_TRUE(failure) << reply;
    EXPECT_EQ(failure->kind(), ProviderError::Kind::Parse) << reply;
    EXPECT_EQ(failure->to_string().find(kLastWord), std::string::npos) << failure->to_string();
    // Keeps the check above from passing on an empty or meaningless message: the error must still
    // say that something was invalid.
    EXPECT_NE(failure->to_string().find("invalid"), std::string::npos) << failure->to_string();
    EXPECT_EQ(capture.count_containing(kLastWord), 0) << reply;
  }
}

}  // namespace
}  // namespace tamsu::summarize
