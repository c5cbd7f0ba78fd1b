#include "tamsu/phone_sync/inbox_paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(InboxPaths, InboxIsPerMachineInTheProfile) {
  testing::TempDir dir;
  auto owned = test::state_in(dir.path());
  const profile::AppState& state = *owned;
  EXPECT_EQ(phone_inbox_dir(state), dir.path() / ("sync." + state.machine_slug() + ".inbox"));
}

TEST(InboxPaths, PhoneTextsThatMayNameFiles) {
  const std::pair<const char*, bool> ids[] = {
      {"tamsu-", false},   {"tamsu-899999999999", true}, {"tamsu-1234567890123", false},
      {"tamsu-+1", false}, {"TAMSU-1", false},           {"tamsu-900000000000", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(records::is_phone_session_id(id), valid) << id;
  EXPECT_EQ(common::sha256_hex(""), "e3b0c44298fc1c14");
}

TEST(InboxPaths, ChunkMicrophonePathsEndInMicWav) {
  EXPECT_EQ(chunk_mic_wav_path("chunks/0001/mic_0001.wav"), "chunks/0001/mic.wav");
  EXPECT_EQ(chunk_mic_wav_path("x.wav"), "mic.wav");
  auto manifest = json::parse_json(
      R"({"chunks":[{"mic_wav_relative":"chunks/0001/mic_0001.wav"},{"mic_wav_relative":"../x"},)"
      R"({"other":1},{"mic_wav_relative":"chunks/0002/m.wav"}]})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(safe_chunk_mic_paths(*manifest),
            (std::vector<std::string>{"chunks/0001/mic_0001.wav", "chunks/0002/m.wav"}));
  EXPECT_TRUE(safe_chunk_mic_paths(*json::parse_json(R"({"chunks":{}})")).empty());
  EXPECT_TRUE(safe_chunk_mic_paths(*json::parse_json("[]")).empty());
}

TEST(InboxPaths, RemovalTakesTreesAndLinksButNothingOutside) {
  testing::TempDir dir;
  EXPECT_TRUE(remove_file_or_dir(dir / "missing"));

  fs::create_directories(dir / "tree/a/b");
  touch(dir / "tree/a/b/f");
  touch(dir / "tree/g");
  ASSERT_TRUE(remove_file_or_dir(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));

  fs::create_directories(dir / "outside");
  touch(dir / "outside/kept");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  ASSERT_TRUE(remove_file_or_dir(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "outside/kept"));

  touch(dir / "file");
  ASSERT_TRUE(remove_file_or_dir(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(InboxPaths, ListsOnlySessionFiles) {
  testing::TempDir dir;
  touch(dir / "notes.json");
  fs::create_directory(dir / "tamsu-1.json");
  touch(dir / "tamsu-1234567890123.json");
  touch(dir / "tamsu-12.json.tmp");
  touch(dir / "tamsu-7.json");
  touch(dir / "tamsu-999999999999.json");
  fs::create_symlink(dir / "tamsu-7.json", dir / "tamsu-8.json");
  auto entries = list_inbox_entries(dir.path());
  std::sort(entries.begin(), entries.end(),
            [](const DirName& a, const DirName& b) { return a.name < b.name; });
  EXPECT_EQ(entries,
            (std::vector<DirName>{{"tamsu-7", dir / "tamsu-7.json"},
                                  {"tamsu-8", dir / "tamsu-8.json"},
                                  {"tamsu-999999999999", dir / "tamsu-999999999999.json"}}));
  EXPECT_TRUE(list_inbox_entries(dir / "none").empty());
}

TEST(InboxPaths, MovesIntoNewFoldersAndNamesWhatFailed) {
  testing::TempDir dir;
  touch(dir / "a.json");
  ASSERT_TRUE(move_inbox_entry(dir / "a.json", dir / "x/y/a.json"));
  EXPECT_TRUE(fs::exists(dir / "x/y/a.json"));

  auto missing = move_inbox_entry(dir / "gone.json", dir / "x/b.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("move " + (dir / "gone.json").string() + ": "))
      << missing.error().display();

  touch(dir / "plain");
  auto blocked = move_inbox_entry(dir / "x/y/a.json", dir / "plain/sub/a.json");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().display().starts_with("create " + (dir / "plain/sub").string() + ": "))
      << blocked.error().display();
}

}  // namespace
}  // namespace tamsu::phone_sync
