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
  if (auto usable = http::check_url(url); !usable) return std::unexpected(usable.error());
  http::PostRequest request;
  request.url = std::string(url);
  if (key) {
    if (auto allowed = check_key_destination(url); !allowed) {
      return std::unexpected(allowed.error());
    }
    request.headers.emplace_back("authorization", fmt::format("Bearer {}", *key));
  }
  request.headers.emplace_back("content-type", "application/json");
  // Checked here, not only when sent: the builder's error is the request's.
  if (auto valid = http::check_headers(request.headers); !valid) {
    wipe_request(request);
    return std::unexpected(valid.error());
  }
  request.body = std::string(body);
  return request;
}

}  // namespace tamsu::providers_http
