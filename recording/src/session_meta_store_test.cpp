#include "tamsu/recording/session_meta_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

class SessionFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    records::SessionManifest m;
    m.session_id = "s1";
    m.created_at_unix_seconds = 100;
    m.sample_rate = 16000;
    m.channels = 1;
    m.meeting_id = "m";
    m.title = "Seeded";
    m.tag_ids = {"t1"};
    records::SpeakerLabel label;
    label.cluster_id = 3;
    label.display_name = "Old";
    label.email = "old@x";
    label.contact_id = "c-old";
    m.speaker_map = {label};
    ASSERT_TRUE(write_initial_manifest(dir(), m));
  }

  fs::path dir() const { return folder_.root() / "s1"; }
  void restart_stopped_at_each_write();
  records::SessionManifest manifest() const { return load_session_manifest(dir())->manifest; }
  std::string meta_text() const { return testing::read_file(dir() / "meta.json"); }

  testing::TestFolder folder_;
};

TEST_F(SessionFolder, SpeakerEditWritesCompactSortedMetaAndMirrors) {
  ASSERT_TRUE(store_session_run_id_locked(dir(), "run-1"));
  auto changed = set_speaker_map_entry(dir(), 3, "Ann", std::nullopt, 500);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(
      meta_text(),
      R"({"dismissed_suggested_tag_ids":{},"schema_version":1,"speaker_maps":{"run-1":{"3":{"display_name":"Ann","updated_at_unix_seconds":500}}},)"
      R"("tag_ids":{"t1":{"on":true,"updated_at_unix_seconds":100}},"title":{"updated_at_unix_seconds":100,"value":"Seeded"}})");
  auto m = manifest();
  ASSERT_EQ(m.speaker_map.size(), 1u);
  EXPECT_EQ(m.speaker_map[0].display_name, "Ann");
  // Unlinking the contact drops the e-mail that came with it.
  EXPECT_FALSE(m.speaker_map[0].contact_id);
  EXPECT_FALSE(m.speaker_map[0].email);

  // The same edit again writes nothing at all.
  const auto meta_time = tamsu::testing::mtime_ns(dir() / "meta.json");
  const auto manifest_time = tamsu::testing::mtime_ns(dir() / "manifest.json");
  auto again = set_speaker_map_entry(dir(), 3, "Ann", std::nullopt, 500);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(tamsu::testing::mtime_ns(dir() / "meta.json"), meta_time);
  EXPECT_EQ(tamsu::testing::mtime_ns(dir() / "manifest.json"), manifest_time);

  // A blank name removes the cluster's labels; clearing twice writes once.
  ASSERT_TRUE(*set_speaker_map_entry(dir(), 3, "  ", std::nullopt, 600));
  EXPECT_TRUE(manifest().speaker_map.empty());
  ASSERT_TRUE(*clear_speaker_map_entry(dir(), 3, 700));
  EXPECT_FALSE(*clear_speaker_map_entry(dir(), 3, 700));
}

TEST_F(SessionFolder, EditWithoutRunIdFails) {
  auto edit = set_speaker_map_entry(dir(), 3, "Ann", std::nullopt, 1);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().to_string(),
            "no diarization run numbers the speakers of " + dir().string());
  EXPECT_FALSE(fs::exists(dir() / "meta.json"));
}

TEST_F(SessionFolder, ConcurrentEditsLoseNothing) {
  ASSERT_TRUE(store_session_run_id_locked(dir(), "run-1"));
  constexpr std::uint32_t kEdits = 100;
  auto worker = [&](std::uint32_t first_cluster) {
    for (std::uint32_t i = 0; i < kEdits; ++i) {
      auto edit =
          set_speaker_map_entry(dir(), first_cluster + i, "n" + std::to_string(i), std::nullopt, 1);
      ASSERT_TRUE(edit) << edit.error().to_string();
    }
  };
  std::thread a(worker, 1000);
  std::thread b(worker, 2000);
  a.join();
  b.join();
  const auto meta = read_session_meta(dir());
  EXPECT_EQ(meta.speaker_maps.at("run-1").size(), 2 * kEdits + 1);
  EXPECT_EQ(manifest().speaker_map.size(), 2 * kEdits + 1);
}

