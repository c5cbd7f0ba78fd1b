/*
 * Exercises the claim store through its write, path and read functions, each test in a temporary
 * inbox of its own. A write goes to claims/<hash of the phone id>/<session id>.json, and the tests
 * compare its exact bytes, its permissions and what reads back. Malformed files are planted
 * directly, so the reader is tested apart from the writer. Refused ids and a forced write failure
 * show what must stay untouched on disk.
 */
#include "tamsu/records/sync_claim.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing file fails the 0700 and 0600 comparisons.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A file that can't be opened reads as an empty string, which shows up as a plain mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SyncClaim, WrittenCompactInThePhonesFolder) {
  testing::TempDir inbox;
  auto written = serialize_claim(inbox.path(), "phone-a", "tamsu-5", Claim{});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, ClaimWrite::Written);
  // The folder takes its name from the helper's 16-digit hash of the phone id, so the id itself
  // never appears in the path.
  const fs::path folder = inbox.path() / "claims" / common::sha256_hex("phone-a");
  EXPECT_EQ(common::sha256_hex("phone-a").size(), 16u);
  EXPECT_EQ(read_file(folder / "tamsu-5.json"),
            R"({"inputs":{},"content":{},"kept":[],"held_audio":null,"live_only":false})");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "tamsu-5.json"), 0600u);

  // Inputs are given with transcript first, yet notes is written first because the map is sorted.
  // The kept list is not: its order and its duplicate survive.
  Claim full{
      {{"transcript", "t"}, {"notes", "n"}}, {{"notes", "c"}}, {"notes", "notes"}, "a1", true};
  ASSERT_TRUE(serialize_claim(inbox.path(), "phone-a", "tamsu-5", full));
  EXPECT_EQ(
      read_file(folder / "tamsu-5.json"),
      R"({"inputs":{"notes":"n","transcript":"t"},"content":{"notes":"c"},"kept":["notes","notes"],"held_audio":"a1","live_only":true})");
  // Two writes leave the second; another phone has a file of its own.
  EXPECT_EQ(deserialize_claim(inbox.path(), "phone-a", "tamsu-5"), full);
  ASSERT_TRUE(serialize_claim(inbox.path(), "phone-b", "tamsu-5", Claim{}));
  EXPECT_EQ(deserialize_claim(inbox.path(), "phone-b", "tamsu-5"), Claim{});
  EXPECT_EQ(deserialize_claim(inbox.path(), "phone-a", "tamsu-5"), full);
}

TEST(SyncClaim, ReadsOnlyWellFormedClaims) {
  struct Case {
    std::string bytes;
    std::optional<Claim> claim;
  };
  // Held audio and live_only may be absent from an object, and unknown members are skipped. The
  // list form is stricter: four elements read, but three fail even though the fourth may be null.
  const Case cases[] = {
      {R"({"inputs":{},"content":{},"kept":[]})", Claim{}},
      {R"({"kept":["x"],"future":{"a":[[]]},"content":{"b":"2"},"inputs":{}} )",
       Claim{{}, {{"b", "2"}}, {"x"}, std::nullopt, false}},
      {R"([{},{},[],null])", Claim{}},
      {R"([{},{},[]])", std::nullopt},
      {R"({"inputs":{},"content":{}})", std::nullopt},
      {R"({"inputs":{},"content":{},"kept":[1]})", std::nullopt},
      {R"({"inputs":{},"content":{},"kept":[],"live_only":1})", std::nullopt},
      {R"({"inputs":{},"content":{},"kept":[]} x)", std::nullopt},
      {"", std::nullopt},
  };
  testing::TempDir inbox;
  // A real write first creates the folder, which the plain stream below would not do.
  ASSERT_TRUE(serialize_claim(inbox.path(), "p", "tamsu-1", Claim{}));
  const fs::path file = *claim_file_path(inbox.path(), "p", "tamsu-1");
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(deserialize_claim(inbox.path(), "p", "tamsu-1"), c.claim) << c.bytes;
  }
  fs::remove(file);
  EXPECT_EQ(deserialize_claim(inbox.path(), "p", "tamsu-1"), std::nullopt);
}

TEST(SyncClaim, IdsThatFailThePhoneRuleTouchNothing) {
  testing::TempDir inbox;
  for (std::string_view id : {"tamsu-900000000000", "x", "../tamsu-1"}) {
    auto written = serialize_claim(inbox.path(), "p", id, Claim{});
    ASSERT_TRUE(written) << id;
    // Skipping counts as success with its own value, distinct from a failed write.
    EXPECT_EQ(*written, ClaimWrite::Skipped) << id;
    EXPECT_FALSE(claim_file_path(inbox.path(), "p", id)) << id;
    EXPECT_EQ(deserialize_claim(inbox.path(), "p", id), std::nullopt) << id;
  }
  EXPECT_TRUE(fs::is_empty(inbox.path()));
}

TEST(SyncClaim, AFailedWriteIsReportedAndKeepsTheOldClaim) {
  testing::TempDir inbox;
  const Claim old{{}, {}, {"notes"}, std::nullopt, false};
  ASSERT_TRUE(serialize_claim(inbox.path(), "p", "tamsu-3", old));
  {
    syncsafe::testing::WriteFaults faults(inbox.path(), 1);
    EXPECT_FALSE(serialize_claim(inbox.path(), "p", "tamsu-3", Claim{}));
    // Confirms that the failure came from the injected fault and not from some other cause.
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_EQ(deserialize_claim(inbox.path(), "p", "tamsu-3"), old);
}

}  // namespace
}  // namespace tamsu::records
