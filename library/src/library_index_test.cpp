#include "tamsu/library/library_index.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "index_testing.hpp"
#include "library_fixtures.hpp"
#include "tamsu/library/session_meta_edit.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProfile;
using testing::write_file;

records::ChunkView chunk(std::optional<std::uint32_t> index, std::optional<std::uint64_t> seconds) {
  return records::ChunkView{seconds, index};
}

std::vector<std::string> ids_of(const std::vector<LibraryRow>& rows) {
  std::vector<std::string> ids;
  for (const LibraryRow& row : rows) ids.push_back(row.session_id);
  return ids;
}

class LibraryIndexTest : public ::testing::Test {
 protected:
  ~LibraryIndexTest() override { library::testing::set_index_build_hook({}); }
  std::vector<LibraryRow> listed() {
    auto rows = load_library_index(ctx_);
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? **rows : std::vector<LibraryRow>{};
  }
  // The sessions folder and every session's files put ten seconds back, so
  // that the index keeps the rows it lists.
  void stand_sessions() {
    for (const auto& folder : fs::directory_iterator(profile_.sessions())) {
      if (folder.is_directory()) testing::stand(folder.path());
    }
    fs::last_write_time(profile_.sessions(),
                        fs::file_time_type::clock::now() - std::chrono::seconds(10));
  }
  LibraryProfile profile_;
  LibraryContext ctx_ = profile_.ctx();
};

TEST(LibraryIndexDuration, EachIndexOnce) {
  EXPECT_EQ(summed_duration({chunk(1, 300), chunk(1, 300), chunk(std::nullopt, 13)}), 313u);
  EXPECT_EQ(summed_duration({chunk(std::nullopt, 0), chunk(2, std::nullopt)}), std::nullopt);
  EXPECT_EQ(summed_duration({}), std::nullopt);
}

TEST_F(LibraryIndexTest, RowsInOrderWithEveryField) {
  records::SessionManifest full;
  full.session_id = "tamsu-20";
  full.created_at_unix_seconds = 20;
  full.finalized_at_unix_seconds = -5;
  full.title = "Plan";
  full.tag_ids = {"b", "a"};
  full.interrupted = true;
  full.recording_kind = "phone_room";
  records::ChunkManifest chunk_one;
  chunk_one.index = 1;
  chunk_one.duration_seconds = 300;
  chunk_one.mic_wav_relative = "chunks/0001/mic.wav";
  full.chunks = {chunk_one};
  const fs::path folder = profile_.session(full);
  write_file(folder / "transcript.json", "{}");
  write_file(folder / "summary.json", "{}");
  profile_.session("same-time-1", 10);
  profile_.session("same-time-2", 10);
  profile_.foreign_session("tamsu-import-1700000000-2");

  const std::vector<LibraryRow> rows = listed();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].session_id, "tamsu-import-1700000000-2");
  EXPECT_TRUE(rows[0].locked);
  EXPECT_EQ(rows[0].created_at_unix_seconds, 1700000000);
  const std::string json = library_rows_json({rows[0], rows[1]});
  EXPECT_EQ(
      json,
      R"([{"session_id":"tamsu-import-1700000000-2","created_at_unix_seconds":1700000000,)"
      R"("finalized_at_unix_seconds":null,"duration_seconds":null,"title":null,"tag_ids":[],)"
      R"("has_transcript":false,"has_dedup":false,"has_summary":false,"interrupted":false,)"
      R"("recording_kind":null,"locked":true,"waiting_for_key":false},)"
      R"({"session_id":"tamsu-20","created_at_unix_seconds":20,"finalized_at_unix_seconds":-5,)"
      R"("duration_seconds":300,"title":"Plan","tag_ids":["b","a"],"has_transcript":true,)"
      R"("has_dedup":false,"has_summary":false,"interrupted":true,)"
      R"("recording_kind":"phone_room","locked":false,"waiting_for_key":false}])");
  // Equal times keep the listing's order, whatever it is.
  std::vector<std::string> listing;
  const auto dirs = sessions::list_session_dirs(profile_.sessions());
  ASSERT_TRUE(dirs);
  for (const fs::path& dir : *dirs) {
    const std::string name = dir.filename().string();
    if (name.starts_with("same-time")) listing.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{rows[2].session_id, rows[3].session_id}), listing);
}

