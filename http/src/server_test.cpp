#include "tamsu/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/http/testing/raw_socket.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::http::server {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

// A gate the handler waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return open; });
    --waiting;
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

struct Fixture {
  runtime::Runtime runtime;
  std::unique_ptr<Server> server;

  static runtime::Runtime make_runtime() {
    auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
    if (!made) throw std::runtime_error("runtime");
    return std::move(*made);
  }

  Fixture(ServerOptions options, Route route) : runtime(make_runtime()) {
    auto listener = listen_loopback(0, {});
    EXPECT_TRUE(listener.has_value());
    auto started = Server::start(runtime, std::move(*listener), std::move(options), route);
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
  }
  ~Fixture() {
    server.reset();
    (void)runtime.shutdown(5s);
  }
  std::uint16_t port() const { return server->port(); }
};

Route echo_route(Gate* gate = nullptr) {
  Route route;
  route.check = [](const RequestHead& head) -> std::optional<Response> {
    if (head.target == "/refuse") return Response{401, {}, "no"};
    return std::nullopt;
  };
  route.handle = [gate](Request request) {
    if (request.head.target == "/throw") throw std::runtime_error("boom");
    if (gate != nullptr) gate->pass();
    return Response{200, {}, request.head.method + " " + request.body};
  };
  route.on_failure = [](std::string_view text) {
    return Response{500, {}, "failed: " + std::string(text)};
  };
  return route;
}

std::string post(std::string_view target, std::string_view body,
                 std::string_view extra = "Host: x\r\n") {
  return "POST " + std::string(target) + " HTTP/1.1\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HttpServer, AnswersKeptAliveRequestsInOrderAndTheFailureOfAThrowingHandler) {
  Fixture fixture({}, echo_route());
  RawSocket socket(fixture.port());
  ASSERT_TRUE(socket.send(post("/a", "one") + post("/throw", "x") + post("/a", "two")));
  EXPECT_EQ(socket.read_response().body, "POST one");
  const auto failed = socket.read_response();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed: boom");
  EXPECT_EQ(socket.read_response().body, "POST two");
}

// A sink that keeps what it was handed, piece by piece.
struct KeptBody : BodySink {
  std::string bytes;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  void write(std::span<const std::uint8_t> piece) override {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces;
    largest = std::max(largest, piece.size());
  }
};

// A body the route takes as it arrives never reaches `Request::body`, goes
// over whole and in order in pieces of at most 1 MiB, and the bytes after
// it are the next request's; a stalled one is answered and its sink dropped.
TEST(HttpServer, ASinkTakesTheBodyAsItArrivesAndNothingPastIt) {
  ServerOptions options;
  options.body_limit = 8 << 20;
  options.body_frame_timeout = 300ms;
  std::atomic<int> dropped{0};
  struct Counted : KeptBody {
    std::atomic<int>* gone;
    explicit Counted(std::atomic<int>* counter) : gone(counter) {}
    ~Counted() override { ++*gone; }
  };
  Route route = echo_route();
  // Its first piece takes longer to write than a frame may take to come:
  // the wait on the sink is not the peer's stall.
  struct Slow : Counted {
    using Counted::Counted;
    void write(std::span<const std::uint8_t> piece) override {
      if (pieces == 0) std::this_thread::sleep_for(700ms);
      Counted::write(piece);
    }
  };
  route.open_sink = [&dropped](const RequestHead& head) -> std::unique_ptr<BodySink> {
    if (head.target == "/slow-sink") return std::make_unique<Slow>(&dropped);
    if (head.target != "/sink") return nullptr;
    return std::make_unique<Counted>(&dropped);
  };
  route.handle = [](Request request) {
    auto* kept = dynamic_cast<KeptBody*>(request.sink.get());
    if (kept == nullptr) return Response{200, {}, "held " + request.body};
    return Response{200,
                    {},
                    std::to_string(kept->bytes.size()) + " " +
                        std::to_string(kept->largest <= (1u << 20)) + " " +
                        std::to_string(kept->pieces) + " " + kept->bytes.substr(0, 3) +
                        kept->bytes.substr(kept->bytes.size() - 3)};
  };
  Fixture fixture(options, route);
  std::string body((3 << 20) + 11, 'b');
  body.replace(0, 3, "abc");
  body.replace(body.size() - 3, 3, "xyz");
  RawSocket socket(fixture.port());
  ASSERT_TRUE(socket.send(post("/sink", body) + post("/a", "next")));
  EXPECT_EQ(socket.read_response().body, std::to_string(body.size()) + " 1 4 abcxyz");
  EXPECT_EQ(socket.read_response().body, "held next");
  EXPECT_EQ(dropped.load(), 1);

  RawSocket slow(fixture.port());
  ASSERT_TRUE(slow.send(post("/slow-sink", body)));
  const auto written = slow.read_response();
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, std::to_string(body.size()) + " 1 4 abcxyz");
  EXPECT_EQ(dropped.load(), 2);

  RawSocket stalled(fixture.port());
  const std::string request = post("/sink", body);
  ASSERT_TRUE(stalled.send(request.substr(0, request.size() / 2)));
  EXPECT_EQ(stalled.read_response().status, 408);
  EXPECT_EQ(dropped.load(), 3);
}

