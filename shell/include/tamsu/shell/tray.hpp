// The tray icon, through the desktop's app-indicator library loaded at run
// time: desktops without one (and machines without the library) simply
// have no tray, which the caller reports as a warning.
//
//   auto tray = Tray::create(TrayOptions{.title = "Tamsu", .icon = &app::default_window_icon(),
//                                        .items = {{"Show Tamsu", show}, {"Quit", quit}}});
//   if (!tray) TAMSU_WARN("shell", "system tray unavailable: {}", tray.error());
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_context.hpp"

namespace tamsu::shell {

struct TrayItem {
  std::string label;
  std::function<void()> activate;
};

struct TrayOptions {
  std::string id = "tamsu";
  std::string title = "Tamsu";
  const app::WindowIcon* icon = nullptr;
  std::vector<TrayItem> items;
  // Tried in order.
  std::vector<std::string> libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

// Whether the session bus has a StatusNotifier host (a panel that shows
// application indicators) registered with its watcher; an icon made where
// there is none is never seen. Asks the bus, waiting at most `limit_ms`.
bool status_notifier_host_registered(int limit_ms = 300);

class Tray {
 public:
  // On the main thread, with GTK initialised.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(
      TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_title(std::string_view title);
  // The library that serves the icon.
  const std::string& library() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::shell
