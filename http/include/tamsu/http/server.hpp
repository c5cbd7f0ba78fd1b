// The one HTTP server layer (Boost.Beast on the runtime's workers, or on
// event loops of a server's own): the local assistant endpoint and the
// phone-sync listener (later the test servers) serve through it. It owns
// the cost of a connection before any handler sees it: a bounded number of
// connections and of requests in the handling, deadlines for the TLS
// handshake, the head, the body and idle keep-alive connections, and a head
// size limit. A handler first sees only the head (`Route::check`, on the
// worker or the connection's loop: quick, no file or lock work), so a
// request it refuses never has its body buffered; the whole request then
// runs on the blocking pool (`Route::handle`).
//
//   auto listener = http::server::listen_loopback(port, {});
//   http::server::Route route{
//       .check = [](const RequestHead& head) -> std::optional<Response> { ... },
//       .handle = [](Request request) { return Response{200, {}, "ok"}; }};
//   auto server = http::server::Server::start(runtime, std::move(*listener), {}, route);
//   ...
//   server->stop();                       // graceful: current requests finish
//   server->wait_stopped(std::chrono::seconds(3));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;
struct ssl_ctx_st;

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::http::server {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;
  // Every field as sent, in order, names as spelled by the client.
  Fields fields;
  // The stated length; none for a chunked body or no body.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // The DER of the first certificate the client showed in the TLS
  // handshake; none without TLS or without a certificate.
  std::optional<std::string> client_certificate{};

  // Values of every field of that name (ASCII case ignored), in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// Where the body of a request goes as it arrives, for a route that would
// rather not hold it whole (`Route::open_sink`).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next piece of the body, in order, on the blocking pool; a piece is
  // handed over while the next one is read.
  virtual void write(std::span<const std::uint8_t> piece) = 0;
};

struct Request {
  RequestHead head;
  // Empty when the body went to a sink.
  std::string body;
  // The sink that took the whole body, when the route opened one.
  std::unique_ptr<BodySink> sink{};
};

struct Response {
  int status = 200;
  // Sent as given; the length is added.
  Fields headers{};
  std::string body{};
};

// Says, from the head alone, whether the request is refused (the answer) or
// accepted (none).
using HeadCheck = std::function<std::optional<Response>(const RequestHead&)>;
// Answers an accepted request; runs on the blocking pool.
using RequestHandler = std::function<Response(Request)>;

struct Route {
  HeadCheck check;
  RequestHandler handle;
  // The answer for a handler that threw, given the exception's text.
  std::function<Response(std::string_view)> on_failure;
  // For a request `check` accepted with a stated, non-zero length: a sink
  // its body is handed to in pieces as it arrives instead of being held
  // (none holds it). Runs on the worker like `check`: quick, no file work.
  // A body that fails to arrive is answered as a held one's would be, and
  // its sink dropped on the blocking pool without reaching `handle`.
  std::function<std::unique_ptr<BodySink>(const RequestHead&)> open_sink;
  // Called once for every request `check` accepted, when it has ended
  // (answered, or its body failed to arrive), so that what the check
  // reserved for it can be given back.
  std::function<void(const RequestHead&)> on_done;
};

// What the server tells its owner about connections it drops on its own.
enum class ConnectionEvent : std::uint8_t {
  // Every connection slot is taken; this one is closed.
  Busy,
  // The peer already holds `max_per_peer` connections; this one is closed.
  PeerBusy,
  // `admit_peer` said no.
  PeerRefused,
  // The TLS handshake failed (the text says why) or did not end in time.
  HandshakeRefused,
  HandshakeStalled,
  // A connection ended with an error other than an orderly close.
  Ended,
  // accept() failed; the loop waits 100 ms before the next one.
  AcceptFailed,
};

