// The shell's side of the command bridge (docs/bridge-protocol.md), without
// the window system: who may call, what a call answers, and the scripts that
// carry events and channel messages into pages. The GTK shell feeds it the
// requests of its web views and evaluates the scripts it produces; tests
// drive it directly.
//
//   BridgeRouter router(context.authority, dispatcher, host);
//   router.handle(BridgeRequest{"main", "tamsu://localhost/index.html", "POST",
//                               "/build_info", "{}"},
//                 [](BridgeAnswer a) { /* 200, {"version":…} */ });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/permissions.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::shell {

inline constexpr std::string_view kAppScheme = "tamsu";
inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "tamsu://localhost";
// What every window loads.
inline constexpr std::string_view kAppStartUrl = "tamsu://localhost/index.html";

// True for an address on the application's own origin ("tamsu://localhost"
// followed by "/" or nothing).
bool is_app_page(std::string_view uri);

enum class NavigationVerdict : std::uint8_t {
  Allow,
  Cancel,
  // Cancel, and hand the address to the user's browser.
  OpenInBrowser,
};

// What a web view does with a navigation: pages of the application load
// (and the empty page); web links leave for the browser; nothing else is
// loaded, so a dropped file or a script address never replaces the page.
// A request for a new window never makes one.
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window);

// The command named by a bridge path ("/plugin%3Awindow%7Cset_size" gives
// "plugin:window|set_size"); nothing for an empty or badly escaped name.
std::optional<std::string> command_from_bridge_path(std::string_view path);

// Channel ids among the top-level string values of an argument object
// ("__CHANNEL__:7"); ids of 0 or beyond 32 bits are no channels.
std::vector<std::uint32_t> channel_ids_of(const json::JsonValue& args);

// ASCII letters, digits, '-', '/', ':', '_', '.'; not empty.
bool is_valid_event_name(std::string_view name);
// Names pages may emit themselves; all others belong to the core.
bool is_page_event_name(std::string_view name);

// What the shell evaluates in a page. The JSON texts must each be one valid
// document; they are spliced as they are (member order kept), with U+2028
// and U+2029 escaped.
[[nodiscard]] std::expected<std::string, std::string> event_script(std::string_view event,
                                                                   std::string_view payload_json);
[[nodiscard]] std::expected<std::string, std::string> channel_script(std::uint32_t id,
                                                                     std::string_view message_json);
// Sets window.__TAMSU_METADATA__ before the bootstrap runs.
std::string metadata_script(std::string_view label);

struct BridgeRequest {
  // Label of the window whose web view sent it; empty for a web view the
  // shell does not know.
  std::string window;
  // The main-frame address of that web view.
  std::string page_uri;
  // The request's Origin header, when it has one: a frame of another
  // origin inside an application page is refused by it.
  std::optional<std::string> origin;
  std::string method;
  std::string path;
  std::string body;
};

struct BridgeAnswer {
  int status = 200;
  std::string body;
  // A command's raw answer names its own type.
  std::string content_type = "application/json";
};

// The window system's part of the module commands, and delivery of scripts.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Evaluates `script` in the page of the window `label`; callable from
  // any thread, in order.
  virtual void evaluate(std::string_view label, std::string script) = 0;
  // A granted module command other than those of the event module, run on
  // the thread that handles bridge requests; answers through `responder`.
  virtual void run_module_command(std::string_view label, std::string_view module,
                                  std::string_view command, const json::JsonValue& args,
                                  app::Responder& responder) = 0;
};

class BridgeRouter {
 public:
  BridgeRouter(const app::PermissionAuthority& authority, app::Dispatcher& dispatcher,
               BridgeHost& host)
      : authority_(authority), dispatcher_(dispatcher), host_(host) {}

  // Answers exactly once, possibly later and from another thread (an
  // asynchronous command's task).
  void handle(BridgeRequest request, std::function<void(BridgeAnswer)> answer);

  // The core's side. Fail on an invalid name or payload, or a closed
  // channel.
  [[nodiscard]] std::expected<void, std::string> emit_all(std::string_view event,
                                                          std::string_view payload_json);
  [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view label,
                                                         std::string_view event,
                                                         std::string_view payload_json);
  [[nodiscard]] std::expected<void, std::string> send_channel(std::uint32_t id,
                                                              std::string_view message_json);

  // A window's page started loading: its subscriptions and channels end.
  void page_started(std::string_view label);

  // Windows that listen to `event` now.
  std::vector<std::string> listeners_of(std::string_view event) const;

 private:
  void handle_module(const BridgeRequest& request, const std::string& key,
                     const json::JsonValue& args, app::Responder& responder);
  void handle_event_module(const std::string& label, std::string_view command,
                           const json::JsonValue& args, app::Responder& responder);
  [[nodiscard]] std::expected<void, std::string> claim_channels(
      const std::string& label, const std::vector<std::uint32_t>& ids);
  void release_channels(const std::vector<std::uint32_t>& ids);
  [[nodiscard]] std::expected<void, std::string> deliver(std::optional<std::string_view> only_label,
                                                         std::string_view event,
                                                         std::string_view payload_json);

  const app::PermissionAuthority& authority_;
  app::Dispatcher& dispatcher_;
  BridgeHost& host_;

  struct ChannelOwner {
    std::string label;
    int calls = 0;
  };
  mutable std::mutex mutex_;
  // label -> event name -> listen count
  std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> subscriptions_;
  std::map<std::uint32_t, ChannelOwner> channels_;
};

}  // namespace tamsu::shell