TEST(HttpServer, ARefusedRequestsBodyIsNeverReadAndTheClientStillReadsTheAnswer) {
  Fixture fixture({}, echo_route());
  for (bool expect_continue : {false, true}) {
    RawSocket socket(fixture.port());
    const std::string body(3 << 20, 'x');
    std::string head =
        "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    ASSERT_TRUE(socket.send(head));
    // The answer comes from the head alone: no 100 first, whatever was asked.
    const auto answer = socket.read_response();
    EXPECT_EQ(answer.status, 401) << answer.head;
    EXPECT_EQ(answer.body, "no");
    // The body sent late is drained, then the connection closes.
    socket.send(body.substr(0, 65536));
    EXPECT_TRUE(socket.closed_within(5s));
  }
}

TEST(HttpServer, BodiesOverTheLimitGet413StatedOrChunked) {
  ServerOptions options;
  options.body_limit = 1024;
  options.body_too_large.body = "too large";
  Fixture fixture(options, echo_route());
  {
    RawSocket socket(fixture.port());
    ASSERT_TRUE(socket.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"));
    const auto answer = socket.read_response();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "too large");
  }
  {
    RawSocket socket(fixture.port());
    std::string chunks = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) chunks += "200\r\n" + std::string(0x200, 'y') + "\r\n";
    ASSERT_TRUE(socket.send(chunks));
    EXPECT_EQ(socket.read_response().status, 413);
  }
  {
    RawSocket socket(fixture.port());
    ASSERT_TRUE(socket.send(
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ(socket.read_response().body, "POST abc");
  }
}

// A body in a coding the server cannot undo has no framing it can follow:
// the request is refused and the connection closed, so the body's bytes are
// never read as a request of their own. Chunked alone still passes.
TEST(HttpServer, TransferCodingsOtherThanChunkedAloneAreRefused) {
  Fixture fixture({}, echo_route());
  const std::string smuggled = "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const struct {
    std::string_view codings;
    int status;
  } cases[] = {
      {"gzip", 501},
      {"GZIP", 501},
      {"gzip, chunked", 501},
      {"chunked, gzip", 501},
      {"chunked, chunked", 400},
      {"chunked\r\nTransfer-Encoding: chunked", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    RawSocket socket(fixture.port());
    ASSERT_TRUE(socket.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                            std::string(c.codings) + "\r\n\r\n" + smuggled));
    const auto answer = socket.read_response();
    EXPECT_EQ(answer.status, c.status) << c.codings << "\n" << answer.head;
    EXPECT_TRUE(socket.closed_within(5s)) << c.codings;
    EXPECT_EQ(socket.read_response(100ms).status, 0) << c.codings;
  }
  RawSocket socket(fixture.port());
  ASSERT_TRUE(socket.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  EXPECT_EQ(socket.read_response().body, "POST ok");
}

// The server's arrangements: connections on the runtime's workers, or on
// event loops of its own.
constexpr std::size_t kLoopCounts[] = {0, 2};

TEST(HttpServer, ConnectionsAndRequestsInTheHandlingAreBounded) {
  for (const std::size_t loops : kLoopCounts) {
    SCOPED_TRACE(loops);
    Gate gate;
    ServerOptions options;
    options.max_connections = 3;
    options.max_in_handling = 2;
    options.event_loops = loops;
    Fixture fixture(options, echo_route(&gate));
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawSocket>(fixture.port()));
      ASSERT_TRUE(held.back()->send(post("/a", std::to_string(i))));
    }
    ASSERT_TRUE(gate.wait_for_waiting(2));
    std::this_thread::sleep_for(200ms);
    // The third request waits for a slot; it has not reached the handler.
    EXPECT_EQ(gate.waiting, 2);
    RawSocket extra(fixture.port());
    extra.send(post("/a", "late"));
    EXPECT_EQ(extra.read_response().status, 503);
    gate.release();
    for (auto& socket : held) EXPECT_EQ(socket->read_response().status, 200);
  }
}