TEST_F(SessionFolder, InvalidMetaIsKeptByteForByte) {
  ASSERT_TRUE(store_session_run_id_locked(dir(), "run-1"));
  const std::string broken =
      R"({"title":{"value":"Mine","updated_at_unix_seconds":5.0},"tag_ids":{"keep":)";
  testing::write_file(dir() / "meta.json", broken);
  // Reading still works from the manifest...
  EXPECT_EQ(read_session_meta(dir()).title->value, "Seeded");
  // ...but nothing replaces the file the user's edits are in.
  auto edit = set_speaker_map_entry(dir(), 3, "Ann", std::nullopt, 1);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().kind(), RecordingError::Kind::Io);
  EXPECT_NE(edit.error().to_string().find("kept as it is rather than replaced"), std::string::npos);
  EXPECT_EQ(meta_text(), broken);
  EXPECT_EQ(manifest().speaker_map[0].display_name, "Old");
}

TEST_F(SessionFolder, ReadingFallsBackToTheManifest) {
  auto meta = read_session_meta(dir());
  EXPECT_EQ(meta.title, (records::Cell{"Seeded", 100, {}}));
  EXPECT_TRUE(meta.speaker_maps.empty());
  testing::write_file(dir() / "meta.json", "{}");
  EXPECT_EQ(read_session_meta(dir()), records::SessionMeta{});
  testing::TestFolder empty;
  EXPECT_EQ(read_session_meta(empty.root()), records::SessionMeta{});
}

TEST_F(SessionFolder, MirrorOnlyWritesChangedManifests) {
  records::SessionMeta meta;
  meta.title = records::Cell{" \t ", 1, {}};
  meta.tag_ids["a"] = records::Membership{true, 1, {}};
  meta.tag_ids["b"] = records::Membership{false, 1, {}};
  {
    auto locks = lock_session_records_of(dir());
    ASSERT_TRUE(write_session_meta(dir(), meta));
  }
  auto m = manifest();
  EXPECT_FALSE(m.title);
  EXPECT_EQ(m.tag_ids, std::vector<std::string>{"a"});
  const auto before = tamsu::testing::mtime_ns(dir() / "manifest.json");
  {
    auto locks = lock_session_records_of(dir());
    ASSERT_TRUE(write_session_meta(dir(), meta));
  }
  EXPECT_EQ(tamsu::testing::mtime_ns(dir() / "manifest.json"), before);

  testing::TestFolder bare;
  auto locks = lock_session_records_of(bare.root());
  ASSERT_TRUE(write_session_meta(bare.root(), meta));
  EXPECT_TRUE(fs::exists(bare.root() / "meta.json"));
}

TEST_F(SessionFolder, ReloadAppliesAnExistingMetaOnly) {
  ASSERT_TRUE(reload_session_meta(dir()));
  EXPECT_EQ(manifest().title, "Seeded");
  testing::write_file(dir() / "meta.json",
                      R"({"title":{"value":"From phone","updated_at_unix_seconds":9}})");
  ASSERT_TRUE(reload_session_meta(dir()));
  EXPECT_EQ(manifest().title, "From phone");
  EXPECT_TRUE(manifest().tag_ids.empty());
}