// A session finished audio-only for want of a speech model says so; one
// that failed, or has its transcript, does not.
TEST_F(LibraryIndexTest, AnAudioOnlySessionIsListedAsWaitingForAModel) {
  struct Case {
    const char* id;
    const char* status;  // finalize.status.json
    bool transcript;
    bool needs_model;
  } cases[] = {
      {"tamsu-31",
       R"({"stage":"done","progress":1.0,"message":"audio-only: no transcription model","updated_at_unix":5})",
       false, true},
      {"tamsu-32",
       R"({"stage":"error","progress":0.15,"message":"audio-only: no transcription model","updated_at_unix":5})",
       false, false},
      {"tamsu-33",
       R"({"stage":"done","progress":1.0,"message":"audio-only: no transcription model","updated_at_unix":5})",
       true, false},
      {"tamsu-34", R"({"stage":"done","progress":1.0,"updated_at_unix":5})", false, false},
  };
  for (const Case& c : cases) {
    records::SessionManifest manifest;
    manifest.session_id = c.id;
    manifest.created_at_unix_seconds = 30;
    manifest.finalized_at_unix_seconds = 40;
    const fs::path folder = profile_.session(manifest);
    // The status file is the finalization's own, never sealed.
    std::ofstream(folder / "finalize.status.json") << c.status;
    if (c.transcript) write_file(folder / "transcript.json", "{}");
  }
  invalidate_library_index();
  const std::vector<LibraryRow> rows = listed();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const LibraryRow& row : rows) {
    SCOPED_TRACE(row.session_id);
    bool expected = false;
    for (const Case& c : cases) expected = expected || (row.session_id == c.id && c.needs_model);
    EXPECT_EQ(row.transcript_needs_model, expected);
    EXPECT_EQ(
        library_rows_json({row}).find(R"("transcript_missing":"no-model")") != std::string::npos,
        expected);
  }
}

// An unfinished session whose finish failed, gave up or stopped for its
// new voices is listed with that state; one still running, not begun or
// finished is not.
TEST_F(LibraryIndexTest, AnUnfinishedSessionCarriesHowItsFinishStands) {
  using Finish = LibraryRow::Finish;
  struct Case {
    const char* id;
    bool finalized;
    const char* status;    // finalize.status.json, none when null
    const char* recovery;  // finalize.recovery.json, none when null
    Finish finish;
    std::optional<std::string> reason;
    const char* json;  // what the row's reply carries after `interrupted`
  } cases[] = {
      {"tamsu-41", false,
       R"({"stage":"error","progress":0.92,"message":"complete: the audio could not be read","updated_at_unix":5})",
       nullptr, Finish::Failed, "complete: the audio could not be read",
       R"("finish":"failed","finish_reason":"complete: the audio could not be read")"},
      {"tamsu-42", false,
       R"({"stage":"awaiting-labels","progress":0.75,"message":"[0,2]","updated_at_unix":5})",
       nullptr, Finish::NeedsLabels, std::nullopt, R"("finish":"needs_labels","recording_kind")"},
      {"tamsu-43", false, R"({"stage":"transcribing","progress":0.3,"updated_at_unix":5})",
       R"({"attempts":3,"failed":true,"reason":"We couldn't finish processing this recording.","updated_at_unix":5})",
       Finish::Failed, "We couldn't finish processing this recording.",
       R"("finish":"failed","finish_reason":"We couldn't finish processing this recording.")"},
      {"tamsu-44", false, R"({"stage":"transcribing","progress":0.3,"updated_at_unix":5})", nullptr,
       Finish::None, std::nullopt, R"("interrupted":false,"recording_kind")"},
      {"tamsu-45", false, nullptr, nullptr, Finish::None, std::nullopt,
       R"("interrupted":false,"recording_kind")"},
      {"tamsu-46", true,
       R"({"stage":"error","progress":0.15,"message":"late","updated_at_unix":5})", nullptr,
       Finish::None, std::nullopt, R"("interrupted":false,"recording_kind")"},
  };
  for (const Case& c : cases) {
    records::SessionManifest manifest;
    manifest.session_id = c.id;
    manifest.created_at_unix_seconds = 30;
    if (c.finalized) manifest.finalized_at_unix_seconds = 40;
    const fs::path folder = profile_.session(manifest);
    if (c.status != nullptr) std::ofstream(folder / "finalize.status.json") << c.status;
    if (c.recovery != nullptr) std::ofstream(folder / "finalize.recovery.json") << c.recovery;
  }
  invalidate_library_index();
  const std::vector<LibraryRow> rows = listed();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto row = std::ranges::find(rows, std::string(c.id), &LibraryRow::session_id);
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->finish, c.finish);
    EXPECT_EQ(row->finish_reason, c.reason);
    EXPECT_NE(library_rows_json({*row}).find(c.json), std::string::npos)
        << library_rows_json({*row});
  }
}

