// The Anthropic messages transport and its summary backend. Structured
// output comes from one tool whose input schema is the requested schema and
// that the model is made to call; the first tool call's input is the reply.
//
//   auto client = providers_http::new_anthropic_client(key, endpoint.base_url, endpoint.model);
//   auto value = client->complete(system, user, "emit_summary", schema);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/provider_http.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Fixed: the output caps of local models do not apply here.
inline constexpr std::uint32_t kAnthropicMaxTokens = 8192;

class AnthropicClient final : public summarize::ChatTransport {
 public:
  std::string base_url;
  std::string api_key;
  std::string model;
  BlockingClient http;

  AnthropicClient() = default;
  AnthropicClient(const AnthropicClient&) = delete;
  AnthropicClient& operator=(const AnthropicClient&) = delete;
  // Wipes the key.
  ~AnthropicClient() override;

  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view system, std::string_view user, std::string_view tool,
      const json::JsonValue& schema) override;
};

std::unique_ptr<AnthropicClient> new_anthropic_client(std::string api_key, std::string base_url,
                                                      std::string model);
std::unique_ptr<AnthropicClient> new_anthropic_client(std::string api_key, std::string base_url,
                                                      std::string model, BlockingClient http);

// The compact JSON text of one completion's body: the forced tool, 8192
// tokens, the system text unchanged.
std::string anthropic_request_body(std::string_view model, std::string_view system,
                                   std::string_view user, std::string_view tool,
                                   const json::JsonValue& schema);
// POST {base}/messages with "x-api-key", "anthropic-version" and
// "content-type"; the plain-text completion sends its bodies through it too.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> build_anthropic_request(
    std::string_view base_url, std::string_view api_key, std::string_view body);

// The input of the first "tool_use" block; Parse "no tool_use block in
// response" when there is none or it has no input.
std::expected<json::JsonValue, summarize::ProviderError> read_tool_use_input(std::string_view body);

class AnthropicBackend final : public summarize::SummaryBackend {
 public:
  AnthropicBackend(std::unique_ptr<AnthropicClient> client, std::string model);

  std::string provider() const override { return "anthropic"; }
  std::string model() const override { return model_; }
  std::expected<records::SessionSummary, summarize::ProviderError> summarize(
      const summarize::SummaryRequest& request, std::int64_t generated_at_unix_seconds) override;

  AnthropicClient& client() { return *client_; }

 private:
  std::unique_ptr<AnthropicClient> client_;
  std::string model_;
};

std::unique_ptr<AnthropicBackend> new_anthropic_backend(std::string api_key, std::string base_url,
                                                        std::string model);
std::unique_ptr<AnthropicBackend> new_anthropic_backend(std::string api_key, std::string base_url,
                                                        std::string model, BlockingClient http);

}  // namespace tamsu::providers_http
