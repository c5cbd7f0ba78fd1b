#include "tamsu/library/raw_audio.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/kill_part_way.hpp"
#include "tamsu/testing/immutable.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProfile;
using testing::read_text;
using testing::stand;
using testing::write_file;

constexpr std::uint32_t kRate = 16000;

class RawAudioTest : public ::testing::Test {
 protected:
  // A finalized session of `seconds` with one chunk of WAV audio and its
  // meeting.opus.
  fs::path recorded(const std::string& id, std::uint32_t seconds, bool finalized = true) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.sample_rate = kRate;
    manifest.channels = 1;
    if (finalized) manifest.finalized_at_unix_seconds = 10;
    records::ChunkManifest chunk;
    chunk.index = 1;
    chunk.mic_wav_relative = "chunks/0001/mic.wav";
    chunk.audio_samples = std::uint64_t{seconds} * kRate;
    manifest.chunks = {chunk};
    const fs::path folder = profile_.session(manifest);
    write_file(folder / "chunks" / "0001" / "mic.wav", std::string(4000, 'w'));
    write_file(folder / "chunks" / "0001" / "system.wav", std::string(2000, 's'));
    write_file(folder / "chunks" / "0001" / "notes.txt", "not audio");
    write_file(folder / "transcript.json", "{}");
    const std::vector<std::int16_t> samples(std::size_t{seconds} * kRate * 2, 100);
    auto encoded = recording::encode_ogg_opus(samples, 2, kRate, 24, folder / "meeting.opus.tmp",
                                              folder / "meeting.opus");
    EXPECT_TRUE(encoded);
    fs::rename(folder / "meeting.opus.tmp", folder / "meeting.opus");
    return folder;
  }
  std::vector<std::string> cleared(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      if (fs::is_empty(profile_.sessions() / id / "chunks")) out.push_back(id);
    }
    return out;
  }

  LibraryProfile profile_;
  LibraryContext ctx_ = profile_.ctx();
  RawAudioPorts ports_;
};

TEST_F(RawAudioTest, OnlyWholeFinishedMeetingsLoseTheirRawAudio) {
  const fs::path good = recorded("good", 2);
  recorded("opus-missing", 2);
  fs::remove(profile_.sessions() / "opus-missing" / "meeting.opus");
  recorded("opus-empty", 2);
  fs::resize_file(profile_.sessions() / "opus-empty" / "meeting.opus", 0);
  recorded("opus-cut", 2);
  const fs::path cut = profile_.sessions() / "opus-cut" / "meeting.opus";
  fs::resize_file(cut, fs::file_size(cut) / 2);
  recorded("too-short", 4);
  // The manifest promises four seconds; the audio holds two.
  fs::copy_file(good / "meeting.opus", profile_.sessions() / "too-short" / "meeting.opus",
                fs::copy_options::overwrite_existing);
  recorded("unfinalized", 2, false);
  recorded("no-manifest", 2);
  fs::remove(profile_.sessions() / "no-manifest" / "manifest.json");
  recorded("recording", 2);
  recorded("finalizing", 2);
  fs::path foreign;
  {
    const auto sealed_elsewhere = profile_.foreign_key();
    foreign = recorded("foreign", 2);
  }
  ports_.is_recording = [](std::string_view id) { return id == "recording"; };
  ports_.is_finalizing = [](std::string_view id) { return id == "finalizing"; };

  const std::string manifest_before = read_text(good / "manifest.json");
  const std::string opus_before = read_text(good / "meeting.opus");
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->session_count, 10u);
  EXPECT_EQ(stats->wav_bytes, 10u * raw_audio_sizes(good).wav_bytes);
  EXPECT_EQ(stats->deletable_session_count, 1u);

  std::vector<DeleteProgress> events;
  auto result =
      delete_raw_audio_all(ctx_, ports_, [&](const DeleteProgress& p) { events.push_back(p); });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->deleted_sessions, stats->deletable_session_count);
  EXPECT_EQ(result->freed_bytes, stats->deletable_bytes);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(delete_progress_json(events[0]), R"({"done":1,"total":1,"current":"good"})");

  const std::vector<std::string> all = {"good",       "opus-missing", "opus-empty",  "opus-cut",
                                        "too-short",  "unfinalized",  "no-manifest", "recording",
                                        "finalizing", "foreign"};
  EXPECT_EQ(cleared(all), std::vector<std::string>{"good"});
  EXPECT_EQ(read_text(good / "manifest.json"), manifest_before);
  EXPECT_EQ(read_text(good / "meeting.opus"), opus_before);
  EXPECT_TRUE(fs::exists(good / "transcript.json"));
  EXPECT_EQ(raw_audio_sizes(good).wav_bytes, 0u);
  EXPECT_GT(raw_audio_sizes(foreign).wav_bytes, 0u);
}

