// A cut or split stopped at each of its steps, as a crash or a failing
// disk stops it: what the session folder holds then, and once the session
// is opened again.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "cut_testing.hpp"
#include "session_fixtures.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/leftovers.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;
using sealfile::testing::SealedProfile;

// Every write or rename before the source is committed fails in turn:
// the source stays byte for byte and no new folder is left.
TEST(SplitSession, AFailureBeforeTheCommitTakesEverythingBack) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  const auto before = folder_bytes(folder);
  const fs::path root = profile.root() / "sessions";
  bool reseal_failed = false;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    const auto failed = faults->failed_path();
    const bool fired = faults->fired();
    faults.reset();
    ASSERT_TRUE(fired) << "the commit comes before the last step";
    if (manifest_of(folder).chunks.size() == 2) break;  // committed
    ASSERT_FALSE(split);
    reseal_failed =
        reseal_failed ||
        (failed && failed->string().find("tamsu-1700000003/chunks/0003") != std::string::npos);
    EXPECT_EQ(folder_bytes(folder), before);
    EXPECT_EQ(*list_session_dirs(root), std::vector<fs::path>{folder});
    EXPECT_FALSE(fs::exists(root / "tamsu-1700000003"));
  }
  EXPECT_TRUE(reseal_failed) << "chunk 3's re-seal was among the failed steps";
}

// Plain chunk folders move by a rename, so stopping the split after one
// moved must rename it back; when that fails too (every step from the
// fault on fails, as after a crash) the new folder still holds the chunk's
// only audio and stays, and the error says so. No track is ever lost.
TEST(SplitSession, AStoppedSplitNeverRemovesMovedAudio) {
  tamsu::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  const auto before = folder_bytes(folder);
  const fs::path added = root / "tamsu-1700000003";
  bool kept_apart = false;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    const bool fired = faults->fired();
    faults.reset();
    ASSERT_TRUE(fired);
    if (manifest_of(folder).chunks.size() == 2) break;  // committed
    ASSERT_FALSE(split);
    if (fs::exists(folder / "chunks/0003")) {
      EXPECT_EQ(folder_bytes(folder), before);
      EXPECT_FALSE(fs::exists(added));
      continue;
    }
    kept_apart = true;
    EXPECT_NE(split.error().text.find("could not be moved back and is kept in the new session "
                                      "tamsu-1700000003"),
              std::string::npos)
        << split.error().text;
    const auto moved = folder_bytes(added);
    for (const char* track : kFourTracks)
      EXPECT_EQ(moved.at(std::string("chunks/0003/") + track),
                before.at(std::string("chunks/0003/") + track));
    EXPECT_EQ(manifest_of(added).chunks.back().index, 3u) << "a session naming what it holds";
    fs::rename(added / "chunks/0003", folder / "chunks/0003");
    fs::remove_all(added);
    EXPECT_EQ(folder_bytes(folder), before);
  }
  EXPECT_TRUE(kept_apart) << "some step failed after chunk 3 had moved";
}

// A split killed once chunks 2 and 3 were renamed into the new folder,
// before its commit: the next start gives them back. Its listing of the new
// folder's chunks fails (at once, or after one entry): what it could not
// list stays in the new folder for the start after, never removed with it.
TEST(SplitSession, ATakeBackThatCannotListTheMovedChunksKeepsThem) {
  const std::atomic<bool> stop{false};
  for (const std::size_t listed : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(listed);
    tamsu::testing::TempDir dir;
    const fs::path root = dir.path();
    const fs::path folder = root / "tamsu-1";
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
    // As the next start leaves it (the sweep builds what the fixture leaves
    // out).
    (void)repair_session_integrity({}, root, {}, stop);
    const auto before = folder_bytes(folder);
    const fs::path added = root / "tamsu-1700000003";
    fs::create_directories(added / "chunks");
    write_bytes(added / kSplitSourceFile, "tamsu-1");
    for (const char* chunk : {"chunks/0002", "chunks/0003"})
      fs::rename(folder / chunk, added / chunk);
    {
      tamsu::testing::DirReadFault fault(added / "chunks", listed);
      (void)repair_session_integrity({}, root, {}, stop);
      EXPECT_TRUE(fault.fired());
    }
    for (const char* track : {"chunks/0002/mic.wav", "chunks/0003/mic.wav"}) {
      EXPECT_TRUE(fs::exists(folder / track) || fs::exists(added / track)) << track << " removed";
    }
    (void)repair_session_integrity({}, root, {}, stop);
    EXPECT_TRUE(folder_bytes(folder) == before) << "the source is not as it was";
    EXPECT_FALSE(fs::exists(added));
  }
}

