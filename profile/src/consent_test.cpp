/*
 * Checks the consent records through real files in a temporary folder, with a fake clock supplying
 * the times. Hand-written texts show what the loaders accept, and saved files are compared byte
 * for byte with the expected layout.
 */
#include "tamsu/profile/consent.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

TEST(ConsentRecords, StoredFilesReadAsAcceptedOnlyWhenCompleteAndCurrent) {
  testing::TempDir dir;
  struct Case {
    std::string_view file;
    std::string_view text;
    bool accepted;
  };
  // Unknown members and trailing white space are allowed, while other trailing text, a missing
  // member and a negative version are refused. The time must be present but its value does not
  // count: 0 is still accepted.
  const Case cases[] = {
      {kConsentFile, R"({"version": 1, "accepted_at_unix_seconds": 5})", true},
      {kConsentFile, R"({"version": 2, "accepted_at_unix_seconds": 5, "more": [1]})", true},
      {kConsentFile, R"({"version": 0, "accepted_at_unix_seconds": 5})", false},
      {kConsentFile, R"({"version": 1})", false},
      {kConsentFile, "{\"version\": 1, \"accepted_at_unix_seconds\": 5}\n  ", true},
      {kConsentFile, R"({"version": 1, "accepted_at_unix_seconds": 5} yes)", false},
      {kConsentFile, R"({"version": -1, "accepted_at_unix_seconds": 5})", false},
      {kConsentFile, "", false},
      {kEulaFile, R"({"tos_version": 1, "privacy_version": 1, "accepted_at_unix_seconds": 0})",
       true},
      {kEulaFile, R"({"tos_version": 1, "privacy_version": 0, "accepted_at_unix_seconds": 0})",
       false},
      {kEulaFile, R"({"tos_version": 1, "privacy_version": 1})", false},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / std::string(c.file), c.text);
    // The file name selects the loader, so one table serves both records.
    const bool accepted = c.file == kConsentFile ? load_consent(dir.path()) : load_eula(dir.path());
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
}

TEST(ConsentRecords, MissingOrUnreadableMeansNotAccepted) {
  testing::TempDir dir;
  EXPECT_FALSE(load_consent(dir.path()));
  EXPECT_FALSE(load_eula(dir.path() / "absent"));
  // A folder in the file's place exists but cannot be read as a file; the loader must answer false
  // here too.
  fs::create_directory(dir.path() / std::string(kConsentFile));
  EXPECT_FALSE(load_consent(dir.path()));
}

TEST(ConsentRecords, AcceptingTwiceKeepsOneFileWithTheSecondTime) {
  testing::TempDir dir;
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  ASSERT_TRUE(save_consent(dir.path(), clock));
  // The clock moves from 1000 to 1007 between the two saves, so a file still showing 1000 would
  // mean that the second save did not replace the first.
  clock.advance(std::chrono::seconds(7));
  ASSERT_TRUE(save_consent(dir.path(), clock));
  ASSERT_TRUE(save_eula(dir.path(), clock));

  // The exact text fixes the member order, the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(read_file(dir.path() / "consent.json"),
            "{\n  \"version\": 1,\n  \"accepted_at_unix_seconds\": 1007\n}");
  EXPECT_EQ(read_file(dir.path() / "eula.json"),
            "{\n  \"tos_version\": 1,\n  \"privacy_version\": 1,\n"
            "  \"accepted_at_unix_seconds\": 1007\n}");
  EXPECT_TRUE(load_consent(dir.path()));
  EXPECT_TRUE(load_eula(dir.path()));
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // no temporary sibling left behind
  struct stat info {};
  // The mask leaves only the permission bits: read and write for the owner, nothing for others.
  ASSERT_EQ(::stat((dir.path() / "consent.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConsentRecords, ClockBefore1970IsStoredAsZero) {
  testing::TempDir dir;
  // Fifty seconds before the epoch. The stored field is signed, so without the clamp -50 would be
  // written and read back unchanged.
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-50)));
  ASSERT_TRUE(save_consent(dir.path(), clock));
  auto consent = parse_consent(read_file(dir.path() / "consent.json"));
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->accepted_at_unix_seconds, 0);
}

TEST(ConsentRecords, SavingIntoAMissingFolderFails) {
  testing::TempDir dir;
  common::FakeClock clock;
  // The save must report the missing folder rather than create it.
  EXPECT_FALSE(save_eula(dir.path() / "absent", clock));
}

}  // namespace
}  // namespace tamsu::profile
