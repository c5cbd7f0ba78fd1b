// The chat-completions transport of OpenAI, Groq, LM Studio and Ollama, and
// the summary backend that drives any transport through the summarization
// engine.
//
//   auto transport = providers_http::new_openai_compat_client(key, endpoint.base_url,
//                                                             endpoint.model, false);
//   auto value = transport->complete(system, user, "emit_chapters", schema);
//
// The reply is asked for as one JSON object following the schema (which the
// system message quotes); the object comes back as the model wrote it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/provider_http.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

// The sentence after the system text that asks for the schema's object.
inline constexpr std::string_view kSchemaInstruction =
    "\n\nRespond with a single JSON object and nothing else. It MUST conform to this JSON "
    "Schema:\n";
// The system text followed by the instruction and the schema's compact JSON
// (empty when it cannot be written).
std::string schema_system_text(std::string_view system, const json::JsonValue& schema);

// The output cap of a model with a context length: a quarter of it, at least
// 1536 and at most 8192 tokens.
std::uint32_t output_cap_for_context(std::uint32_t context_tokens);

// A writer of compact JSON with room for a body around these texts, so a
// long transcript is written once, without the buffer growing under it.
json::Writer body_writer(std::string_view system, std::string_view user);

inline constexpr std::uint32_t kDefaultOutputCap = 8192;

class OpenAiCompatClient final : public summarize::ChatTransport {
 public:
  // Normalised already.
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  BlockingClient http;
  std::uint32_t max_tokens = kDefaultOutputCap;
  // LM Studio takes the schema itself in "response_format".
  bool is_lm_studio = false;

  OpenAiCompatClient() = default;
  OpenAiCompatClient(const OpenAiCompatClient&) = delete;
  OpenAiCompatClient& operator=(const OpenAiCompatClient&) = delete;
  // Wipes the key.
  ~OpenAiCompatClient() override;

  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view system, std::string_view user, std::string_view tool,
      const json::JsonValue& schema) override;
};

// A client with the cap of 8192 and its own HTTP client (180 s a request,
// unless one is given).
std::unique_ptr<OpenAiCompatClient> new_openai_compat_client(std::optional<std::string> api_key,
                                                             std::string base_url,
                                                             std::string model, bool lm_studio);
std::unique_ptr<OpenAiCompatClient> new_openai_compat_client(std::optional<std::string> api_key,
                                                             std::string base_url,
                                                             std::string model, bool lm_studio,
                                                             BlockingClient http);

// The compact JSON text of one completion's body (the schema quoted in the
// system message; "max_completion_tokens" for the OpenAI service,
// "max_tokens" elsewhere), written once whatever the retries.
std::string openai_request_body(const OpenAiCompatClient& client, std::string_view system,
                                std::string_view user, std::string_view tool,
                                const json::JsonValue& schema);
// POST {base}/chat/completions of that body, with the client's key.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> build_openai_request(
    const OpenAiCompatClient& client, std::string_view body);

// The JSON object in a chat-completions answer's choices[0].message.content:
// Http when the answer is not JSON, Parse "no choices[0].message.content" or
// "content json: {}".
std::expected<json::JsonValue, summarize::ProviderError> read_chat_completion_object(
    std::string_view body);

class ChatCompletionsBackend final : public summarize::SummaryBackend {
 public:
  ChatCompletionsBackend(std::string model, std::optional<std::uint32_t> context_tokens,
                         std::unique_ptr<summarize::ChatTransport> transport, std::string provider);

  std::string provider() const override { return provider_; }
  std::string model() const override { return model_; }
  std::expected<records::SessionSummary, summarize::ProviderError> summarize(
      const summarize::SummaryRequest& request, std::int64_t generated_at_unix_seconds) override;

  summarize::ChatTransport& transport() { return *transport_; }
  std::optional<std::uint32_t> context_tokens() const { return context_tokens_; }

 private:
  std::string model_;
  std::optional<std::uint32_t> context_tokens_;
  std::unique_ptr<summarize::ChatTransport> transport_;
  std::string provider_;
};

// An OpenAI-compatible transport (LM Studio's flag from the provider's
// name); with a context length its cap follows `output_cap_for_context`.
std::unique_ptr<ChatCompletionsBackend> new_chat_completions_backend(
    std::string provider, std::string base_url, std::optional<std::string> api_key,
    std::string model, std::optional<std::uint32_t> context_tokens);
std::unique_ptr<ChatCompletionsBackend> new_chat_completions_backend(
    std::string provider, std::string base_url, std::optional<std::string> api_key,
    std::string model, std::optional<std::uint32_t> context_tokens, BlockingClient http);

}  // namespace tamsu::providers_http
