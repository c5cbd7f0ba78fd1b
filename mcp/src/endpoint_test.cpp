/*
 * Starts the real server on a loopback port through restart_mcp_server, talks to it over raw
 * sockets and checks statuses, bodies and tool calls. The fixture hands the server its settings,
 * token, runtime and tool host through callbacks and pointers into itself, so a test changes a
 * field and restarts to see the effect. The tool host parks calls on a condition variable, which
 * keeps handling slots occupied while a test acts on the server. A test waits until its calls are
 * inside the tool before it goes on, since a request that was sent is not yet one that runs.
 */
#include "tamsu/mcp/endpoint.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/http/testing/raw_socket.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/mcp/lifecycle.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::mcp {
namespace {

using namespace std::chrono_literals;
using http::testing::RawSocket;

// `hold` waits until released; `throw` throws.
struct HeldHost : McpToolHost {
  // Guards open, waiting and calls, which the handling threads and the test's own thread both use.
  std::mutex mutex;
  // Serves both directions: a call signals that waiting rose, release signals that open is set.
  // Hence notify_all, as a single wake-up could go to a waiter whose condition is still false.
  std::condition_variable changed;
  // Stays true once released, so a `hold` that arrives later returns without waiting.
  bool open = false;
  // Calls parked in `hold` right now; it falls again as they leave, while calls only grows. A
  // `throw` counts in neither.
  int waiting = 0;
  int calls = 0;

  std::vector<ToolDef> list_tools() override {
    return {{"hold", "", json::JsonValue::Object{}}, {"throw", "", json::JsonValue::Object{}}};
  }
  // The time limit on the wait lets a test that never releases come to an end. The call answers
  // "held" in that case too, since the outcome of the wait is not looked at.
  ToolOutcome call_tool(std::string_view name, const json::JsonValue&) override {
    if (name == "throw") throw std::runtime_error("tool broke");
    std::unique_lock lock(mutex);
    ++calls;
    ++waiting;
    // Wakes wait_for_waiting. Other parked calls wake as well, find open still false and sleep
    // again.
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return open; });
    --waiting;
    return ToolOutcome::success("held");
  }
  // At least `count`, not exactly, so a further call that slips in before the test thread wakes
  // does not make it miss the moment. False means ten seconds passed.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  int now_waiting() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  int calls_made() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Tool calls block a thread of the blocking pool. Sixteen threads cover the eight handling slots
// of one server twice, so a replaced server and its successor can hold calls side by side.
runtime::Runtime make_runtime() {
  runtime::RuntimeOptions options;
  options.max_blocking_threads = 16;
  auto made = runtime::Runtime::create(options);
  if (!made) throw std::runtime_error("runtime");
  return std::move(*made);
}

// Port 0 lets the system pick an unused port; the probe is dropped on return so that the server
// can bind the number. A failed probe gives 0, which restart_mcp_server refuses as out of range.
std::uint16_t free_port() {
  auto probe = http::server::listen_loopback(0, {});
  return probe ? probe->port() : 0;
}

// Members are destroyed in reverse order, so the handle with its servers goes before the host and
// the runtime they use. The callbacks capture `this`: an Endpoint must stay where it was built.
struct Endpoint {
  runtime::Runtime runtime = make_runtime();
  HeldHost host;
  McpHandle handle;
  // Read again at each restart, so a changed field has no effect until restart_mcp_server is
  // called.
  McpSettings settings{true, free_port()};
  // No value stands for a locked vault: a restart then succeeds without starting a server.
  std::optional<std::string> token = std::string("tok");
  McpServices services;

  Endpoint() {
    services.settings = [this] { return settings; };
    services.current_token = [this]() -> std::expected<std::optional<std::string>, McpError> {
      return token;
    };
    services.runtime = &runtime;
    services.host = &host;
  }
  // The order matters: parked calls are released first, or stop would spend its whole limit on
  // them, and the runtime is shut down last because the servers run on it.
  ~Endpoint() {
    host.release();
    handle.stop(5s);
    (void)runtime.shutdown(5s);
  }
  std::uint16_t port() const { return settings.port; }
  // Leaves the header section open: `extra` must bring the blank line that ends it. With "\r\n" as
  // `extra` the request has the Host header and nothing more.
  std::string head(std::string_view extra, std::string_view method = "POST",
                   std::string_view target = "/mcp") const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" + std::string(extra);
  }
  // An empty `auth` leaves the Authorization header out. The length is counted from `body`, so a
  // test that wants a body cut short has to cut the finished text.
  std::string post(std::string_view body, std::string_view auth = "Authorization: Bearer tok\r\n",
                   std::string_view extra = "") const {
    return head(std::string(auth) + std::string(extra) +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
           std::string(body);
  }
  // Opens a connection of its own for each request, so no answer depends on what an earlier
  // request left on the wire.
  http::testing::RawResponse ask(const std::string& bytes) const {
    RawSocket socket(port());
    socket.send(bytes);
    return socket.read_response();
  }
};

