#include "tamsu/sessions/notes.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "playback_testing.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Kind = SessionError::Kind;

using testing::raw_bytes;

bool sealed_on_disk(const fs::path& path) {
  const std::string head = raw_bytes(path).substr(0, 4);
  return head == "TSS1" || head == "TSR1";
}

class NotesTest : public ::testing::Test {
 protected:
  fs::path with_manifest(const std::string& id, std::optional<std::string> notes_relative) {
    const fs::path folder = profile_.session(id);
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.notes_md_relative = std::move(notes_relative);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(sealfile::write_session_bytes(
        folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    return folder;
  }
  sealfile::SealingState& sealing() { return sealfile::sealing_state(); }

  sealfile::testing::SealedProfile profile_;
};

TEST_F(NotesTest, SavedTextLoadsBackByteForByteAndTheManifestLearnsTheFileOnce) {
  const fs::path folder = with_manifest("s1", std::nullopt);
  const std::string text = "  # Plan\r\n\r\n- ship it  \r\n\t \n";
  ASSERT_TRUE(save_session_notes(folder, "s1", text));
  EXPECT_TRUE(sealed_on_disk(folder / "notes.md"));
  EXPECT_EQ(load_session_notes(sealing(), folder), text);
  EXPECT_EQ(read_manifest_in_dir(folder)->notes_md_relative, "notes.md");

  // A second save leaves the manifest's bytes alone; an empty text is kept.
  const std::string manifest_before = raw_bytes(folder / "manifest.json");
  ASSERT_TRUE(save_session_notes(folder, "s1", ""));
  EXPECT_EQ(raw_bytes(folder / "manifest.json"), manifest_before);
  EXPECT_EQ(load_session_notes(sealing(), folder), "");
}

TEST_F(NotesTest, AManifestThatNamesAnotherNotesFileIsNotRewritten) {
  const fs::path folder = with_manifest("s1", "old-notes.md");
  const std::string manifest_before = raw_bytes(folder / "manifest.json");
  ASSERT_TRUE(save_session_notes(folder, "s1", "x"));
  EXPECT_EQ(raw_bytes(folder / "manifest.json"), manifest_before);
}

TEST_F(NotesTest, SaveFailures) {
  // A manifest that does not parse: the notes are written, then it fails.
  const fs::path broken = profile_.session("broken");
  ASSERT_TRUE(sealfile::write_session_bytes(broken / "manifest.json", {'{', 'x'}));
  auto saved = save_session_notes(broken, "broken", "kept");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, Kind::Config);
  EXPECT_EQ(load_session_notes(sealing(), broken), "kept");

  // No folder (the session deleted): the session gone, and nothing is made.
  const fs::path missing = profile_.root() / "sessions" / "missing";
  saved = save_session_notes(missing, "missing", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, Kind::SessionNotFound);
  EXPECT_EQ(saved.error().text, "missing");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(NotesTest, LoadCases) {
  // No notes, or no folder at all, while a content key is held: "".
  EXPECT_EQ(load_session_notes(sealing(), with_manifest("s1", std::nullopt)), "");
  EXPECT_EQ(load_session_notes(sealing(), profile_.root() / "sessions" / "nobody"), "");

  // Bytes that are not UTF-8.
  const fs::path bad = profile_.session("bad");
  ASSERT_TRUE(sealfile::write_session_bytes(bad / "notes.md", {0xff, 0xfe}));
  auto loaded = load_session_notes(sealing(), bad);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::Io);

  // Locked: a folder whose key is cached still reads; one without key.json
  // cannot be read.
  const fs::path keyed = with_manifest("keyed", std::nullopt);
  ASSERT_TRUE(save_session_notes(keyed, "keyed", "private"));
  sealing().clear_sealing_keys(std::span<const fs::path>(&keyed, 1));
  EXPECT_EQ(load_session_notes(sealing(), keyed), "private");
  loaded = load_session_notes(sealing(), profile_.root() / "sessions" / "nobody");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::VaultLocked);
}