// A split killed as it began leaves the new folder with its source note
// and no chunks folder: nothing was moved over, and the next start takes
// the folder away.
TEST(SplitSession, ATakeBackOfASplitThatMadeNoChunksFolderRemovesIt) {
  const std::atomic<bool> stop{false};
  tamsu::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  (void)repair_session_integrity({}, root, {}, stop);
  const auto before = folder_bytes(folder);
  const fs::path added = root / "tamsu-1700000003";
  fs::create_directories(added);
  write_bytes(added / kSplitSourceFile, "tamsu-1");
  (void)repair_session_integrity({}, root, {}, stop);
  EXPECT_FALSE(fs::exists(added));
  EXPECT_TRUE(folder_bytes(folder) == before) << "the source is not as it was";
}

// The tails are renamed into the new session's chunk folder; that folder is
// flushed before the source is committed, so a power loss cannot take them
// back from under a source that no longer has them.
TEST(SplitSession, TheTailsAreOnTheDiskBeforeTheSourceIsCut) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const SessionsFolder sessions(sealed);
    const fs::path& root = sessions.path;
    const fs::path folder = root / "tamsu-1";
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
    syncsafe::testing::WriteFaults watch(root, std::numeric_limits<std::size_t>::max());
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    const fs::path added = root / split->new_session_id;
    ASSERT_TRUE(fs::exists(added / "chunks/0002/mic.wav"));
    for (const fs::path& renamed : watch.unflushed_renames())
      EXPECT_FALSE(renamed.native().starts_with(added.native())) << renamed;
  }
}

// Every file's plaintext below the folder; the manifest without its
// random meeting id, and no key.json (each split makes a key of its own).
std::map<std::string, std::string> plaintexts(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "key.json") continue;
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == "manifest.json") {
      records::SessionManifest manifest = manifest_of(folder);
      manifest.meeting_id.clear();
      out[name] = records::encode_session_manifest_pretty(manifest).value_or("");
      continue;
    }
    auto bytes = sealfile::read_session_file(entry.path());
    EXPECT_TRUE(bytes) << name;
    out[name] = bytes ? std::string(syncsafe::as_text(*bytes)) : std::string();
  }
  return out;
}

// The moved chunks re-sealed on one thread or on several: the same
// sessions, file for file.
TEST(SplitSession, ReSealingOnSeveralThreadsGivesWhatOneGives) {
  SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  std::vector<std::map<std::string, std::string>> results;
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    const fs::path folder = profile.session("tamsu-1");
    write_recorded_session(folder, "tamsu-1", {.chunks = 5, .seconds = 2});
    auto split = split_session({folder, "tamsu-1", {}, workers}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(split->chunks_moved, 4u);
    auto both = plaintexts(root / split->new_session_id);
    for (auto& [name, text] : plaintexts(folder)) both["source/" + name] = std::move(text);
    results.push_back(std::move(both));
    fs::remove_all(folder);
    fs::remove_all(root / split->new_session_id);
    sealfile::sealing_state().forget_session_key(folder);
    sealfile::sealing_state().forget_session_key(root / split->new_session_id);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_TRUE(results[1].contains("chunks/0005/mic_dn.wav"));
}

// The files, by session and name, that one state holds and the other does
// not, or holds otherwise.
std::vector<std::string> differing(
    const std::map<std::string, std::map<std::string, std::string>>& a,
    const std::map<std::string, std::map<std::string, std::string>>& b) {
  std::set<std::string> names;
  std::map<std::string, std::string> flat_a;
  std::map<std::string, std::string> flat_b;
  for (const auto& [session, files] : a)
    for (const auto& [name, text] : files) flat_a[session + "/" + name] = text;
  for (const auto& [session, files] : b)
    for (const auto& [name, text] : files) flat_b[session + "/" + name] = text;
  for (const auto& [name, text] : flat_a) names.insert(name);
  for (const auto& [name, text] : flat_b) names.insert(name);
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!flat_a.contains(name) || !flat_b.contains(name) || flat_a[name] != flat_b[name])
      out.push_back(name);
  return out;
}

