/*
 * Builds small inboxes and libraries in a throwaway profile, runs the maintenance passes on them,
 * and checks both the answer and what is left on disk. The fixture supplies the profile and its
 * keys. Tests of the seal pass stage plain files, sometimes change them through the before_replace
 * hook, and read them back through PhoneInbox. Tests of the import clean-up depend on file times,
 * so they date whole trees first and adjust single entries afterwards. The migration tests take
 * the keys away to stop a run midway, then give them back and run again.
 */
#include "tamsu/phone_sync/inbox_passes.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inbox_test_files.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::set_mtime;
using test::write_file;
using namespace std::chrono_literals;

// Every entry below (and including) the folder dated `when`.
void date_tree(const fs::path& folder, std::chrono::system_clock::time_point when) {
  // Links get a date of their own as well, because is_cut_short judges each entry by lstat and not
  // by what it points to.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) set_mtime(entry.path(), when);
  // The iterator does not yield the folder it starts from, and is_cut_short checks that folder's
  // own time before looking inside it.
  set_mtime(folder, when);
}

class InboxPasses : public ::testing::Test {
 protected:
  fs::path inbox() const { return profile_.root() / "sync.desk.inbox"; }
  std::string P() const { return phone_folder_name("phone-A"); }
  std::string text_at(const fs::path& path) const { return test::read_file(path); }

  // gtest builds a new fixture for each test, so files staged by one test are not seen by the
  // next.
  sealfile::testing::SealedProfile profile_;
};

TEST_F(InboxPasses, SealsWhatWasStagedInPlain) {
  // Nothing is staged yet. Comparing the expected with 0u also fails on an error, so this shows
  // that absent top folders do not count as folders that did not list.
  EXPECT_EQ(seal_inbox_staged_files(inbox()), 0u);
  const fs::path s = inbox() / "sessions" / P() / "tamsu-5";
  const fs::path r = inbox() / "records" / P();
  // An envelope is already encrypted text, so the pass must leave it as it is, byte for byte.
  const std::string envelope =
      testing::phone_envelope("x", {"desk", sealfile::new_content_key_pair().public_key.bytes});
  write_file(s / "chunks/1/mic.wav", "audio");
  write_file(r / "profile/tags.json", "[]");
  write_file(r / "tamsu-5/meta.json", "{}");
  write_file(inbox() / "legacy/sessions/tamsu-3/a.wav", "old");
  // Each entry is passed over for its own reason. The first three lie under records/ but are no
  // known record kind. "sealed" already starts with the magic, and the envelope is recognised as
  // one. The next four have names that prepare skips. The claims folder is not among those the
  // pass walks.
  const std::pair<fs::path, std::string> left_alone[] = {
      {r / "profile/tags.merged.json", "{}"},
      {r / "x/meta.json", "{}"},
      {r / "tamsu-5/notes.json", "{}"},
      {s / "sealed", "TSE1 already"},
      {s / "envelope.json", envelope},
      {s / "a.plaintext", "sha256:x"},
      {s / "b.tmp", "t"},
      {s / "c.tmp.12.3", "t"},
      {s / ".syncthing.c", "t"},
      {inbox() / "claims" / P() / "tamsu-5.json", "{}"},
  };
  for (const auto& [path, text] : left_alone) write_file(path, text);
  // A leftover copy is deleted and not sealed, so it adds nothing to the count.
  write_file(s / "x.seal.tmp", "leftover");
  write_file(s / "plain-target", "linked");
  // files_below uses lstat and takes only regular files and real folders, so the link is skipped
  // while its target is sealed under its own name.
  fs::create_symlink(s / "plain-target", s / "link");
  // A phone folder that is a link to a folder outside the inbox.
  write_file(profile_.outside() / "unit/file", "outside");
  fs::create_symlink(profile_.outside(), inbox() / "sessions" / "0123456789abcdef");

  auto sealed = seal_inbox_staged_files(inbox());
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, 5u);  // mic.wav, tags, meta, the legacy file, the link's target
  PhoneInbox staged(inbox());
  EXPECT_EQ(text_at(s / "chunks/1/mic.wav").substr(0, 4), "TSE1");
  // Four magic bytes prove little. Opening through PhoneInbox shows that the inbox can read what
  // the pass sealed.
  auto opened = staged.open_inbox_file("phone-A", "tamsu-5", "chunks/1/mic.wav");
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "audio");
  for (const fs::path& path : {r / "profile/tags.json", r / "tamsu-5/meta.json",
                               inbox() / "legacy/sessions/tamsu-3/a.wav"})
    EXPECT_EQ(text_at(path).substr(0, 4), "TSE1") << path;
  for (const auto& [path, text] : left_alone) EXPECT_EQ(text_at(path), text) << path;
  EXPECT_FALSE(fs::exists(s / "x.seal.tmp"));
  EXPECT_TRUE(fs::is_symlink(s / "link"));
  EXPECT_EQ(text_at(profile_.outside() / "unit/file"), "outside");
  // Nothing left to do the second time.
  EXPECT_EQ(seal_inbox_staged_files(inbox()), 0u);
}