TEST_F(NotesTest, ANoteSessionIsSealedAndHoldsOnlyItsManifestAndNotes) {
  const fs::path root = profile_.root() / "sessions";
  CreateNoteRequest request{"  Standup ", "# Notes\r\nline  \n", {"t2", "t1", "t2"}};
  auto id = create_note_session(sealing(), root, request, 1700000000);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(*id, "tamsu-note-1700000000");
  const fs::path folder = root / *id;

  EXPECT_TRUE(fs::is_regular_file(folder / "key.json"));
  EXPECT_TRUE(sealed_on_disk(folder / "manifest.json"));
  EXPECT_TRUE(sealed_on_disk(folder / "notes.md"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"key.json", "manifest.json", "notes.md"}));

  EXPECT_EQ(load_session_notes(sealing(), folder), request.notes_md);
  auto manifest = load_manifest_by_session_id(folder, *id);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->session_id, *id);
  EXPECT_EQ(manifest->title, "  Standup ");
  EXPECT_EQ(manifest->tag_ids, request.tag_ids);
  EXPECT_EQ(manifest->notes_md_relative, "notes.md");
  EXPECT_TRUE(manifest->chunks.empty());
  EXPECT_EQ(manifest->sample_rate, 16000u);
  EXPECT_EQ(manifest->created_at_unix_seconds, 1700000000);
  EXPECT_EQ(manifest->finalized_at_unix_seconds, 1700000000);
  EXPECT_EQ(manifest->meeting_id.size(), 36u);

  // The same second again: the next free name, and a blank title is none.
  auto second = create_note_session(sealing(), root, {" \t\n", "", {}}, 1700000000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "tamsu-note-1700000000-2");
  EXPECT_EQ(read_manifest_in_dir(root / *second)->title, std::nullopt);
}

TEST_F(NotesTest, ATitleLongerThanALineIsRefusedBeforeAnythingIsMade) {
  const fs::path root = profile_.root() / "sessions";
  std::string title;
  for (int i = 0; i < 201; ++i) title += "\xC3\xA9";  // é: characters, not bytes, count
  auto refused = create_note_session(sealing(), root, {title, "x", {}}, 1700000000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Config);
  EXPECT_EQ(refused.error().text, "a title holds at most 200 characters; this one has 201");
  EXPECT_TRUE(fs::is_empty(root));
  title.resize(400);
  EXPECT_TRUE(create_note_session(sealing(), root, {title, "x", {}}, 1700000000));
}

// The disk fills at each step of the creation in turn (every write and
// rename from that one on fails): the failure is the answer and no session
// is left behind, so the library never lists a note without its notes and
// the next try, once there is room, makes the one note.
TEST_F(NotesTest, ANoteSessionTheDiskRefusesIsNotLeftHalfMade) {
  const fs::path root = profile_.root() / "sessions";
  const CreateNoteRequest request{"Standup", "# Notes\nthe budget\n", {}};
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<Result<std::string>> made;
    bool fired = false;
    {
      syncsafe::testing::WriteFaults full(root, n);
      made = create_note_session(sealing(), root, request, 1700000000);
      fired = full.fired();
    }
    if (!fired) {
      ASSERT_TRUE(*made) << made->error().text;
      EXPECT_EQ(load_session_notes(sealing(), root / **made), request.notes_md);
      break;
    }
    ASSERT_FALSE(*made);
    EXPECT_TRUE(fs::is_empty(root));
  }
}

// A moment of the creation: an entry of the folder named `name`, or only
// starting with it (a file under its temporary name).
struct Moment {
  std::string_view name;
  bool whole;
};

bool folder_reached(const fs::path& folder, const Moment& moment) {
  std::error_code ec;
  for (fs::directory_iterator at(folder, ec), end; !ec && at != end; at.increment(ec)) {
    const std::string name = at->path().filename().string();
    if (moment.whole ? name == moment.name : name.starts_with(moment.name)) return true;
  }
  return false;
}

