/*
 * Checks the stored list of applied migration ids against real files in a temporary folder: what a
 * reader gets from a missing, damaged or unreadable record, and what an append writes. The steps
 * inside a test build on one another, since the same marker path is first missing, then damaged,
 * then a folder. Injected write faults show whether an append touched the disk at all.
 */
#include "tamsu/migrations/record.hpp"

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(MigrationRecord, ReadsWhatItCanAndKeepsAsideWhatDoesNotDecode) {
  tamsu::testing::TempDir dir;
  common::FakeClock clock;
  const fs::path marker = dir.path() / "migrations.json";
  EXPECT_TRUE(read_applied_migrations(marker, clock).readable) << "missing: an empty list";
  EXPECT_TRUE(read_applied_migrations(marker, clock).applied.empty());

  // The key stands twice here; the decoder refuses that rather than let one of the lists win.
  write_text(marker, "{\"applied\":[\"a\"],\"applied\":[\"b\"]}");
  log::Capture capture;
  AppliedMigrations corrupt = read_applied_migrations(marker, clock);
  EXPECT_TRUE(corrupt.readable);
  EXPECT_TRUE(corrupt.applied.empty());
  const std::string aside = fmt::format("migrations.json.corrupt-{}", common::unix_now_secs(clock));
  EXPECT_EQ(read_text(dir.path() / aside), "{\"applied\":[\"a\"],\"applied\":[\"b\"]}");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(capture.count_containing("does not decode"), 1);
  // A second damaged record in the same second gets a name of its own.
  write_text(marker, "{\"applied\":7}");
  EXPECT_TRUE(read_applied_migrations(marker, clock).readable);
  EXPECT_EQ(read_text(dir.path() / aside), "{\"applied\":[\"a\"],\"applied\":[\"b\"]}");
  EXPECT_EQ(read_text(dir.path() / (aside + "-2")), "{\"applied\":7}");

  // A folder in the marker's place gives a read error other than NotFound, so the record counts as
  // unreadable, not as empty, and an append must give up.
  fs::create_directories(marker);
  AppliedMigrations folder = read_applied_migrations(marker, clock);
  EXPECT_FALSE(folder.readable);
  EXPECT_FALSE(mark_migration_applied(marker, "x", clock)) << "nothing written over it";
  EXPECT_TRUE(fs::is_directory(marker));
}

TEST(MigrationRecord, AppendsNewIdsSyncedAndLeavesAKnownOneUnwritten) {
  tamsu::testing::TempDir dir;
  const fs::path marker = dir.path() / "migrations.json";
  ASSERT_TRUE(mark_migration_applied(marker, "first"));
  ASSERT_TRUE(mark_migration_applied(marker, "second"));
  EXPECT_EQ(read_text(marker), "{\n  \"applied\": [\n    \"first\",\n    \"second\"\n  ]\n}");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    syncsafe::testing::WriteFaults faults(dir.path(), 1);
    EXPECT_TRUE(mark_migration_applied(marker, "first"));
    EXPECT_EQ(faults.steps(), 0u) << "a known id writes nothing";
  }
  {
    // The fault hits the write of a new id; the last check below shows that the earlier list
    // survives it whole.
    syncsafe::testing::WriteFaults faults(dir.path(), 1);
    auto failed = mark_migration_applied(marker, "third");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, MigrationError::Kind::Io);
  }
  EXPECT_EQ(read_applied_migrations(marker).applied, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace tamsu::migrations
