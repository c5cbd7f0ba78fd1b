/*
 * Drives the OpenAI-style and Anthropic clients, and the summary backends built on them, against a
 * fake provider on 127.0.0.1. A test sets the fake's canned answer, makes the call, and then reads
 * the recorded requests back by path, so both the parsed result and what went over the wire are
 * checked. The fake keeps an answer until another is set, which makes the order of the set calls
 * matter within a test. One test goes below the clients and builds the chat request itself, to pin
 * down headers, body text and retries.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/providers-http/anthropic.hpp"
#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/summarize/summary_run.hpp"

namespace tamsu::providers_http {
namespace {

using http::testing::Reply;
using testing::FakeProviderServer;
using testing::kChatPath;
using testing::kMessagesPath;

// The text must be valid JSON, since the result is dereferenced without a check.
json::JsonValue parsed(std::string_view text) { return *json::parse_json(text); }

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const json::JsonValue& schema() {
  static const json::JsonValue value =
      parsed(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  return value;
}

json::JsonValue body_of(const http::testing::RecordedRequest& request) {
  return parsed(request.body);
}

TEST(OpenAiCompat, CompleteSendsTheTableAndReturnsTheObject) {
  struct Case {
    const char* what;
    std::string prefix;
    bool lm_studio;
    std::optional<std::string> key;
    // The member expected to carry the output cap; the other of the two names must be absent from
    // the body.
    const char* cap_member;
  };
  // The cases vary the end of the base URL, the LM Studio flag and the key. The third puts the
  // OpenAI domain into the path: the request still goes to the fake, but the base URL contains the
  // name, and the cap is then expected as max_completion_tokens.
  const std::vector<Case> cases = {
      {"ollama", "/v1/", false, std::nullopt, "max_tokens"},
      {"lm studio", "/v1", true, std::nullopt, "max_tokens"},
      {"the OpenAI service", "/api.openai.com/v1", false, "sk-1", "max_completion_tokens"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the recorded requests apart, so the count of one below
    // speaks for this case alone.
    FakeProviderServer fake;
    fake.serve_chat_at("/api.openai.com/v1/chat/completions");
    fake.set_chat_content(R"({"a":"b"})");
    auto client =
        new_openai_compat_client(c.key, fake.base_url(c.prefix), "the-model", c.lm_studio);
    auto got = client->complete("Be brief.", "Hello", "emit_things", schema());
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, parsed(R"({"a":"b"})"));

    // Exactly one slash before "chat/completions", whatever the base ended in.
    const auto trimmed =
        c.prefix.ends_with('/') ? c.prefix.substr(0, c.prefix.size() - 1) : c.prefix;
    // The prefix "/v1/" is trimmed to "/v1" and looked up as "/v1/chat/completions"; a request
    // with a doubled slash would have gone to a different path.
    auto seen = fake.server().requests_for(trimmed + "/chat/completions");
    ASSERT_EQ(seen.size(), 1u) << c.what;
    const auto body = body_of(seen[0]);
    EXPECT_EQ(*body.find("model"), json::JsonValue("the-model"));
    EXPECT_EQ(*body.find(c.cap_member), json::JsonValue(8192)) << c.what;
    // Going through string_view compares the characters, where two plain char pointers would
    // compare addresses.
    EXPECT_EQ(body.find(std::string_view(c.cap_member) == "max_tokens" ? "max_completion_tokens"
                                                                       : "max_tokens"),
              nullptr);
    EXPECT_EQ(body.find("temperature"), nullptr);
    EXPECT_EQ(body.find("stream"), nullptr);
    const auto& messages = *body.find("messages")->as_list();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].find("role"), json::JsonValue("system"));
    // The schema is part of the system text in both modes. Without LM Studio it is the only place
    // that carries the schema, because the json_object format below names none.
    EXPECT_EQ(*messages[0].find("content"),
              json::JsonValue(fmt::format("Be brief.{}{}", kSchemaInstruction,
                                          json::write_json_compact(schema()))));
    EXPECT_EQ(*messages[1].find("content"), json::JsonValue("Hello"));
    const auto& format = *body.find("response_format");
    if (c.lm_studio) {
      // Doubled braces are fmt's escape for a single one: after the schema's placeholder, four
      // closing braces become two, which end json_schema and the whole object.
      EXPECT_EQ(format,
                parsed(fmt::format(R"({{"type":"json_schema","json_schema":)"
                                   R"({{"name":"emit_things","strict":false,"schema":{}}}}})",
                                   json::write_json_compact(schema()))));
    } else {
      EXPECT_EQ(format, parsed(R"({"type":"json_object"})"));
    }
    // A null pointer stands for an absent header, which tells "no key" apart from an empty value.
    const std::string* authorization = seen[0].header("authorization");
    if (c.key) {
      ASSERT_NE(authorization, nullptr);
      EXPECT_EQ(*authorization, "Bearer " + *c.key);
    } else {
      EXPECT_EQ(authorization, nullptr) << c.what;
    }
    EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  }
}

TEST(OpenAiCompat, RepliesThatHoldNoObject) {
  struct Case {
    const char* answer;
    // The start of the expected error. Where it ends in a colon and a blank, the parser's own
    // words follow and are not compared.
    std::string error;
  };
  // The first four answers are valid JSON with no string at choices[0].message.content. The next
  // two have the string, but a code fence or trailing words around the object are refused, not
  // stripped. The last fails a step earlier, because the HTTP body itself is not JSON, and so
  // counts as an http error.
  const std::vector<Case> cases = {
      {R"({"choices":[]})", "could not parse provider response: no choices[0].message.content"},
      {R"({"choices":[{"message":{"content":null}}]})",
       "could not parse provider response: no choices[0].message.content"},
      {R"({"choices":[{"message":{"content":["x"]}}]})",
       "could not parse provider response: no choices[0].message.content"},
      {R"({"choices":[{"text":"{}"}]})",
       "could not parse provider response: no choices[0].message.content"},
      {R"({"choices":[{"message":{"content":"```json\n{\"a\":1}\n```"}}]})",
       "could not parse provider response: content json: "},
      {R"({"choices":[{"message":{"content":"{\"a\":1} and more"}}]})",
       "could not parse provider response: content json: "},
      {"not json", "http error: error decoding response body: "},
  };
  FakeProviderServer fake;
  auto client = new_openai_compat_client(std::nullopt, fake.base_url(), "m", false);
  for (const auto& c : cases) {
    fake.set_chat_answer(c.answer);
    auto got = client->complete("s", "u", "t", schema());
    ASSERT_FALSE(got) << c.answer;
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
  }
  // Stopped at the output cap: the reader's words, and that it was cut off.
  fake.set_chat_answer(
      R"({"choices":[{"message":{"content":"{\"tldr\":\"We"},"finish_reason":"length"}]})");
  auto cut = client->complete("s", "u", "t", schema());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(
      cut.error().to_string().starts_with("could not parse provider response: content json: "));
  EXPECT_TRUE(cut.error().to_string().ends_with(" (the reply was cut off at its output limit)"))
      << cut.error().to_string();
  // The same finish_reason with a whole object passes: being cut off matters only when the content
  // does not parse.
  fake.set_chat_answer(
      R"({"choices":[{"message":{"content":"{\"a\":1}"},"finish_reason":"length"}]})");
  EXPECT_TRUE(client->complete("s", "u", "t", schema()));
  // This call also drops the raw answer set above, which would otherwise be sent again. White
  // space around the object is accepted.
  fake.set_chat_content("  \t{\"a\": [1, 2]}\n");
  auto padded = client->complete("s", "u", "t", schema());
  ASSERT_TRUE(padded) << padded.error().to_string();
  EXPECT_EQ(*padded, parsed(R"({"a":[1,2]})"));
}

TEST(ChatCompletionRequest, KeysAndBodies) {
  FakeProviderServer fake;
  const std::string url = fake.base_url("/v1/chat/completions");
  json::JsonValue body = parsed(R"({"model":"m","temperature":0.2,"messages":[]})");
  BlockingClient client = blocking_client(std::chrono::seconds(10));
  // The retry helper calls the builder for its attempts, and builds counts those calls, which
  // shows whether a failure was tried again.
  auto send = [&](std::optional<std::string> key, int* builds = nullptr) {
    return post_json_with_retry(client, "ask", [&]() {
      if (builds != nullptr) ++*builds;
      return build_chat_completion_request(url, key, body);
    });
  };

  // Three keys that must go through: none, which sends no header; an empty one, which still sends
  // the scheme word; and one with a tab and bytes above 0x7F that are not even valid UTF-8.
  ASSERT_TRUE(send(std::nullopt));
  ASSERT_TRUE(send(std::string("")));
  ASSERT_TRUE(send(std::string("a\tb\xC3\xA9\xFF")));
  auto seen = fake.server().requests_for(kChatPath);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  // Members come out sorted by name, although the source text has model first.
  EXPECT_EQ(seen[0].body, R"({"messages":[],"model":"m","temperature":0.2})");
  // The word and one blank; a server's reader drops the blank as padding.
  EXPECT_EQ(build_chat_completion_request(url, std::string(""), body)->headers.at(0).second,
            "Bearer ");
  EXPECT_EQ(*seen[1].header("authorization"), "Bearer");
  EXPECT_EQ(*seen[2].header("authorization"), "Bearer a\tb\xC3\xA9\xFF");

  // Line breaks, other control characters, DEL and NUL must be refused, unlike the tab sent
  // before. The last key needs its explicit length of 3: without it the string would end at the
  // NUL and be just "a".
  for (std::string key : {std::string("a\nb"), std::string("a\rb"), std::string("a\x01"),
                          std::string("\x7f"), std::string("a\0b", 3)}) {
    int builds = 0;
    auto refused = send(key, &builds);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<TransportFailure>(refused.error()));
    // A single build means the failure was final; another attempt would have run the builder
    // again.
    EXPECT_EQ(builds, 1);
  }
  // Still the three requests from before the loop, so no refused key reached the server.
  EXPECT_EQ(fake.server().requests_for(kChatPath).size(), 3u);

  // Each build takes the body as it stands.
  auto first = build_chat_completion_request(url, std::string("k"), body);
  auto second = build_chat_completion_request(url, std::string("k"), body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->headers, second->headers);
  body.as_object()->erase("temperature");
  auto third = build_chat_completion_request(url, std::string("k"), body);
  EXPECT_EQ(third->body, R"({"messages":[],"model":"m"})");
  // An address that is no URL fails in the build itself, before there is a request to send.
  EXPECT_FALSE(build_chat_completion_request("no address", std::nullopt, body));
}

TEST(Anthropic, TheFirstToolCallsInputIsTheReply) {
  struct Case {
    const char* content;
    // The expected input as JSON text; nullopt means that the call must fail.
    std::optional<const char*> input;
  };
  // The first tool_use block decides alone. So the second case yields "first", and the fourth
  // fails although a later block has an input. Entries that are not objects are passed over, an
  // input may be a list, and a content that is not a list holds no tool call.
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"Sure."},{"type":"tool_use","name":"t","input":{"x":2}}])",
       R"({"x":2})"},
      {R"([{"type":"tool_use","input":{"first":1}},{"type":"tool_use","input":{"second":2}}])",
       R"({"first":1})"},
      {R"(["odd",{"type":"tool_use","input":[1]}])", "[1]"},
      {R"([{"type":"tool_use","name":"t"},{"type":"tool_use","input":{"late":1}}])", std::nullopt},
      {R"([{"type":"text","text":"no tool"}])", std::nullopt},
      {R"({"type":"tool_use"})", std::nullopt},
  };
  FakeProviderServer fake;
  // The base ends in a slash, yet the requests are looked up under "/v1/messages" below, so the
  // client has to join the two without doubling it.
  auto client = new_anthropic_client("sk-ant", fake.base_url("/v1/"), "claude");
  for (const auto& c : cases) {
    fake.set_messages_content(c.content);
    auto got = client->complete("System text.", "User text.", "emit_summary", schema());
    if (c.input) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().to_string();
      EXPECT_EQ(*got, parsed(*c.input));
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().to_string(),
                "could not parse provider response: no tool_use block in response");
    }
  }
  // A tool call stopped at the output cap holds a part of its input only.
  fake.set_messages_content(R"([{"type":"tool_use","name":"t","input":{"tldr":"We"}}])");
  fake.set_messages_stop_reason("max_tokens");
  // This input is valid JSON, so only the stop reason reveals the cut. The chat client differs
  // here: it accepts a complete object even at the cap.
  auto cut = client->complete("System text.", "User text.", "emit_summary", schema());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), summarize::ProviderError::parse(
                             "tool_use input (the reply was cut off at its output limit)"));
  fake.set_messages_stop_reason("tool_use");
  auto seen = fake.server().requests_for(kMessagesPath);
  // Six cases and the cut-off call make seven requests, one for each call: an unusable reply is
  // not asked for again.
  ASSERT_EQ(seen.size(), cases.size() + 1);
  EXPECT_EQ(*seen[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(*seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), nullptr);
  // Compared as parsed values, so the spacing of the text does not matter.
  EXPECT_EQ(body_of(seen[0]),
            parsed(fmt::format(R"({{"model":"claude","max_tokens":8192,"system":"System text.",)"
                               R"("tools":[{{"name":"emit_summary","description":"Emit the )"
                               R"(structured result.","input_schema":{}}}],)"
                               R"("tool_choice":{{"type":"tool","name":"emit_summary"}},)"
                               R"("messages":[{{"role":"user","content":"User text."}}]}})",
                               json::write_json_compact(schema()))));
}

TEST(SummaryBackends, RunTheEngineOverTheirTransport) {
  // One fake serves both protocols on separate paths, with the same summary behind each.
  FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"We met.","decisions":["Ship"]})");
  fake.set_messages_content(
      R"([{"type":"tool_use","name":"emit_summary","input":{"tldr":"We met.","decisions":["Ship"]}}])");
  summarize::SummaryRequest request;
  request.session_id = "tamsu-1";
  request.transcript = "[00:00:01] **Ana**: We ship on Friday.\n";

  auto chat =
      new_chat_completions_backend("lm_studio", fake.base_url(), std::nullopt, "qwen", 16384);
  EXPECT_EQ(chat->provider(), "lm_studio");
  EXPECT_EQ(chat->model(), "qwen");
  // Casting to a reference throws std::bad_cast if the backend holds another transport, so a wrong
  // type cannot go unnoticed.
  auto& transport = dynamic_cast<OpenAiCompatClient&>(chat->transport());
  // A quarter of the 16384 context tokens passed to the factory.
  EXPECT_EQ(transport.max_tokens, 4096u);
  // No flag was passed: the provider name "lm_studio" turns this on.
  EXPECT_TRUE(transport.is_lm_studio);
  auto summary = chat->summarize(request, 1700000000);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->produced_by.provider, "lm_studio");
  EXPECT_EQ(summary->produced_by.model, "qwen");
  EXPECT_EQ(summary->generated_at_unix_seconds, 1700000000);

  auto anthropic = new_anthropic_backend("sk-ant", fake.base_url(), "claude");
  EXPECT_EQ(anthropic->provider(), "anthropic");
  auto by_tool = anthropic->summarize(request, 1700000001);
  ASSERT_TRUE(by_tool) << by_tool.error().to_string();
  EXPECT_EQ(by_tool->produced_by.provider, "anthropic");
  // The summary asks for "emit_summary" in both protocols.
  EXPECT_EQ(
      *body_of(fake.server().requests_for(kMessagesPath).at(0)).find("tool_choice")->find("name"),
      json::JsonValue(summarize::kSummaryToolName));

  struct Cap {
    std::optional<std::uint32_t> context;
    std::uint32_t cap;
  };
  // The caps fit a quarter of the context, rounded down and held between 1536 and 8192. 4096 gives
  // 1024 and is raised to 1536; 6147 gives 1536 and 6148 gives 1537, the first step above the
  // floor; 65536 gives 16384 and is lowered to 8192. An unknown context gets the upper bound.
  for (const Cap& c : {Cap{std::nullopt, 8192}, Cap{4096, 1536}, Cap{6147, 1536}, Cap{6148, 1537},
                       Cap{16384, 4096}, Cap{65536, 8192}}) {
    auto backend =
        new_chat_completions_backend("ollama", fake.base_url(), std::nullopt, "m", c.context);
    EXPECT_EQ(dynamic_cast<OpenAiCompatClient&>(backend->transport()).max_tokens, c.cap);
    EXPECT_EQ(backend->context_tokens(), c.context);
  }
}

}  // namespace
}  // namespace tamsu::providers_http
