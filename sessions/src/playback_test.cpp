/*
 * Tests the decrypted playback copies: where they may be placed, how one is written and handed out
 * as a URL, and what takes it away again. Some tests build their own PlaybackCopies on a chosen
 * base folder; the others go through prepare_playback_copy and the release functions and share the
 * process-wide object behind test_playback_copies(), which has to be set up before the first such
 * call. That object outlives a single test, so a test cannot assume it starts without a live copy.
 * Outcomes are checked on disk as well as by return value, through modes, raw bytes and folder
 * listings.
 */
#include "tamsu/sessions/playback.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "playback_testing.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/immutable.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Kind = SessionError::Kind;
using testing::put_session_file;
using testing::raw_bytes;

// Not playable audio; the tests just compare it byte for byte.
constexpr std::string_view kAudio = "OggS pretend opus pages";

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type bits: a st_mode of 0100600 comes back as 0600. If lstat fails, the expectation is recorded
// and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Works on the string alone, so it still names the path after the copy is gone, which the deletion
// checks rely on. It suits URLs of the shared copies, not those of a PlaybackCopies a test built
// itself.
fs::path copy_path(const std::string& url) {
  return testing::test_playback_copies().dir() / url.substr(kPlaybackUrlPrefix.size());
}

// A runtime folder on /dev/shm (memory-backed) at the given mode.
struct RuntimeFolder {
  // Lends its unique last path component to the folder made in /dev/shm, so two RuntimeFolder
  // objects in one test do not collide.
  tamsu::testing::TempDir dir{"tamsu-runtime"};
  fs::path path;
  explicit RuntimeFolder(unsigned mode) {
    path = fs::path("/dev/shm") / fs::path(dir.path()).filename();
    // The umask can narrow the mode given at creation, so the chmod that follows sets the exact
    // one asked for.
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  ~RuntimeFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A runtime folder is taken when it is an absolute path to a real, private, memory-backed
// directory. Each case below breaks one of these conditions and expects the per-user folder in
// shared memory instead.
TEST(PlaybackPlaces, RuntimeFolderOrSharedMemory) {
  if (!is_memory_backed("/dev/shm")) GTEST_SKIP() << "/dev/shm is not memory-backed here";
  const fs::path shm_base = fmt::format("/dev/shm/tamsu-media-{}", ::geteuid());
  RuntimeFolder good(0700);
  EXPECT_EQ(private_media_dir(good.path.string()), good.path / "tamsu-media");
  // Differs from the accepted folder just in its group bits, so 0750 against 0700 is what turns it
  // down.
  RuntimeFolder open(0750);
  EXPECT_EQ(private_media_dir(open.path.string()), shm_base);
  tamsu::testing::TempDir disk;  // a disk-backed /tmp falls back too
  if (!is_memory_backed(disk.path())) {
    EXPECT_EQ(private_media_dir(disk.path().string()), shm_base);
  }
  // The target is the folder accepted above, so it is the link itself that is refused. It lies
  // beside that folder, not inside it, and so needs its own removal below.
  const fs::path link = good.path.string() + "-link";
  fs::create_directory_symlink(good.path, link);
  EXPECT_EQ(private_media_dir(link.string()), shm_base);
  fs::remove(link);
  EXPECT_EQ(private_media_dir("relative/run"), shm_base);
  EXPECT_EQ(private_media_dir(std::nullopt), shm_base);
  // The second argument replaces the shared memory folder with one that does not exist. With
  // neither place usable the answer is no folder at all, not one on disk.
  EXPECT_EQ(private_media_dir(std::nullopt, disk / "no-shm"), std::nullopt);
}

TEST(PlaybackPlaces, PrivateFolders) {
  tamsu::testing::TempDir dir;
  const fs::path made = dir / "made";
  ASSERT_TRUE(ensure_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  ::chmod(made.c_str(), 0755);
  // A folder that already exists with wider permissions is tightened, not refused: 0755 becomes
  // 0700 again.
  ASSERT_TRUE(ensure_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  // The link leads to a folder that has just passed, so following it would wrongly succeed.
  fs::create_directory_symlink(made, dir / "link");
  auto link = ensure_private_dir(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().display().ends_with("link is not a directory"))
      << link.error().display();
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(ensure_private_dir(dir / "file"));
}

// The copy under a qualifying runtime folder: a 32-hex name, 0600, in 0700
// folders, holding the decrypted bytes of the sealed recording.
TEST(PlaybackCopy, SealedRecordingCopiedPrivately) {
  if (!is_memory_backed("/dev/shm")) GTEST_SKIP() << "/dev/shm is not memory-backed here";
  sealfile::testing::SealedProfile profile;
  const fs::path file = profile.session("s1") / "meeting.opus";
  put_session_file(file, kAudio);
  // Without this check a recording stored plain would also pass the comparison of the copy's bytes
  // below, and the test would prove nothing about decryption.
  ASSERT_NE(raw_bytes(file), kAudio);  // sealed at rest

  RuntimeFolder runtime(0700);
  auto base = private_media_dir(runtime.path.string());
  ASSERT_TRUE(base);
  PlaybackCopies copies(*base, ::getpid());
  ASSERT_TRUE(copies.sweep());
  auto stream = sealfile::open_media_reader(file);
  ASSERT_TRUE(stream);
  auto copy = copies.write_copy("s1", *stream, [] { return true; });
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->parent_path(), runtime.path / "tamsu-media" / std::to_string(::getpid()));
  EXPECT_TRUE(std::regex_match(copy->filename().string(), std::regex("[0-9a-f]{32}\\.opus")));
  EXPECT_EQ(mode_of(*copy), 0600u);
  EXPECT_EQ(mode_of(copy->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*base), 0700u);
  EXPECT_EQ(raw_bytes(*copy), kAudio);
  EXPECT_EQ(playback_file_url(*copy), "tamsu://localhost/playback/" + copy->filename().string());
  EXPECT_EQ(copies.file_for_name(copy->filename().string()), *copy);
  // One more leading digit makes 33 of them; a name has to match the live copy whole, not just by
  // its ending.
  EXPECT_EQ(copies.file_for_name("0" + copy->filename().string()), std::nullopt);
  copies.release_all();
  EXPECT_FALSE(fs::exists(*copy));
}

// Preparing a copy of session b deletes the file made for a and retires its URL, name and request
// path together.
TEST(PlaybackCopy, OneLiveCopyAtATime) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  put_session_file(profile.session("a") / "meeting.opus", kAudio);
  put_session_file(profile.session("b") / "meeting.opus", kAudio);
  auto unlocked = [] { return true; };
  // Called for its effect: prepare_playback_copy takes no PlaybackCopies argument, so the
  // process-wide one must exist by now.
  testing::test_playback_copies();
  auto first = prepare_playback_copy(root, "a", unlocked);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(raw_bytes(copy_path(*first)), kAudio);
  auto second = prepare_playback_copy(root, "b", unlocked);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(copy_path(*first)));
  EXPECT_FALSE(release_playback_url(*first));
  EXPECT_EQ(playback_file_for_name(copy_path(*first).filename().string()), std::nullopt);
  EXPECT_TRUE(playback_file_for_name(copy_path(*second).filename().string()));
  // What the shell answers: the live copy's own address and nothing else.
  const std::string name = copy_path(*second).filename().string();
  // Paths are matched as written, without normalising. "/playback/x/../" plus the live name would
  // reduce to the live address, yet it gets nothing, as do the displaced copy, the extra slashes
  // and a name in capitals.
  EXPECT_EQ(playback_file_for_request("/playback/" + name), copy_path(*second));
  for (const std::string& other :
       {"/playback/" + copy_path(*first).filename().string(), "/playback/../" + name,
        "/playback/" + name + "/", "/playback//" + name, "/playback/x/../" + name,
        "/playback/" + std::string(32, 'A') + ".opus", std::string("/index.html")})
    EXPECT_EQ(playback_file_for_request(other), std::nullopt) << other;
  EXPECT_TRUE(release_playback_url(*second));
  // A repeated release is harmless and reports false, since nothing is live under that URL any
  // more.
  EXPECT_FALSE(release_playback_url(*second));
  EXPECT_FALSE(fs::exists(copy_path(*second)));
}

// A lock before the copy, or a lock or the session's deletion while it is
// written (the deletion's release came before the copy was live, and found
// nothing): no copy is handed out, and none stays in the copies' folder as
// decrypted audio the user locked away or deleted.
TEST(PlaybackCopy, VaultLockedOrSessionDeletedDuringTheCopy) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  PlaybackCopies& copies = testing::test_playback_copies();
  // Clears a live copy that an earlier test may have left in the shared object; it would upset the
  // check for an empty folder further down.
  copies.release_all();
  put_session_file(profile.session("a") / "meeting.opus", kAudio);
  auto locked = prepare_playback_copy(root, "a", [] { return false; });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, Kind::VaultLocked);

  struct Case {
    std::string what;
    // Asked first before the copy starts, then once it is complete.
    std::function<bool(int asked)> unlocked;
    SessionError error;
  };
  const Case cases[] = {
      {"locked", [](int asked) { return asked == 0; }, SessionError::of(Kind::VaultLocked, {})},
      {"deleted",
       [&](int asked) {
         // The second question comes once the bytes are written. Deleting the session here while
         // still answering "unlocked" means the missing recording, not the lock, has to stop the
         // copy.
         if (asked == 1) fs::remove_all(root / "a");
         return true;
       },
       SessionError::of(Kind::Config, "meeting.opus not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, because a case may delete the session folder.
    put_session_file(profile.session("a") / "meeting.opus", kAudio);
    int asked = 0;
    // The post-increment hands the case 0 on the first question and 1 on the second. The count of
    // 2 below proves that the second moment was reached.
    auto midway = prepare_playback_copy(root, "a", [&] { return c.unlocked(asked++); });
    EXPECT_EQ(asked, 2);
    ASSERT_FALSE(midway) << "a copy was handed out";
    EXPECT_EQ(midway.error(), c.error);
    EXPECT_TRUE(!fs::exists(copies.dir()) || fs::is_empty(copies.dir()))
        << "a copy was left behind";
  }
}

// A lock or the exit while a copy is being written: what the copy has
// written so far (its hidden staging file, or its final file not yet made
// live) goes with the live copy, not at the next start.
TEST(PlaybackCopy, ReleasingAllTakesACopyStillBeingWritten) {
  PlaybackCopies& copies = testing::test_playback_copies();
  fs::create_directories(copies.dir());
  const std::string token(32, 'a');
  // Both files are put on disk directly, so the copies object has no record of them. release_all
  // can find them just by looking through the folder.
  std::ofstream(copies.dir() / ("." + token + ".part")) << "decrypted audio, part way";
  std::ofstream(copies.dir() / (std::string(32, 'b') + ".opus")) << "decrypted audio, not yet live";
  copies.release_all();
  EXPECT_TRUE(fs::is_empty(copies.dir()));
}

TEST(PlaybackCopy, OnlyTheSessionsOwnRecording) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  put_session_file(profile.session("victim") / "meeting.opus", kAudio);
  std::ofstream(profile.outside() / "secret.opus") << "outside";
  fs::create_directories(profile.session("to-other"));
  // The target lies inside the sessions folder, so checking that the path stays under the root
  // would not be enough; it must stay within the session asked for.
  fs::create_symlink(root / "victim" / "meeting.opus", root / "to-other" / "meeting.opus");
  fs::create_directories(profile.session("to-outside"));
  fs::create_symlink(profile.outside() / "secret.opus", root / "to-outside" / "meeting.opus");
  fs::create_directory_symlink(root / "victim", root / "folder-link");
  fs::create_directories(profile.session("empty"));
  // Something named meeting.opus exists here, but it is a directory and counts as not found.
  fs::create_directories(root / "dir-opus" / "meeting.opus");

  struct Case {
    std::string id;
    std::string error;
  };
  const std::string escapes = "playback path escapes the sessions directory (symlink?)";
  // "../sessions/victim" would lead to a real session, so it is the form of the id that is
  // refused.
  for (const Case& c :
       {Case{"to-other", escapes}, Case{"to-outside", escapes}, Case{"folder-link", escapes},
        Case{"empty", "meeting.opus not found"}, Case{"dir-opus", "meeting.opus not found"},
        Case{"../sessions/victim", "invalid session id: ../sessions/victim"},
        Case{"/etc", "invalid session id: /etc"}}) {
    auto resolved = resolve_playback_audio_path(root, c.id);
    ASSERT_FALSE(resolved) << c.id;
    EXPECT_EQ(resolved.error(), SessionError::of(Kind::Config, c.error)) << c.id;
  }
  auto own = resolve_playback_audio_path(root, "victim");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, fs::canonical(root / "victim" / "meeting.opus"));
}

