#include "tamsu/audio/capturing_apps.hpp"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {

void PrintTo(const CaptureApp& app, std::ostream* out) { *out << app.label << "/" << app.pid; }

namespace {

// A stat line as the kernel writes it: pid, (comm), state, then fields 4…
// with the parent at field 4 and the start time at field 22.
std::string stat_line(std::uint32_t pid, std::string_view comm, std::uint32_t parent,
                      std::uint64_t start) {
  return fmt::format("{} ({}) S {} {} {} 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000 200\n",
                     pid, comm, parent, pid, pid, start);
}

TEST(ProcStat, ReadsFromTheLastParenthesis) {
  EXPECT_EQ(parse_proc_stat(stat_line(42, "pw-record", 7, 12345)), (ProcStat{12345, 7}));
  // A command name may hold ") " and look like more fields.
  EXPECT_EQ(parse_proc_stat(stat_line(42, "evil) S 1 2 3 (x", 7, 99)), (ProcStat{99, 7}));
  EXPECT_EQ(parse_proc_stat(stat_line(42, "x", 7, 18446744073709551615ULL)),
            (ProcStat{18446744073709551615ULL, 7}));
  EXPECT_EQ(parse_proc_stat("42 x S 7 1 2"), std::nullopt);      // no ")"
  EXPECT_EQ(parse_proc_stat("42 (x) S 7 1 2 3"), std::nullopt);  // too few fields
  const std::string tail = " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 ";
  EXPECT_EQ(parse_proc_stat("42 (x) S +7" + tail + "+55 1000"), (ProcStat{55, 7}));
  EXPECT_EQ(parse_proc_stat("42 (x) S -7" + tail + "55 1000"), std::nullopt);
  EXPECT_EQ(parse_proc_stat("42 (x) S 7" + tail + "55x 1000"), std::nullopt);
}

class FakeProc {
 public:
  void add(std::uint32_t pid, std::uint32_t parent, std::uint64_t start) {
    const auto folder = dir_.path() / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "stat") << stat_line(pid, "app) (", parent, start);
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"tamsu-fake-proc"};
};

TEST(CapturingApps, DropsThisProgramAndItsDescendants) {
  constexpr std::uint32_t kSelf = 100;
  FakeProc proc;
  proc.add(1, 0, 1);
  proc.add(kSelf, 1, 50);
  proc.add(101, kSelf, 60);  // our child
  proc.add(102, 101, 70);    // our grandchild
  proc.add(200, 1, 80);      // someone else's
  proc.add(201, 200, 90);
  proc.add(300, 1, 500);  // parent of 301, but started after it: 301's pid was reused
  proc.add(301, 300, 400);
  // Chains whose last process is our child: reaching us takes as many
  // climbs as the chain is long, and 63 are allowed.
  const auto chain = [&](std::uint32_t first, std::uint32_t length) {
    for (std::uint32_t i = 0; i + 1 < length; ++i) proc.add(first + i, first + i + 1, 60);
    proc.add(first + length - 1, kSelf, 60);
  };
  chain(1000, 64);
  chain(2000, 63);

  const std::vector<CaptureApp> apps = {
      {"self", kSelf}, {"child", 101},  {"grandchild", 102}, {"other", 201},
      {"gone", 999},   {"reused", 301}, {"deep", 1000},      {"just deep enough", 2000}};
  EXPECT_EQ(
      without_own_processes(apps, kSelf, proc.root()),
      (std::vector<CaptureApp>{{"other", 201}, {"gone", 999}, {"reused", 301}, {"deep", 1000}}));
}

TEST(CapturingApps, RealChildIsOurs) {
  common::ChildCommand sleeper{.program = "sleep", .args = {"30"}};
  auto child = common::spawn_child(sleeper);
  ASSERT_TRUE(child) << child.error().display();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::vector<CaptureApp> apps = {{"child", static_cast<std::uint32_t>(child->pid())},
                                        {"init", 1}};
  EXPECT_EQ(without_own_processes(apps, self, "/proc"), (std::vector<CaptureApp>{{"init", 1}}));
}

}  // namespace
}  // namespace tamsu::audio