// A sessions folder holding one recorded session, "tamsu-1" of three 2 s
// chunks, with its Markdown transcript and derived files that each name
// what a cut at 3 s removes: the in-meeting chat and a prompt analysis
// among them, as a chat turn sends its thread's transcript again.
class CutSessions {
 public:
  static constexpr std::string_view kRemoved = "Chunk 3 opens";
  static constexpr std::string_view kDerived[] = {
      "summary.json",   "summary.md",     "chapters.json",           "chunks.json",
      "embeddings.bin", "call-chat.json", "analyses/builtin-pm.json"};

  CutSessions() : folder_(profile_.session("tamsu-1")), root_(folder_.parent_path()) {}

  const fs::path& folder() const { return folder_; }
  const fs::path& root() const { return root_; }

  void fresh() {
    for (const fs::path& session : list_session_dirs(root_).value_or(std::vector<fs::path>{})) {
      fs::remove_all(session);
      sealfile::sealing_state().forget_session_key(session);
    }
    write_recorded_session(folder_, "tamsu-1", {.chunks = 3, .seconds = 2});
    ASSERT_TRUE(rerender_transcript_md(folder_, "tamsu-1"));
    for (std::string_view name : kDerived)
      write_bytes(folder_ / name, fmt::format(R"({{"tldr":"{}"}})", kRemoved));
  }

  // Each session of the folder by id, its files' plaintexts.
  std::map<std::string, std::map<std::string, std::string>> state() const {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const fs::path& session : list_session_dirs(root_).value_or(std::vector<fs::path>{}))
      out[session.filename().string()] = plaintexts(session);
    return out;
  }

  // What the library's search and its questions read of the session: its
  // Markdown transcript, else its notes.
  std::string searched_text() const {
    auto text = read_transcript_or_notes(folder_);
    EXPECT_TRUE(text) << text.error().display();
    return text && *text ? **text : std::string();
  }

  void expect_nothing_removed(std::string_view when) const {
    EXPECT_EQ(searched_text().find(kRemoved), std::string::npos) << when;
    for (std::string_view name : kDerived)
      EXPECT_FALSE(fs::exists(folder_ / name)) << name << " " << when;
  }

 private:
  SealedProfile profile_;
  fs::path folder_;
  fs::path root_;
};

// A cut of "tamsu-1"; its error, if any.
struct CutKind {
  const char* name;
  std::function<std::optional<SessionError>(const fs::path& folder)> run;
  bool splits = false;
};

template <typename T>
std::optional<SessionError> error_of(const Result<T>& result) {
  return result ? std::nullopt : std::optional<SessionError>(result.error());
}

const std::vector<CutKind>& cut_kinds() {
  static const std::vector<CutKind> kinds = {
      {"truncate inside a chunk",
       [](const fs::path& folder) {
         return error_of(truncate_session({folder, "tamsu-1", {}}, 3000));
       }},
      {"truncate on a chunk's start",
       [](const fs::path& folder) {
         return error_of(truncate_session({folder, "tamsu-1", {}}, 2000));
       }},
      {"split inside a chunk",
       [](const fs::path& folder) {
         return error_of(split_session({folder, "tamsu-1", {}}, 3000));
       },
       true},
  };
  return kinds;
}

