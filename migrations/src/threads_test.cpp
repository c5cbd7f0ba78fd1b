/*
 * Exercises MigrationThreads with real threads and a marker file in a temporary folder. The tests
 * hold a job at a known point, act while it is held, then let it go and check the run counters,
 * the log lines and the recorded ids. Waiting goes through wait_until with a ten-second limit, so
 * a pass that hangs fails the test instead of blocking it there. Once idle answers true the pass
 * has logged and recorded its result, which is why the checks follow it.
 */
#include "tamsu/migrations/threads.hpp"

#include <atomic>
#include <latch>
#include <semaphore>
#include <set>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/migrations/record.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsu::testing::wait_until;

// A pass that waits until the test lets it end.
struct HeldJob {
  // Starts at zero, so the job blocks until the test releases it; one release lets exactly one run
  // through.
  std::binary_semaphore release{0};
  // Raised before the job blocks, so a value of 1 tells the test that the pass is running and
  // held.
  std::atomic<int> runs{0};
  MigrationJob job() {
    return [this](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
      runs.fetch_add(1);
      release.acquire();
      return 1;
    };
  }
};

class MigrationThreadsTest : public ::testing::Test {
 protected:
  ThreadRequest request(std::string id, bool replace = false) {
    return {.id = std::move(id),
            .marker = marker,
            .thread_name = "mig-test",
            .replace_pending = replace};
  }
  // True once the entry is gone, which also means that no queued run is left; false if that takes
  // more than ten seconds.
  bool idle(MigrationThreads& threads, std::string_view id) {
    return wait_until([&] { return !threads.running(marker, id); }, 10s);
  }

  tamsu::testing::TempDir dir;
  // Built from `dir`, so it must be declared after it. The file does not exist until a pass is
  // recorded.
  fs::path marker = dir.path() / "migrations.json";
};

TEST_F(MigrationThreadsTest, OneThreadAPassAndTheSealRunsOnceMoreForLaterRequests) {
  MigrationThreads threads;
  HeldJob chunks;
  threads.start(request("chunks"), chunks.job());
  // Were this request kept, its run would block on the semaphore, which is released only once, and
  // idle would time out.
  threads.start(request("chunks"), chunks.job());
  ASSERT_TRUE(wait_until([&] { return chunks.runs.load() == 1; }, 10s));
  chunks.release.release();
  ASSERT_TRUE(idle(threads, "chunks"));
  EXPECT_EQ(chunks.runs.load(), 1) << "the second request was dropped";

  HeldJob seal;
  std::atomic<int> second{0};
  std::atomic<int> third{0};
  threads.start(request("seal", true), seal.job());
  ASSERT_TRUE(wait_until([&] { return seal.runs.load() == 1; }, 10s));
  // Sent while the first run is held, so it is queued; the next request then overwrites it before
  // it can start.
  threads.start(request("seal", true),
                [&](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
                  second.fetch_add(1);
                  return 1;
                });
  threads.start(request("seal", true),
                [&](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
                  third.fetch_add(1);
                  return 1;
                });
  seal.release.release();
  // The entry stays in place between the held run and the queued one, so this cannot answer true
  // before the third job has ended.
  ASSERT_TRUE(idle(threads, "seal"));
  EXPECT_EQ(second.load(), 0) << "replaced by the third";
  EXPECT_EQ(third.load(), 1);
  // The order is fixed because chunks ended before seal began. The seal was applied twice and is
  // still listed once.
  EXPECT_EQ(read_applied_migrations(marker).applied, (std::vector<std::string>{"chunks", "seal"}));
}

TEST_F(MigrationThreadsTest, TheSealWaitsForThePassesItNeeds) {
  MigrationThreads threads;
  HeldJob levels;
  threads.start(request("levels"), levels.job());
  ASSERT_TRUE(wait_until([&] { return levels.runs.load() == 1; }, 10s));
  std::atomic<bool> sealed{false};
  threads.start(request("seal", true),
                [&](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
                  // "timeline" was never started, so only "levels" holds this wait back.
                  threads.wait_for(marker, {"levels", "timeline"});
                  sealed = true;
                  return 0;
                });
  // Gives a seal that does not wait enough time to show itself; the check after it can only catch
  // an early end, not prove there is none.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sealed.load());
  levels.release.release();
  ASSERT_TRUE(wait_until([&] { return sealed.load(); }, 10s));
}

