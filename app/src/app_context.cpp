/*
 * Assembles the context the application starts from: window configurations, security policy,
 * packaging data, permissions, version, icon and page assets. `generate_context` gathers these
 * from the small builders above it and throws if the product version does not parse.
 * `build_context_on_own_thread` runs it through `run_on_own_thread`, which gives the work a stack
 * of a chosen size, waits for it to end and hands back an exception as an error value. The drawing
 * code yields RGBA bytes and keeps no state; only the default icon is cached.
 */
#include "tamsu/app/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/build_info.hpp"

namespace tamsu::app {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Leading zeros are not allowed in a version number, except "0" itself.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character that is not a digit without reporting an error, so
  // "7-beta" gives 7 with `end` short of the text; comparing `end` refuses it. A number too large
  // for 64 bits is reported in `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A gold disc with three dark sound bars, drawn with soft edges so it reads
// at 32 pixels; the shapes are laid out on a 32-pixel grid and scaled, so
// the 32-pixel mark is the window's icon exactly.
std::vector<std::uint8_t> draw_logo_mark(int side) {
  if (side <= 0) return {};
  const double scale = side / 32.0;
  // Pixel positions are whole numbers, so the middle of an even side lies between two pixels: 15.5
  // for a side of 32.
  const double centre = side / 2.0 - 0.5;
  const double radius = 15.0 * scale;
  const struct {
    double x;
    double half_height;
  } bars[] = {{10.0, 4.5}, {15.5, 8.0}, {21.0, 5.5}};
  const auto size = static_cast<std::size_t>(side);
  std::vector<std::uint8_t> icon(size * size * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double dx = x - centre;
      const double dy = y - centre;
      // The edge fades over one pixel. At side 32 the radius is 15: a distance of 14.5 or less is
      // opaque, 15 gives one half, and 15.5 or more is transparent.
      const double coverage = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
      bool on_bar = false;
      for (const auto& bar : bars) {
        // Scales the middle of the grid pixel, not its corner, hence the half added and taken off
        // again. The 15.5 bar stays at 15.5 for side 32 and lands on 31.5 for side 64.
        const double bar_x = (bar.x + 0.5) * scale - 0.5;
        if (std::abs(x - bar_x) <= 1.5 * scale && std::abs(dy) <= bar.half_height * scale)
          on_bar = true;
      }
      std::uint8_t* px =
          &icon[(static_cast<std::size_t>(y) * size + static_cast<std::size_t>(x)) * 4];
      if (on_bar) {
        px[0] = 0x1A, px[1] = 0x10, px[2] = 0x15;
      } else {
        px[0] = 0xF2, px[1] = 0xA9, px[2] = 0x00;
      }
      // Colour is written at full strength even outside the disc; only alpha carries the soft
      // edge, so the pixels are not premultiplied.
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return icon;
}

namespace {

// Shared by the caller and its thread. It lives on the caller's stack, and an empty `failure`
// means the work returned normally.
struct ThreadJob {
  const std::function<void()>* work = nullptr;
  std::string name;
  std::string failure;
};

// An exception must not leave a thread's start function, as that would end the process, so each
// one is turned into text in the job.
void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Thread names are at most 15 bytes; a longer one is cut, not refused.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  try {
    (*job->work)();
  } catch (const std::exception& e) {
    // An empty `what()` is replaced, since an empty `failure` would read as success.
    job->failure = *e.what() != '\0' ? e.what() : "unknown error";
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// `rc` is the pthread call's return value; these functions return their error number instead of
// setting `errno`.
ContextThreadError thread_not_started(int rc) {
  return ContextThreadError{ContextThreadError::Kind::ThreadNotStarted,
                            fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                                        std::strerror(rc), rc)};
}

}  // namespace

// Binary search, so `entries` must be sorted by path in byte order; otherwise a path that is
// present can be missed. `lower_bound` gives the first entry not less than `path`, which may be a
// different one, hence the equality check.
const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const AssetEntry& entry, std::string_view p) { return entry.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

// A page that is not listed and a page listed without hashes both give an empty span.
std::span<const std::string_view> AssetTable::hashes_of_page(std::string_view path) const {
  for (const PageScriptHashes& page : page_hashes) {
    if (page.path == path) return page.hashes;
  }
  return {};
}

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1100;
  window.height = 720;
  return window;
}

namespace {

// Fields not set here keep the defaults of `WindowConfig`, so a changed default reaches these
// windows too.
WindowConfig small_window(std::string label, double width, double height) {
  WindowConfig window;
  window.label = std::move(label);
  window.create = false;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = width;
  window.height = height;
  window.visible = false;
  window.decorations = false;
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.resizable = false;
  return window;
}

}  // namespace

WindowConfig mini_window_config() { return small_window("mini", 320, 108); }
WindowConfig reminder_window_config() { return small_window("reminder", 300, 116); }

std::optional<SemVer> parse_semver(std::string_view text) {
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch};
}

// Drawn once, on the first call; the language makes that initialisation thread-safe. The reference
// stays valid until the program's statics are destroyed, so a context can keep a pointer to it.
const WindowIcon& default_window_icon() {
  static const WindowIcon icon = [] {
    WindowIcon drawn{};
    const std::vector<std::uint8_t> pixels = draw_logo_mark(kWindowIconSide);
    // `std::copy` checks no bounds: `WindowIcon` must hold side × side × 4 bytes, 4096 for a side
    // of 32.
    std::copy(pixels.begin(), pixels.end(), drawn.begin());
    return drawn;
  }();
  return icon;
}

AppContext generate_context(AssetTable assets) {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(common::program_version());
  config.identifier = std::string(kAppIdentifier);
  config.windows = {main_window_config()};

  config.security.csp = kProductionCsp;
#ifdef TAMSU_DEVELOPMENT
  config.security.dev_csp = kDevelopmentCsp;
  config.development.dev_url = std::string(kDevelopmentUrl);
#endif

  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                            "icons/icon.icns", "icons/icon.ico"};
  config.packaging.licence_file = "../../LICENSE";
  config.packaging.external_bins = {"binaries/tamsu-llm"};

  context.authority = application_permission_authority();

  auto version = parse_semver(common::program_version());
  // Under `build_context_on_own_thread` this throw reaches the caller as a `Panicked` error.
  if (!version) throw std::runtime_error("the product version is not a semantic version");
  context.package = PackageInfo{std::string(kProductName), *version, "", "", "tamsu"};
  context.default_icon = &default_window_icon();
  context.assets = assets;
  context.pattern = PagePattern::Direct;
  return context;
}

std::expected<void, ContextThreadError> run_on_own_thread(const char* name, std::size_t stack_bytes,
                                                          const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(thread_not_started(rc));
  ThreadJob job{&work, name, {}};
  pthread_t thread{};
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // Skipped when the stack size was refused, so `rc` keeps the first failure and both cases share
  // the error return below. The attributes are destroyed either way.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(thread_not_started(rc));
  // `job` and `work` are borrowed by the thread, so the function may not return before it ends.
  // The join also makes `failure` readable here without a lock.
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    return std::unexpected(
        ContextThreadError{ContextThreadError::Kind::Panicked, std::move(job.failure)});
  }
  return {};
}

std::expected<AppContext, ContextThreadError> build_context_on_own_thread(AssetTable assets) {
  std::optional<AppContext> built;
  auto ran = run_on_own_thread("tamsu-context", kContextStackBytes,
                               [&] { built = generate_context(assets); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  // `built` is set whenever `ran` holds a value, because the lambda either finished the assignment
  // or threw.
  return std::move(*built);
}

}  // namespace tamsu::app
