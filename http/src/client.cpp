/*
 * Sends GET and POST requests through libcurl and hands the reply to the caller's handlers as it
 * arrives. Both entry points run `perform`, which drives one exchange on the calling thread;
 * libcurl calls `on_header`, `on_write` and `on_progress` from inside that loop. The callbacks
 * share one `Transfer`: they record there why they stopped, and `perform` turns those flags into a
 * result once the loop ends. libcurl follows no redirect itself: `get` runs one hop per address,
 * so that the policy and the credential rule apply before the next request leaves.
 */
#include "tamsu/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "fields.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::http {
namespace {

using SteadyClock = std::chrono::steady_clock;
using detail::equals_ci;
using detail::lower_ascii;
using detail::same_origin;
using detail::stated_length;
using detail::without_credentials;

// Typed long because curl_easy_setopt is variadic and reads this option as a long; a plain int
// would be the wrong size on some platforms.
constexpr long kBlockBytes = 64 * 1024;

// Threads that make their first request together wait here until the one initialisation has
// finished, so no handle is made before it.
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

// Only `text` is lowered, so `prefix` must be given in lower case: "HTTP/1.1" matches "http/", but
// nothing would match "HTTP/".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Line ends are cut at the back only, which is where libcurl leaves them on a header line. A bare
// "\r\n" therefore becomes empty, and `on_header` takes that as the end of a head.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Empty when there is no "://", so an address without a scheme compares unequal to any scheme
// name. Case is kept as written.
std::string_view scheme_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  return url.substr(0, colon);
}

