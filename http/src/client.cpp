#include "tamsu/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kBlockBytes = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// Header lines may hold a key: their bytes are wiped before libcurl frees
// them, so a freed block never keeps one.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) sealfile::wipe_bytes(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};

char lower_ascii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  return url.substr(0, colon);
}

std::chrono::milliseconds remaining(SteadyClock::time_point now, SteadyClock::time_point until) {
  if (until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

// One hop's transfer state, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::string url;
  long header_status = 0;
  std::string header_reason;
  Headers header_fields;
  // When the final response's head was complete (its blank line).
  std::optional<SteadyClock::time_point> head_at;
  bool is_redirect_response = false;
  bool follow_redirects = true;
  bool head_delivered = false;
  bool declined = false;
  bool body_refused = false;
  bool cancelled = false;
  std::optional<std::uint64_t> max_body_bytes;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  ResponseHead head;
};

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ResponseHead head_of(Transfer& t) {
  ResponseHead head;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &head.status);
  head.reason = t.header_reason;
  if (head.reason.empty()) head.reason = std::string(standard_reason(head.status));
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  head.url = t.url;
  head.headers = t.header_fields;
  return head;
}

bool is_redirect(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!redirect_status(status)) return false;
  char* target = nullptr;
  return curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr;
}

// Delivers the head once; false when the caller declined the body.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return !t.declined;
  t.head_delivered = true;
  t.head = head_of(t);
  if (t.handlers->on_head && !t.handlers->on_head(t.head)) t.declined = true;
  return !t.declined;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (starts_with_ci(line, "http/")) {
    // A new status line: an interim answer (100) or a redirect's head came
    // before; only the last one describes the body.
    t.header_reason.clear();
    t.header_fields.clear();
    t.header_status = 0;
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto code = line.substr(first + 1, 3);
      long status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t.header_status = status;
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        // Any bytes may stand there; the phrase is text to show.
        t.header_reason = common::utf8_lossy(trim_blanks(line.substr(second + 1)));
      }
    }
    return size * count;
  }
  if (trim_blanks(line).empty()) {
    // The blank line ends a head; an interim answer's does not count.
    if (!t.head_at && (t.header_status < 100 || t.header_status >= 200)) {
      t.head_at = SteadyClock::now();
    }
    return size * count;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim_blanks(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
    t.header_fields.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (t.follow_redirects && !t.head_delivered && !t.is_redirect_response && is_redirect(t)) {
    t.is_redirect_response = true;
  }
  // A redirect's own body says nothing the caller needs.
  if (t.is_redirect_response) return bytes;
  if (!deliver_head(t)) return 0;
  if (t.max_body_bytes && t.body_bytes + bytes > *t.max_body_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body_bytes += bytes;
  if (t.handlers->on_body && !t.handlers->on_body(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(data), bytes))) {
    t.body_refused = true;
    return 0;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.handlers->should_cancel && t.handlers->should_cancel()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpErrorKind::Send;
    default:
      return HttpErrorKind::Other;
  }
}

std::string error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return fmt::format("{}", buffer);
  return curl_easy_strerror(code);
}

// What one exchange with one address asks of libcurl.
struct Hop {
  std::string_view url;
  const Headers* headers = nullptr;
  // A POST's body; null for a GET.
  const std::string* body = nullptr;
  bool follow_redirects = false;
  SteadyClock::time_point start;
};

struct HopResult {
  std::expected<ResponseHead, HttpError> outcome;
  // Set when the answer was a redirect the caller should follow.
  std::optional<std::string> redirect_to;
};

HopResult failed(HttpErrorKind kind, std::string message) {
  return HopResult{std::unexpected(HttpError{kind, std::move(message)}), std::nullopt};
}

// The time limit that has run out, if one has.
std::optional<std::string> expired(const ClientOptions& options, const Transfer& t,
                                   SteadyClock::time_point start, SteadyClock::time_point now) {
  if (options.total_timeout && now - start >= *options.total_timeout) {
    return fmt::format("no complete reply within {} ms", options.total_timeout->count());
  }
  if (!t.head_at && options.head_timeout && now - start >= *options.head_timeout) {
    return fmt::format("no response head within {} ms", options.head_timeout->count());
  }
  if (t.head_at && options.body_timeout && now - *t.head_at >= *options.body_timeout) {
    return fmt::format("the body took longer than {} ms", options.body_timeout->count());
  }
  return std::nullopt;
}

// How long the loop may wait for the next event: the cancel check's period,
// shortened to the nearest time limit.
std::chrono::milliseconds poll_wait(const ClientOptions& options, const Transfer& t,
                                    SteadyClock::time_point start, SteadyClock::time_point now) {
  std::chrono::milliseconds wait = options.cancel_poll;
  auto shorten = [&](SteadyClock::time_point until) {
    wait = std::min(wait, remaining(now, until));
  };
  if (options.total_timeout) shorten(start + *options.total_timeout);
  if (!t.head_at && options.head_timeout) shorten(start + *options.head_timeout);
  if (t.head_at && options.body_timeout) shorten(*t.head_at + *options.body_timeout);
  return std::max(wait, std::chrono::milliseconds(1));
}

