/*
 * Runs the file operations against real folders that a TestDir provides, then reads the disk back
 * to check contents, modes and leftover names. Tests of the atomic writers follow the path a write
 * takes: a sibling is written next to the target, then renamed over it, and after a failure the
 * old target must stand with no sibling beside it. Where a failure must be reported without
 * waiting, an MsSleeper is passed in and its list of sleeps has to stay empty. Crashes and a full
 * disk are imitated by WriteFaults and FileSizeLimit, which act for as long as they are in scope,
 * so the place where they are declared matters.
 */
#include "tamsu/syncsafe/files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Looks at the names directly inside the folder and matches ".tmp." anywhere in them. A name that
// merely ends in ".tmp" does not count.
bool has_temp_sibling(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

// Gives the permission bits without the file type bits. A failed stat gives 0, so a missing file
// fails a comparison with 0600 or 0700 instead of passing by chance.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(TempSiblingPath, NamesTheTargetWithPidAndCounter) {
  const std::string pid = std::to_string(::getpid());
  const fs::path first = temp_sibling_path("/a/b/settings.json");
  const fs::path second = temp_sibling_path("/a/b/settings.json");
  const std::string prefix = "/a/b/settings.json.tmp." + pid + ".";
  ASSERT_TRUE(first.native().starts_with(prefix)) << first;
  ASSERT_TRUE(second.native().starts_with(prefix)) << second;
  // What follows the prefix is read as a number, and stoull throws if no digit stands there. The
  // two paths are asked for back to back, so the second counter must be exactly one higher.
  const auto n1 = std::stoull(first.native().substr(prefix.size()));
  const auto n2 = std::stoull(second.native().substr(prefix.size()));
  EXPECT_EQ(n2, n1 + 1);

  // Without a final name the suffix becomes a component of its own.
  EXPECT_TRUE(temp_sibling_path("/").native().starts_with("/.tmp." + pid + "."));
  EXPECT_TRUE(temp_sibling_path("a/..").native().starts_with("a/../.tmp." + pid + "."));
  // A trailing slash is dropped, so the sibling lies beside a/b and not inside it.
  EXPECT_TRUE(temp_sibling_path("a/b/").native().starts_with("a/b.tmp." + pid + "."));
}

TEST(TempSiblingPath, ItsNamesAndOtherTemporaryNamesAreKnown) {
  // Ties the two functions together: a name that temp_sibling_path makes must be one that
  // is_temp_name knows.
  EXPECT_TRUE(is_temp_name(temp_sibling_path("/a/notes.json").filename().string()));
  for (std::string_view name : {"manifest.json.tmp.41.7", "tmp.1.2", "x.tmp", ".tmp",
                                ".syncthing.x.tmp", "~syncthing~x", ".syncthing.ab"}) {
    EXPECT_TRUE(is_temp_name(name)) << name;
  }
  // Near misses: "a.tmp.41." has an empty counter, "a.tmp.x.7" has letters where the pid belongs,
  // "a.tmp.41" has one number instead of two, and "~syncthing" lacks the closing tilde.
  for (std::string_view name : {"a.tmp.41.", "a.tmp.x.7", "a.tmpx.4.7", "mic.wav", "tmp",
                                "~syncthing", "key.json", "a.tmp.41"}) {
    EXPECT_FALSE(is_temp_name(name)) << name;
  }
}

