#include "tamsu/phone_sync/origins.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../inbox_test_files.hpp"
#include "../test_profile.hpp"
#include "import_test_env.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/testing/origin_lookup.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

class OriginsTest : public ::testing::Test {
 protected:
  // A session folder whose manifest (sealed) holds the given members.
  fs::path session(std::string_view id, std::string_view members) {
    const fs::path folder = env_.profile().session(std::string(id));
    const std::string text = fmt::format(R"({{"schema_version":2{}}})", members);
    EXPECT_TRUE(sealfile::write_session_bytes(folder / "manifest.json",
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
    return folder;
  }
  test::ImportEnv env_;
};

TEST_F(OriginsTest, IndexHoldsRenumberedFoldersWithBothOrigins) {
  EXPECT_TRUE(index_sessions_by_origin(env_.sessions()).empty());
  EXPECT_TRUE(index_sessions_by_origin(env_.sessions() / "gone").empty());
  const fs::path indexed =
      session("tamsu-900000000001", R"(,"origin_device":"B","origin_session":"tamsu-5")");
  EXPECT_EQ(test::read_file(indexed / "manifest.json").substr(0, 4), "TSS1");
  session("tamsu-900000000002", R"(,"origin_device":"B")");
  session("tamsu-5", R"(,"origin_device":"A","origin_session":"tamsu-7")");
  session("tamsu-900000000003", R"(,"origin_device":"","origin_session":"")");
  test::write_file(env_.sessions() / "tamsu-900000000004", "a file");
  // A plain manifest counts like a sealed one.
  test::write_file(env_.profile().session("tamsu-900000000005") / "manifest.json",
                   R"({"schema_version":2,"origin_device":"B","origin_session":"tamsu-6"})");
  const OriginIndex index = index_sessions_by_origin(env_.sessions());
  EXPECT_EQ(
      index,
      (OriginIndex{{"", {{"", "tamsu-900000000003"}}},
                   {"B", {{"tamsu-5", "tamsu-900000000001"}, {"tamsu-6", "tamsu-900000000005"}}}}));
  EXPECT_EQ(local_id_for(index, "B", "tamsu-5"), "tamsu-900000000001");
  EXPECT_EQ(local_id_for(index, "A", "tamsu-5"), "tamsu-5");
}

// Each folder's origin is kept by its manifest's identity: an unchanged
// manifest is not read again, a replaced one is (even at the same size and
// time), a removed folder leaves the index, and a manifest written within
// 2 s of the clock's now is read at every index.
TEST_F(OriginsTest, TheIndexReadsAManifestAgainOnlyWhenItChanged) {
  testing::forget_origin_entries();
  const auto written_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto aged = [&](std::string_view id, std::string_view members) {
    test::set_mtime(session(id, members) / "manifest.json", written_at);
  };
  const auto reads = [] { return testing::origin_manifest_reads(); };
  aged("tamsu-900000000001", R"(,"origin_device":"A","origin_session":"tamsu-5")");
  aged("tamsu-900000000002", R"(,"origin_device":"A","origin_session":"tamsu-6")");
  aged("tamsu-5", R"(,"origin_device":"A","origin_session":"tamsu-7")");
  auto first = reads();
  const OriginIndex both{
      {"A", {{"tamsu-5", "tamsu-900000000001"}, {"tamsu-6", "tamsu-900000000002"}}}};
  EXPECT_EQ(index_sessions_by_origin(env_.sessions()), both);
  EXPECT_EQ(index_sessions_by_origin(env_.sessions()), both);
  EXPECT_EQ(reads() - first, 2u);

  first = reads();
  aged("tamsu-900000000002", R"(,"origin_device":"B","origin_session":"tamsu-6")");
  EXPECT_EQ(index_sessions_by_origin(env_.sessions()),
            (OriginIndex{{"A", {{"tamsu-5", "tamsu-900000000001"}}},
                         {"B", {{"tamsu-6", "tamsu-900000000002"}}}}));
  EXPECT_EQ(reads() - first, 1u);

  fs::remove_all(env_.sessions() / "tamsu-900000000002");
  first = reads();
  EXPECT_EQ(index_sessions_by_origin(env_.sessions()),
            (OriginIndex{{"A", {{"tamsu-5", "tamsu-900000000001"}}}}));
  EXPECT_EQ(reads() - first, 0u);

  common::FakeClock clock(written_at + std::chrono::seconds(1));
  aged("tamsu-900000000003", R"(,"origin_device":"C","origin_session":"tamsu-8")");
  first = reads();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(index_sessions_by_origin(env_.sessions(), clock).size(), 2u);
  EXPECT_EQ(reads() - first, 2u);
  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(index_sessions_by_origin(env_.sessions(), clock).size(), 2u);
  EXPECT_EQ(reads() - first, 3u);
}

TEST_F(OriginsTest, FolderOriginDevice) {
  EXPECT_EQ(folder_origin_device(env_.sessions() / "tamsu-1").kind, FolderOrigin::Kind::Absent);
  test::write_file(env_.sessions() / "tamsu-2", "a file");
  EXPECT_EQ(folder_origin_device(env_.sessions() / "tamsu-2").kind, FolderOrigin::Kind::Absent);
  env_.profile().session("tamsu-3");
  EXPECT_EQ(folder_origin_device(env_.sessions() / "tamsu-3").kind, FolderOrigin::Kind::Unreadable);
  session("tamsu-4", "");
  EXPECT_EQ(folder_origin_device(env_.sessions() / "tamsu-4"),
            (FolderOrigin{FolderOrigin::Kind::Origin, ""}));
  session("tamsu-6", R"(,"origin_device":"A")");
  EXPECT_TRUE(folder_origin_device(env_.sessions() / "tamsu-6").names("A"));
}

TEST_F(OriginsTest, RenumberedIdsSkipTakenAndUnknownNames) {
  session("tamsu-900000000000", "");
  test::write_file(env_.sessions() / "tamsu-900000000001", "a file");
  EXPECT_EQ(new_import_session_id(env_.sessions()), "tamsu-900000000002");
  // A name that cannot be looked up is taken, not free.
  testing::set_failing_lookup("tamsu-900000000002");
  EXPECT_EQ(free_session_id(env_.sessions(), 900000000002), std::nullopt);
  EXPECT_EQ(new_import_session_id(env_.sessions()), "tamsu-900000000003");
  testing::set_failing_lookup(std::nullopt);
}

TEST_F(OriginsTest, RemoveImportedSessionOnlyRemovesTheFolderOfThatPhone) {
  const fs::path own = session("tamsu-5", R"(,"origin_device":"A")");
  const fs::path other = session("tamsu-6", R"(,"origin_device":"B")");
  for (std::string_view id : {"tamsu-5", "tamsu-6", "tamsu-7"}) {
    ASSERT_TRUE(write_imported_marker(env_.inbox(), "A", id, {{"audio", "x"}}));
  }
  EXPECT_FALSE(remove_imported_session(env_.inbox(), env_.sessions(), "A", "tamsu-6"));
  EXPECT_TRUE(fs::exists(other / "manifest.json"));
  EXPECT_FALSE(read_imported_marker(env_.inbox(), "A", "tamsu-6"));
  EXPECT_FALSE(remove_imported_session(env_.inbox(), env_.sessions(), "A", "tamsu-7"));
  EXPECT_FALSE(read_imported_marker(env_.inbox(), "A", "tamsu-7"));
  EXPECT_TRUE(remove_imported_session(env_.inbox(), env_.sessions(), "A", "tamsu-5"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(read_imported_marker(env_.inbox(), "A", "tamsu-5"));
}

TEST_F(OriginsTest, AnAnnouncedDigestAloneNeverMovesASession) {
  const fs::path folder = session("tamsu-5", R"(,"origin_device":"A")");
  ASSERT_TRUE(write_imported_marker(env_.inbox(), "A", "tamsu-5", {{"audio", "sha256:d"}}));
  const std::string before = test::read_file(folder / "manifest.json");
  EXPECT_FALSE(adopt_answered_session(env_.inbox(), env_.sessions(),
                                      index_sessions_by_origin(env_.sessions()), "B", "tamsu-5",
                                      "sha256:d"));
  EXPECT_EQ(test::read_file(folder / "manifest.json"), before);
  EXPECT_FALSE(read_imported_marker(env_.inbox(), "B", "tamsu-5"));
}

}  // namespace
}  // namespace tamsu::phone_sync
