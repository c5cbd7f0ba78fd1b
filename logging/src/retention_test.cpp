#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "format.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

TEST(RemoveOldLogFiles, DeletesOnlyOldLogFilesOfTheProgram) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-ret-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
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
  std::filesystem::remove_all(dir);
}

TEST(RemoveOldLogFiles, MissingFolderIsIgnored) {
  remove_old_log_files("/nonexistent/tamsu/logs", std::chrono::system_clock::now());
}

}  // namespace
}  // namespace tamsu::log
