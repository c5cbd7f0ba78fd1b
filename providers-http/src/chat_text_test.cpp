/*
 * Exercises chat completion end to end: a provider description goes in, and the answer text, the
 * error and the HTTP request that was sent are all checked. Most tests point complete_chat_text at
 * a fake server, set the reply, then read the recorded request back and compare its JSON and
 * headers. The built-in model is tested through a fake program whose behaviour is set by
 * environment variables. The last test covers the step before, where resolve_chat_provider turns
 * stored keys and settings into such a description, and then the message list on its own.
 */
#include "tamsu/providers-http/chat_text.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"

namespace tamsu::providers_http {
namespace {

using http::testing::Reply;
using records::ProviderKind;
using testing::FakeProviderServer;
using testing::kChatPath;
using testing::kGatewayPath;
using testing::kMessagesPath;

// Three turns ending with a user question. The size checks below count on this: one system message
// plus these three makes 4.
const std::vector<ChatMessage> kTurns = {
    {"user", "What was decided?"}, {"assistant", "A launch date."}, {"user", "Which?"}};

// The text must be valid JSON, since the parse result is dereferenced straight away. Comparing
// parsed values keeps the tests independent of spacing in the body.
json::JsonValue chat_json(std::string_view text) { return *json::parse_json(text); }

// The model name is fixed because the expected bodies spell it out. Leaving the key out stands for
// a provider that needs none.
ResolvedChatProvider provider_at(ProviderKind kind, std::string base_url,
                                 std::optional<std::string> key = std::nullopt) {
  ResolvedChatProvider provider;
  provider.kind = kind;
  provider.base_url = std::move(base_url);
  provider.model = "the-model";
  provider.api_key = std::move(key);
  return provider;
}

TEST(CompleteChatText, OpenAiStyleBodiesPerKind) {
  FakeProviderServer fake;
  // The OpenAI case below carries this host name inside its path, so the fake has to answer chat
  // requests there as well as at its usual path.
  fake.serve_chat_at("/api.openai.com/v1/chat/completions");
  fake.set_chat_content("The fifth of May.");
  struct Case {
    ProviderKind kind;
    std::string prefix;
    std::optional<std::string> key;
    const char* cap_member;
  };
  // The kinds differ in key, address and the member that carries the output cap. The LmStudio
  // prefix ends in a slash on purpose: "/v1/" must reach the same endpoint as "/v1".
  const std::vector<Case> cases = {
      {ProviderKind::Groq, "/v1", "gsk", "max_tokens"},
      {ProviderKind::Openai, "/api.openai.com/v1", "sk", "max_completion_tokens"},
      {ProviderKind::LmStudio, "/v1/", std::nullopt, "max_tokens"},
      {ProviderKind::Ollama, "/v1", std::nullopt, "max_tokens"},
  };
  for (const auto& c : cases) {
    auto got = complete_chat_text(provider_at(c.kind, fake.base_url(c.prefix), c.key), "Be brief.",
                                  kTurns, "Q&A", 4096);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "The fifth of May.");
    // The server keeps requests from earlier rounds too, so the one just sent is the last.
    const auto sent = fake.server().requests().back();
    const auto body = chat_json(sent.body);
    // Doubled braces are literal braces to fmt, and the single {} takes the cap member: for Groq
    // the text reads "max_tokens":4096. Comparing the whole object also catches members that
    // should not be there.
    EXPECT_EQ(body, chat_json(fmt::format(
                        R"({{"model":"the-model","temperature":0.2,"{}":4096,"messages":[)"
                        R"({{"role":"system","content":"Be brief."}},)"
                        R"({{"role":"user","content":"What was decided?"}},)"
                        R"({{"role":"assistant","content":"A launch date."}},)"
                        R"({{"role":"user","content":"Which?"}}]}})",
                        c.cap_member)))
        << sent.body;
    // A missing header comes back as a null pointer. Without a key the header must be absent
    // altogether, not sent with an empty token.
    const std::string* authorization = sent.header("authorization");
    if (c.key) {
      EXPECT_EQ(*authorization, "Bearer " + *c.key);
    } else {
      EXPECT_EQ(authorization, nullptr);
    }
  }
}

TEST(CompleteChatText, RepliesWithoutTextAndRefusals) {
  FakeProviderServer fake;
  const auto provider = provider_at(ProviderKind::Ollama, fake.base_url());
  // Valid JSON that holds no text is a success with a placeholder, not an error. The three replies
  // cover an empty choice list, null content and no choices at all.
  for (const char* answer : {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})",
                             R"({"object":"chat.completion"})"}) {
    fake.set_chat_answer(answer);
    // An error would turn into "failed" here, which never equals the expected text, so the check
    // fails without dereferencing an empty result.
    EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Chat", 2048).value_or("failed"),
              "(no answer)")
        << answer;
  }
  // A body that isn't JSON is an error, unlike the replies above.
  fake.set_chat_answer("<html>");
  auto garbled = complete_chat_text(provider, "", kTurns, "Chat", 2048);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, AiErrorKind::Config);
  EXPECT_TRUE(garbled.error().message.starts_with("chat decode: ")) << garbled.error().message;

  // A model that takes no temperature: once more without it, only once.
  fake.set_chat_content("ok");
  const std::string refusal = R"({"error":{"param":"temperature","code":"unsupported_value"}})";
  // A queued reply is used up first and then the fake goes back to its set content, so the first
  // attempt gets the 400 and the second gets "ok".
  fake.server().enqueue(std::string(kChatPath), {.status = 400, .body = refusal});
  // Requests add up over the whole test, so later checks count from this mark: the two attempts
  // sit at before and before + 1.
  const auto before = fake.server().requests().size();
  EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Chat", 2048).value_or("failed"), "ok");
  auto sent = fake.server().requests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_NE(chat_json(sent[before].body).find("temperature"), nullptr);
  EXPECT_EQ(chat_json(sent[before + 1].body).find("temperature"), nullptr);

  // Both attempts are refused this time. The error must carry the body of the second reply, and
  // the total rises by two more, to before + 4, which shows there was no third attempt.
  fake.server().enqueue(std::string(kChatPath), {.status = 400, .body = refusal});
  fake.server().enqueue(std::string(kChatPath), {.status = 400, .body = "still no"});
  auto twice = complete_chat_text(provider, "", kTurns, "Chat", 2048);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            AiError::provider("Chat failed: the request was rejected \u2014 likely an unsupported "
                              "model or bad parameters (HTTP 400 from /v1/chat/completions) "
                              "\u2014 still no"));
  EXPECT_EQ(fake.server().requests().size(), before + 4);

  // Another 400 is not sent again.
  fake.server().enqueue(std::string(kChatPath), {.status = 400, .body = "bad model"});
  EXPECT_FALSE(complete_chat_text(provider, "", kTurns, "Chat", 2048));
  EXPECT_EQ(fake.server().requests().size(), before + 5);

  // Relies on nothing listening on port 1 of this computer, so the connection itself fails and
  // there is no HTTP status to report.
  auto nobody = complete_chat_text(provider_at(ProviderKind::Ollama, "http://127.0.0.1:1/v1"), "",
                                   kTurns, "Chat", 2048);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().message.starts_with("Chat failed: couldn't reach the AI provider. "))
      << nobody.error().message;
}

