#include "tamsu/shell/gtk_shell.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The web processes this process started and that still run: WebKit's
// children whose kernel name is its web process's (cut at 15 characters).
std::vector<pid_t> running_web_processes() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, the last ')'
    // ends it.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
      continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const char state = line[close + 2];
    const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
    if (parent == ::getpid() && name == "WebKitWebProces" && state != 'Z') found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Runs the main loop until `done` says so or `limit` has passed.
template <typename Fn>
bool pump_until(Fn&& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A page whose web process keeps dying (a crash at every load, a driver
// that takes it down) is not started again and again without pause: a few
// quick reloads, then the next one waits.
TEST(GtkShellWebProcess, OneThatKeepsEndingIsNotReloadedWithoutPause) {
  tamsu::testing::TempDir home("tamsu-desktop");
  auto desktop = testing::DesktopSession::start(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  for (const auto& [key, value] : (*desktop)->environment())
    ::setenv(key.c_str(), value.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  log::Capture log;
  auto shell =
      GtkShell::create(app::generate_context(testing::fixture_asset_table()), ShellOptions{});
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE((*shell)->create_window(app::main_window_config()));

  int ended = 0;
  std::optional<pid_t> last;
  while (ended < 8) {
    std::vector<pid_t> running;
    const bool came = pump_until(
        [&] {
          running = running_web_processes();
          std::erase(running, last.value_or(0));
          return !running.empty();
        },
        std::chrono::seconds(ended < 4 ? 30 : 5));
    if (!came) break;
    last = running.front();
    // WebKit ends the whole program when a web process dies before it has
    // told its id; that is over long before this.
    (void)pump_until([] { return false; }, std::chrono::milliseconds(1500));
    ASSERT_EQ(::kill(*last, SIGKILL), 0);
    ++ended;
    // The shell hears of the end before the next round looks.
    ASSERT_TRUE(pump_until(
        [&] {
          const std::vector<pid_t> now = running_web_processes();
          return std::find(now.begin(), now.end(), *last) == now.end();
        },
        std::chrono::seconds(10)));
  }
  // The first process and three reloads came at once; the fifth waits.
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(log.count_containing("ended (0); reloading"), 3);
  EXPECT_EQ(log.count_containing("again after 3 reloads within a minute; reloading in"), 1);
}

}  // namespace
}  // namespace tamsu::shell