TEST_F(InboxPasses, AFileChangedWhileSealedStaysAsChanged) {
  const fs::path s = inbox() / "sessions" / P() / "tamsu-5";
  for (const char* name : {"a", "b", "c", "d"}) write_file(s / name, std::string("plain ") + name);
  SealPassHooks hooks;
  // The hook runs once the copy is flushed and closed, just before the lock is taken and the file
  // is compared with its earlier stat.
  hooks.before_replace = [&](const fs::path& path) {
    // The text grows from 7 to 20 bytes, so same_file_as notices the change by size even if the
    // file system's clock is too coarse to show a new time.
    if (path.filename() == "c") write_file(path, "changed by an upload");
  };
  log::Capture logs;
  auto sealed = seal_inbox_staged_files(inbox(), sealfile::sealing_state(), hooks);
  ASSERT_FALSE(sealed);
  // Only c is dropped. The loop goes on to the rest of the batch, so a, b and d are still replaced
  // and counted.
  EXPECT_EQ(sealed.error(), "1 staged file(s) did not seal (3 sealed)");
  EXPECT_EQ(text_at(s / "c"), "changed by an upload");
  EXPECT_EQ(logs.count_containing("sync: inbox seal tamsu-5/c: "), 1);
  EXPECT_EQ(logs.count_containing("changed while it was sealed"), 1);
  EXPECT_FALSE(fs::exists(s / "c.seal.tmp"));
}

// Copies are flushed and renamed a batch at a time: a session of more
// files than one batch takes, over two folders, is sealed whole, each file
// counted once, and a change in a later batch still costs only that file.
TEST_F(InboxPasses, ManyFilesSealInBatches) {
  const fs::path s = inbox() / "sessions" / P() / "tamsu-5";
  std::vector<std::string> names;
  // With at most 64 files a batch, 150 files make batches of 64, 64 and 22. Files are sorted by
  // path, so the even numbers in chunks/0 come first. The second batch takes the last 11 of them
  // and 53 from chunks/1, and so has two folders to flush.
  for (std::size_t i = 0; i < 150; ++i) {
    names.push_back(fmt::format("chunks/{}/{:03}.wav", i % 2, i));
    write_file(s / names.back(), fmt::format("plain {}", i));
  }
  // A leftover copy, listed last, that is gone by the time the pass
  // reaches it.
  write_file(s / "chunks/1/zz.seal.tmp", "leftover");
  bool leftover_gone = false;
  SealPassHooks hooks;
  hooks.before_replace = [&](const fs::path& path) {
    // File 141 falls in the third batch, which holds 107 to 149.
    if (path.filename() == "141.wav") write_file(path, "changed by an upload");
    // 000.wav is the first file of the first batch, so the leftover vanishes after it was listed
    // but before prepare reaches it. Its removal then answers NotFound, which must not count as a
    // failure.
    if (path.filename() == "000.wav") leftover_gone = fs::remove(s / "chunks/1/zz.seal.tmp");
  };
  auto sealed = seal_inbox_staged_files(inbox(), sealfile::sealing_state(), hooks);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(leftover_gone);
  EXPECT_EQ(sealed.error(), "1 staged file(s) did not seal (149 sealed)");
  PhoneInbox staged(inbox());
  for (std::size_t i = 0; i < 150; ++i) {
    auto opened = staged.open_inbox_file("phone-A", "tamsu-5", names[i]);
    ASSERT_TRUE(opened) << names[i];
    // File 141 is still plain here, and the inbox opens it all the same.
    EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()),
              i == 141 ? "changed by an upload" : fmt::format("plain {}", i));
    EXPECT_FALSE(fs::exists(s / (names[i] + ".seal.tmp"))) << names[i];
  }
  // The 149 sealed files are recognised by their first bytes, which leaves only 141 to seal.
  EXPECT_EQ(seal_inbox_staged_files(inbox()), 1u);
}

