/*
 * Runs the session passes over real folders in a sealed profile and checks what they leave on
 * disk: the run id a session reports, the names in meta.json under that run, and the failure text.
 * Sessions start from a manifest written by the fixture; the tests then add meta.json,
 * speakers.json or a transcript in the older or damaged form they need. Where a test uses both,
 * the pass that gives runs goes before the one that moves speaker maps, since names without a
 * legacy run id can only be filed under a run the session already has. Passes are repeated to show
 * that finished sessions stay as they are and that refused ones are taken later.
 */
#include "tamsu/migrations/session_records.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "session_walk.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// What a test varies in a session's manifest. Left at its defaults it describes a session with no
// run, no end time and no labelled speakers.
struct SessionShape {
  std::optional<std::string> manifest_run;
  // Becomes the time of names taken from the speaker table; when empty, the manifest's creation
  // time is used in its place.
  std::optional<std::int64_t> finalized_at;
  std::vector<records::SpeakerLabel> labels;
};

// gtest builds a new fixture object for each test, so no session carries over between tests.
// Within a test the sessions pile up under one root and a pass walks them all, so the counts in a
// failure text cover every folder made so far.
class SessionRecordsTest : public ::testing::Test {
 protected:
  // Writes the manifest and nothing else. With the default shape the session has neither names nor
  // a transcript, so the pass that gives runs leaves it alone. The creation time is fixed at 100,
  // which a test can expect as the stamp of an unfinalized session.
  fs::path session(const std::string& id, SessionShape shape = {}) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.meeting_id = id;
    manifest.created_at_unix_seconds = 100;
    manifest.finalized_at_unix_seconds = shape.finalized_at;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    manifest.diarization_id = shape.manifest_run;
    manifest.speaker_map = shape.labels;
    const fs::path folder = dir() / "sessions" / id;
    auto written = recording::write_initial_manifest(folder, manifest);
    // An ASSERT macro needs a function returning void, so a failed write is reported here and the
    // test carries on with the folder.
    EXPECT_TRUE(written) << written.error().to_string();
    return folder;
  }
  // The transcript holds only its session id: the pass asks whether a session has a transcript,
  // not what is in it.
  static void add_transcript(const fs::path& folder) {
    records::SessionTranscript transcript;
    transcript.session_id = folder.filename().string();
    write_text(folder / "transcript.json", *records::serialize_session_transcript(transcript));
  }
  // Keyed by folder name, so the order of the directory listing does not matter when two snapshots
  // are compared. A folder without meta.json has no entry, which makes a file that appears or
  // vanishes show up as a difference, just like changed text.
  std::map<std::string, std::string> meta_files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir() / "sessions")) {
      if (fs::exists(entry.path() / "meta.json"))
        out[entry.path().filename().string()] = read_text(entry.path() / "meta.json");
    }
    return out;
  }
  const fs::path& dir() const { return sealed.root(); }

  // Sessions are sealed, as a profile with a content key keeps them.
  sealfile::testing::SealedProfile sealed;
};

// One entry that the meta.json reader accepts. It is pasted in as a format argument, so its braces
// stay single, while those in the format strings around it are doubled.
constexpr std::string_view kAnn = R"({"display_name":"Ann","updated_at_unix_seconds":10})";

