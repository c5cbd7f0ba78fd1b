// The program's one outbound HTTP client, on libcurl. A GET streams its body
// to the caller in blocks of at most 64 KiB and never holds it whole, so a
// multi-gigabyte model file costs no more memory than a small one. A POST
// sends a body and streams its reply the same way, block by block as it
// arrives, so a server's events reach the caller while the answer is still
// being written.
//
//   http::ClientOptions options;              // http and https only
//   http::GetRequest request{.url = "https://example.org/file"};
//   http::StreamHandlers handlers;
//   handlers.on_head = [](const http::ResponseHead& head) { return head.status < 400; };
//   handlers.on_body = [&](std::span<const std::uint8_t> block) { return sink(block); };
//   auto head = http::get(options, request, handlers);
//
//   http::PostRequest post{.url = url, .headers = {{"content-type", "application/json"}},
//                          .body = json_text};
//   options.total_timeout = std::chrono::seconds(180);
//   options.max_body_bytes = 4 << 20;
//   auto answered = http::post(options, post, handlers);
//
// The final response's head reaches `on_head` as soon as its blank line
// has arrived, before any body byte: a server that answers and then sends
// its body late, or never, has still answered. An interim answer (100
// Continue), a proxy's answer to CONNECT and a redirect that is followed are
// not the final head.
//
// Redirects of a GET are followed here, not inside libcurl, so that every
// hop passes the redirect rule and its refusal has the rule's own text; a
// hop ends at the redirect's head, without reading its body. A hop to
// another origin (scheme, host or port) carries the request's fields except
// Authorization, Proxy-Authorization and Cookie. A POST never follows a
// redirect (a body and its credentials go only where the caller sent them).
// Verbose mode is never on: request lines and headers would carry addresses
// and keys into the logs. Certificates are always verified; `ca_file` only
// chooses whom to trust.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::http {

enum class HttpErrorKind {
  // The client could not be set up (libcurl refused an option).
  Build,
  // The connection could not be made or timed out before a response head.
  Connect,
  TimedOut,
  // Sending the request or receiving the response head failed.
  Send,
  // A redirect the rule refused; the message is the rule's text.
  Redirect,
  // The body broke off after the head had arrived (a reset, a short body).
  Body,
  // The body grew past `max_body_bytes`; the transfer was stopped there.
  TooLarge,
  // A handler asked to stop, or the cancel check said so.
  Aborted,
  // Anything else libcurl reports (a bad address, a certificate refused).
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

// Follows a redirect to `target` when it is https and at most nine
// addresses (the requested one included) were visited before it.
using RedirectPolicy = std::function<std::expected<void, std::string>(
    std::string_view target, std::span<const std::string> visited)>;

// Refuses "refused a redirect off https to {}" and "too many redirects".
std::expected<void, std::string> https_only_redirect_policy(std::string_view target,
                                                            std::span<const std::string> visited);

struct ClientOptions {
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes a second for `low_speed_time`
  // ends as timed out; a dead connection is seen without a total time-out,
  // which a large download on a slow line would outrun.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  // The CA bundle to trust; none: the system's.
  std::optional<std::filesystem::path> ca_file;
  RedirectPolicy redirect_policy = https_only_redirect_policy;
  // Off: a redirect is the final response, handed to the caller as it is.
  bool follow_redirects = true;
  // How often a stalled transfer looks at the cancel check and the time
  // limits below.
  std::chrono::milliseconds cancel_poll{50};
  // The whole exchange, from the start to the body's last byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // From the start until the response head has arrived.
  std::optional<std::chrono::milliseconds> head_timeout;
  // From the response head until the body's last byte.
  std::optional<std::chrono::milliseconds> body_timeout;
  // The most body bytes handed on; a longer body stops the transfer with
  // TooLarge "reply larger than {} bytes". A handler that stops reading
  // earlier never meets it.
  std::optional<std::uint64_t> max_body_bytes;
  // On: no proxy from the environment is used (an address on this machine
  // must not travel through one).
  bool no_proxy = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first field of that name (any case); null when there is none.
const std::string* find_header(const Headers& headers, std::string_view name);

struct GetRequest {
  std::string url;
  Headers headers;
};

struct PostRequest {
  std::string url;
  // Sent in this order. A value with a control character (below 0x20 other
  // than tab, or 0x7F) fails the request before any connection is made.
  Headers headers;
  std::string body;
};

struct ResponseHead {
  long status = 0;
  // The status line's reason phrase (what is not UTF-8 in it as U+FFFD),
  // or the standard one when the server gave none (HTTP/2 has none).
  std::string reason;
  // The exact body length the head states (Content-Length); none when it
  // states none or a transfer coding frames the body.
  std::optional<std::uint64_t> content_length;
  // The address that answered, after redirects.
  std::string url;
  // The final response's header fields in the order received, names in
  // lower case, values without surrounding blanks.
  Headers headers;