TEST_F(SessionFolder, SpeakersFileAndRunIds) {
  EXPECT_EQ(read_session_run_id(dir()), std::nullopt);

  testing::write_file(dir() / "speakers.json", R"({"schema_version":1})");
  EXPECT_EQ(read_session_run_id(dir()), "legacy");
  {
    log::Capture capture;
    testing::write_file(dir() / "speakers.json", "not json");
    EXPECT_EQ(read_session_run_id(dir()), "legacy");
    EXPECT_EQ(capture.count_containing(
                  "unreadable, the run id it carried is lost until the phone resends it"),
              1);
    // Nothing can be stored in an unreadable file: the caller must not file
    // names under an id the session lacks.
    auto refused = store_session_run_id_locked(dir(), "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("the run id cannot be recorded"), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(testing::read_file(dir() / "speakers.json"), "not json");
  }

  testing::write_file(
      dir() / "speakers.json",
      R"({"schema_version":2,"diarization_id":"r0","speakers":[{"id":1,"x":1},{"id":2},{"id":3}]})");
  EXPECT_EQ(read_session_run_id(dir()), "r0");
  EXPECT_FALSE(*set_speakers_file_run_id(dir(), "r0"));
  EXPECT_TRUE(*set_speakers_file_run_id(dir(), "r1"));
  EXPECT_FALSE(*update_speakers_file(dir(), {1, 2, 3}));
  EXPECT_TRUE(*update_speakers_file(dir(), {1}));
  EXPECT_EQ(testing::read_file(dir() / "speakers.json"),
            "{\n  \"schema_version\": 2,\n  \"diarization_id\": \"r1\",\n  \"speakers\": [\n    "
            "{\n      \"id\": 1,\n"
            "      \"x\": 1\n    }\n  ]\n}");
  EXPECT_TRUE(*update_speakers_file(dir(), {}));
  EXPECT_NE(testing::read_file(dir() / "speakers.json").find("\"speakers\": []"),
            std::string::npos);
}

TEST_F(SessionFolder, EnsureMintsOnceAndSeedsMeta) {
  testing::write_file(dir() / "meta.json", "{}");
  auto minted = ensure_session_speakers(dir());
  ASSERT_TRUE(minted) << minted.error().to_string();
  ASSERT_TRUE(*minted);
  EXPECT_EQ((*minted)->size(), 36u);
  EXPECT_EQ(manifest().diarization_id, **minted);
  EXPECT_EQ(read_session_meta(dir()).speaker_maps.at(**minted).at("3").display_name, "Old");
  auto second = ensure_session_speakers(dir());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  testing::TestFolder bare;
  auto none = ensure_session_speakers(bare.root());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_empty(bare.root()));
}

TEST_F(SessionFolder, RestartCarriesTheKeptClusters) {
  ASSERT_TRUE(store_session_run_id_locked(dir(), "old-run"));
  ASSERT_TRUE(edit_session_meta(dir(), [](records::SessionMeta& meta) {
    auto& edits = meta.speaker_maps["old-run"];
    for (const char* key : {"0", "2", "+3", "x"})
      edits[key] = records::SpeakerEdit{key, std::nullopt, 1, {}};
  }));
  auto run = restart_session_speakers(dir(), {2, 3});
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_NE(*run, "old-run");
  EXPECT_EQ(read_session_run_id(dir()), *run);
  const auto meta = read_session_meta(dir());
  std::vector<std::string> keys;
  for (const auto& [key, edit] : meta.speaker_maps.at(*run)) keys.push_back(key);
  // "3" is the manifest's label, seeded under the old run when it was read.
  EXPECT_EQ(keys, (std::vector<std::string>{"+3", "2", "3"}));
  EXPECT_EQ(meta.speaker_maps.at("old-run").size(), 5u);

  // With an unreadable speakers file the fresh id is not stored anywhere.
  testing::write_file(dir() / "speakers.json", "{");
  auto unstored = restart_session_speakers(dir(), {2});
  ASSERT_TRUE(unstored);
  EXPECT_EQ(read_session_run_id(dir()), "legacy");
}