// The statistics read a session's meeting.opus whole once; later calls
// take what that read found for as long as the file keeps its inode, size
// and time (a file damaged in place with its time put back still counts),
// and a file cut since is read again. What an earlier read found never
// clears chunks on its own: the clearing reads each file whole again
// before its session's chunks go.
TEST_F(RawAudioTest, TheStatisticsReadTheMeetingAudioAgainOnceItChangesAndTheClearingAlways) {
  const fs::path damaged = recorded("damaged", 2);
  const fs::path cut = recorded("cut", 2);
  // Files that have stood: what a read found is kept under their stamps.
  stand(damaged);
  stand(cut);
  auto first = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->deletable_session_count, 2u);

  const fs::path opus = damaged / "meeting.opus";
  const auto time = fs::last_write_time(opus);
  {
    std::fstream file(opus, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(opus) / 2));
    file << std::string(64, '\xff');
  }
  fs::last_write_time(opus, time);
  fs::resize_file(cut / "meeting.opus", fs::file_size(cut / "meeting.opus") / 2);
  auto again = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->deletable_session_count, 1u);
  EXPECT_EQ(again->deletable_bytes, raw_audio_sizes(damaged).wav_bytes);

  auto result = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->deleted_sessions, 0u);
  EXPECT_EQ(cleared({"damaged", "cut"}), std::vector<std::string>{});
}

// A clearing killed part way (a real child process, SIGKILL while the
// chunks go) leaves all of the session's chunks or none; what the kill left
// under the hidden name is no chunk of the session's but still counts as
// its raw audio on the disk, and the next start's sweep takes it.
TEST_F(RawAudioTest, AClearingKilledPartWayLeavesEveryChunkOrNone) {
  const fs::path folder = recorded("long", 1);
  constexpr int kChunks = 3000;
  for (int i = 2; i <= kChunks; ++i) {
    const fs::path chunk = folder / "chunks" / fmt::format("{:04}", i);
    fs::create_directory(chunk);
    std::ofstream(chunk / "mic.wav") << "audio";
  }
  const std::uint64_t whole = raw_audio_sizes(folder).wav_bytes;
  auto killed = syncsafe::testing::kill_part_way(
      {folder / "chunks", folder / ".chunks.removing"}, kChunks,
      [&] { return delete_raw_audio_all(ctx_, ports_, {}).has_value(); });
  ASSERT_TRUE(killed) << killed.error();

  const auto left =
      std::distance(fs::directory_iterator(folder / "chunks"), fs::directory_iterator());
  EXPECT_TRUE(left == 0 || left == kChunks) << left << " of " << kChunks << " chunks left";
  std::uint64_t aside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder / ".chunks.removing")) {
    if (entry.is_regular_file() && entry.path().extension() == ".wav") aside += entry.file_size();
  }
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->wav_bytes, left == 0 ? aside : whole);
  EXPECT_EQ(stats->deletable_session_count, left == 0 && aside == 0 ? 0u : 1u);
  EXPECT_EQ(sessions::remove_left_over_removals(profile_.sessions()), 1u);
  EXPECT_FALSE(fs::exists(folder / ".chunks.removing"));
  auto again = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->deleted_sessions, left == 0 ? 0u : 1u);
  EXPECT_TRUE(fs::is_empty(folder / "chunks"));
  EXPECT_FALSE(fs::exists(folder / ".chunks.removing"));
  EXPECT_EQ(raw_audio_sizes(folder).wav_bytes, 0u);
}

