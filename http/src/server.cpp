#include "tamsu/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "event_loops.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::http::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string system_text(int error) { return std::strerror(error); }

// The status that refuses a request's transfer codings, or 0 when they are
// fine: none, or chunked alone. A body in a coding this server cannot undo
// (501), or chunked twice or not last (400), has no framing it can follow,
// and its bytes would otherwise be read as the next request.
int transfer_coding_refusal(const RequestHead& head) {
  const auto values = head.values("Transfer-Encoding");
  if (values.empty()) return 0;
  std::size_t codings = 0;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (coding.empty()) continue;
      if (!ascii_iequal(coding, "chunked")) return 501;
      ++codings;
    }
  }
  return codings == 1 && head.chunked ? 0 : 400;
}

// The 503 to a connection beyond the limit, written without parsing
// anything the client sent.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields) {
    if (ascii_iequal(field, name)) out.push_back(value);
  }
  return out;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Listener::port() const {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::expected<Listener, std::string> listen_loopback(std::uint16_t port, ListenOptions options) {
  const auto deadline = std::chrono::steady_clock::now() + options.retry_for;
  for (;;) {
    Listener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd() < 0) return std::unexpected(system_text(errno));
    int on = 1;
    if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      return std::unexpected(system_text(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener.fd(), 128) == 0) {
      return listener;
    }
    const int error = errno;
    if (error != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(system_text(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the accept task and every connection share. Connections keep it
// alive through their own reference, so the task's end never pulls it from
// under a request still being answered.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  runtime::Runtime* runtime = nullptr;
  ServerOptions options;
  Route route;
  std::uint16_t port = 0;
  std::optional<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::optional<asio::strand<asio::any_io_executor>> accept_strand;
  // The server's own event loops, when it has them; otherwise connections
  // run on the runtime's workers.
  std::unique_ptr<detail::EventLoops> loops;
  runtime::TaskHandle task;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};

  // A connection's way to be closed at stop while it waits for a request.
  struct Control {
    // The connection's own strand, so a close posted here never races its
    // reads.
    asio::any_io_executor strand;
    std::function<void()> close;
    bool idle = false;
  };

  mutable std::mutex mutex;
  std::size_t open = 0;
  std::map<std::string, std::size_t> per_peer;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Control>> controls;
  // Connections beyond the limit still being answered 503: not counted in
  // `open`, but the task waits for them too, so that none is left suspended
  // on a loop the task's end stops (it would hold the server for good).
  std::size_t refusing = 0;
  std::size_t handling = 0;
  // Held while a request is handed to the runtime's blocking pool; set once
  // the task has ended, after which nothing is (connections on the server's
  // own loops may outlive the runtime).
  std::mutex runtime_mutex;
  bool runtime_gone = false;

  // Work for the runtime's blocking pool, unless the runtime is gone.
  template <class F>
  auto to_pool(F fn) -> std::optional<runtime::BlockingTask<std::invoke_result_t<F&>>> {
    std::lock_guard lock(runtime_mutex);
    if (runtime_gone) return std::nullopt;
    return runtime->spawn_blocking(std::move(fn));
  }

  void close_idle_connections() {
    std::lock_guard lock(mutex);
    for (auto& [id, control] : controls) {
      asio::post(control->strand, [control] {
        if (control->idle && control->close) control->close();
      });
    }
  }

  asio::awaitable<void> acquire_slot() {
    // A short poll keeps the slot count a plain counter under the mutex;
    // only requests beyond the limit pay for it.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (handling < options.max_in_handling) {
          ++handling;
          co_return;
        }
      }
      timer.expires_after(std::chrono::milliseconds(2));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void release_slot() {
    std::lock_guard lock(mutex);
    --handling;
  }

  void tell(ConnectionEvent event, std::string_view text = {}) const {
    if (options.on_event) options.on_event(event, text);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::shared_ptr<Control> control,
                              std::optional<std::string> client_certificate);
  // Reads the rest of the request under a deadline per read; the status of
  // a stall (408) or a broken body (400), 413 over the limit, or none.
  template <class Stream>
  asio::awaitable<std::optional<int>> read_body_by_frame(
      std::optional<std::chrono::milliseconds> whole, Stream& stream, beast::flat_buffer& buffer,
      bhttp::request_parser<bhttp::string_body>& parser);
  // Hands a body of `length` bytes to `sink` as it arrives, in pieces of up
  // to 1 MiB read while the one before is written; a stall past the frame
  // deadline (408) or a broken stream (400) ends it, as does a sink that
  // throws (`failure` holds its text, status 500).
  template <class Stream>
  asio::awaitable<std::optional<int>> stream_body(std::optional<std::chrono::milliseconds> whole,
                                                  Stream& stream, beast::flat_buffer& buffer,
                                                  std::uint64_t length, BodySink& sink,
                                                  std::string& failure);
  asio::awaitable<void> connection(tcp::socket socket, std::uint64_t id, std::string peer);
  asio::awaitable<void> refuse_busy(tcp::socket socket);
  asio::awaitable<void> accept_loop(runtime::CancellationToken token);
};

namespace {

template <class Stream>
beast::tcp_stream& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

template <class Stream>
asio::awaitable<void> write_response(Stream& stream, const Response& answer, bool keep_alive,
                                     std::chrono::milliseconds limit) {
  bhttp::response<bhttp::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  lowest(stream).expires_after(limit);
  error_code ec;
  co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

// After a refusal whose body was not read: stop sending, read and drop what
// the client still sends for a bounded time, then close.
template <class Stream>
asio::awaitable<void> drain_and_close(Stream& stream, std::chrono::milliseconds limit) {
  error_code ec;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest(stream).expires_after(limit);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 16384> scratch{};
    while (std::chrono::steady_clock::now() < deadline) {
      stream.expires_at(deadline);
      co_await stream.async_read_some(asio::buffer(scratch),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  lowest(stream).close();
}

template <class Stream>
asio::awaitable<void> close_cleanly(Stream& stream) {
  error_code ec;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  lowest(stream).close();
}

}  // namespace

template <class Stream>
asio::awaitable<std::optional<int>> Server::Impl::read_body_by_frame(
    std::optional<std::chrono::milliseconds> whole, Stream& stream, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::string_body>& parser) {
  auto executor = co_await asio::this_coro::executor;
  lowest(stream).expires_never();
  const auto started = std::chrono::steady_clock::now();
  while (!parser.is_done()) {
    // A timer that cancels the read, not the stream's own expiry, which
    // would close the socket before the stall could be answered.
    // Shared with the timer's handler, which may already be queued when
    // the read ends: it acts only while the read it guards is pending.
    struct Watch {
      bool stalled = false;
      bool done = false;
    };
    auto watch = std::make_shared<Watch>();
    auto wait = std::chrono::steady_clock::duration(*options.body_frame_timeout);
    if (whole) {
      const auto left = started + *whole - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return 408;
      wait = std::min(wait, left);
    }
    asio::steady_timer timer(executor, wait);
    timer.async_wait([watch, &stream](error_code ec) {
      if (ec || watch->done) return;
      watch->stalled = true;
      error_code ignored;
      lowest(stream).socket().cancel(ignored);
    });
    error_code ec;
    co_await bhttp::async_read_some(stream, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    watch->done = true;
    timer.cancel();
    const bool stalled = watch->stalled;
    if (stalled) co_return 408;
    if (ec == bhttp::error::body_limit) co_return 413;
    if (ec) co_return 400;
  }
  co_return std::nullopt;
}

namespace {

// The deadline of a streamed body, one timer for the whole of it: every
// read that brings bytes moves the frame deadline on, and the timer, when
// it fires, waits again for what is left of it instead of being set and
// cancelled around each TLS record.
struct BodyWatch {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_progress = Clock::now();
  Clock::time_point whole_deadline = Clock::time_point::max();
  Clock::duration frame{};
  // A read of the peer's bytes is pending: the frame deadline runs only
  // then, never while the body waits for its own sink.
  bool reading = false;
  bool stalled = false;
  bool done = false;

  Clock::time_point stall_at() const {
    return last_progress + frame < whole_deadline ? last_progress + frame : whole_deadline;
  }
};

// Waits for the piece handed over last, if any; false (with the text) when
// its sink threw.
asio::awaitable<bool> written_out(std::optional<runtime::BlockingTask<bool>>& pending,
                                  std::string& failure) {
  if (!pending) co_return true;
  auto task = std::move(*pending);
  pending.reset();
  auto written = co_await task.result();
  if (written) co_return true;
  failure = written.error().detail;
  co_return false;
}

template <class Stream>
struct BodyWatchdog {
  std::shared_ptr<BodyWatch> watch;
  asio::steady_timer* timer;
  Stream* stream;

  void operator()(error_code ec) const {
    if (ec || watch->done) return;
    const auto now = BodyWatch::Clock::now();
    const auto stall_at =
        watch->reading ? watch->stall_at() : std::min(now + watch->frame, watch->whole_deadline);
    if (now >= stall_at) {
      watch->stalled = true;
      error_code ignored;
      lowest(*stream).socket().cancel(ignored);
      return;
    }
    timer->expires_at(stall_at);
    timer->async_wait(*this);
  }
};

}  // namespace

template <class Stream>
asio::awaitable<std::optional<int>> Server::Impl::stream_body(
    std::optional<std::chrono::milliseconds> whole, Stream& stream, beast::flat_buffer& buffer,
    std::uint64_t length, BodySink& sink, std::string& failure) {
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  auto executor = co_await asio::this_coro::executor;
  lowest(stream).expires_never();
  auto watch = std::make_shared<BodyWatch>();
  watch->frame = options.body_frame_timeout.value_or(options.body_timeout);
  if (whole) watch->whole_deadline = watch->last_progress + *whole;
  if (!options.body_frame_timeout)
    watch->whole_deadline = watch->last_progress + options.body_timeout;
  asio::steady_timer timer(executor, watch->stall_at());
  timer.async_wait(BodyWatchdog<Stream>{watch, &timer, &stream});

  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length));
  std::array<std::vector<std::uint8_t>, 2> pieces{std::vector<std::uint8_t>(piece_size),
                                                  std::vector<std::uint8_t>()};
  // The piece handed over before must be written before its buffer is
  // filled again, and before this returns, whatever ends it.
  std::optional<runtime::BlockingTask<bool>> pending;
  std::optional<int> failed;
  std::uint64_t left = length;
  std::size_t current = 0;
  while (left > 0) {
    auto& piece = pieces[current];
    if (piece.empty()) piece.resize(piece_size);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    // What came in with the head first.
    std::size_t filled = std::min(buffer.size(), want);
    if (filled > 0) {
      asio::buffer_copy(asio::buffer(piece.data(), filled), buffer.data());
      buffer.consume(filled);
    }
    if (filled < want) {
      error_code ec;
      // Named, and holding no reference count: g++ 12 may destroy a
      // temporary of a co_await expression twice.
      const auto progress = [seen = watch.get()](const error_code& error,
                                                 std::size_t) -> std::size_t {
        seen->last_progress = BodyWatch::Clock::now();
        return error ? 0 : kPiece;
      };
      watch->last_progress = BodyWatch::Clock::now();
      watch->reading = true;
      const std::size_t got =
          co_await asio::async_read(stream, asio::buffer(piece.data() + filled, want - filled),
                                    progress, asio::redirect_error(asio::use_awaitable, ec));
      watch->reading = false;
      filled += got;
      if (watch->stalled) {
        failed = 408;
        break;
      }
      if (ec || filled < want) {
        failed = 400;
        break;
      }
    }
    left -= want;
    if (auto waited = written_out(pending, failure); !co_await std::move(waited)) {
      failed = 500;
      break;
    }
    pending = to_pool([&sink, data = piece.data(), want] {
      sink.write(std::span<const std::uint8_t>(data, want));
      return true;
    });
    if (!pending) {
      failure = "the program is closing";
      failed = 500;
      break;
    }
    current ^= 1;
  }
  if (auto waited = written_out(pending, failure); !co_await std::move(waited) && !failed) {
    failed = 500;
  }
  watch->done = true;
  timer.cancel();
  co_return failed;
}

template <class Stream>
asio::awaitable<void> Server::Impl::serve(Stream& stream, std::shared_ptr<Control> control,
                                          std::optional<std::string> client_certificate) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    error_code ec;
    const auto wait_ends =
        std::chrono::steady_clock::now() + (first ? options.head_timeout : options.idle_timeout);
    if (buffer.size() == 0) {
      control->idle = true;
      if (stopping) break;
      lowest(stream).expires_at(wait_ends);
      const std::size_t got = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      control->idle = false;
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted &&
            ec != ssl::error::stream_truncated) {
          tell(ConnectionEvent::Ended, ec.message());
        }
        break;
      }
      buffer.commit(got);
    }
    first = false;

    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(options.head_limit));
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto head_ends = std::chrono::steady_clock::now() + options.head_timeout;
    if (options.head_within_wait) head_ends = std::min(head_ends, wait_ends);
    lowest(stream).expires_at(head_ends);
    co_await bhttp::async_read_header(stream, buffer, head_parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Named, not temporaries: g++ 12 may destroy a temporary of a
      // co_await expression twice.
      Response answer{ec == bhttp::error::header_limit ? 431 : 400, {}, {}};
      if (ec == bhttp::error::header_limit ||
          (ec != beast::error::timeout && ec != asio::error::eof &&
           ec != asio::error::operation_aborted)) {
        co_await write_response(stream, answer, false, options.head_timeout);
      }
      if (ec != asio::error::eof) tell(ConnectionEvent::Ended, ec.message());
      break;
    }

    const auto& message = head_parser.get();
    RequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message) {
      head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = head_parser.content_length()) head.content_length = *length;
    head.chunked = head_parser.chunked();
    head.client_certificate = client_certificate;
    const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    const bool keep_alive = head_parser.keep_alive();

    if (const int status = transfer_coding_refusal(head); status != 0) {
      Response answer{status, {}, {}};
      co_await write_response(stream, answer, false, options.head_timeout);
      break;
    }

    std::optional<Response> refusal;
    if (route.check) refusal = route.check(head);
    if (!refusal && head.content_length && *head.content_length > options.body_limit) {
      refusal = options.body_too_large;
    }
    if (refusal) {
      co_await write_response(stream, *refusal, !has_body && keep_alive && !stopping,
                              options.body_timeout);
      if (has_body) {
        co_await drain_and_close(stream, options.drain_limit);
        co_return;
      }
      if (!keep_alive || stopping) break;
      continue;
    }

    // Declared here, so that every way out of this request, a co_return
    // included, reports its end.
    struct DoneGuard {
      std::function<void()> call;
      ~DoneGuard() {
        if (call) call();
      }
    } done{route.on_done ? std::function<void()>([this, copy = head] { route.on_done(copy); })
                         : std::function<void()>()};

    bool expects_continue = false;
    for (auto value : head.values("Expect")) {
      if (ascii_iequal(value, "100-continue")) expects_continue = true;
    }
    if (expects_continue && has_body) {
      lowest(stream).expires_after(options.body_timeout);
      co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }

    std::unique_ptr<BodySink> sink;
    if (route.open_sink && head.content_length.value_or(0) > 0 && !head.chunked) {
      sink = route.open_sink(head);
    }
    Request request;
    if (sink) {
      const auto whole = options.body_deadline ? options.body_deadline(head)
                                               : std::optional<std::chrono::milliseconds>();
      std::string failure;
      const auto failed =
          co_await stream_body(whole, stream, buffer, *head.content_length, *sink, failure);
      if (failed) {
        // Dropping a sink may remove what it wrote: file work.
        // (With the runtime gone, the work is dropped here, and the sink
        // with it.)
        auto dropped = to_pool([gone = std::move(sink)]() mutable {
          gone.reset();
          return true;
        });
        if (dropped) (void)co_await dropped->result();
        Response answer = *failed == 408     ? options.body_stalled
                          : *failed == 400   ? options.body_broken
                          : route.on_failure ? route.on_failure(failure)
                                             : Response{500, {}, {}};
        co_await write_response(stream, answer, false, options.body_timeout);
        co_await close_cleanly(stream);
        co_return;
      }
      request = Request{std::move(head), {}, std::move(sink)};
    } else {
      bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
      parser.body_limit(options.body_limit);
      if (options.body_frame_timeout) {
        const auto whole = options.body_deadline ? options.body_deadline(head)
                                                 : std::optional<std::chrono::milliseconds>();
        const auto failed = co_await read_body_by_frame(whole, stream, buffer, parser);
        if (failed) {
          Response answer = *failed == 408   ? options.body_stalled
                            : *failed == 413 ? options.body_too_large
                                             : options.body_broken;
          co_await write_response(stream, answer, false, options.body_timeout);
          co_await close_cleanly(stream);
          co_return;
        }
      } else {
        lowest(stream).expires_after(options.body_timeout);
        co_await bhttp::async_read(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == bhttp::error::body_limit) {
        co_await write_response(stream, options.body_too_large, false, options.body_timeout);
        co_await drain_and_close(stream, options.drain_limit);
        co_return;
      }
      if (ec) {
        Response answer{400, {}, {}};
        if (ec != beast::error::timeout && ec != asio::error::eof) {
          co_await write_response(stream, answer, false, options.body_timeout);
        }
        break;
      }

      request = Request{std::move(head), std::move(parser.get().body())};
    }
    co_await acquire_slot();
    auto work = to_pool([handler = route.handle, request = std::move(request)]() mutable {
      return handler(std::move(request));
    });
    std::expected<Response, runtime::RuntimeError> result =
        std::unexpected(runtime::RuntimeError{runtime::ErrorKind::shut_down, {}});
    if (work) {
      auto answered = work->result();
      result = co_await std::move(answered);
    }
    release_slot();
    Response answer;
    if (result) {
      answer = std::move(*result);
    } else if (route.on_failure) {
      answer = route.on_failure(result.error().detail);
    } else {
      answer = Response{500, {}, {}};
    }
    const bool again = keep_alive && !stopping;
    co_await write_response(stream, answer, again, options.body_timeout);
    if (!again) break;
  }
  co_await close_cleanly(stream);
}