  // The first field of that name (any case); null when there is none.
  const std::string* header(std::string_view name) const;
};

struct StreamHandlers {
  // Called once with the final response's head, as soon as it is complete;
  // false ends the transfer there, and the head is returned through the
  // error-less path of `get` (see `get`).
  std::function<bool(const ResponseHead&)> on_head;
  // A block of the body; false ends the transfer with Aborted.
  std::function<bool(std::span<const std::uint8_t>)> on_body;
  // Polled while the transfer runs, also when no byte arrives; true ends it
  // with Aborted.
  std::function<bool()> should_cancel;
};

// Sends a GET and streams the final response. Returns the head when the
// body arrived whole, and also when `on_head` declined the body (the caller
// reads the status from it). Fails with Aborted when `on_body` or the
// cancel check stopped it.
[[nodiscard]] std::expected<ResponseHead, HttpError> get(const ClientOptions& options,
                                                         const GetRequest& request,
                                                         const StreamHandlers& handlers);

// Sends a POST of the request's body and streams the response as `get`
// does, with the same results and the same meaning of the handlers; a 3xx
// is the final response.
[[nodiscard]] std::expected<ResponseHead, HttpError> post(const ClientOptions& options,
                                                          const PostRequest& request,
                                                          const StreamHandlers& handlers);

// Whether a header field may be sent as it is: a name of token characters,
// and a value without bytes below 0x20 (tab aside) or 0x7F. Bytes from 0x80
// up pass unchanged.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Build "invalid value of header {name}" (or "invalid header name") for the
// first field that may not be sent; the value is never part of the text.
[[nodiscard]] std::expected<void, HttpError> check_headers(const Headers& headers);

// Build "invalid URL ({origin})" for an address libcurl cannot read or whose
// scheme is not http or https.
[[nodiscard]] std::expected<void, HttpError> check_url(std::string_view url);

// Where an address goes, as a URL parser reads it: the scheme and the host
// in lower case (an IPv6 host keeps its brackets), the host after any user
// information and before any port, and the port that is used (the scheme's
// own when none is given). None without "scheme://" or with an unclosed "[".
struct UrlAuthority {
  std::string scheme;
  std::string host;
  std::string port;
};
std::optional<UrlAuthority> url_authority(std::string_view url);
// Whether an address goes to this machine by one of the two names plain
// http is taken for: its host, as url_authority reads it, is "localhost" or
// "127.0.0.1". Other loopback spellings ("[::1]", "127.0.0.2") are not.
bool names_this_machine(std::string_view url);
// Whether an address goes to this machine by the two names above or by
// "[::1]": the plain http a calendar feed may take, and the servers a
// proxy could not reach.
bool goes_to_loopback(std::string_view url);

// "scheme://host[:port]" of an address, for logs; "(address)" when it does
// not parse.
std::string url_origin(std::string_view url);
// The text with every http(s) address in it cut to its origin.
std::string redact_urls(std::string_view text);

// The standard reason phrase of a status code; empty when unknown.
std::string_view standard_reason(long status);

}  // namespace tamsu::http
