#include "tamsu/vault/staged_set.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Three files replaced, one removed: at every step a crash could end the
// change, a restart (roll-forward) finds either all of the old files or all
// of the new ones.
TEST(FileSet, LandsWholeOrNotAtAllAtEveryStep) {
  for (std::size_t n = 1;; ++n) {
    tamsu::testing::TempDir dir;
    put(dir / "a", "old a");
    put(dir / "b", "old b");
    put(dir / "owner", "old owner");
    const std::vector<SetFile> set = {{dir / "a", bytes("new a")},
                                      {dir / "b", bytes("new b")},
                                      {dir / "c", bytes("new c")},
                                      {dir / "owner", std::nullopt}};
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(dir.path(), n);
      auto done = commit_file_set(dir.path(), set);
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(done.has_value()) << done.error().display();
      } else {
        ASSERT_FALSE(done.has_value());
      }
    }
    auto rolled = roll_forward_file_set(dir.path());
    ASSERT_TRUE(rolled.has_value()) << n << ": " << rolled.error().display();

    const bool old_state = read_text(dir / "a") == "old a";
    if (old_state) {
      EXPECT_EQ(read_text(dir / "b"), "old b") << n;
      EXPECT_EQ(read_text(dir / "owner"), "old owner") << n;
      EXPECT_FALSE(fs::exists(dir / "c")) << n;
    } else {
      EXPECT_EQ(read_text(dir / "a"), "new a") << n;
      EXPECT_EQ(read_text(dir / "b"), "new b") << n;
      EXPECT_EQ(read_text(dir / "c"), "new c") << n;
      EXPECT_FALSE(fs::exists(dir / "owner")) << n;
    }
    EXPECT_FALSE(fs::exists(dir.path() / kCommitMarkerName)) << n;
    if (!fired) {
      EXPECT_FALSE(old_state);
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", "b", "c"}));
      EXPECT_GT(n, 5u);
      break;
    }
  }
}

// A set names files of the profile folder only, however the folder itself
// is written; anything else is refused before a byte is staged.
TEST(FileSet, OnlyTheFolderOwnFilesJoinASet) {
  tamsu::testing::TempDir dir;
  fs::create_directory(dir / "sub");
  const fs::path folder = dir.path();
  struct Case {
    fs::path profile;
    fs::path file;
    bool taken;
  };
  const std::vector<Case> cases = {
      {folder, folder / "a", true},
      {folder / "", folder / "a", true},
      {folder / "", folder / "" / "b", true},
      {folder / "", folder / "calendar" / "events.json", true},
      {folder, folder / "sub" / "a", false},
      {folder / "", folder / "sub" / "a", false},
      {folder / "sub", folder / "a", false},
      {folder, folder / "sub" / ".." / "a", false},
      {folder, folder / "", false},
  };
  fs::create_directory(dir / "calendar");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.string() + " takes " + c.file.string());
    auto done = commit_file_set(c.profile, {{c.file, bytes("new")}});
    EXPECT_EQ(done.has_value(), c.taken) << (done ? "" : done.error().display());
    if (c.taken) {
      EXPECT_EQ(read_text(c.file), "new");
    } else {
      EXPECT_EQ(done.error().kind(), syncsafe::IoErrorKind::InvalidInput);
    }
    EXPECT_FALSE(file_set_pending(c.profile));
  }
  EXPECT_EQ(names_in(dir / "sub"), std::set<std::string>{}) << "nothing staged in another folder";
}

TEST(FileSet, RollForwardWithoutMarkerDoesNothingAndRefusesStrangeNames) {
  tamsu::testing::TempDir dir;
  put(dir / "a.next", "staged but never marked");
  put(dir / "a", "live");
  auto nothing = roll_forward_file_set(dir.path());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(read_text(dir / "a"), "live");

  for (const std::string listing : {"replace ../escape\n", "remove /etc/passwd\n", "move a\n",
                                    "replace calendar/other.json\n"}) {
    put(dir.path() / kCommitMarkerName, listing);
    auto refused = roll_forward_file_set(dir.path());
    ASSERT_FALSE(refused.has_value()) << listing;
    EXPECT_EQ(refused.error().kind(), syncsafe::IoErrorKind::InvalidData);
    EXPECT_TRUE(fs::exists(dir.path() / kCommitMarkerName)) << "left for a person to look at";
  }

  EXPECT_FALSE(commit_file_set(dir.path(), {{dir / "sub" / "x", bytes("x")}}).has_value());
  EXPECT_FALSE(
      commit_file_set(dir.path(), {{dir / "calendar" / "other.json", bytes("x")}}).has_value());
}

