#include "tamsu/shell/x11_hotkey.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "tamsu/shell/gtk_shell.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

using testing::ChildProcess;
using testing::DesktopSession;

struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<app::Accelerator> seen;

  // The service's callback: each press kept in order.
  std::function<void(const app::Accelerator&)> taker() {
    return [this](const app::Accelerator& a) {
      const std::lock_guard lock(mutex);
      seen.push_back(a);
      changed.notify_all();
    };
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
};

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path());
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // Runs xdotool in the session and waits for it.
  void press(const std::string& keys) {
    auto child = ChildProcess::spawn({"xdotool", "key", keys}, desktop_->environment());
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(10)), 0);
  }

  // A service holding Control+Alt+R whose presses go to `presses`; none
  // when it did not open or take the combination.
  std::unique_ptr<X11HotkeyService> holding_the_record_keys(Presses& presses) {
    auto service = X11HotkeyService::open(desktop_->display(), presses.taker());
    if (!service) {
      ADD_FAILURE() << service.error();
      return nullptr;
    }
    auto held = (*service)->set_hotkey(record_keys_);
    if (!held) {
      ADD_FAILURE() << held.error();
      return nullptr;
    }
    return std::move(*service);
  }

  tamsu::testing::TempDir home_;
  std::unique_ptr<DesktopSession> desktop_;
  const app::Accelerator record_keys_ = app::parse_record_hotkey("Control+Alt+R").value();
};

TEST_F(X11Hotkey, GrabbedCombinationReportsEachPress) {
  Presses presses;
  auto service = holding_the_record_keys(presses);
  ASSERT_NE(service, nullptr);

  press("ctrl+alt+r");
  ASSERT_TRUE(presses.wait_for(1));
  EXPECT_EQ(presses.seen[0], record_keys_);
  // Another combination, or the key with other modifiers, is not ours.
  press("ctrl+r");
  press("ctrl+alt+t");
  press("ctrl+alt+r");
  ASSERT_TRUE(presses.wait_for(2));
  {
    const std::lock_guard lock(presses.mutex);
    EXPECT_EQ(presses.seen.size(), 2u);
  }

  // A second client cannot take a combination that is held.
  auto other = X11HotkeyService::open(desktop_->display(), nullptr);
  ASSERT_TRUE(other.has_value()) << other.error();
  auto refused = (*other)->set_hotkey(record_keys_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "BadAccess");

  // Released, it is free for the other client, and presses stop coming.
  ASSERT_TRUE(service->set_hotkey(std::nullopt).has_value());
  EXPECT_TRUE((*other)->set_hotkey(record_keys_).has_value());
}

TEST_F(X11Hotkey, AKeyHeldDownIsOnePress) {
  Presses presses;
  auto service = holding_the_record_keys(presses);
  ASSERT_NE(service, nullptr);

  // Held past the keyboard's repeat delay, the server repeats the key.
  auto held = ChildProcess::spawn(
      {"xdotool", "keydown", "ctrl+alt+r", "sleep", "1.5", "keyup", "ctrl+alt+r"},
      desktop_->environment());
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->wait_exit(std::chrono::seconds(10)), 0);
  // Events arrive in order: once the next press is seen, every repeat of
  // the held key would have been too.
  press("ctrl+alt+r");
  ASSERT_TRUE(presses.wait_for(2));
  const std::lock_guard lock(presses.mutex);
  EXPECT_EQ(presses.seen.size(), 2u);
}

TEST(X11HotkeyNames, EveryParsedKeyHasAnXName) {
  for (const char* key : {"R", "0", "F13", "ArrowUp", "Space", "PageUp", "Minus", "Numpad5",
                          "AudioVolumeUp", "MediaTrackPrevious"}) {
    EXPECT_TRUE(X11HotkeyService::keysym_name(key).has_value()) << key;
  }
  EXPECT_EQ(X11HotkeyService::keysym_name("R"), "r");
  EXPECT_EQ(X11HotkeyService::keysym_name("PageUp"), "Prior");
}

}  // namespace
}  // namespace tamsu::shell

namespace tamsu::shell {
namespace {

TEST_F(X11Hotkey, TheWindowShellRegistersTheRecordHotkey) {
  for (const auto& [key, value] : desktop_->environment()) ::setenv(key.c_str(), value.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto shell = GtkShell::create(app::generate_context(app::AssetTable{}), ShellOptions{});
  ASSERT_TRUE(shell.has_value()) << shell.error();
  Presses presses;
  (*shell)->set_record_hotkey_handler([&] {
    const std::lock_guard lock(presses.mutex);
    presses.seen.push_back({});
    presses.changed.notify_all();
  });
  // Through the core's registration, with its checks and messages.
  auto bad = app::register_record_hotkey(**shell, std::string("R"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(app::register_record_hotkey(**shell, std::string("Control+Alt+R")).has_value());
  press("ctrl+alt+r");
  EXPECT_TRUE(presses.wait_for(1));
  ASSERT_TRUE(app::register_record_hotkey(**shell, std::nullopt).has_value());
}

}  // namespace
}  // namespace tamsu::shell
