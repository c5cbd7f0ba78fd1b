/*
 * These tests change a session's title, tags, date and attendees through the library's update
 * calls, then read the result back from disk. The fixture makes one session folder in a temporary
 * profile and drives time with a fake clock, so stamps can be given as exact numbers. Whether a
 * file was written is judged by its modification time, which is first set far back. Later tests
 * work below the update call, on the membership map and on the copy, comparison and merge of
 * meta.json, and the last two check the view built from a session folder.
 */
#include "tamsu/library/session_meta_edit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using tamsu::testing::mtime_ns;
using testing::LibraryProfile;

constexpr std::int64_t kNow = 1'800'000'000;
// The three escaped bytes are the UTF-8 form of an em dash. The space after them also ends the
// last escape, which would otherwise take in any hex digit that followed.
constexpr std::string_view kBadDate =
    "That date doesn't look right \xE2\x80\x94 pick a date between 2000 and now.";

class SessionMetaEditTest : public ::testing::Test {
 protected:
  SessionMetaEditTest() {
    // The context holds a pointer to the fixture's clock, so advancing clock_ in a test moves the
    // time the library sees.
    ctx_.clock = &clock_;
    folder_ = profile_.session("tamsu-1", 1000);
    // Times set back, so a rewrite within this second still shows.
    testing::set_mtime(folder_ / "manifest.json", 1000);
  }
  records::SessionMetaUpdate update() const {
    records::SessionMetaUpdate u;
    u.session_id = "tamsu-1";
    return u;
  }
  // A manifest that fails to read comes back as a default one, so a broken file shows up as a
  // failed comparison of fields and not as a crash.
  records::SessionManifest manifest() const {
    return sessions::read_manifest_in_dir(folder_).value_or(records::SessionManifest{});
  }
  std::size_t contacts() const {
    return load_contacts(profile_.root()).value_or(std::vector<records::Contact>{}).size();
  }

  LibraryProfile profile_;
  common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Members are built in the order declared, so profile_ has to stand above ctx_, which is made
  // from it.
  LibraryContext ctx_ = profile_.ctx();
  fs::path folder_;
};

TEST_F(SessionMetaEditTest, MeetingTimesFrom2000ToTwoDaysAhead) {
  struct Case {
    std::int64_t time;
    bool accepted;
  };
  // Both ends are inclusive: 946684800 is the first second of 2000 in UTC, and 172800 is two days
  // of 86400 seconds. Each end is paired with the second just outside it.
  const Case cases[] = {{946684800, true},
                        {946684799, false},
                        {kNow + 172800, true},
                        {kNow + 172801, false},
                        {-5, false}};
  for (const Case& c : cases) {
    records::SessionMetaUpdate u = update();
    u.created_at_unix_seconds = c.time;
    // The time is part of the name, so each case brings a person not yet among the contacts and an
    // accepted update must add exactly one.
    u.attendees = std::vector<records::Attendee>{
        {"Person " + std::to_string(c.time), records::AttendeeRole::Self}};
    const std::size_t before = contacts();
    auto done = session_meta_update(ctx_, folder_, u);
    if (c.accepted) {
      ASSERT_TRUE(done) << c.time << ": " << done.error().text;
      EXPECT_EQ(manifest().created_at_unix_seconds, c.time);
      EXPECT_EQ(contacts(), before + 1);
    } else {
      ASSERT_FALSE(done) << c.time;
      EXPECT_EQ(done.error().text, kBadDate);
      // A refused update must leave the earlier date: after 946684799 is turned down the manifest
      // still holds 946684800 from the case before.
      EXPECT_NE(manifest().created_at_unix_seconds, c.time);
      EXPECT_EQ(contacts(), before) << "no contact for a refused update";
    }
  }
  // Two cases were accepted with one attendee each. One remaining shows that an update replaces
  // the attendee list and does not append to it.
  EXPECT_EQ(manifest().attendees.size(), 1u);
}

TEST_F(SessionMetaEditTest, AnUpdateOfNothingWritesNothing) {
  // The constructor set this time back to 1000, so a rewrite stamped with the real time could not
  // go unnoticed.
  const std::int64_t before = mtime_ns(folder_ / "manifest.json");
  ASSERT_TRUE(session_meta_update(ctx_, folder_, update()));
  EXPECT_EQ(mtime_ns(folder_ / "manifest.json"), before);
  EXPECT_FALSE(fs::exists(folder_ / "meta.json"));
  records::SessionMetaUpdate same = update();
  // A list that is present but empty asks for no attendees, unlike a field left unset. The session
  // has none already, so the request is real but changes nothing.
  same.attendees = std::vector<records::Attendee>{};
  ASSERT_TRUE(session_meta_update(ctx_, folder_, same));
  EXPECT_EQ(mtime_ns(folder_ / "manifest.json"), before) << "the same bytes";
}