TEST(CompleteChatText, AnthropicAnswersWithTheFirstTextBlock) {
  FakeProviderServer fake;
  // The tool block comes first and must be skipped. Of the two text blocks only the first counts,
  // so the answer is "May 5." and "later" is dropped.
  fake.set_messages_content(
      R"([{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"May 5."},)"
      R"({"type":"text","text":"later"}])");
  const auto provider = provider_at(ProviderKind::Anthropic, fake.base_url(), "sk-ant");
  EXPECT_EQ(complete_chat_text(provider, "Be brief.", kTurns, "Q&A", 4096).value_or("failed"),
            "May 5.");
  const auto sent = fake.server().requests_for(kMessagesPath).back();
  // Here the system prompt is a member of its own rather than a first message, and the exact
  // comparison also shows that no temperature is sent.
  EXPECT_EQ(chat_json(sent.body),
            chat_json(R"({"model":"the-model","max_tokens":4096,"system":"Be brief.","messages":[)"
                      R"({"role":"user","content":"What was decided?"},)"
                      R"({"role":"assistant","content":"A launch date."},)"
                      R"({"role":"user","content":"Which?"}]})"));
  EXPECT_EQ(*sent.header("x-api-key"), "sk-ant");
  EXPECT_EQ(*sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("authorization"), nullptr);

  // Three shapes without usable text: no text block, a text block lacking its text, and a bare
  // object where a list is expected. Each gives the placeholder.
  for (const char* content : {R"([{"type":"tool_use","input":{}}])", R"([{"type":"text"}])",
                              R"({"type":"text","text":"x"})"}) {
    fake.set_messages_content(content);
    EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Q&A", 4096).value_or("failed"),
              "(no answer)")
        << content;
  }
}

