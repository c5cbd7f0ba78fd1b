/*
 * Exercises deletion of session folders on a real file system: the rename to a hidden name, the
 * emptying, the later sweep, and the refusal of paths that are not a session's own folder. Late
 * writers, a killed process and planted links are set against remove_session_dir and
 * remove_left_over_removals. Tests that depend on session keys or sealed files build a
 * SealedProfile, while those about names and folders alone use a plain TempDir. The sealing state
 * and the playback copies are shared with the code under test, so their contents are checked along
 * with the disk.
 */
#include "tamsu/sessions/session_removal.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "playback_testing.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/notes.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/kill_part_way.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Kind = SessionError::Kind;
using testing::put_session_file;
using testing::raw_bytes;

TEST(SessionRemoval, RemovesTheFolderAndForgetsItsKey) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path folder = profile.session("tamsu-1");
  put_session_file(folder / "manifest.json", "{\"session_id\":\"tamsu-1\"}");
  // Shows that the key was cached to begin with; otherwise the later check would pass without
  // anything having been forgotten.
  ASSERT_TRUE(sealfile::sealing_state().has_cached_session_key(folder));
  ASSERT_TRUE(remove_session_dir(root, folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(sealfile::sealing_state().has_cached_session_key(folder));
  EXPECT_TRUE(fs::is_directory(root));
}

// A writer without the lifecycle lock (a finishing job's keep-alive, an
// encoder opening its temporary file) can create an entry after the pass has
// gone by; the folder still goes whole rather than stay without its manifest.
TEST(SessionRemoval, AnEntryMadeWhileTheFolderIsEmptiedGoesWithIt) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path folder = profile.session("tamsu-6");
  put_session_file(folder / "manifest.json", "{\"session_id\":\"tamsu-6\"}");
  put_session_file(folder / "chunks/0001/mic.wav", "audio");
  // Emptied under its hidden name, where a writer holding the folder still
  // reaches it.
  const fs::path leaving = root / ".tamsu-6.removing";
  // By the time the callback runs, the session's name is gone and the manifest is deleted, yet the
  // write into the hidden folder still succeeds. The removal then has to take finalize status too,
  // although it was not there when the emptying began.
  syncsafe::testing::LateEntry late(leaving, [&] {
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(leaving / "manifest.json"));
    EXPECT_TRUE(records::write_finalize_status(leaving, {"summarizing", std::nullopt, 0.8f},
                                               common::real_clock()));
  });
  ASSERT_TRUE(remove_session_dir(root, folder));
  // If the callback never ran, the checks below would hold without a late entry ever having been
  // made.
  EXPECT_TRUE(late.fired());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(leaving));
  EXPECT_FALSE(sealfile::sealing_state().has_cached_session_key(folder));
}

