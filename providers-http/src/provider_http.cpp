/*
 * Posts JSON to a provider and turns what comes back into a reply or an error text.
 * post_json_with_retry is the main path: it builds a request, sends it through exchange_once,
 * sorts the answer, hides an echoed key, wipes the headers and, after a 429, waits and starts
 * over. A request that got no usable answer ends as a TransportFailure; a refusing status, or an
 * error object in a successful reply, ends as a StatusFailure. Builders of requests call
 * begin_request before they add headers and finish_request after, so that the destination is
 * checked before a key is put in.
 */
#include "tamsu/providers-http/provider_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::providers_http {
namespace {

constexpr std::string_view kTarget = "tamsu::providers_http";

// Counted in characters, not bytes: 500 two-byte letters still fit.
constexpr std::size_t kExcerptChars = 500;

// Redirects fall outside: blocking_client doesn't follow them, so a 307 arrives here as a refusal.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string_view reason_for(std::uint16_t status) {
  switch (status) {
    case 400:
      return "the request was rejected \u2014 likely an unsupported model or bad parameters";
    case 401:
      return "the API key was rejected (unauthorized)";
    case 403:
      return "access was forbidden \u2014 the key may lack permission, or the model/region is "
             "blocked";
    case 404:
      return "the endpoint or model wasn't found \u2014 check the base URL and model id";
    case 408:
      return "the provider timed out";
    case 413:
    case 422:
      return "the provider rejected the request \u2014 the transcript may be too long for this "
             "model";
    case 429:
      return "rate limited by the provider \u2014 too many requests";
    default:
      // Reached only by codes without a case of their own: 503 gets this text, 409 the one below.
      // An error object sent with status 200 also ends at the last text.
      if (status >= 500 && status <= 599) {
        return "the provider is having trouble (server error) \u2014 try again shortly";
      }
      return "the provider returned an error";
  }
}

std::expected<Answer, http::HttpError> send_once(const BlockingClient& client,
                                                 const http::PostRequest& request) {
  return exchange_once([&](const http::StreamHandlers& handlers) {
    // Adds the cancel check to a copy, leaving the handlers of exchange_once as they were. The
    // options are worked out for each send because the proxy choice depends on the URL.
    http::StreamHandlers watched = handlers;
    watched.should_cancel = client.cancelled;
    return http::post(options_for(client.options, request.url), request, watched);
  });
}

}  // namespace

// Collects one answer through the handlers it gives to `send`, which does the transfer. The flags
// record how far it got, because a failed transfer can still have brought a usable refusal.
std::expected<Answer, http::HttpError> exchange_once(const Exchange& send) {
  Answer answer;
  bool head_seen = false;
  bool excerpt_full = false;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    // Clamped before the cast, which would otherwise wrap: 65736 would turn into 200 and pass as a
    // success.
    answer.status = static_cast<std::uint16_t>(std::clamp<long>(head.status, 0, 65535));
    answer.headers = head.headers;
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
    if (is_success(answer.status)) {
      answer.body.append(bytes);
      return true;
    }
    // Only an excerpt of a refusal is ever shown.
    answer.body.append(bytes.substr(0, kExcerptReadBytes - answer.body.size()));
    // Each append above takes no more than the room left, so the body never passes the limit and
    // the subtraction can't go below zero. Returning false stops the transfer, which `send` then
    // reports as an error; the flag tells that deliberate stop from a broken connection.
    excerpt_full = answer.body.size() >= kExcerptReadBytes;
    return !excerpt_full;
  };
  auto sent = send(handlers);
  if (sent) {
    // A byte-order mark before a JSON reply is no part of the answer.
    if (is_success(answer.status) && answer.body.starts_with(kUtf8Bom))
      answer.body.erase(0, kUtf8Bom.size());
    return answer;
  }
  // Without a head there is no status to report, so the transport error stands.
  if (!head_seen) return std::unexpected(sent.error());
  // Half of a successful reply is no reply, so here the error wins over the status.
  if (is_success(answer.status)) return std::unexpected(sent.error());
  // The refusal broke off before the excerpt was full. Its status is still worth reporting, so
  // only the partial text is dropped and marked as unreadable.
  if (!excerpt_full) {
    answer.body.clear();
    answer.body_unreadable = true;
  }
  return answer;
}

std::string client_error_text(const http::HttpError& error) {
  return http::redact_urls(error.message);
}

http::ClientOptions options_for(const http::ClientOptions& options, std::string_view url) {
  http::ClientOptions out = options;
  // Can switch the proxy off for a local address but never back on for a client that had it off.
  out.no_proxy = out.no_proxy || is_loopback_url(url);
  return out;
}

// A reply over the cap ends as a transport error, not as a shortened answer. Redirects stay off so
// that the headers, and a key in them, go only to the address that was checked.
BlockingClient blocking_client(std::chrono::milliseconds total_limit) {
  BlockingClient client;
  client.options.total_timeout = total_limit;
  client.options.low_speed_limit = 0;
  client.options.follow_redirects = false;
  client.options.max_body_bytes = kReplyCap;
  return client;
}

