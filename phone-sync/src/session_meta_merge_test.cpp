/*
 * Checks how a phone's staged session metadata is merged into local sessions, from single cells up
 * to whole runs over a sealed profile. The fixture keeps staging, receipts and the phone-to-local
 * id map in memory, while sessions are real folders written through the program's own stores. A
 * test creates a session, puts serialized metadata in the staging map, calls the merge, then reads
 * back the folder, the maps and the log. One fake clock serves both the merge and the expected
 * times, so time limits can be compared exactly.
 */
#include "tamsu/phone_sync/session_meta_merge.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using records::Cell;
using records::Membership;
using records::SessionMeta;
using tamsu::testing::mtime_ns;

constexpr std::string_view kMetaPhone = "phone-device-1";

SessionMeta titled(std::string title, std::int64_t at) {
  SessionMeta meta;
  meta.title = Cell{std::move(title), at, {}};
  return meta;
}

// A failed serialization marks the test as failed and gives empty text, so the missing value is
// not dereferenced.
std::string bytes_of(const SessionMeta& meta) {
  auto bytes = records::serialize_session_meta(meta);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

class SessionMetaMergeTest : public ::testing::Test {
 protected:
  fs::path sessions() const { return profile_.root() / "sessions"; }

  // A local session imported from `origin` (none: a desktop recording).
  fs::path session(const std::string& id, std::optional<std::string> origin,
                   const SessionMeta& meta) {
    // The manifest's origin device is what the merge compares with the phone's id, so it has to be
    // on disk before a run.
    const fs::path folder = profile_.session(id);
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 5;
    manifest.origin_device = std::move(origin);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(sealfile::write_session_bytes(
        folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    EXPECT_TRUE(recording::write_session_meta(folder, meta));
    return folder;
  }

  // The returned callbacks work on the fixture's maps through this, so a test sees at once what
  // the merge removed or receipted. The object must not outlive the fixture.
  StagedSessionMetas port() {
    StagedSessionMetas metas;
    // Hands out a copy of the keys: the merge erases from the staging map while it walks this
    // list, which would invalidate iterators into the map itself.
    metas.scopes = [this] {
      std::vector<std::string> out;
      for (const auto& [scope, bytes] : staged_) out.push_back(scope);
      return out;
    };
    metas.read = [this](std::string_view scope) -> std::optional<std::string> {
      auto found = staged_.find(std::string(scope));
      if (found == staged_.end()) return std::nullopt;
      return found->second;
    };
    metas.remove = [this](std::string_view scope) { staged_.erase(std::string(scope)); };
    // Receipts pile up across runs of one test and always succeed here; a second merge of the same
    // scope replaces the earlier digest.
    metas.write_receipt = [this](std::string_view scope,
                                 const std::string& digest) -> std::expected<void, std::string> {
      receipts_[std::string(scope)] = digest;
      return {};
    };
    return metas;
  }

  void run() {
    merge_phone_session_metas(
        sessions(), kMetaPhone, port(),
        [this](std::string_view phone) {
          // A scope with no entry in the map stands for itself, so most tests need only name the
          // local session as the phone does.
          auto found = imported_as_.find(std::string(phone));
          return found != imported_as_.end() ? found->second : std::string(phone);
        },
        clock_);
  }
  // Read from the clock the merge is given, so an expected limit matches to the second unless the
  // test advances it in between.
  std::int64_t now() const { return static_cast<std::int64_t>(common::unix_now_secs(clock_)); }

  // Its root holds both the sessions folder and tags.json, which is where the merge looks for
  // redirects.
  sealfile::testing::SealedProfile profile_;
  std::map<std::string, std::string> staged_;
  std::map<std::string, std::string> receipts_;
  std::map<std::string, std::string> imported_as_;
  common::FakeClock clock_;
};

TEST(SessionMetaCells, LaterEditWinsTheDesktopOnATie) {
  SessionMeta desktop;
  // The phone's edit at 12 beats this one at 10, so the merged tag is off. Other members are
  // joined separately: "shared" keeps the desktop's 1 although the phone's edit is later, and
  // "theirs" is added beside "mine".
  desktop.tag_ids["t1"] = Membership{true, 10, {{"shared", 1}, {"mine", 2}}};
  SessionMeta phone;
  phone.tag_ids["t1"] = Membership{false, 12, {{"shared", 9}, {"theirs", 3}}};
  phone.tag_ids["t2"] = Membership{true, 5, {}};
  const SessionMeta merged = records::combine_session_meta(desktop, phone);
  EXPECT_EQ(merged.tag_ids.at("t1").on, false);
  EXPECT_EQ(merged.tag_ids.at("t1").updated_at_unix_seconds, 12);
  EXPECT_EQ(merged.tag_ids.at("t1").other_members,
            (records::OtherMembers{{"shared", 1}, {"mine", 2}, {"theirs", 3}}));
  EXPECT_EQ(merged.tag_ids.at("t2"), (Membership{true, 5, {}}));

  // Both sides say 10 and disagree on the flag; the desktop's true must survive.
  SessionMeta tie;
  tie.tag_ids["t1"] = Membership{false, 10, {}};
  EXPECT_TRUE(records::combine_session_meta(desktop, tie).tag_ids.at("t1").on);
  EXPECT_TRUE(records::combine_session_meta({}, {}).tag_ids.empty());
}

// Runs each case in a session of its own, with one tags.json shared by all. A case passes only if
// the merged content is right, a receipt exists and the staged copy is gone.
TEST_F(SessionMetaMergeTest, TitlesSchemasAndRetiredTags) {
  struct Case {
    const char* what;
    SessionMeta desktop;
    SessionMeta phone;
    std::function<void(const SessionMeta&)> check;
  };
  // Tag "a" is recorded as deleted into "b", which gives the last case its redirect. The file must
  // exist before a run, since redirects are loaded at the start of each merge.
  std::ofstream(profile_.root() / "tags.json")
      << R"({"tags":[{"id":"b","name":"B","color_hex":"#fff","use_count":0,)"
         R"("created_at_unix_seconds":1}],"deleted":[{"id":"a","at":5,"into":"b"}]})";
  // Title and time equal the desktop's, so the schema version is what this case tells apart.
  SessionMeta schema2 = titled("A", 10);
  schema2.schema_version = 2;
  SessionMeta tagged_a;
  tagged_a.tag_ids["a"] = Membership{true, 7, {}};
  const Case cases[] = {
      {"a later phone title", titled("A", 10), titled("B", 11),
       [](const SessionMeta& m) { EXPECT_EQ(m.title->value, "B"); }},
      {"an equal time keeps the desktop's", titled("A", 10), titled("B", 10),
       [](const SessionMeta& m) { EXPECT_EQ(m.title->value, "A"); }},
      {"the larger schema", titled("A", 10), schema2,
       [](const SessionMeta& m) { EXPECT_EQ(m.schema_version, 2u); }},
      {"a merged tag id follows",
       {},
       tagged_a,
       [](const SessionMeta& m) {
         // The phone's "a" at time 7 joins an empty desktop copy and is then redirected. A size of
         // one shows that "a" was replaced rather than kept next to "b".
         EXPECT_EQ(m.tag_ids.size(), 1u);
         EXPECT_TRUE(m.tag_ids.contains("b"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Fresh ids, tamsu-1 to tamsu-4, keep one case's stored metadata from influencing the next.
    const std::string id = "tamsu-" + std::to_string(++n);
    const fs::path folder = session(id, std::string(kMetaPhone), c.desktop);
    staged_[id] = bytes_of(c.phone);
    run();
    c.check(recording::read_session_meta(folder));
    EXPECT_TRUE(receipts_.contains(id)) << c.what;
    EXPECT_FALSE(staged_.contains(id)) << c.what;
  }
}

// A phone whose clock runs a day ahead: its edits are taken at most at the
// desktop's now and the slack, so a title given here later is not outranked
// by the phone's next copy, which is the merged one it was handed back.
TEST_F(SessionMetaMergeTest, APhoneClockAheadIsHeldToNowAndTheSlack) {
  // A day ahead is beyond the slack, so edits with this time must come out at the limit. One is
  // placed in each kind of cell the cap has to reach: title, tag, dismissed tag and speaker.
  const std::int64_t ahead = now() + 86400;
  const std::int64_t limit = now() + kPhoneClockSlackSeconds;
  const fs::path folder = session("tamsu-5", std::string(kMetaPhone), titled("Desk", now() - 60));
  SessionMeta phone = titled("Phone", ahead);
  phone.tag_ids["t"] = Membership{true, ahead, {}};
  phone.dismissed_suggested_tag_ids["d"] = Membership{true, ahead, {}};
  phone.speaker_maps["run"]["1"] = records::SpeakerEdit{"Ann", std::nullopt, ahead, {}};
  // Far below the limit: this edit shows that capping leaves earlier times alone instead of
  // setting them all to the limit.
  phone.speaker_maps["run"]["2"] = records::SpeakerEdit{"Bo", std::nullopt, 7, {}};
  staged_["tamsu-5"] = bytes_of(phone);
  run();
  const SessionMeta merged = recording::read_session_meta(folder);
  ASSERT_TRUE(merged.title);
  EXPECT_EQ(*merged.title, (Cell{"Phone", limit, {}}));
  EXPECT_EQ(merged.tag_ids.at("t").updated_at_unix_seconds, limit);
  EXPECT_EQ(merged.dismissed_suggested_tag_ids.at("d").updated_at_unix_seconds, limit);
  EXPECT_EQ(merged.speaker_maps.at("run").at("1").updated_at_unix_seconds, limit);
  EXPECT_EQ(merged.speaker_maps.at("run").at("2").updated_at_unix_seconds, 7);

  // Moves now to one second past the old limit, so the desktop's new title is later than the phone
  // title capped there. Had the title kept its day-ahead time, it would still win.
  clock_.advance(std::chrono::seconds(kPhoneClockSlackSeconds + 1));
  SessionMeta retitled = merged;
  retitled.title = Cell{"Desk again", now(), {}};
  ASSERT_TRUE(recording::write_session_meta(folder, retitled));
  SessionMeta phone_next = merged;
  // A new tag proves that the second copy really was merged, so the desktop title won by its time
  // and not because the copy was skipped.
  phone_next.tag_ids["u"] = Membership{true, now() + 86400, {}};
  staged_["tamsu-5"] = bytes_of(phone_next);
  run();
  const SessionMeta again = recording::read_session_meta(folder);
  EXPECT_EQ(again.title->value, "Desk again");
  EXPECT_TRUE(again.tag_ids.contains("u"));
}

// Stages seven scopes for a single run, each meeting a different condition, and then checks which
// were written, receipted, logged or left in staging.
TEST_F(SessionMetaMergeTest, WhatIsWrittenKeptOrDropped) {
  // A phone session imported under another local id: found through the map.
  SessionMeta desktop = titled("A", 10);
  const fs::path same = session("tamsu-900000000000", std::string(kMetaPhone), desktop);
  imported_as_["tamsu-5"] = "tamsu-900000000000";
  // Taken before the run, so that a rewrite with the same content would still show up as a changed
  // time.
  const std::int64_t stamp = mtime_ns(same / "meta.json");
  const std::string identical = bytes_of(desktop);
  staged_["tamsu-5"] = identical;

  SessionMeta dismissed = desktop;
  dismissed.dismissed_suggested_tag_ids["t9"] = Membership{true, 20, {}};
  const fs::path changed = session("tamsu-6", std::string(kMetaPhone), desktop);
  staged_["tamsu-6"] = bytes_of(dismissed);

  // Two sessions that are not this phone's: one from another device, one with no origin device.
  // Their staged title at 99 would beat "A" at 10 if the origin check let it through.
  const fs::path foreign = session("tamsu-7", "another-phone", desktop);
  const fs::path own = session("tamsu-8", std::nullopt, desktop);
  staged_["tamsu-7"] = bytes_of(titled("X", 99));
  staged_["tamsu-8"] = bytes_of(titled("X", 99));
  staged_["tamsu-9"] = bytes_of(titled("X", 99));  // no local folder yet
  session("tamsu-10", std::string(kMetaPhone), desktop);
  // Fails to parse, so it is removed from staging with neither a log line nor a receipt.
  staged_["tamsu-10"] = "not json";
  staged_["profile"] = bytes_of(titled("X", 99));  // a profile file, not a session's

  // Starts after the setup, so the counts below cover only what the run logs.
  log::Capture logs;
  run();

  EXPECT_EQ(mtime_ns(same / "meta.json"), stamp) << "identical: not written";
  // An unchanged result still counts as merged: the receipt is written even though the file is
  // not.
  EXPECT_EQ(receipts_["tamsu-5"], common::sha256_tagged_hex(identical));
  EXPECT_EQ(recording::read_session_meta(changed), dismissed);
  EXPECT_TRUE(receipts_.contains("tamsu-6"));
  for (const fs::path& untouched : {foreign, own})
    EXPECT_EQ(recording::read_session_meta(untouched).title->value, "A");
  EXPECT_EQ(logs.count("sync: tamsu-7/meta.json from phone-device-1 is not that phone's session; "
                       "dropped"),
            1);
  EXPECT_EQ(logs.count("sync: tamsu-8/meta.json from phone-device-1 is not that phone's session; "
                       "dropped"),
            1);
  EXPECT_FALSE(receipts_.contains("tamsu-7"));
  // Of the seven, five are gone: two merged, two of foreign origin and one unreadable. The two
  // left are the session without a folder and the scope that is no session id.
  EXPECT_EQ(staged_.size(), 2u);
  EXPECT_TRUE(staged_.contains("tamsu-9"));
  EXPECT_TRUE(staged_.contains("profile"));
  EXPECT_EQ(logs.count_containing("tamsu-10"), 0);
  EXPECT_FALSE(receipts_.contains("tamsu-10"));
}

TEST_F(SessionMetaMergeTest, AFailedWriteKeepsTheStagedCopyAndWritesNoReceipt) {
  const fs::path folder = session("tamsu-5", std::string(kMetaPhone), titled("A", 10));
  staged_["tamsu-5"] = bytes_of(titled("B", 11));
  log::Capture logs;
  {
    // Limited to this block, so the injected fault no longer applies when the metadata is read
    // back below.
    syncsafe::testing::WriteFaults faults(folder, 1);
    run();
    // Confirms that the run reached the fault; otherwise an unchanged title could merely mean that
    // no write was tried.
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_EQ(logs.count_containing("sync: tamsu-5/meta.json from phone-device-1 could not be "
                                  "written: "),
            1);
  EXPECT_TRUE(staged_.contains("tamsu-5"));
  EXPECT_TRUE(receipts_.empty());
  EXPECT_EQ(recording::read_session_meta(folder).title->value, "A");
}

// The speaker dialog saved again with the name it shows is no edit: the
// phone's rename made between the desktop's naming and that save wins,
// and a save that does change the name still outranks the phone's.
TEST_F(SessionMetaMergeTest, AnUnchangedSpeakerSaveKeepsThePhonesLaterRename) {
  const fs::path folder = session("tamsu-5", std::string(kMetaPhone), SessionMeta{});
  // The order in time is Ann at now - 300, the phone's Bo at now - 100, then Ann saved again at
  // now.
  const std::int64_t named_at = now() - 300;
  const auto name = [&](std::string display, std::int64_t at) {
    auto saved = sessions::set_session_speaker_label(folder, "tamsu-5", {1, display, {}}, at);
    ASSERT_TRUE(saved) << saved.error().text;
  };
  name("Ann", named_at);
  // Speaker edits are filed by run id and then speaker number, so the phone's edit must use the
  // session's own run id to meet the desktop's.
  const std::optional<std::string> run_id = recording::read_session_run_id(folder);
  ASSERT_TRUE(run_id);
  // If this save renewed the edit's time to now, it would outrank Bo at now - 100. The stored time
  // has to stay at now - 300.
  name("Ann", now());
  SessionMeta phone;
  phone.speaker_maps[*run_id]["1"] = records::SpeakerEdit{"Bo", std::nullopt, now() - 100, {}};
  staged_["tamsu-5"] = bytes_of(phone);
  run();
  const records::SpeakerEdit merged =
      recording::read_session_meta(folder).speaker_maps.at(*run_id).at("1");
  EXPECT_EQ(merged.display_name, "Bo");
  EXPECT_EQ(merged.updated_at_unix_seconds, now() - 100);
  // The merged name must also reach the manifest's speaker map, not just the metadata file.
  EXPECT_EQ(recording::load_session_manifest(folder)->manifest.speaker_map.at(0).display_name,
            "Bo");

  // A real change takes the time now, which is later than the phone's now - 100, so the same phone
  // copy loses this time.
  name("Cy", now());
  // Staged again because the previous run removed the copy after merging it.
  staged_["tamsu-5"] = bytes_of(phone);
  run();
  EXPECT_EQ(recording::read_session_meta(folder).speaker_maps.at(*run_id).at("1").display_name,
            "Cy");
}

}  // namespace
}  // namespace tamsu::phone_sync