TEST_F(SessionRecordsTest, SessionsWithNamesOrATranscriptGetARun) {
  EXPECT_TRUE(migrate_diarized_sessions_get_a_run(dir())) << "no sessions folder";

  const fs::path damaged = session("damaged-speakers");
  // Cut-off JSON: the checked read of the run id counts this session as unread and the loop moves
  // on before it looks at the transcript.
  write_text(damaged / "speakers.json", "{");
  add_transcript(damaged);
  const fs::path manifest_run =
      session("manifest-run", {.manifest_run = "d", .finalized_at = {}, .labels = {}});
  add_transcript(manifest_run);
  // A map without entries holds no names, so it earns no run by itself. The next session has the
  // same map and a transcript, and gets one.
  const fs::path empty_map = session("empty-map");
  write_text(empty_map / "meta.json", R"({"schema_version":1,"speaker_map":{}})");
  const fs::path empty_map_transcript = session("empty-map-transcript");
  write_text(empty_map_transcript / "meta.json", R"({"schema_version":1,"speaker_map":{}})");
  add_transcript(empty_map_transcript);
  const fs::path names = session("names");
  write_text(names / "meta.json",
             fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}}}})", kAnn));
  const fs::path legacy_run = session("legacy-run");
  write_text(legacy_run / "meta.json",
             fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}},"diarization_id":"r1"}})",
                         kAnn));
  const fs::path bare = session("bare");
  std::vector<fs::path> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(session(fmt::format("stuck-{}", i)));
    add_transcript(stuck.back());
  }

  log::Capture capture;
  Outcome failed;
  {
    // Every write into the three folders fails (the paths share the prefix).
    syncsafe::testing::WriteFaults faults(dir() / "sessions" / "stuck", 1);
    failed = migrate_diarized_sessions_get_a_run(dir());
  }
  ASSERT_FALSE(failed);
  // The three are the stuck folders, whose ids could not be stored. The damaged session appears in
  // the second count alone, because it was skipped before any run was chosen for it.
  EXPECT_EQ(failed.error().text, "3 session(s) got no run; 1 session(s) could not be read");
  EXPECT_EQ(capture.count_containing("got no run: "), 3);
  // The unchecked reader answers "legacy" for a table that does not parse, so this id does not
  // mean the pass gave the session a run.
  EXPECT_EQ(recording::read_session_run_id(damaged), "legacy");
  EXPECT_EQ(read_text(damaged / "speakers.json"), "{");
  EXPECT_EQ(recording::read_session_run_id(manifest_run), "d");
  EXPECT_FALSE(recording::read_session_run_id(empty_map));
  EXPECT_FALSE(recording::read_session_run_id(bare));
  for (const fs::path& folder : stuck) EXPECT_FALSE(recording::read_session_run_id(folder));
  EXPECT_EQ(recording::read_session_run_id(legacy_run), "r1") << "the run its names are under";
  for (const fs::path& folder : {empty_map_transcript, names}) {
    const auto run = recording::read_session_run_id(folder);
    ASSERT_TRUE(run) << folder.filename();
    // A new id cannot be known beforehand, so its length is checked; that is enough to tell it
    // from short ids such as "r1" or "d".
    EXPECT_EQ(run->size(), 36u);
  }

  // Repaired, the rest get their runs and those given keep theirs.
  const auto given = recording::read_session_run_id(names);
  // Without the broken table this is an ordinary session with a transcript and no run, so the
  // second pass gives it a new one.
  fs::remove(damaged / "speakers.json");
  ASSERT_TRUE(migrate_diarized_sessions_get_a_run(dir()));
  EXPECT_EQ(recording::read_session_run_id(names), given);
  EXPECT_TRUE(recording::read_session_run_id(damaged));
  for (const fs::path& folder : stuck) EXPECT_TRUE(recording::read_session_run_id(folder));
}