// A restart stopped at any of its writes (a full disk, a crash) leaves the
// kept speaker named under whichever run the session then has, so the next
// diarization carries the name on rather than finding a run without it.
TEST_F(SessionFolder, ARestartStoppedAtAnyWriteKeepsTheKeptNames) {
  // The run id in the manifest, then in a speakers file.
  for (const bool speakers_file : {false, true}) {
    SCOPED_TRACE(speakers_file ? "speakers.json" : "manifest");
    if (speakers_file) {
      testing::write_file(dir() / "speakers.json",
                          R"({"schema_version":2,"diarization_id":"old-run","speakers":[]})");
    }
    restart_stopped_at_each_write();
  }
}

void SessionFolder::restart_stopped_at_each_write() {
  ASSERT_TRUE(store_session_run_id_locked(dir(), "old-run"));
  ASSERT_TRUE(edit_session_meta(dir(), [](records::SessionMeta& meta) {
    meta.speaker_maps["old-run"]["2"] = records::SpeakerEdit{"Ann", std::nullopt, 1, {}};
  }));
  const auto named_under_current_run = [&](std::size_t step) {
    const auto run_id = read_session_run_id(dir());
    ASSERT_TRUE(run_id) << "stopped at step " << step;
    const auto meta = read_session_meta(dir());
    const auto edits = meta.speaker_maps.find(*run_id);
    ASSERT_NE(edits, meta.speaker_maps.end()) << "stopped at step " << step;
    const auto ann = edits->second.find("2");
    ASSERT_NE(ann, edits->second.end()) << "stopped at step " << step;
    EXPECT_EQ(ann->second.display_name, "Ann");
  };
  for (std::size_t n = 1;; ++n) {
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(dir(), n);
      auto run = restart_session_speakers(dir(), {2});
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(run) << run.error().to_string();
      }
    }
    named_under_current_run(n);
    if (!fired) break;
  }
}

TEST_F(SessionFolder, NotesAreReadWhenPresent) {
  EXPECT_FALSE(read_session_notes(dir()));
  testing::write_file(dir() / "notes.json", R"({"runs":[{"text":"hi","stamp_ms":1000}]})");
  auto notes = read_session_notes(dir());
  ASSERT_TRUE(notes);
  EXPECT_EQ(records::render_notes_text(*notes)[0].text, "[0:01] Note: hi");
  testing::write_file(dir() / "notes.json", R"({"annotations":[{}]})");
  EXPECT_FALSE(read_session_notes(dir()));
}

// Session folders with manifests, every `every`th tagged "t1" (the rest
// "t0"), none with a meta.json yet.
std::vector<fs::path> tagged_folders(const fs::path& root, std::size_t count, std::size_t every) {
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < count; ++i) {
    records::SessionManifest m;
    m.session_id = "s" + std::to_string(i);
    m.created_at_unix_seconds = 100;
    m.tag_ids = {i % every == 0 ? "t1" : "t0"};
    folders.push_back(root / m.session_id);
    EXPECT_TRUE(write_initial_manifest(folders.back(), m));
  }
  return folders;
}

// What following a merge of t1 into t2 does to a record.
void t1_into_t2(records::SessionMeta& meta) {
  auto found = meta.tag_ids.find("t1");
  if (found == meta.tag_ids.end()) return;
  meta.tag_ids["t2"] = found->second;
  meta.tag_ids.erase(found);
}

bool names_t2(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), "t2") != tags.end();
}

// Spreads the work over four threads of its own.
void on_four_threads(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  for (std::thread& thread : threads) thread.join();
}

// More folders than one batch takes, in order here or spread over
// threads: only those the change touches are written, each mirrored; a
// meta.json that does not read is kept and answered with its error, and
// the others go on.
class SessionMetaBatch : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Spread, SessionMetaBatch, ::testing::Bool());