// A deletion killed part way leaves the session's folder under
// ".{id}.removing" until the next start, and an import fills ".{id}.importing"
// before moving it into place: neither is a session of the storage view,
// counted nowhere and never cleared or shown as one.
TEST_F(RawAudioTest, WhatADeletionLeftOrAnImportFillsIsNoSession) {
  const fs::path kept = recorded("kept", 1);
  std::vector<fs::path> left;
  for (const auto& [id, name] :
       {std::pair{"gone", ".gone.removing"}, std::pair{"new", ".new.importing"}}) {
    left.push_back(profile_.sessions() / name);
    fs::rename(recorded(id, 1), left.back());
  }
  const RawAudioSizes sizes = raw_audio_sizes(kept);
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(*stats, (RecordingsStats{1, sizes.wav_bytes, sizes.opus_bytes, 1, sizes.wav_bytes}));
  std::vector<std::string> shown;
  auto result = delete_raw_audio_all(ctx_, ports_,
                                     [&](const DeleteProgress& p) { shown.push_back(p.current); });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(shown, std::vector<std::string>{"kept"});
  for (const fs::path& folder : left)
    EXPECT_EQ(raw_audio_sizes(folder).wav_bytes, sizes.wav_bytes) << folder << " left whole";
}

TEST_F(RawAudioTest, ProgressCountsToTheTotal) {
  for (const char* id : {"a", "b", "c"}) recorded(id, 1);
  std::vector<std::uint32_t> done;
  auto result = delete_raw_audio_all(ctx_, ports_, [&](const DeleteProgress& p) {
    EXPECT_EQ(p.total, 3u);
    done.push_back(p.done);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(done, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(delete_all_result_json(*result), R"({"deleted_sessions":3,"freed_bytes":)" +
                                                 std::to_string(result->freed_bytes) +
                                                 R"(,"skipped_in_use":0})");
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(recordings_stats_json(*stats),
            R"({"session_count":3,"wav_bytes":0,"opus_bytes":)" +
                std::to_string(stats->opus_bytes) +
                R"(,"deletable_session_count":0,"deletable_bytes":0})");
}

// A transcription holds its session's work mark while it reads the chunks:
// the clearing leaves that session whole and says so; once the pass is over
// it goes like any other.
TEST_F(RawAudioTest, ASessionBeingTranscribedKeepsItsRawAudio) {
  const fs::path busy = recorded("busy", 1);
  recorded("idle", 1);
  {
    const recording::SessionWorkMark transcribing(busy);
    auto stats = compute_recordings_stats(ctx_, ports_);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->deletable_session_count, 1u);
    auto result = delete_raw_audio_all(ctx_, ports_, {});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->deleted_sessions, 1u);
    EXPECT_EQ(result->skipped_in_use, 1u);
    EXPECT_EQ(cleared({"busy", "idle"}), std::vector<std::string>{"idle"});
    EXPECT_GT(raw_audio_sizes(busy).wav_bytes, 0u);
  }
  auto later = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->deleted_sessions, 1u);
  EXPECT_EQ(later->skipped_in_use, 0u);
  EXPECT_EQ(cleared({"busy", "idle"}), (std::vector<std::string>{"busy", "idle"}));
}

TEST_F(RawAudioTest, NothingIsClearedWithoutAKey) {
  recorded("a", 1);
  sealfile::sealing_state().clear_sealing_keys();
  auto result = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LibraryError::Kind::VaultLocked);
  EXPECT_GT(raw_audio_sizes(profile_.sessions() / "a").wav_bytes, 0u);
  fs::remove_all(profile_.sessions());
  EXPECT_EQ(compute_recordings_stats(ctx_, ports_), RecordingsStats{});
}

