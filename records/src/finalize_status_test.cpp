#include "tamsu/records/finalize_status.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

class FinalizeSidecars : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string_view text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  tamsu::testing::TempDir dir_{"tamsu-finalize"};
  std::filesystem::path folder_ = dir_.path();
};

TEST_F(FinalizeSidecars, StatusIsStampedAndReadBack) {
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1773479523)));
  ASSERT_TRUE(write_finalize_status(folder_, {"deduping", std::nullopt, 0.6f}, clock));
  auto text = syncsafe::read_to_string_retrying(folder_ / kFinalizeStatusFileName);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"stage":"deduping","progress":0.6,"updated_at_unix":1773479523})");
  auto status = read_finalize_status(folder_);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (FinalizeStatus{"deduping", 0.6f, std::nullopt, 1773479523}));

  common::FakeClock before_1970(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  ASSERT_TRUE(write_finalize_status(folder_, {"error", "dedup: boom", 0.6f}, before_1970));
  EXPECT_EQ(read_finalize_status(folder_).value()->updated_at_unix, 0);
  EXPECT_EQ(read_finalize_status(folder_).value()->message, "dedup: boom");
}

// Missing, corrupt and unreadable status files are three answers: only a
// missing one is a fresh session.
TEST_F(FinalizeSidecars, MissingCorruptAndUnreadableStatusesDiffer) {
  auto missing = read_finalize_status(folder_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  put(kFinalizeStatusFileName, R"({"stage":"done","progress":1.0})");
  auto corrupt = read_finalize_status(folder_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, FinalizeStatusError::Kind::Corrupt);
  EXPECT_EQ(corrupt.error().to_string(),
            "finalize status corrupt: missing field `updated_at_unix` at line 1 column 31");
  EXPECT_FALSE(refresh_finalize_status(folder_, common::real_clock()));

  // A folder where the file should be cannot be read as one.
  std::filesystem::remove(folder_ / kFinalizeStatusFileName);
  std::filesystem::create_directory(folder_ / kFinalizeStatusFileName);
  auto unreadable = read_finalize_status(folder_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, FinalizeStatusError::Kind::Unreadable);
}

// Progress is a fraction; a file from another build or edited by hand may hold any
// number. One past the float range reads as an infinity, which the keep-alive's
// stamp would write back as null, leaving a status that no longer reads.
TEST_F(FinalizeSidecars, ProgressOutsideTheFractionReadsWithinItAndStaysReadable) {
  const struct {
    std::string_view progress;
    float read;
  } cases[] = {{"1e39", 1.0f},  {"-1e39", 0.0f}, {"1e300", 1.0f}, {"7", 1.0f},
               {"-0.25", 0.0f}, {"0.6", 0.6f},   {"0", 0.0f},     {"1", 1.0f}};
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(100)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    put(kFinalizeStatusFileName, fmt::format(R"({{"stage":"transcribing","progress":{},)"
                                             R"("updated_at_unix":5}})",
                                             c.progress));
    auto read = read_finalize_status(folder_);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->progress, c.read);
    ASSERT_TRUE(refresh_finalize_status(folder_, clock));
    auto stamped = read_finalize_status(folder_);
    ASSERT_TRUE(stamped && *stamped)
        << syncsafe::read_to_string_retrying(folder_ / kFinalizeStatusFileName).value_or("");
    EXPECT_EQ(**stamped, (FinalizeStatus{"transcribing", c.read, std::nullopt, 100}));
  }
}

TEST_F(FinalizeSidecars, UnreadableRecoveryFilesStartAFreshSeries) {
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
  // The give-up is a change of the record, so it carries its own time.
  EXPECT_EQ(give_up.record.updated_at_unix, 60);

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
