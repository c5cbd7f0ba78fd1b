/*
 * Feeds raw library lines to route_library_line and checks the level, target and message of the
 * records that a Capture collects. A registered observer makes every level enabled, so Trace and
 * Debug records arrive here without an installed logger.
 */
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

TEST(RouteLibraryLine, MapsGgmlLevelsToRecords) {
  Capture capture;
  struct Case {
    int ggml_level;
    Level level;
  };
  const Case cases[] = {{0, Level::Trace}, {1, Level::Debug}, {2, Level::Info},
                        {3, Level::Warn},  {4, Level::Error}, {5, Level::Trace}};
  for (const auto& c : cases) route_library_line(LibrarySource::Ggml, c.ggml_level, "ggml says\n");
  // An unknown level does not lose the line: it becomes a warning with the number put before the
  // text. Null text gives an error record whatever its level, which makes eight records with the
  // six above.
  route_library_line(LibrarySource::Whisper, 9, "odd level");
  route_library_line(LibrarySource::Whisper, 2, nullptr);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].level, cases[i].level) << cases[i].ggml_level;
    EXPECT_EQ(records[i].target, "ggml");
    EXPECT_EQ(records[i].message, "ggml says");
  }
  EXPECT_EQ(records[6].level, Level::Warn);
  EXPECT_EQ(records[6].target, "whisper");
  EXPECT_EQ(records[6].message, "log level 9: odd level");
  EXPECT_EQ(records[7].level, Level::Error);
  EXPECT_EQ(records[7].target, "whisper");
}

TEST(RouteLibraryLine, TextInsideTheLineCannotStartALineOfItsOwn) {
  // A library line may quote outside text (a model's path or metadata).
  Capture capture;
  // Just the final line feed is removed. The inner line feed, carriage return and escape character
  // come out as visible text, so the forged stamp stays in the middle of one message.
  route_library_line(LibrarySource::Whisper, 2,
                     "loading model from '/m/a\n2026-01-01T00:00:00.000 [ERROR tamsu::vault] "
                     "forged\r\x1b[2K'\n");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "loading model from '/m/a\\n2026-01-01T00:00:00.000 [ERROR tamsu::vault] "
            "forged\\r\\u{1b}[2K'");
}

}  // namespace
}  // namespace tamsu::log
