/*
 * Checks the built context, the window configurations, version parsing, the thread runner and the
 * drawn mark against literal values. Most tests call one builder and compare its result; the
 * thread test also reads the stack size from inside the running thread and provokes both kinds of
 * failure. A deliberate change to a configured value therefore has to be repeated here.
 */
#include "tamsu/app/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

TEST(AppContext, ConfigurationHoldsTheMainWindowOnly) {
  AppContext context = generate_context(AssetTable{});
  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Tamsu");
  // Written out instead of read from `program_version`, so a new product version must be entered
  // here and in the `SemVer` below.
  EXPECT_EQ(config.version, "1.3.7");
  EXPECT_EQ(config.identifier, "ai.tamsu.app");
  // An assertion, not an expectation, because the next line indexes the first window.
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tamsu");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 720);
  EXPECT_TRUE(main.visible && main.resizable && main.decorations && main.focus);
  EXPECT_FALSE(main.drag_drop_enabled || main.zoom_hotkeys_enabled || main.incognito ||
               main.always_on_top);

  EXPECT_EQ(context.package.name, "Tamsu");
  EXPECT_EQ(context.package.version, (SemVer{1, 3, 7}));
  EXPECT_EQ(config.security.csp, kProductionCsp);
  // Pages reach the core through the ipc: scheme only, and fetch nothing of
  // their own origin but playback copies: no http origin.
  EXPECT_NE(config.security.csp.find("connect-src ipc: tamsu://localhost/playback/;"),
            std::string_view::npos);
  EXPECT_EQ(config.security.csp.find("http:"), std::string_view::npos);
#ifndef TAMSU_DEVELOPMENT
  // Release builds know no development server.
  EXPECT_TRUE(config.security.dev_csp.empty());
  EXPECT_TRUE(config.development.dev_url.empty());
#endif
  EXPECT_EQ(config.packaging.external_bins, std::vector<std::string>{"binaries/tamsu-llm"});
  // Counts the grants only; adding or removing one means changing this number.
  EXPECT_EQ(context.authority.grants().size(), 8u);
  ASSERT_NE(context.default_icon, nullptr);
  // 32 × 32 pixels at four bytes each.
  EXPECT_EQ(context.default_icon->size(), 4096u);
}

TEST(AppContext, SmallWindowsAreHiddenUndecoratedAndFixed) {
  struct Case {
    WindowConfig window;
    std::string_view label;
    double width;
    double height;
  };
  for (const Case& c : {Case{mini_window_config(), "mini", 320, 108},
                        Case{reminder_window_config(), "reminder", 300, 116}}) {
    EXPECT_EQ(c.window.label, c.label);
    EXPECT_EQ(c.window.width, c.width);
    EXPECT_EQ(c.window.height, c.height);
    EXPECT_EQ(c.window.url, "index.html");
    // Four flags share one check, so a failure does not say which of them was set.
    EXPECT_FALSE(c.window.visible || c.window.decorations || c.window.resizable || c.window.create);
    EXPECT_TRUE(c.window.always_on_top && c.window.skip_taskbar);
  }
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.3.7"), (SemVer{1, 3, 7}));
  EXPECT_EQ(parse_semver("0.10.0"), (SemVer{0, 10, 0}));
  // Each text breaks one rule: too few dots, a suffix, a leading zero, an empty part, a letter, a
  // fourth part or a sign.
  for (const char* bad :
       {"", "1.3", "1.3.7-beta", "01.3.7", "1..7", "1.3.x", "1.3.7.1", "+1.3.7"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ContextThread, RunsWithTheLargeStackAndTurnsAThrowIntoPanicked) {
  std::size_t stack = 0;
  auto ran = run_on_own_thread("tamsu-context", kContextStackBytes, [&] {
    pthread_attr_t attr;
    // A failed assertion here leaves only the lambda, not the test; `stack` then stays 0 and the
    // size check below fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran);
  // At least, not equal, since the system may give a thread more than was asked for.
  EXPECT_GE(stack, kContextStackBytes);

  auto panicked = run_on_own_thread("tamsu-context", kContextStackBytes,
                                    [] { throw std::runtime_error("constant failed to parse"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, ContextThreadError::Kind::Panicked);
  EXPECT_EQ(panicked.error().text, "constant failed to parse");

  // One byte is below the smallest stack pthreads accept, so the size is refused and the lambda
  // never runs.
  auto refused = run_on_own_thread("tamsu-context", 1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ContextThreadError::Kind::ThreadNotStarted);
  // Only the start is compared, because the rest holds the system's own error wording.
  EXPECT_TRUE(refused.error().text.starts_with("unable to create thread with 8MiB stack: "))
      << refused.error().text;

  auto context = build_context_on_own_thread(AssetTable{});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.windows.size(), 1u);
}

TEST(WindowIcon, IsAnOpaqueMarkOnATransparentSquare) {
  const WindowIcon& icon = default_window_icon();
  // Pixels lie row by row with alpha as the fourth byte, so (16, 16) is byte (16 × 32 + 16) × 4 +
  // 3 = 2115.
  auto alpha = [&](int x, int y) {
    return icon[static_cast<std::size_t>((y * kWindowIconSide + x) * 4 + 3)];
  };
  // A corner is about 21.9 pixels from the centre, well outside the radius of 15.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

// The menu's icons are the window's mark drawn larger: at 32 pixels the
// same bytes, and at every size a transparent corner, an opaque disc and
// its dark middle bar.
TEST(WindowIcon, TheMarkScalesToTheMenuSizes) {
  const std::vector<std::uint8_t> at_window = draw_logo_mark(kWindowIconSide);
  const WindowIcon& icon = default_window_icon();
  // The form with four iterators also compares the lengths, so a shorter or longer drawing fails.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), at_window.begin(), at_window.end()));
  for (int side : {16, 48, 128, 256}) {
    const std::vector<std::uint8_t> mark = draw_logo_mark(side);
    ASSERT_EQ(mark.size(), static_cast<std::size_t>(side * side * 4)) << side;
    auto px = [&](int x, int y, int channel) {
      return mark[static_cast<std::size_t>(((y * side) + x) * 4 + channel)];
    };
    EXPECT_EQ(px(0, 0, 3), 0) << side;
    EXPECT_EQ(px(side / 2, side / 2, 3), 255) << side;
    EXPECT_EQ(px(side / 2, side / 2, 0), 0x1A) << side;
    // Straight above the middle bar but still on the disc: at side 16 this is row 2, 5.5 pixels
    // from the centre, where the bar reaches 4 and the disc 7.5.
    EXPECT_EQ(px(side / 2, side / 8, 0), 0xF2) << side;
  }
  EXPECT_TRUE(draw_logo_mark(0).empty());
}

}  // namespace
}  // namespace tamsu::app
