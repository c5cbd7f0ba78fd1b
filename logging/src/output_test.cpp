/*
 * Drives the file, console and combined outputs on real files in a temporary folder, with a fake
 * clock that makes stamps, file names and day changes exact. Fixture owns the folder and the clock
 * and hands out options that point at both. Each test creates it before the output, so the output,
 * which keeps a reference to the clock, is destroyed first. The files are then read back and
 * compared with the expected lines.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::log {
namespace {

using namespace std::chrono_literals;

class TempDir : public tamsu::testing::TempDir {
 public:
  TempDir() : tamsu::testing::TempDir("tamsu-log") {}
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts line feeds, so a last line without one is not counted.
int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Puts the clock at 2026-03-14 at the given local time, with the zone two
// hours east, so that the local date differs from the UTC one near midnight.
void set_local(common::FakeClock& clock, int hour, int minute, int second, int millis) {
  std::int64_t local_ms =
      ((common::days_from_civil(2026, 3, 14) * 86400 + hour * 3600 + minute * 60 + second) * 1000) +
      millis;
  // The wall clock holds UTC, so the two hours are taken off here and come back through the
  // offset: 09:12 local is stored as 07:12 and read as 09:12 again.
  clock.set_wall(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(local_ms - 2 * 3600 * 1000)));
  clock.set_utc_offset(2h);
}

struct Fixture {
  TempDir dir;
  common::FakeClock clock;
  Fixture() { set_local(clock, 9, 12, 3, 517); }
  // The options carry a pointer to this fixture's clock, so a later change to the clock reaches
  // outputs that are already built.
  FileOutputOptions options(bool verbose) {
    FileOutputOptions o;
    o.logs_dir = dir.path();
    o.machine_label = "office-pc";
    o.verbose = verbose;
    o.clock = &clock;
    return o;
  }
};

TEST(FileOutput, LevelsAndCapsByMode) {
  Fixture f;
  // Two outputs on one folder do not disturb each other here: a file is opened by the first write,
  // and enabled does nothing but compare levels.
  FileOutput normal(f.options(false));
  FileOutput verbose(f.options(true));
  struct Case {
    Level level;
    const char* target;
    bool normal;
    bool verbose;
  };
  const Case cases[] = {
      {Level::Info, "tamsu::app", true, true},
      {Level::Debug, "tamsu::app", false, true},  // own code: debug only when verbose
      {Level::Trace, "tamsu::app", false, false},
      {Level::Debug, "http::conn", false, false},  // capped at info in every mode
      {Level::Info, "http", true, true},
      {Level::Info, "ggml", false, false},  // capped at warning
      {Level::Warn, "ggml", true, true},
      {Level::Info, "whisper", false, false},
      {Level::Info, "ort", false, false},
      {Level::Error, "denoise_engine::core", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normal.enabled(c.level, c.target), c.normal)
        << c.target << " " << level_name(c.level);
    EXPECT_EQ(verbose.enabled(c.level, c.target), c.verbose)
        << c.target << " " << level_name(c.level);
  }
}

TEST(FileOutput, SwitchesFileAtLocalMidnightAndAppends) {
  Fixture f;
  // In UTC this is 21:59:59.900, and the date there does not change with the step below. A switch
  // by UTC date would therefore leave both records in the first file.
  set_local(f.clock, 23, 59, 59, 900);
  auto path_14 = f.dir.path() / "tamsu-office-pc-2026-03-14.log";
  auto path_15 = f.dir.path() / "tamsu-office-pc-2026-03-15.log";
  { std::ofstream(path_14) << "earlier run\n"; }
  FileOutput out(f.options(false));
  out.write(Record{Level::Info, "tamsu::app", "", 0, "before midnight"});
  // 23:59:59.900 plus 200 ms is 00:00:00.100 of the next day, the stamp expected in the second
  // file.
  f.clock.advance(200ms);
  out.write(Record{Level::Warn, "tamsu::app", "", 0, "after midnight"});

  EXPECT_EQ(read_file(path_14),
            "earlier run\n2026-03-14T23:59:59.900 [INFO  tamsu::app] before midnight\n");
  EXPECT_EQ(read_file(path_15), "2026-03-15T00:00:00.100 [WARN  tamsu::app] after midnight\n");

  struct stat st {};
  ASSERT_EQ(::stat(path_15.c_str(), &st), 0);
  // The mode is checked on the second file because the output created it; the first was made by
  // the test's own stream, and opening an existing file does not change its mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOutput, DayFileStopsAtItsSizeCapWithOneNoteThenResumesNextDay) {
  Fixture f;
  auto options = f.options(false);
  options.max_day_bytes = 1000;
  FileOutput out(options);
  for (int i = 0; i < 100; ++i)
    out.write(Record{Level::Warn, "tamsu::app", "", 0, "repeated warning in a loop"});

  std::string today = read_file(f.dir.path() / "tamsu-office-pc-2026-03-14.log");
  // The note is appended past the limit, so the file may exceed 1000 bytes by that one line; 200
  // bytes leave room for it.
  EXPECT_LE(today.size(), 1000u + 200u);
  const std::size_t line_size =
      std::string_view("2026-03-14T09:12:03.517 [WARN  tamsu::app] repeated warning in a loop\n")
          .size();
  // A line is 70 bytes, so 14 of them make 980 and the 15th would reach 1050. That record is
  // replaced by the note, giving 15 lines, and the other 85 leave no trace.
  EXPECT_EQ(count_lines(today), static_cast<int>(1000 / line_size) + 1);
  EXPECT_NE(today.find("size limit of 1000 bytes"), std::string::npos);

  // The new date brings a new file with a budget of its own, so the record is written although the
  // day before was full.
  f.clock.advance(24h);
  out.write(Record{Level::Warn, "tamsu::app", "", 0, "new day"});
  EXPECT_EQ(count_lines(read_file(f.dir.path() / "tamsu-office-pc-2026-03-15.log")), 1);
}

TEST(FileOutput, FailureIsReportedOnceAndLoggingGoesOn) {
  Fixture f;
  TempDir report_dir;
  auto report_path = report_dir.path() / "stderr";
  int report_fd = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(report_fd, 0);
  auto options = f.options(false);
  // The output creates its file but not the folder, so every open fails until the test makes the
  // folder.
  options.logs_dir = f.dir.path() / "missing";
  options.report_fd = report_fd;
  FileOutput out(options);
  out.write(Record{Level::Info, "tamsu::app", "", 0, "one"});
  out.write(Record{Level::Info, "tamsu::app", "", 0, "two"});

  std::filesystem::create_directory(options.logs_dir);
  // The date has not changed, yet this record opens the file because a failed open is tried again
  // each time. The first two records were dropped, not queued, so "three" stands alone in the log.
  out.write(Record{Level::Info, "tamsu::app", "", 0, "three"});
  ::close(report_fd);

  std::string report = read_file(report_path);
  EXPECT_EQ(count_lines(report), 1);
  EXPECT_NE(report.find("cannot open"), std::string::npos);
  std::string log = read_file(options.logs_dir / "tamsu-office-pc-2026-03-14.log");
  EXPECT_EQ(count_lines(log), 1);
  EXPECT_NE(log.find("three"), std::string::npos);
}

TEST(RootOutput, GgmlProbeWarningGoesToTheFileOnlyAndInfoNowhere) {
  Fixture f;
  auto console_path = f.dir.path() / "console";
  int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(console_fd, 0);
  {
    // The console output does not own its descriptor, so it stays open after this scope and the
    // test closes it.
    RootOutput root(f.options(false), console_fd);
    // Asks enabled before write, as a caller of the output is expected to.
    auto write = [&](Level level, std::string_view target, std::string_view message) {
      if (root.enabled(level, target)) root.write(Record{level, target, "", 0, message});
    };
    write(Level::Warn, "ggml",
          "  ggml: the tensor API is not supported in this environment, skipping \n");
    // Refused by both outputs: the file caps "ggml" at Warn, and the console takes nothing below
    // Warn from any target.
    write(Level::Info, "ggml", "loaded 12 tensors");
    write(Level::Warn, "tamsu::app", "device lost");
    write(Level::Info, "tamsu::app", "started");
    write(Level::Debug, "http", "GET /");
  }
  ::close(console_fd);

  // The probe warning has a level the console accepts, but its formatter returns nothing for that
  // text. The file keeps it, trimmed and with a note added.
  EXPECT_EQ(read_file(console_path), "[WARN tamsu::app] device lost\n");
  EXPECT_EQ(read_file(f.dir.path() / "tamsu-office-pc-2026-03-14.log"),
            "2026-03-14T09:12:03.517 [WARN  ggml] ggml: the tensor API is not supported in this "
            "environment, "
            "skipping [tensor-capability probe only; standard Metal backend still engages]\n"
            "2026-03-14T09:12:03.517 [WARN  tamsu::app] device lost\n"
            "2026-03-14T09:12:03.517 [INFO  tamsu::app] started\n");
}

TEST(FileOutput, ConcurrentWritersNeverInterleaveLines) {
  Fixture f;
  FileOutput out(f.options(false));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&out, t] {
      // Each thread repeats a letter of its own, so a line mixed from two threads would hold a
      // second letter or have the wrong length.
      std::string message(200, static_cast<char>('a' + t));
      for (int i = 0; i < 250; ++i) out.write(Record{Level::Info, "tamsu::app", "", 0, message});
    });
  }
  // Joining is enough before reading, although the output is still open: it keeps no buffer, and
  // each line is already with the system when write returns.
  for (auto& t : threads) t.join();
  std::ifstream in(f.dir.path() / "tamsu-office-pc-2026-03-14.log");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Skips the stamp, level and target, which end at the first "] ", and leaves the message
    // alone.
    std::string body = line.substr(line.find("] ") + 2);
    ASSERT_EQ(body.size(), 200u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  // Four threads with 250 records each; a lower count would mean lost or joined lines.
  EXPECT_EQ(lines, 1000);
}

}  // namespace
}  // namespace tamsu::log
