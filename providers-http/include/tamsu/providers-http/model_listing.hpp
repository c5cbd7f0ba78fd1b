// What the provider settings ask a server before anything is saved: the
// models it offers, whether a local server has the chat endpoint at the
// address given, and the context length LM Studio loaded a model with.
//
//   auto models = providers_http::run_list_provider_models(records::ProviderKind::Ollama,
//                                                          std::nullopt, "http://127.0.0.1:11434");
//   if (!models) return app_error_of(models.error());   // Provider, with the display text
//
// Each call builds its own client and blocks until the exchange ends or its
// time limit passes (20 s for the answer's head and 20 s more for its body;
// 15 s each for the connection test and LM Studio's list; Anthropic's list,
// which comes in pages, for each page, at most ten of them); nothing is
// retried, no redirect is followed, and a key goes only over https or to
// this computer. Present but empty texts count as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/records/provider_kind.hpp"

namespace tamsu::providers_http {

// The connection test's body: no model, one token.
inline constexpr std::string_view kPingBody =
    R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1})";
static_assert(kPingBody.size() == 62);

class ModelsError {
 public:
  enum class Kind : std::uint8_t { Http, Status, Message };

  // "http error: {}", with the HTTP client's description.
  static ModelsError http(std::string description);
  // "provider returned non-success status {}: {}", the body cut as every
  // provider excerpt is.
  static ModelsError status(std::uint16_t status, std::string body);
  // The text itself.
  static ModelsError message(std::string text);

  Kind kind() const { return kind_; }
  std::uint16_t status_code() const { return status_; }
  std::string to_string() const;
  bool operator==(const ModelsError&) const = default;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::uint16_t status_ = 0;
};

// The default address of a provider text; empty for "tamsu_gateway",
// "local" and any other text. The same table as the provider defaults.
std::string default_base_url(std::string_view provider);

// GET {base}/models: the ids, sorted byte-wise and each once. Kinds without
// a default need a base: "no default base URL for provider {}; supply one",
// and nothing is sent. Anthropic gets its version header and "x-api-key",
// the others the bearer header; no key, no key header.
[[nodiscard]] std::expected<std::vector<std::string>, ModelsError> list_models(
    std::string_view provider, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url);

// Ollama and LM Studio only (the others succeed at once, sending nothing):
// POST `kPingBody` to {base}/chat/completions. Only no answer, 404 and 405
// fail; 400, 401, 500 and the rest show the endpoint is there.
[[nodiscard]] std::expected<void, ModelsError> test_provider_connection(
    std::string_view provider, const std::optional<std::string>& base_url,
    const std::optional<std::string>& api_key);

// LM Studio's own list ({root}/api/v0/models, never with a key): the loaded
// context length of that model; none when it is not listed, has none, has
// 0, or the list does not decode.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, ModelsError> lm_studio_context_length(
    const std::optional<std::string>& base_url, std::string_view model);

// The listing then the connection test with the same values; the first
// failure (a Provider error with its display text) discards the list.
[[nodiscard]] std::expected<std::vector<std::string>, AiError> run_list_provider_models(
    records::ProviderKind kind, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url);
[[nodiscard]] std::expected<std::optional<std::uint32_t>, AiError> run_probe_context_length(
    std::string_view model, const std::optional<std::string>& base_url);

}  // namespace tamsu::providers_http