TEST_F(SessionRecordsTest, LegacySpeakerMapsMoveUnderTheirRun) {
  // Takes the inside of the map, without its braces, so that a test can list several entries or
  // none.
  auto legacy = [](std::string_view map, std::string_view run = "r1") {
    return fmt::format(R"({{"schema_version":1,"speaker_map":{{{}}},"diarization_id":"{}"}})", map,
                       run);
  };
  const fs::path plain = session("plain");
  write_text(plain / "meta.json", legacy(fmt::format(R"("0":{})", kAnn)));
  // Speaker 0 is already filed as "Other" under r1. The move uses emplace, which keeps an existing
  // entry, so the legacy "Ann" is dropped along with the old members.
  const fs::path taken = session("taken");
  write_text(taken / "meta.json",
             fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}},"diarization_id":"r1",)"
                         R"("speaker_maps":{{"r1":{{"0":{{"display_name":"Other",)"
                         R"("updated_at_unix_seconds":20}}}}}}}})",
                         kAnn));
  // The session already carries r2, so r1 is not recorded over it. The names still go under r1,
  // the run they belong to.
  const fs::path other_run = session("other-run");
  write_text(other_run / "speakers.json",
             R"({"schema_version":2,"diarization_id":"r2","speakers":[]})");
  write_text(other_run / "meta.json", legacy(fmt::format(R"("0":{})", kAnn)));
  // A table without an id reads as the run "legacy", which counts as not recorded: r1 is stored
  // first and the names follow.
  const fs::path no_id = session("no-id");
  write_text(no_id / "speakers.json", R"({"schema_version":2,"speakers":[]})");
  write_text(no_id / "meta.json", legacy(fmt::format(R"("0":{})", kAnn)));
  // A run id with no map still has something to move: both old members go, and r1 is left with an
  // empty map.
  const fs::path only_run = session("only-run");
  write_text(only_run / "meta.json", R"({"schema_version":1,"diarization_id":"r1"})");
  // Entry 1 has no updated_at_unix_seconds and does not read. It stays in speaker_map, and
  // diarization_id stays with it, since that id says which run the leftover belongs to.
  const fs::path mixed = session("mixed");
  write_text(mixed / "meta.json",
             legacy(fmt::format(R"("0":{},"1":{{"display_name":"Bo"}})", kAnn)));
  // Names with neither a legacy run id nor a run of the session's own have nowhere to go, so the
  // file is counted and left as it is.
  const fs::path no_run = session("no-run");
  const std::string no_run_meta =
      fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}}}})", kAnn);
  write_text(no_run / "meta.json", no_run_meta);
  const fs::path current = session("current");
  ASSERT_TRUE(recording::edit_session_meta(current, [](records::SessionMeta& meta) {
    meta.title = records::Cell{"Kept", 5, {}};
  }));
  const fs::path corrupt = session("corrupt");
  write_text(corrupt / "meta.json", R"({"schema_version":1,"speaker_map":)");
  // Equal text would not reveal a rewrite with the same content; the modification time does. A
  // record without the old members must not be written at all.
  const auto untouched = tamsu::testing::mtime_ns(current / "meta.json");

  log::Capture capture;
  auto failed = migrate_meta_speaker_maps(dir());
  ASSERT_FALSE(failed);
  // Failures of the pass come first and the unread count is appended last. The first number is the
  // no-run session, the second the corrupt one.
  EXPECT_EQ(failed.error().text,
            "1 file(s) with names have no run; 1 session(s) could not be read");

  auto meta = [](const fs::path& folder) { return recording::read_session_meta(folder); };
  auto ann = [&](const fs::path& folder, const std::string& run) {
    return meta(folder).speaker_maps.at(run).at("0").display_name;
  };
  EXPECT_EQ(recording::load_session_manifest(plain)->manifest.diarization_id, "r1");
  EXPECT_EQ(ann(plain, "r1"), "Ann");
  EXPECT_EQ(meta(plain).speaker_maps.at("r1").at("0").updated_at_unix_seconds, 10);
  EXPECT_TRUE(meta(plain).other_members.empty());
  EXPECT_EQ(ann(taken, "r1"), "Other");
  EXPECT_TRUE(meta(taken).other_members.empty());
  EXPECT_EQ(ann(other_run, "r1"), "Ann");
  EXPECT_EQ(recording::read_session_run_id(other_run), "r2");
  EXPECT_EQ(recording::read_session_run_id(no_id), "r1");
  EXPECT_EQ(ann(no_id, "r1"), "Ann");
  EXPECT_TRUE(meta(only_run).other_members.empty());
  EXPECT_TRUE(meta(only_run).speaker_maps.at("r1").empty());
  // The entry that does not read stays where it was, beside its run.
  EXPECT_EQ(ann(mixed, "r1"), "Ann");
  EXPECT_EQ(json::write_json_compact(meta(mixed).other_members.at("speaker_map")),
            R"({"1":{"display_name":"Bo"}})");
  EXPECT_TRUE(meta(mixed).other_members.contains("diarization_id"));
  EXPECT_EQ(capture.count_containing("keeps 1 speaker name(s) that do not read"), 1);
  EXPECT_EQ(read_text(no_run / "meta.json"), no_run_meta);
  EXPECT_EQ(tamsu::testing::mtime_ns(current / "meta.json"), untouched);
  EXPECT_EQ(read_text(corrupt / "meta.json"), R"({"schema_version":1,"speaker_map":)");

  const auto after = meta_files();
  // Still a failure, because the no-run and corrupt sessions are as they were. What matters is
  // that repeating the pass changes no text, also for the session that keeps an unread entry.
  EXPECT_FALSE(migrate_meta_speaker_maps(dir()));
  EXPECT_EQ(meta_files(), after) << "a second run leaves every meta.json as it was";
}