// Rounds up, so that a wait does not end just before the limit: 0.4 ms left gives 1 ms, where
// rounding down would give 0. A limit already past gives 0.
std::chrono::milliseconds remaining(SteadyClock::time_point now, SteadyClock::time_point until) {
  if (until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

// One hop's transfer state, seen by libcurl's callbacks.
struct Transfer {
  // Borrowed, like `handlers`: `perform` owns the handle and keeps it alive for as long as this
  // state is used.
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::string url;
  // Status read from the latest status line, interim answers included; 0 when that line holds no
  // number.
  long header_status = 0;
  std::string header_reason;
  Headers header_fields;
  // When the final response's head was complete (its blank line).
  std::optional<SteadyClock::time_point> head_at;
  bool follow_redirects = true;
  // The address a redirect's head named, when it is to be followed: the
  // hop ends at that head, without its body.
  std::optional<std::string> redirect_to;
  bool head_delivered = false;
  // `declined`, `body_refused`, `cancelled` and `too_large` tell a deliberate stop from a network
  // failure, since libcurl reports both as an error code.
  bool declined = false;
  bool body_refused = false;
  bool cancelled = false;
  // Empty means no limit.
  std::optional<std::uint64_t> max_body_bytes;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  // A copy taken at delivery. Trailer fields that arrive after the body still go into
  // `header_fields` but do not change this head.
  ResponseHead head;
};

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Prefers libcurl's status and falls back to the parsed one when libcurl has none. HTTP/2 status
// lines carry no phrase, so an empty reason is filled in from the status.
ResponseHead head_of(Transfer& t) {
  ResponseHead head;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &head.status);
  if (head.status == 0) head.status = t.header_status;
  head.reason = t.header_reason;
  if (head.reason.empty()) head.reason = std::string(standard_reason(head.status));
  head.content_length = stated_length(t.header_fields);
  head.url = t.url;
  head.headers = t.header_fields;
  return head;
}

// The address to follow when the head just completed is a redirect that
// names one, resolved against the hop's address.
std::optional<std::string> redirect_target(Transfer& t) {
  // Every nullopt below has the same effect: the redirect is treated as the final answer, and its
  // own head goes to the caller.
  if (!t.follow_redirects || !redirect_status(t.header_status)) return std::nullopt;
  const std::string* location = find_header(t.header_fields, "location");
  if (location == nullptr || location->empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Unknown schemes are let through here, so that the redirect policy judges them instead of the
  // parser dropping them.
  const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  // Setting the hop's address first gives the second call a base to resolve against: with the path
  // /a/b, a Location of "c" gives /a/c. A full address replaces the base.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, t.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, location->c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  char* target = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) return std::nullopt;
  std::string out(target);
  // libcurl allocated the text, so it must be freed with curl_free, after the copy is made.
  curl_free(target);
  return out;
}

// Delivers the head once; false when the caller declined the body.
bool deliver_head(Transfer& t) {
  // Later calls repeat the first answer without calling `on_head` again, so `on_header`,
  // `on_write` and `perform` can each call this.
  if (t.head_delivered) return !t.declined;
  t.head_delivered = true;
  t.head = head_of(t);
  if (t.handlers->on_head && !t.handlers->on_head(t.head)) t.declined = true;
  return !t.declined;
}

// Called by libcurl once per header line, line end included. Returning anything but the byte count
// makes libcurl end the transfer; the zeros below are deliberate stops, explained by a flag or by
// `redirect_to`.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (starts_with_ci(line, "http/")) {
    // A new status line: an interim answer (100) came before; only the
    // last head describes the body.
    t.header_reason.clear();
    t.header_fields.clear();
    t.header_status = 0;
    // For "HTTP/1.1 404 Not Found" the first blank is at 8, so the code is the three characters
    // from 9; the second blank is at 12, and the phrase starts at 13.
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
    return bytes;
  }
  if (trim_blanks(line).empty()) {
    // The blank line ends a head; an interim answer's says nothing yet.
    if (t.header_status >= 100 && t.header_status < 200) return bytes;
    // Trailers after a chunked body end in a blank line too; that one must not count as another
    // head.
    if (t.head_delivered || t.redirect_to) return bytes;
    if (!t.head_at) t.head_at = SteadyClock::now();
    // A redirect to follow ends here: its body says nothing the caller needs.
    if ((t.redirect_to = redirect_target(t))) return 0;
    // The final head goes to the caller now, before any body byte: a
    // server may send its body late, or never.
    return deliver_head(t) ? bytes : 0;
  }
  // Splits at the first colon, so a value may hold more of them. Repeated fields stay separate
  // entries in order of arrival, and a line without a colon is dropped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim_blanks(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
    t.header_fields.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return bytes;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (t.redirect_to) return 0;
  if (!deliver_head(t)) return 0;
  // Checked before the block is handed on: with a limit of 10 and 8 bytes received, a block of 3
  // is refused whole, while a block of 2 still fits.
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

// Lets the caller cancel while libcurl is busy inside curl_multi_perform; the loop in `perform`
// makes the same check between its waits. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.handlers->should_cancel && t.handlers->should_cancel()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

// Used for failures before the head was delivered; after that `perform` reports `Body` whatever
// the code.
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

// Look at `redirect_to` first: when it is set, `outcome` holds just an empty head as a filler.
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
  // The total and head limits count from `start`, which `get` takes once for the whole chain. With
  // a head limit of 300 ms, a redirect that took 200 ms leaves 100 ms for the next head. The body
  // limit counts from the final head.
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
  // At least 1 ms, so that a limit about to run out does not make the loop spin. With a cancel
  // period of 100 ms, 250 ms left gives a wait of 100, 30 left gives 30, and 0 left gives 1.
  return std::max(wait, std::chrono::milliseconds(1));
}

