#include "tamsu/library/contact_store.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProfile;

class ContactStoreTest : public ::testing::Test {
 protected:
  ContactStoreTest() { ctx_.clock = &clock_; }
  fs::path file() const { return profile_.root() / "contacts.json"; }
  records::ContactsFile on_disk() const {
    auto read = read_contacts_file(file());
    EXPECT_TRUE(read);
    return read.value_or(records::ContactsFile{});
  }
  std::string upsert(std::string_view name, std::optional<std::string> email = {}) {
    auto id = upsert_contact(ctx_, name, email);
    EXPECT_TRUE(id) << id.error().text;
    return id.value_or("");
  }
  void advance() { clock_.advance(std::chrono::seconds(10)); }

  LibraryProfile profile_;
  common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1000))};
  LibraryContext ctx_ = profile_.ctx();
};

TEST_F(ContactStoreTest, FindsPeopleByNameAndAddress) {
  const std::string dana = upsert("  Dana Reyes ");
  ASSERT_EQ(on_disk().contacts.size(), 1u);
  EXPECT_EQ(on_disk().contacts[0].display_name, "Dana Reyes");
  EXPECT_TRUE(on_disk().contacts[0].emails.empty());
  EXPECT_EQ(upsert("dana reyes"), dana);

  advance();
  EXPECT_EQ(upsert("DANA REYES", " Dana@Example.org "), dana);
  EXPECT_EQ(on_disk().contacts[0].emails, std::vector<std::string>{"Dana@Example.org"});
  EXPECT_EQ(on_disk().contacts[0].updated_at_unix_seconds, 1010);
  EXPECT_EQ(upsert("Someone Else", "dana@EXAMPLE.org"), dana) << "the address wins";
  EXPECT_NE(upsert("Blank Mail", "   "), dana);
  ASSERT_EQ(on_disk().contacts.size(), 2u);
  for (const records::Contact& contact : on_disk().contacts) {
    if (contact.display_name == "Blank Mail") {
      EXPECT_TRUE(contact.emails.empty());
    }
  }
  auto nameless = upsert_contact(ctx_, "  ", std::nullopt);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().text, "contact name is empty");
}

// A blank name names nobody: a person met only by an address nobody has is
// not the contact that has no name either, and a session's blank attendee
// refers to no one.
TEST_F(ContactStoreTest, ABlankNameIsNotTheNamelessContact) {
  const std::string before =
      R"({"contacts":[{"id":"c-ann","display_name":"","emails":["ann@example.org"],)"
      R"("created_at_unix_seconds":1}]})";
  testing::write_plain(file(), before);
  auto probe = find_contact_id(ctx_, " ", "bo@example.org");
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_FALSE(*probe) << "an address nobody has is a new person";

  auto stored = upsert_contact(ctx_, "  ", std::string("bo@example.org"));
  EXPECT_FALSE(stored) << "taken for c-ann: " << stored.value_or("");
  const records::ContactsFile after = on_disk();
  ASSERT_EQ(after.contacts.size(), 1u);
  EXPECT_EQ(after.contacts[0].emails, std::vector<std::string>{"ann@example.org"});
  EXPECT_EQ(upsert("", "ANN@example.org"), "c-ann") << "the address still finds its person";

  EXPECT_TRUE(match_contacts_by_name({"", "   "}, after.contacts).empty());
  EXPECT_EQ(match_contacts_by_name({" Ann@Example.org"}, after.contacts),
            std::set<std::string>{"c-ann"});
}