// False means the job was cancelled during the wait and nothing more may be sent. Without a cancel
// check the whole wait is one sleep.
bool wait_out_rate_limit(const BlockingClient& client, std::chrono::seconds wait) {
  if (!client.cancelled) {
    client.sleeper->sleep_for(wait);
    return true;
  }
  return common::sleep_unless(*client.sleeper, wait, std::chrono::milliseconds(100),
                              client.cancelled);
}

http::HttpError cancelled_request() { return {http::HttpErrorKind::Aborted, "cancelled"}; }

const std::string* HttpResponse::header(std::string_view name) const {
  return http::find_header(headers, name);
}

// Returns a reply, or a failure whose body has been through refusal_text. Only a real 429 is sent
// again; transport errors and other refusals end the loop at once.
std::expected<HttpResponse, HttpFailure> post_json_with_retry(const BlockingClient& client,
                                                              std::string_view label,
                                                              const RequestBuilder& build) {
  for (int attempt = 1;; ++attempt) {
    // Built anew each time, because wipe_request below strips the header values of the one just
    // sent.
    auto request = build();
    if (!request) return std::unexpected(TransportFailure{std::move(request.error())});
    auto answer = send_once(client, *request);
    const std::string url = request->url;
    bool refused = answer && !is_success(answer->status);
    if (answer && !refused) {
      // A success status can still carry an error object. Its message then takes the place of the
      // body, and the reply is treated as a refusal from here on.
      if (auto message = reply_error_message(answer->body)) {
        answer->body = std::move(*message);
        refused = true;
      }
    }
    // Must come before the wipe, since the key to look for is read from the request's headers.
    if (refused) answer->body = refusal_text(answer->body, request->headers);
    // Stands before the first return after the send, so a transport error leaves no key behind in
    // the request either.
    wipe_request(*request);
    if (!answer) return std::unexpected(TransportFailure{std::move(answer.error())});
    TAMSU_DEBUG(kTarget, "http {}: {} {} -> {}", label, "POST", http::url_origin(url),
                answer->status);
    HttpResponse response{answer->status, std::move(answer->headers), std::move(answer->body)};
    if (!refused) return response;
    if (response.status == 429 && attempt < kMostRateLimitedSends) {
      // Used when the server names no number of seconds: attempts 1, 2 and 3 give 2, 4 and 8. A
      // wait the server does name replaces it, but both are held to the same upper limit.
      const std::uint64_t doubling = std::uint64_t{1} << attempt;
      const std::uint64_t wait =
          std::min(retry_after_secs(response).value_or(doubling), kLongestRateLimitWaitSecs);
      TAMSU_WARN(kTarget, "chat rate limited (429): waiting {}s then retry ({}/{})", wait, attempt,
                 kMostRateLimitedSends);
      if (!wait_out_rate_limit(client, std::chrono::seconds(wait)))
        return std::unexpected(TransportFailure{cancelled_request()});
      continue;
    }
    // Carries the path without host or query, as the error texts quote it.
    return std::unexpected(StatusFailure{url_path(url), std::move(response.body), response.status});
  }
}

std::string_view without_utf8_bom(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return text;
}