TEST_P(SessionMetaBatch, WritesOnlyTheFoldersItChangesAndMirrorsEach) {
  testing::TestFolder root;
  std::vector<fs::path> folders = tagged_folders(root.root(), 200, 3);
  const std::string broken = R"({"tag_ids":{"t1":)";
  testing::write_file(folders[3] / "meta.json", broken);
  folders.push_back(root.root() / "gone");
  auto results = edit_session_metas(
      folders, t1_into_t2,
      GetParam() ? syncsafe::ForEachIndex(on_four_threads) : syncsafe::ForEachIndex());
  ASSERT_EQ(results.size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i == 3) {
      ASSERT_FALSE(results[i]);
      EXPECT_NE(results[i].error().to_string().find("kept as it is rather than replaced"),
                std::string::npos);
      EXPECT_EQ(testing::read_file(folders[i] / "meta.json"), broken);
      EXPECT_EQ(load_session_manifest(folders[i])->manifest.tag_ids,
                std::vector<std::string>{"t1"});
      continue;
    }
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
    const bool carrier = i % 3 == 0 && i < 200;
    EXPECT_EQ(*results[i], carrier) << i;
    EXPECT_EQ(fs::exists(folders[i] / "meta.json"), carrier) << i;
    if (!carrier) continue;
    EXPECT_EQ(read_session_meta(folders[i]).tag_ids.at("t2"), (records::Membership{true, 100, {}}));
    EXPECT_EQ(load_session_manifest(folders[i])->manifest.tag_ids, std::vector<std::string>{"t2"});
  }
  EXPECT_FALSE(fs::exists(root.root() / "gone"));
}

// Stopped at every write and rename of a batch, as a crash would stop it:
// each meta.json and manifest is whole, a manifest never names t2 before
// its meta.json does (every meta.json of the batch is on the disk before
// any mirror is written), a folder answered as written is on the disk,
// and the edit run again afterwards finishes every record. (A mirror whose
// write failed after its record's stays behind until the record changes
// again, as after a single edit; the library's readers follow the ids.)
TEST(SessionMetaBatchSteps, ACrashAtAnyStepLeavesNoMirrorAheadOfItsRecord) {
  for (std::size_t n = 1;; ++n) {
    testing::TestFolder root;
    const std::vector<fs::path> folders = tagged_folders(root.root(), 3, 1);
    std::vector<Result<bool>> results;
    std::vector<bool> moved;
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(root.root(), n);
      results = edit_session_metas(folders, t1_into_t2);
      fired = faults.fired();
      EXPECT_TRUE(faults.unsynced_writes().empty()) << n;
      const auto unflushed = faults.unflushed_renames();
      for (std::size_t i = 0; i < folders.size(); ++i) {
        const bool record_moved = read_session_meta(folders[i]).tag_ids.contains("t2");
        moved.push_back(record_moved);
        auto manifest = load_session_manifest(folders[i]);
        ASSERT_TRUE(manifest) << n << " " << i;
        const bool mirror_moved = names_t2(manifest->manifest.tag_ids);
        EXPECT_TRUE(record_moved || !mirror_moved) << n << " " << i;
        // Three meta.json written, then renamed; then the three mirrors.
        EXPECT_EQ(record_moved, n > 3 + i + 1 || !fired) << n << " " << i;
        EXPECT_EQ(mirror_moved, n > 9 + i + 1 || !fired) << n << " " << i;
        EXPECT_EQ(results[i].has_value(), mirror_moved) << n << " " << i;
        if (results[i]) {
          for (const char* name : {"meta.json", "manifest.json"})
            EXPECT_EQ(std::count(unflushed.begin(), unflushed.end(), folders[i] / name), 0);
        }
      }
    }
    auto again = edit_session_metas(folders, t1_into_t2);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      ASSERT_TRUE(again[i]) << n << " " << i;
      EXPECT_EQ(*again[i], !moved[i]) << n << " " << i;
      EXPECT_TRUE(read_session_meta(folders[i]).tag_ids.contains("t2")) << n << " " << i;
    }
    if (!fired) {
      EXPECT_EQ(n, 13u);
      break;
    }
  }
}

}  // namespace
}  // namespace tamsu::recording
