// The application context: the constant value the window shell starts
// from. Identity, the main window, the security section with the interface's
// content-security policy, the packaging facts, the window icon, the
// permission authority and the embedded interface.
//
//   auto context = build_context_on_own_thread(ui_asset_table());
//   if (!context) ...  // the thread could not start, or construction failed
//   shell.start(std::move(*context));
//
// It is built from constants only (no file, variable or setting is read)
// and never changes afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/asset_table.hpp"
#include "tamsu/app/permissions.hpp"

namespace tamsu::app {

inline constexpr std::string_view kProductName = "Tamsu";
inline constexpr std::string_view kAppIdentifier = "ai.tamsu.app";

// The production policy of the embedded interface. Pages reach the core
// through the ipc: scheme alone; this shell serves no other origin. Playback
// copies come from the application's own origin, so pages never read local
// files. The media player loads no custom scheme, so a page fetches the copy
// from its playback path and plays it through a data: address (WebKitGTK's
// player never ends the load of a blob: one) or a blob: address.
inline constexpr std::string_view kProductionCsp =
    "default-src 'self'; connect-src ipc: tamsu://localhost/playback/; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "media-src 'self' data: blob:; object-src 'none'; frame-src 'none'";

#ifdef TAMSU_DEVELOPMENT
// Only development builds know the development server at all.
inline constexpr std::string_view kDevelopmentCsp =
    "default-src 'self'; connect-src ipc: tamsu://localhost/playback/ ws://localhost:5173 "
    "http://localhost:5173; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; media-src 'self' "
    "data: blob:; "
    "object-src 'none'; frame-src 'none'";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
#endif

// A window's attributes; the names follow the window options they set.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // Off: drags, files from outside included, reach the page as ordinary
  // drag events.
  bool drag_drop_enabled = false;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
};

// "main": the one window of the configuration, created visible at start.
WindowConfig main_window_config();
// "mini" (320 x 108) and "reminder" (300 x 116): made at run time, hidden,
// undecorated, always on top, without a task-bar entry, fixed in size.
WindowConfig mini_window_config();
WindowConfig reminder_window_config();

enum class PagePattern : std::uint8_t { Direct };

struct SecurityConfig {
  std::string_view csp = kProductionCsp;
  // Empty outside development builds.
  std::string_view dev_csp;
  // The shell adds the script hashes and per-page values to the policy.
  bool shell_may_modify_csp = true;
  bool freeze_prototype = false;
  // The shell's own protocol for local files: off, empty scope.
  bool asset_protocol = false;
  // Pages reach the bridge directly, without an isolating frame.
  PagePattern pattern = PagePattern::Direct;
};

struct DevelopmentConfig {
  // Empty outside development builds.
  std::string dev_url;
  // Relative to the core's source folder.
  std::string frontend_dist = "../../apps/frontend/dist";
};

struct PackagingConfig {
  std::vector<std::string> icons;
  std::string licence_file;
  std::vector<std::string> external_bins;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  DevelopmentConfig development;
  PackagingConfig packaging;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "1.3.7"; no pre-release or build part.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

inline constexpr int kWindowIconSide = 32;
// 32 x 32 RGBA, 8 bits a channel, rows top to bottom.
using WindowIcon = std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>;

// The logo mark at window-icon size.
const WindowIcon& default_window_icon();

// The logo mark as `side` x `side` RGBA pixels in the window icon's layout;
// the installed program's menu icons are drawn with it.
std::vector<std::uint8_t> draw_logo_mark(int side);

struct AppContext {
  AppConfig config;
  PackageInfo package;
  const WindowIcon* default_icon = nullptr;
  PermissionAuthority authority;
  AssetTable assets;
  PagePattern pattern = PagePattern::Direct;
};

// Takes the asset table by value; no other input, no side effect.
AppContext generate_context(AssetTable assets);

// The context's construction is one long run of constant initialisation,
// done on a thread of its own with this stack.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextThreadError {
  enum class Kind : std::uint8_t {
    // Text: "unable to create thread with 8MiB stack: {system error}".
    ThreadNotStarted,
    // Construction threw; text: what it threw.
    Panicked,
  };
  Kind kind = Kind::Panicked;
  std::string text;
};

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it; an exception that leaves `work` becomes Panicked.
[[nodiscard]] std::expected<void, ContextThreadError> run_on_own_thread(
    const char* name, std::size_t stack_bytes, const std::function<void()>& work);

// generate_context on a thread named "tamsu-context" with an 8 MiB stack.
[[nodiscard]] std::expected<AppContext, ContextThreadError> build_context_on_own_thread(
    AssetTable assets);

}  // namespace tamsu::app
