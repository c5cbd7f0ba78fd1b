/*
 * Checks that the list admits one job at a time and that announcements keep the order of the
 * changes. The fixture records each announced list as JSON under a fake clock. The ordering test
 * uses a callback that can be stopped midway, and the last test races two threads for the one
 * place. Jobs end when their guards die, so scopes and resets decide what is announced.
 */
#include "tamsu/assistant/ai_jobs.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::assistant {
namespace {

using records::AiJob;
using records::AiJobKind;

class AiJobList : public ::testing::Test {
 protected:
  common::FakeClock clock_;
  std::mutex mutex_;
  std::vector<std::string> announced_;
  // Declared last and so destroyed first, while the members its callback uses still exist.
  std::shared_ptr<AiJobs> jobs_ = std::make_shared<AiJobs>(
      [this](const std::vector<AiJob>& jobs) {
        std::lock_guard lock(mutex_);
        announced_.push_back(records::serialize_ai_job(jobs));
      },
      clock_);
  std::vector<std::string> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }
};

TEST_F(AiJobList, OneJobAtATimeAnnouncedWithThenWithout) {
  // Half a second past 1'700'000'000: the start is kept in whole seconds, so the 500 ms drop out.
  clock_.set_wall(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500)));
  EXPECT_TRUE(snapshot_ai_jobs(*jobs_).empty());
  std::vector<AiJob> running;
  {
    auto summary = begin_ai_job(jobs_, "A", AiJobKind::Summary);
    ASSERT_TRUE(summary);
    // Another session, another kind, the same session again: all refused,
    // nothing announced.
    for (auto [id, kind] :
         {std::pair("B", AiJobKind::Chapters), std::pair("A", AiJobKind::Summary)}) {
      auto refused = begin_ai_job(jobs_, id, kind);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, AssistantError::Kind::AiJobBusy);
    }
    running = snapshot_ai_jobs(*jobs_);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].started_at_unix_seconds, 1'700'000'000);
    // A guard moved still releases once.
    AiJobGuard moved = std::move(*summary);
  }
  EXPECT_TRUE(snapshot_ai_jobs(*jobs_).empty());
  // A copy taken stays as it was.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].session_id, "A");
  EXPECT_EQ(
      announced(),
      (std::vector<std::string>{
          R"([{"session_id":"A","kind":"summary","started_at_unix_seconds":1700000000}])", "[]"}));
  // Free again.
  EXPECT_TRUE(begin_ai_job(jobs_, "B", AiJobKind::Chapters));
}

// One job ends while the next begins, and the end's announcement is slow
// to go out: the start's waits for it, so the last one sent lists the job
// that runs.
TEST(AiJobAnnouncements, GoOutInTheOrderOfTheChanges) {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool held = false;
  std::vector<std::string> sent;
  auto jobs = std::make_shared<AiJobs>([&](const std::vector<AiJob>& list) {
    std::unique_lock lock(mutex);
    // `hold` clears itself, so just one announcement stops here. The wait lets go of `mutex`, so
    // B's announcement could be recorded first if its turn did not keep it back.
    if (hold) {
      hold = false;
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !held; });
    }
    sent.push_back(list.empty() ? "none" : list.front().session_id);
  });
  std::optional<Result<AiJobGuard>> first(begin_ai_job(jobs, "A", AiJobKind::Summary));
  ASSERT_TRUE(*first);
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  // On its own thread, as the reset returns only after the held callback does.
  std::thread ending([&] { first.reset(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  std::optional<Result<AiJobGuard>> second;
  std::thread starting([&] { second.emplace(begin_ai_job(jobs, "B", AiJobKind::Chapters)); });
  while (snapshot_ai_jobs(*jobs).empty()) std::this_thread::yield();
  // The start is in the list; its announcement may go out now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    // Released well within `kTurnLimit`; past it, B would be sent before the empty list.
    held = false;
  }
  changed.notify_all();
  ending.join();
  starting.join();
  ASSERT_TRUE(second && *second);
  // The last local, so unlocked before `second` is destroyed: that guard's announcement takes
  // `mutex` in the callback.
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent, (std::vector<std::string>{"A", "none", "B"}));
}

TEST_F(AiJobList, TwoStartsAtOnceAdmitOne) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> admitted{0};
    std::optional<Result<AiJobGuard>> held[2];
    std::thread starts[2];
    for (int i = 0; i < 2; ++i) {
      starts[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        // Kept outside the thread: a guard dying here would free the place, and the other start
        // could then be admitted too.
        held[i].emplace(begin_ai_job(jobs_, i == 0 ? "A" : "B", AiJobKind::Summary));
        if (*held[i]) admitted.fetch_add(1);
      });
    }
    for (std::thread& start : starts) start.join();
    EXPECT_EQ(admitted.load(), 1) << round;
    EXPECT_EQ(snapshot_ai_jobs(*jobs_).size(), 1u) << round;
    // Resetting the refused start changes nothing; resetting the admitted one empties the list for
    // the next round.
    held[0].reset();
    held[1].reset();
    ASSERT_TRUE(snapshot_ai_jobs(*jobs_).empty());
  }
}

}  // namespace
}  // namespace tamsu::assistant