// Names the file system takes whole, up to its 255-byte limit: the
// sibling must fit beside them too, and stay whole characters.
TEST(WriteAtomic, NamesNearTheLengthLimitAreReplacedThroughASiblingThatFits) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xE4\xBC\x9A";  // 255 bytes of one 3-byte character
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes
  // The first name has 203 bytes, which leaves 52 for a suffix. The other three have exactly 255
  // bytes and leave none, so their siblings need a shortened name. The accented one is 127 * 2 + 1
  // bytes, which puts its character borders at other offsets than the 3-byte ones.
  const std::string names[] = {std::string(200, 'a') + ".md", std::string(255, 'n'), cjk,
                               accented + "x"};
  TestDir dir;
  for (const std::string& name : names) {
    const fs::path target = dir / name;
    const std::string sibling = temp_sibling_path(target).filename().string();
    EXPECT_LE(sibling.size(), 255u) << name.size();
    // A cut in the middle of a multi-byte character would leave invalid UTF-8 here.
    EXPECT_TRUE(common::is_valid_utf8(sibling)) << sibling;
    EXPECT_TRUE(is_temp_name(sibling)) << sibling;
    // Both writers must behave alike, so they are called through a pointer. Default arguments do
    // not carry over to a function pointer, which is why the sleeper is passed explicitly.
    for (auto write : {&write_atomic, &write_atomic_synced}) {
      put_file(target, "old");
      auto written = write(target, as_bytes("new"), system_sleeper());
      ASSERT_TRUE(written.has_value()) << name.size() << ": " << written.error().display();
      EXPECT_EQ(file_text(target), "new");
      EXPECT_FALSE(has_temp_sibling(dir.path())) << name.size();
    }
  }
}

TEST(WriteAtomic, ReplacesAnExistingFileAndLeavesNoSibling) {
  TestDir dir;
  const fs::path target = dir / "settings.json";
  // The old content is longer than the new, so any bytes left over from it would show in the
  // comparison. The second pass of the loop starts from the "new" of the first.
  put_file(target, "old content that is longer");
  for (auto write : {&write_atomic, &write_atomic_synced}) {
    ASSERT_TRUE(write(target, as_bytes("new"), system_sleeper()).has_value());
    EXPECT_EQ(file_text(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(has_temp_sibling(dir.path()));
  }
  // Empty content is a valid write: the target becomes an empty file and does not keep what it
  // had.
  ASSERT_TRUE(write_atomic(target, {}).has_value());
  EXPECT_EQ(file_text(target), "");
}

TEST(WriteAtomic, MissingFolderFailsWithNotFoundAtOnce) {
  TestDir dir;
  for (auto write : {&write_atomic, &write_atomic_synced}) {
    MsSleeper sleeper;
    auto result = write(dir / "missing/key.json", as_bytes("x"), sleeper);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::NotFound);
    // The error names the target the caller asked for, not the sibling that could not be created.
    EXPECT_EQ(result.error().path(), dir / "missing/key.json");
    // No recorded sleep means the writer gave up without waiting for the folder to appear.
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // The missing parent must not be created as a side effect of the failed write.
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

TEST(WriteAtomic, TargetThatIsAFolderFailsInTheRenameAndStaysAsItWas) {
  TestDir dir;
  fs::create_directory(dir / "target");
  put_file(dir / "target/inside", "kept");
  MsSleeper sleeper;
  auto result = write_atomic(dir / "target", as_bytes("x"), sleeper);
  ASSERT_FALSE(result.has_value());
  // A regular file cannot be renamed over a folder. By then the sibling has been written, so the
  // listing below also shows that it was removed again.
  EXPECT_EQ(result.error().kind(), IoErrorKind::IsADirectory);
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_THAT(names_in(dir.path()), ElementsAre("target"));
  EXPECT_EQ(file_text(dir / "target/inside"), "kept");
}

TEST(WriteAtomicSyncedAll, ReplacesEachTargetAndFailsOnlyTheOneThatCannotBeWritten) {
  TestDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  put_file(dir / "a/meta.json", "old meta, longer than the new");
  put_file(dir / "a/manifest.json", "old manifest");
  // The failing entry stands second, so the two after it show that one failure does not end the
  // batch. Results come back in the order of the writes.
  const std::vector<AtomicWrite> writes{{dir / "a/meta.json", as_bytes("meta")},
                                        {dir / "missing/meta.json", as_bytes("lost")},
                                        {dir / "b/meta.json", as_bytes("new file")},
                                        {dir / "a/manifest.json", as_bytes("manifest")}};
  MsSleeper sleeper;
  auto results = write_atomic_synced_all(writes, sleeper);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0] && results[2] && results[3]);
  // This has to be an ASSERT, since calling error() on an expected that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(results[1].error().path(), dir / "missing/meta.json");
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(file_text(dir / "a/meta.json"), "meta");
  EXPECT_EQ(file_text(dir / "a/manifest.json"), "manifest");
  EXPECT_EQ(file_text(dir / "b/meta.json"), "new file");
  EXPECT_EQ(mode_of(dir / "b/meta.json"), 0600u);
  // Neither the folder "missing" nor any sibling may be left behind.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("a", "b"));
  EXPECT_THAT(names_in(dir / "a"), ElementsAre("manifest.json", "meta.json"));
  EXPECT_THAT(names_in(dir / "b"), ElementsAre("meta.json"));
  // An empty batch is allowed and gives an empty list of results.
  EXPECT_TRUE(write_atomic_synced_all({}).empty());
}

// A copy written after its file never takes what the file could not.
TEST(WriteAtomicSyncedAll, ACopyAfterItsFileFailsWithIt) {
  TestDir dir;
  // A folder under the target's name makes the first write fail while the folder around it stays
  // writable, so the copy could have been written on its own.
  fs::create_directory(dir / "nonces.json");
  put_file(dir / "nonces.json.bak", "old copy");
  // The true in the second entry ties it to the entry before it. Without that mark an entry after
  // a failed one is still written, as the batch with the missing folder shows.
  const std::vector<AtomicWrite> writes{{dir / "nonces.json", as_bytes("new")},
                                        {dir / "nonces.json.bak", as_bytes("new"), true}};
  auto results = write_atomic_synced_all(writes);
  ASSERT_FALSE(results[0]);
  ASSERT_FALSE(results[1]);
  // The copy reports the kind of error its file met, though nothing was wrong with the copy
  // itself.
  EXPECT_EQ(results[1].error().kind(), results[0].error().kind());
  EXPECT_EQ(file_text(dir / "nonces.json.bak"), "old copy");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("nonces.json", "nonces.json.bak"));

  // With the folder gone the same batch goes through, so the mark does not hold back a copy whose
  // file was written.
  fs::remove(dir / "nonces.json");
  results = write_atomic_synced_all(writes);
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(file_text(dir / "nonces.json"), "new");
  EXPECT_EQ(file_text(dir / "nonces.json.bak"), "new");
}

