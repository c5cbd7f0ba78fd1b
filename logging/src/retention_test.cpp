#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "format.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

TEST(RemoveOldLogFiles, DeletesOnlyOldLogFilesOfTheProgram) {
  tamsu::testing::TempDir temp("tamsu-ret");
  const std::filesystem::path dir = temp.path();
  const auto now = std::chrono::system_clock::now();
  const auto now_file = std::filesystem::file_time_type::clock::now();

  struct Case {
    const char* name;
    std::chrono::hours age;
    bool kept;
  };
  const Case cases[] = {
      {"tamsu-host-2020-01-01.log", 8 * 24h, false},
      {"tamsu-host-2026-03-08.log", 6 * 24h, true},
      {"notes.log", 8 * 24h, true},
      {"tamsu-host.txt", 8 * 24h, true},
      {"tamsu.log.1", 8 * 24h, false},
      {"tamsu.log", 8 * 24h, true},       // only rolled copies, "tamsu.log." and more
      {"tamsu-\xff.log", 8 * 24h, true},  // not valid text
      {"tamsu-host-2026-03-07.log", 7 * 24h + 1h, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "x\n";
    std::filesystem::last_write_time(dir / c.name, now_file - c.age);
  }
  // A folder with a matching name is not a file to remove.
  std::filesystem::create_directory(dir / "tamsu-dir.log");
  std::filesystem::last_write_time(dir / "tamsu-dir.log", now_file - 30 * 24h);

  remove_old_log_files(dir, now);

  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tamsu-dir.log"));
}

// Start-up runs the clean-up before anything else looked at the folder: a
// missing folder is neither made nor an error, and an old log file given in
// place of the folder is not a folder of logs to clean.
TEST(RemoveOldLogFiles, MissingFolderOrAFileInItsPlaceIsLeftAlone) {
  tamsu::testing::TempDir temp("tamsu-ret");
  const auto now = std::chrono::system_clock::now();
  const std::filesystem::path missing = temp / "logs";
  remove_old_log_files(missing, now);
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::filesystem::path file = temp / "tamsu-host-2020-01-01.log";
  std::ofstream(file) << "old\n";
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 30 * 24h);
  remove_old_log_files(file, now);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace tamsu::log
