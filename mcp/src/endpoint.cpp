#include "tamsu/mcp/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/mcp/token.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::mcp {
namespace {

constexpr std::string_view kTarget = "mcp::endpoint";

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

http::server::Response text_answer(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

bool loopback_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  return iequal(host, "127.0.0.1" + suffix) || iequal(host, "localhost" + suffix);
}

bool loopback_origin(std::string_view origin, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  return iequal(origin, "http://127.0.0.1" + suffix) || iequal(origin, "http://localhost" + suffix);
}

http::server::Route mcp_route(std::uint16_t port, std::string token, McpToolHost& host,
                              std::shared_ptr<const std::atomic<bool>> serving) {
  http::server::Route route;
  route.check =
      [port, token = std::move(token)](
          const http::server::RequestHead& head) -> std::optional<http::server::Response> {
    if (path_of(head.target) != "/mcp") return http::server::Response{404, {}, {}};
    if (head.method != "POST") return http::server::Response{405, {}, {}};
    const auto hosts = head.values("Host");
    if (hosts.size() != 1 || !loopback_host(hosts.front(), port)) {
      return http::server::Response{403, {}, {}};
    }
    for (auto origin : head.values("Origin")) {
      if (!loopback_origin(origin, port)) return http::server::Response{403, {}, {}};
    }
    const auto authorization = head.values("Authorization");
    std::optional<std::string_view> first;
    if (!authorization.empty()) first = authorization.front();
    if (!check_bearer_token(first, token)) {
      return text_answer(401, "missing or wrong bearer token");
    }
    return std::nullopt;
  };
  route.handle = [&host, serving = std::move(serving)](http::server::Request request) {
    if (serving && !serving->load()) return text_answer(503, "the assistant endpoint is off");
    auto reply = handle_mcp_message_text(host, request.body);
    if (!reply) return http::server::Response{202, {}, {}};
    return http::server::Response{200, {{"Content-Type", "application/json"}}, std::move(*reply)};
  };
  route.on_failure = [](std::string_view what) {
    TAMSU_WARN(kTarget, "mcp: handler panic: {}", what);
    return http::server::Response{500, {}, {}};
  };
  return route;
}

http::server::ServerOptions mcp_server_options() {
  http::server::ServerOptions options;
  options.max_connections = 32;
  options.max_in_handling = 8;
  // Loops of its own, so that clients side by side are not held to the
  // runtime's two workers, which the rest of the program shares: half the
  // processors (at least one, at most the requests in the handling). A loop
  // spends under half of each call's processor time (the handling, on the
  // blocking pool, and the client take the rest), and fewer loops serve
  // more ready connections at each wake-up: on eight processors four loops
  // gave more calls a second than eight (docs/benchmarks-mcp.md).
  options.event_loops =
      std::clamp<std::size_t>(runtime::available_processors() / 2, 1, options.max_in_handling);
  options.event_loop_name = "mcp-loop";
  options.body_limit = kBodyLimit;
  options.body_too_large =
      text_answer(413, "Failed to buffer the request body: length limit exceeded");
  return options;
}

}  // namespace tamsu::mcp
