// For tests of the real windows: a private X server (Xvfb) and session bus
// (dbus-daemon) started by the test itself, child processes that end with
// the test, and a minimal WebDriver client that drives WebKitWebDriver over
// HTTP on 127.0.0.1.
//
//   auto desktop = DesktopSession::start(home.path());
//   auto driver = WebDriver::start(*desktop, "/path/to/tamsu", {{"TAMSU_PROFILE_DIR", dir}});
//   auto title = driver->execute("return document.title");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/common/child_process.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::shell::testing {

using Environment = std::map<std::string, std::string>;

// A started program in a process group of its own, on the project's child
// process runner; killed (SIGKILL, with its group) and reaped when the
// object goes, and by the kernel when the test process dies first.
class ChildProcess {
 public:
  // `output`, when given, receives the child's standard output and error.
  [[nodiscard]] static std::expected<ChildProcess, std::string> spawn(
      const std::vector<std::string>& argv, const Environment& env,
      const std::optional<std::filesystem::path>& output = std::nullopt, int keep_fd = -1);

  pid_t pid() const { return child_.pid(); }
  // The exit status, or nothing while the child still runs after `timeout`;
  // a child ended by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now();

 private:
  common::ChildProcess child_;
};

// How the session's programs draw. The desktop has no GPU: Mesa's software
// GL (llvmpipe) draws WebKit's pages, and WebKit paints its layers there too.
// `Software` paints them on the processor and keeps llvmpipe to the calling
// thread, which costs a window case up to a fifth less processor time, and
// keeps Mesa's compiled shaders in one folder of the build tree for every
// such session, as a user's desktop keeps them from one start to the next
// (docs/ci-time.md); `Default` leaves WebKit and Mesa as a user's desktop
// would have them on its first start.
enum class Rendering { Default, Software };

// Whether the session's programs animate. `Reduced` turns GTK's animations
// off for the session (gtk-enable-animations in its settings.ini), which
// WebKit gives its pages as prefers-reduced-motion: a case that keeps a
// recording open for minutes then draws no frames for the pulsing marks the
// page stills under that setting (docs/ci-time.md). `Default` animates as a
// user's desktop does.
enum class Motion { Default, Reduced };

class DesktopSession {
 public:
  // Starts Xvfb on a free display, a session bus and openbox; `home` becomes HOME
  // and holds the XDG folders of the programs started in the session.
  [[nodiscard]] static std::expected<std::unique_ptr<DesktopSession>, std::string> start(
      const std::filesystem::path& home, Rendering rendering = Rendering::Default,
      Motion motion = Motion::Default);

  // What a program of the session needs: display, bus, home, XDG folders,
  // PATH, a plain locale and the rendering settings.
  Environment environment() const;
  const std::string& display() const { return display_; }

 private:
  std::filesystem::path home_;
  Rendering rendering_ = Rendering::Default;
  std::string display_;
  std::string bus_address_;
  ChildProcess xvfb_;
  ChildProcess bus_;
  ChildProcess window_manager_;
};

// One WebDriver session of WebKitWebDriver on a browser program.
class WebDriver {
 public:
  ~WebDriver();

  // Starts WebKitWebDriver in the desktop session and opens a session on
  // `browser`; `env` is added to the session's environment.
  [[nodiscard]] static std::expected<std::unique_ptr<WebDriver>, std::string> start(
      const DesktopSession& desktop, const std::string& browser, const Environment& env);

  // The command's "value", or the WebDriver error's message.
  [[nodiscard]] std::expected<json::JsonValue, std::string> command(
      const std::string& method, const std::string& path, const json::JsonValue& body = nullptr);
  // Runs `script` as a function body in the current window; its return
  // value comes back.
  [[nodiscard]] std::expected<json::JsonValue, std::string> execute(const std::string& script);
  // The same for a body that finishes by calling `done(value)`, which it
  // receives as its last argument; a rejected wait gives its message.
  [[nodiscard]] std::expected<json::JsonValue, std::string> execute_async(
      const std::string& script);

  [[nodiscard]] std::expected<std::vector<std::string>, std::string> window_handles();
  [[nodiscard]] std::expected<void, std::string> switch_to(const std::string& handle);
  // Runs `script` in every window until one returns true; the window stays
  // current. Fails when none does.
  [[nodiscard]] std::expected<std::string, std::string> switch_to_window_where(
      const std::string& script);
  // Polls `script` (in the page, every 50 ms) until it returns true; it is
  // asked at least once.
  [[nodiscard]] bool wait_until(const std::string& script, std::chrono::milliseconds timeout);
  // Waits until the page no longer answers (the program has ended or its
  // window is gone), looking every 100 ms; false when it still answers
  // after `timeout`.
  [[nodiscard]] bool wait_until_gone(std::chrono::milliseconds timeout);

  const std::string& session_id() const { return session_; }

 private:
  WebDriver() = default;
  std::uint16_t port_ = 0;
  std::string session_;
  ChildProcess driver_;
};

// A JSON text of a string.
std::string js_string(std::string_view text);

}  // namespace tamsu::shell::testing