// A `chunks` that is a link leads out of the session: what lies behind it
// is not the session's raw audio, is never counted, and a clearing that
// removes nothing there claims no freed bytes.
TEST_F(RawAudioTest, AChunksLinkIsNotFollowed) {
  const fs::path linked = recorded("linked", 1);
  const fs::path elsewhere = profile_.root() / "elsewhere";
  fs::rename(linked / "chunks", elsewhere);
  fs::create_directory_symlink(elsewhere, linked / "chunks");
  ASSERT_GT(fs::file_size(elsewhere / "0001" / "mic.wav"), 0u);

  EXPECT_EQ(raw_audio_sizes(linked).wav_bytes, 0u);
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->wav_bytes, 0u);
  EXPECT_EQ(stats->deletable_session_count, 0u);
  auto result = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->deleted_sessions, 0u);
  EXPECT_EQ(result->freed_bytes, 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "0001" / "mic.wav"));
}

// A session whose chunks cannot be removed stops the clearing with the
// failure, and the failure says what went before it: the sessions already
// cleared and the space their audio took are gone for good.
TEST_F(RawAudioTest, AFailedClearingSaysWhatItFreedBeforeIt) {
  for (const char* id : {"a", "b", "c"}) recorded(id, 1);
  auto folders = list_recording_folders(ctx_);
  ASSERT_TRUE(folders && folders->size() == 3u);
  // The last one listed, so that two are cleared before it.
  const fs::path last = folders->back();
  const fs::path stuck = last / "chunks" / "0001" / "system.wav";
  if (!tamsu::testing::set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
  const std::uint64_t each = raw_audio_sizes(last).wav_bytes;
  std::uint32_t shown = 0;
  auto result =
      delete_raw_audio_all(ctx_, ports_, [&](const DeleteProgress& p) { shown = p.done; });
  for (const fs::path& left : {stuck, last / ".chunks.removing" / "0001" / "system.wav"})
    tamsu::testing::set_immutable(left, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LibraryError::Kind::Io);
  EXPECT_EQ(shown, 2u);
  EXPECT_NE(result.error().text.find(
                fmt::format("; cleared before it: 2 session(s), {} bytes freed", 2 * each)),
            std::string::npos)
      << result.error().text;
}

// What a failed clearing leaves set aside is still on the disk: the
// statistics count it as the session's raw audio, a clearing while the file
// system still keeps it fails again rather than finding nothing to do, and
// the first one after that removes it. A set-aside folder beside a
// meeting.opus that does not read whole is counted but never removed.
TEST_F(RawAudioTest, WhatAFailedClearingLeftIsCountedAndTheNextClearingTakesIt) {
  const fs::path held = recorded("held", 1);
  const fs::path stuck = held / "chunks" / "0001" / "system.wav";
  const fs::path aside = held / ".chunks.removing" / "0001" / "system.wav";
  struct Release {
    std::vector<fs::path> paths;
    ~Release() {
      for (const fs::path& path : paths) tamsu::testing::set_immutable(path, false);
    }
  } release{{stuck, aside}};
  const fs::path cut = recorded("cut", 1);
  fs::resize_file(cut / "meeting.opus", fs::file_size(cut / "meeting.opus") / 2);
  const fs::path cut_aside = cut / ".chunks.removing" / "0001" / "mic.wav";
  write_file(cut_aside, std::string(500, 'w'));
  const std::uint64_t cut_bytes = fs::file_size(cut / "chunks" / "0001" / "mic.wav") +
                                  fs::file_size(cut / "chunks" / "0001" / "system.wav") +
                                  fs::file_size(cut_aside);
  const std::uint64_t kept = fs::file_size(stuck);
  if (!tamsu::testing::set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";

  auto failed = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LibraryError::Kind::Io);
  // The file the file system keeps is left, and whatever the removal had
  // not reached before it.
  std::uint64_t left = 0;
  for (const char* place : {"chunks", ".chunks.removing"}) {
    for (const char* name : {"mic.wav", "system.wav"}) {
      const fs::path path = held / place / "0001" / name;
      if (fs::exists(path)) left += fs::file_size(path);
    }
  }
  ASSERT_GE(left, kept);
  auto stats = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(*stats, (RecordingsStats{2, left + cut_bytes, stats->opus_bytes, 1, left}));

  auto still_held = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_FALSE(still_held) << still_held->deleted_sessions << " session(s) cleared";
  EXPECT_EQ(still_held.error().kind, LibraryError::Kind::Io);

  for (const fs::path& path : release.paths) tamsu::testing::set_immutable(path, false);
  auto retried = delete_raw_audio_all(ctx_, ports_, {});
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(*retried, (DeleteAllResult{1, left, 0}));
  EXPECT_FALSE(fs::exists(held / ".chunks.removing"));
  EXPECT_TRUE(fs::is_empty(held / "chunks"));
  auto after = compute_recordings_stats(ctx_, ports_);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, (RecordingsStats{2, cut_bytes, stats->opus_bytes, 0, 0}));
  EXPECT_TRUE(fs::exists(cut_aside));
}