TEST_F(SessionRecordsTest, ARunWhoseNamesCouldNotBeSeededIsSeededAtTheNextRun) {
  records::SpeakerLabel ann;
  ann.cluster_id = 0;
  ann.display_name = "Ann";
  const fs::path folder =
      session("seeded", {.manifest_run = {}, .finalized_at = 50, .labels = {ann}});
  add_transcript(folder);
  // Puts a meta.json on disk before the pass, so the label's name has to be added to an existing
  // record, whose title must survive.
  ASSERT_TRUE(recording::edit_session_meta(folder, [](records::SessionMeta& meta) {
    meta.title = records::Cell{"Kept", 5, {}};
  }));
  {
    // The disk refuses meta.json, as a kill between the two writes would
    // leave it.
    syncsafe::testing::WriteFaults faults(folder / "meta.json", 1);
    EXPECT_FALSE(migrate_diarized_sessions_get_a_run(dir()));
  }
  // The pass skips a session whose run id reads, so this second call can only seed the names if
  // the failed one did not leave the session looking finished.
  ASSERT_TRUE(migrate_diarized_sessions_get_a_run(dir()));
  const auto run = recording::read_session_run_id(folder);
  ASSERT_TRUE(run);
  const records::SessionMeta meta = recording::read_session_meta(folder);
  ASSERT_TRUE(meta.speaker_maps.contains(*run)) << "the manifest's names under the session's run";
  EXPECT_EQ(meta.speaker_maps.at(*run).at("0").display_name, "Ann");
  EXPECT_EQ(meta.title->value, "Kept");
}

TEST_F(SessionRecordsTest, AnEmptyLegacyRunIdFilesTheNamesUnderTheRunTheSessionGets) {
  const fs::path folder = session("empty-run");
  write_text(
      folder / "meta.json",
      fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}},"diarization_id":""}})", kAnn));
  // An empty id counts as none here, so the session gets a new run. Without this call the next
  // pass would find names and no run, and would fail.
  ASSERT_TRUE(migrate_diarized_sessions_get_a_run(dir()));
  ASSERT_TRUE(migrate_meta_speaker_maps(dir()));
  const auto run = recording::read_session_run_id(folder);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->size(), 36u);
  const records::SessionMeta meta = recording::read_session_meta(folder);
  EXPECT_FALSE(meta.speaker_maps.contains(""));
  ASSERT_TRUE(meta.speaker_maps.contains(*run));
  EXPECT_EQ(meta.speaker_maps.at(*run).at("0").display_name, "Ann");
  EXPECT_TRUE(meta.other_members.empty());
}