// A creation killed (a real child process, SIGKILL, no clean-up) the
// moment the notes' file is being written, and the moment the manifest is
// there under its name: the library then lists no note session, or one
// that holds its whole notes.
TEST_F(NotesTest, ANoteSessionKilledPartWayIsListedWholeOrNotAtAll) {
  const fs::path root = profile_.root() / "sessions";
  // Large enough that its sealing and writing take a while.
  const CreateNoteRequest request{"Standup", std::string(64 << 20, 'n'), {}};
  for (const Moment& moment : {Moment{"notes.md.tmp.", false}, Moment{"manifest.json", true}}) {
    SCOPED_TRACE(moment.name);
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path folder = root / "tamsu-note-1700000000";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(create_note_session(sealing(), root, request, 1700000000) ? 0 : 3);
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!folder_reached(folder, moment) && std::chrono::steady_clock::now() < limit) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
    }
    if (!ended) {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    // A child the kill came too late for made its note.
    if (!WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto listed = list_session_dirs(root);
    ASSERT_TRUE(listed);
    for (const fs::path& session : *listed) {
      auto notes = load_session_notes(sealing(), session);
      ASSERT_TRUE(notes) << notes.error().text;
      EXPECT_EQ(notes->size(), request.notes_md.size());
    }
    sealing().forget_session_key(folder);
  }
}

// What a creation killed at each of its steps leaves, as the next start's
// sweep finds it: a note whose notes are in place is listed with them, one
// cut short before them goes, and folders that are not such a note's stay.
TEST_F(NotesTest, TheNextStartSettlesANoteCutShort) {
  const fs::path root = profile_.root() / "sessions";
  const CreateNoteRequest request{"Standup", "# Notes\nthe budget\n", {}};
  // Cut before the manifest, one of its temporary files beside the notes.
  auto whole = create_note_session(sealing(), root, request, 1700000000);
  ASSERT_TRUE(whole);
  fs::rename(root / *whole / "manifest.json", root / *whole / "manifest.json.tmp.9.1");
  // Cut while the notes were written; and as soon as the folder was made.
  auto partial = create_note_session(sealing(), root, request, 1700000100);
  ASSERT_TRUE(partial);
  fs::remove(root / *partial / "manifest.json");
  fs::rename(root / *partial / "notes.md", root / *partial / "notes.md.tmp.9.2");
  fs::create_directories(root / "tamsu-note-1700000200");
  // Not what a creation leaves, or a key alone (a file-sync tool may still
  // be filling the folder in): kept as they are.
  fs::create_directories(root / "tamsu-note-1700000300");
  std::ofstream(root / "tamsu-note-1700000300" / "other.txt") << "x";
  fs::create_directories(root / "tamsu-note-1700000400");
  fs::copy_file(root / *partial / "key.json", root / "tamsu-note-1700000400" / "key.json");
  fs::create_directories(root / "tamsu-7");

  std::vector<std::string> heard;
  const std::atomic<bool> stop{false};
  (void)repair_session_integrity(
      {}, root, [&](std::string_view id) { heard.emplace_back(id); }, stop);
  EXPECT_EQ(heard, std::vector<std::string>{*whole});
  auto listed = list_session_dirs(root);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<fs::path>{root / *whole});
  EXPECT_EQ(load_session_notes(sealing(), root / *whole), request.notes_md);
  auto manifest = load_manifest_by_session_id(root / *whole, *whole);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->created_at_unix_seconds, 1700000000);
  EXPECT_EQ(manifest->notes_md_relative, "notes.md");
  EXPECT_FALSE(fs::exists(root / *whole / "manifest.json.tmp.9.1"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{*whole, "tamsu-note-1700000300", "tamsu-note-1700000400",
                                         "tamsu-7"}));
  EXPECT_TRUE(settle_cut_short_notes(root).empty()) << "settled once";
}

TEST_F(NotesTest, WithoutAContentKeyNoNoteSessionIsCreated) {
  sealing().clear_sealing_keys();
  auto id = create_note_session(sealing(), profile_.root() / "sessions", {std::nullopt, "x", {}},
                                1700000000);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, Kind::VaultLocked);
  EXPECT_TRUE(fs::is_empty(profile_.root() / "sessions"));
}

}  // namespace
}  // namespace tamsu::sessions
