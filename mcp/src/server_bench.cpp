// The assistant endpoint under load, through the real server layer on
// 127.0.0.1 (docs/benchmarks-mcp.md): `ping`, `tools/list` and a
// `tools/call` of `list_tags` on one kept-alive connection, against this
// endpoint and against the official SDK's own server (node, its Streamable
// HTTP transport with JSON replies, the same catalogue); eight clients
// against one; and unauthenticated 3 MiB bodies refused from their heads.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/http/server.hpp"
#include "tamsu/mcp/catalogue.hpp"
#include "tamsu/mcp/endpoint.hpp"
#include "tamsu/mcp/token.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace {

using namespace tamsu;
using Clock = std::chrono::steady_clock;

constexpr const char* kTagsText =
    "[\n  {\n    \"color_hex\": \"#81B29A\",\n    \"id\": \"tag-1\",\n    \"name\": \"Team\",\n"
    "    \"use_count\": 3\n  }\n]";

// The catalogue, and the same fixed `list_tags` text the SDK's server gives.
struct BenchHost : mcp::McpToolHost {
  std::vector<mcp::ToolDef> list_tools() override { return mcp::tool_catalogue(false); }
  mcp::ToolOutcome call_tool(std::string_view, const json::JsonValue&) override {
    return mcp::ToolOutcome::success(kTagsText);
  }
};

// A kept-alive client connection that sends one request and reads its
// whole answer (a stated length) at a time.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // The status of the next answer; its body is read and dropped.
  int read_answer() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, end);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      const std::size_t colon = head.find(':', at);
      std::string name = head.substr(at + 2, colon - at - 2);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "content-length") length = std::stoul(head.substr(colon + 1));
    }
    while (buffer_.size() < end + 4 + length) fill();
    buffer_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

  // Whether an answer's head came within `limit`.
  bool head_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      fill();
    }
    return true;
  }

 private:
  void fill() {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("recv");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string request(std::uint16_t port, const std::string& token, std::string_view body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port, token, body.size(), body);
}

// This endpoint on the real server layer, on a runtime with the program's
// default of two workers.
struct Endpoint {
  std::unique_ptr<runtime::Runtime> runtime;
  BenchHost host;
  std::string token = mcp::generate_mcp_token();
  std::unique_ptr<http::server::Server> server;
  std::uint16_t port = 0;

  // `on_workers`: the connections on the runtime's workers instead of the
  // endpoint's own loops, as the server layer serves them by default.
  explicit Endpoint(bool on_workers = false) {
    auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
    if (!made) throw std::runtime_error("runtime");
    runtime = std::make_unique<runtime::Runtime>(std::move(*made));
    auto listener = http::server::listen_loopback(0, {});
    if (!listener) throw std::runtime_error(listener.error());
    port = listener->port();
    auto options = mcp::mcp_server_options();
    if (on_workers) options.event_loops = 0;
    auto started = http::server::Server::start(*runtime, std::move(*listener), std::move(options),
                                               mcp::mcp_route(port, token, host));
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
  }
  ~Endpoint() {
    server.reset();
    (void)runtime->shutdown(std::chrono::seconds(5));
  }
};

// The runtime as the program makes it (its default worker count).
Endpoint& endpoint() {
  static Endpoint the_endpoint;
  return the_endpoint;
}

// The same with its connections on the runtime's two workers.
Endpoint& endpoint_on_workers() {
  static Endpoint the_endpoint(true);
  return the_endpoint;
}

// The SDK's server as a node child, on a port of its own.
struct SdkServer {
  common::ChildProcess child;
  std::uint16_t port = 0;

