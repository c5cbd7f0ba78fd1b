/*
 * Runs init_logging on a real temporary folder and checks what it leaves behind: old files gone, a
 * daily file that takes records, and a refusal the second time. The installed logger is
 * process-wide and stays, so the steps that need it sit in one test and depend on their order. The
 * other test fails while the folder is being made, before any install, so it holds whether it runs
 * first or last.
 */
#include "tamsu/logging/init.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "format.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so the caller sees a failed comparison and not
// an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One case: the logger, once installed, stays for the process.
TEST(InitLogging, InstallsOnceCleansUpAndWritesTheDailyFile) {
  tamsu::testing::TempDir temp("tamsu-init");
  const std::filesystem::path root = temp.path();
  std::filesystem::path logs = root / "logs";
  std::filesystem::create_directories(logs);
  const auto now_file = std::filesystem::file_time_type::clock::now();
  std::ofstream(logs / "tamsu-host-2020-01-01.log") << "old\n";
  // Eight and six days lie on either side of the retention of 604800 seconds, which is seven days.
  // Both names carry dates from 2020, so the surviving file shows that the last change decides and
  // not the name.
  std::filesystem::last_write_time(logs / "tamsu-host-2020-01-01.log", now_file - 8 * 24h);
  std::ofstream(logs / "tamsu-host-2020-01-03.log") << "recent\n";
  std::filesystem::last_write_time(logs / "tamsu-host-2020-01-03.log", now_file - 6 * 24h);

  auto fresh = init_logging(logs, false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
  EXPECT_FALSE(std::filesystem::exists(logs / "tamsu-host-2020-01-01.log"));
  EXPECT_TRUE(std::filesystem::exists(logs / "tamsu-host-2020-01-03.log"));

  std::optional<std::string> host = read_host_name();
  std::string label = machine_label(host ? std::optional<std::string_view>(*host) : std::nullopt);
  EXPECT_EQ(fresh->parent_path(), logs);
  EXPECT_EQ(fresh->filename(), log_file_name(label, common::local_civil_now(common::real_clock())));

  TAMSU_INFO("tamsu_app", "tamsu profile: {}", root.string());
  TAMSU_DEBUG("tamsu_app", "not in a quiet file");
  std::string text = read_file(*fresh);
  EXPECT_NE(text.find(" [INFO  tamsu_app] tamsu profile: " + root.string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not in a quiet file"), std::string::npos);

  // A message a megabyte long is cut, its line whole and under 2 KiB.
  TAMSU_WARN("tamsu_app", "unknown model {}", std::string(1048576, 'm'));
  text = read_file(*fresh);
  const std::size_t cut = text.find("unknown model ");
  ASSERT_NE(cut, std::string::npos);
  // When no line feed comes before the match, rfind gives npos and the + 1 wraps to 0, the start
  // of the text.
  const std::size_t line_start = text.rfind('\n', cut) + 1;
  const std::string line = text.substr(line_start, text.find('\n', cut) - line_start);
  EXPECT_LT(line.size(), 2048u);
  // The number is the size before the cut: 14 bytes of "unknown model " plus 1048576.
  EXPECT_TRUE(line.ends_with("\u2026 (1048590 bytes)")) << line.substr(line.size() - 40);

  // The folder is made before the install is refused; the first logger stays.
  auto second = init_logging(root / "other" / "logs", true);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text.starts_with("install logger: ")) << second.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((root / "other").c_str(), &st), 0);
  // The missing parent is checked, not the last folder, since each level that init_logging creates
  // gets the private mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TAMSU_WARN("tamsu_app", "still the first file");
  EXPECT_NE(read_file(*fresh).find("still the first file"), std::string::npos);
}

// The kernel refuses new folders under /proc even to root, so this fails whoever runs the test.
TEST(InitLogging, UncreatableFolderIsReported) {
  auto result = init_logging("/proc/tamsu-no-such/logs", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("create logs dir: ")) << result.error().text;
}

}  // namespace
}  // namespace tamsu::log
