// The provider kinds' defaults (model, server address, key variable) and the
// endpoint of a configured provider: where its requests go, with which model
// and key. The one table of default addresses: the model listing uses it too.
//
//   auto endpoint = providers_http::provider_base_url(records::ProviderKind::Ollama,
//                                                     std::nullopt, std::nullopt, &config);
//   if (!endpoint) return config_error(endpoint.error().message);
//   // endpoint->base_url is "http://127.0.0.1:11434/v1", endpoint->model "llama3.1"
//
// A key in the vault always wins over the environment; LM Studio's variable
// (OpenAI's) is only used for a server on this computer, so the OpenAI key
// never goes to another host just because LM Studio was pointed there.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/records/provider_config.hpp"
#include "tamsu/records/provider_kind.hpp"

namespace tamsu::providers_http {

struct ProviderDefaults {
  std::string_view model;
  std::string_view base_url;
  // The API key's environment variable; empty when the kind has none.
  std::string_view key_variable;
  bool key_required = false;
};

// The row of a kind's text; none for "tamsu_gateway" and any unknown text.
std::optional<ProviderDefaults> provider_defaults(std::string_view kind_text);

// The OpenAI service's domain: a base URL holding it gets the service's own
// name for the output cap.
inline constexpr std::string_view kOpenAiDomain = "api.openai.com";

// Trailing "/" removed; for "ollama" and "lm_studio" "/v1" appended unless the
// path ends in "/v1" or holds "/v1/". A query the user typed stays at the end.
std::string normalize_base_url(std::string_view provider, std::string_view base_url);

// The base URL's path without its trailing "/", then `path`, then the
// base's query (and fragment) as typed: "https://h/v1/?v=2" and
// "/chat/completions" give "https://h/v1/chat/completions?v=2".
std::string url_with_path(std::string_view base_url, std::string_view path);

// Where a configured provider's requests go. The key is wiped when the
// endpoint goes.
struct ProviderEndpoint {
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  ~ProviderEndpoint();
};

// A configuration gap, worded for the user; the command layer makes it a
// Config error.
struct ConfigError {
  std::string message;
  bool operator==(const ConfigError&) const = default;
};

// An environment variable's value; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// Fails for a kind without a defaults row: "{} isn't a summary provider. Try:
// anthropic, openai, lm_studio, ollama". An empty model override is taken as
// it is; empty config texts count as unset.
[[nodiscard]] std::expected<ProviderEndpoint, ConfigError> provider_base_url(
    records::ProviderKind kind, const std::optional<std::string>& model_override,
    const std::optional<std::string>& base_url_override, const records::ProviderConfig* config,
    const EnvironmentLookup& environment = process_environment);

records::ProviderConfig clone_provider_config(const records::ProviderConfig& config);

// True for http(s) addresses of this computer: 127.0.0.0/8, [::1] and
// "localhost".
bool is_loopback_url(std::string_view url);

}  // namespace tamsu::providers_http
