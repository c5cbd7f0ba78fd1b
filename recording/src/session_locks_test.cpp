#include "tamsu/recording/session_locks.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using common::LockRank;

// One lock of the order, taken for as long as the handle lives.
struct NamedLock {
  const char* name;
  LockRank rank;
  std::function<std::shared_ptr<void>()> take;
};

std::vector<NamedLock> every_lock(const fs::path& folder, const fs::path& other) {
  return {
      {"background pass", LockRank::BackgroundPass,
       [] {
         auto& mutex = runtime::detail::background_pass_lock();
         mutex.lock();
         return std::shared_ptr<void>(&mutex, [](common::RankedMutex* m) { m->unlock(); });
       }},
      {"lifecycle", LockRank::SessionLifecycle,
       [] { return std::make_shared<SessionLock>(lock_session_lifecycle()); }},
      {"mutation", LockRank::SessionMutation,
       [] { return std::make_shared<SessionLock>(session_mutation_lock()); }},
      {"manifest", LockRank::SessionManifest,
       [folder] { return std::make_shared<SessionLock>(lock_manifest(folder)); }},
      {"other manifest", LockRank::SessionManifest,
       [other] { return std::make_shared<SessionLock>(lock_manifest(other)); }},
      {"records", LockRank::SessionRecords,
       [] { return std::make_shared<SessionLock>(lock_session_records()); }},
      {"folder", LockRank::SessionFolder,
       [folder] {
         return std::make_shared<sealfile::SessionFolderLock>(
             sealfile::lock_session_folder(folder));
       }},
  };
}

// Every pair of the order, both ways: a later lock under an earlier one is
// fine (so are two of one rank), the reverse is what the check refuses.
TEST(SessionLocks, EveryPairIsCheckedAgainstTheOrder) {
  testing::TestFolder root;
  const auto locks = every_lock(root.root() / "s1", root.root() / "s2");
  for (const NamedLock& outer : locks) {
    for (const NamedLock& inner : locks) {
      if (&outer == &inner) continue;
      const bool breaks = inner.rank < outer.rank;
      std::shared_ptr<void> held = outer.take();
      EXPECT_EQ(common::held_rank_after(inner.rank).has_value(), breaks)
          << inner.name << " under " << outer.name;
      if (!breaks) inner.take();
    }
  }
  EXPECT_FALSE(common::held_rank_after(LockRank::BackgroundPass)) << "every lock let go";
}

TEST(SessionLocks, ADebugBuildStopsAtTheRequestThatBreaksTheOrder) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is enforced in debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The locks are keyed by the folder's name alone, so no folder is made:
  // each death test runs the test again in a child that dies, which would
  // leave a temporary folder behind every time.
  const std::filesystem::path folder = "/nonexistent/tamsu-lock-order";
  EXPECT_DEATH(
      {
        auto manifest = lock_manifest(folder);
        auto lifecycle = lock_session_lifecycle();
      },
      "lock order broken: session lifecycle lock requested while the session manifest lock is "
      "held");
  EXPECT_DEATH(
      {
        auto folder_lock = sealfile::lock_session_folder(folder);
        auto records = lock_session_records_of(folder);
      },
      "session manifest lock requested while the session folder lock is held");
#endif
}

TEST(SessionLocks, ALiveSessionIsARealFolderWithItsManifest) {
  testing::TestFolder root;
  const fs::path live = root.root() / "live";
  testing::write_file(live / "manifest.json", "{}");
  const fs::path bare = root.root() / "bare";
  fs::create_directories(bare);
  const fs::path link = root.root() / "link";
  fs::create_directory_symlink(live, link);
  const fs::path listed_link = root.root() / "listed";
  fs::create_directories(listed_link);
  fs::create_symlink(live / "manifest.json", listed_link / "manifest.json");

  struct Case {
    fs::path folder;
    bool live;
  };
  const Case cases[] = {
      {live, true},
      {bare, false},
      {link, false},
      {listed_link, false},
      {root.root() / "gone", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_folder_is_live(c.folder), c.live) << c.folder;
    {
      auto held = lock_live_session(c.folder);
      ASSERT_EQ(held.has_value(), c.live) << c.folder;
      if (!c.live) {
        EXPECT_EQ(held.error().kind(), RecordingError::Kind::SessionDirNotFound);
        // A refusal lets go at once.
        EXPECT_FALSE(common::held_rank_after(LockRank::Engine)) << c.folder;
      }
    }
    EXPECT_FALSE(common::held_rank_after(LockRank::Engine));
  }
}

}  // namespace
}  // namespace tamsu::recording
