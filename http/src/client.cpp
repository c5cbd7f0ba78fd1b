#include "tamsu/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tamsu::http {
namespace {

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
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  return url.substr(0, colon);
}

// One hop's transfer state, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::string url;
  long header_status = 0;
  std::string header_reason;
  bool is_redirect_response = false;
  bool follow_redirects = true;
  bool head_delivered = false;
  bool declined = false;
  bool body_refused = false;
  bool cancelled = false;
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
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        auto reason = line.substr(second + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
          reason.remove_suffix(1);
        }
        t.header_reason = std::string(reason);
      }
    }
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

}  // namespace

std::expected<void, std::string> https_only_redirect_policy(std::string_view target,
                                                            std::span<const std::string> visited) {
  if (scheme_of(target) != "https") {
    return std::unexpected(fmt::format("refused a redirect off https to {}", target));
  }
  if (visited.size() > 9) return std::unexpected(std::string("too many redirects"));
  return {};
}

std::expected<ResponseHead, HttpError> get(const ClientOptions& options, const GetRequest& request,
                                           const StreamHandlers& handlers) {
  global_init();
  std::vector<std::string> visited{request.url};
  std::string url = request.url;
  while (true) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(HttpError{HttpErrorKind::Build, "curl init"});
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
      auto line = fmt::format("{}: {}", name, value);
      curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
      if (grown == nullptr) return std::unexpected(HttpError{HttpErrorKind::Build, "header list"});
      (void)header_list.release();
      header_list.reset(grown);
    }
    Transfer t;
    t.easy = easy.get();
    t.handlers = &handlers;
    t.url = url;
    t.follow_redirects = options.follow_redirects;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    CURL* e = easy.get();
    const bool set_ok =
        curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count() * 1000)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.low_speed_time.count())) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBlockBytes) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
        (!options.ca_file ||
         curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK);
    if (!set_ok) return std::unexpected(HttpError{HttpErrorKind::Build, "curl option refused"});

    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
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
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(options.cancel_poll.count()),
                      nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    if (t.cancelled) return std::unexpected(HttpError{HttpErrorKind::Aborted, "cancelled"});
    if (t.declined) return t.head;
    if (t.body_refused) {
      return std::unexpected(HttpError{HttpErrorKind::Aborted, "the body was refused"});
    }
    if (result != CURLE_OK) {
      auto text = error_text(result, error_buffer.data());
      if (t.head_delivered) return std::unexpected(HttpError{HttpErrorKind::Body, text});
      return std::unexpected(HttpError{kind_of(result), text});
    }
    if (options.follow_redirects && !t.head_delivered && is_redirect(t)) {
      char* target = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
      std::string next = target;
      if (auto allowed = options.redirect_policy(next, visited); !allowed) {
        return std::unexpected(HttpError{HttpErrorKind::Redirect, allowed.error()});
      }
      visited.push_back(next);
      url = std::move(next);
      continue;
    }
    deliver_head(t);
    return t.head;
  }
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