asio::awaitable<void> Server::Impl::connection(tcp::socket socket, std::uint64_t id,
                                               std::string peer) {
  auto self = shared_from_this();
  auto control = std::make_shared<Control>(Control{socket.get_executor(), {}, false});
  beast::tcp_stream plain(std::move(socket));
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (tls) {
    secure.emplace(std::move(plain), *tls);
    control->close = [&secure] { beast::get_lowest_layer(*secure).close(); };
  } else {
    control->close = [&plain] { plain.close(); };
  }
  {
    std::lock_guard lock(mutex);
    controls[id] = control;
  }
  if (stopping) control->close();
  if (secure) {
    error_code ec;
    beast::get_lowest_layer(*secure).expires_after(options.handshake_timeout);
    co_await secure->async_handshake(ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) {
      tell(ConnectionEvent::HandshakeStalled);
    } else if (ec) {
      tell(ConnectionEvent::HandshakeRefused, ec.message());
    } else {
      std::optional<std::string> certificate;
      if (X509* leaf = SSL_get0_peer_certificate(secure->native_handle())) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(leaf, &der);
        if (size > 0) certificate.emplace(reinterpret_cast<const char*>(der), size);
        OPENSSL_free(der);
      }
      co_await serve(*secure, control, std::move(certificate));
    }
  } else {
    co_await serve(plain, control, std::nullopt);
  }
  std::lock_guard lock(mutex);
  controls.erase(id);
  control->close = nullptr;
  --open;
  if (auto found = per_peer.find(peer); found != per_peer.end() && --found->second == 0) {
    per_peer.erase(found);
  }
}

