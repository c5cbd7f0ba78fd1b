#include "tamsu/shell/tray.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

TEST(Tray, LoadsTheIndicatorLibraryAtRunTimeOrSaysWhyNot) {
  tamsu::testing::TempDir home("tamsu-desktop");
  auto desktop = testing::DesktopSession::start(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  for (const auto& [key, value] : (*desktop)->environment())
    ::setenv(key.c_str(), value.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  TrayOptions missing;
  missing.libraries = {"libno-such-indicator.so.1"};
  auto failed = Tray::create(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no app-indicator library (libno-such-indicator.so.1)");

  int shown = 0;
  TrayOptions options;
  options.icon = &app::default_window_icon();
  options.items = {{"Show Tamsu", [&] { ++shown; }}, {"Quit", [] {}}};
  auto tray = Tray::create(options);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->library(), "libayatana-appindicator3.so.1");
  (*tray)->set_title("Tamsu — recording");
  // The icon lives in a private folder of the runtime directory while the
  // tray does.
  auto runtime_dir = home.path() / "run";
  auto has_icon_folder = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir)) {
      if (entry.path().filename().string().starts_with("tamsu-tray-")) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_icon_folder());
  tray->reset();
  EXPECT_FALSE(has_icon_folder());
}

}  // namespace
}  // namespace tamsu::shell