TEST_F(SessionMetaEditTest, TitleAndTagsGoThroughMeta) {
  records::SessionMetaUpdate u = update();
  u.title = "Plan";
  // The ids are out of order and one is doubled; they must come back sorted and once each.
  u.tag_ids = std::vector<std::string>{"b", "a", "b"};
  ASSERT_TRUE(session_meta_update(ctx_, folder_, u));
  EXPECT_EQ(manifest().title, "Plan");
  EXPECT_EQ(manifest().tag_ids, (std::vector<std::string>{"a", "b"}));

  // The same tags again: nothing changes, nothing is written.
  testing::set_mtime(folder_ / "meta.json", 1000);
  const std::int64_t before = mtime_ns(folder_ / "meta.json");
  ASSERT_TRUE(session_assign_tags(ctx_, folder_, {"a", "b"}));
  // The order of the ids carries no meaning, so the reversed list must count as unchanged too.
  ASSERT_TRUE(session_assign_tags(ctx_, folder_, {"b", "a"}));
  EXPECT_EQ(mtime_ns(folder_ / "meta.json"), before);
  // The same title at a later time is a change.
  clock_.advance(std::chrono::seconds(1));
  records::SessionMetaUpdate again = update();
  // The text is equal, but the title is stored with its time, so one second later the stored cell
  // differs and the file is written with kNow + 1.
  again.title = "Plan";
  ASSERT_TRUE(session_meta_update(ctx_, folder_, again));
  EXPECT_NE(mtime_ns(folder_ / "meta.json"), before);
  EXPECT_EQ(recording::read_session_meta(folder_).title->updated_at_unix_seconds, kNow + 1);

  // The error names the folder's last part, "gone", and not its full path.
  auto missing = session_assign_tags(ctx_, profile_.sessions() / "gone", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LibraryError::session_not_found("gone"));
}

TEST_F(SessionMetaEditTest, MembershipsFlipAndStay) {
  // The four ids cover the four cases: "a" is on and not asked for, "b" is off and asked for, "c"
  // is on and asked for twice, and "d" is new.
  records::MembershipMap map;
  map["a"] = {true, 1, {}};
  map["b"] = {false, 2, {}};
  map["c"] = {true, 3, {{"kept", 1}}};
  set_tag_memberships(map, {"b", "c", "c", "d"}, 9);
  EXPECT_EQ(map["a"], (records::Membership{false, 9, {}}));
  EXPECT_EQ(map["b"], (records::Membership{true, 9, {}}));
  // "c" was on already, so it keeps time 3 and its extra member. Stamping it 9 would make an
  // untouched tag look freshly edited in a merge.
  EXPECT_EQ(map["c"], (records::Membership{true, 3, {{"kept", 1}}}));
  EXPECT_EQ(map["d"], (records::Membership{true, 9, {}}));
  // Asking for no tags turns the entries off but does not erase them: the off state and its time
  // are what a merge can weigh against another copy.
  set_tag_memberships(map, {}, 10);
  EXPECT_EQ(map.size(), 4u);
  for (const auto& [id, membership] : map) EXPECT_FALSE(membership.on) << id;
}

// A phone's cells may be stamped a little past this clock's now (its times
// are taken up to a few minutes ahead). An edit made here over such a cell
// must still win the next merge with the phone's unchanged copy: dated
// `now`, the user's new title and tags went back to the phone's.
TEST_F(SessionMetaEditTest, AnEditHereOutranksACellStampedAhead) {
  // Doubled braces are literal braces to fmt, and {0} puts the same time, kNow + 200, into all
  // three cells.
  const std::string phone = fmt::format(
      R"({{"schema_version":1,"title":{{"value":"Phone's","updated_at_unix_seconds":{0}}},)"
      R"("tag_ids":{{"a":{{"on":true,"updated_at_unix_seconds":{0}}},)"
      R"("b":{{"on":false,"updated_at_unix_seconds":{0}}}}}}})",
      kNow + 200);
  testing::write_file(folder_ / "meta.json", phone);
  records::SessionMetaUpdate u = update();
  u.title = "Mine";
  u.tag_ids = std::vector<std::string>{"b"};
  ASSERT_TRUE(session_meta_update(ctx_, folder_, u));

  // The phone's text is merged exactly as it was before the edit. Its cells say 200 seconds past
  // the clock, so an edit stamped plain kNow would be the older side.
  const records::SessionMeta merged = records::combine_session_meta(
      recording::read_session_meta(folder_), *records::deserialize_session_meta(phone));
  ASSERT_TRUE(merged.title);
  EXPECT_EQ(merged.title->value, "Mine");
  // "a" was on in the phone's copy and absent from the edit's list, so leaving it out has to count
  // as a newer "off".
  EXPECT_FALSE(merged.tag_ids.at("a").on);
  EXPECT_TRUE(merged.tag_ids.at("b").on);
}