// Connections do not take turns on one strand or one loop: while one
// connection's head check is held, another connection is accepted and
// answered on another worker, or on another loop of the server's.
TEST(HttpServer, AConnectionHeldInItsCheckHoldsUpNoOtherConnection) {
  for (const std::size_t loops : kLoopCounts) {
    SCOPED_TRACE(loops);
    Gate gate;
    Route route = echo_route();
    route.check = [&gate](const RequestHead& head) -> std::optional<Response> {
      if (head.target == "/hold") gate.pass();
      return std::nullopt;
    };
    ServerOptions options;
    options.event_loops = loops;
    Fixture fixture(options, route);
    RawSocket held(fixture.port());
    ASSERT_TRUE(held.send(post("/hold", "first")));
    ASSERT_TRUE(gate.wait_for_waiting(1));
    RawSocket other(fixture.port());
    ASSERT_TRUE(other.send(post("/a", "second")));
    EXPECT_EQ(other.read_response(5s).body, "POST second");
    gate.release();
    EXPECT_EQ(held.read_response().body, "POST first");
  }
}

TEST(HttpServer, StopFinishesTheRequestBeingServedClosesIdleOnesAndEndsTheTask) {
  for (const std::size_t loops : kLoopCounts) {
    SCOPED_TRACE(loops);
    Gate gate;
    std::atomic<bool> stopped{false};
    ServerOptions options;
    options.on_stopped = [&] { stopped = true; };
    options.event_loops = loops;
    Fixture fixture(options, echo_route(&gate));
    RawSocket idle(fixture.port());
    RawSocket busy(fixture.port());
    ASSERT_TRUE(busy.send(post("/a", "held")));
    ASSERT_TRUE(gate.wait_for_waiting(1));
    fixture.server->stop();
    // A request sent after the stop is not served. The listener closes on
    // the accept loop's turn, so a connection made at once is most often
    // still taken; it ends with no answer while the held request is held.
    RawSocket late(fixture.port());
    const bool late_taken = late.connected() && late.send(post("/a", "late"));
    EXPECT_TRUE(idle.closed_within(5s));
    if (late_taken) {
      EXPECT_TRUE(late.closed_within(5s));
      EXPECT_EQ(late.read_response(100ms).status, 0);
    }
    EXPECT_TRUE(fixture.server->is_running());
    gate.release();
    const auto answer = busy.read_response();
    EXPECT_EQ(answer.body, "POST held");
    EXPECT_TRUE(busy.closed_within(5s));
    EXPECT_TRUE(fixture.server->wait_stopped(5s));
    EXPECT_FALSE(fixture.server->is_running());
    EXPECT_TRUE(stopped);
    // Once stopped, nothing listens on the port.
    EXPECT_FALSE(RawSocket(fixture.port()).connected());
  }
}