TEST_F(InboxPasses, AnUploadRacingThePassWins) {
  const fs::path s = inbox() / "sessions" / P() / "tamsu-5";
  write_file(s / "a.wav", "old plain");
  PhoneInbox staged(inbox());
  SealPassHooks hooks;
  // The upload can finish inside the hook because the pass does not yet hold
  // staged_file_replace_mutex, the lock under which an upload renames its file in.
  hooks.before_replace = [&](const fs::path&) {
    const std::string body = "the upload";
    ASSERT_TRUE(staged.store_staged_file(
        "phone-A", "tamsu-5", "a.wav", common::sha256_tagged_hex(body), syncsafe::as_bytes(body)));
  };
  // The pass reports a failure although no data is lost: the file it read is no longer the one at
  // that path, so its copy is thrown away.
  EXPECT_FALSE(seal_inbox_staged_files(inbox(), sealfile::sealing_state(), hooks));
  auto opened = staged.open_inbox_file("phone-A", "tamsu-5", "a.wav");
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "the upload");
}

TEST_F(InboxPasses, WithoutAContentKeyNothingIsReplaced) {
  const fs::path s = inbox() / "sessions" / P() / "tamsu-5";
  write_file(s / "a", "one");
  write_file(s / "b", "two");
  // Both the active key and the held keys go, so sealing fails in prepare, before any .seal.tmp
  // file is created.
  sealfile::sealing_state().clear_active_content_key();
  sealfile::sealing_state().clear_sealing_keys();
  log::Capture logs;
  auto sealed = seal_inbox_staged_files(inbox());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "2 staged file(s) did not seal (0 sealed)");
  // The label names the file by its path below the inbox, while the front of the same log line has
  // only the unit and the relative path.
  EXPECT_EQ(logs.count_containing(fmt::format("seal sessions/{}/tamsu-5/a: ", P())), 1);
  EXPECT_EQ(text_at(s / "a"), "one");
  EXPECT_FALSE(fs::exists(s / "a.seal.tmp"));
  EXPECT_FALSE(fs::exists(s / "b.seal.tmp"));
}

// A folder of the inbox whose listing fails part way, at each level the
// pass walks: what it listed is sealed, the pass says it did not list a
// folder instead of answering success, and the next pass seals the rest.
TEST_F(InboxPasses, AListingThatFailsPartWayIsAFailureOfThePass) {
  const std::string plain[] = {
      "sessions/" + P() + "/tamsu-5/a",
      "sessions/" + P() + "/tamsu-5/b",
      "sessions/" + P() + "/tamsu-5/chunks/1/mic.wav",
      "sessions/" + P() + "/tamsu-5/chunks/2/mic.wav",
      "sessions/" + P() + "/tamsu-6/a",
      "legacy/sessions/tamsu-3/a",
      "legacy/sessions/tamsu-4/a",
  };
  // These cover the unit folder itself, a folder nested in it, the phone folder and the legacy
  // folder, each of which is listed by a different step of the walk.
  const std::string failing[] = {
      "sessions/" + P() + "/tamsu-5",
      "sessions/" + P() + "/tamsu-5/chunks",
      "sessions/" + P(),
      "legacy/sessions",
  };
  // Counts from the files on disk, so the pass's own number can be checked against something
  // independent.
  auto sealed_now = [&] {
    std::size_t count = 0;
    for (const std::string& file : plain) count += text_at(inbox() / file).starts_with("TSE1");
    return count;
  };
  for (const std::string& folder : failing) {
    SCOPED_TRACE(folder);
    fs::remove_all(inbox());
    for (const std::string& file : plain) write_file(inbox() / file, "plain " + file);
    log::Capture logs;
    std::expected<std::size_t, std::string> sealed;
    {
      // The block ends the fault before the second pass, which has to list everything.
      tamsu::testing::DirReadFault fault(inbox() / folder, 1);
      sealed = seal_inbox_staged_files(inbox());
      EXPECT_TRUE(fault.fired());
    }
    // The count depends on the order in which the folder lists, so it is measured and not fixed.
    // With the phone folder failing, 3 files are sealed if tamsu-6 was the unit listed (1 and 2
    // legacy), or 6 if it was tamsu-5 (4 and 2).
    const std::size_t first = sealed_now();
    // Makes sure the fault really hid something; otherwise the checks on the second pass would
    // prove nothing.
    EXPECT_LT(first, std::size(plain));
    ASSERT_FALSE(sealed) << *sealed << " sealed";
    EXPECT_EQ(sealed.error(), fmt::format("1 inbox folder(s) did not list ({} sealed)", first));
    EXPECT_EQ(logs.count_containing(
                  fmt::format("sync: inbox seal: list {}: ", (inbox() / folder).string())),
              1);
    EXPECT_EQ(seal_inbox_staged_files(inbox()), std::size(plain) - first);
    EXPECT_EQ(sealed_now(), std::size(plain));
  }
}

