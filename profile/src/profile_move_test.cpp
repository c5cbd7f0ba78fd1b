#include "tamsu/profile/profile_move.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// A profile with nested session folders, a lock, a planted link to a file
// outside and a FIFO.
struct Fixture {
  testing::TempDir root;
  fs::path profile = root.path() / "profile";
  fs::path outside = root.path() / "outside.txt";
  std::vector<fs::path> bootstraps;

  Fixture() {
    fs::create_directories(profile / "sessions" / "tamsu-1" / "chunks" / "0001");
    write_file(profile / "settings.json", "{}");
    write_file(profile / "sessions" / "tamsu-1" / "chunks" / "0001" / "mic.wav",
               std::string(200'000, 'w'));
    write_file(profile / "tamsu.lock", "");
    write_file(outside, "not yours");
    fs::create_symlink(outside, profile / "sessions" / "planted.txt");
    ::mkfifo((profile / "sessions" / "pipe").c_str(), 0600);
    fs::permissions(profile / "settings.json", fs::perms(0644));
  }

  MoveRequest request(const fs::path& destination) {
    return MoveRequest{profile, destination,
                       [this](const fs::path& named) -> std::expected<void, std::string> {
                         bootstraps.push_back(named);
                         return {};
                       }};
  }
};

TEST(ProfileMove, CopiesRegularFilesAndFoldersPrivatelyAndSkipsTheRest) {
  Fixture f;
  const fs::path destination = f.root.path() / "new" / "place";
  auto moved = move_profile_dir(f.request(destination));
  ASSERT_TRUE(moved) << moved.error();

  EXPECT_EQ(moved->files, 2u);
  EXPECT_EQ(moved->bytes, 200'002u);
  EXPECT_EQ(read_file(destination / "sessions/tamsu-1/chunks/0001/mic.wav").size(), 200'000u);
  EXPECT_EQ(read_file(destination / "settings.json"), "{}");
  EXPECT_EQ(mode_of(destination), 0700u);
  EXPECT_EQ(mode_of(destination / "sessions" / "tamsu-1"), 0700u);
  EXPECT_EQ(mode_of(destination / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "sessions" / "planted.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "sessions" / "pipe")));
  EXPECT_FALSE(fs::exists(destination / "tamsu.lock"));
  EXPECT_EQ(moved->skipped.size(), 2u);
  ASSERT_EQ(f.bootstraps.size(), 1u);
  EXPECT_EQ(f.bootstraps.front(), destination);
  // The source is untouched.
  EXPECT_TRUE(fs::exists(f.profile / "tamsu.lock"));
  EXPECT_EQ(mode_of(f.profile / "settings.json"), 0644u);
}

// A folder the user keeps on another disk behind a link is part of the
// profile: the move fails rather than answer success without it.
TEST(ProfileMove, ALinkToAFolderFailsTheMove) {
  Fixture f;
  const fs::path elsewhere = f.root.path() / "big-disk" / "models";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "ggml-base.en.bin", std::string(1000, 'm'));
  fs::create_directory_symlink(elsewhere, f.profile / "models");
  auto moved = move_profile_dir(f.request(f.root.path() / "dest"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "copy failed: models is a link to a folder; a move copies no linked folder");
  EXPECT_TRUE(f.bootstraps.empty());
  EXPECT_EQ(read_file(elsewhere / "ggml-base.en.bin").size(), 1000u);
}

// Before the bootstrap names the new folder, every folder the move made
// has its entry flushed in its parent, as has every folder of the copy: a
// power loss after the switch must not find the destination missing.
TEST(ProfileMove, TheNewFoldersReachTheDiskBeforeTheBootstrapNamesThem) {
  Fixture f;
  const fs::path destination = f.root.path() / "new" / "place";
  syncsafe::testing::WriteFaults disk(f.root.path(), std::size_t(-1));
  MoveRequest request = f.request(destination);
  std::vector<fs::path> flushed_first;
  request.write_bootstrap = [&](const fs::path&) -> std::expected<void, std::string> {
    flushed_first = disk.flushed_folders();
    return {};
  };
  ASSERT_TRUE(move_profile_dir(request));
  const std::set<fs::path> flushed(flushed_first.begin(), flushed_first.end());
  for (const fs::path& folder :
       {f.root.path(), f.root.path() / "new", destination, destination / "sessions",
        destination / "sessions" / "tamsu-1" / "chunks" / "0001"}) {
    EXPECT_TRUE(flushed.contains(folder)) << folder;
  }
}

TEST(ProfileMove, RefusalsLeaveTheBootstrapAlone) {
  Fixture f;
  fs::create_directories(f.root.path() / "busy");
  write_file(f.root.path() / "busy" / ".hidden", "");
  write_file(f.root.path() / "plain-file", "");
  fs::create_directory_symlink(f.profile, f.root.path() / "alias");
  struct Case {
    fs::path destination;
    std::string want;
  };
  const Case cases[] = {
      {f.profile, "destination is the same as the current profile directory"},
      {f.profile.string() + "/", "destination is the same as the current profile directory"},
      {f.root.path() / "alias", "destination is the same as the current profile directory"},
      {f.profile / "sessions" / "inner", "destination is inside the current profile directory"},
      {f.root.path() / "alias" / "sessions" / "new",
       "destination is inside the current profile directory"},
      {f.root.path() / "busy", "destination " + (f.root.path() / "busy").string() +
                                   " is not empty; choose an empty folder"},
      {f.root.path() / "plain-file",
       "read " + (f.root.path() / "plain-file").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto moved = move_profile_dir(f.request(c.destination));
    ASSERT_FALSE(moved) << c.destination;
    EXPECT_EQ(moved.error(), c.want);
  }
  EXPECT_TRUE(f.bootstraps.empty());
  EXPECT_FALSE(fs::exists(f.profile / "sessions" / "inner"));
}

TEST(ProfileMove, AFailedBootstrapWriteIsReported) {
  Fixture f;
  MoveRequest request = f.request(f.root.path() / "dest");
  request.write_bootstrap = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  };
  auto moved = move_profile_dir(request);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "update bootstrap: disk full");
}

// A bootstrap renamed into place whose folder's flush fails names the new
// folder for the next start: the move is made. Told it failed, the program
// would go on writing the old folder, whose later changes the next start
// would not find, and a second try would be refused by the copy there.
TEST(ProfileMove, ABootstrapInPlaceThoughItsFolderFlushFailedMakesTheMove) {
  Fixture f;
  UserEnvironment env;
  env.home = (f.root.path() / "home").string();
  const fs::path destination = f.root.path() / "dest";
  MoveRequest request = f.request(destination);
  request.write_bootstrap = [&](const fs::path& folder) -> std::expected<void, std::string> {
    auto written = write_bootstrap(env, folder.string());
    if (!written) return std::unexpected(written.error().display());
    return {};
  };
  std::optional<decltype(move_profile_dir(request))> moved;
  {
    syncsafe::testing::FlushFaults disk(f.root.path() / "home", {"bootstrap.json"}, 1);
    moved = move_profile_dir(request);
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  ASSERT_TRUE(*moved) << moved->error();
  auto named = read_bootstrap(env);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, destination.string());
}

// A listing that fails part way must fail the move: else the new profile
// is taken up with the entries after the failure missing.
TEST(ProfileMove, AFolderReadFailingPartWayFailsTheMove) {
  struct Case {
    fs::path inside;  // of the profile
    std::size_t listed_before_failing;
  };
  const Case cases[] = {{"", 1}, {"sessions", 2}};
  for (const Case& c : cases) {
    Fixture f;
    const fs::path folder = c.inside.empty() ? f.profile : f.profile / c.inside;
    testing::DirReadFault fault(folder, c.listed_before_failing);
    auto moved = move_profile_dir(f.request(f.root.path() / "dest"));
    ASSERT_TRUE(fault.fired()) << folder;
    ASSERT_FALSE(moved) << folder;
    EXPECT_EQ(moved.error(), "copy failed: read " + folder.string() + ": " + std::strerror(EIO));
    EXPECT_TRUE(f.bootstraps.empty());
  }
}

// A move cut short (here its listing of the profile fails before the last
// entry; a kill anywhere does the same) leaves no marker file in the
// destination, so a later probe of that folder does not take the partial
// copy for a profile.
TEST(ProfileMove, AMoveCutShortLeavesNothingThatPassesForAProfile) {
  Fixture f;
  write_file(f.profile / "keys.vault.json", "{}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.profile)) ++entries;
  testing::DirReadFault fault(f.profile, entries - 1);
  const fs::path destination = f.root.path() / "dest";
  auto moved = move_profile_dir(f.request(destination));
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(moved);
  for (const std::string_view marker : kProfileMarkerFiles)
    EXPECT_FALSE(fs::exists(destination / marker)) << marker;

  // A whole copy has both.
  const fs::path whole = f.root.path() / "whole";
  ASSERT_TRUE(move_profile_dir(f.request(whole)));
  for (const std::string_view marker : kProfileMarkerFiles)
    EXPECT_EQ(read_file(whole / marker), "{}") << marker;
}

}  // namespace
}  // namespace tamsu::profile