// Spreads the work over four threads of its own.
void on_four_threads(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Shared by the four threads. Each next++ hands out an index once, so no item is worked on
  // twice, and a count of 0 lets every thread stop at its first draw.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The work must not throw: an exception that leaves a std::thread ends the process.
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  // Joining before the return is required, because the threads use next, count and work by
  // reference and the caller counts on all items being done.
  for (std::thread& thread : threads) thread.join();
}

TEST(WriteAtomicSyncedAll, SpreadOverThreadsReplacesEachTargetAlike) {
  TestDir dir;
  std::vector<std::string> contents;
  std::vector<AtomicWrite> writes;
  for (std::size_t i = 0; i < 40; ++i) {
    // The 40 files share 7 folders, so folders 0 to 4 get six files and 5 and 6 get five. For an i
    // of 7 or more the folder is already there, which create_directory accepts.
    fs::create_directory(dir / std::to_string(i % 7));
    put_file(dir / std::to_string(i % 7) / std::to_string(i), "old");
    contents.push_back("new " + std::to_string(i));
  }
  // A second loop, so that contents has stopped growing and its strings no longer move when
  // as_bytes is taken from them.
  for (std::size_t i = 0; i < 40; ++i)
    writes.push_back({dir / std::to_string(i % 7) / std::to_string(i), as_bytes(contents[i])});
  // The failing entry comes last, at index 40, and must not disturb the 40 before it.
  writes.push_back({dir / "missing" / "x", as_bytes("lost")});
  auto results = write_atomic_synced_all(writes, system_sleeper(), on_four_threads);
  ASSERT_EQ(results.size(), 41u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_TRUE(results[i]) << i;
    EXPECT_EQ(file_text(writes[i].target), contents[i]);
  }
  ASSERT_FALSE(results[40]);
  EXPECT_EQ(results[40].error().kind(), IoErrorKind::NotFound);
  for (int f = 0; f < 7; ++f) EXPECT_FALSE(has_temp_sibling(dir / std::to_string(f))) << f;
}