TEST_F(InboxPasses, CutShortImportsGoOnceOld) {
  const fs::path sessions = profile_.root() / "sessions";
  const auto now = std::chrono::system_clock::now();
  const auto old = now - 2h;
  auto staging = [&](const std::string& name) {
    write_file(sessions / name / "chunks/1/mic.wav", "x");
    return sessions / name;
  };
  const fs::path gone = staging(".tamsu-17.importing");
  const fs::path young = staging(".tamsu-18.importing");
  // One entry dated in the future is enough to keep the whole import, as is_old refuses times
  // later than now.
  const fs::path future = staging(".tamsu-19.importing");
  const fs::path dangling = staging(".tamsu-20.importing");
  // The target does not exist, so only the link's own time can decide.
  fs::create_symlink(sessions / "nowhere", dangling / "link");
  const fs::path short_name = staging(".x.importing");
  // Dating comes after all entries are made, since creating an entry renews its folder's time. The
  // single changes below do not disturb the folders above them.
  for (const fs::path& path : {gone, young, future, dangling, short_name}) date_tree(path, old);
  set_mtime(young / "chunks/1/mic.wav", now - 10min);
  set_mtime(future / "chunks", now + 1h);
  set_mtime(dangling / "link", now - 5min);
  // None of these is a staging name: the first is the bare suffix, the second has an empty id
  // between the dot and the suffix, and the third lacks the leading dot.
  for (const char* name : {".importing", "..importing", "x.importing"})
    date_tree(staging(name), old);
  // The name fits, but a regular file is not a staging folder and stays.
  write_file(sessions / ".tamsu-21.importing", "a file");
  set_mtime(sessions / ".tamsu-21.importing", old);

  log::Capture logs;
  // Only tamsu-17 and x are old throughout. In young, a single file of 10 minutes keeps the whole
  // tree.
  EXPECT_EQ(clean_cut_short_imports(sessions, kCutShortImportAge), 2u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(short_name));
  EXPECT_EQ(logs.count("sync: removed an import cut short: .tamsu-17.importing"), 1);
  for (const fs::path& path : {young, future, dangling}) EXPECT_TRUE(fs::exists(path)) << path;
  for (const char* name : {".importing", "..importing", "x.importing", ".tamsu-21.importing"})
    EXPECT_TRUE(fs::exists(sessions / name)) << name;
  EXPECT_EQ(clean_cut_short_imports(profile_.root() / "missing", kCutShortImportAge), 0u);

  // A running import holds the lifecycle lock: the clean-up waits for it.
  date_tree(young, old);
  std::size_t removed = 0;
  std::thread cleaner;
  {
    // Taken before the thread starts, so the cleaner cannot get ahead of it.
    auto lifecycle = recording::lock_session_lifecycle();
    cleaner = std::thread([&] { removed = clean_cut_short_imports(sessions, kCutShortImportAge); });
    // The pause only gives a cleaner that ignored the lock time to show itself; a slow thread
    // cannot make the check below fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(young));
  }
  // Joined only after the block has released the lock, as the cleaner would otherwise wait for
  // ever. The join also makes it sound to read removed.
  cleaner.join();
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(young));
}

