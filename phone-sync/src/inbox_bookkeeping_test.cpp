#include "tamsu/phone_sync/inbox_bookkeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "inbox_test_files.hpp"
#include "tamsu/phone_sync/testing/tombstone_draws.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::set_mtime;
using test::write_file;
using namespace std::chrono_literals;

class Bookkeeping : public ::testing::Test {
 protected:
  Bookkeeping() { testing::forget_tombstone_draws(); }
  ~Bookkeeping() override { testing::forget_tombstone_draws(); }
  fs::path staged(std::string_view phone, std::string_view session) const {
    return inbox_.phone_sessions_dir(phone) / std::string(session);
  }
  std::string tombstone(std::string_view session, std::uint64_t seq, std::string_view origin) {
    return records::serialize_tombstone_record(
        {1, std::string(session), seq, std::string(origin), "c2ln"});
  }

  tamsu::testing::TempDir dir_;
  PhoneInbox inbox_{dir_.path() / "inbox"};
};

TEST_F(Bookkeeping, ClaimsAndTheirAge) {
  fs::create_directories(staged("p", "tamsu-1") / "x");
  EXPECT_TRUE(read_claim_file(inbox_, "p", "tamsu-1"));
  ASSERT_TRUE(records::serialize_claim(inbox_.dir(), "p", "tamsu-2", {}));
  EXPECT_TRUE(read_claim_file(inbox_, "p", "tamsu-2"));
  fs::create_directories(staged("p", "tamsu-900000000000"));
  for (const char* session : {"tamsu-", "tamsu-900000000000", "tamsu-3"})
    EXPECT_FALSE(read_claim_file(inbox_, "p", session)) << session;

  const fs::path claim = *records::claim_file_path(inbox_.dir(), "p", "tamsu-2");
  constexpr auto week = std::chrono::seconds(604'800);
  EXPECT_FALSE(claim_is_older_than(inbox_, "p", "tamsu-2", week));
  set_mtime(claim, std::chrono::system_clock::now() - 8 * 24h);
  EXPECT_TRUE(claim_is_older_than(inbox_, "p", "tamsu-2", week));
  set_mtime(claim, std::chrono::system_clock::now() + 24h);
  EXPECT_FALSE(claim_is_older_than(inbox_, "p", "tamsu-2", week));
  EXPECT_FALSE(claim_is_older_than(inbox_, "p", "tamsu-4", week));

  ASSERT_TRUE(drop_staged_session(inbox_, "p", "tamsu-2"));
  ASSERT_TRUE(drop_staged_session(inbox_, "p", "tamsu-1"));
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_FALSE(fs::exists(staged("p", "tamsu-1")));
  EXPECT_EQ(drop_staged_session(inbox_, "p", "x"), std::unexpected(InboxError::BadName));
}

TEST_F(Bookkeeping, RefusalsAreFiledUnderTheirOwnDevice) {
  fs::create_directories(staged("phone-B", "tamsu-7") / "chunks");
  fs::create_directories(staged("phone-A", "tamsu-7"));
  const records::Refusal refusal{
      "phone-B", records::RefusalReason::Undecodable, {{"manifest", "sha256:m"}}};
  ASSERT_TRUE(write_refusal(inbox_, "tamsu-7", refusal));
  EXPECT_EQ(test::read_file(refusal_file_path(inbox_, "phone-B", "tamsu-7")),
            R"({"device_id":"phone-B","reason":"undecodable","inputs":{"manifest":"sha256:m"}})");
  EXPECT_FALSE(fs::exists(staged("phone-B", "tamsu-7")));
  EXPECT_TRUE(fs::exists(staged("phone-A", "tamsu-7")));
  EXPECT_EQ(read_refusal(inbox_, "phone-B", "tamsu-7"), refusal);

  const fs::path folder = inbox_.dir() / "refused" / phone_folder_name("phone-B");
  write_file(folder / "notes.json", R"({"device_id":"x","reason":"sealed","inputs":{}})");
  write_file(folder / "tamsu-8.json", "not json");
  write_file(dir_.path() / "elsewhere.json", R"({"device_id":"x","reason":"sealed","inputs":{}})");
  fs::create_symlink(dir_.path() / "elsewhere.json", folder / "tamsu-10.json");
  const records::Refusal high{"phone-B", records::RefusalReason::Sealed, {}};
  ASSERT_TRUE(write_refusal(inbox_, "tamsu-900000000001", high));
  auto listed = list_refusals(inbox_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "tamsu-7");
  EXPECT_EQ(listed[1].first, "tamsu-900000000001");

  ASSERT_TRUE(remove_refusal_file(inbox_, "phone-B", "tamsu-7"));
  EXPECT_FALSE(read_refusal(inbox_, "phone-B", "tamsu-7"));
  clear_phone_refusals(inbox_, "phone-B");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Bookkeeping, ImportRecords) {
  const ImportRecord record{{"manifest", "sha256:a"}, {"notes", "sha256:b"}};
  ASSERT_TRUE(write_imported_marker(inbox_, "phone-A", "tamsu-900000000004", record));
  ASSERT_TRUE(write_imported_marker(inbox_, "phone-B", "tamsu-900000000004", record));
  ASSERT_TRUE(write_imported_marker(inbox_, "phone-B", "tamsu-3", {}));
  EXPECT_EQ(test::read_file(imported_marker_path(inbox_, "phone-A", "tamsu-900000000004")),
            R"({"manifest":"sha256:a","notes":"sha256:b"})");
  EXPECT_EQ(read_imported_marker(inbox_, "phone-A", "tamsu-900000000004"), record);
  EXPECT_EQ(list_imported_sessions(inbox_),
            (std::vector<std::string>{"tamsu-3", "tamsu-900000000004"}));
  write_file(imported_marker_path(inbox_, "phone-A", "tamsu-9"), R"({"a":"b"} x)");
  EXPECT_FALSE(read_imported_marker(inbox_, "phone-A", "tamsu-9"));
  ASSERT_TRUE(remove_imported_marker(inbox_, "phone-B", "tamsu-3"));
  EXPECT_FALSE(read_imported_marker(inbox_, "phone-B", "tamsu-3"));
  EXPECT_EQ(write_imported_marker(inbox_, "phone-A", "x", record),
            std::unexpected(InboxError::BadName));
}

TEST_F(Bookkeeping, TombstonesHoldForTheirPhone) {
  fs::create_directories(staged("phone-A", "tamsu-5"));
  fs::create_directories(staged("phone-B", "tamsu-5"));
  fs::create_directories(inbox_.dir() / "records" / phone_folder_name("phone-A") / "tamsu-5");
  ASSERT_TRUE(write_refusal(inbox_, "tamsu-6", {"phone-A", records::RefusalReason::Sealed, {}}));
  write_file(refusal_file_path(inbox_, "phone-A", "tamsu-5"),
             R"({"device_id":"phone-A","reason":"sealed","inputs":{}})");
  const std::string bytes = tombstone("tamsu-5", 3, "phone-A");
  ASSERT_TRUE(write_tombstone_file(inbox_, "tamsu-5", "phone-A", bytes));
  EXPECT_FALSE(fs::exists(staged("phone-A", "tamsu-5")));
  EXPECT_FALSE(fs::exists(refusal_file_path(inbox_, "phone-A", "tamsu-5")));
  EXPECT_FALSE(fs::exists(inbox_.dir() / "records" / phone_folder_name("phone-A") / "tamsu-5"));
  EXPECT_TRUE(fs::exists(staged("phone-B", "tamsu-5")));
  EXPECT_TRUE(fs::exists(refusal_file_path(inbox_, "phone-A", "tamsu-6")));
  EXPECT_TRUE(is_session_tombstoned(inbox_, "tamsu-5", "phone-A"));
  EXPECT_FALSE(is_session_tombstoned(inbox_, "tamsu-5", "phone-B"));
  EXPECT_EQ(read_tombstone_file(inbox_, "tamsu-5", "phone-A"), bytes);

  EXPECT_EQ(write_tombstone_file(inbox_, "tamsu-900000000000", "phone-A", bytes),
            std::unexpected(InboxError::BadName));
  write_file(inbox_.dir() / "tombstones" / "tamsu-900000000000", "shared");
  EXPECT_TRUE(is_session_tombstoned(inbox_, "tamsu-900000000000", "phone-B"));
  EXPECT_EQ(read_tombstone_file(inbox_, "tamsu-900000000000", "phone-C"), "shared");
  fs::create_directories(inbox_.dir() / "tombstones" / "tamsu-8");
  EXPECT_FALSE(is_session_tombstoned(inbox_, "tamsu-8", "phone-A"));
}

TEST_F(Bookkeeping, TombstoneNumbersNeverRepeat) {
  const fs::path counter = inbox_.dir() / "tombstone_seq";
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk"), 1u);
  write_file(counter, "  41\n");
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk"), 42u);
  EXPECT_EQ(test::read_file(counter), "42");

  // A malformed counter is set aside; the stored own tombstones keep the
  // next number above theirs, a phone's number never moves it.
  testing::forget_tombstone_draws();
  write_file(counter, "word");
  write_file(inbox_.dir() / "tombstones" / "tamsu-1.aa", tombstone("tamsu-1", 7, "desk"));
  write_file(inbox_.dir() / "tombstones" / "tamsu-2.aa", tombstone("tamsu-2", 12, "desk"));
  write_file(inbox_.dir() / "tombstones" / "tamsu-3.aa",
             tombstone("tamsu-3", 1'000'000'000'000'000'000ull, "phone-A"));
  common::FakeClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk", clock), 13u);
  EXPECT_EQ(test::read_file(inbox_.dir() / "tombstone_seq.corrupt-1800000000"), "word");
  // Damaged again within the same second: the first copy stays as it was.
  write_file(counter, "-1");
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk", clock), 14u);
  EXPECT_EQ(test::read_file(inbox_.dir() / "tombstone_seq.corrupt-1800000000"), "word");
  EXPECT_EQ(test::read_file(inbox_.dir() / "tombstone_seq.corrupt-1800000000-2"), "-1");

  // An unreadable counter fails the draw and stays as it was: a folder in
  // its place, and (where permissions hold, so not for root) a file that
  // may not be read.
  fs::remove(counter);
  fs::create_directories(counter / "inside");
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk"), std::unexpected(InboxError::Io));
  EXPECT_TRUE(fs::exists(counter / "inside"));
  fs::remove_all(counter);
  write_file(counter, "5");
  if (::geteuid() != 0) {
    fs::permissions(counter, fs::perms::none);
    EXPECT_EQ(next_tombstone_seq(inbox_, "desk"), std::unexpected(InboxError::Io));
    fs::permissions(counter, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_file(counter), "5");
  }
}

TEST_F(Bookkeeping, TombstoneDrawsAreApartAndSurviveALostCounter) {
  std::set<std::uint64_t> numbers;
  std::mutex numbers_mutex;
  auto draw = [&] {
    for (int i = 0; i < 100; ++i) {
      auto n = next_tombstone_seq(inbox_, "desk");
      ASSERT_TRUE(n);
      std::lock_guard lock(numbers_mutex);
      numbers.insert(*n);
    }
  };
  std::thread a(draw);
  std::thread b(draw);
  a.join();
  b.join();
  EXPECT_EQ(numbers.size(), 200u);

  // A counter that cannot be saved still gives a number; once its
  // tombstone is stored, a fresh process draws past it.
  fs::remove_all(inbox_.dir());
  testing::forget_tombstone_draws();
  fs::create_directories(inbox_.dir() / "tombstones");
  write_file(inbox_.dir() / "tombstone_seq", "7");
  std::uint64_t given = 0;
  {
    syncsafe::testing::WriteFaults faults(inbox_.dir(), 1);
    auto n = next_tombstone_seq(inbox_, "desk");
    ASSERT_TRUE(n);
    EXPECT_TRUE(faults.fired());
    given = *n;
  }
  EXPECT_EQ(given, 8u);
  EXPECT_EQ(test::read_file(inbox_.dir() / "tombstone_seq"), "7");
  ASSERT_TRUE(write_tombstone_file(inbox_, "tamsu-1", "phone-A", tombstone("tamsu-1", 8, "desk")));
  testing::forget_tombstone_draws();
  EXPECT_EQ(next_tombstone_seq(inbox_, "desk"), 9u);
}

TEST_F(Bookkeeping, UnpairingKeepsImportRecordsAndTombstones) {
  fs::create_directories(staged("phone-A", "tamsu-1"));
  ASSERT_TRUE(records::serialize_claim(inbox_.dir(), "phone-A", "tamsu-2", {}));
  fs::create_directories(inbox_.dir() / "records" / phone_folder_name("phone-A") / "profile");
  ASSERT_TRUE(write_refusal(inbox_, "tamsu-3", {"phone-A", records::RefusalReason::Sealed, {}}));
  ASSERT_TRUE(write_imported_marker(inbox_, "phone-A", "tamsu-4", {}));
  ASSERT_TRUE(write_tombstone_file(inbox_, "tamsu-5", "phone-A", tombstone("tamsu-5", 1, "p")));
  fs::create_directories(staged("phone-B", "tamsu-1"));

  ASSERT_TRUE(inbox_.remove_phone_inbox("phone-A"));
  clear_phone_refusals(inbox_, "phone-A");
  for (const char* area : {"sessions", "claims", "records", "refused"})
    EXPECT_FALSE(fs::exists(inbox_.dir() / area / phone_folder_name("phone-A"))) << area;
  EXPECT_TRUE(read_imported_marker(inbox_, "phone-A", "tamsu-4"));
  EXPECT_TRUE(is_session_tombstoned(inbox_, "tamsu-5", "phone-A"));
  EXPECT_TRUE(fs::exists(staged("phone-B", "tamsu-1")));
}

}  // namespace
}  // namespace tamsu::phone_sync