// A crash after any step of a batch (the Nth write or rename, and none
// after it) leaves every target with its old content or its new, no
// rename comes before every sibling is written and flushed, and a write
// reported done is in a flushed folder; spread over threads, the renames
// still come after every write.
TEST(WriteAtomicSyncedAll, ACrashAtAnyStepLeavesEachTargetOldOrNewAndTheDoneOnTheDisk) {
  TestDir dir;
  fs::create_directory(dir / "s1");
  fs::create_directory(dir / "s2");
  const std::vector<fs::path> targets{dir / "s1/meta.json", dir / "s2/meta.json",
                                      dir / "s1/manifest.json"};
  const std::vector<std::string> fresh{"new one", "new two", "new three"};
  std::vector<AtomicWrite> writes;
  for (std::size_t i = 0; i < targets.size(); ++i)
    writes.push_back({targets[i], as_bytes(fresh[i])});
  // Three targets make six steps: writes 1 to 3 and renames 4 to 6. Threads may reach the targets
  // in any order, so this loop does not ask which target was renamed, just that each one is whole.
  for (std::size_t n = 1; n <= 6; ++n) {
    for (const fs::path& target : targets) put_file(target, "old");
    // Created after the old files are put in place, so the steps counted are those of the batch.
    testing::WriteFaults faults(dir.path(), n);
    auto results = write_atomic_synced_all(writes, system_sleeper(), on_four_threads);
    // If the fault did not fire, the run would prove nothing about a crash.
    ASSERT_TRUE(faults.fired()) << n;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string now = file_text(targets[i]);
      // Old content is accepted only together with a reported failure: a write reported done must
      // show its new content.
      EXPECT_TRUE(now == fresh[i] || (now == "old" && !results[i])) << n << " " << i;
      // A fault in one of the three writes comes before any rename, so no target may have changed.
      if (n <= 3) {
        EXPECT_EQ(now, "old") << n << " " << i;
      }
    }
  }
  // The same steps on one thread, where the order is fixed and the outcome can be told exactly.
  // The loop has no bound of its own and ends with the first n that no step reaches.
  for (std::size_t n = 1;; ++n) {
    for (const fs::path& target : targets) put_file(target, "old");
    testing::WriteFaults faults(dir.path(), n);
    auto results = write_atomic_synced_all(writes);
    ASSERT_EQ(results.size(), targets.size());
    // Renames whose folder has not been flushed; a crash could still undo them.
    const auto unflushed = faults.unflushed_renames();
    EXPECT_TRUE(faults.unsynced_writes().empty()) << n;
    // Three writes, then three renames.
    const std::size_t renamed = n <= 3 ? 0 : n - 4;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string now = file_text(targets[i]);
      // With n = 5 the second rename fails, so renamed is 1: target 0 is new, targets 1 and 2 are
      // old. With n = 7 nothing fails and all three are new. The condition groups as (i < renamed
      // || !fired).
      EXPECT_EQ(now, i < renamed || !faults.fired() ? fresh[i] : "old") << n << " " << i;
      EXPECT_EQ(results[i].has_value(), now == fresh[i]) << n << " " << i;
      if (results[i]) {
        // A result may say done only once the folder of that rename has been flushed.
        EXPECT_EQ(std::count(unflushed.begin(), unflushed.end(), targets[i]), 0) << n << " " << i;
      }
    }
    // No sibling is left, whichever step failed.
    EXPECT_THAT(names_in(dir / "s1"), ElementsAre("manifest.json", "meta.json")) << n;
    EXPECT_THAT(names_in(dir / "s2"), ElementsAre("meta.json")) << n;
    if (!faults.fired()) {
      // Seven is the first n past the six steps, which confirms the three writes and three renames
      // assumed above.
      EXPECT_EQ(n, 7u);
      EXPECT_EQ(faults.steps(), 6u);
      break;
    }
  }
}