TEST_F(LibraryIndexTest, LockedRowsTakeTheirTimeFromTheNameOrKeyFile) {
  struct Case {
    const char* name;
    std::int64_t time;  // -1: key.json's time
  };
  const Case cases[] = {
      {"tamsu-1700000000", 1700000000},
      {"tamsu-note-1700000000-1000", 1700000000},
      {"tamsu-1700000000-1001", 1001},
      // A phone's session renumbered on import: a count, not a time (it
      // listed first, in the year 30489).
      {"tamsu-900000000003", -1},
      {"plain-+42", 42},
      {"odd-", -1},
      {"name-x7", -1},
  };
  for (const Case& c : cases) {
    const fs::path folder = profile_.sessions() / c.name;
    fs::create_directories(folder);
    const LibraryRow row = locked_library_row(folder, true);
    EXPECT_EQ(row.created_at_unix_seconds, c.time < 0 ? 0 : c.time) << c.name;
    EXPECT_TRUE(row.waiting_for_key);
    testing::write_plain(folder / "key.json", "{}");
    testing::set_mtime(folder / "key.json", 123456);
    EXPECT_EQ(locked_library_row(folder, false).created_at_unix_seconds,
              c.time < 0 ? 123456 : c.time)
        << c.name;
  }
}

TEST_F(LibraryIndexTest, TheVaultsAnswerMarksWaitingRows) {
  const fs::path folder = profile_.foreign_session("tamsu-9");
  std::optional<sealfile::ContentPublicKey> asked;
  ctx_.awaits_content_key = [&](const std::optional<sealfile::ContentPublicKey>& key) {
    asked = key;
    return true;
  };
  const std::vector<LibraryRow> rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].waiting_for_key);
  auto bytes = syncsafe::read_retrying(folder / "key.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(asked, sealfile::decode_key_file(*bytes).value());
}

TEST_F(LibraryIndexTest, FoldersThatAreNotSessionsAreLeftOut) {
  profile_.session("kept", 1);
  profile_.session(".hidden", 2);
  fs::create_symlink(profile_.sessions() / "kept", profile_.sessions() / "linked");
  write_file(profile_.session("no-id-folder", 3) / "manifest.json",
             R"({"created_at_unix_seconds":3})");
  write_file(profile_.session("trailing", 4) / "manifest.json",
             R"({"session_id":"trailing","created_at_unix_seconds":4} x)");
  write_file(profile_.session("twice", 5) / "manifest.json",
             R"({"session_id":"twice","session_id":"again","created_at_unix_seconds":5})");
  EXPECT_EQ(ids_of(listed()), std::vector<std::string>{"kept"});
}