TEST(PlaybackCopy, SweepKeepsOnlyLiveProcessesFolders) {
  tamsu::testing::TempDir dir;
  const fs::path base = dir / "media";
  fs::create_directory(base);
  ::chmod(base.c_str(), 0755);
  // A process that has ended: a child, reaped.
  const pid_t dead = ::fork();
  // _exit ends the child without running the test framework's exit handlers or flushing output
  // buffers inherited from the parent.
  if (dead == 0) ::_exit(0);
  // The wait after this reaps the child. Until then it would be a zombie that still holds its
  // process id and could pass for a running process.
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const pid_t live = ::getppid();
  // A folder under the test's own id is removed too: sweeping happens before this object has
  // written anything, so its content must come from an earlier process with the same number.
  const pid_t self = ::getpid();
  for (pid_t pid : {dead, live, self}) {
    fs::create_directories(base / std::to_string(pid));
    std::ofstream(base / std::to_string(pid) / "x.opus") << "x";
  }
  std::ofstream(base / "stray") << "x";
  fs::create_directories(base / "not-a-pid");
  // All digits, yet not a process's folder. kill() takes 0 to mean the caller's process group, so
  // a bare probe with that number would report it alive.
  fs::create_directories(base / "0");

  PlaybackCopies copies(base, self);
  ASSERT_TRUE(copies.sweep());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{std::to_string(live)});
  EXPECT_EQ(mode_of(base), 0700u);
}

