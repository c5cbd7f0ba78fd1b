/*
 * Checks condition trees against session facts, first with snapshots built by hand, then with
 * snapshots read back from a profile on disk. The disk tests write a manifest and the contacts or
 * tags file, drop the cached copy of that file, and only then take the snapshot. They pin down how
 * attendees, speaker labels and joined ids end up in the facts, and what the error text says when
 * a manifest does not read.
 */
#include "tamsu/workflows/facts.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/library/file_cache.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using records::ConditionNode;

TEST(WorkflowConditions, HoldOverASessionsFacts) {
  SessionSnapshot titled{"s1", {"t1"}, "Quarterly planning", {"c1"}};
  SessionSnapshot untitled{"s2", {}, std::nullopt, {}};
  // An empty title is not the same as none: the empty needle is found in "" but not in a missing
  // title, which fails before the needle is looked at.
  SessionSnapshot empty_title{"s3", {}, "", {}};
  SessionSnapshot umlaut{"s4", {}, "ÄRGER im Büro", {}};
  // The last sigma of a word lowers to a form of its own, so this title becomes "σας". Lowering
  // letter by letter would give "σασ" and the needle below would miss.
  SessionSnapshot greek{"s5", {}, "ΣΑΣ", {}};
  // The Kelvin sign and the dotted capital I lower to ASCII letters (k; i
  // and a combining dot), so an ASCII needle finds them in the title.
  SessionSnapshot kelvin{"s6", {}, "\u212A\u0130LN", {}};
  struct Case {
    ConditionNode condition;
    // Points at the snapshots above, which outlive the table.
    const SessionSnapshot* session;
    bool holds;
  };
  // A branch without children follows the usual rule: all holds, any does not. Ids compare
  // exactly, so "T1" is not "t1", while titles ignore case. The Kelvin title lowers to k, i,
  // combining dot, l, n: "ki" is found, "kiln" is not because the dot stands between i and l, and
  // the needle that starts with the dot takes the non-ASCII path.
  const Case cases[] = {
      {ConditionNode::all(), &untitled, true},
      {ConditionNode::any(), &titled, false},
      {ConditionNode::any({ConditionNode::has_tag("X"), ConditionNode::all()}), &titled, true},
      {ConditionNode::all({ConditionNode::has_tag("t1"), ConditionNode::has_tag("T1")}), &titled,
       false},
      {ConditionNode::has_participant("c1"), &titled, true},
      {ConditionNode::has_participant("c1"), &untitled, false},
      {ConditionNode::title_contains("Plan"), &titled, true},
      {ConditionNode::title_contains("Plan"), &untitled, false},
      {ConditionNode::title_contains(""), &untitled, false},
      {ConditionNode::title_contains(""), &empty_title, true},
      {ConditionNode::title_contains("ä"), &umlaut, true},
      {ConditionNode::title_contains("σας"), &greek, true},
      {ConditionNode::title_contains("QUARTERLY PLANNING"), &titled, true},
      {ConditionNode::title_contains("planning!"), &titled, false},
      {ConditionNode::title_contains("Quarterly planning, weekly"), &titled, false},
      {ConditionNode::title_contains("K"), &kelvin, true},
      {ConditionNode::title_contains("ki"), &kelvin, true},
      {ConditionNode::title_contains("kiln"), &kelvin, false},
      {ConditionNode::title_contains("\u0307ln"), &kelvin, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(condition_matches(c.condition, *c.session), c.holds) << c.session->session_id;
  }
}

class SessionFactsTest : public ::testing::Test {
 protected:
  // Stores the manifest in the session's folder and returns that folder for the snapshot call. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // encoding goes on as empty text rather than reading a missing result.
  fs::path session(const records::SessionManifest& manifest) {
    const fs::path folder = profile_.session(manifest.session_id);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    EXPECT_TRUE(bytes);
    const std::string text = bytes.value_or("");
    EXPECT_TRUE(sealfile::write_session_bytes(folder / "manifest.json",
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
    return folder;
  }
  // Takes raw text rather than records, so a test can also store contacts that do not parse.
  void contacts(std::string_view text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the cache entry is dropped.
    std::ofstream(profile_.root() / "contacts.json", std::ios::binary) << text;
    library::invalidate_cached_file(profile_.root() / "contacts.json");
  }
  static records::SessionManifest manifest(std::string id) {
    records::SessionManifest m;
    m.session_id = std::move(id);
    m.title = "Plan";
    // Deliberately not in sorted order, so comparing whole snapshots also shows that the
    // manifest's order is kept.
    m.tag_ids = {"t2", "t1"};
    return m;
  }

  sealfile::testing::SealedProfile profile_;
};

// Three ways in: c1 by its address and c2 by its display name, both despite differing case and
// outer spaces, and c4 by the id in the speaker map. c3 matches nothing and stays out.
TEST_F(SessionFactsTest, ParticipantsComeFromAttendeesAndTheSpeakerMap) {
  records::ContactsFile file;
  file.contacts = {{"c1", "Someone", {" Dana@Example.org "}, 0, {}, {}},
                   {"c2", "DANA REYES", {}, 0, {}, {}},
                   {"c3", "Nobody", {}, 0, {}, {}},
                   {"c4", "Speaker Only", {}, 0, {}, {}}};
  contacts(records::serialize_contacts_file(file));
  records::SessionManifest m = manifest("s1");
  m.attendees = {{"dana@example.org"}, {" dana reyes"}};
  records::SpeakerLabel speaker;
  speaker.contact_id = "c4";
  m.speaker_map = {speaker};
  const fs::path folder = session(m);

  auto facts = snapshot_session_for_workflows(profile_.root(), folder, "s1");
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(*facts, (SessionSnapshot{"s1", {"t2", "t1"}, "Plan", {"c1", "c2", "c4"}}));

  // Contacts that do not parse do not fail the snapshot. Attendees then have nothing to be matched
  // with, so c1 and c2 drop out, but the speaker map holds the id itself and c4 remains.
  contacts("{ not json");
  facts = snapshot_session_for_workflows(profile_.root(), folder, "s1");
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(facts->participant_contact_ids, std::set<std::string>{"c4"});
}

// A session that did not read when its tag and its speaker's contact were
// joined into others keeps the old ids; a condition on the survivors holds.
TEST_F(SessionFactsTest, JoinedTagsAndContactsAreTheirSurvivors) {
  contacts(R"({"contacts":[{"id":"c-new","display_name":"Dana","created_at_unix_seconds":1}],)"
           R"("deleted":[{"id":"c-old","at":5,"into":"c-new"}]})");
  std::ofstream(profile_.root() / "tags.json", std::ios::binary)
      << R"({"tags":[{"id":"ops","name":"Ops","color_hex":"#fff",)"
         R"("created_at_unix_seconds":1,"use_count":1}],)"
         R"("deleted":[{"id":"t1","at":5,"into":"ops"}]})";
  // Written without the contacts helper, so the cached copy has to be dropped here as well.
  library::invalidate_cached_file(profile_.root() / "tags.json");
  records::SessionManifest m = manifest("s1");
  // Holds both the joined id and its survivor: t1 becomes ops, which is already there, so the
  // facts list ops once, followed by t2.
  m.tag_ids = {"t1", "ops", "t2"};
  records::SpeakerLabel speaker;
  speaker.contact_id = "c-old";
  m.speaker_map = {speaker};

  auto facts = snapshot_session_for_workflows(profile_.root(), session(m), "s1");
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(facts->tag_ids, (std::vector<std::string>{"ops", "t2"}));
  EXPECT_EQ(facts->participant_contact_ids, std::set<std::string>{"c-new"});
  EXPECT_TRUE(condition_matches(
      ConditionNode::all({ConditionNode::has_tag("ops"), ConditionNode::has_participant("c-new")}),
      *facts));
}

TEST_F(SessionFactsTest, AnUnreadableManifestNamesTheSession) {
  // No manifest was written for s9, so the read itself fails. Only the start of the message is
  // compared, up to where the cause of the failed read follows.
  auto missing = snapshot_session_for_workflows(profile_.root(), profile_.session("s9"), "s9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("snapshot s9: config: read manifest: "))
      << missing.error().text;

  records::SessionManifest old = manifest("s8");
  // This manifest encodes and stores without trouble and is refused on reading, for its schema
  // version. The message is the snapshot prefix, the error kind, then the session layer's own
  // text.
  old.schema_version = 1;
  auto refused = snapshot_session_for_workflows(profile_.root(), session(old), "s8");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "snapshot s8: config: session s8: manifest schema v1 unsupported");
}

}  // namespace
}  // namespace tamsu::workflows
