#include "tamsu/shell/tray.hpp"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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

  // The icon folders earlier runs left (a run ends without tearing its tray
  // down, and a killed one cannot): those of ended processes go when a tray
  // is made, and this process's own from before a restart (which keeps the
  // process id); a running copy's stays, and so does a folder named
  // otherwise.
  auto runtime_dir = home.path() / "run";
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto of_ended = runtime_dir / ("tamsu-tray-" + std::to_string(ended) + "-Ab3dE9");
  const auto of_running = runtime_dir / ("tamsu-tray-" + std::to_string(::getppid()) + "-Xy7wQ2");
  const auto unnamed = runtime_dir / "tamsu-tray-GHWG13";
  const auto before_restart =
      runtime_dir / ("tamsu-tray-" + std::to_string(::getpid()) + "-Zz9yY8");
  for (const auto& folder : {of_ended, of_running, unnamed, before_restart}) {
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "tamsu-tray.png") << "png";
  }

  int shown = 0;
  TrayOptions options;
  options.icon = &app::default_window_icon();
  options.items = {{"Show Tamsu", [&] { ++shown; }}, {"Quit", [] {}}};
  auto tray = Tray::create(options);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->library(), "libayatana-appindicator3.so.1");
  (*tray)->set_title("Tamsu — recording");
  EXPECT_FALSE(std::filesystem::exists(of_ended));
  EXPECT_FALSE(std::filesystem::exists(before_restart));
  EXPECT_TRUE(std::filesystem::exists(of_running / "tamsu-tray.png"));
  EXPECT_TRUE(std::filesystem::exists(unnamed / "tamsu-tray.png"));
  // The icon lives in a private folder of the runtime directory, named by
  // this process, while the tray does.
  const std::string own = "tamsu-tray-" + std::to_string(::getpid()) + "-";
  auto has_icon_folder = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir)) {
      if (entry.path().filename().string().starts_with(own)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_icon_folder());
  tray->reset();
  EXPECT_FALSE(has_icon_folder());
}

}  // namespace
}  // namespace tamsu::shell