TEST(CompleteChatText, TheGatewaySignsAndSendsNoModel) {
  FakeProviderServer fake;
  fake.set_chat_content("Signed answer.");
  // No model, address or key is set on the provider: the address comes from the setup, and the
  // signing key in the registration takes the place of an API key.
  ResolvedChatProvider provider;
  provider.kind = ProviderKind::TamsuGateway;
  provider.registration =
      GatewayRegistration{"install-1", "ask", sealfile::SecretKey32(testing::gateway_test_seed())};
  ChatTextSetup setup;
  setup.gateway.base_url = fake.base_url("/api/gateway/v1");
  EXPECT_EQ(
      complete_chat_text(provider, "Be brief.", kTurns, "Q&A", 1000, setup).value_or("failed"),
      "Signed answer.");
  // The fake records a request here once its signature has been accepted, so one entry means it
  // was sent once and verified.
  ASSERT_EQ(fake.gateway_verified().size(), 1u);
  const auto sent = fake.server().requests_for(kGatewayPath).back();
  const auto body = chat_json(sent.body);
  EXPECT_EQ(body.find("model"), nullptr);
  EXPECT_EQ(*body.find("max_tokens"), json::JsonValue(1000));
  EXPECT_EQ(*body.find("temperature"), json::JsonValue(0.2));
  // The system message plus the three turns.
  EXPECT_EQ(body.find("messages")->as_list()->size(), 4u);
  EXPECT_EQ(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("x-tamsu-task"), "ask");

  // Without a registration, or in a build without the service's address.
  const std::string not_set_up =
      "Tamsu Cloud isn't set up \u2014 select it in Settings \u2192 Recordings.";
  // Address present, registration missing. The second case below is the reverse, and both must
  // give the same message.
  ResolvedChatProvider unregistered;
  unregistered.kind = ProviderKind::TamsuGateway;
  EXPECT_EQ(complete_chat_text(unregistered, "", kTurns, "Q&A", 1, setup).error(),
            AiError::config(not_set_up));
  setup.gateway.base_url.clear();
  EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Q&A", 1, setup).error(),
            AiError::config(not_set_up));
}

TEST(CompleteChatText, TheBuiltInModel) {
  // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would end the whole
  // test process. Ignored, the write just fails with an error.
  std::signal(SIGPIPE, SIG_IGN);
  namespace fake = tamsu::testing::fake_llm;
  ResolvedChatProvider provider;
  provider.kind = ProviderKind::Local;
  // The builtin pointer is still empty at this point, which is reported as a model not yet
  // downloaded.
  EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Chat", 2048).error(),
            AiError::config("Built-in model isn't downloaded. Download the built-in model in "
                            "Settings \u2192 Providers."));
  provider.builtin = new_local_model(fake::kProgram, "m.gguf", kBuiltinContextTokens,
                                     {.env = {{fake::kTextEnv, "From the worker."}}});
  EXPECT_EQ(complete_chat_text(provider, "sys", kTurns, "Chat", 2048).value_or("failed"),
            "From the worker.");
  // An answer of nothing but whitespace counts as no answer.
  provider.builtin = new_local_model(fake::kProgram, "m.gguf", kBuiltinContextTokens,
                                     {.env = {{fake::kTextEnv, " \n "}}});
  EXPECT_EQ(complete_chat_text(provider, "sys", kTurns, "Chat", 2048).value_or("failed"),
            "(no answer)");
  auto failing = new_local_model(fake::kProgram, "m.gguf", kBuiltinContextTokens,
                                 {.env = {{fake::kReplyEnv, std::string(fake::kReplyError)}}});
  provider.builtin = failing;
  // The worker's own message is kept and the caller's label "Chat" is put in front of it.
  EXPECT_EQ(complete_chat_text(provider, "", kTurns, "Chat", 2048).error(),
            AiError::provider("Chat failed: Built-in model failed: the model failed"));
}