// Limits the size a file of this process may reach, so a write stops
// half-way with EFBIG, as a full disk would.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, because by default it ends the process;
  // ignored, the write returns EFBIG. Only the soft limit changes, so it can be raised again
  // without privileges. Both settings hold for the whole process, other threads included.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted before the signal gets its old handler back,
  // so no write in between can raise it.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(WriteAtomic, WriteFailingHalfWayKeepsTheOldFileAndRemovesTheSibling) {
  TestDir dir;
  const fs::path target = dir / "manifest.json";
  put_file(target, "the old manifest");
  // 256 KiB against a limit of 64 KiB: the write starts well and fails partway, with a sibling
  // already on the disk.
  const std::string big(256 * 1024, 'n');
  for (auto write : {&write_atomic, &write_atomic_synced}) {
    MsSleeper sleeper;
    std::expected<void, IoError> result;
    {
      // The inner block lifts the limit before the checks run, since it would also apply to files
      // the test program itself writes.
      FileSizeLimit limit(64 * 1024);
      result = write(target, as_bytes(big), sleeper);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::FileTooLarge);
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_EQ(file_text(target), "the old manifest");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("manifest.json"));
  }
}

TEST(WriteRetrying, WritesInPlace) {
  TestDir dir;
  const fs::path target = dir / "cache.json";
  // A write in place that did not shorten the file would leave the tail of this text after "abc".
  put_file(target, "a much longer old content");
  ASSERT_TRUE(write_retrying(target, as_bytes("abc")).has_value());
  EXPECT_EQ(file_text(target), "abc");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("cache.json"));
}

TEST(ReadRetrying, MissingEmptyAndInvalidText) {
  TestDir dir;
  // One sleeper serves all the reads below, so the single check further down covers the three
  // cases that come before it.
  MsSleeper sleeper;
  auto missing = read_retrying(dir / "nope", sleeper);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  put_file(dir / "empty", "");
  auto empty = read_retrying(dir / "empty", sleeper);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The byte 0xFF never occurs in UTF-8. The file itself reads well; it is the conversion to text
  // that is refused.
  put_file(dir / "bad", "\xff");
  auto bad = read_to_string_retrying(dir / "bad", sleeper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(sleeper.sleeps().empty());

  // Larger than one read buffer, so the read loop has to go round.
  const std::string text(40000, 'z');
  put_file(dir / "text", text + "\xc3\xa9");
  auto read = read_to_string_retrying(dir / "text", sleeper);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text + "\xc3\xa9");
}

template <typename T>
[[nodiscard]] std::expected<void, IoError> as_void(const std::expected<T, IoError>& result) {
  // Drops the value and keeps the error, so that results of different types fit in one array.
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST(FileOperations, PathWithAZeroByteIsRefused) {
  TestDir dir;
  // The length 4 is needed: without it the string would end at the zero byte and the path would be
  // a plain "/a".
  const fs::path bad(dir.path().native() + std::string("/a\0b", 4));
  MsSleeper sleeper;
  // The zero byte is tried as the source of the rename, while its destination is a valid path.
  const std::expected<void, IoError> results[] = {
      as_void(read_retrying(bad, sleeper)),     write_atomic(bad, as_bytes("x"), sleeper),
      remove_file_retrying(bad, sleeper),       create_dir_all_retrying(bad, sleeper),
      rename_retrying(bad, dir / "c", sleeper),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(result.error().display(), "file name contained an unexpected NUL byte");
  }
  EXPECT_TRUE(sleeper.sleeps().empty());
  // Had the path been cut at the zero byte, an entry "a" would now be in the folder.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(OpenAppendRetrying, TellsTheKindAndAppends) {
  TestDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    FileKind kind;
  };
  // The kind follows from the first bytes of the content. A file that does not exist yet and one
  // too short to hold a marker both count as Plain.
  const Case cases[] = {
      {"new", nullptr, FileKind::Plain},
      {"record", "TSR1 1\n", FileKind::SealedRecord},
      {"stream", "TSS1\x01\x00", FileKind::SealedStream},
      {"short", "TS", FileKind::Plain},
      {"plain", "{\"a\":1}\n", FileKind::Plain},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    const std::string before = c.content ? c.content : "";
    if (c.content) put_file(path, before);
    auto opened = open_append_retrying(path);
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(opened->kind, c.kind) << c.name;
    // Looking at the start of the file must not move where writes go: the "+" has to land after
    // the old content.
    ASSERT_TRUE(opened->file.write_all(as_bytes("+")).has_value());
    ASSERT_TRUE(opened->file.close().has_value());
    EXPECT_EQ(file_text(path), before + "+") << c.name;
  }
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
}

