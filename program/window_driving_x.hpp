// The desktop's own tools (xdotool, xprop) on the program's X windows and
// the dialogs they open: keys, pointer clicks, window names and states.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "window_driving_waits.hpp"
#include "window_driving_webdriver.hpp"

namespace tamsu::shell::testing {

// Runs xdotool in the desktop session and waits for it.
inline void xdotool(const DesktopSession& desktop, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = ChildProcess::spawn(args, desktop.environment());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->wait_exit(std::chrono::seconds(20)), 0) << args[1];
}

// Presses Alt+F4 on `window` until `took` (which waits a while for the
// close's effect) says it took: on a loaded machine a key can be lost while
// the clients take xdotool's key map. A close that did land shows its effect
// before the next press. A press is repeated only while `untouched` says
// nothing else reacted either, so a close that did something else than
// asked is not pressed over; that ends in false.
inline bool close_window_until(const DesktopSession& desktop, const std::string& window,
                               const std::function<bool()>& took,
                               const std::function<bool()>& untouched) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    xdotool(desktop, {"windowactivate", "--sync", window, "sleep", "0.3", "key", "alt+F4"});
    if (took()) return true;
    if (!untouched()) return false;
  }
  return false;
}

// The same until the page's `effect` shows.
inline bool close_window_until(const DesktopSession& desktop, WebDriver& driver,
                               const std::string& window, const std::string& effect) {
  return close_window_until(
      desktop, window, [&] { return driver.wait_until(effect, std::chrono::seconds(5)); },
      [] { return true; });
}

// Presses OK on the warning a second copy shows until one of `copies`
// ends; its exit status. The first keys after xdotool's first use of the
// server can be lost while the clients take its new key map, hence the
// repeats.
inline std::optional<int> answer_already_running(const DesktopSession& desktop,
                                                 std::vector<ChildProcess*> copies) {
  // On a loaded machine the warning can be mapped before the window manager
  // takes it, and then it cannot be activated yet: it is looked for and
  // activated again before each press.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto activate = ChildProcess::spawn({"xdotool", "search", "--sync", "--name",
                                         "Tamsu is already running", "windowactivate", "--sync"},
                                        desktop.environment());
    if (activate && !activate->wait_exit(std::chrono::seconds(10))) activate->kill_now();
    xdotool(desktop, {"key", "KP_Enter"});
    for (ChildProcess* copy : copies) {
      if (auto status = copy->wait_exit(std::chrono::milliseconds(250))) return status;
    }
  }
  return std::nullopt;
}

