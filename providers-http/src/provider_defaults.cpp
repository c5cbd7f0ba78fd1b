/*
 * Works out a provider's endpoint, meaning its base URL, key and model, from explicit overrides, a
 * stored config, the environment and a built-in table. provider_base_url drives it: the table row
 * comes first, then the address, and only then the key, because the final address can decide
 * whether an environment key may be used. The URL helpers cut a query or fragment off, work on
 * what stands before it and put it back last. No state is kept between calls, and
 * provider_base_url sees the environment only through the lookup its caller passes in.
 */
#include "tamsu/providers-http/provider_defaults.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "tamsu/sealfile/secret.hpp"

namespace tamsu::providers_http {
namespace {

struct DefaultsRow {
  std::string_view kind;
  ProviderDefaults defaults;
};

// The first three values of a row are the model, the base URL and the environment variable of the
// key. An empty variable name means that no environment key is looked up.
constexpr std::array<DefaultsRow, 6> kDefaults = {{
    {"groq", {"llama-3.3-70b-versatile", "https://api.groq.com/openai/v1", "GROQ_API_KEY", true}},
    {"openai", {"gpt-4o-mini", "https://api.openai.com/v1", "OPENAI_API_KEY", true}},
    {"anthropic", {"claude-sonnet-4-6", "https://api.anthropic.com/v1", "ANTHROPIC_API_KEY", true}},
    {"lm_studio", {"local-model", "http://127.0.0.1:1234/v1", "OPENAI_API_KEY", false}},
    {"ollama", {"llama3.1", "http://127.0.0.1:11434/v1", "", false}},
    {"local", {"gemma-4-e4b-it-q4", "", "", false}},
}};

// Treats an absent and an empty text alike as unset, so the next source gets its turn. The pointer
// leads into the optional passed in and must not outlive it.
const std::string* set_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? &*text : nullptr;
}

// Three digits at most keep the value at 999 or below, so the int cannot overflow. "0177" already
// fails on its length.
bool is_decimal_octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.0.0.0/8 in the dotted form of four decimal numbers.
bool is_loopback_v4(std::string_view host) {
  int parts = 0;
  bool first_is_127 = false;
  while (true) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    if (!is_decimal_octet(part)) return false;
    // Compared as text, so no other spelling of the number counts.
    if (parts == 0) first_is_127 = part == "127";
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // "127.1" passes the octet check twice but ends with two parts, so it is refused.
  return parts == 4 && first_is_127;
}

// Folds only `text`, and only its ASCII letters: `lower` must come in lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A URL cut before its query or fragment, the part before without its
// trailing "/".
std::pair<std::string_view, std::string_view> split_query(std::string_view url) {
  // Without "?" or "#" the search gives npos, which the substr for the tail would answer by
  // throwing. The minimum turns it into the length, and so into an empty tail.
  const auto cut = std::min(url.find_first_of("?#"), url.size());
  std::string_view head = url.substr(0, cut);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return {head, url.substr(cut)};
}

}  // namespace

// Reaches only the key held here. A copy placed elsewhere, such as in a request header, has to be
// wiped by its holder.
ProviderEndpoint::~ProviderEndpoint() {
  if (api_key) sealfile::wipe_string(*api_key);
}

// The match is exact and minds case: "ollama" has a row, "Openai" has none.
std::optional<ProviderDefaults> provider_defaults(std::string_view kind_text) {
  for (const auto& row : kDefaults) {
    if (row.kind == kind_text) return row.defaults;
  }
  return std::nullopt;
}

std::string normalize_base_url(std::string_view provider, std::string_view base_url) {
  const auto [head, query] = split_query(base_url);
  std::string out(head);
  if (provider == "ollama" || provider == "lm_studio") {
    if (!out.ends_with("/v1") && out.find("/v1/") == std::string::npos) out += "/v1";
  }
  out += query;
  return out;
}

std::string url_with_path(std::string_view base_url, std::string_view path) {
  const auto [head, query] = split_query(base_url);
  return fmt::format("{}{}{}", head, path, query);
}

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a view doesn't promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  // A variable that is set but empty comes back as an empty string, not as unset;
  // provider_base_url does its own check for that.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<ProviderEndpoint, ConfigError> provider_base_url(
    records::ProviderKind kind, const std::optional<std::string>& model_override,
    const std::optional<std::string>& base_url_override, const records::ProviderConfig* config,
    const EnvironmentLookup& environment) {
  const std::string_view kind_text = records::provider_kind_text(kind);
  const auto defaults = provider_defaults(kind_text);
  if (!defaults) {
    return std::unexpected(ConfigError{fmt::format(
        "{} isn't a summary provider. Try: anthropic, openai, lm_studio, ollama", kind_text)});
  }
  ProviderEndpoint endpoint;
  // Only a view: it points at the table, the override or the config until normalize_base_url
  // copies it.
  std::string_view base = defaults->base_url;
  if (const auto* over = set_text(base_url_override)) {
    base = *over;
  } else if (const auto* stored = config != nullptr ? set_text(config->base_url) : nullptr) {
    base = *stored;
  }
  endpoint.base_url = normalize_base_url(kind_text, base);

  // A stored key goes with whatever address was settled above; the loopback condition below
  // concerns the environment's key alone.
  if (const auto* key = config != nullptr ? set_text(config->api_key) : nullptr) {
    endpoint.api_key = *key;
  } else if (!defaults->key_variable.empty()) {
    // LM Studio shares OpenAI's variable: that key may only go to a server
    // on this computer, never to a host LM Studio was pointed at.
    const bool usable =
        kind != records::ProviderKind::LmStudio || is_loopback_url(endpoint.base_url);
    if (usable) {
      auto value = environment(defaults->key_variable);
      if (value && !value->empty()) endpoint.api_key = std::move(value);
    }
  }

  // Unlike the address override, a model override counts even when it is empty.
  if (model_override) {
    endpoint.model = *model_override;
  } else if (const auto* stored = config != nullptr ? set_text(config->model) : nullptr) {
    endpoint.model = *stored;
  } else {
    endpoint.model = std::string(defaults->model);
  }
  return endpoint;
}

records::ProviderConfig clone_provider_config(const records::ProviderConfig& config) {
  return config;
}

// Judges by the text alone, without a name lookup, and answers false for whatever it can't read. A
// true answer lets a key travel over plain http and bypasses the proxy, so widening it widens
// both.
bool is_loopback_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto scheme = url.substr(0, scheme_end);
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return false;
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials before "@" say nothing of where the request goes.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.find_first_of("\\ \t\r\n") != std::string_view::npos) return false;
  std::string_view host = authority;
  // Brackets come before the port is cut, since an IPv6 address has colons of its own. Only the
  // spelling "::1" counts, and after "]" only a port may follow.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    return host.substr(1, close - 1) == "::1";
  }
  host = host.substr(0, host.find(':'));
  return equals_lower(host, "localhost") || is_loopback_v4(host);
}

}  // namespace tamsu::providers_http