TEST(CreateFileRetrying, EmptiesAnExistingFile) {
  TestDir dir;
  put_file(dir / "f", "content");
  auto file = create_file_retrying(dir / "f");
  ASSERT_TRUE(file.has_value());
  // Checked while the file is still open, so it is the opening that empties it, not a later write
  // or close.
  EXPECT_EQ(file_text(dir / "f"), "");
  auto missing_parent = create_file_retrying(dir / "no/f");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().kind(), IoErrorKind::NotFound);
}

TEST(CreateDirAllRetrying, CreatesMissingLevelsPrivately) {
  TestDir dir;
  fs::create_directory(dir / "a");
  ASSERT_TRUE(create_dir_all_retrying(dir / "a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  // A folder that is already there counts as success, so callers need not check first. A file of
  // that name is an error, as the last case shows.
  EXPECT_TRUE(create_dir_all_retrying(dir / "a/b/c").has_value());

  put_file(dir / "file", "x");
  auto blocked = create_dir_all_retrying(dir / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), IoErrorKind::AlreadyExists);
}

TEST(RenameAndRemove, ReplaceRemoveAndReportMissing) {
  TestDir dir;
  MsSleeper sleeper;
  put_file(dir / "from", "new");
  put_file(dir / "to", "old");
  ASSERT_TRUE(rename_retrying(dir / "from", dir / "to", sleeper).has_value());
  EXPECT_EQ(file_text(dir / "to"), "new");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("to"));

  // A folder renamed only onto a free name: a plain rename would replace
  // the empty folder another writer has just made there.
  fs::create_directories(dir / "staged" / "inner");
  fs::create_directory(dir / "made");
  const auto onto_made = rename_new_retrying(dir / "staged", dir / "made", sleeper);
  ASSERT_FALSE(onto_made.has_value());
  EXPECT_EQ(onto_made.error().kind(), IoErrorKind::AlreadyExists);
  // After the refusal both sides are untouched, and the caller can try the same source again under
  // another name, as the next step does.
  EXPECT_TRUE(fs::is_empty(dir / "made"));
  EXPECT_TRUE(fs::exists(dir / "staged" / "inner"));
  ASSERT_TRUE(rename_new_retrying(dir / "staged", dir / "free", sleeper).has_value());
  EXPECT_TRUE(fs::exists(dir / "free" / "inner"));
  fs::remove_all(dir / "free");
  fs::remove(dir / "made");

  // "from" was renamed away above, so all four calls meet a missing path. Removing something that
  // is not there is reported as NotFound, not taken as success.
  const std::expected<void, IoError> missing[] = {
      rename_retrying(dir / "from", dir / "x", sleeper),
      rename_new_retrying(dir / "from", dir / "x", sleeper),
      remove_file_retrying(dir / "from", sleeper),
      remove_dir_all_retrying(dir / "from", sleeper),
  };
  for (const auto& result : missing) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::NotFound);
  }
  EXPECT_TRUE(sleeper.sleeps().empty());

  ASSERT_TRUE(remove_file_retrying(dir / "to").has_value());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RemoveDirAllRetrying, RemovesATreeButOnlyTheLinkOfALink) {
  TestDir dir;
  fs::create_directories(dir / "kept/sub");
  put_file(dir / "kept/sub/f", "keep me");
  fs::create_directory_symlink(dir / "kept", dir / "link");
  ASSERT_TRUE(remove_dir_all_retrying(dir / "link").has_value());
  // symlink_status looks at the link itself and does not follow it to the folder it names.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(file_text(dir / "kept/sub/f"), "keep me");

  // A link inside the tree that points back to its root. Following it would lead round in a
  // circle; it has to be removed as a link.
  fs::create_directory_symlink(dir / "kept", dir / "kept/sub/back");
  ASSERT_TRUE(remove_dir_all_retrying(dir / "kept").has_value());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(CreateNextChunkDir, NextIndexAfterTheLargest) {
  struct Case {
    std::vector<std::uint32_t> existing;
    std::uint32_t next;
  };
  // The list {5, 2} gives 6, so neither the last entry nor the number of entries decides. An empty
  // list starts at 1, and 4294967295 is still a usable index.
  const Case cases[] = {{{1, 2, 3}, 4}, {{5, 2}, 6}, {{}, 1}, {{4294967294u}, 4294967295u}};
  for (const Case& c : cases) {
    TestDir dir;
    NextChunkRequest request{
        c.existing, [&](std::uint32_t index) { return dir / ("chunks/" + std::to_string(index)); }};
    auto made = create_next_chunk_dir(request);
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    EXPECT_EQ(made->index, c.next);
    EXPECT_EQ(made->dir, dir / ("chunks/" + std::to_string(c.next)));
    EXPECT_TRUE(fs::is_directory(made->dir));
    EXPECT_EQ(mode_of(made->dir), 0700u);
  }
}

TEST(CreateNextChunkDir, NeverReusesAFolderNorWrapsTheIndex) {
  TestDir dir;
  auto chunk_dir = [&](std::uint32_t index) { return dir / ("chunks/" + std::to_string(index)); };
  fs::create_directories(dir / "chunks/3");
  put_file(dir / "chunks/3/mic.wav", "older audio");
  put_file(dir / "chunks/4", "a file in the way");
  // The list knows of 1 and 2 but the disk holds more: 3 is a folder and 4 a file, so both are
  // passed over and 5 is made.
  const std::vector<std::uint32_t> existing = {1, 2};
  auto made = create_next_chunk_dir({existing, chunk_dir});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->index, 5u);
  EXPECT_EQ(file_text(dir / "chunks/3/mic.wav"), "older audio");

  // The largest index is already listed, and adding one would wrap to 0, so the call fails
  // instead.
  const std::vector<std::uint32_t> at_limit = {7, std::numeric_limits<std::uint32_t>::max()};
  auto full = create_next_chunk_dir({at_limit, chunk_dir});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().display(), "no chunk index left after 4294967295");

  // Here the last index is free in the list but taken on the disk. Passing over it must end in the
  // same error, not wrap round.
  fs::create_directories(dir / "chunks/4294967295");
  const std::vector<std::uint32_t> below_limit = {4294967294u};
  auto skipped_to_end = create_next_chunk_dir({below_limit, chunk_dir});
  ASSERT_FALSE(skipped_to_end.has_value());
  EXPECT_EQ(skipped_to_end.error().display(), "no chunk index left after 4294967295");

  // The parent of every chunk folder is a file, so no index could succeed. The search has to stop
  // with the error and not go on counting.
  put_file(dir / "blocked", "x");
  const std::vector<std::uint32_t> none;
  auto blocked = create_next_chunk_dir(
      {none, [&](std::uint32_t index) { return dir / ("blocked/" + std::to_string(index)); }});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), IoErrorKind::AlreadyExists);
}

}  // namespace
}  // namespace tamsu::syncsafe