TEST_F(LibraryIndexTest, EmptyAndLockedLibraries) {
  fs::remove_all(profile_.sessions());
  EXPECT_EQ(library_rows_json(listed()), "[]");
  profile_.session("s", 1);
  EXPECT_EQ(ids_of(listed()), std::vector<std::string>{"s"}) << "a new folder is seen at once";
  // An unchanged index answers with the reply it wrote; a rebuilt one anew.
  stand_sessions();
  auto first = load_library_index(ctx_);
  ASSERT_TRUE(first);
  const auto reply = library_listing_json(*first);
  EXPECT_EQ(library_listing_json(*load_library_index(ctx_)), reply);
  testing::write_file(profile_.sessions() / "s" / "manifest.json",
                      R"({"session_id":"s","created_at_unix_seconds":1,"title":"New"})");
  invalidate_library_index();
  const auto rebuilt = library_listing_json(*load_library_index(ctx_));
  EXPECT_NE(rebuilt->find("\"title\":\"New\""), std::string::npos) << *rebuilt;

  int builds = 0;
  library::testing::set_index_build_hook([&] { ++builds; });
  sealfile::sealing_state().clear_sealing_keys();
  auto locked = load_library_index(ctx_);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, LibraryError::Kind::VaultLocked);
  EXPECT_EQ(builds, 0);
}

// The vault locked while the rows are read: the titles read under the keys
// before it are not handed out after it, nor kept.
TEST_F(LibraryIndexTest, AVaultLockedDuringABuildGivesNoRows) {
  records::SessionManifest manifest;
  manifest.session_id = "s";
  manifest.title = "Sealed title";
  profile_.session(manifest);
  library::testing::set_index_build_hook([] { sealfile::sealing_state().clear_sealing_keys(); });
  auto during = load_library_index(ctx_);
  ASSERT_FALSE(during) << library_rows_json(**during);
  EXPECT_EQ(during.error().kind, LibraryError::Kind::VaultLocked);
  library::testing::set_index_build_hook({});
  std::vector<sealfile::ContentSecret> keys;
  keys.push_back(profile_.sealed().content_key().secret.clone());
  sealfile::sealing_state().set_held_content_keys(std::move(keys));
  EXPECT_EQ(listed().at(0).title, "Sealed title");
}

// A session that did not read when its tag was joined into another keeps
// the old id: its row names the survivor (once), also when the join comes
// after the rows were read; other ids stay as stored.
TEST_F(LibraryIndexTest, ARowNamesAJoinedTagsSurvivor) {
  profile_.session("s", 1, {"old", "ops", "unknown"});
  ASSERT_EQ(listed().at(0).tag_ids, (std::vector<std::string>{"old", "ops", "unknown"}));
  ASSERT_TRUE(edit_tags_file(profile_.root(), [](records::TagsFile& file) -> Result<void> {
    records::Tag ops;
    ops.id = "ops";
    ops.name = "Ops";
    ops.color_hex = "#fff";
    file.tags.push_back(ops);
    file.deleted.push_back(records::Tombstone{"old", 5, "ops", {}});
    return {};
  }));
  EXPECT_EQ(listed().at(0).tag_ids, (std::vector<std::string>{"ops", "unknown"}));
}