TEST_F(ContactStoreTest, ProfileRedirectsFollowBothFiles) {
  std::ofstream(profile_.root() / "tags.json")
      << R"({"tags":[{"id":"t2","name":"x","color_hex":"#fff","use_count":0,)"
         R"("created_at_unix_seconds":1}],)"
         R"("deleted":[{"id":"t1","at":5,"into":"t2"},{"id":"t3","at":6}]})";
  std::ofstream(file()) << R"({"contacts":[{"id":"c2","display_name":"Ann","emails":[],)"
                           R"("created_at_unix_seconds":1}],"deleted":[{"id":"c1","at":7,)"
                           R"("into":"c2"},{"id":"c0","at":8,"into":"c9"}]})";
  ProfileRedirects redirects = load_profile_redirects(profile_.root());
  EXPECT_EQ(redirects.tags.joined, (std::map<std::string, std::string>{{"t1", "t2"}}));
  EXPECT_EQ(redirects.tags.gone, (std::map<std::string, std::int64_t>{{"t3", 6}}));
  EXPECT_EQ(redirects.contacts.joined, (std::map<std::string, std::string>{{"c1", "c2"}}));
  EXPECT_EQ(redirects.contacts.gone, (std::map<std::string, std::int64_t>{{"c0", 8}}));

  std::ofstream(file()) << "not json";
  EXPECT_TRUE(load_profile_redirects(profile_.root()).contacts.empty());
}

TEST_F(ContactStoreTest, AnUnchangedUpsertLeavesTheFileAlone) {
  upsert("Dana", "dana@example.org");
  testing::set_mtime(file(), 1'000'000);
  const std::int64_t before = tamsu::testing::mtime_ns(file());
  upsert("dana");
  upsert("x", "DANA@example.org");
  EXPECT_EQ(tamsu::testing::mtime_ns(file()), before);
}

TEST_F(ContactStoreTest, ListsByReferencesCountingEachSessionOnce) {
  const std::string ann = upsert("Ann");
  const std::string bo = upsert("bo");
  upsert("Cy");
  records::SessionManifest twice;
  twice.session_id = "s1";
  twice.attendees = {{"ann", records::AttendeeRole::Self}, {" ANN ", records::AttendeeRole::Other}};
  records::SpeakerLabel label;
  label.cluster_id = 1;
  label.display_name = "Ann";
  label.contact_id = ann;
  twice.speaker_map = {label};
  profile_.session(twice);
  records::SessionManifest bo_only;
  bo_only.session_id = "s2";
  bo_only.attendees = {{"Bo", records::AttendeeRole::Other}};
  profile_.session(bo_only);
  records::SessionManifest bo_again = bo_only;
  bo_again.session_id = "s3";
  profile_.session(bo_again);

  auto listed = list_contacts(ctx_);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const records::Contact& contact : *listed) names.push_back(contact.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"bo", "Ann", "Cy"}));
  EXPECT_EQ(lookup_contact(twice, *listed), std::set<std::string>{ann});
  EXPECT_EQ(lookup_contact(bo_only, *listed), std::set<std::string>{bo});
}

