// A process killed in the middle of replacing a file must leave the old or
// the new content behind, never a mix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/leftovers.hpp"
#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

namespace fs = std::filesystem;

// Large enough that a write takes several system calls, and of different
// lengths so a torn file cannot pass for either.
const std::string kFirst(300 * 1024, 'a');
const std::string kSecond(200 * 1024 + 7, 'b');

[[noreturn]] void rewrite_forever(const fs::path& target) {
  for (std::uint64_t i = 0;; ++i) {
    const std::string& content = i % 2 == 0 ? kSecond : kFirst;
    if (!write_atomic(target, as_bytes(content))) _exit(3);
  }
}

// Starts a child that rewrites `target` for good and kills it (SIGKILL)
// after `delay`; the child is reaped.
void kill_rewriter_after(const fs::path& target, std::chrono::microseconds delay) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) rewrite_forever(target);
  std::this_thread::sleep_for(delay);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
}

TEST(WriteAtomicCrash, KilledWriterLeavesOldOrNewNeverTorn) {
  TestDir dir;
  const fs::path target = dir / "manifest.json";
  ASSERT_TRUE(write_atomic(target, as_bytes(kFirst)).has_value());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(500, 20000);
  int saw_first = 0;
  int saw_second = 0;
  for (int round = 0; round < 40; ++round) {
    kill_rewriter_after(target, std::chrono::microseconds(delay_us(random)));
    if (HasFatalFailure()) return;

    const std::string content = file_text(target);
    ASSERT_TRUE(content == kFirst || content == kSecond)
        << "round " << round << ": torn file of " << content.size() << " bytes";
    (content == kFirst ? saw_first : saw_second)++;
  }
  // Leftover siblings of killed writers are allowed; the target is whole.
  EXPECT_GT(saw_first + saw_second, 0);
}

// The batched form, flushed: each of its files whole, whichever step the
// kill cut.
TEST(WriteAtomicCrash, KilledBatchLeavesEachFileOldOrNewNeverTorn) {
  TestDir dir;
  const std::vector<fs::path> targets{dir / "meta.json", dir / "manifest.json", dir / "notes.json"};
  for (const fs::path& target : targets) ASSERT_TRUE(write_atomic(target, as_bytes(kFirst)));
  std::mt19937 random(54321);
  std::uniform_int_distribution<int> delay_us(500, 40000);
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        std::vector<AtomicWrite> writes;
        for (const fs::path& target : targets)
          writes.push_back({target, as_bytes(i % 2 == 0 ? kSecond : kFirst)});
        for (const auto& result : write_atomic_synced_all(writes))
          if (!result) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    for (const fs::path& target : targets) {
      const std::string content = file_text(target);
      ASSERT_TRUE(content == kFirst || content == kSecond)
          << "round " << round << ": torn " << target.filename() << " of " << content.size()
          << " bytes";
    }
  }
}

// What killed writers leave beside the file goes at the next clean-up, and
// the clean-up never takes the sibling of a writer that runs: one that
// lost its sibling between the write and the rename would stop (exit 3).
TEST(WriteAtomicCrash, KilledWritersLeftoversGoAndALiveWriterKeepsItsOwn) {
  TestDir dir;
  const fs::path target = dir / "manifest.json";
  ASSERT_TRUE(write_atomic(target, as_bytes(kFirst)).has_value());
  std::mt19937 random(777);
  std::uniform_int_distribution<int> delay_us(500, 20000);
  auto leftovers = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (temp_sibling_writer(entry.path().filename().native())) found.push_back(entry.path());
    return found;
  };
  for (int round = 0; round < 200 && leftovers().size() < 3; ++round) {
    kill_rewriter_after(target, std::chrono::microseconds(delay_us(random)));
    if (HasFatalFailure()) return;
  }
  const std::vector<fs::path> left = leftovers();
  ASSERT_FALSE(left.empty()) << "no kill landed between a write and its rename";

  const fs::path busy = dir / "meta.json";
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) rewrite_forever(busy);
  // A minute on: only the writer's running keeps its sibling.
  common::FakeClock clock(std::chrono::system_clock::now() + std::chrono::seconds(61));
  std::uint64_t removed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until)
    removed += remove_dead_temp_siblings(dir.path(), clock);
  int status = 0;
  EXPECT_EQ(::waitpid(live, &status, WNOHANG), 0) << "the live writer stopped: " << status;
  ::kill(live, SIGKILL);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_EQ(removed, left.size());
  for (const fs::path& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  const std::string content = file_text(target);
  EXPECT_TRUE(content == kFirst || content == kSecond);
}

}  // namespace
}  // namespace tamsu::syncsafe