// Keeps readdir's own order, unsorted, because the next test depends on which entries come after
// the stuck one. A folder that cannot be opened gives an empty list.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  while (const dirent* entry = listing ? ::readdir(listing) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (listing) ::closedir(listing);
  return names;
}

// A start after a crash: one entry that cannot be removed leaves no other
// leftover copy behind, and the sweep still reports the failure.
TEST(PlaybackCopy, SweepGoesPastAnEntryItCannotRemove) {
  tamsu::testing::TempDir dir;
  const fs::path base = dir / "media";
  fs::create_directory(base);
  int made = 0;
  auto leave_copy = [&] {
    const fs::path folder = base / fmt::format("leftover-{}", made++);
    fs::create_directories(folder);
    std::ofstream(folder / "x.opus") << "decrypted audio";
  };
  for (int i = 0; i < 4; ++i) leave_copy();
  const fs::path stuck = base / "stuck";
  std::ofstream(stuck) << "x";
  // Setting the flag needs support from the file system and enough privilege, hence the skip.
  if (!tamsu::testing::set_immutable(stuck, true))
    GTEST_SKIP() << "cannot make a file immutable here";
  // Leftovers on both sides of the stuck entry in the listing's order.
  do leave_copy();
  while (listing_order(base).back() == "stuck" && made < 64);
  // Noted before the sweep changes the listing. The loop above gives up at 64 leftovers, and in
  // that case the test could not show that the sweep goes on past a failure.
  const bool stuck_last = listing_order(base).back() == "stuck";

  PlaybackCopies copies(base, ::getpid());
  auto swept = copies.sweep();
  const std::vector<std::string> left = listing_order(base);
  // Cleared before the first fatal assertion: returning early with the flag still set would keep
  // the temporary folder from being removed.
  EXPECT_TRUE(tamsu::testing::set_immutable(stuck, false));
  ASSERT_FALSE(stuck_last) << "no leftover is listed after the stuck entry";
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().raw_os_error(), EPERM) << swept.error().display();
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});
}

}  // namespace
}  // namespace tamsu::sessions