// The writers that may still run for a session once it is deleted, none
// holding the lifecycle lock: the flight recorder's lines (the dedup pass's
// gate), the finalization status, a notes save, a sealed session file and
// a line file of the session. Each finds no folder; none makes it again,
// and the library lists nothing.
TEST(SessionRemoval, AWriterThatComesAfterTheDeletionBringsNoFolderBack) {
  struct Case {
    const char* writer;
    std::function<bool(const fs::path&)> write;  // whether it says it wrote
  };
  const Case cases[] = {
      {"flight recorder",
       [](const fs::path& folder) {
         const recording::FlightRecorder metrics = recording::open_flight_recorder(true, folder);
         // Called even if the recorder came back disabled, so that writing a line also gets its
         // chance to recreate the folder.
         recording::record_energy_gate(metrics, {});
         return metrics.enabled();
       }},
      {"finalize status",
       [](const fs::path& folder) {
         return records::write_finalize_status(folder, {"summarizing", std::nullopt, 0.8f},
                                               common::real_clock())
             .has_value();
       }},
      {"notes",
       [](const fs::path& folder) {
         return save_session_notes(folder, "tamsu-8", "late notes").has_value();
       }},
      {"sealed file",
       [](const fs::path& folder) {
         return sealfile::write_session_bytes(folder / "transcript.md",
                                              std::vector<std::uint8_t>{'l', 'a', 't', 'e'})
             .has_value();
       }},
      {"line file",
       [](const fs::path& folder) {
         return sealfile::open_record_file_append(folder / "live_transcript.jsonl").has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    // A new profile for each writer lets the id be reused and keeps one writer's leftovers out of
    // the next case.
    sealfile::testing::SealedProfile profile;
    const fs::path root = profile.root() / "sessions";
    const fs::path folder = profile.session("tamsu-8");
    put_session_file(folder / "manifest.json", "{\"session_id\":\"tamsu-8\"}");
    {
      // Held for the removal alone. The block ends before the late write, which therefore runs
      // after the deletion and without the lock.
      auto lifecycle = recording::lock_session_lifecycle();
      ASSERT_TRUE(remove_session_dir(root, folder));
    }
    EXPECT_FALSE(c.write(folder));
    // Looks at the name itself without following it, so even a dangling link left there would
    // count as something brought back.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    // The removal forgot this key, so finding it cached would mean that the late writer had put it
    // back.
    EXPECT_FALSE(sealfile::sealing_state().has_cached_session_key(folder));
    auto listed = list_session_dirs(root);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::is_empty(root));
  }
}

// A deletion killed part way (a real child process, SIGKILL while it
// empties the folder) leaves the session whole under its name or nothing
// of it there; what it left under the hidden name goes at the next sweep.
TEST(SessionRemoval, ADeletionKilledPartWayLeavesTheSessionWholeOrGone) {
  // Plain unsealed files are enough, because remove_session_dir goes by paths and never reads what
  // the files hold.
  tamsu::testing::TempDir dir;
  const fs::path root = dir / "sessions";
  const fs::path folder = root / "tamsu-7";
  // Many chunk folders make the emptying long, which leaves room for the kill to land inside it.
  constexpr int kChunks = 3000;
  fs::create_directories(folder / "chunks");
  std::ofstream(folder / "manifest.json") << R"({"session_id":"tamsu-7"})";
  for (int i = 1; i <= kChunks; ++i) {
    const fs::path chunk = folder / "chunks" / fmt::format("{:04}", i);
    fs::create_directory(chunk);
    std::ofstream(chunk / "mic.wav") << "audio";
  }
  // The chunks are named in both places because the rename moves them from the first path to the
  // second before the emptying starts.
  auto killed = syncsafe::testing::kill_part_way(
      {folder / "chunks", root / ".tamsu-7.removing" / "chunks"}, kChunks,
      [&] { return remove_session_dir(root, folder).has_value(); });
  ASSERT_TRUE(killed) << killed.error();

  // A session still under its own name must be complete: the rename comes before any deletion, so
  // the manifest and all 3000 chunk folders have to be there.
  if (fs::exists(folder)) {
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "chunks"), fs::directory_iterator()),
              kChunks);
  }
  // With the session still in place there is no hidden folder and the sweep counts 0. Once
  // renamed, ".tamsu-7.removing" is the one thing it removes.
  EXPECT_EQ(remove_left_over_removals(root), fs::exists(folder) ? 0u : 1u);
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (entry.path() != folder) entries.push_back(entry.path().filename());
  }
  EXPECT_EQ(entries, std::vector<fs::path>{});
}