// Puts a tmpfs of at most `inodes` files and folders on `folder`, in a
// mount namespace of the calling process's own (call it in a forked child):
// as root, or as an ordinary user in a user namespace of its own. False
// when neither can be done here.
bool mount_small_tmpfs(const fs::path& folder, int inodes) {
  if (::geteuid() != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !put("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
      return false;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = fmt::format("nr_inodes={},mode=0700", inodes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// A full disk has no room for a new folder, and that is when a user clears
// raw audio: the clearing still frees it (it failed with "No space left on
// device" before freeing anything). The sessions folder is a tmpfs whose
// every inode is taken, as on a disk where no new folder can be made.
TEST_F(RawAudioTest, AFullDiskIsStillCleared) {
  const fs::path folder = recorded("full", 2);
  const std::uint64_t wav = raw_audio_sizes(folder).wav_bytes;
  ASSERT_GT(wav, 0u);
  const std::string manifest = read_text(folder / "manifest.json");
  const std::string opus = read_text(folder / "meeting.opus");
  const fs::path held = profile_.root() / "held";
  fs::copy(profile_.sessions(), held, fs::copy_options::recursive);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!mount_small_tmpfs(profile_.sessions(), 64)) ::_exit(77);
    std::error_code ec;
    fs::copy(held, profile_.sessions(), fs::copy_options::recursive, ec);
    if (ec) ::_exit(10);
    for (int i = 0;; ++i) {
      const int fd = ::open((profile_.sessions() / fmt::format("fill-{}", i)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno != ENOSPC) ::_exit(11);
        break;
      }
      ::close(fd);
    }
    if (::mkdir((folder / "probe").c_str(), 0700) == 0 || errno != ENOSPC) ::_exit(12);
    auto result = delete_raw_audio_all(ctx_, ports_, {});
    if (!result) {
      std::fprintf(stderr, "clearing failed: %s\n", result.error().text.c_str());
      ::_exit(1);
    }
    if (result->deleted_sessions != 1 || result->freed_bytes != wav) ::_exit(2);
    if (!fs::is_directory(folder / "chunks", ec) || !fs::is_empty(folder / "chunks", ec))
      ::_exit(3);
    if (fs::exists(folder / sessions::kChunksLeaving, ec)) ::_exit(4);
    if (read_text(folder / "manifest.json") != manifest ||
        read_text(folder / "meeting.opus") != opus)
      ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no small tmpfs can be mounted here";
  if (WEXITSTATUS(status) == 11 || WEXITSTATUS(status) == 12)
    GTEST_SKIP() << "the tmpfs here does not run out of inodes";
  // 1: the clearing failed; 2: it counted otherwise; 3: no empty chunks
  // folder after it; 4: the chunks left set aside; 5: other files changed;
  // 10: the session could not be put on the tmpfs.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tamsu::library
