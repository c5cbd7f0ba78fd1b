// The gateway, shown as "Tamsu Cloud": OpenAI-style chat completions whose
// requests name this installation and are signed with its Ed25519 key.
//
//   auto client = providers_http::new_gateway_client(std::move(registration));
//   if (!client) return config_error(client.error().message);   // no address built in
//   auto value = (*client)->complete(system, user, "emit_summary", schema);
//
// The signature covers "POST\n/api/gateway/v1/chat/completions\n{timestamp}\n
// {nonce}\n{body digest}"; the install id and the task travel beside it
// unsigned (the service's protocol). Every attempt is signed anew. The
// blocking and the streaming send use the one builder, `gateway_request`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/providers-http/provider_http.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

// The path the signature names, whatever address the requests go to.
inline constexpr std::string_view kGatewaySignedPath = "/api/gateway/v1/chat/completions";
inline constexpr std::string_view kGatewayNotSetUp =
    "Tamsu Cloud isn't set up \u2014 select it in Settings \u2192 Recordings.";

// The service's address and "/api/gateway/v1", as this build was given it;
// empty when the build has none.
std::string_view configured_gateway_base_url();

struct GatewayRegistration {
  std::string install_id;
  // The feature served ("summary", "chapters", "analysis", "polish", "ask");
  // also the label of log lines and failure texts.
  std::string task;
  sealfile::SecretKey32 signing_key;

  GatewayRegistration clone() const { return {install_id, task, signing_key.clone()}; }
};

// What a gateway client is built with besides its registration; tests point
// it at a server of their own and give it their clock.
struct GatewaySetup {
  std::string base_url = std::string(configured_gateway_base_url());
  BlockingClient http = blocking_client(std::chrono::seconds(180));
  const common::Clock* clock = &common::real_clock();
};

class GatewayClient final : public summarize::ChatTransport {
 public:
  GatewayRegistration registration;
  BlockingClient http;
  std::string base_url;
  const common::Clock* clock = &common::real_clock();

  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view system, std::string_view user, std::string_view tool,
      const json::JsonValue& schema) override;
};

// Fails with `kGatewayNotSetUp` when there is no base URL.
[[nodiscard]] std::expected<std::unique_ptr<GatewayClient>, ConfigError> new_gateway_client(
    GatewayRegistration registration, GatewaySetup setup = {});

// 64 lower-case hex digits of the body's SHA-256.
std::string gateway_body_digest(std::string_view body);
// "POST\n{signed path}\n{timestamp}\n{nonce}\n{digest}".
std::string gateway_canonical_text(std::string_view timestamp, std::string_view nonce,
                                   std::string_view digest);
// The Ed25519 signature (RFC 8032) of the text, in padded Base64 (88
// characters).
std::string sign_gateway_request(std::span<const std::uint8_t, 32> key,
                                 std::string_view canonical_text);

// POST {base}/chat/completions of the body, signed now with a fresh nonce;
// fails (Build) for an install id or task that may not be a header value.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> gateway_request(
    std::string_view base_url, const GatewayRegistration& registration, std::string body,
    const common::Clock& clock);

// The gateway's `complete`: the schema instruction as the OpenAI-compatible
// client sends it, {"type":"json_object"}, 8192 tokens, no model; the tool
// name is not used.
std::expected<json::JsonValue, summarize::ProviderError> gateway_complete(
    GatewayClient& client, std::string_view system, std::string_view user, std::string_view tool,
    const json::JsonValue& schema);

}  // namespace tamsu::providers_http
