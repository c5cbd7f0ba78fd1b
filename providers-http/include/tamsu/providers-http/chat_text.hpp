// A conversation answered in free text, in one piece, by whichever provider
// the user chose: where such a request goes (`resolve_chat_provider`) and
// the answer (`complete_chat_text`), for every kind. Questions over the
// library and the in-meeting chat use it for the kinds they do not stream.
//
//   auto provider = providers_http::resolve_chat_provider(inputs, std::nullopt, "ask");
//   if (!provider) return app_error_of(provider.error());
//   auto answer = providers_http::complete_chat_text(*provider, system, messages, "Q&A", 4096);
//
// A reply without the expected text is not a failure: it answers "(no
// answer)".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/providers-http/gateway.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/providers-http/provider_http.hpp"
#include "tamsu/providers-http/resolution.hpp"

namespace tamsu::providers_http {

inline constexpr std::string_view kNoAnswer = "(no answer)";
inline constexpr double kChatTemperature = 0.2;

// Some models take no temperature and say so in a 400 that names both
// "temperature" and "unsupported_value".
bool refuses_temperature(const HttpFailure& failure);

// Where a question or chat turn goes. Its key is wiped when it goes.
struct ResolvedChatProvider {
  records::ProviderKind kind = records::ProviderKind::Local;
  // As `provider_base_url` gives it; empty for the gateway and the built-in
  // model, as is the model.
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<GatewayRegistration> registration;
  std::shared_ptr<LocalModel> builtin;
  // The context the in-meeting chat sizes its transcript by: a local
  // server's configured length (4096 when unset or 0), the built-in model's
  // 20480; none for the others.
  std::optional<std::uint32_t> local_context_tokens;

  ResolvedChatProvider() = default;
  ResolvedChatProvider(ResolvedChatProvider&&) noexcept = default;
  ResolvedChatProvider& operator=(ResolvedChatProvider&&) noexcept = default;
  ResolvedChatProvider(const ResolvedChatProvider&) = delete;
  ResolvedChatProvider& operator=(const ResolvedChatProvider&) = delete;
  ~ResolvedChatProvider();
};

// `require_ai_provider`, then the endpoint; a cloud service without a key
// fails with Config "{} API key not set in the vault. Add it in Settings →
// Providers.".
[[nodiscard]] std::expected<ResolvedChatProvider, AiError> resolve_chat_provider(
    const ResolutionInputs& inputs, std::optional<records::ProviderKind> kind_override,
    std::string_view task);

// The system message first when asked (also an empty one), then the
// conversation, texts unchanged.
json::JsonValue build_chat_messages(std::string_view system,
                                    const std::vector<ChatMessage>& messages, bool with_system);
// choices[0].message.content when it is a string with more than white
// space; else "(no answer)".
std::string chat_reply_text(const json::JsonValue& reply);
// The text, or "(no answer)" when there is none or only white space: kept
// in a chat, a blank answer would go back to the model as an empty
// message, which some providers refuse.
std::string answer_or_none(const std::string* text);

// The clients of one answer; tests point them at a server of their own.
struct ChatTextSetup {
  // 120 s a request.
  BlockingClient http = blocking_client(std::chrono::seconds(120));
  GatewaySetup gateway = {std::string(configured_gateway_base_url()),
                          blocking_client(std::chrono::seconds(120)), &common::real_clock()};
};

// Blocks until the answer is there (the rate-limit waits included). A 400
// that names "temperature" and "unsupported_value" is sent once more
// without the temperature. Provider failures are Provider errors with the
// user's sentence; a reply that is not JSON is Config "chat decode: {}"
// ("anthropic decode: {}").
[[nodiscard]] std::expected<std::string, AiError> complete_chat_text(
    const ResolvedChatProvider& provider, std::string_view system,
    const std::vector<ChatMessage>& messages, std::string_view label, std::uint32_t max_tokens,
    const ChatTextSetup& setup = {});

}  // namespace tamsu::providers_http