TEST_F(SessionRecordsTest, ARunIdThatCannotBeRecordedStopsThePassBeforeMetaJson) {
  const fs::path stopped = session("s");
  // The table cannot take a run id, so storing r1 fails and the session is held back before
  // meta.json is edited. Names filed under a run the session does not carry would be lost.
  write_text(stopped / "speakers.json", "not json");
  const std::string legacy_meta =
      fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}},"diarization_id":"r1"}})", kAnn);
  write_text(stopped / "meta.json", legacy_meta);
  auto refused = migrate_meta_speaker_maps(dir());
  ASSERT_FALSE(refused);
  // The text wraps the first error in a count, so the reason is searched for inside it.
  EXPECT_NE(refused.error().text.find("the run id cannot be recorded"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(read_text(stopped / "meta.json"), legacy_meta);
  EXPECT_EQ(read_text(stopped / "speakers.json"), "not json");
}

TEST_F(SessionRecordsTest, TableNamesAreFiledUnderTheRun) {
  auto speakers = [](std::string_view run, std::string_view list) {
    return fmt::format(R"({{"schema_version":2,{}"speakers":[{}]}})", run, list);
  };
  // Covers three table names: a blank one is ignored, speaker 2 keeps the entry already in
  // meta.json, and " Cy " is trimmed and stamped with the end time, 500.
  const fs::path kept = session("kept", {.manifest_run = {}, .finalized_at = 500, .labels = {}});
  write_text(kept / "speakers.json",
             speakers(R"("diarization_id":"r",)",
                      R"({"id":1,"name":"   "},{"id":2,"name":"Robert"},{"id":3,"name":" Cy "})"));
  ASSERT_TRUE(recording::edit_session_meta(kept, [](records::SessionMeta& meta) {
    meta.speaker_maps["r"]["2"] = records::SpeakerEdit{"Bob", std::nullopt, 7, {}};
  }));
  records::SpeakerLabel bob;
  bob.cluster_id = 2;
  bob.display_name = "Bob";
  bob.contact_id = "c1";
  // There is no meta.json, so the record is seeded from the label: "Bob", linked to c1. The
  // table's "Robert" replaces that name and drops the link, which belonged to the other name.
  const fs::path seeded =
      session("seeded", {.manifest_run = {}, .finalized_at = 400, .labels = {bob}});
  write_text(seeded / "speakers.json",
             speakers(R"("diarization_id":"r",)", R"({"id":2,"name":"Robert"})"));
  const fs::path legacy = session("legacy");
  write_text(legacy / "speakers.json", speakers("", R"({"id":0,"name":"Dee"})"));
  const fs::path broken = session("broken");
  write_text(broken / "speakers.json",
             speakers(R"("diarization_id":"r",)", R"({"id":4,"name":"Ed"})"));
  // The manifest supplies the names' time, so the pass skips this session before it creates a
  // meta.json.
  write_text(broken / "manifest.json", "{");

  auto failed = migrate_table_names_to_meta(dir());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "1 session(s) could not be read");
  auto edits = [](const fs::path& folder, const std::string& run) {
    return recording::read_session_meta(folder).speaker_maps.at(run);
  };
  const auto at_kept = edits(kept, "r");
  EXPECT_FALSE(at_kept.contains("1")) << "a blank name is none";
  EXPECT_EQ(at_kept.at("2").display_name, "Bob") << "an entry there stays";
  EXPECT_EQ(at_kept.at("3").display_name, "Cy");
  EXPECT_EQ(at_kept.at("3").updated_at_unix_seconds, 500);
  const auto at_seeded = edits(seeded, "r").at("2");
  EXPECT_EQ(at_seeded.display_name, "Robert");
  EXPECT_FALSE(at_seeded.contact_id);
  EXPECT_EQ(at_seeded.updated_at_unix_seconds, 400);
  EXPECT_EQ(edits(legacy, "legacy").at("0").updated_at_unix_seconds, 100)
      << "unfinalized: the creation time";
  EXPECT_FALSE(fs::exists(broken / "meta.json")) << "it waits for its manifest";

  const auto after = meta_files();
  // Fails again because of the broken manifest alone; the names already filed are left as they
  // are.
  EXPECT_FALSE(migrate_table_names_to_meta(dir()));
  EXPECT_EQ(meta_files(), after);
}

// A session the disk refuses (every write into its folder fails) waits for
// the next run, which then takes it; it holds up none of the sessions
// listed after it, whatever the listing order.
TEST_F(SessionRecordsTest, ASessionThatCannotBeWrittenHoldsUpNoOther) {
  // One pass, the file that feeds it, and the run, cluster and name under which the result must be
  // found afterwards.
  struct Case {
    std::string_view pass;
    Outcome (*run)(const fs::path&);
    std::string_view file;
    std::string content;
    std::string run_id;
    std::string cluster;
    std::string name;
  };
  const Case cases[] = {
      {"meta speaker maps", migrate_meta_speaker_maps, "meta.json",
       fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}},"diarization_id":"r1"}})",
                   kAnn),
       "r1", "0", "Ann"},
      {"table names", migrate_table_names_to_meta, "speakers.json",
       R"({"schema_version":2,"diarization_id":"r","speakers":[{"id":2,"name":"Robert"}]})", "r",
       "2", "Robert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    // Both cases use the same folder names, so the sessions of the first must be gone before the
    // second writes its own.
    fs::remove_all(dir() / "sessions");
    std::vector<fs::path> folders;
    for (const char* id : {"stuck-0", "stuck-1", "well-0", "well-1", "well-2", "well-3"}) {
      folders.push_back(session(id));
      write_text(folders.back() / c.file, c.content);
    }
    // Looks each level up before reading it, because a refused session may have no map for the
    // run, and at() would throw.
    auto named = [&](const fs::path& folder) {
      const auto maps = recording::read_session_meta(folder).speaker_maps;
      const auto run = maps.find(c.run_id);
      return run != maps.end() && run->second.contains(c.cluster) &&
             run->second.at(c.cluster).display_name == c.name;
    };
    Outcome failed;
    {
      // The prefix matches stuck-0 and stuck-1 and none of the well folders. The faults end with
      // this block, so the later call meets a working disk.
      syncsafe::testing::WriteFaults faults(dir() / "sessions" / "stuck", 1);
      failed = c.run(dir());
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("2 session(s) could not be written ("))
        << failed.error().text;
    for (const fs::path& folder : folders)
      EXPECT_EQ(named(folder), folder.filename().string().starts_with("well")) << folder;
    EXPECT_TRUE(c.run(dir()));
    for (const fs::path& folder : folders) EXPECT_TRUE(named(folder)) << folder;
  }
}