// A session folder copied whole (a file manager's "(1)", a sync tool's
// conflict copy) holds its session's manifest: one session, as the library
// lists it, so its people are not ranked above those of two meetings.
TEST_F(ContactStoreTest, AWholeFolderCopyOfASessionCountsOnce) {
  upsert("Ann");
  upsert("Bo");
  records::SessionManifest with_ann;
  with_ann.session_id = "s1";
  with_ann.attendees = {{"Ann", records::AttendeeRole::Other}};
  const fs::path original = profile_.session(with_ann);
  for (const char* copy : {"s1 (1)", "s1.sync-conflict-20260101-120000-ABCDEFG"})
    fs::copy(original, profile_.sessions() / copy, fs::copy_options::recursive);
  for (const char* id : {"s2", "s3"}) {
    records::SessionManifest with_bo;
    with_bo.session_id = id;
    with_bo.attendees = {{"Bo", records::AttendeeRole::Other}};
    profile_.session(with_bo);
  }
  auto listed = list_contacts(ctx_);
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> names;
  for (const records::Contact& contact : *listed) names.push_back(contact.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bo", "Ann"}));
}

// A session that did not read when its speaker's contact was joined into
// another keeps the old id: it counts for the survivor.
TEST_F(ContactStoreTest, AJoinedContactsOldIdCountsForItsSurvivor) {
  testing::write_plain(
      profile_.root() / "contacts.json",
      R"({"contacts":[{"id":"c-a","display_name":"Aaron","created_at_unix_seconds":1},)"
      R"({"id":"c-new","display_name":"Dana","created_at_unix_seconds":1}],)"
      R"("deleted":[{"id":"c-old","at":5,"into":"c-new"}]})");
  profile_.session(testing::spoken_by("s1", "c-old"));
  auto listed = list_contacts(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, "c-new");
}

// A contact a phone stamped a little ahead of this clock (its times are
// taken up to a few minutes past now) and renamed here: the rename must be
// the later edit, or the phone's unchanged copy wins the next merge.
TEST_F(ContactStoreTest, ARenameOutranksAContactStampedAhead) {
  ASSERT_TRUE(edit_contacts(ctx_, [](records::ContactsFile& file) {
    records::Contact ahead;
    ahead.id = "c-ahead";
    ahead.display_name = "Phone's";
    ahead.created_at_unix_seconds = 1;
    ahead.updated_at_unix_seconds = 1200;
    file.contacts.push_back(ahead);
  }));
  ASSERT_TRUE(contacts_after_voiceprint_rename(ctx_, "c-ahead", "Mine", std::nullopt));
  const std::int64_t renamed = on_disk().contacts.at(0).updated_at_unix_seconds.value_or(0);
  EXPECT_GT(renamed, 1200);
  // A new address given with the name counts as an edit too.
  EXPECT_EQ(upsert("Mine", "mine@example.org"), "c-ahead");
  EXPECT_GT(on_disk().contacts.at(0).updated_at_unix_seconds.value_or(0), renamed);
}

TEST_F(ContactStoreTest, FollowsVoiceprintRenameAndDelete) {
  const std::string dana = upsert("Dana", "dana@example.org");
  advance();
  ASSERT_TRUE(contacts_after_voiceprint_rename(ctx_, dana, "Dana R.", "DANA@Example.ORG"));
  records::Contact renamed = on_disk().contacts.at(0);
  EXPECT_EQ(renamed.display_name, "Dana R.");
  EXPECT_EQ(renamed.emails, std::vector<std::string>{"dana@example.org"});
  EXPECT_EQ(renamed.updated_at_unix_seconds, 1010);
  ASSERT_TRUE(contacts_after_voiceprint_rename(ctx_, "unknown", "X", std::nullopt));

  // A speaker named after the contact loses it when the contact goes.
  const fs::path folder = profile_.session("s1", 1);
  ASSERT_TRUE(recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
    records::put_speaker_edit(meta, "run", 1, "Dana R.", dana, 5);
  }));
  advance();
  ASSERT_TRUE(contacts_after_voiceprint_delete(ctx_, dana));
  ASSERT_TRUE(contacts_after_voiceprint_delete(ctx_, "never-was"));
  const records::ContactsFile after = on_disk();
  EXPECT_TRUE(after.contacts.empty());
  ASSERT_EQ(after.deleted.size(), 2u);
  EXPECT_EQ(after.deleted[0].id, dana);
  EXPECT_EQ(after.deleted[0].at, 1020);
  EXPECT_EQ(after.deleted[1].id, "never-was");
  const records::SessionMeta meta = recording::read_session_meta(folder);
  EXPECT_FALSE(meta.speaker_maps.at("run").at("1").contact_id);
}

// The contact's own deletion is no join: an older entry that joined its id
// into another contact (a phone's merge kept the contact, edited later)
// lends its `into` to nothing.
TEST_F(ContactStoreTest, ADeletionAfterAnOlderJoinJoinsNothing) {
  const std::string dana = upsert("Dana");
  const std::string other = upsert("Other");
  ASSERT_TRUE(edit_contacts(ctx_, [&](records::ContactsFile& file) {
    file.deleted.push_back(records::Tombstone{dana, 5, other, {}});
  }));
  advance();
  ASSERT_TRUE(contacts_after_voiceprint_delete(ctx_, dana));
  const records::ContactsFile after = on_disk();
  ASSERT_EQ(after.deleted.size(), 1u);
  EXPECT_EQ(after.deleted[0].id, dana);
  EXPECT_EQ(after.deleted[0].at, 1010);
  EXPECT_FALSE(after.deleted[0].into) << *after.deleted[0].into;
}

}  // namespace
}  // namespace tamsu::library