// A killed audio import leaves its staging folder and the empty folder that
// held its session's name: both go, and only with an old staging folder.
TEST_F(InboxPasses, ACutShortAudioImportTakesItsHeldNameWithIt) {
  const fs::path sessions = profile_.root() / "sessions";
  const auto old = std::chrono::system_clock::now() - 2h;
  // Three cases: 40 is old with an empty held folder, 41 is old but its session folder has a file
  // in it, and 42 keeps its fresh times.
  for (const char* id : {"tamsu-import-40", "tamsu-import-41", "tamsu-import-42"}) {
    write_file(sessions / fmt::format(".{}.importing", id) / "chunks/0001/system.wav", "cut");
    fs::create_directories(sessions / id);
  }
  // rmdir refuses a folder that is not empty, and the clean-up ignores that refusal.
  write_file(sessions / "tamsu-import-41" / "manifest.json", "{}");
  for (const char* id : {"tamsu-import-40", "tamsu-import-41"})
    date_tree(sessions / fmt::format(".{}.importing", id), old);

  // Counts staging folders only; the held name removed with 40 adds nothing. That folder's own age
  // is not looked at, so it goes although it was just made.
  EXPECT_EQ(clean_cut_short_imports(sessions, kCutShortImportAge), 2u);
  EXPECT_FALSE(fs::exists(sessions / ".tamsu-import-40.importing"));
  EXPECT_FALSE(fs::exists(sessions / "tamsu-import-40")) << "the held name goes";
  EXPECT_TRUE(fs::exists(sessions / "tamsu-import-41" / "manifest.json")) << "not an empty folder";
  EXPECT_TRUE(fs::exists(sessions / ".tamsu-import-42.importing")) << "still being written";
  EXPECT_TRUE(fs::is_directory(sessions / "tamsu-import-42"));
}

// Keeps a file from being removed while it lives: its folder read-only,
// or for root, whom no permission stops, the file immutable.
class Unremovable {
 public:
  explicit Unremovable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      // Removing a file needs write permission on its folder, not on the file. Read and execute
      // stay, so the folder can still be listed and walked.
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      held_ = true;
    } else {
      // Not every file system supports the flag, so the result is kept and the test asks held()
      // before relying on it.
      held_ = set_immutable(true);
    }
  }
  // Undoes the block so that the profile's files can be removed afterwards. It gives the owner
  // full rights and does not restore the exact earlier mode.
  ~Unremovable() {
    if (!held_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
    } else {
      (void)set_immutable(false);
    }
  }
  // A copy would lift the block when it was destroyed, while the first object still claimed to
  // hold it.
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool held() const { return held_; }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped if the read failed, because flags would then be 0 and writing it would clear the
    // file's other flags.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  fs::path file_;
  bool held_ = false;
};

// A listing that fails part way may have hidden a file still being
// written: the import is then not judged cut short.
TEST_F(InboxPasses, AnImportWhoseListingFailsIsKept) {
  const fs::path sessions = profile_.root() / "sessions";
  const fs::path staging = sessions / ".tamsu-30.importing";
  write_file(staging / "a.wav", "x");
  write_file(staging / "b.wav", "x");
  const auto now = std::chrono::system_clock::now();
  date_tree(staging, now - 2h);
  // The entry listed second is the young one the failed read hides.
  std::vector<fs::path> listed;
  // Directory order is not specified, so the test looks up which entry comes second and makes that
  // one young.
  for (const auto& entry : fs::directory_iterator(staging)) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 2u);
  set_mtime(listed[1], now - 1min);

  // The folder and the entry listed before the fault are both two hours old, so only the failed
  // read can keep the import. A failed increment leaves an end iterator, which is why is_cut_short
  // checks ec again after its loop.
  tamsu::testing::DirReadFault fault(staging, 1);
  EXPECT_EQ(clean_cut_short_imports(sessions, kCutShortImportAge), 0u);
  EXPECT_TRUE(fault.fired());
  EXPECT_TRUE(fs::exists(listed[1]));
}