TEST_F(MigrationThreadsTest, AFaultOrARefusedThreadLeavesNoEntryBehind) {
  log::Capture capture;
  bool refuse = true;
  MigrationThreads::Options options;
  // Captures the flag by reference, so changing `refuse` later also changes the answer of the copy
  // kept in `threads`.
  options.refuse_thread = [&] { return refuse; };
  MigrationThreads threads(options);
  std::atomic<int> ran{0};
  auto counted = [&](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
    ran.fetch_add(1);
    return 2;
  };
  threads.start(request("chunks"), counted);
  // Needs no wait: a refused start has removed its entry before it returns.
  EXPECT_FALSE(threads.running(marker, "chunks"));
  EXPECT_EQ(capture.count("migration chunks: failed (will retry next unlock): the system refused "
                          "a new thread"),
            1);
  refuse = false;
  threads.start(request("regroup"),
                [](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
                  // Leaves the job as an exception, which run_one turns into a config error; that
                  // is where the "config: " in the expected line comes from.
                  throw std::runtime_error("bad session");
                });
  ASSERT_TRUE(idle(threads, "regroup"));
  EXPECT_EQ(
      capture.count("migration regroup: failed (will retry next unlock): config: bad session"), 1);
  // Neither pass was recorded or left an entry, so both ids can start again.
  threads.start(request("chunks"), counted);
  threads.start(request("regroup"), counted);
  ASSERT_TRUE(wait_until([&] { return ran.load() == 2; }, 10s));
  ASSERT_TRUE(idle(threads, "chunks") && idle(threads, "regroup"));
  EXPECT_EQ(capture.count("migration chunks: applied (2 session(s))"), 1);
  const auto applied = read_applied_migrations(marker).applied;
  // Compared as sets because the two passes run side by side and either may be recorded first.
  EXPECT_EQ((std::set<std::string>(applied.begin(), applied.end())),
            (std::set<std::string>{"chunks", "regroup"}));
}

TEST_F(MigrationThreadsTest, AMarkerThatCannotBeWrittenIsLoggedAndThePassRunsAgain) {
  log::Capture capture;
  // A folder at the marker's path makes the write fail, while start still finds no record there
  // and runs the pass.
  fs::create_directories(marker);
  MigrationThreads threads;
  threads.start(
      request("chunks"),
      [](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> { return 3; });
  ASSERT_TRUE(idle(threads, "chunks"));
  EXPECT_EQ(capture.count("migration chunks: applied (3 session(s))"), 1);
  // Only the beginning is matched, since the rest is the error's own text.
  EXPECT_EQ(capture.count_containing("migration chunks: marker write failed: io: "), 1);
  EXPECT_TRUE(fs::is_directory(marker));
}

// A lock is an everyday step, not a fault: the pass it cut short is told
// apart in the log and left for the next unlock.
TEST_F(MigrationThreadsTest, APassTheLockCutShortIsNotLoggedAsFailedNorRecorded) {
  log::Capture capture;
  MigrationThreads threads;
  threads.start(request("seal", true),
                [](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
                  // The token is not stopped here, so run_one does reach its failure branch, and
                  // the error's kind alone has to select the milder log line.
                  return std::unexpected(MigrationError::vault_locked());
                });
  ASSERT_TRUE(idle(threads, "seal"));
  EXPECT_EQ(
      capture.count("migration seal: stopped by the vault's lock (goes on at the next unlock)"), 1);
  EXPECT_EQ(capture.count_containing("failed"), 0);
  EXPECT_FALSE(read_applied_migrations(marker, common::real_clock()).contains("seal"));
}

TEST_F(MigrationThreadsTest, TheExitEndsAPassWithinItsBoundUnrecorded) {
  MigrationThreads threads;
  std::atomic<bool> begun{false};
  threads.start(request("levels"),
                [&](const std::stop_token& stop) -> std::expected<std::uint64_t, MigrationError> {
                  begun = true;
                  // One session at a time, the stop looked at between them.
                  while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                  // Returned after the stop, so this success must be dropped; the missing marker
                  // file below shows that it was.
                  return 7;
                });
  ASSERT_TRUE(wait_until([&] { return begun.load(); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  threads.stop_all(3s);
  // stop_all returns as soon as the registry is empty; a job deaf to the stop would use up the
  // full three seconds and fail this.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(threads.running(marker, "levels"));
  EXPECT_FALSE(fs::exists(marker));
  threads.start(
      request("levels"),
      [](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> { return 1; });
  EXPECT_FALSE(threads.running(marker, "levels")) << "nothing starts after the exit";
}

}  // namespace
}  // namespace tamsu::migrations