HopResult perform(const ClientOptions& options, const Hop& hop, const StreamHandlers& handlers) {
  if (auto valid = check_headers(*hop.headers); !valid) {
    return HopResult{std::unexpected(valid.error()), std::nullopt};
  }
  // Declared before the header list and the transfer state, so both handles are destroyed after
  // them; the easy handle is taken off the multi handle before any of that.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed(HttpErrorKind::Build, "curl init");
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append = [&](std::string line) {
    // libcurl copies the line, so this copy can be wiped at once. On failure it returns null and
    // leaves the old list intact, still owned by `header_list`.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    sealfile::wipe_string(line);
    if (grown == nullptr) return false;
    (void)header_list.release();
    // The old pointer has to be released first: appending usually returns the same first node, and
    // a plain reset would free the list just extended.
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
  // The first refused option stops the chain, and the request is not sent. libcurl keeps bare
  // pointers to `t`, `error_buffer` and the header list, so these must stay in place until the
  // handle is removed.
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
      // A proxy's answer to CONNECT opens the tunnel; it is no head of the
      // response.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      (!options.no_proxy || curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK) &&
      (!options.ca_file ||
       curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK);
  if (set_ok && hop.body != nullptr) {
    // The body is not copied, so it must live until the transfer ends. Its size is given
    // explicitly, so zero bytes inside it do not cut it short.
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
    // Tested before cancellation and the time limits, so a transfer that has just finished is not
    // reported as cancelled or late.
    if (done || running == 0) break;
    if (handlers.should_cancel && handlers.should_cancel()) {
      t.cancelled = true;
      break;
    }
    const auto now = SteadyClock::now();
    timed_out = expired(options, t, hop.start, now);
    if (timed_out) break;
    // Returns early when a socket is ready; the time-out bounds how late a cancel or a limit is
    // noticed.
    curl_multi_poll(multi.get(), nullptr, 0,
                    static_cast<int>(poll_wait(options, t, hop.start, now).count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  // The order matters: a callback that stops the transfer also leaves an error in `result`, so the
  // recorded reasons are read first and `result` last. A redirect or a declined body would
  // otherwise come out as a failure.
  if (t.redirect_to) return HopResult{ResponseHead{}, std::move(t.redirect_to)};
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
    // The caller has already seen a head, so even a stall that libcurl reports as a time-out
    // counts as a broken body here.
    if (t.head_delivered) return failed(HttpErrorKind::Body, text);
    return failed(kind_of(result), text);
  }
  // Does nothing when `on_header` has already delivered the head; otherwise it fills `t.head`
  // before it is returned.
  deliver_head(t);
  return HopResult{t.head, std::nullopt};
}

}  // namespace

// The scheme must be exactly "https"; an address with no scheme is refused too.
std::expected<void, std::string> https_only_redirect_policy(std::string_view target,
                                                            std::span<const std::string> visited) {
  if (scheme_of(target) != "https") {
    // The address is the server's bytes: not always UTF-8.
    return std::unexpected(
        fmt::format("refused a redirect off https to {}", common::utf8_lossy(target)));
  }
  // `visited` starts with the request's own address, so it holds 10 entries after nine followed
  // redirects, and the tenth redirect is refused.
  if (visited.size() > 9) return std::unexpected(std::string("too many redirects"));
  return {};
}

std::expected<ResponseHead, HttpError> get(const ClientOptions& options, const GetRequest& request,
                                           const StreamHandlers& handlers) {
  global_init();
  const auto start = SteadyClock::now();
  std::vector<std::string> visited{request.url};
  std::string url = request.url;
  // The request's fields without its credentials, for a hop to another
  // origin; made at the first such hop.
  std::optional<Headers> elsewhere;
  // Clears the values of the copied fields; both ways out of the loop below call it. The caller's
  // own headers are left alone.
  const auto wipe = [&elsewhere] {
    if (!elsewhere) return;
    for (auto& field : *elsewhere) sealfile::wipe_string(field.second);
  };
  while (true) {
    const Headers* headers = &request.headers;
    // Compared with the first address at each hop, not with the previous one: a chain that leaves
    // the origin and comes back sends the full headers again on its return.
    if (url != request.url && !same_origin(url, request.url)) {
      if (!elsewhere) elsewhere = without_credentials(request.headers);
      headers = &*elsewhere;
    }
    HopResult hop =
        perform(options, Hop{url, headers, nullptr, options.follow_redirects, start}, handlers);
    if (!hop.redirect_to) {
      wipe();
      return std::move(hop.outcome);
    }
    std::string next = std::move(*hop.redirect_to);
    // The policy sees the addresses requested so far, without `next`. The loop has no hop limit of
    // its own, so a policy that allows everything would let a circle of redirects run until a time
    // limit or a cancel ends it.
    if (auto allowed = options.redirect_policy(next, visited); !allowed) {
      wipe();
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
  // Redirects are not followed, so a 307 comes back as the result and the body is not sent a
  // second time.
  return perform(options,
                 Hop{request.url, &request.headers, &request.body, false, SteadyClock::now()},
                 handlers)
      .outcome;
}

}  // namespace tamsu::http