HopResult perform(const ClientOptions& options, const Hop& hop, const StreamHandlers& handlers) {
  if (auto valid = check_headers(*hop.headers); !valid) {
    return HopResult{std::unexpected(valid.error()), std::nullopt};
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed(HttpErrorKind::Build, "curl init");
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append = [&](std::string line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    sealfile::wipe_string(line);
    if (grown == nullptr) return false;
    (void)header_list.release();
    header_list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : *hop.headers) {
    // "name;" is libcurl's way of sending a header with an empty value.
    if (!append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value))) {
      return failed(HttpErrorKind::Build, "header list");
    }
  }
  // libcurl would hold a large body back for a "100 Continue" that many
  // servers never send.
  if (hop.body != nullptr && !append("Expect:")) return failed(HttpErrorKind::Build, "header list");

  Transfer t;
  t.easy = easy.get();
  t.handlers = &handlers;
  t.url = std::string(hop.url);
  t.follow_redirects = hop.follow_redirects;
  t.max_body_bytes = options.max_body_bytes;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURL* e = easy.get();
  const std::string url(hop.url);
  bool set_ok =
      curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count() * 1000)) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.low_speed_time.count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBlockBytes) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
      (!options.no_proxy || curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK) &&
      (!options.ca_file ||
       curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK);
  if (set_ok && hop.body != nullptr) {
    set_ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(hop.body->size())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data()) == CURLE_OK;
  } else if (set_ok) {
    set_ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!set_ok) return failed(HttpErrorKind::Build, "curl option refused");

  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  std::optional<std::string> timed_out;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (handlers.should_cancel && handlers.should_cancel()) {
      t.cancelled = true;
      break;
    }
    const auto now = SteadyClock::now();
    timed_out = expired(options, t, hop.start, now);
    if (timed_out) break;
    curl_multi_poll(multi.get(), nullptr, 0,
                    static_cast<int>(poll_wait(options, t, hop.start, now).count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  if (t.cancelled) return failed(HttpErrorKind::Aborted, "cancelled");
  if (timed_out) return failed(HttpErrorKind::TimedOut, *timed_out);
  if (t.too_large) {
    return failed(HttpErrorKind::TooLarge,
                  fmt::format("reply larger than {} bytes", *options.max_body_bytes));
  }
  if (t.declined) return HopResult{t.head, std::nullopt};
  if (t.body_refused) return failed(HttpErrorKind::Aborted, "the body was refused");
  if (result != CURLE_OK) {
    auto text = error_text(result, error_buffer.data());
    if (t.head_delivered) return failed(HttpErrorKind::Body, text);
    return failed(kind_of(result), text);
  }
  if (hop.follow_redirects && !t.head_delivered && is_redirect(t)) {
    char* target = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
    return HopResult{ResponseHead{}, std::string(target)};
  }
  deliver_head(t);
  return HopResult{t.head, std::nullopt};
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equals_ci(field, name)) return &value;
  }
  return nullptr;
}

const std::string* ResponseHead::header(std::string_view name) const {
  return find_header(headers, name);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) continue;
    if (kTokenMarks.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::expected<void, HttpError> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return std::unexpected(HttpError{HttpErrorKind::Build, "invalid header name"});
    }
    if (!is_valid_header_value(value)) {
      return std::unexpected(
          HttpError{HttpErrorKind::Build, fmt::format("invalid value of header {}", name)});
    }
  }
  return {};
}

std::expected<void, HttpError> check_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  const std::string text(url);
  bool ok =
      parsed != nullptr && curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    if (ok) {
      const std::string_view name(scheme);
      ok = name == "http" || name == "https";
      curl_free(scheme);
    }
  }
  if (ok) return {};
  return std::unexpected(
      HttpError{HttpErrorKind::Build, fmt::format("invalid URL ({})", url_origin(url))});
}

std::expected<void, std::string> https_only_redirect_policy(std::string_view target,
                                                            std::span<const std::string> visited) {
  if (scheme_of(target) != "https") {
    // The address is the server's bytes: not always UTF-8.
    return std::unexpected(
        fmt::format("refused a redirect off https to {}", common::utf8_lossy(target)));
  }
  if (visited.size() > 9) return std::unexpected(std::string("too many redirects"));
  return {};
}

std::expected<ResponseHead, HttpError> get(const ClientOptions& options, const GetRequest& request,
                                           const StreamHandlers& handlers) {
  global_init();
  const auto start = SteadyClock::now();
  std::vector<std::string> visited{request.url};
  std::string url = request.url;
  while (true) {
    HopResult hop = perform(
        options, Hop{url, &request.headers, nullptr, options.follow_redirects, start}, handlers);
    if (!hop.redirect_to) return std::move(hop.outcome);
    std::string next = std::move(*hop.redirect_to);
    if (auto allowed = options.redirect_policy(next, visited); !allowed) {
      return std::unexpected(HttpError{HttpErrorKind::Redirect, allowed.error()});
    }
    visited.push_back(next);
    url = std::move(next);
  }
}

std::expected<ResponseHead, HttpError> post(const ClientOptions& options,
                                            const PostRequest& request,
                                            const StreamHandlers& handlers) {
  global_init();
  return perform(options,
                 Hop{request.url, &request.headers, &request.body, false, SteadyClock::now()},
                 handlers)
      .outcome;
}

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "(address)";
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // Credentials before "@" never reach a log.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "(address)";
  return fmt::format("{}://{}", url.substr(0, scheme_end), authority);
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto http = text.find("http://", i);
    auto https = text.find("https://", i);
    auto start = std::min(http, https);
    if (start == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, start - i));
    auto end = text.find_first_of(" \t\r\n\"'", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(url_origin(text.substr(start, end - start)));
    i = end;
  }
  return out;
}

std::string_view standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

}  // namespace tamsu::http