// A connection beyond the limit is still being refused (its 503 written,
// what it sends drained) when the server stops and its last counted
// connection ends: the refusal still ends, and the server, its route with
// it, is let go.
TEST(HttpServer, ARefusalUnderwayAtStopEndsAndTheServerIsLetGo) {
  for (const std::size_t loops : kLoopCounts) {
    SCOPED_TRACE(loops);
    Gate gate;
    auto held_by_route = std::make_shared<int>(0);
    std::weak_ptr<int> route_alive = held_by_route;
    Route route = echo_route(&gate);
    route.on_done = [held_by_route](const RequestHead&) {};
    held_by_route.reset();
    ServerOptions options;
    options.max_connections = 1;
    options.drain_limit = 1s;
    options.event_loops = loops;
    Fixture fixture(options, route);
    route = Route{};
    RawSocket busy(fixture.port());
    ASSERT_TRUE(busy.send(post("/a", "held")));
    ASSERT_TRUE(gate.wait_for_waiting(1));
    // Refused, and kept open: the server drains it for its limit.
    RawSocket refused(fixture.port());
    EXPECT_EQ(refused.read_response().status, 503);
    fixture.server->stop();
    gate.release();
    EXPECT_EQ(busy.read_response().body, "POST held");
    EXPECT_TRUE(fixture.server->wait_stopped(5s));
    fixture.server.reset();
    for (int i = 0; i < 250 && !route_alive.expired(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(route_alive.expired());
  }
}

// Names of this process's threads that start with `prefix`.
std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HttpServer, ItsOwnLoopsTakeTheConnectionsInTurnAndTheirThreadsEndWithTheServer) {
  std::mutex mutex;
  std::vector<std::string> checked_on;
  Route route = echo_route();
  route.check = [&](const RequestHead&) -> std::optional<Response> {
    std::lock_guard lock(mutex);
    checked_on.push_back(runtime::current_thread_name());
    return std::nullopt;
  };
  ServerOptions options;
  options.event_loops = 3;
  options.event_loop_name = "test-loop";
  Fixture fixture(options, route);
  EXPECT_EQ(threads_named("test-loop"),
            (std::vector<std::string>{"test-loop-0", "test-loop-1", "test-loop-2"}));
  for (int i = 0; i < 4; ++i) {
    RawSocket socket(fixture.port());
    ASSERT_TRUE(socket.send(post("/a", "x")));
    EXPECT_EQ(socket.read_response().body, "POST x");
  }
  // Each loop in turn, the fourth connection back on the first one's.
  ASSERT_EQ(checked_on.size(), 4u);
  EXPECT_EQ(checked_on[3], checked_on[0]);
  checked_on.pop_back();
  std::sort(checked_on.begin(), checked_on.end());
  EXPECT_EQ(checked_on, threads_named("test-loop"));
  fixture.server->stop();
  ASSERT_TRUE(fixture.server->wait_stopped(5s));
  EXPECT_EQ(threads_named("test-loop"), std::vector<std::string>{});
}

// A request still in the handler when the runtime's shutdown gives up on
// the server's task: its connection, on the server's own loop, is answered
// and closed, and the loops end with the server.
TEST(HttpServer, AConnectionOnItsOwnLoopOutlivesTheRuntimesShutdownAndStillEnds) {
  Gate gate;
  ServerOptions options;
  options.event_loops = 2;
  options.event_loop_name = "late-loop";
  Fixture fixture(options, echo_route(&gate));
  RawSocket busy(fixture.port());
  ASSERT_TRUE(busy.send(post("/a", "held")));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  const auto report = fixture.runtime.shutdown(200ms);
  EXPECT_FALSE(report.threads_stopped);
  gate.release();
  EXPECT_EQ(busy.read_response().body, "POST held");
  EXPECT_TRUE(busy.closed_within(5s));
  fixture.server.reset();
  // The last connection's loop may be the one to let the server go.
  for (int i = 0; i < 250 && !threads_named("late-loop").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(threads_named("late-loop"), std::vector<std::string>{});
}

TEST(HttpServer, ListenRetriesAHeldPortOnlyWhenAskedAndOnlyWithinItsLimit) {
  auto first = listen_loopback(0, {});
  ASSERT_TRUE(first.has_value());
  const auto port = first->port();
  // SO_REUSEADDR does not let two listeners share a port.
  auto refused = listen_loopback(port, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Address already in use");
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    *first = Listener();
  });
  auto retried = listen_loopback(port, {.retry_for = 5s});
  release.join();
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->port(), port);
}

TEST(HttpServer, HeadsThatAreTooLargeOrSlowEndTheConnection) {
  ServerOptions options;
  options.head_limit = 1024;
  options.head_timeout = 300ms;
  Fixture fixture(options, echo_route());
  {
    RawSocket socket(fixture.port());
    socket.send("GET / HTTP/1.1\r\nX: " + std::string(2048, 'a') + "\r\n\r\n");
    EXPECT_EQ(socket.read_response().status, 431);
  }
  {
    RawSocket socket(fixture.port());
    socket.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(socket.closed_within(5s));
  }
}

}  // namespace
}  // namespace tamsu::http::server

namespace tamsu::http::server {
namespace {

// Out of descriptors, accept() fails at once every time it is tried: the
// loop must wait between tries rather than spin, and serve again once
// descriptors are free.
TEST(HttpServer, AFailingAcceptWaitsInsteadOfSpinningAndServesAgainAfter) {
  std::mutex mutex;
  int failures = 0;
  ServerOptions options;
  options.on_event = [&](ConnectionEvent event, std::string_view) {
    std::lock_guard lock(mutex);
    if (event == ConnectionEvent::AcceptFailed) ++failures;
  };
  Fixture fixture(std::move(options), echo_route());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below the limit taken, so the server's accept has none.
  std::vector<int> fillers;
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(client) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixture.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto held_from = std::chrono::steady_clock::now();
  rusage start{};
  ::getrusage(RUSAGE_SELF, &start);
  std::this_thread::sleep_for(1s);
  rusage end{};
  ::getrusage(RUSAGE_SELF, &end);
  for (int fd : fillers) ::close(fd);
  // The descriptors were out for the second slept and whatever a loaded
  // machine added: a try every 100 ms of that, and a few more at its ends.
  const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - held_from)
                           .count();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  auto micros = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
  };
  // Under 5 % of a core while it waits.
  EXPECT_LT(micros(end) - micros(start), 50'000);
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, held_ms / 100 + 3) << "over " << held_ms << " ms";
  }
  const std::string request = post("/a", "again", "Host: x\r\nConnection: close\r\n");
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(client, buffer, sizeof(buffer))) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  EXPECT_NE(answer.find("POST again"), std::string::npos) << answer;
}

}  // namespace
}  // namespace tamsu::http::server
