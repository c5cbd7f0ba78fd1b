#include "tamsu/records/finalize_status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

class FinalizeSidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tamsu-finalize-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void put(std::string_view name, std::string_view text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  std::filesystem::path folder_;
};

TEST_F(FinalizeSidecars, StatusIsStampedAndReadBack) {
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1773479523)));
  ASSERT_TRUE(write_finalize_status(folder_, {"deduping", std::nullopt, 0.6f}, clock));
  auto text = syncsafe::read_to_string_retrying(folder_ / kFinalizeStatusFileName);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"stage":"deduping","progress":0.6,"updated_at_unix":1773479523})");
  auto status = read_finalize_status(folder_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (FinalizeStatus{"deduping", 0.6f, std::nullopt, 1773479523}));

  common::FakeClock before_1970(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  ASSERT_TRUE(write_finalize_status(folder_, {"error", "dedup: boom", 0.6f}, before_1970));
  EXPECT_EQ(read_finalize_status(folder_)->updated_at_unix, 0);
  EXPECT_EQ(read_finalize_status(folder_)->message, "dedup: boom");
}

TEST_F(FinalizeSidecars, UnreadableFilesFallBack) {
  EXPECT_FALSE(read_finalize_status(folder_));
  put(kFinalizeStatusFileName, R"({"stage":"done","progress":1.0})");
  EXPECT_FALSE(read_finalize_status(folder_));

  EXPECT_EQ(read_finalize_recovery(folder_), FinalizeRecovery{});
  put(kFinalizeRecoveryFileName, "{}");
  EXPECT_EQ(read_finalize_recovery(folder_), FinalizeRecovery{});
  put(kFinalizeRecoveryFileName, "not json");
  EXPECT_EQ(read_finalize_recovery(folder_), FinalizeRecovery{});
  put(kFinalizeRecoveryFileName, R"({"attempts":2,"failed":false,"updated_at_unix":4})");
  EXPECT_EQ(read_finalize_recovery(folder_), (FinalizeRecovery{2, false, std::nullopt, 4}));
}

TEST(FinalizeRecoverySteps, RestartsTwiceMoreThenGivesUp) {
  RecoveryStep again = next_finalize_recovery({2, false, {}, 1}, 8000, 50);
  EXPECT_TRUE(again.restart);
  EXPECT_EQ(again.record, (FinalizeRecovery{3, false, std::nullopt, 50}));

  RecoveryStep give_up = next_finalize_recovery(again.record, 8000, 60);
  EXPECT_FALSE(give_up.restart);
  EXPECT_TRUE(give_up.record.failed);
  EXPECT_EQ(give_up.record.attempts, 3u);
  EXPECT_EQ(give_up.record.reason, "We couldn't finish processing this recording.");

  RecoveryStep low_memory = next_finalize_recovery(again.record, 900, 60);
  EXPECT_EQ(
      low_memory.record.reason,
      "Your device was low on memory (900 MB free) \xE2\x80\x94 close some apps and try again.");

  EXPECT_FALSE(next_finalize_recovery(give_up.record, 8000, 70).restart);
  EXPECT_EQ(next_finalize_recovery(give_up.record, 8000, 70).record, give_up.record);
}

TEST(FinalizeStages, SettledStages) {
  for (std::string_view stage : {"done", "error", "awaiting-labels"})
    EXPECT_TRUE(is_settled_finalize_stage(stage));
  for (std::string_view stage : {"finalizing", "transcribing", "summarizing"}) {
    EXPECT_FALSE(is_settled_finalize_stage(stage));
  }
}

}  // namespace
}  // namespace tamsu::records