// A first unlock killed part-way through the rows that give sessions a run
// and move their legacy names (their writes batched) leaves every record
// whole, and the next run finishes: each legacy name lands under the run
// the session keeps, beside the names seeded from its manifest.
TEST_F(SessionRecordsTest, ARunKilledPartWayLeavesEveryRecordWholeAndTheNextFinishes) {
  constexpr int kSessions = 150;
  records::SpeakerLabel bob;
  bob.cluster_id = 1;
  bob.display_name = "Bob";
  std::vector<fs::path> folders;
  for (int i = 0; i < kSessions; ++i) {
    // The label gives speaker 1 the name Bob and the legacy map gives speaker 0 the name Ann, so
    // the end state shows whether both sources reached the same run.
    const fs::path folder = session(fmt::format("s{:03}", i), {std::nullopt, std::nullopt, {bob}});
    add_transcript(folder);
    write_text(folder / "meta.json",
               fmt::format(R"({{"schema_version":1,"speaker_map":{{"0":{}}}}})", kAnn));
    folders.push_back(folder);
  }
  // Reads through the checked readers, which tell a damaged record from an absent one; a kill may
  // leave work undone but no half-written file.
  auto every_record_reads = [&] {
    UnreadSessions unread;
    for (const fs::path& folder : folders) {
      EXPECT_TRUE(read_meta_checked(folder, unread)) << folder;
      EXPECT_TRUE(load_manifest_checked(folder, unread)) << folder;
    }
    return unread.count() == 0;
  };
  // The fixed seed repeats the same delays, but how far the child gets in that time still depends
  // on the machine.
  std::mt19937 random(2027);
  std::uniform_int_distribution<int> delay_ms(5, 120);
  int killed = 0;
  // The folders are not reset between rounds, so each child continues from whatever the kill
  // before it left.
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)migrate_diarized_sessions_get_a_run(dir());
      (void)migrate_meta_speaker_maps(dir());
      // Ends the child at once, without unwinding into gtest or running the fixture's destructor
      // on the profile the parent still uses.
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished before the signal stays a zombie until waitpid, so the kill does no
    // harm and the status shows a normal exit. Only real kills are counted, and at least one is
    // required below.
    if (WIFSIGNALED(status)) ++killed;
    ASSERT_TRUE(every_record_reads()) << "after the kill of round " << round;
  }
  EXPECT_GT(killed, 0) << "every run ended before its kill";

  ASSERT_TRUE(migrate_diarized_sessions_get_a_run(dir()));
  ASSERT_TRUE(migrate_meta_speaker_maps(dir()));
  for (const fs::path& folder : folders) {
    const auto run = recording::read_session_run_id(folder);
    ASSERT_TRUE(run) << folder;
    const records::SessionMeta meta = recording::read_session_meta(folder);
    EXPECT_TRUE(meta.other_members.empty()) << folder;
    ASSERT_TRUE(meta.speaker_maps.contains(*run)) << folder;
    const auto& names = meta.speaker_maps.at(*run);
    // A missing speaker compares as an empty string, so the failure names the folder instead of
    // at() throwing.
    EXPECT_EQ(names.contains("0") ? names.at("0").display_name : "", "Ann") << folder;
    EXPECT_EQ(names.contains("1") ? names.at("1").display_name : "", "Bob") << folder;
  }
}

}  // namespace
}  // namespace tamsu::migrations