// The copy-and-compare of every meta.json edit: a refreshed time is a
// change, unknown members survive the copy, one differing contact is a
// difference.
TEST_F(SessionMetaEditTest, EditsWriteOnlyWhatChanged) {
  testing::write_file(
      folder_ / "meta.json",
      R"({"schema_version":1,"future":{"x":1},"tag_ids":{"a":{"on":true,)"
      R"("updated_at_unix_seconds":5}},"speaker_maps":{"r":{"1":{"display_name":"Ann",)"
      R"("contact_id":"c1","updated_at_unix_seconds":5}}}})");
  testing::set_mtime(folder_ / "meta.json", 1000);
  const std::int64_t before = mtime_ns(folder_ / "meta.json");
  // The edit assigns the value already stored, on at time 5. The call succeeds with false, meaning
  // nothing was written, which is distinct from an error.
  auto unchanged = recording::edit_session_meta(folder_, [](records::SessionMeta& meta) {
    meta.tag_ids["a"] = records::Membership{true, 5, {}};
  });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(mtime_ns(folder_ / "meta.json"), before);

  const records::SessionMeta read = recording::read_session_meta(folder_);
  records::SessionMeta copy = records::clone_session_meta(read);
  EXPECT_TRUE(records::session_meta_eq(read, copy));
  EXPECT_EQ(copy.other_members.at("future"), read.other_members.at("future"));
  // Only the contact id differs here, deep inside the speaker map, while name and time stay equal;
  // the comparison has to reach that far.
  copy.speaker_maps["r"]["1"].contact_id = "c2";
  EXPECT_FALSE(records::session_meta_eq(read, copy));

  // Only the time moves, from 5 to 6, and that alone must cause a write.
  auto refreshed = recording::edit_session_meta(
      folder_, [](records::SessionMeta& meta) { meta.tag_ids["a"].updated_at_unix_seconds = 6; });
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed);
  EXPECT_NE(mtime_ns(folder_ / "meta.json"), before);
  EXPECT_TRUE(recording::read_session_meta(folder_).other_members.contains("future"));
}

// A session that did not read when its tag was joined into another keeps
// the old id: its view names the survivor, as its library row does.
TEST_F(SessionMetaEditTest, TheViewNamesAJoinedTagsSurvivor) {
  ASSERT_TRUE(edit_tags_file(profile_.root(), [](records::TagsFile& file) -> Result<void> {
    // The tombstone's third field names the survivor, so "old" redirects to "ops".
    file.deleted.push_back(records::Tombstone{"old", 5, "ops", {}});
    records::Tag ops;
    ops.id = "ops";
    ops.name = "Ops";
    ops.color_hex = "#fff";
    file.tags.push_back(ops);
    return {};
  }));
  const fs::path folder = profile_.session("tamsu-2", 1, {"old", "ops", "unknown"});
  auto view = session_meta_get(ctx_, folder, "tamsu-2");
  ASSERT_TRUE(view) << view.error().text;
  // "old" becomes "ops", the second "ops" is dropped as a repeat, and "unknown" stays because the
  // view does not filter ids that no tag has.
  EXPECT_EQ(view->tag_ids, (std::vector<std::string>{"ops", "unknown"}));
}

TEST_F(SessionMetaEditTest, TheView) {
  records::SessionManifest full;
  full.session_id = "tamsu-2";
  full.title = "T";
  full.tag_ids = {"x"};
  full.attendees = {{"Ann", records::AttendeeRole::Self}, {"Bo", records::AttendeeRole::Other}};
  full.recording_segments = {records::RecordingSegment{}, records::RecordingSegment{}};
  full.sent_integration_ids = {"i"};
  full.recording_kind = "phone_room";
  const fs::path folder = profile_.session(full);
  // notes.md is made as a directory on purpose: has_notes must stay false for a path that exists
  // but is not a file.
  fs::create_directories(folder / "notes.md");
  testing::write_file(folder / "summary.json", "{}");
  auto view = session_meta_get(ctx_, folder, "tamsu-2");
  ASSERT_TRUE(view) << view.error().text;
  // The whole text is compared, so the order of the members is fixed by this test as well as their
  // values.
  EXPECT_EQ(session_meta_view_json(*view),
            R"({"session_id":"tamsu-2","title":"T","tag_ids":["x"],"attendees":[)"
            R"({"display_name":"Ann","role":"self"},{"display_name":"Bo","role":"other"}],)"
            R"("has_notes":false,"has_summary":true,"recording_segments":2,)"
            R"("sent_integration_ids":["i"],"recording_kind":"phone_room"})");
  // The fixture's plain session checks the other end: no segments give 0, and a missing title
  // stays unset instead of becoming empty text.
  auto bare = session_meta_get(ctx_, folder_, "tamsu-1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->recording_segments, 0u);
  EXPECT_EQ(bare->title, std::nullopt);
}

}  // namespace
}  // namespace tamsu::library