// Every write and rename of a cut fails in turn from some step on, as a
// crash there would stop them; then the session is opened again (the
// interrupted cut finished or dropped). Each time the sessions folder is as
// before the cut or as after it, file for file, and never between; from the
// commit on the cut itself reports what it could not finish. What the
// search and the questions read never holds what the cut removed: not once
// it is done, nor while a cut stopped after its commit waits for the next
// open; what was kept is read again once it is finished.
TEST(SessionEdits, ACutStoppedAtAnyStepIsBeforeOrAfterOnceOpenedAgain) {
  CutSessions sessions;
  const fs::path& folder = sessions.folder();
  const fs::path& root = sessions.root();
  for (const CutKind& cut : cut_kinds()) {
    SCOPED_TRACE(cut.name);
    sessions.fresh();
    const auto before = sessions.state();
    ASSERT_NE(sessions.searched_text().find(CutSessions::kRemoved), std::string::npos);
    ASSERT_FALSE(cut.run(folder));
    sessions.expect_nothing_removed("once done");
    EXPECT_NE(sessions.searched_text().find("Chunk 1 opens"), std::string::npos);
    const auto after = sessions.state();
    ASSERT_NE(before, after);
    std::size_t stopped_after_commit = 0;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      sessions.fresh();
      std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
      const bool done = !cut.run(folder);
      const bool fired = faults->fired();
      faults.reset();
      if (!fired) {
        ASSERT_TRUE(done);
        break;
      }
      const bool committed = fs::exists(folder / kPendingCutFile);
      if (committed) {
        ++stopped_after_commit;
        sessions.expect_nothing_removed("before it is finished");
      }
      auto opened = finish_interrupted_cut(folder);
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(*opened, committed) << "only a cut that stopped after its commit left a record";
      EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
      const auto now = sessions.state();
      if (committed || now != before) {
        EXPECT_EQ(differing(now, after), std::vector<std::string>{})
            << "neither as before the cut nor as after it (done: " << done << ")";
      }
      if (committed) {
        sessions.expect_nothing_removed("once finished");
        EXPECT_NE(sessions.searched_text().find("Chunk 1 opens"), std::string::npos);
      }
    }
    EXPECT_GT(stopped_after_commit, 2u) << "steps after the commit were stopped too";
  }

  // The program's own next open: the sweep after the vault opens finishes
  // such a cut before it looks for what is missing.
  sessions.fresh();
  for (std::size_t n = 1; !fs::exists(folder / kPendingCutFile); ++n) {
    ASSERT_LT(n, 100u);
    sessions.fresh();
    syncsafe::testing::WriteFaults faults(root, n);
    auto cut = truncate_session({folder, "tamsu-1", {}}, 3000);
    if (!faults.fired()) FAIL() << "no step after the commit";
    if (fs::exists(folder / kPendingCutFile)) {
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().text.starts_with(kCutLeftUnfinished)) << cut.error().text;
    }
  }
  const std::atomic<bool> stop{false};
  (void)repair_session_integrity({}, root, {}, stop);
  EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
  EXPECT_EQ(read_transcript_file(folder / "transcript.json").chunks.size(), 2u);
  expect_track(folder / "chunks/0002/mic.wav", 2, 0, 0, 16000);
}

// Every write and rename of a cut, the process killed there: nothing of
// the cut's own taking back runs, as after a power cut. The program's next
// start (its sweep) leaves the sessions folder as before the cut or as
// after it, file for file, and no folder beside its sessions: never the
// whole source beside a part of the session its split was making.
TEST(SessionEdits, ACutKilledAtAnyStepIsBeforeOrAfterAtTheNextStart) {
  CutSessions sessions;
  const fs::path& folder = sessions.folder();
  const fs::path& root = sessions.root();
  const auto afresh = [&] {
    for (const auto& entry : fs::directory_iterator(root)) {
      sealfile::sealing_state().forget_session_key(entry.path());
      fs::remove_all(entry.path());
    }
    sessions.fresh();
  };
  // The sessions' files; meeting.opus only as there, as each build of it
  // has a stream serial number of its own.
  const auto state = [&] {
    auto files = sessions.state();
    for (auto& [session, texts] : files)
      if (texts.contains("meeting.opus")) texts["meeting.opus"] = "built";
    return files;
  };
  const std::atomic<bool> stop{false};
  for (const CutKind& cut : cut_kinds()) {
    SCOPED_TRACE(cut.name);
    // As the next start leaves them, each (the sweep builds what the
    // fixture leaves out).
    afresh();
    (void)repair_session_integrity({}, root, {}, stop);
    const auto before = state();
    ASSERT_FALSE(cut.run(folder));
    (void)repair_session_integrity({}, root, {}, stop);
    const auto after = state();
    std::size_t killed = 0;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      afresh();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        syncsafe::testing::WriteFaults kill(root, n, syncsafe::testing::WriteFaults::Stop::Kill);
        ::_exit(cut.run(folder) ? 3 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFSIGNALED(status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        break;
      }
      ++killed;
      (void)repair_session_integrity({}, root, {}, stop);
      // Beside them, at most the empty folder of a split killed as it made
      // the folder: no session, and nothing in it.
      std::vector<std::string> folders;
      for (const auto& entry : fs::directory_iterator(root))
        if (!entry.path().filename().string().starts_with(".") &&
            !fs::is_regular_file(entry.path() / kManifestFile) && !fs::is_empty(entry.path()))
          folders.push_back(entry.path().filename().string());
      EXPECT_EQ(folders, std::vector<std::string>{}) << "left beside the sessions";
      // What a kill leaves of a write in progress is a temporary sibling,
      // never read as the file; the seal pass removes it an hour on.
      std::vector<fs::path> temporary;
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (syncsafe::is_temp_name(entry.path().filename().string()))
          temporary.push_back(entry.path());
      for (const fs::path& path : temporary) fs::remove(path);
      const auto now = state();
      EXPECT_TRUE(differing(now, before).empty() || differing(now, after).empty())
          << "as before but for " << ::testing::PrintToString(differing(now, before))
          << "; as after but for " << ::testing::PrintToString(differing(now, after));
    }
    EXPECT_GT(killed, 5u);
  }
}

