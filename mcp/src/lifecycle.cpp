#include "tamsu/mcp/lifecycle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/mcp/endpoint.hpp"

namespace tamsu::mcp {
namespace {

constexpr std::string_view kTarget = "mcp::server";
// How long a restart gives a stopped server to end before leaving it to
// finish its requests on its own.
constexpr std::chrono::milliseconds kIdleStop(200);

}  // namespace

McpHandle::~McpHandle() { stop(std::chrono::seconds(3)); }

bool McpHandle::running() const {
  std::lock_guard lock(mutex_);
  return running_ && running_->server->is_running();
}

std::optional<std::uint16_t> McpHandle::running_port() const {
  std::lock_guard lock(mutex_);
  if (!running_ || !running_->server->is_running()) return std::nullopt;
  return running_->port;
}

bool McpHandle::stop(std::chrono::milliseconds limit) {
  std::optional<Running> old;
  std::vector<std::unique_ptr<http::server::Server>> retiring;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(running_, std::nullopt);
    retiring.swap(retiring_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  if (old) {
    old->stop();
    retiring.push_back(std::move(old->server));
  }
  bool stopped = true;
  for (auto& server : retiring) stopped = server->wait_stopped(left()) && stopped;
  // One still answering when the time is up finishes on its own, kept here
  // as a replaced one is: dropping it would wait for it again, each for
  // seconds more, past the limit the caller gave (the program's exit).
  std::erase_if(retiring, [](const auto& server) { return !server->is_running(); });
  if (!retiring.empty()) {
    std::lock_guard lock(mutex_);
    for (auto& server : retiring) retiring_.push_back(std::move(server));
  }
  return stopped;
}

void McpHandle::retire(Running& old) {
  old.stop();
  // An idle server ends within a few milliseconds, its listener closed by
  // then; it goes with `old`.
  if (old.server->wait_stopped(kIdleStop)) return;
  std::erase_if(retiring_, [](const auto& server) { return !server->is_running(); });
  retiring_.push_back(std::move(old.server));
}

std::expected<void, McpError> restart_mcp_server(McpHandle& handle, const McpServices& services) {
  // Read under the handle: of two restarts at once, the later one applies
  // the settings as they are after both.
  std::lock_guard lock(handle.mutex_);
  const McpSettings settings = services.settings();
  std::optional<std::string> token;
  if (settings.enabled) {
    auto current = services.current_token();
    if (!current) return std::unexpected(std::move(current.error()));
    token = std::move(*current);
  }
  auto& running = handle.running_;
  // A record whose task died (its listener failed) is replaced, not kept.
  if (running && token && running->server->is_running() && running->port == settings.port &&
      running->token == *token) {
    return {};
  }
  bool ran_on_same_port = false;
  if (running) {
    ran_on_same_port = running->port == settings.port;
    // The old server closes its listener now and finishes its requests on
    // its own; its task is not waited for here.
    handle.retire(*running);
    running.reset();
  }
  if (!settings.enabled) return {};
  if (!token) {
    TAMSU_INFO(kTarget, "mcp: enabled but vault locked; starts when it opens");
    return {};
  }
  if (settings.port < kLowestPort) {
    return std::unexpected(McpError{
        McpError::Kind::Config, fmt::format("mcp: port {} is outside 1024–65535", settings.port)});
  }
  http::server::ListenOptions listen;
  if (ran_on_same_port) listen.retry_for = std::chrono::seconds(2);
  auto listener = http::server::listen_loopback(settings.port, listen);
  if (!listener) {
    return std::unexpected(
        McpError{McpError::Kind::Io,
                 fmt::format("mcp: bind 127.0.0.1:{}: {}", settings.port, listener.error())});
  }
  auto options = mcp_server_options();
  options.on_stopped = [] { TAMSU_INFO(kTarget, "mcp: stopped"); };
  auto serving = std::make_shared<std::atomic<bool>>(true);
  auto server =
      http::server::Server::start(*services.runtime, std::move(*listener), std::move(options),
                                  mcp_route(settings.port, *token, *services.host, serving));
  if (!server) {
    TAMSU_WARN(kTarget, "mcp: listener conversion failed: {}", server.error());
    return std::unexpected(McpError{
        McpError::Kind::Io, fmt::format("mcp: listener conversion failed: {}", server.error())});
  }
  TAMSU_INFO(kTarget, "mcp: listening on http://127.0.0.1:{}/mcp", settings.port);
  running =
      McpHandle::Running{std::move(*token), settings.port, std::move(*server), std::move(serving)};
  return {};
}

bool mcp_port_available(McpHandle& handle, std::uint16_t port) {
  if (port < kLowestPort) return false;
  {
    std::lock_guard lock(handle.mutex_);
    if (handle.running_ && handle.running_->port == port && handle.running_->server->is_running()) {
      return true;
    }
  }
  return http::server::listen_loopback(port, {}).has_value();
}

}  // namespace tamsu::mcp
