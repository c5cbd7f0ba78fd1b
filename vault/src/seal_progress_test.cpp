/*
 * Checks that the progress table stores the latest step per profile and calls the announcer after
 * the lock is released.
 */
#include "tamsu/vault/seal_progress.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::vault {
namespace {

TEST(SealProgressTable, ReportsEachStepWithTheTableFree) {
  SealProgressTable table;
  std::vector<SealProgress> announced;
  std::vector<SealProgress> read_inside;
  const SealProgressTable::Announce announce = [&](std::uint64_t done, std::uint64_t total) {
    announced.push_back({done, total});
    // A reader inside the callback would wait forever if the lock were held.
    read_inside.push_back(table.progress_for("/p/profile"));
  };
  // Four reports, 0 to 3 of 3: each read inside the callback must already see the step being
  // announced, so storing comes first.
  for (std::uint64_t i = 0; i <= 3; ++i) table.report("/p/profile", i, 3, announce);

  const std::vector<SealProgress> expected = {{0, 3}, {1, 3}, {2, 3}, {3, 3}};
  EXPECT_EQ(announced, expected);
  EXPECT_EQ(read_inside, expected);
}

TEST(SealProgressTable, KeepsProfilesApartAndIgnoresATrailingSeparator) {
  SealProgressTable table;
  // A profile that never reported reads as 0 of 0, not as an error.
  EXPECT_EQ(table.progress_for("/p/never"), (SealProgress{0, 0}));

  table.report("/p/one/", 2, 5, {});
  table.report("/p/two", 7, 9, {});
  EXPECT_EQ(table.progress_for("/p/one"), (SealProgress{2, 5}));
  EXPECT_EQ(table.progress_for("/p/two/"), (SealProgress{7, 9}));

  // Written without the separator, this must replace the 2 of 5 stored with one.
  table.report("/p/one", 5, 5, {});
  EXPECT_EQ(table.progress_for("/p/one/"), (SealProgress{5, 5}));
}

}  // namespace
}  // namespace tamsu::vault