// Runs `cut` in a child killed at each write or rename in turn, from a
// fresh session each time (`fresh`), until one is killed after its commit
// with what it staged not yet in place (`left`); false when none is.
bool kill_after_commit(const fs::path& root, const std::function<void()>& fresh,
                       const std::function<bool()>& cut, const std::function<bool()>& left) {
  for (std::size_t n = 1; n < 200; ++n) {
    for (const auto& entry : fs::directory_iterator(root)) {
      sealfile::sealing_state().forget_session_key(entry.path());
      fs::remove_all(entry.path());
    }
    fresh();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      syncsafe::testing::WriteFaults kill(root, n, syncsafe::testing::WriteFaults::Stop::Kill);
      ::_exit(cut() ? 0 : 3);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) return false;
    if (fs::exists(root / "tamsu-1" / kPendingCutFile) && left()) return true;
  }
  return false;
}

std::size_t temporary_files_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (syncsafe::is_temp_name(entry.path().filename().string())) ++count;
  return count;
}

// A cut killed after its commit leaves its shortened tracks and meeting
// audio under temporary names, which the next start renames into place.
// When that start cannot finish it at once (the session is at work, a
// write fails), the removal of what dead writers left, or the seal pass's
// of old temporary files, takes those names all the same: the cut finished
// later still shortens them from the audio they hold, and never leaves in
// them, under a manifest that counts them cut, the audio it removed.
TEST(SessionEdits, ACutWhoseStagedAudioWasTakenAsLeftoversIsStillCut) {
  CutSessions sessions;
  const fs::path& folder = sessions.folder();
  const fs::path& root = sessions.root();
  const fs::path straddled = folder / "chunks/0002";
  const std::atomic<bool> stop{false};
  for (const CutKind& cut : cut_kinds()) {
    if (std::string_view(cut.name).find("inside") == std::string_view::npos) continue;
    SCOPED_TRACE(cut.name);
    ASSERT_TRUE(kill_after_commit(
        root, [&] { sessions.fresh(); }, [&] { return !cut.run(folder); },
        [&] {
          return manifest_of(folder).chunks.size() == 2 && temporary_files_in(straddled) == 4;
        }))
        << "no kill between the commit and the shortened tracks";

    // The sweep passes over a session at work, and then takes what the
    // killed writer left.
    {
      const recording::SessionWorkMark working(folder);
      (void)repair_session_integrity({}, root, {}, stop);
    }
    ASSERT_TRUE(fs::exists(folder / kPendingCutFile));
    const common::FakeClock later(std::chrono::system_clock::now() + std::chrono::minutes(5));
    EXPECT_EQ(syncsafe::remove_dead_temp_siblings(root, later), 4u);

    auto finished = finish_interrupted_cut(folder);
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_TRUE(*finished);
    EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
    EXPECT_EQ(manifest_of(folder).chunks.at(1).mic_samples, 16000u);
    for (std::size_t t = 0; t < 4; ++t) expect_track(straddled / kFourTracks[t], 2, t, 0, 16000);
  }

  // Raw audio cleared: the meeting audio is what the cut shortens.
  const auto without_raw_audio = [&] {
    sessions.fresh();
    fs::remove_all(folder / "chunks");
    fs::create_directories(folder / "chunks");
    const std::vector<std::int16_t> tone(6 * 16000, 1000);
    ASSERT_TRUE(recording::encode_ogg_opus(tone, 1, 16000, 32, folder / "meeting.opus.fixture",
                                           folder / kMeetingAudioFile));
    fs::rename(folder / "meeting.opus.fixture", folder / kMeetingAudioFile);
  };
  ASSERT_TRUE(kill_after_commit(
      root, without_raw_audio,
      [&] {
        return static_cast<bool>(truncate_session({folder, "tamsu-1", {}}, 3000));
      },
      [&] { return manifest_of(folder).chunks.size() == 2 && temporary_files_in(folder) == 1; }))
      << "no kill between the commit and the shortened meeting audio";
  // As the seal pass takes a temporary file an hour old.
  for (const auto& entry : fs::directory_iterator(folder))
    if (syncsafe::is_temp_name(entry.path().filename().string())) fs::remove(entry.path());
  auto finished = finish_interrupted_cut(folder);
  ASSERT_TRUE(finished) << finished.error().text;
  auto decoded = recording::decode_meeting_opus(folder / kMeetingAudioFile);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / 16000, 3.0, 0.05);
}

