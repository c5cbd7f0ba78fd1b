#include "tamsu/syncsafe/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(TempSiblingWriter, ReadsTheWritersIdFromOurNamesOnly) {
  struct NameCase {
    std::string_view name;
    std::optional<pid_t> writer;
  };
  const NameCase cases[] = {
      {"manifest.json.tmp.4242.17", 4242},
      {"notes.md.tmp.1.0", 1},
      {".tmp.77.3", 77},
      {"manifest.json", std::nullopt},
      {"manifest.json.tmp", std::nullopt},
      {"manifest.json.tmp.4242", std::nullopt},
      {"manifest.json.tmp.42a.1", std::nullopt},
      {"manifest.json.tmp.4242.", std::nullopt},
      {"manifest.json.temp.4242.1", std::nullopt},
      {".syncthing.notes.md.tmp", std::nullopt},
      {"x.tmp.99999999999999999999.1", std::nullopt},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(temp_sibling_writer(c.name), c.writer) << c.name;
    // Every name the writer is read from is one is_temp_name knows.
    if (c.writer) {
      EXPECT_TRUE(is_temp_name(c.name)) << c.name;
    }
  }
  const std::string made = temp_sibling_path("/x/meta.json").filename().string();
  EXPECT_EQ(temp_sibling_writer(made), ::getpid()) << made;
}

// A process id no process has: a child that has ended and been reaped.
pid_t ended_child() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void write_changed_at(const fs::path& path, std::chrono::system_clock::time_point changed) {
  std::ofstream(path) << "partial";
  const auto at = std::chrono::duration_cast<seconds>(changed.time_since_epoch()).count();
  const timespec times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A child that waits until it is killed, and kills it when it goes.
struct RunningChild {
  RunningChild() : pid(::fork()) {
    if (pid == 0) {
      ::pause();
      _exit(0);
    }
  }
  ~RunningChild() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid;
};

// Only a writer that is gone, quiet for a minute, loses its file: this
// process's own files and those of another process that runs stay; a
// process id given again to a process that started after the file last
// changed is not its writer's.
TEST(DeadTempSiblings, GoOnlyWhenTheirWriterIsGoneAndQuiet) {
  TestDir dir;
  const RunningChild running;
  const auto now = std::chrono::system_clock::now();
  // The files are looked at a minute and a second after they changed.
  common::FakeClock clock(now + seconds(61));
  const pid_t gone = ended_child();
  const pid_t mine = ::getpid();
  struct FileCase {
    std::string name;
    seconds changed;  // from now
    bool dead;
  };
  const FileCase cases[] = {
      {fmt::format("manifest.json.tmp.{}.1", gone), seconds(0), true},
      {fmt::format("notes.md.tmp.{}.2", gone), seconds(2), false},
      {fmt::format("meta.json.tmp.{}.3", mine), seconds(0), false},
      {fmt::format("speakers.json.tmp.{}.4", running.pid), seconds(0), false},
      // Changed before this process started: an earlier process of the
      // same id wrote it.
      {fmt::format("meta.json.tmp.{}.5", mine), -seconds(24 * 3600), true},
      {"transcript.md.tmp", -seconds(3600), false},
      {"transcript.md", -seconds(3600), false},
  };
  for (const FileCase& c : cases) write_changed_at(dir / c.name, now + c.changed);
  fs::create_directories(dir / "chunks" / "0001");
  const fs::path deep = dir / "chunks" / "0001" / fmt::format("mic.wav.tmp.{}.9", gone);
  write_changed_at(deep, now - seconds(600));
  for (const FileCase& c : cases)
    EXPECT_EQ(is_dead_temp_sibling(dir / c.name, clock), c.dead) << c.name;

  // Only the folder itself, then beneath it too.
  EXPECT_EQ(remove_dead_temp_siblings(dir.path(), clock, false), 2u);
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_EQ(remove_dead_temp_siblings(dir.path(), clock), 1u);
  for (const FileCase& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.dead) << c.name;
  EXPECT_FALSE(fs::exists(deep));
}

// A link named as a temporary sibling is never removed, nor is what it
// points to; a folder of that name is not a file.
TEST(DeadTempSiblings, LeaveLinksAndFoldersAlone) {
  TestDir dir;
  const auto now = std::chrono::system_clock::now();
  common::FakeClock clock(now);
  const pid_t gone = ended_child();
  fs::create_directories(dir / "outside");
  write_changed_at(dir / "outside" / "keep.json", now - seconds(3600));
  const fs::path link = dir / fmt::format("keep.json.tmp.{}.1", gone);
  fs::create_symlink(dir / "outside" / "keep.json", link);
  fs::create_directories(dir / fmt::format("folder.tmp.{}.2", gone));
  EXPECT_EQ(remove_dead_temp_siblings(dir.path(), clock), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.json"));
  EXPECT_TRUE(fs::is_directory(dir / fmt::format("folder.tmp.{}.2", gone)));
}

}  // namespace
}  // namespace tamsu::syncsafe
