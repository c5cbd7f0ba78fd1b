/*
 * Pins down how an endpoint is put together, mostly with tables of cases that run through one loop
 * each. The environment is a map held in memory, so results don't depend on the variables of the
 * machine, and nothing is sent over a network. The pure URL functions are checked first, then the
 * order in which override, stored config, environment and table are asked. Failing rows print
 * their input or description, which is how to find them.
 */
#include "tamsu/providers-http/provider_defaults.hpp"

#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace tamsu::providers_http {
namespace {

using records::ProviderConfig;
using records::ProviderKind;

// The lookup owns the map, so a temporary may be passed in. std::less<> lets find take the
// string_view without building a string first.
EnvironmentLookup table(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Takes the key first, then the model, then the address. Since only the key has no default, rows
// that store something else pass {} for it.
ProviderConfig stored(std::optional<std::string> key, std::optional<std::string> model = {},
                      std::optional<std::string> base_url = {}) {
  return ProviderConfig{std::move(key), std::move(model), std::move(base_url), std::nullopt};
}

TEST(ProviderDefaults, NormalizeBaseUrl) {
  struct Case {
    const char* provider;
    const char* in;
    const char* out;
  };
  // For Ollama, "/" loses its only character and still gains "/v1". In the row with "?x=/v1/" the
  // text in the query must not be mistaken for a version already in the path. The OpenAI and Groq
  // rows show that other providers lose trailing slashes but gain nothing.
  const Case cases[] = {
      {"lm_studio", "http://127.0.0.1:1234", "http://127.0.0.1:1234/v1"},
      {"lm_studio", "http://127.0.0.1:1234/v1/", "http://127.0.0.1:1234/v1"},
      {"ollama", "http://box/v1/extra", "http://box/v1/extra"},
      {"ollama", "http://box/api///", "http://box/api/v1"},
      {"ollama", "/", "/v1"},
      {"openai", "https://proxy.example/api/", "https://proxy.example/api"},
      {"groq", "https://api.groq.com/openai/v1", "https://api.groq.com/openai/v1"},
      {"ollama", "http://box/v1?x=1", "http://box/v1?x=1"},
      {"lm_studio", "http://box/?x=/v1/", "http://box/v1?x=/v1/"},
      {"openai", "https://proxy.example/api/#top", "https://proxy.example/api#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_base_url(c.provider, c.in), c.out) << c.provider << " " << c.in;
  }
}

TEST(ProviderDefaults, UrlWithPathKeepsTheQueryLast) {
  // The inputs differ in what follows the path: nothing, slashes, a query or a fragment. The "/"
  // inside "a=/b" has to survive, because slashes are stripped only before the "?".
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/v1", "https://h.example/v1/messages"},
      {"https://h.example/v1//", "https://h.example/v1/messages"},
      {"https://h.example/v1/?api-version=2&a=/b",
       "https://h.example/v1/messages?api-version=2&a=/b"},
      {"https://h.example?k=v", "https://h.example/messages?k=v"},
      {"https://h.example/v1#part", "https://h.example/v1/messages#part"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_with_path(in, "/messages"), out) << in;
}

// Each row gives the four inputs, then the three results. Rows come in near pairs that differ in
// one input, such as the same LM Studio variable with a local and with a remote address, so a
// failure points at one rule.
TEST(ProviderDefaults, EndpointOfAConfiguredProvider) {
  struct Case {
    const char* what;
    ProviderKind kind;
    std::optional<std::string> model_override;
    std::optional<std::string> base_override;
    // No value here reaches the call as a null config, which is a different path from a config
    // whose fields are empty.
    std::optional<ProviderConfig> config;
    std::map<std::string, std::string, std::less<>> environment;
    std::string base_url;
    std::optional<std::string> key;
    std::string model;
  };
  // The two kinds of empty text must be told apart: a stored model "" gives way to the default
  // "llama3.1", while an override "" is kept as the model. For addresses and keys, empty is the
  // same as unset.
  const std::vector<Case> cases = {
      {"the vault's key wins",
       ProviderKind::Openai,
       {},
       {},
       stored("vault"),
       {{"OPENAI_API_KEY", "env"}},
       "https://api.openai.com/v1",
       "vault",
       "gpt-4o-mini"},
      {"an empty vault key falls back",
       ProviderKind::Groq,
       {},
       {},
       stored(""),
       {{"GROQ_API_KEY", "env"}},
       "https://api.groq.com/openai/v1",
       "env",
       "llama-3.3-70b-versatile"},
      {"no key anywhere",
       ProviderKind::Groq,
       {},
       {},
       stored(""),
       {},
       "https://api.groq.com/openai/v1",
       std::nullopt,
       "llama-3.3-70b-versatile"},
      {"an empty variable is no key",
       ProviderKind::Anthropic,
       {},
       {},
       std::nullopt,
       {{"ANTHROPIC_API_KEY", ""}},
       "https://api.anthropic.com/v1",
       std::nullopt,
       "claude-sonnet-4-6"},
      {"lm studio without a key",
       ProviderKind::LmStudio,
       {},
       {},
       std::nullopt,
       {},
       "http://127.0.0.1:1234/v1",
       std::nullopt,
       "local-model"},
      {"lm studio on this computer takes openai's variable",
       ProviderKind::LmStudio,
       {},
       "http://localhost:1234",
       std::nullopt,
       {{"OPENAI_API_KEY", "env"}},
       "http://localhost:1234/v1",
       "env",
       "local-model"},
      {"lm studio elsewhere does not",
       ProviderKind::LmStudio,
       {},
       "https://lab.example:1234/",
       std::nullopt,
       {{"OPENAI_API_KEY", "env"}},
       "https://lab.example:1234/v1",
       std::nullopt,
       "local-model"},
      {"lm studio elsewhere keeps a stored key",
       ProviderKind::LmStudio,
       {},
       {},
       stored("stored", {}, "http://10.0.0.5:1234/v1/x"),
       {{"OPENAI_API_KEY", "env"}},
       "http://10.0.0.5:1234/v1/x",
       "stored",
       "local-model"},
      {"the override wins over the stored address",
       ProviderKind::Ollama,
       {},
       "http://a:1/v1/",
       stored({}, {}, "http://b:2"),
       {},
       "http://a:1/v1",
       std::nullopt,
       "llama3.1"},
      {"an empty stored address is unset",
       ProviderKind::Ollama,
       {},
       {},
       stored({}, {}, ""),
       {},
       "http://127.0.0.1:11434/v1",
       std::nullopt,
       "llama3.1"},
      {"openai gets nothing appended",
       ProviderKind::Openai,
       {},
       "https://proxy.example/api",
       std::nullopt,
       {},
       "https://proxy.example/api",
       std::nullopt,
       "gpt-4o-mini"},
      {"an empty model override is kept",
       ProviderKind::Ollama,
       "",
       {},
       stored({}, "stored"),
       {},
       "http://127.0.0.1:11434/v1",
       std::nullopt,
       ""},
      {"the stored model",
       ProviderKind::Ollama,
       {},
       {},
       stored({}, "stored"),
       {},
       "http://127.0.0.1:11434/v1",
       std::nullopt,
       "stored"},
      {"the empty stored model is unset",
       ProviderKind::Ollama,
       {},
       {},
       stored({}, ""),
       {},
       "http://127.0.0.1:11434/v1",
       std::nullopt,
       "llama3.1"},
  };
  for (const auto& c : cases) {
    // The pointer leads into the row, which outlives the call. The environment is copied into the
    // lookup, so the rows stay unchanged.
    auto got = provider_base_url(c.kind, c.model_override, c.base_override,
                                 c.config ? &*c.config : nullptr, table(c.environment));
    // Has to be an ASSERT: the lines below read through `got`, which holds no endpoint after a
    // failure.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->base_url, c.base_url) << c.what;
    EXPECT_EQ(got->api_key, c.key) << c.what;
    EXPECT_EQ(got->model, c.model) << c.what;
  }
}

// The gateway is a valid kind without a table row, so asking for its endpoint is an error that
// names the kinds to try. "local" is the opposite case: it has a row, but with an empty address.
TEST(ProviderDefaults, KindsWithoutARow) {
  auto gateway = provider_base_url(ProviderKind::TamsuGateway, {}, {}, nullptr, table({}));
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message,
            "tamsu_gateway isn't a summary provider. Try: anthropic, openai, lm_studio, ollama");
  EXPECT_FALSE(provider_defaults("tamsu_gateway"));
  EXPECT_FALSE(provider_defaults("Openai"));
  ASSERT_TRUE(provider_defaults("local"));
  EXPECT_EQ(provider_defaults("local")->base_url, "");
  EXPECT_EQ(provider_defaults("ollama")->key_variable, "");
}

TEST(ProviderDefaults, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:1234/v1", true},
      {"http://127.255.3.4/", true},
      {"HTTP://LOCALHOST:11434", true},
      {"http://[::1]:8080/v1", true},
      {"http://user:pw@127.0.0.1/v1", true},
      {"http://127.0.0.1@evil.example/v1", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://128.0.0.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.1/", false},
      {"http://[::2]/", false},
      {"http://localhost.evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

}  // namespace
}  // namespace tamsu::providers_http