// The calendar's cache lands with the key set, or is finished by the
// roll-forward once the marker names it.
TEST(FileSet, TheCalendarCacheJoinsTheSet) {
  tamsu::testing::TempDir dir;
  fs::create_directories(dir / "calendar");
  put(dir / "calendar" / "events.json", "old events");
  put(dir / "keys", "old keys");
  ASSERT_TRUE(commit_file_set(dir.path(), {{dir / "keys", bytes("new keys")},
                                           {dir.path() / kNestedSetFileName, bytes("new events")}})
                  .has_value());
  EXPECT_EQ(read_text(dir / "calendar" / "events.json"), "new events");
  EXPECT_EQ(names_in(dir / "calendar"), (std::set<std::string>{"events.json"}));

  put(dir / "calendar" / "events.json.next", "newer events");
  put(dir.path() / kCommitMarkerName, "replace calendar/events.json\n");
  ASSERT_TRUE(roll_forward_file_set(dir.path()).value());
  EXPECT_EQ(read_text(dir / "calendar" / "events.json"), "newer events");
  put(dir.path() / kCommitMarkerName, "remove calendar/events.json\n");
  ASSERT_TRUE(roll_forward_file_set(dir.path()).value());
  EXPECT_FALSE(fs::exists(dir / "calendar" / "events.json"));
}

// A set whose renames stopped halfway (a rename failed, the process went
// on) is finished before the next set is staged, never overwritten by it.
TEST(FileSet, ASetLeftBehindLandsBeforeTheNext) {
  tamsu::testing::TempDir dir;
  put(dir / "a", "new a");
  put(dir / "b", "old b");
  put(dir / "b.next", "new b");
  put(dir.path() / kCommitMarkerName, "replace a\nreplace b\n");
  EXPECT_TRUE(file_set_pending(dir.path()));
  ASSERT_TRUE(commit_file_set(dir.path(), {{dir / "c", bytes("new c")}}).has_value());
  EXPECT_EQ(read_text(dir / "b"), "new b");
  EXPECT_EQ(read_text(dir / "c"), "new c");
  EXPECT_FALSE(file_set_pending(dir.path()));
}

// Before a file is written directly, a pending set that would later replace
// or remove it lands; one that names other files is left alone, and an
// unreadable marker stops the write only when a copy is staged beside it.
TEST(FileSet, AWriterFinishesOnlyASetThatNamesItsFile) {
  struct Case {
    const char* marker;
    bool staged;
    bool finished;
    bool refused;
  };
  const Case cases[] = {
      {"replace a\nreplace b\n", true, true, false},
      {"remove a\nreplace b\n", false, true, false},
      {"replace b\n", false, false, false},
      {"replace a\n", false, false, false},
      {"bogus\n", false, false, false},
      {"bogus\n", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.marker << " staged " << c.staged);
    tamsu::testing::TempDir dir;
    put(dir / "a", "old a");
    put(dir / "b", "old b");
    put(dir / "b.next", "new b");
    if (c.staged) put(dir / "a.next", "new a");
    put(dir.path() / kCommitMarkerName, c.marker);
    auto finished = finish_set_naming(dir.path(), dir / "a");
    EXPECT_EQ(finished.has_value(), !c.refused);
    EXPECT_EQ(file_set_pending(dir.path()), !c.finished);
    EXPECT_EQ(read_text(dir / "b"), c.finished ? "new b" : "old b");
  }
}

// A writer finishing a set while the one who committed it is still
// renaming: both see every step done, and neither reports a failure.
TEST(FileSet, AWriterFinishingASetBesideItsCommitFailsNeither) {
  tamsu::testing::TempDir dir;
  fs::create_directories(dir / "calendar");
  const fs::path cache = dir.path() / kNestedSetFileName;
  std::atomic<bool> done{false};
  std::atomic<int> writer_failures{0};
  std::thread writer([&] {
    while (!done) {
      if (!finish_set_naming(dir.path(), cache)) ++writer_failures;
    }
  });
  int commit_failures = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = std::to_string(i);
    if (!commit_file_set(dir.path(), {{dir / "a", bytes(text)}, {cache, bytes(text)}})) {
      ++commit_failures;
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(commit_failures, 0);
  EXPECT_EQ(writer_failures, 0);
  EXPECT_FALSE(file_set_pending(dir.path()));
  EXPECT_EQ(read_text(cache), "299");
}

}  // namespace
}  // namespace tamsu::vault