TEST_F(LibraryIndexTest, AnEditDuringAHeldBuildShowsNextTime) {
  const fs::path folder = profile_.session("s", 1);
  ASSERT_EQ(listed().at(0).title, std::nullopt);
  invalidate_library_index();
  std::mutex mutex;
  std::condition_variable changed;
  bool building = false;
  bool edited = false;
  library::testing::set_index_build_hook([&] {
    std::unique_lock lock(mutex);
    building = true;
    changed.notify_all();
    changed.wait(lock, [&] { return edited; });
  });
  std::thread held([&] { (void)load_library_index(ctx_); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return building; });
  }
  records::SessionMetaUpdate update;
  update.session_id = "s";
  update.title = "Renamed";
  ASSERT_TRUE(session_meta_update(ctx_, folder, update));
  invalidate_library_index();
  {
    std::lock_guard lock(mutex);
    edited = true;
  }
  changed.notify_all();
  held.join();
  library::testing::set_index_build_hook({});
  EXPECT_EQ(listed().at(0).title, "Renamed");
}

// A session folder copied whole (a file manager's "(1)", a sync tool's
// conflict copy) holds the same manifest: it is the session already listed
// under its own folder, not a second one; every command finds a session by
// its folder's name, so the copies' rows opened and deleted the original.
// A folder whose manifest names another id that no folder has is listed.
TEST_F(LibraryIndexTest, ACopiedSessionFolderIsListedOnce) {
  const fs::path original = profile_.session("tamsu-100", 100);
  for (const char* copy : {"tamsu-100 (1)", "tamsu-100.sync-conflict-20260101-120000-ABCDEFG"})
    fs::copy(original, profile_.sessions() / copy, fs::copy_options::recursive);
  profile_.session("tamsu-200", 200);
  fs::rename(profile_.sessions() / "tamsu-200", profile_.sessions() / "renamed");
  const std::vector<LibraryRow> rows = listed();
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"tamsu-200", "tamsu-100"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].folder, original);
}

// A sync tool makes a session's folder first and its files after, and may
// write a manifest in place: a listing between the two leaves the folder
// out, and the manifest's arrival does not change the sessions folder's
// time. The next listing sees it (each stayed out of the list until a
// folder was added or removed).
TEST_F(LibraryIndexTest, AFolderWhoseManifestCameLaterIsListed) {
  profile_.session("tamsu-100", 100);
  const fs::path empty = profile_.sessions() / "tamsu-300";
  fs::create_directories(empty);
  const fs::path torn = profile_.session("tamsu-400", 400);
  write_file(torn / "manifest.json", R"({"session_id":"tamsu-400","crea)");
  EXPECT_EQ(ids_of(listed()), std::vector<std::string>{"tamsu-100"});
  profile_.session("tamsu-300", 300);
  EXPECT_EQ(ids_of(listed()), (std::vector<std::string>{"tamsu-300", "tamsu-100"}));
  profile_.session("tamsu-400", 400);
  EXPECT_EQ(ids_of(listed()), (std::vector<std::string>{"tamsu-400", "tamsu-300", "tamsu-100"}));
  // A listing of an unchanged library is still served from the cache.
  stand_sessions();
  listed();
  int builds = 0;
  library::testing::set_index_build_hook([&] { ++builds; });
  listed();
  EXPECT_EQ(builds, 0);
}

// A session folder added beside another within one tick of the file
// system's clock (a sync tool's, here the second's time given back to the
// sessions folder) leaves that folder's device, inode, size and time as
// they were when the first was listed: rows listed that soon after the
// folder changed are not kept, so the second session is listed next time.
TEST_F(LibraryIndexTest, ASessionAddedWithinOneTickIsListed) {
  profile_.session("tamsu-100", 100);
  struct stat first {};
  ASSERT_EQ(::stat(profile_.sessions().c_str(), &first), 0);
  EXPECT_EQ(ids_of(listed()), std::vector<std::string>{"tamsu-100"});
  profile_.session("tamsu-200", 200);
  struct stat now {};
  ASSERT_EQ(::stat(profile_.sessions().c_str(), &now), 0);
  ASSERT_EQ(now.st_size, first.st_size);
  const struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, profile_.sessions().c_str(), times, 0), 0);
  EXPECT_EQ(ids_of(listed()), (std::vector<std::string>{"tamsu-200", "tamsu-100"}));
}

}  // namespace
}  // namespace tamsu::library