// A finished cut is on the disk: the shortened tracks and meeting audio
// renamed into place last a power loss with the manifest that counts them,
// so the audio it took away cannot come back behind it.
TEST(SessionEdits, AFinishedCutLeavesNoRenameForAPowerLossToTakeBack) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const SessionsFolder sessions(sealed);
    const fs::path folder = sessions.path / "tamsu-1";
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
    syncsafe::testing::WriteFaults watch(sessions.path, std::numeric_limits<std::size_t>::max());
    auto cut = truncate_session({folder, "tamsu-1", {}}, 3000);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(watch.unflushed_renames(), std::vector<fs::path>{});
  }
}

// The manifest of the cut is renamed into place but its folder's flush
// fails: the session now reads as cut, so the cut is committed, and its
// audio, transcripts and derived files follow, by the edit itself when the
// disk recovers, else at the next open. A split left so names the new
// session as well as the source.
TEST(SessionEdits, ACutWhoseManifestIsInPlaceButNotFlushedIsFinished) {
  CutSessions sessions;
  const fs::path& folder = sessions.folder();
  for (const CutKind& cut : cut_kinds()) {
    SCOPED_TRACE(cut.name);
    sessions.fresh();
    ASSERT_FALSE(cut.run(folder));
    const auto after = sessions.state();
    for (const std::size_t failed_flushes :
         {std::size_t{1}, std::numeric_limits<std::size_t>::max()}) {
      SCOPED_TRACE(failed_flushes);
      sessions.fresh();
      std::optional<syncsafe::testing::FlushFaults> disk(
          std::in_place, folder, std::vector<std::string>{"manifest.json"}, failed_flushes);
      const std::optional<SessionError> error = cut.run(folder);
      ASSERT_GT(disk->flushes_failed(), 0u);
      const bool left = failed_flushes > 1;
      disk.reset();
      if (left) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->text.starts_with(kCutLeftUnfinished)) << error->text;
        if (cut.splits) {
          EXPECT_NE(error->text.find("tamsu-1700000003"), std::string::npos) << error->text;
        }
        EXPECT_TRUE(fs::exists(folder / kPendingCutFile)) << "kept for the next open";
        auto opened = finish_interrupted_cut(folder);
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_TRUE(*opened);
      } else {
        EXPECT_FALSE(error) << error->text;
      }
      EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
      EXPECT_EQ(differing(sessions.state(), after), std::vector<std::string>{});
      sessions.expect_nothing_removed("once finished");
    }
  }
}

// One sealed track of the last chunk cannot be read while the other
// workers copy theirs: the split fails naming that chunk, and the source
// and the sessions folder are as they were.
TEST(SplitSession, OneFailingCopyAmongManyTakesEverythingBack) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 5, .seconds = 2});
  const fs::path damaged = folder / "chunks/0005/mic_dn.wav";
  flip_byte(damaged, fs::file_size(damaged) / 2);
  const auto before = folder_bytes(folder);
  auto split = split_session({folder, "tamsu-1", {}, 4}, 3000);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind, SessionError::Kind::Io);
  EXPECT_TRUE(split.error().text.starts_with("move " + (folder / "chunks/0005").string()))
      << split.error().text;
  EXPECT_EQ(folder_bytes(folder), before);
  EXPECT_EQ(*list_session_dirs(profile.root() / "sessions"), std::vector<fs::path>{folder});
}

}  // namespace
}  // namespace tamsu::sessions
