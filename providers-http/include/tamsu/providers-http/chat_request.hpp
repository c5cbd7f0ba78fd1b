// The request of an OpenAI-style chat completion: the one builder that the
// chat-completions transport and the plain-text completion hand to
// `post_json_with_retry`, so both send the same request.
//
//   auto build = [&] { return build_chat_completion_request(url, key, body); };
//   auto sent = post_json_with_retry(client, label, build);
//
// It touches no network and changes nothing it is given, so each attempt
// builds the request from the inputs as they stand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::providers_http {

// POST `url` with "authorization" "Bearer {key}" (only with a key; the key
// byte for byte) and "content-type" "application/json", in that order, and
// the body as compact JSON. Fails (Build) for a URL the client cannot use,
// a key that may not be a header value, or a key bound for plain http to
// another computer.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> build_chat_completion_request(
    std::string_view url, const std::optional<std::string>& key, const json::JsonValue& body);
// The same request of a body already written as compact JSON text.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> build_chat_completion_request_text(
    std::string_view url, const std::optional<std::string>& key, std::string_view body);

}  // namespace tamsu::providers_http