TEST_F(InboxPasses, ACutShortImportThatCannotGoIsToldOfAndTheScanGoesOn) {
  const fs::path sessions = profile_.root() / "sessions";
  const auto old = std::chrono::system_clock::now() - 2h;
  for (const char* name : {".tamsu-30.importing", ".tamsu-31.importing"}) {
    write_file(sessions / name / "chunks/1/mic.wav", "cut short");
    date_tree(sessions / name, old);
  }
  const fs::path stuck_file = sessions / ".tamsu-30.importing/chunks/1/mic.wav";
  // Changing permissions or flags does not touch modification times, so the import still counts as
  // old.
  Unremovable stuck(stuck_file);
  if (!stuck.held()) GTEST_SKIP() << "this file system cannot make a file unremovable";
  log::Capture logs;
  // The failed removal is logged and not counted, and the loop goes on to the other import.
  EXPECT_EQ(clean_cut_short_imports(sessions, kCutShortImportAge), 1u);
  EXPECT_TRUE(fs::exists(stuck_file));
  EXPECT_FALSE(fs::exists(sessions / ".tamsu-31.importing"));
  EXPECT_EQ(logs.count_containing("sync: import cut short .tamsu-30.importing not removed: "), 1);
  EXPECT_EQ(logs.count("sync: removed an import cut short: .tamsu-31.importing"), 1);
}

TEST_F(InboxPasses, TheFlatLayoutMovesIntoPhoneFolders) {
  const fs::path sessions = profile_.root() / "sessions";
  write_file(inbox() / "sessions/tamsu-3/a.wav", "staged");
  // The migration chooses by name alone, so a plain file called like a session moves to legacy/
  // too.
  write_file(inbox() / "sessions/tamsu-4", "a file");
  write_file(inbox() / "sessions" / P() / "tamsu-1/b.wav", "per phone");
  const fs::path lib5 = profile_.session("tamsu-5");
  // Written through the session file writer so that it is sealed, unlike the plain manifest of
  // tamsu-7.
  ASSERT_TRUE(sealfile::write_session_bytes(
      lib5 / "manifest.json",
      std::vector<std::uint8_t>{'{', '"', 'o', 'r', 'i', 'g', 'i', 'n', '_',
                                'd', 'e', 'v', 'i', 'c', 'e', '"', ':', '"',
                                'p', 'h', 'o', 'n', 'e', '-', 'A', '"', '}'}));
  // An empty origin counts as no phone, so this record is dropped. The record of tamsu-6 is
  // dropped as well, because the library has no such session.
  write_file(profile_.session("tamsu-7") / "manifest.json", R"({"origin_device":""})");
  for (const char* id : {"tamsu-5", "tamsu-6", "tamsu-7"})
    write_file(inbox() / "imported" / (std::string(id) + ".json"), R"({"manifest":"sha256:m"})");
  write_file(inbox() / "refused/tamsu-8.json",
             R"({"device_id":"phone-B","reason":"sealed","inputs":{}})");
  // A refusal that cannot be decoded names no phone to file it under, so it is deleted.
  write_file(inbox() / "refused/tamsu-9.json", "not json");
  write_file(inbox() / "profile/tags.json", "[]");
  write_file(inbox() / "meta/tamsu-1/meta.json", "{}");

  // A sealed manifest whose key cannot be had stops the run, keeping the
  // record for the next one.
  sealfile::sealing_state().clear_sealing_keys();
  sealfile::sealing_state().forget_session_key(lib5);
  auto stopped = prune_phone_inbox(inbox(), sessions);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().display().starts_with("read the origin of tamsu-5: "))
      << stopped.error().display();
  EXPECT_TRUE(fs::exists(inbox() / "imported/tamsu-5.json"));
  // Sessions move before the records are looked at, so this part of the stopped run is already
  // done.
  EXPECT_TRUE(fs::exists(inbox() / "legacy/sessions/tamsu-3/a.wav"));

  sealfile::sealing_state().hold_content_key(profile_.content_key().secret.clone());
  auto moved = prune_phone_inbox(inbox(), sessions);
  ASSERT_TRUE(moved) << moved.error().display();
  // Counts moved records only: tamsu-5 under phone-A and tamsu-8 under phone-B. The stopped run
  // never reached refused/, so tamsu-8 is still counted here. Kept sessions and dropped records
  // are not in the number.
  EXPECT_EQ(*moved, 2u);
  ASSERT_TRUE(drop_inbox_profile_stage(inbox()));
  // With nothing flat left, a repeated run moves nothing and succeeds.
  EXPECT_EQ(prune_phone_inbox(inbox(), sessions), 0u);

  EXPECT_EQ(text_at(inbox() / "legacy/sessions/tamsu-3/a.wav"), "staged");
  EXPECT_EQ(text_at(inbox() / "legacy/sessions/tamsu-4"), "a file");
  EXPECT_TRUE(fs::exists(inbox() / "imported" / P() / "tamsu-5.json"));
  EXPECT_FALSE(fs::exists(inbox() / "imported/tamsu-6.json"));
  EXPECT_FALSE(fs::exists(inbox() / "imported/tamsu-7.json"));
  EXPECT_TRUE(fs::exists(inbox() / "refused" / phone_folder_name("phone-B") / "tamsu-8.json"));
  EXPECT_FALSE(fs::exists(inbox() / "refused/tamsu-9.json"));
  EXPECT_FALSE(fs::exists(inbox() / "profile"));
  EXPECT_FALSE(fs::exists(inbox() / "meta"));
  EXPECT_EQ(text_at(inbox() / "sessions" / P() / "tamsu-1/b.wav"), "per phone");
}

