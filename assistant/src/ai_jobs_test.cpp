#include "tamsu/assistant/ai_jobs.hpp"

#include <atomic>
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
        held[i].emplace(begin_ai_job(jobs_, i == 0 ? "A" : "B", AiJobKind::Summary));
        if (*held[i]) admitted.fetch_add(1);
      });
    }
    for (std::thread& start : starts) start.join();
    EXPECT_EQ(admitted.load(), 1) << round;
    EXPECT_EQ(snapshot_ai_jobs(*jobs_).size(), 1u) << round;
    held[0].reset();
    held[1].reset();
    ASSERT_TRUE(snapshot_ai_jobs(*jobs_).empty());
  }
}

}  // namespace
}  // namespace tamsu::assistant
