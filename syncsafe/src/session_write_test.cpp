/*
 * Runs the sealed writes against real files in a temporary folder, with a fake sealing layer that
 * logs its calls and can be told to fail or to leave bytes unsealed. The tests compare the
 * returned results, the order of the log and the content on disk. The fake puts "S:" before what
 * it seals, so a file's text shows whether it went through sealing.
 */
#include "tamsu/syncsafe/session_write.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

// Records what the write asks of the sealing layer, in order.
class ScriptedSealing final : public SessionSealing {
 public:
  // Logs from its constructor and destructor, so "unlock" appears at the moment the write lets go
  // of the hold.
  class Recorded final : public Hold {
   public:
    explicit Recorded(std::vector<std::string>& log) : log_(log) { log_.push_back("lock"); }
    ~Recorded() override { log_.push_back("unlock"); }

   private:
    // Refers to the log of the ScriptedSealing that made it, so a hold must not outlive that
    // object.
    std::vector<std::string>& log_;
  };

  std::unique_ptr<Hold> lock_for_path(const std::filesystem::path& path) override {
    // Noted before the test for "outside", so locked lists that request too, although it leaves no
    // "lock" in the log.
    locked.push_back(path);
    // A null hold stands for a path with no session to lock; destroying it logs nothing.
    if (path.filename() == "outside") return nullptr;
    return std::make_unique<Recorded>(log);
  }
  [[nodiscard]] std::expected<std::optional<Bytes>, IoError> seal_for_path(
      const std::filesystem::path& path, ByteView plain) override {
    // Logged first, so an attempt that fails is counted as well.
    log.push_back("seal");
    if (fail || path.filename() == fail_name)
      return std::unexpected(IoError::with_message(IoErrorKind::PermissionDenied, "locked"));
    // An empty optional is a success with nothing sealed: the caller then writes the plain bytes.
    if (!seal) return std::nullopt;
    Bytes sealed(plain.begin(), plain.end());
    sealed.insert(sealed.begin(), {'S', ':'});
    return sealed;
  }

  // A plain vector without a lock, so the calls that add to it must not overlap.
  std::vector<std::string> log;
  // The file each lock was asked for.
  std::vector<std::filesystem::path> locked;
  // Fails every path, whereas fail_name fails one file name in whatever folder it stands.
  bool fail = false;
  std::string fail_name;
  bool seal = true;
};

TEST(SessionWriteTest, SealsUnderTheLockOrWritesNothing) {
  TestDir dir;
  ScriptedSealing sealing;
  ASSERT_TRUE(write_session_file_synced(dir / "meta.json", as_bytes("{}"), sealing));
  EXPECT_EQ(file_text(dir / "meta.json"), "S:{}");
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"lock", "seal", "unlock"}));

  sealing.log.clear();
  sealing.seal = false;
  ASSERT_TRUE(write_session_file_synced(dir / "outside", as_bytes("plain"), sealing));
  EXPECT_EQ(file_text(dir / "outside"), "plain");
  // No hold was given, yet the path is still offered for sealing.
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"seal"}));

  sealing.log.clear();
  // seal is still false from the step above, which changes nothing here because fail is tested
  // first.
  sealing.fail = true;
  auto failed = write_session_file_synced(dir / "meta.json", as_bytes("new"), sealing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(file_text(dir / "meta.json"), "S:{}");
  // The hold is released on the error path too, by its destructor.
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"lock", "seal", "unlock"}));
  // The exact set of names also shows that no temporary sibling was left behind.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"meta.json", "outside"}));
}

// Each session folder is locked once however many of its files the batch
// holds (its lock is not re-entrant), in the order of the folders' paths,
// and stays locked until every file is written; a file that does not seal
// is left alone.
TEST(SessionWriteTest, ABatchLocksEachFolderOnceAcrossItsWrites) {
  TestDir dir;
  const std::filesystem::path s1 = dir / "sessions" / "s1";
  const std::filesystem::path s2 = dir / "sessions" / "s2";
  std::filesystem::create_directories(s1 / "chunks");
  std::filesystem::create_directories(s2);
  // Old content in place beforehand lets the test tell a file left alone from one rewritten.
  put_file(s1 / "manifest.json", "S:old");
  ScriptedSealing sealing;
  sealing.fail_name = "manifest.json";
  // s2 is named before s1, so the order of the locks cannot simply be that of the batch.
  const std::vector<AtomicWrite> files{{s2 / "meta.json", as_bytes("2")},
                                       {s1 / "meta.json", as_bytes("1")},
                                       {s1 / "manifest.json", as_bytes("m")},
                                       {s1 / "chunks" / "notes.md", as_bytes("n")},
                                       {dir / "outside", as_bytes("plain")}};
  auto results = write_session_files_synced(files, sealing);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0] && results[1] && results[3] && results[4]);
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().kind(), IoErrorKind::PermissionDenied);
  // "outside" is its own key and sorts before "sessions". s1 has three files here but is asked for
  // once, through meta.json, the first of them in the batch.
  EXPECT_EQ(sealing.locked, (std::vector<std::filesystem::path>{dir / "outside", s1 / "meta.json",
                                                                s2 / "meta.json"}));
  // Two locks for three requests, as "outside" got a null hold. Five seals include the one that
  // failed, and both unlocks follow the last of them.
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"lock", "lock", "seal", "seal", "seal", "seal",
                                                   "seal", "unlock", "unlock"}));
  EXPECT_EQ(file_text(s2 / "meta.json"), "S:2");
  EXPECT_EQ(file_text(s1 / "meta.json"), "S:1");
  EXPECT_EQ(file_text(s1 / "manifest.json"), "S:old");
  EXPECT_EQ(file_text(s1 / "chunks" / "notes.md"), "S:n");
  // Sealed although nothing was locked for it: the fake decides the two separately.
  EXPECT_EQ(file_text(dir / "outside"), "S:plain");
}

// A copy written only after its file: when the file before it is not
// written, the copy keeps its old content and carries that file's error.
TEST(SessionWriteTest, ACopyAfterAFileThatFailsIsNotWritten) {
  TestDir dir;
  const std::filesystem::path s1 = dir / "sessions" / "s1";
  std::filesystem::create_directories(s1);
  put_file(s1 / "state.json.bak", "S:old");
  ScriptedSealing sealing;
  // Compared with the whole file name, so "state.json.bak" itself seals without error and fails
  // only because of the file before it.
  sealing.fail_name = "state.json";
  const std::vector<AtomicWrite> files{{s1 / "state.json", as_bytes("new")},
                                       {s1 / "state.json.bak", as_bytes("new"), true},
                                       {s1 / "meta.json", as_bytes("m"), false}};
  auto results = write_session_files_synced(files, sealing);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind(), IoErrorKind::PermissionDenied);
  // The entry before this one failed too, but without after_previous that does not matter.
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(file_text(s1 / "state.json.bak"), "S:old");
  EXPECT_EQ(file_text(s1 / "meta.json"), "S:m");
  // state.json did not exist before and must not appear now.
  EXPECT_EQ(names_in(s1), (std::set<std::string>{"state.json.bak", "meta.json"}));
}

}  // namespace
}  // namespace tamsu::syncsafe
