// At most one assistant endpoint per process, running only while the
// machine setting is on and the vault is open (the token lives in the
// vault's key set). `restart_mcp_server` is the one operation that starts,
// replaces or stops it: after the vault opens or closes, and from the
// settings commands. Nothing else touches the handle's record.
//
// Lock order: the vault's lifecycle lock (the hooks) → `McpHandle` → the
// machine settings' lock (taken by `settings`) and the vault's writer and
// key-set locks (taken by `current_token`), both while a restart holds the
// handle. Nothing takes the handle while it holds a vault or settings lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/http/server.hpp"
#include "tamsu/mcp/rpc.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::mcp {

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = 32479;
};

struct McpError {
  enum class Kind {
    // Binding the port failed: "mcp: bind 127.0.0.1:{port}: {reason}".
    Io,
    // The stored port is outside 1024–65535.
    Config,
    // `current_token` failed; its caller holds what it reported.
    Token,
  };
  Kind kind;
  std::string message;
};

// What a restart needs of the program: the settings as stored now, the
// token (none while the vault is locked; may create and save one), the
// runtime the server runs on, the tools.
struct McpServices {
  std::function<McpSettings()> settings;
  std::function<std::expected<std::optional<std::string>, McpError>()> current_token;
  runtime::Runtime* runtime = nullptr;
  McpToolHost* host = nullptr;
};

class McpHandle {
 public:
  static constexpr std::string_view state_name = "McpHandle";
  McpHandle() = default;
  McpHandle(const McpHandle&) = delete;
  McpHandle& operator=(const McpHandle&) = delete;
  // stop(3 s): the running server and those it replaced. One still
  // answering a request then is dropped with the server layer's own wait
  // of up to 3 s more.
  ~McpHandle();

  // A record whose server task still lives.
  bool running() const;
  // The port of a live server; none when none runs.
  std::optional<std::uint16_t> running_port() const;
  // Stops the server, if any, and waits within `limit` for its task and
  // those of the servers it replaced that were still answering. False when
  // one still answers then: it finishes on its own, kept aside.
  bool stop(std::chrono::milliseconds limit);

 private:
  friend std::expected<void, McpError> restart_mcp_server(McpHandle&, const McpServices&);
  friend bool mcp_port_available(McpHandle&, std::uint16_t);

  struct Running {
    std::string token;
    std::uint16_t port = 0;
    std::unique_ptr<http::server::Server> server;
    // Cleared before the server stops: what it has not yet handed to a
    // tool is refused.
    std::shared_ptr<std::atomic<bool>> serving;
    void stop() {
      serving->store(false);
      server->stop();
    }
  };
  // Stops `old`'s server; one that is still answering a request (a long
  // search, say) finishes it on its own, kept here until its task ends, so
  // that a restart is not held up by it.
  void retire(Running& old);

  mutable std::mutex mutex_;
  std::optional<Running> running_;
  // Servers told to stop whose last requests are still being answered.
  std::vector<std::unique_ptr<http::server::Server>> retiring_;
};

inline constexpr std::uint16_t kLowestPort = 1024;

std::expected<void, McpError> restart_mcp_server(McpHandle& handle, const McpServices& services);

// True for the port the live server holds; otherwise whether a listener
// on 127.0.0.1:`port` could be bound now. Ports below 1024 are never
// offered.
bool mcp_port_available(McpHandle& handle, std::uint16_t port);

}  // namespace tamsu::mcp