// Gives the error message of a reply that is an error object, or nothing if it counts as an
// answer. An "error" of null, false or "" reports no failure.
std::optional<std::string> reply_error_message(std::string_view body) {
  // Most replies name no "error" at all: those are not parsed twice.
  if (body.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto reply = json::parse_json(body);
  if (!reply || reply->as_object() == nullptr) return std::nullopt;
  const json::JsonValue* error = reply->find("error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  if (const auto flag = error->as_bool(); flag && !*flag) return std::nullopt;
  if (const std::string* text = error->as_string(); text != nullptr && text->empty())
    return std::nullopt;
  // An answer beside it is still an answer.
  if (reply->find("choices") != nullptr || reply->find("content") != nullptr) return std::nullopt;
  // The message is either the "message" inside an error object or the error itself when that is
  // plain text. If neither gives words, as in {"error":{"code":503}}, the whole body is returned
  // below.
  const json::JsonValue* message = error->as_object() != nullptr ? error->find("message") : error;
  if (message != nullptr && message->as_string() != nullptr &&
      !common::trim_white_space(*message->as_string()).empty()) {
    return *message->as_string();
  }
  return std::string(common::trim_white_space(body));
}

// Reads whole seconds only. A date, a fraction or a minus sign gives no value, and
// post_json_with_retry falls back to its doubling wait.
std::optional<std::uint64_t> retry_after_secs(const HttpResponse& response) {
  const std::string* field = response.header("retry-after");
  if (field == nullptr) return std::nullopt;
  for (char c : *field) {
    // Plain char may be signed, so a byte such as 0x80 could be negative and slip under the range
    // test without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view text = *field;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum can't overflow. With 1844674407370955161 read so far, a
    // 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::string truncate_excerpt(std::string_view text) {
  if (common::utf8_length(text) <= kExcerptChars) return std::string(text);
  return fmt::format("{}\u2026 (truncated)", common::utf8_prefix(text, kExcerptChars));
}

std::string provider_error_text(std::string_view label, std::string_view path, std::uint16_t status,
                                std::string_view body) {
  // Trimmed first, so blanks don't use up the excerpt, and a body of nothing but blanks adds no
  // dash to the text.
  const std::string_view trimmed = common::trim_white_space(body);
  std::string detail;
  if (!trimmed.empty()) detail = fmt::format(" \u2014 {}", truncate_excerpt(trimmed));
  return fmt::format("{} failed: {} (HTTP {} from {}){}", label, reason_for(status), status, path,
                     detail);
}

summarize::ProviderError provider_error_of(std::string_view label, const HttpFailure& failure) {
  if (const auto* transport = std::get_if<TransportFailure>(&failure)) {
    return summarize::ProviderError::http(client_error_text(transport->error));
  }
  const auto& status = std::get<StatusFailure>(failure);
  return summarize::ProviderError::failed(
      provider_error_text(label, status.path, status.status, status.body), status.status);
}

// The gateway flag matters only when nothing was reached; a refusal reads the same for both.
std::string describe_provider_failure(bool is_gateway, std::string_view label,
                                      const HttpFailure& failure) {
  if (const auto* transport = std::get_if<TransportFailure>(&failure)) {
    return fmt::format("{} failed: couldn't reach {}. {}", label,
                       is_gateway ? "Tamsu Cloud" : "the AI provider",
                       client_error_text(transport->error));
  }
  const auto& status = std::get<StatusFailure>(failure);
  return provider_error_text(label, status.path, status.status, status.body);
}

// Lets a key go over https to any host, but over http only to a loopback address. A URL without
// "://" yields an empty scheme and is refused. The message names the origin alone, so no path or
// query leaks into it.
std::expected<void, http::HttpError> check_key_destination(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string scheme(url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https" || (scheme == "http" && is_loopback_url(url))) return {};
  return std::unexpected(
      http::HttpError{http::HttpErrorKind::Build,
                      fmt::format("the API key is only sent over https or to this computer ({})",
                                  http::url_origin(url))});
}

// Clears the value of every header, not just those known to hold a key; the names stay.
void wipe_headers(http::Headers& headers) {
  for (auto& field : headers) sealfile::wipe_string(field.second);
}

void wipe_request(http::PostRequest& request) { wipe_headers(request.headers); }

// Replaces the key that was sent wherever the server repeats it. The bytes are first made valid
// UTF-8, so the result can go into messages and logs.
std::string refusal_text(std::string_view body, const http::Headers& sent) {
  constexpr std::string_view kHidden = "[hidden key]";
  constexpr std::size_t kShortestHidden = 8;
  std::string text = common::utf8_lossy(body);
  for (const std::string_view name : {"authorization", "x-api-key"}) {
    const std::string* value = http::find_header(sent, name);
    if (value == nullptr) continue;
    std::string_view secret = common::trim_white_space(*value);
    // "Bearer sk-..." is cut to the part after the last space, so the key is also found where the
    // server repeats it without the word before it.
    if (const auto space = secret.rfind(' '); space != std::string_view::npos) {
      secret.remove_prefix(space + 1);
    }
    // Very short values would match ordinary words. The check also keeps out an empty one, which
    // find would match at every position.
    if (secret.size() < kShortestHidden) continue;
    // Goes on behind the inserted text, so a replacement is never searched again.
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

// Both checks run before a request exists, so a refusal here leaves no header to wipe. The caller
// must say truthfully whether a key will be added, as this function can't see it.
std::expected<http::PostRequest, http::HttpError> begin_request(std::string_view url,
                                                                bool carries_credentials) {
  if (auto usable = http::check_url(url); !usable) return std::unexpected(usable.error());
  if (carries_credentials) {
    if (auto allowed = check_key_destination(url); !allowed)
      return std::unexpected(allowed.error());
  }
  http::PostRequest request;
  request.url = std::string(url);
  return request;
}

std::expected<http::PostRequest, http::HttpError> finish_request(http::PostRequest request,
                                                                 std::string body) {
  if (auto valid = http::check_headers(request.headers); !valid) {
    // The request ends here with the key already in its headers, so it is wiped before the error
    // goes back.
    wipe_request(request);
    return std::unexpected(valid.error());
  }
  request.body = std::move(body);
  return request;
}

std::expected<json::JsonValue, summarize::ProviderError> decode_reply(std::string_view body) {
  auto answer = json::parse_json(body);
  if (!answer) {
    return std::unexpected(summarize::ProviderError::http(
        fmt::format("error decoding response body: {}", answer.error().to_string())));
  }
  return std::move(*answer);
}

std::string url_path(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
  auto path = rest.substr(path_start);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

std::string chat_completions_url(std::string_view base_url) {
  return url_with_path(base_url, "/chat/completions");
}

}  // namespace tamsu::providers_http