// Runs no tool, so it is answered without touching the host's counters.
constexpr std::string_view kPing = R"({"id":1,"method":"ping"})";
// The name is put into the JSON unescaped; it must hold no quote or backslash.
std::string call(std::string_view tool) {
  return R"({"id":1,"method":"tools/call","params":{"name":")" + std::string(tool) + R"("}})";
}

// The route checks path, method, Host, Origin and token in that order. Each refused request is
// right up to the step it is meant to fail at, so its status tells which check spoke.
TEST(McpEndpoint, RequestsAndTheirAnswersOnTheRealServer) {
  Endpoint endpoint;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  const auto p = std::to_string(endpoint.port());

  auto ok = endpoint.ask(endpoint.post(kPing));
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(ok.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // No header, a lower-case scheme, two spaces, and two headers with the right token in the
  // second: only the first Authorization header is looked at.
  for (std::string auth :
       {std::string(""), std::string("Authorization: bearer tok\r\n"),
        std::string("Authorization: Bearer  tok\r\n"),
        std::string("Authorization: Bearer x\r\nAuthorization: Bearer tok\r\n")}) {
    auto refused = endpoint.ask(endpoint.post(kPing, auth));
    EXPECT_EQ(refused.status, 401) << auth;
    EXPECT_EQ(refused.body, "missing or wrong bearer token");
  }
  // A control byte in a header value is refused by the HTTP parser itself,
  // before any check of the token (the check refuses it too).
  EXPECT_EQ(endpoint.ask(endpoint.post(kPing, "Authorization: Bearer t\x01ok\r\n")).status, 400);

  EXPECT_EQ(endpoint.ask(endpoint.head("Authorization: Bearer tok\r\n\r\n", "GET")).status, 405);
  // No token is sent, and still the answer is 405 and not 401: the method is checked first.
  EXPECT_EQ(endpoint.ask(endpoint.head("\r\n", "DELETE")).status, 405);
  EXPECT_EQ(endpoint
                .ask(endpoint.post(kPing, "Authorization: Bearer tok\r\n").substr(0, 0) +
                     endpoint.head("Content-Length: 0\r\n\r\n", "POST", "/x"))
                .status,
            404);

  // Built without head(), which would write a correct Host header into each request.
  const std::string body = std::string("Content-Length: ") + std::to_string(kPing.size()) +
                           "\r\nAuthorization: Bearer tok\r\n\r\n" + std::string(kPing);
  // A foreign name with the right port, the right address with a wrong port, and no Host header at
  // all, which is what the empty string stands for. The token is right in all three.
  for (std::string host : {"evil.example:" + p, std::string("127.0.0.1:1"), std::string("")}) {
    const std::string request =
        "POST /mcp HTTP/1.1\r\n" + (host.empty() ? std::string() : "Host: " + host + "\r\n") + body;
    EXPECT_EQ(endpoint.ask(request).status, 403) << host;
  }
  // Host names are compared without regard to case.
  EXPECT_EQ(endpoint.ask("POST /mcp HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n" + body).status, 200);
  // A request without an Origin passes, but one that names an origin must name this endpoint's
  // own. The right token does not make up for it.
  for (std::string origin : {"http://evil.example:" + p, std::string("null")}) {
    EXPECT_EQ(
        endpoint
            .ask(endpoint.post(kPing, "Authorization: Bearer tok\r\nOrigin: " + origin + "\r\n"))
            .status,
        403)
        << origin;
  }
  EXPECT_EQ(endpoint
                .ask(endpoint.post(
                    kPing, "Authorization: Bearer tok\r\nOrigin: http://localhost:" + p + "\r\n"))
                .status,
            200);

  // A message without an id has no reply, which the route turns into 202 with an empty body.
  auto notified =
      endpoint.ask(endpoint.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(notified.status, 202);
  EXPECT_TRUE(notified.body.empty());

  // An unreadable message is an error of the JSON-RPC layer, so HTTP still says 200 and the code
  // stands in the body.
  auto parse = endpoint.ask(endpoint.post(""));
  EXPECT_EQ(parse.status, 200);
  EXPECT_NE(parse.body.find("-32700"), std::string::npos);
}

TEST(McpEndpoint, LargeBodiesAreRefusedFromTheHeadUnlessTheTokenIsRight) {
  Endpoint endpoint;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  // Only its length is used: 3 << 20 is 3145728 bytes, announced but never sent. An answer can
  // therefore come from the head alone.
  const std::string big(3 << 20, ' ');
  // Without and with a client that asks for leave to send; the second must get the refusal in
  // place of the go-ahead.
  for (bool expect : {false, true}) {
    RawSocket socket(endpoint.port());
    socket.send(endpoint.head((expect ? std::string("Expect: 100-continue\r\n") : std::string()) +
                              "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
    auto answer = socket.read_response();
    // No 100 came first: the refusal is the first thing read.
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "missing or wrong bearer token");
  }
  {
    // With the right token the check lets the head through, and the announced length alone brings
    // the 413.
    RawSocket socket(endpoint.port());
    socket.send(endpoint.head(
        "Authorization: Bearer tok\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
    auto answer = socket.read_response();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    // A chunked body announces no length, so the limit can only be found while the chunks are
    // being read.
    RawSocket socket(endpoint.port());
    std::string chunked =
        endpoint.head("Authorization: Bearer tok\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(1 << 20, ' ');
    socket.send(chunked);
    // Hexadecimal 100000 is 1048576, the length of one piece, so three chunks make 3145728 bytes.
    // No closing chunk follows: the refusal must come before the body ends. A send may fail once
    // the server has refused, and the answer is then read as it stands.
    for (int i = 0; i < 3; ++i) {
      if (!socket.send("100000\r\n" + piece + "\r\n")) break;
    }
    EXPECT_EQ(socket.read_response().status, 413);
  }
}

// The numbers come from mcp_server_options: eight requests in handling, thirty-two connections.
TEST(McpEndpoint, HandlingIsBoundedAThrowingToolGets500AndTheNextRequestIsAnswered) {
  log::Capture capture;
  Endpoint endpoint;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());

  auto thrown = endpoint.ask(endpoint.post(call("throw")));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(thrown.body.empty());
  // The exception's text goes to the log only; the client gets an empty 500.
  EXPECT_EQ(capture.count("mcp: handler panic: tool broke"), 1);
  EXPECT_EQ(endpoint.ask(endpoint.post(kPing)).status, 200);

  std::vector<std::unique_ptr<RawSocket>> held;
  // Nine calls for eight slots, so one has to wait outside the tool.
  for (int i = 0; i < 9; ++i) {
    held.push_back(std::make_unique<RawSocket>(endpoint.port()));
    ASSERT_TRUE(held.back()->send(endpoint.post(call("hold"))));
  }
  ASSERT_TRUE(endpoint.host.wait_for_waiting(8));
  // Gives the ninth call time to reach the tool if the bound did not hold; there is no event to
  // wait for when nothing should happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(endpoint.host.now_waiting(), 8);
  // Nine busy connections and twenty-three idle ones make thirty-two. The pause lets the server
  // take them all in before the next one arrives.
  for (int i = 9; i < 32; ++i) held.push_back(std::make_unique<RawSocket>(endpoint.port()));
  std::this_thread::sleep_for(200ms);
  // The thirty-third connection is turned away with 503, even for a ping that needs no tool.
  RawSocket extra(endpoint.port());
  extra.send(endpoint.post(kPing));
  EXPECT_EQ(extra.read_response().status, 503);
  endpoint.host.release();
  // The ninth call gets its slot now and passes through the opened host. The idle sockets sent
  // nothing and are not read.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->read_response().status, 200);
}

// The route's handler looks at its serving flag before it passes the message on. A call that gets
// its slot only after the stop is therefore answered 503 and never reaches the tool.
TEST(McpLifecycle, ARequestNotYetAtItsToolWhenTheServerIsTurnedOffRunsNoTool) {
  Endpoint endpoint;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  // Every handling slot held by a call, one call more waiting for a slot,
  // and one whose body is still on its way when the server is turned off.
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 9; ++i) {
    held.push_back(std::make_unique<RawSocket>(endpoint.port()));
    ASSERT_TRUE(held.back()->send(endpoint.post(call("hold"))));
  }
  ASSERT_TRUE(endpoint.host.wait_for_waiting(8));
  const std::string slow = endpoint.post(call("hold"));
  RawSocket trickling(endpoint.port());
  // Four bytes short of the announced length, so the server has to go on waiting for the body.
  ASSERT_TRUE(trickling.send(slow.substr(0, slow.size() - 4)));
  std::this_thread::sleep_for(300ms);

  endpoint.settings.enabled = false;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  // The result is not checked, since the server may have closed this connection by now.
  trickling.send(slow.substr(slow.size() - 4));
  endpoint.host.release();
  std::vector<int> statuses;
  for (auto& socket : held) statuses.push_back(socket->read_response().status);
  // Which of the nine calls was left without a slot is not known, so the statuses are compared
  // sorted.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 200, 200, 200, 503}));
  // Timing decides between the two endings; what must not come is a 200.
  const auto late = trickling.read_response();
  EXPECT_TRUE(late.status == 503 || late.status == 0) << late.status;
  // Neither the waiting call nor the trickling one got into the tool.
  EXPECT_EQ(endpoint.host.calls_made(), 8);
}

// The program's exit gives the endpoint a few seconds: a server still
// answering a long call then, the running one or one it replaced, is left
// to finish it, not waited for again past the limit.
TEST(McpLifecycle, StopKeepsToItsLimitWhileRequestsAreStillBeingAnswered) {
  Endpoint endpoint;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  RawSocket on_replaced(endpoint.port());
  ASSERT_TRUE(on_replaced.send(endpoint.post(call("hold"))));
  // The call must be inside the tool before the restart, or it would be answered 503 and hold
  // nothing.
  ASSERT_TRUE(endpoint.host.wait_for_waiting(1));
  // A changed token makes the restart replace the server on the same port. The old one is still
  // busy after its short wait and is kept in the handle's list of retired servers.
  endpoint.token = "new";
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  RawSocket on_running(endpoint.port());
  ASSERT_TRUE(on_running.send(endpoint.post(call("hold"), "Authorization: Bearer new\r\n")));
  // Two, because both servers share this host and the first call is still parked.
  ASSERT_TRUE(endpoint.host.wait_for_waiting(2));

  const auto began = std::chrono::steady_clock::now();
  // One deadline covers both servers: what the first uses up is taken off the wait for the second.
  EXPECT_FALSE(endpoint.handle.stop(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  // The record is cleared before the wait, so the handle reports no server although both calls go
  // on.
  EXPECT_FALSE(endpoint.handle.running());
  EXPECT_FALSE(RawSocket(endpoint.port()).connected());

  // Both calls are still answered, and a later stop finds their servers
  // ended.
  endpoint.host.release();
  EXPECT_EQ(on_replaced.read_response().status, 200);
  EXPECT_EQ(on_running.read_response().status, 200);
  // The first stop put both servers back on the retired list, which is where this one finds them.
  EXPECT_TRUE(endpoint.handle.stop(5s));
}

// A restart holds the handle's mutex from reading the settings until the server is up. The second
// one can therefore read only after the first has finished.
TEST(McpLifecycle, OfTwoRestartsAtOnceTheSettingsReadLastHold) {
  Endpoint endpoint;
  // The first restart reads the server on, then waits; the user turns it
  // off and a second restart runs meanwhile.
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool go = false;
  // The copy is taken before the wait, so the first restart goes on with "enabled" whatever is
  // changed meanwhile. The wait gives up the mutex, which lets the test change the settings.
  endpoint.services.settings = [&] {
    std::unique_lock lock(mutex);
    const McpSettings now = endpoint.settings;
    if (++reads == 1) {
      changed.notify_all();
      changed.wait_for(lock, 1s, [&] { return go; });
    }
    return now;
  };
  std::thread first([&] { (void)restart_mcp_server(endpoint.handle, endpoint.services); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reads == 1; }));
    endpoint.settings.enabled = false;
  }
  std::thread second([&] { (void)restart_mcp_server(endpoint.handle, endpoint.services); });
  // Time for the second restart to overtake if nothing held it back. It would find no server to
  // stop, and the first would then start one that stays.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  first.join();
  second.join();
  EXPECT_FALSE(endpoint.handle.running());
  EXPECT_FALSE(RawSocket(endpoint.port()).connected());
}

// One endpoint is taken through a chain of states; each step starts from what the one before left,
// so their order matters.
TEST(McpLifecycle, RestartsFollowTheSettingsTheTokenAndTheVault) {
  log::Capture capture;
  Endpoint endpoint;
  endpoint.token = std::nullopt;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  EXPECT_EQ(capture.count("mcp: enabled but vault locked; starts when it opens"), 1);
  EXPECT_FALSE(endpoint.handle.running());

  endpoint.token = "tok";
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  EXPECT_TRUE(endpoint.handle.running());
  const auto lines = capture.records().size();
  // Unchanged: nothing happens, nothing is logged.
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  EXPECT_EQ(capture.records().size(), lines);

  // A held request is answered by the old server while a new token takes
  // over the same port within the retry.
  RawSocket held(endpoint.port());
  held.send(endpoint.post(call("hold")));
  // Only a call already in the tool is sure of its 200 from the old server.
  ASSERT_TRUE(endpoint.host.wait_for_waiting(1));
  endpoint.token = "new";
  // The old server finishes its request on its own: the restart (a new
  // token, the vault's closing step) is not held up by it.
  const auto restart_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  // Retiring a busy server costs a fifth of a second at most, and binding the same port is retried
  // until the old listener is gone.
  EXPECT_LT(std::chrono::steady_clock::now() - restart_began, 1s);
  EXPECT_EQ(endpoint.ask(endpoint.post(kPing)).status, 401);
  EXPECT_EQ(endpoint.ask(endpoint.post(kPing, "Authorization: Bearer new\r\n")).status, 200);
  endpoint.host.release();
  EXPECT_EQ(held.read_response().status, 200);

  // A port another socket holds: the bind's error, no server.
  auto other = http::server::listen_loopback(0, {});
  ASSERT_TRUE(other.has_value());
  endpoint.settings.port = other->port();
  auto refused = restart_mcp_server(endpoint.handle, endpoint.services);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, McpError::Kind::Io);
  EXPECT_EQ(refused.error().message,
            "mcp: bind 127.0.0.1:" + std::to_string(other->port()) + ": Address already in use");
  // The server that ran before is gone too: a restart retires it before it tries the new port.
  EXPECT_FALSE(endpoint.handle.running());
  EXPECT_FALSE(mcp_port_available(endpoint.handle, other->port()));

  // Both are refused by number, without an attempt to bind.
  for (std::uint16_t low : {std::uint16_t{0}, std::uint16_t{80}}) {
    EXPECT_FALSE(mcp_port_available(endpoint.handle, low));
    endpoint.settings.port = low;
    auto out_of_range = restart_mcp_server(endpoint.handle, endpoint.services);
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().message,
              "mcp: port " + std::to_string(low) + " is outside 1024–65535");
  }

  // Switched off: stopped.
  endpoint.settings = {true, free_port()};
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  // A bind would fail here, but the port is held by the handle's own server and so counts as
  // available.
  EXPECT_TRUE(mcp_port_available(endpoint.handle, endpoint.port()));
  endpoint.settings.enabled = false;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  EXPECT_FALSE(endpoint.handle.running());
  EXPECT_FALSE(RawSocket(endpoint.port()).connected());

  // A failed token save leaves the running server as it was.
  endpoint.settings.enabled = true;
  ASSERT_TRUE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  endpoint.services.current_token = []() -> std::expected<std::optional<std::string>, McpError> {
    return std::unexpected(McpError{McpError::Kind::Token, "keys not saved"});
  };
  // The token is read before the running record is touched, so an error there changes nothing.
  EXPECT_FALSE(restart_mcp_server(endpoint.handle, endpoint.services).has_value());
  EXPECT_TRUE(endpoint.handle.running());
}

}  // namespace
}  // namespace tamsu::mcp