TEST(SessionRemoval, TheSweepTakesOnlyWhatADeletionLeft) {
  tamsu::testing::TempDir dir;
  const fs::path root = dir / "sessions";
  // Only the first name is a deletion's leftover: it is 17 characters long, and cutting the dot
  // and the 9-character suffix leaves the valid id "tamsu-1". ".removing" and "..removing" have 9
  // and 10 characters, too few to hold an id, and "bad id" is not a valid one.
  // ".tamsu-2.importing" has another suffix, and "tamsu-3" has no leading dot.
  for (const char* name : {".tamsu-1.removing/chunks/0001", ".removing", ".tamsu-2.importing",
                           "tamsu-3", "..removing", ".bad id.removing"}) {
    fs::create_directories(root / name);
  }
  std::ofstream(root / ".tamsu-1.removing" / "manifest.json") << "{}";
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "keep";
  // The name fits a leftover, but the entry is a link, so the sweep must unlink it and leave the
  // folder it points to alone.
  fs::create_directory_symlink(outside, root / ".tamsu-4.removing");
  // A clearing of a session's chunks cut short: the chunks left their
  // place; a link in the hidden folder's place goes, not what it leads to.
  fs::create_directories(root / "tamsu-3" / ".chunks.removing" / "0001");
  std::ofstream(root / "tamsu-3" / ".chunks.removing" / "0001" / "mic.wav") << "audio";
  fs::create_directories(root / "tamsu-5");
  fs::create_directory_symlink(outside, root / "tamsu-5" / ".chunks.removing");

  // The four are ".tamsu-1.removing", the link ".tamsu-4.removing", and the ".chunks.removing"
  // entries inside tamsu-3 and tamsu-5.
  EXPECT_EQ(remove_left_over_removals(root), 4u);
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(root))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".removing", ".tamsu-2.importing", "tamsu-3", "tamsu-5",
                                         "..removing", ".bad id.removing"}));
  // The session folders themselves stay; just the hidden chunk entry inside each is taken.
  EXPECT_TRUE(fs::is_empty(root / "tamsu-3"));
  EXPECT_TRUE(fs::is_empty(root / "tamsu-5"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  // A root that cannot be opened sets the error code, so the loop never starts and the count is
  // zero.
  EXPECT_EQ(remove_left_over_removals(dir / "absent"), 0u);
}

// Every link in a session folder's place is refused and nothing anywhere is
// removed: not the link, not what it points at.
TEST(SessionRemoval, LinksAreRefused) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path other = profile.session("other");
  put_session_file(other / "manifest.json", "{}");
  const fs::path outside = profile.outside();
  put_session_file(outside / "precious.txt", "keep");
  struct Case {
    std::string name;
    fs::path target;
  };
  // The targets are another session, the whole library, a folder outside it and the library's
  // parent. lstat sees a link before any path is resolved, so the same message comes back wherever
  // the link leads.
  for (const Case& c : {Case{"to-other", other}, Case{"to-root", root}, Case{"to-outside", outside},
                        Case{"to-parent", root / ".."}}) {
    const fs::path link = root / c.name;
    fs::create_directory_symlink(c.target, link);
    auto removed = remove_session_dir(root, link);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(
        removed.error(),
        SessionError::of(Kind::Config, "session path escapes the sessions directory (symlink?)"))
        << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
  }
  EXPECT_TRUE(fs::exists(other / "manifest.json"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::is_directory(root));

  // A folder that is not directly under the root is no session either.
  const fs::path nested = profile.session("a") / "b";
  // This is a real folder that lies inside the root, so it passes the link check and
  // canonical_session_path. It is refused because its parent is "a" and not the root.
  fs::create_directories(nested);
  EXPECT_FALSE(remove_session_dir(root, nested));
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST(SessionRemoval, CanonicalPathComparesWholeComponents) {
  tamsu::testing::TempDir dir;
  fs::create_directories(dir / "sessions");
  // As plain text, "sessions-old" starts with "sessions", so a prefix comparison would accept it;
  // comparing component by component does not.
  fs::create_directories(dir / "sessions-old" / "x");
  auto escaped = canonical_session_path(dir / "sessions", dir / "sessions-old" / "x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text, "session path escapes the sessions directory (symlink?)");
  auto missing = canonical_session_path(dir / "sessions", dir / "sessions" / "gone");
  ASSERT_FALSE(missing);
  // Just the prefix is compared, since the rest is the system's own message.
  EXPECT_TRUE(missing.error().text.starts_with("canonicalize session path: "));
}

TEST(SessionRemoval, Origin) {
  sealfile::testing::SealedProfile profile;
  struct Case {
    std::string manifest;
    std::optional<SessionOrigin> origin;
  };
  // A non-empty origin_device string is what makes an origin. When origin_session is missing or
  // not a string, the id passed by the caller takes its place. An empty or absent device, a top
  // level that is not an object, and text that does not parse all give no origin.
  const std::vector<Case> cases = {
      {R"({"origin_device":"phone-1","origin_session":"p-9"})", SessionOrigin{"phone-1", "p-9"}},
      {R"({"origin_device":"phone-1"})", SessionOrigin{"phone-1", "local-id"}},
      {R"({"origin_device":"phone-1","origin_session":7})", SessionOrigin{"phone-1", "local-id"}},
      {R"({"origin_device":""})", std::nullopt},
      {R"({"session_id":"x"})", std::nullopt},
      {R"(["origin_device"])", std::nullopt},
      {"{ broken", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path folder = profile.session("local-id");
    put_session_file(folder / "manifest.json", c.manifest);
    // None of the manifests contains "local-id", so where it is expected it can only have come
    // from the argument.
    EXPECT_EQ(read_session_origin(folder, "local-id"), c.origin) << c.manifest;
  }
}

TEST(SessionRemoval, TakesTheDeletedSessionsPlaybackCopyOnly) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  PlaybackCopies& copies = testing::test_playback_copies();
  auto unlocked = [] { return true; };
  for (const char* id : {"keep", "gone"}) {
    put_session_file(profile.session(id) / "meeting.opus", std::string("OggS audio of ") + id);
  }
  auto kept = prepare_playback_copy(root, "keep", unlocked);
  ASSERT_TRUE(kept) << kept.error().text;
  // What follows the prefix in the URL is the file's name in the copies folder, which lets the
  // test look for the file directly.
  const fs::path kept_file = copies.dir() / (kept->substr(kPlaybackUrlPrefix.size()));
  // No copy was prepared for "gone", so the only file at stake is the one belonging to "keep",
  // which must survive.
  ASSERT_TRUE(remove_session_dir(root, root / "gone"));
  EXPECT_TRUE(fs::exists(kept_file));

  // The name is taken from this second answer, so the check holds whether or not the URL is the
  // same as before.
  auto doomed = prepare_playback_copy(root, "keep", unlocked);
  ASSERT_TRUE(doomed);
  const fs::path doomed_file = copies.dir() / (doomed->substr(kPlaybackUrlPrefix.size()));
  ASSERT_TRUE(remove_session_dir(root, root / "keep"));
  EXPECT_FALSE(fs::exists(doomed_file));
  // The removal already released this copy, so releasing its URL again finds nothing and returns
  // false.
  EXPECT_FALSE(release_playback_url(*doomed));
}

}  // namespace
}  // namespace tamsu::sessions
