// An HTTP server on 127.0.0.1 (port 0) for tests of the HTTP client and
// its callers: HTTPS with a certificate authority made when the server
// starts, or plain HTTP. A path serves a script (a body, and the faults a
// real server or network shows: a cut, an ignored Range, error statuses,
// redirects, a stall, wrong bytes), a route (a handler that answers each
// request from what it asked), or the replies queued for it, in order,
// before either. Every request is recorded, its headers and body included,
// so a test can check what was sent.
//
//   http::testing::TestServer server;
//   server.serve("/model.bin", {.body = bytes, .cut_at = 4 << 20});
//   options.ca_file = server.ca_file();
//   auto url = server.url("/model.bin");
//
//   http::testing::TestServer plain({.tls = false});
//   plain.enqueue("/v1/chat/completions", {.status = 429, .headers = {{"retry-after", "0"}}});
//   plain.route("/v1/chat/completions", [](const RecordedRequest& r) { return Reply{...}; });
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::http::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Script {
  std::string body{};
  // Statuses answered before the body is served, one per request (503,
  // 503, ...); an empty list serves the body at once.
  std::vector<int> statuses_first{};
  // Every request answers with this status and no body (404, say).
  std::optional<int> status{};
  // The reason phrase sent with `status`, when not the standard one.
  std::optional<std::string> reason{};
  // Answer 302 to this address.
  std::optional<std::string> redirect_to{};
  // State the whole length but close the connection after this many bytes
  // of the body; applies to the first `cut_times` requests.
  std::optional<std::uint64_t> cut_at{};
  int cut_times = 1;
  // Ignore Range and answer 200 with the whole body.
  bool ignore_range = false;
  // Send this many bytes, then nothing until the client goes or the server
  // stops.
  std::optional<std::uint64_t> stall_after{};
  // State no length; the body ends when the connection closes (cleanly,
  // also at `cut_at`).
  bool no_length = false;
};

// A piece of a streamed reply, written and flushed on its own.
struct Chunk {
  // Waited before the piece is written.
  std::chrono::milliseconds delay{0};
  std::string bytes{};
  // When set, the wait before the piece ends as soon as this holds (looked
  // at every few milliseconds, on the server's thread), and `delay` is the
  // longest it lasts: a piece written once the client has done something.
  std::function<bool()> ready{};
};

// One answer to one request.
struct Reply {
  int status = 200;
  // Sent as given (content type, Retry-After, ...); the length or the
  // chunked framing is added.
  Fields headers{};
  std::string body{};
  // When not empty the body is these pieces in chunked framing, each
  // flushed after its delay; `body` is not sent.
  std::vector<Chunk> chunks{};
  // Waited before the head is written.
  std::chrono::milliseconds head_delay{0};
  // State the whole length but close the connection abruptly after this
  // many bytes of the body.
  std::optional<std::uint64_t> cut_after{};
  // When set, these bytes are written as they are in place of the head and
  // body above (an interim answer, a broken framing), after `head_delay`.
  std::optional<std::string> raw{};
  // After the reply's bytes, send nothing more and keep the connection
  // open until the client goes or the server stops (a stalled body).
  bool hold_open = false;
};

// Server-sent events: each text as one "data: {text}" event, each in a
// chunk of its own, `gap` apart.
Reply sse_reply(const std::vector<std::string>& events,
                std::chrono::milliseconds gap = std::chrono::milliseconds(0));

struct RecordedRequest {
  std::string method;
  std::string target;
  // The Range header's value; empty when none was sent.
  std::string range;
  // The User-Agent header's value; empty when none was sent.
  std::string user_agent;
  // Every header field as sent, names in lower case.
  Fields headers;
  std::string body;
  // The client went before the whole reply was written (a write failed, or
  // it reset the connection with reply bytes unread). Known once the
  // request is no longer in flight.
  bool closed_early = false;
  // When the request had been read whole, and when the reply's last byte
  // was written (or its writing stopped).
  std::chrono::steady_clock::time_point received_at{};
  std::chrono::steady_clock::time_point replied_at{};

  // The target without its query.
  std::string_view path() const;
  // The first field of that name (any case); null when there is none.
  const std::string* header(std::string_view name) const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  bool tls = true;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Adds or replaces the script of a target.
  void serve(std::string target, Script script);
  // Adds or replaces the handler of a path (the target without its query).
  void route(std::string path, Handler handler);
  // Queues a reply for the next request of a path; queued replies go first,
  // one per request, in the order queued.
  void enqueue(std::string path, Reply reply);

  // "https://127.0.0.1:{port}{path}" (or "http://..." without TLS).
  std::string url(std::string_view path) const;
  // "https://127.0.0.1:{port}" (or "http://...").
  std::string origin() const;
  std::uint16_t port() const;
  // The PEM file of the authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  // Requests read whose reply is not finished yet.
  int in_flight() const;
  // Waits (at most `limit`) until no request is in flight.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::http::testing