struct ServerOptions {
  // PEM texts of the certificate chain and its key; empty for plain HTTP
  // unless `configure_tls` sets the context up.
  std::string tls_certificate_pem{};
  std::string tls_private_key_pem{};
  // Called once on the TLS server context after the PEM material (if any);
  // its error ends the start. Setting it alone makes the server TLS.
  std::function<std::expected<void, std::string>(ssl_ctx_st*)> configure_tls{};
  // Connections beyond this are answered 503 (plain) or closed (TLS).
  std::size_t max_connections = 32;
  // Connections from one peer address at once; 0 for no limit. Beyond it
  // the connection is closed before anything is read.
  std::size_t max_per_peer = 0;
  // Judges each accepted peer's address before anything is read; false
  // closes the connection.
  std::function<bool(const sockaddr*)> admit_peer{};
  std::function<void(ConnectionEvent, std::string_view)> on_event{};
  // Requests in the handler at once; later ones wait for a slot.
  std::size_t max_in_handling = 8;
  // Event loops of the server's own, each one thread ("{event_loop_name}-{i}"),
  // the connections dealt among them in turn; their reads, parsing and
  // writes then run beside the runtime's workers instead of on them. The
  // handler still runs on the blocking pool. 0 serves every connection on
  // the runtime's workers. The threads are joined when the server's task ends.
  std::size_t event_loops = 0;
  std::string event_loop_name = "http-loop";
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the first byte of a head to its end; also how long a new
  // connection waits for that first byte.
  std::chrono::milliseconds head_timeout{10'000};
  // When set, a head must also be whole by the end of the wait it ended
  // (`head_timeout` from the connection's start, `idle_timeout` from the
  // previous answer): a peer that sends its first byte late gets no fresh
  // `head_timeout` for the rest, so it holds its slot for one limit, not two.
  bool head_within_wait = false;
  std::chrono::milliseconds body_timeout{30'000};
  // When set, each read of a body gets this long of its own instead of one
  // `body_timeout` for the whole body, and a stall is answered
  // `body_stalled`, a broken body `body_broken`.
  std::optional<std::chrono::milliseconds> body_frame_timeout{};
  // With frames timed: a deadline for the whole body of the requests it
  // names (from the start of the body read), answered `body_stalled` too.
  std::function<std::optional<std::chrono::milliseconds>(const RequestHead&)> body_deadline{};
  Response body_stalled{408, {}, {}};
  Response body_broken{400, {}, {}};
  // A kept-alive connection with no new request is closed after this.
  std::chrono::milliseconds idle_timeout{60'000};
  std::size_t head_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // The answer to a body over `body_limit`.
  Response body_too_large{413, {{"Content-Type", "text/plain; charset=utf-8"}}, {}};
  // How long a refused request's unread body is drained before the
  // connection closes, so that the client reads the answer, not a reset.
  std::chrono::milliseconds drain_limit{1'000};
  // Called on the server's task once its last connection has closed.
  std::function<void()> on_stopped{};
};

// A bound, listening socket; closed when dropped.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The bound port; 0 when unknown.
  std::uint16_t port() const;

 private:
  int fd_ = -1;
};

struct ListenOptions {
  // When the port is still held ("address in use"), try again every 20 ms
  // until this much time has passed; zero makes one attempt.
  std::chrono::milliseconds retry_for{0};
};

// Binds 127.0.0.1:`port` with address reuse and a backlog of 128, close on
// exec and non-blocking. The error is the system's text.
std::expected<Listener, std::string> listen_loopback(std::uint16_t port, ListenOptions options);

class Server {
 public:
  // Serves `listener` as one task of `runtime`; the error is the text of
  // what failed (the TLS material, the listener's conversion).
  static std::expected<std::unique_ptr<Server>, std::string> start(runtime::Runtime& runtime,
                                                                   Listener listener,
                                                                   ServerOptions options,
                                                                   Route route);
  // stop(), then waits up to 3 s for the task to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Closes the listener at once; each connection finishes the request it
  // serves, idle ones close; the task ends with the last connection.
  void stop();
  // True when the task ended within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit);
  // False once the task has ended, whatever ended it.
  bool is_running() const;
  // Connections open now.
  std::size_t connections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsu::http::server