TEST(ResolveChatProvider, EndpointsKeysAndContexts) {
  std::optional<records::DecryptedKeys> keys = records::DecryptedKeys();
  ResolutionInputs inputs;
  // Captures keys by reference, so a key stored later in the test is seen by the next resolve. The
  // return value tells whether there were keys to read.
  inputs.read_keys = [&](const std::function<void(const records::DecryptedKeys&)>& read) {
    if (!keys) return false;
    read(*keys);
    return true;
  };
  // Every lookup comes back empty, so variables set on the test machine can't get in through this
  // hook.
  inputs.environment = [](std::string_view) { return std::optional<std::string>(); };
  // The program need not exist, because this test never asks the model for an answer.
  auto model = new_local_model("/nowhere/tamsu-llm", "m.gguf", kBuiltinContextTokens);
  inputs.builtin_verdict = [&]() -> std::expected<std::shared_ptr<LocalModel>, AiError> {
    return model;
  };

  auto groq = resolve_chat_provider(inputs, ProviderKind::Groq, "ask");
  EXPECT_EQ(groq.error(), AiError::config("groq API key not set in the vault. Add it in Settings "
                                          "\u2192 Providers."));
  // A provider built by hand without a key must fail with the very error the resolver gives, so
  // the two wordings have to change together.
  auto unkeyed = provider_at(ProviderKind::Groq, "https://api.groq.com/openai/v1");
  EXPECT_EQ(complete_chat_text(unkeyed, "", kTurns, "Q&A", 1).error(), groq.error());

  keys->providers[ProviderKind::Openai].api_key = "sk-1";
  auto openai = resolve_chat_provider(inputs, ProviderKind::Openai, "ask");
  ASSERT_TRUE(openai);
  // Only a key was stored, so the address and model are the defaults. A hosted provider gets no
  // local context size.
  EXPECT_EQ(openai->base_url, "https://api.openai.com/v1");
  EXPECT_EQ(openai->model, "gpt-4o-mini");
  EXPECT_EQ(openai->api_key, "sk-1");
  EXPECT_EQ(openai->local_context_tokens, std::nullopt);

  struct Case {
    ProviderKind kind;
    std::optional<std::uint32_t> configured;
    std::uint32_t wanted;
  };
  // An unset size and a size of 0 both give 4096, while 8192 is kept as configured.
  for (const auto& c : std::vector<Case>{{ProviderKind::LmStudio, std::nullopt, 4096},
                                         {ProviderKind::LmStudio, 0, 4096},
                                         {ProviderKind::LmStudio, 8192, 8192},
                                         {ProviderKind::Ollama, std::nullopt, 4096}}) {
    keys->providers[c.kind].context_tokens = c.configured;
    auto local = resolve_chat_provider(inputs, c.kind, "ask");
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(local->local_context_tokens, c.wanted);
    // A missing key is no error for these kinds; it simply stays unset.
    EXPECT_EQ(local->api_key, std::nullopt);
    EXPECT_TRUE(local->base_url.ends_with("/v1"));
  }
  auto builtin = resolve_chat_provider(inputs, ProviderKind::Local, "ask");
  ASSERT_TRUE(builtin);
  // The resolver must hand on the same shared model, not build another one.
  EXPECT_EQ(builtin->builtin, model);
  EXPECT_EQ(builtin->local_context_tokens, 20480u);
  EXPECT_TRUE(builtin->base_url.empty());
  EXPECT_TRUE(builtin->model.empty());

  // The flag decides whether the system prompt joins the list, so the same input without it gives
  // an empty list. An empty prompt still takes a place when the flag is set: 1 + 3 turns = 4.
  EXPECT_EQ(build_chat_messages("s", {}, true), chat_json(R"([{"role":"system","content":"s"}])"));
  EXPECT_EQ(build_chat_messages("s", {}, false), chat_json("[]"));
  EXPECT_EQ(build_chat_messages("", kTurns, true).as_list()->size(), 4u);
}

}  // namespace
}  // namespace tamsu::providers_http
