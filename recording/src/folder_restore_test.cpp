#include "tamsu/recording/folder_restore.hpp"

#include <fstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The session a recording is started in: its manifest, its transcript and
// its one chunk.
void make_session(const fs::path& folder) {
  put(folder / "manifest.json", R"({"session_id":"s1"})");
  put(folder / "transcript.json", "{}");
  put(folder / "chunks" / "0001" / "mic.wav", "RIFF");
}

// What the recording adds, which a cancel takes away again.
void add_recording(const fs::path& folder) {
  put(folder / "chunks" / "0002" / "mic.wav", "RIFF");
  put(folder / "recorded.tmp", "x");
}

// The folder's listing (or its chunks') fails as the folder is taken before
// the recording, at its first entry or part way: the folder cannot be put
// back, and the start hears so. Taken as an account of the folder, the
// entries left out would be removed by the cancel as the recording's (the
// whole session, for a listing that failed at once).
TEST(FolderRestore, AListingThatFailsGivesNoAccountOfTheFolder) {
  struct Case {
    const char* what;
    const char* listed;
    std::size_t entries;
  };
  const std::vector<Case> cases{
      {"the folder, at once", "", 0},
      {"the folder, part way", "", 1},
      {"its chunks, at once", "chunks", 0},
  };
  for (const Case& c : cases) {
    tamsu::testing::TempDir dir;
    const fs::path folder = dir / "s1";
    make_session(folder);
    std::expected<std::optional<FolderBefore>, std::string> before;
    {
      tamsu::testing::DirReadFault fault(folder / c.listed, c.entries);
      EXPECT_NO_THROW(before = take_folder_before(folder)) << c.what;
      EXPECT_TRUE(fault.fired()) << c.what;
    }
    EXPECT_FALSE(before) << c.what;
    add_recording(folder);
    // The cancel of a start that went ahead on such an account.
    if (before && *before) (void)restore_folder_before(folder, **before);
    for (const char* kept : {"manifest.json", "transcript.json", "chunks/0001/mic.wav"}) {
      EXPECT_TRUE(fs::exists(folder / kept)) << c.what << ": " << kept << " removed";
    }
  }
}

// A restore whose listing of the folder fails cannot tell what the
// recording added: it says it failed, rather than that the folder is as it
// was with the recording's files still in it.
TEST(FolderRestore, ARestoreWhoseListingFailsSaysSo) {
  for (const std::size_t entries : {std::size_t{0}, std::size_t{1}}) {
    tamsu::testing::TempDir dir;
    const fs::path folder = dir / "s1";
    make_session(folder);
    auto before = take_folder_before(folder);
    ASSERT_TRUE(before && *before) << (before ? "no folder" : before.error());
    add_recording(folder);
    std::expected<void, std::string> restored;
    {
      tamsu::testing::DirReadFault fault(folder, entries);
      EXPECT_NO_THROW(restored = restore_folder_before(folder, **before)) << entries;
      EXPECT_TRUE(fault.fired()) << entries;
    }
    EXPECT_FALSE(restored) << entries;
    EXPECT_TRUE(fs::exists(folder / "transcript.json")) << entries;

    // Listed again whole, the restore ends what it left.
    EXPECT_TRUE(restore_folder_before(folder, **before)) << entries;
    EXPECT_FALSE(fs::exists(folder / "recorded.tmp")) << entries;
    EXPECT_FALSE(fs::exists(folder / "chunks" / "0002")) << entries;
    EXPECT_TRUE(fs::exists(folder / "chunks" / "0001" / "mic.wav")) << entries;
  }
}

}  // namespace
}  // namespace tamsu::recording
