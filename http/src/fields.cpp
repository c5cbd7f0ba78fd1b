#include "fields.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace tamsu::http {
namespace detail {

char lower_ascii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> stated_length(const Headers& fields) {
  if (find_header(fields, "transfer-encoding") != nullptr) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : fields) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t parsed = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length;
}

namespace {

// Scheme, host and port (the scheme's own when none is written) of an
// address, in lower case; none when it does not parse.
std::optional<std::array<std::string, 3>> origin_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::array<std::string, 3> out;
  const std::array<std::pair<CURLUPart, unsigned>, 3> parts = {
      std::pair{CURLUPART_SCHEME, 0U}, std::pair{CURLUPART_HOST, 0U},
      std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), parts[i].first, &text, parts[i].second) != CURLUE_OK) {
      return std::nullopt;
    }
    out[i] = text;
    curl_free(text);
    std::transform(out[i].begin(), out[i].end(), out[i].begin(), lower_ascii);
  }
  return out;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
  auto first = origin_parts(a);
  auto second = origin_parts(b);
  return first && second && *first == *second;
}

Headers without_credentials(const Headers& headers) {
  Headers out;
  for (const auto& field : headers) {
    if (equals_ci(field.first, "authorization") || equals_ci(field.first, "proxy-authorization") ||
        equals_ci(field.first, "cookie")) {
      continue;
    }
    out.push_back(field);
  }
  return out;
}

}  // namespace detail

using detail::equals_ci;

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

namespace {

// The scheme and the authority of an address as written, without any user
// information; none without "scheme://".
struct AuthorityText {
  std::string_view scheme;
  std::string_view authority;
};

std::optional<AuthorityText> authority_text(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before "@" are not where the address goes, and never reach a log.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return AuthorityText{url.substr(0, scheme_end), authority};
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), detail::lower_ascii);
  return out;
}

}  // namespace

std::optional<UrlAuthority> url_authority(std::string_view url) {
  const auto text = authority_text(url);
  if (!text) return std::nullopt;
  UrlAuthority out;
  out.scheme = lowered(text->scheme);
  const std::string_view rest = text->authority;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lowered(rest.substr(0, close + 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const std::size_t port_at = rest.find(':');
    out.host = lowered(rest.substr(0, port_at));
    if (port_at != std::string_view::npos) port = rest.substr(port_at + 1);
  }
  out.port = port.empty() ? (out.scheme == "https" ? "443" : "80") : std::string(port);
  return out;
}

bool names_this_machine(std::string_view url) {
  const auto where = url_authority(url);
  return where && (where->host == "localhost" || where->host == "127.0.0.1");
}

bool goes_to_loopback(std::string_view url) {
  const auto where = url_authority(url);
  return where &&
         (where->host == "localhost" || where->host == "127.0.0.1" || where->host == "[::1]");
}

std::string url_origin(std::string_view url) {
  const auto text = authority_text(url);
  if (!text || text->authority.empty()) return "(address)";
  return fmt::format("{}://{}", text->scheme, text->authority);
}

std::string redact_urls(std::string_view text) {
  // Schemes are case-insensitive: "HTTPS://" is found as "https://" is. The
  // lowered copy keeps every byte where it was, so its positions are the text's.
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), detail::lower_ascii);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto http = lowered.find("http://", i);
    auto https = lowered.find("https://", i);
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
