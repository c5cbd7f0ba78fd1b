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

TEST(WriteAtomicCrash, KilledWriterLeavesOldOrNewNeverTorn) {
  TestDir dir;
  const fs::path target = dir / "manifest.json";
  ASSERT_TRUE(write_atomic(target, as_bytes(kFirst)).has_value());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(500, 20000);
  int saw_first = 0;
  int saw_second = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) rewrite_forever(target);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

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

}  // namespace
}  // namespace tamsu::syncsafe
