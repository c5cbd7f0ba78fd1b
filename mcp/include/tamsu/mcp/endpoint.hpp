// The assistant endpoint on 127.0.0.1: POST "/mcp" with the bearer token,
// one JSON-RPC message a request. Everything that can be refused is refused
// from the head, before any body is read, in this order: another path 404,
// another method 405, a `Host` or `Origin` that is not this loopback port
// 403 (a web page in the browser cannot reach the endpoint by rebinding a
// name to 127.0.0.1), a missing or wrong token 401, a stated length over
// 2 MiB 413.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tamsu/http/server.hpp"
#include "tamsu/mcp/rpc.hpp"

namespace tamsu::mcp {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Whether `host` (the `Host` value) names this loopback port: "127.0.0.1:{port}"
// or "localhost:{port}", ASCII case ignored.
bool loopback_host(std::string_view host, std::uint16_t port);
// Whether an `Origin` value is this loopback port's own.
bool loopback_origin(std::string_view origin, std::uint16_t port);

// The route over `host`, which must outlive the server; `token` is fixed for
// the server's life. Once `serving` is cleared (the server turned off or
// replaced), a request not yet handed to its tool (one waiting for a place
// in the handling, or whose body was still coming) is answered 503 and runs
// no tool; none: always serving.
http::server::Route mcp_route(std::uint16_t port, std::string token, McpToolHost& host,
                              std::shared_ptr<const std::atomic<bool>> serving = {});
// The server layer's options for the endpoint (plain, its limits).
http::server::ServerOptions mcp_server_options();

}  // namespace tamsu::mcp
