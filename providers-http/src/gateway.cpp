/*
 * Sends chat completions to the gateway, proving who is asking with an Ed25519 signature instead
 * of an API key. A client is made once from a registration and a setup; each completion then
 * writes one JSON body and posts it with retries. Every attempt gets its own timestamp, nonce and
 * signature over that same body. The reply is read as an OpenAI-style completion holding a JSON
 * object.
 */
#include "tamsu/providers-http/gateway.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/sealfile/ed25519.hpp"

#ifndef TAMSU_GATEWAY_BASE_URL
// Unless the build defines an address it is empty, and new_gateway_client turns an empty address
// down.
#define TAMSU_GATEWAY_BASE_URL ""
#endif

namespace tamsu::providers_http {
namespace {

// Whole seconds, fraction dropped: 12.9 s gives "12". A clock set before 1970 gives "0", so the
// text never has a minus sign.
std::string unix_seconds_text(const common::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return fmt::format("{}", seconds < 0 ? 0 : seconds);
}

}  // namespace

std::string_view configured_gateway_base_url() { return TAMSU_GATEWAY_BASE_URL; }

// Only an empty address is refused here. Other faults in the address show up when a request is
// built.
std::expected<std::unique_ptr<GatewayClient>, ConfigError> new_gateway_client(
    GatewayRegistration registration, GatewaySetup setup) {
  if (setup.base_url.empty()) return std::unexpected(ConfigError{std::string(kGatewayNotSetUp)});
  auto client = std::make_unique<GatewayClient>();
  client->registration = std::move(registration);
  client->http = std::move(setup.http);
  client->base_url = std::move(setup.base_url);
  // Just the pointer is kept and every attempt reads it, so the clock must outlive the client.
  client->clock = setup.clock;
  return client;
}

// Hashes the exact bytes, so "{}" and "{ }" give different digests although they are the same
// JSON.
std::string gateway_body_digest(std::string_view body) {
  return common::hex_encode(common::sha256(body));
}

// Five fields joined by four newlines, with none at the end. The path is a constant, not taken
// from base_url, so a request sent by way of another address still signs the service's own path.
std::string gateway_canonical_text(std::string_view timestamp, std::string_view nonce,
                                   std::string_view digest) {
  return fmt::format("POST\n{}\n{}\n{}\n{}", kGatewaySignedPath, timestamp, nonce, digest);
}

std::string sign_gateway_request(std::span<const std::uint8_t, 32> key,
                                 std::string_view canonical_text) {
  return common::base64_encode(sealfile::ed25519::sign(key, canonical_text));
}

std::expected<http::PostRequest, http::HttpError> gateway_request(
    std::string_view base_url, const GatewayRegistration& registration, std::string body,
    const common::Clock& clock) {
  // Kept in locals because the headers must repeat exactly the strings that were signed.
  const std::string timestamp = unix_seconds_text(clock);
  const std::string nonce = common::new_uuid_string();
  // Must come before the body is moved into finish_request, and the body may not change
  // afterwards.
  const std::string digest = gateway_body_digest(body);
  const std::string signature = sign_gateway_request(
      registration.signing_key.bytes(), gateway_canonical_text(timestamp, nonce, digest));
  // The install id and the signature are credentials of a kind too.
  auto request = begin_request(chat_completions_url(base_url), true);
  if (!request) return request;
  // gateway_test.cpp finds the nonce and signature by position, 4 and 5, so a header added before
  // them shifts those checks.
  request->headers.emplace_back("content-type", "application/json");
  request->headers.emplace_back("X-Tamsu-Install", registration.install_id);
  request->headers.emplace_back("X-Tamsu-Task", registration.task);
  request->headers.emplace_back("X-Tamsu-Timestamp", timestamp);
  request->headers.emplace_back("X-Tamsu-Nonce", nonce);
  request->headers.emplace_back("X-Tamsu-Signature", signature);
  return finish_request(std::move(*request), std::move(body));
}

std::expected<json::JsonValue, summarize::ProviderError> gateway_complete(
    GatewayClient& client, std::string_view system, std::string_view user, std::string_view,
    const json::JsonValue& schema) {
  json::Writer writer = body_writer(system, user);
  writer.begin_object();
  writer.key("messages");
  writer.begin_list();
  writer.begin_object();
  writer.member("role", "system");
  writer.member("content", schema_system_text(system, schema));
  writer.end_object();
  writer.begin_object();
  writer.member("role", "user");
  writer.member("content", user);
  writer.end_object();
  writer.end_list();
  // This asks only for some JSON object; its shape is described by the schema text in the system
  // message.
  writer.key("response_format");
  writer.begin_object();
  writer.member("type", "json_object");
  writer.end_object();
  writer.member("max_tokens", kDefaultOutputCap);
  writer.end_object();
  auto body = std::move(writer).finish();
  if (!body) {
    return std::unexpected(
        summarize::ProviderError::parse(fmt::format("gateway body: {}", body.error().to_string())));
  }
  const std::string& label = client.registration.task;
  // Runs once per attempt. Sending the first request again would repeat its nonce, which the
  // service accepts only once.
  auto sent = post_json_with_retry(client.http, label, [&] {
    return gateway_request(client.base_url, client.registration, *body, *client.clock);
  });
  if (!sent) return std::unexpected(provider_error_of(label, sent.error()));
  return read_chat_completion_object(sent->body);
}

std::expected<json::JsonValue, summarize::ProviderError> GatewayClient::complete(
    std::string_view system, std::string_view user, std::string_view tool,
    const json::JsonValue& schema) {
  return gateway_complete(*this, system, user, tool, schema);
}

}  // namespace tamsu::providers_http