asio::awaitable<void> Server::Impl::refuse_busy(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  if (!tls) {
    stream.expires_after(options.drain_limit);
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await drain_and_close(stream, options.drain_limit);
  }
  stream.close();
  std::lock_guard lock(mutex);
  --refusing;
}

asio::awaitable<void> Server::Impl::accept_loop(runtime::CancellationToken token) {
  auto self = shared_from_this();
  // However the task ends, the runtime is given up with it: should its
  // shutdown end the task before the last connection (its limit passed), the
  // connections on the server's own loops still finish, but hand nothing more
  // to a runtime that may be gone, and what lives on its context (the
  // acceptor, its strand) goes now, on that strand or with the context.
  struct GiveUpRuntime {
    Impl* impl;
    ~GiveUpRuntime() {
      {
        std::lock_guard lock(impl->runtime_mutex);
        impl->runtime_gone = true;
      }
      impl->acceptor.reset();
      impl->accept_strand.reset();
    }
  } give_up_runtime{this};
  runtime::CancellationToken::Registration on_stop(token, [self] {
    self->stopping = true;
    asio::post(*self->accept_strand, [self] {
      error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
    });
  });
  auto executor = co_await asio::this_coro::executor;
  while (!stopping) {
    error_code ec;
    // Each connection on a loop of the server's own (one thread each, its
    // connections in turn), or a strand of its own on the runtime's workers:
    // a strand made from this loop's executor would be nested in the accept
    // strand, and every connection's reads, parsing and writes would then
    // take turns on it, however many workers there are.
    // Chosen apart from the co_await: g++ 12 gets a conditional inside a
    // co_await expression wrong.
    asio::any_io_executor home;
    if (loops) {
      home = loops->next();
    } else {
      home = asio::make_strand(runtime->executor());
    }
    tcp::socket socket =
        co_await acceptor->async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      // A connection reset before accept is no fault of the loop's; any
      // other error (out of descriptors, say) would fail again at once, so
      // the loop waits before it tries again rather than spin.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      tell(ConnectionEvent::AcceptFailed, ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Without it an answer written behind a piece the peer has not yet
    // acknowledged (a TLS handshake's session tickets, say) waits for the
    // peer's delayed acknowledgement, some 40 ms on every new connection.
    // Failing to set it only costs that time.
    error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    error_code peer_error;
    const auto peer_endpoint = socket.remote_endpoint(peer_error);
    if (peer_error) continue;
    if (options.admit_peer && !options.admit_peer(peer_endpoint.data())) {
      tell(ConnectionEvent::PeerRefused, peer_endpoint.address().to_string());
      continue;
    }
    std::string peer = peer_endpoint.address().to_string();
    std::uint64_t id = 0;
    bool busy = false;
    bool peer_busy = false;
    {
      std::lock_guard lock(mutex);
      if (open >= options.max_connections) {
        busy = true;
        ++refusing;
      } else if (options.max_per_peer > 0 && per_peer[peer] >= options.max_per_peer) {
        peer_busy = true;
      } else {
        ++open;
        ++per_peer[peer];
        id = ++next_id;
      }
    }
    auto strand = socket.get_executor();
    if (peer_busy) {
      tell(ConnectionEvent::PeerBusy, peer);
    } else if (busy) {
      tell(ConnectionEvent::Busy, peer);
      asio::co_spawn(strand, refuse_busy(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(strand, connection(std::move(socket), id, std::move(peer)), asio::detached);
    }
  }
  stopping = true;
  {
    error_code ignored;
    acceptor->close(ignored);
  }
  close_idle_connections();
  asio::steady_timer timer(executor);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (open == 0 && refusing == 0) break;
    }
    // Connections still answering (or being refused) hold this task until
    // they are done; the runtime's shutdown limit bounds the wait.
    close_idle_connections();
    timer.expires_after(std::chrono::milliseconds(20));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The last connection has ended: its loop only finishes what it was doing.
  if (loops) loops->stop(std::chrono::seconds(1));
  ended = true;
  if (options.on_stopped) options.on_stopped();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  wait_stopped(std::chrono::seconds(3));
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(runtime::Runtime& runtime,
                                                                  Listener listener,
                                                                  ServerOptions options,
                                                                  Route route) {
  auto impl = std::make_shared<Impl>();
  impl->runtime = &runtime;
  impl->port = listener.port();
  if (!options.tls_certificate_pem.empty() || options.configure_tls) {
    error_code ec;
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    if (!options.tls_certificate_pem.empty()) {
      impl->tls->use_certificate_chain(asio::buffer(options.tls_certificate_pem), ec);
      if (!ec) {
        impl->tls->use_private_key(asio::buffer(options.tls_private_key_pem), ssl::context::pem,
                                   ec);
      }
    }
    if (ec) return std::unexpected("tls: " + ec.message());
    if (options.configure_tls) {
      if (auto configured = options.configure_tls(impl->tls->native_handle()); !configured) {
        return std::unexpected(configured.error());
      }
    }
  }
  if (options.event_loops > 0) {
    auto loops = detail::EventLoops::start(options.event_loops, options.event_loop_name);
    if (!loops) return std::unexpected(loops.error());
    impl->loops = std::move(*loops);
  }
  impl->options = std::move(options);
  impl->route = std::move(route);
  impl->accept_strand.emplace(asio::make_strand(runtime.executor()));
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->accept_strand);
  error_code ec;
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof(bound);
  const bool v6 =
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0 &&
      bound.ss_family == AF_INET6;
  impl->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) return std::unexpected(ec.message());
  listener.release();
  // The acceptor is touched only on its strand: the loop runs there, and
  // the stop posts its close there.
  impl->task = runtime.spawn("http-server", [impl](runtime::CancellationToken token) {
    return asio::co_spawn(*impl->accept_strand, impl->accept_loop(std::move(token)),
                          asio::use_awaitable);
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() { impl_->task.cancel(); }

bool Server::wait_stopped(std::chrono::milliseconds limit) {
  return impl_->task.wait_for(limit).has_value();
}

bool Server::is_running() const { return !impl_->task.is_finished(); }

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

}  // namespace tamsu::http::server