// What a program run in the desktop session prints, one line an entry;
// nothing when it fails.
inline std::vector<std::string> output_lines(const DesktopSession& desktop,
                                             const std::filesystem::path& scratch,
                                             const std::vector<std::string>& argv) {
  std::filesystem::remove(scratch);
  auto run = ChildProcess::spawn(argv, desktop.environment(), scratch);
  if (!run || run->wait_exit(std::chrono::seconds(10)) != 0) return {};
  std::vector<std::string> lines;
  std::ifstream file(scratch, std::ios::binary);
  std::stringstream in;
  in << file.rdbuf();
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> xdotool_lines(const DesktopSession& desktop,
                                              const std::filesystem::path& scratch,
                                              std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return output_lines(desktop, scratch, args);
}

// The program's shown window of this outer size, "300x116" say: its X
// window id, or empty when none is shown.
inline std::string shown_window_of_size(const DesktopSession& desktop,
                                        const std::filesystem::path& scratch,
                                        const std::string& size) {
  for (const std::string& id :
       xdotool_lines(desktop, scratch, {"search", "--onlyvisible", "--name", "^Tamsu$"})) {
    for (const std::string& line : xdotool_lines(desktop, scratch, {"getwindowgeometry", id})) {
      if (line.find("Geometry: " + size) != std::string::npos) return id;
    }
  }
  return {};
}

// The first active window not named "Tamsu" within 20 s: the chooser that
// took the focus; empty when none did.
inline std::string chooser_window(const DesktopSession& desktop,
                                  const std::filesystem::path& scratch) {
  for (int i = 0; i < 100; ++i) {
    auto active = xdotool_lines(desktop, scratch, {"getactivewindow"});
    if (!active.empty()) {
      auto name = xdotool_lines(desktop, scratch, {"getwindowname", active[0]});
      if (!name.empty() && name[0] != "Tamsu") return active[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// Answers the GTK file chooser that takes the focus (the first active
// window not named "Tamsu") with `path`, typed in its location field. The
// first keys can be lost while GTK takes xdotool's key map, hence the
// pauses.
inline void answer_file_chooser(const DesktopSession& desktop, const std::filesystem::path& scratch,
                                const std::filesystem::path& path) {
  const std::string chooser = chooser_window(desktop, scratch);
  ASSERT_FALSE(chooser.empty()) << "no file chooser took the focus";
  xdotool(desktop, {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "ctrl+l", "sleep",
                    "0.3", "key", "ctrl+a", "type", "--delay", "20", path.string()});
  xdotool(desktop, {"sleep", "0.3", "key", "Return"});
}

// Answers the GTK folder chooser that takes the focus with `folder`, until
// the page shows `answered` or the chooser has gone. It opens on the
// recent files, where no folder can be chosen: Alt+Home goes to the home
// folder, then the location field takes the path. The first keys can be
// lost while GTK takes xdotool's key map, hence the pauses, and a second
// try while the chooser is still there.
inline void answer_folder_chooser(const DesktopSession& desktop, WebDriver& driver,
                                  const std::filesystem::path& scratch,
                                  const std::filesystem::path& folder,
                                  const std::string& answered) {
  const std::string chooser = chooser_window(desktop, scratch);
  ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus";
  for (int attempt = 0; attempt < 2; ++attempt) {
    xdotool(desktop, {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "alt+Home",
                      "sleep", "0.5", "key", "ctrl+l", "sleep", "0.3", "key", "ctrl+a", "type",
                      "--delay", "20", folder.string()});
    xdotool(desktop, {"sleep", "0.3", "key", "Return"});
    if (driver.wait_until(answered, kStep) ||
        xdotool_lines(desktop, scratch, {"getwindowname", chooser}).empty())
      break;
  }
}

// Clicks the middle of the element `css` with the desktop's pointer, in
// the X window `window` that shows the driven page: for controls that
// hide their own window, whose WebDriver click would wait for a page that
// no longer draws.
inline void click_with_pointer(const DesktopSession& desktop, WebDriver& driver,
                               const std::string& window, const std::string& css) {
  auto at = driver.execute("const r = document.querySelector(" + js_string(css) +
                           ")?.getBoundingClientRect();"
                           "return r ? [Math.round(r.left + r.width / 2), "
                           "Math.round(r.top + r.height / 2)] : null;");
  ASSERT_TRUE(at && at->as_list() && at->as_list()->size() == 2) << css;
  const auto x = (*at->as_list())[0].as_f64().value_or(0);
  const auto y = (*at->as_list())[1].as_f64().value_or(0);
  xdotool(desktop, {"mousemove", "--window", window, std::to_string(static_cast<int>(x)),
                    std::to_string(static_cast<int>(y)), "click", "1"});
}

// The window manager's state of an X window as xprop reads WM_STATE:
// "Normal", "Iconic", or empty when the window has none (withdrawn, or
// gone).
inline std::string window_state(const DesktopSession& desktop, const std::filesystem::path& scratch,
                                const std::string& window) {
  for (const std::string& line :
       output_lines(desktop, scratch, {"xprop", "-id", window, "WM_STATE"})) {
    const std::size_t at = line.find("window state: ");
    if (at != std::string::npos) return line.substr(at + 14);
  }
  return {};
}

}  // namespace tamsu::shell::testing
