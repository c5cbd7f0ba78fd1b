#include "tamsu/providers-http/model_listing.hpp"

#include <gtest/gtest.h>

#include "tamsu/providers-http/testing/fake_provider_server.hpp"

namespace tamsu::providers_http {
namespace {

using http::testing::Reply;
using records::ProviderKind;
using testing::FakeProviderServer;
using testing::kChatPath;
using testing::kLmStudioModelsPath;
using testing::kModelsPath;
using Ids = std::vector<std::string>;

std::string text_of(const ModelsError& error) { return error.to_string(); }

TEST(ListModels, SortedOnceAndFromTheNormalisedAddress) {
  FakeProviderServer fake;
  fake.set_models({"b", "a", "b", "B"});
  struct Case {
    const char* provider;
    std::string base;
    std::string path;  // where the list was asked for
  };
  const std::vector<Case> cases = {
      {"ollama", fake.origin() + "/", "/v1/models"},
      {"ollama", fake.origin() + "/v1/", "/v1/models"},
      {"lm_studio", fake.origin(), "/v1/models"},
      {"openai", fake.origin() + "/v1", "/v1/models"},
      {"groq", fake.origin() + "/openai/v1/", "/openai/v1/models"},
      {"tamsu_gateway", fake.origin() + "/v1", "/v1/models"},
      {"local", fake.origin() + "/v1", "/v1/models"},
      // A query the user typed stays after the path.
      {"ollama", fake.origin() + "/?x=1", "/v1/models?x=1"},
  };
  for (const auto& c : cases) {
    auto got = list_models(c.provider, std::nullopt, c.base);
    ASSERT_TRUE(got) << c.provider << ": " << text_of(got.error());
    EXPECT_EQ(*got, (Ids{"B", "a", "b"})) << c.provider;
    auto seen = fake.server().requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, c.path) << c.provider << " " << c.base;
    EXPECT_EQ(seen.back().method, "GET");
  }
  // Nothing is appended for the OpenAI service, and "/v1/" in the middle
  // stays where it is.
  for (const auto& [provider, base, path] :
       std::vector<std::tuple<const char*, std::string, std::string>>{
           {"openai", fake.origin(), "/models"},
           {"ollama", fake.origin() + "/x/v1/y", "/x/v1/y/models"}}) {
    auto got = list_models(provider, std::nullopt, base);
    EXPECT_EQ(fake.server().requests().back().target, path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ModelsError::Kind::Status);
  }
}

TEST(ListModels, KeysAndHeadersPerProvider) {
  FakeProviderServer fake;
  struct Case {
    const char* provider;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> wanted;  // value "" = absent
  };
  const std::vector<Case> cases = {
      {"anthropic",
       "sk-ant",
       {{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-ant"}, {"authorization", ""}}},
      {"anthropic",
       "",
       {{"anthropic-version", "2023-06-01"}, {"x-api-key", ""}, {"authorization", ""}}},
      {"openai", "sk-1", {{"authorization", "Bearer sk-1"}, {"x-api-key", ""}}},
      {"ollama", std::nullopt, {{"authorization", ""}}},
      {"local", "k", {{"authorization", "Bearer k"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(list_models(c.provider, c.key, fake.base_url())) << c.provider;
    const auto request = fake.server().requests().back();
    for (const auto& [name, value] : c.wanted) {
      const std::string* field = request.header(name);
      if (value.empty()) {
        EXPECT_EQ(field, nullptr) << c.provider << " " << name;
      } else {
        ASSERT_NE(field, nullptr) << c.provider << " " << name;
        EXPECT_EQ(*field, value);
      }
    }
  }
}

TEST(ListModels, Failures) {
  FakeProviderServer fake;
  for (const char* provider : {"tamsu_gateway", "local"}) {
    auto got = list_models(provider, "k", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()),
              fmt::format("no default base URL for provider {}; supply one", provider));
    EXPECT_EQ(list_models(provider, "k", "").error().kind(), ModelsError::Kind::Message);
  }
  // A key goes to another computer only over https; nothing is sent.
  auto plain = list_models("openai", "sk-1", "http://example.org/v1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(text_of(plain.error()),
            "http error: the API key is only sent over https or to this computer "
            "(http://example.org)");
  EXPECT_TRUE(fake.server().requests().empty());

  const std::string long_body(600, 'x');
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      // An answer that is no model list is said so, not in the JSON
      // reader's words.
      {{.body = R"({"data":[{"id":"a"},{"name":"b"}]})"},
       "http error: the server's answer is not a list of models"},
      {{.body = "<html>"}, "http error: the server's answer is not a list of models"},
      {{.status = 503, .body = "down"}, "provider returned non-success status 503: down"},
      {{.status = 401}, "provider returned non-success status 401: "},
      {{.status = 500, .body = long_body},
       "provider returned non-success status 500: " + std::string(500, 'x') + "\u2026 (truncated)"},
      {{.status = 307, .headers = {{"Location", "http://127.0.0.1:1/v1/models"}}},
       "provider returned non-success status 307: "},
  };
  for (const auto& c : cases) {
    fake.server().enqueue(std::string(kModelsPath), c.reply);
    auto got = list_models("ollama", std::nullopt, fake.base_url());
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(text_of(got.error()).starts_with(c.error)) << text_of(got.error());
  }
  // No list, and the null a server without models writes for it, are no
  // models.
  for (const char* empty : {R"({"object":"list"})", R"({"object":"list","data":null})"}) {
    fake.server().enqueue(std::string(kModelsPath), {.body = empty});
    auto got = list_models("ollama", std::nullopt, fake.base_url());
    EXPECT_EQ(got.value_or(Ids{"x"}), Ids{}) << empty << ": " << (got ? "" : text_of(got.error()));
  }
}

// Anthropic lists its models a page at a time (20 by default): a page that
// says there are more names the id the next one starts after.
TEST(ListModels, AnthropicsPagesAreFollowedToTheLast) {
  FakeProviderServer fake;
  const auto page = [](std::string ids, std::string more) {
    return Reply{.body = fmt::format(R"({{"data":[{}],"has_more":{}}})", ids, more)};
  };
  struct Case {
    const char* what;
    std::vector<Reply> pages;
    Ids models;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"two pages",
       {page(R"({"id":"claude-b"},{"id":"claude-a"})", R"(true,"last_id":"claude-a")"),
        page(R"({"id":"claude-c"},{"id":"claude-b"})", R"(false,"last_id":"claude-b")")},
       {"claude-a", "claude-b", "claude-c"},
       {"/v1/models", "/v1/models?after_id=claude-a"}},
      {"an id that needs escaping",
       {page(R"({"id":"a b&c"})", R"(true,"last_id":"a b&c")"), page(R"({"id":"d"})", "false")},
       {"a b&c", "d"},
       {"/v1/models", "/v1/models?after_id=a%20b%26c"}},
      // More said, but nothing to start after: the list is what came.
      {"no last id", {page(R"({"id":"a"})", "true")}, {"a"}, {"/v1/models"}},
      {"a page that names itself again",
       {page(R"({"id":"a"})", R"(true,"last_id":"a")"),
        page(R"({"id":"a"})", R"(true,"last_id":"a")")},
       {"a"},
       {"/v1/models", "/v1/models?after_id=a"}},
  };
  for (const auto& c : cases) {
    const auto before = fake.server().requests().size();
    for (const auto& reply : c.pages) fake.server().enqueue(std::string(kModelsPath), reply);
    auto got = list_models("anthropic", "sk-ant-key", fake.base_url());
    ASSERT_TRUE(got) << c.what << ": " << text_of(got.error());
    EXPECT_EQ(*got, c.models) << c.what;
    const auto seen = fake.server().requests();
    std::vector<std::string> targets;
    for (auto i = before; i < seen.size(); ++i) {
      targets.push_back(seen[i].target);
      EXPECT_EQ(*seen[i].header("x-api-key"), "sk-ant-key") << c.what;
    }
    EXPECT_EQ(targets, c.targets) << c.what;
  }
  // A later page that fails fails the list.
  fake.server().enqueue(std::string(kModelsPath), page(R"({"id":"a"})", R"(true,"last_id":"a")"));
  fake.server().enqueue(std::string(kModelsPath), {.status = 500, .body = "boom"});
  auto failed = list_models("anthropic", "sk-ant-key", fake.base_url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "provider returned non-success status 500: boom");
  // Other providers' lists are one answer, whatever it says.
  fake.server().enqueue(std::string(kModelsPath), page(R"({"id":"a"})", R"(true,"last_id":"a")"));
  const auto before = fake.server().requests().size();
  EXPECT_EQ(list_models("openai", "sk-1", fake.base_url()).value_or(Ids{}), Ids{"a"});
  EXPECT_EQ(fake.server().requests().size(), before + 1);
}

TEST(ConnectionTest, OnlyNoAnswer404And405FailTheLocalServers) {
  FakeProviderServer fake;
  const std::string hint =
      "). For LM Studio, use the OpenAI-compatible server base \u2014 e.g. "
      "http://127.0.0.1:1234/v1 \u2014 not the /api/v1 REST API.";
  struct Case {
    int status;
    std::string error;  // empty: reachable
  };
  const std::vector<Case> cases = {
      {200, ""},
      {400, ""},
      {401, ""},
      {500, ""},
      {404, "this URL has no /chat/completions endpoint (HTTP 404" + hint},
      {405, "this URL has no /chat/completions endpoint (HTTP 405" + hint},
  };
  for (const auto& c : cases) {
    fake.server().enqueue(std::string(kChatPath), {.status = c.status, .body = "{}"});
    auto got = test_provider_connection("lm_studio", fake.origin(), "key");
    EXPECT_EQ(got ? std::string() : text_of(got.error()), c.error) << c.status;
    const auto ping = fake.server().requests().back();
    EXPECT_EQ(ping.method, "POST");
    EXPECT_EQ(ping.target, kChatPath);
    EXPECT_EQ(ping.body, kPingBody);
    EXPECT_EQ(*ping.header("content-type"), "application/json");
    EXPECT_EQ(*ping.header("authorization"), "Bearer key");
  }
  const auto sent = fake.server().requests().size();
  for (const char* provider : {"openai", "groq", "anthropic", "tamsu_gateway", "local"}) {
    EXPECT_TRUE(test_provider_connection(provider, fake.origin(), "k")) << provider;
  }
  EXPECT_EQ(fake.server().requests().size(), sent);

  auto nobody = test_provider_connection("ollama", std::string("http://127.0.0.1:1"), std::nullopt);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), ModelsError::Kind::Http);
}

TEST(ConnectionTest, AFailingTestDiscardsTheList) {
  FakeProviderServer fake;
  fake.set_models({"m"});
  EXPECT_EQ(
      run_list_provider_models(ProviderKind::Ollama, std::nullopt, fake.origin()).value_or(Ids{}),
      Ids{"m"});
  fake.server().enqueue(std::string(kChatPath), {.status = 404});
  auto got = run_list_provider_models(ProviderKind::Ollama, std::nullopt, fake.origin());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AiErrorKind::Provider);
  EXPECT_TRUE(
      got.error().message.starts_with("this URL has no /chat/completions endpoint (HTTP "
                                      "404)"));
  fake.server().enqueue(std::string(kModelsPath), {.status = 500, .body = "boom"});
  EXPECT_EQ(run_list_provider_models(ProviderKind::Openai, "k", fake.base_url()).error(),
            AiError::provider("provider returned non-success status 500: boom"));
}

TEST(ContextLength, LmStudiosLoadedLength) {
  FakeProviderServer fake;
  struct Case {
    std::string list;
    std::optional<std::uint32_t> length;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"other","loaded_context_length":4096},)"
       R"({"id":"m","loaded_context_length":8192,"state":"loaded"}]})",
       8192},
      {R"({"data":[{"id":"m","loaded_context_length":0}]})", std::nullopt},
      {R"({"data":[{"id":"m","loaded_context_length":null}]})", std::nullopt},
      {R"({"data":[{"id":"m"}]})", std::nullopt},
      {R"({"data":[{"id":"M","loaded_context_length":8192}]})", std::nullopt},
      {R"({"data":[{"id":"m","loaded_context_length":-1}]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.set_lm_studio_models(c.list);
    auto got = lm_studio_context_length(fake.origin() + "/v1/", "m");
    ASSERT_TRUE(got) << c.list;
    EXPECT_EQ(*got, c.length) << c.list;
    const auto asked = fake.server().requests().back();
    EXPECT_EQ(asked.target, kLmStudioModelsPath);
    EXPECT_EQ(asked.header("authorization"), nullptr);
  }
  // A query the user typed stays at the end, after the root's path; a
  // byte-order mark before the list is no part of it.
  fake.set_lm_studio_models(
      "\xEF\xBB\xBF"
      R"({"data":[{"id":"m","loaded_context_length":8192}]})");
  for (const std::string& base : {fake.origin() + "/v1/?tenant=a", fake.origin() + "?tenant=a",
                                  fake.origin() + "/v1?tenant=a"}) {
    auto got = lm_studio_context_length(base, "m");
    ASSERT_TRUE(got) << base << ": " << got.error().to_string();
    EXPECT_EQ(*got, 8192u) << base;
    EXPECT_EQ(fake.server().requests().back().target,
              std::string(kLmStudioModelsPath) + "?tenant=a")
        << base;
  }
  fake.server().enqueue(std::string(kLmStudioModelsPath), {.status = 503, .body = "loading"});
  EXPECT_EQ(run_probe_context_length("m", fake.origin()).error(),
            AiError::provider("provider returned non-success status 503: loading"));
}

}  // namespace
}  // namespace tamsu::providers_http