// A run stopped part way keeps what it did: the next run moves what is left
// and counts only that, and a run after it counts none. The record listed
// last is made the unreadable one, so the stopped run has moved every other
// record before it stops, whatever order the folder lists in.
TEST_F(InboxPasses, AResumedLayoutMigrationCountsOnlyWhatItMoves) {
  const fs::path sessions = profile_.root() / "sessions";
  for (const char* id : {"tamsu-2", "tamsu-3", "tamsu-5"})
    write_file(inbox() / "imported" / (std::string(id) + ".json"), R"({"manifest":"sha256:m"})");
  // Uses the same listing function as the migration, so the last entry here is also the one the
  // migration reaches last.
  const std::vector<DirName> listed = list_inbox_entries(inbox() / "imported");
  ASSERT_EQ(listed.size(), 3u);
  const std::string stuck = listed.back().name;
  const std::string manifest = R"({"origin_device":"phone-A"})";
  for (const DirName& entry : listed) {
    const fs::path path = profile_.session(entry.name) / "manifest.json";
    // A plain manifest can be read without any key, so these records move even in the stopped run.
    if (entry.name != stuck) {
      write_file(path, manifest);
      continue;
    }
    ASSERT_TRUE(sealfile::write_session_bytes(
        path, std::vector<std::uint8_t>(manifest.begin(), manifest.end())));
  }
  // Both are needed: the held keys and the session's own remembered key could each open the sealed
  // manifest.
  sealfile::sealing_state().clear_sealing_keys();
  sealfile::sealing_state().forget_session_key(profile_.session(stuck));

  auto stopped = prune_phone_inbox(inbox(), sessions);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().display().starts_with(fmt::format("read the origin of {}: ", stuck)))
      << stopped.error().display();
  for (const DirName& entry : listed) {
    const bool moved = entry.name != stuck;
    EXPECT_EQ(fs::exists(inbox() / "imported" / P() / (entry.name + ".json")), moved) << entry.name;
    EXPECT_EQ(fs::exists(entry.path), !moved) << entry.name;
  }

  // With the content key back, the sealed manifest opens and names phone-A, so the record that
  // stopped the run can move.
  sealfile::sealing_state().hold_content_key(profile_.content_key().secret.clone());
  EXPECT_EQ(prune_phone_inbox(inbox(), sessions), 1u);
  EXPECT_TRUE(fs::exists(inbox() / "imported" / P() / (stuck + ".json")));
  // The phone's folder still lies in imported/, so an empty list means that no flat record is
  // left, not that the folder is empty.
  EXPECT_TRUE(list_inbox_entries(inbox() / "imported").empty());
  EXPECT_EQ(prune_phone_inbox(inbox(), sessions), 0u);
}

}  // namespace
}  // namespace tamsu::phone_sync
