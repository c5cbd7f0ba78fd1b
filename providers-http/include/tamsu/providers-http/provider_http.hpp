// How the language-model transports send a request: one POST through the
// program's HTTP client, sent again (freshly built) after a rate limit, and
// an unsuccessful answer turned into the sentence the user reads.
//
//   auto client = providers_http::blocking_client(std::chrono::seconds(180));
//   auto sent = providers_http::post_json_with_retry(client, "emit_summary", [&] {
//     return providers_http::build_chat_completion_request(url, key, body);
//   });
//   if (!sent) return std::unexpected(providers_http::provider_error_of("emit_summary",
//   sent.error()));
//
// A builder runs once per attempt, so every attempt carries what it builds
// then (a gateway request a new signature). A 429 is waited out at most three
// times (Retry-After, else 2, 4, 8 s; never more than 30 s) on the client's
// sleeper, or until the client's cancel check says to stop. Logs name a request's address only by
// its origin and never hold a header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tamsu/common/clock.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

// A successful reply is read whole up to this size; beyond it the request
// fails with "reply larger than 4194304 bytes".
inline constexpr std::uint64_t kReplyCap = std::uint64_t{4} << 20;
// Of an unsuccessful reply only this much is read: the user sees 500
// characters of it at most.
inline constexpr std::size_t kExcerptReadBytes = 64 * 1024;
// A request is sent at most this often when rate limited, each wait at
// most this long.
inline constexpr int kMostRateLimitedSends = 4;
inline constexpr std::uint64_t kLongestRateLimitWaitSecs = 30;

// The blocking HTTP client of one transport: the client's options, with the
// request's time limits and reply cap, and what the rate-limit waits sleep on.
struct BlockingClient {
  http::ClientOptions options;
  common::Sleeper* sleeper = &common::real_sleeper();
  // Asked while a request runs and while a rate limit is waited out (every
  // 100 ms at most): true ends either at once with the Aborted failure
  // "cancelled", so a stopped job does not sit out a Retry-After. None:
  // nothing ends them early.
  std::function<bool()> cancelled{};
};

// The client's options for a request to `url`: one to this computer (see
// `is_loopback_url`) never goes through a proxy from the environment,
// which would be handed the meeting's text and any key over plain http and
// could not reach this computer's server anyway.
http::ClientOptions options_for(const http::ClientOptions& options, std::string_view url);

// Waits out one rate limit on the client's sleeper, in steps of at most
// 100 ms while a cancel check is set; false when that check ended it.
[[nodiscard]] bool wait_out_rate_limit(const BlockingClient& client, std::chrono::seconds wait);
// The failure of a request or wait the client's cancel check ended.
http::HttpError cancelled_request();

// A total time limit per request (no low-speed abort: a model may think for
// minutes before its first byte), no redirect followed, the reply cap.
BlockingClient blocking_client(std::chrono::milliseconds total_limit);

struct HttpResponse {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// The HTTP client's own failure: no connection, a time limit, a refused
// request, a reply that could not be read.
struct TransportFailure {
  http::HttpError error;
};
// An answer outside 200..299, or a successful one that is an error object
// (`reply_error_message`) and carries that message as its body.
struct StatusFailure {
  // The request URL's path, without scheme, host, query or fragment.
  std::string path;
  // The answer's text (at most the excerpt's read); empty when unreadable.
  std::string body;
  std::uint16_t status = 0;
};
using HttpFailure = std::variant<TransportFailure, StatusFailure>;

// What one exchange brought back: a successful reply whole (without a
// leading byte-order mark), of any other
// only its first `kExcerptReadBytes` (empty and `body_unreadable` when the
// body broke off before that).
struct Answer {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  bool body_unreadable = false;
};
// Runs one GET or POST (`send` passes the handlers to the client) and reads
// its answer so; fails only when no answer came, or a successful one broke
// off.
using Exchange =
    std::function<std::expected<http::ResponseHead, http::HttpError>(const http::StreamHandlers&)>;
[[nodiscard]] std::expected<Answer, http::HttpError> exchange_once(const Exchange& send);

// The HTTP client's failure as the user may read it: addresses cut to
// their origin.
std::string client_error_text(const http::HttpError& error);

// A ready request, or the reason none can be sent.
using RequestBuilder = std::function<std::expected<http::PostRequest, http::HttpError>()>;

[[nodiscard]] std::expected<HttpResponse, HttpFailure> post_json_with_retry(
    const BlockingClient& client, std::string_view label, const RequestBuilder& build);

// The UTF-8 byte-order mark that some servers put before a reply.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The text without one leading byte-order mark.
std::string_view without_utf8_bom(std::string_view text);

// The server's message when a successful reply is an error object instead
// of an answer, as some OpenAI-compatible servers and proxies send:
// {"error":{"message":"..."}} or {"error":"..."} gives the message, another
// error value the reply's text. None when the reply is not a JSON object,
// its "error" is absent, null, false or "", or it holds "choices" or
// "content" (an answer) beside it.
std::optional<std::string> reply_error_message(std::string_view body);

// The whole seconds of a "retry-after" field given as a decimal number
// (optionally "+"); none for a date, a negative number or anything else.
std::optional<std::uint64_t> retry_after_secs(const HttpResponse& response);

// At most 500 characters, then "… (truncated)".
std::string truncate_excerpt(std::string_view text);

// "{label} failed: {reason} (HTTP {status} from {path}){ — excerpt}".
std::string provider_error_text(std::string_view label, std::string_view path, std::uint16_t status,
                                std::string_view body);

// The transports' reading of a failure: Http with the client's text, or
// Failed with `provider_error_text`.
summarize::ProviderError provider_error_of(std::string_view label, const HttpFailure& failure);

// The message of the Provider error a failed streaming or plain-text request
// reports: "{} failed: couldn't reach Tamsu Cloud. {}" (gateway) or "{}
// failed: couldn't reach the AI provider. {}", or `provider_error_text`.
std::string describe_provider_failure(bool is_gateway, std::string_view label,
                                      const HttpFailure& failure);

// A key goes only over https, or over plain http to this computer; anything
// else fails with "the API key is only sent over https or to this computer
// ({origin})" before a request is made.
[[nodiscard]] std::expected<void, http::HttpError> check_key_destination(std::string_view url);

// Wipes the request's header values (a key may be among them).
void wipe_request(http::PostRequest& request);

// A refusal's body as text to show (UTF-8, lossy), with the key the request
// carried (its "authorization" or "x-api-key" value, and the token after
// "Bearer ") replaced by "[hidden key]" wherever the server echoed it back.
// Keys shorter than 8 bytes are left: replacing them would garble the text.
std::string refusal_text(std::string_view body, const http::Headers& sent);
void wipe_headers(http::Headers& headers);

// The start of every builder: a POST to a URL the client can use; one that
// will carry credentials must also meet `check_key_destination`.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> begin_request(
    std::string_view url, bool carries_credentials);
// The end of every builder: the fields checked (a failure wipes them, and
// is the builder's), then the body.
[[nodiscard]] std::expected<http::PostRequest, http::HttpError> finish_request(
    http::PostRequest request, std::string body);

// A 2xx answer's JSON; one that is not JSON is Http "error decoding response
// body: {}".
std::expected<json::JsonValue, summarize::ProviderError> decode_reply(std::string_view body);

// The path of a URL (see StatusFailure).
std::string url_path(std::string_view url);

// `url_with_path` of the base URL and "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace tamsu::providers_http