  SdkServer() {
    {
      auto probe = http::server::listen_loopback(0, {});
      if (!probe) throw std::runtime_error(probe.error());
      port = probe->port();
    }
    auto spawned = common::spawn_child(
        common::ChildCommand{.program = "node",
                             .args = {TAMSU_MCP_SDK_SERVER, std::to_string(port),
                                      std::string(TAMSU_MCP_TESTDATA) + "/tools_list.json"},
                             .stdout_mode = common::ChildStream::Null,
                             .stderr_mode = common::ChildStream::Null});
    if (!spawned) throw std::runtime_error("node");
    child = std::move(*spawned);
    for (int i = 0; i < 200; ++i) {
      try {
        Connection probe(port);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("the SDK's server did not listen");
  }
};

SdkServer& sdk_server() {
  static SdkServer the_server;
  return the_server;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_tags","arguments":{}}})";

// One message after another on one connection; the median and the 99th
// percentile of the round trips.
void round_trips(benchmark::State& state, std::uint16_t port, const std::string& token,
                 const std::string& body) {
  Connection connection(port);
  const std::string bytes = request(port, token, body);
  std::vector<double> micros;
  micros.reserve(5000);
  for (auto _ : state) {
    const auto start = Clock::now();
    connection.send(bytes);
    if (connection.read_answer() != 200) {
      state.SkipWithError("not answered 200");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_EndpointPing(benchmark::State& s) {
  round_trips(s, endpoint().port, endpoint().token, kPing);
}
void BM_EndpointToolsList(benchmark::State& s) {
  round_trips(s, endpoint().port, endpoint().token, kList);
}
void BM_EndpointCallListTags(benchmark::State& s) {
  round_trips(s, endpoint().port, endpoint().token, kCall);
}
void BM_SdkPing(benchmark::State& s) { round_trips(s, sdk_server().port, "unused", kPing); }
void BM_SdkToolsList(benchmark::State& s) { round_trips(s, sdk_server().port, "unused", kList); }
void BM_SdkCallListTags(benchmark::State& s) { round_trips(s, sdk_server().port, "unused", kCall); }

BENCHMARK(BM_EndpointPing)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkPing)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndpointToolsList)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkToolsList)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndpointCallListTags)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkCallListTags)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each client thread its own kept-alive connection: calls per second.
void clients(benchmark::State& state, Endpoint& server) {
  Connection connection(server.port);
  const std::string bytes = request(server.port, server.token, kCall);
  for (auto _ : state) {
    connection.send(bytes);
    benchmark::DoNotOptimize(connection.read_answer());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_EndpointClients(benchmark::State& s) { clients(s, endpoint()); }
void BM_EndpointClientsOnWorkers(benchmark::State& s) { clients(s, endpoint_on_workers()); }
BENCHMARK(BM_EndpointClients)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EndpointClientsOnWorkers)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::string unauthenticated_head(std::uint16_t port) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      port, 3 * 1024 * 1024);
}

// One connection refused from its head, then some of its body sent, as a
// client that does not wait for the answer sends it (the server drains it
// without keeping it); false when no answer came within 5 s.
bool refused_once(std::uint16_t port, const std::string& head) {
  static const std::string slab(64 * 1024, ' ');
  Connection connection(port);
  connection.send(head);
  if (!connection.head_within(std::chrono::seconds(5))) return false;
  try {
    for (int k = 0; k < 8; ++k) connection.send(slab);
  } catch (const std::exception&) {
  }
  return true;
}

// A hundred 3 MiB bodies without a token: each refused from its head, its
// body never buffered. The median and slowest refusal, and the growth of
// this process.
void BM_EndpointRefusesUnauthenticatedBodies(benchmark::State& state) {
  const std::uint16_t port = endpoint().port;
  const std::string head = unauthenticated_head(port);
  const long before = resident_kib();
  std::vector<double> refusal_ms;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const auto start = Clock::now();
      if (!refused_once(port, head)) {
        state.SkipWithError("no refusal within 5 s");
        return;
      }
      refusal_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(refusal_ms.begin(), refusal_ms.end());
  state.counters["median_refusal_ms"] = refusal_ms[refusal_ms.size() / 2];
  state.counters["slowest_refusal_ms"] = refusal_ms.back();
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
}
BENCHMARK(BM_EndpointRefusesUnauthenticatedBodies)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Whether memory grows with the number of connections: ten rounds of a
// thousand, each refused from its head (argument 0) or answered a `ping`
// (argument 1); the heap in use (every arena, mallinfo2) and the resident
// size after the first round and after the last, once the server holds no
// connection. What the first round leaves (each loop thread's arena, the
// allocators' caches) is a high-water mark, not a leak.
void BM_EndpointHeapOverTenThousandConnections(benchmark::State& state) {
  auto& server = endpoint();
  const bool accepted = state.range(0) == 1;
  state.SetLabel(accepted ? "accepted" : "refused");
  const std::string head = unauthenticated_head(server.port);
  const std::string ping = request(server.port, server.token, kPing);
  auto once = [&] {
    if (!accepted) return refused_once(server.port, head);
    Connection connection(server.port);
    connection.send(ping);
    return connection.read_answer() == 200;
  };
  auto settled = [&] {
    for (int i = 0; i < 500 && server.server->connections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::pair{static_cast<double>(mallinfo2().uordblks) / 1024.0,
                     static_cast<double>(resident_kib())};
  };
  std::pair<double, double> first{};
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 1000; ++i) {
        if (!once()) {
          state.SkipWithError("not answered");
          return;
        }
      }
      if (round == 0) first = settled();
    }
  }
  const auto last = settled();
  state.counters["heap_after_first_kib"] = first.first;
  state.counters["heap_growth_after_kib"] = last.first - first.first;
  state.counters["rss_growth_after_kib"] = last.second - first.second;
}
BENCHMARK(BM_EndpointHeapOverTenThousandConnections)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
