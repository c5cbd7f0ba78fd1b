/*
 * Builds the POST for an OpenAI-style chat completion; a body given as a JSON value is written out
 * compactly and passed to the text form, so both share the same headers and checks.
 */
#include "tamsu/providers-http/chat_request.hpp"

#include <fmt/format.h>

#include "tamsu/providers-http/provider_http.hpp"

namespace tamsu::providers_http {

std::expected<http::PostRequest, http::HttpError> build_chat_completion_request(
    std::string_view url, const std::optional<std::string>& key, const json::JsonValue& body) {
  return build_chat_completion_request_text(url, key, json::write_json_compact(body));
}

std::expected<http::PostRequest, http::HttpError> build_chat_completion_request_text(
    std::string_view url, const std::optional<std::string>& key, std::string_view body) {
  // Without a key, the credential check on the address doesn't apply and no "authorization" field
  // is sent. An empty string still counts as a key.
  auto request = begin_request(url, key.has_value());
  if (!request) return request;
  if (key) request->headers.emplace_back("authorization", fmt::format("Bearer {}", *key));
  request->headers.emplace_back("content-type", "application/json");
  // Checked here, not only when sent: the builder's error is the request's.
  return finish_request(std::move(*request), std::string(body));
}

}  // namespace tamsu::providers_http
