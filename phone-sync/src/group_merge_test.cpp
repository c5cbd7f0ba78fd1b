/*
 * Checks the merges of tags, contacts and voices through small files built by helper functions.
 * Tag and contact rules run as tables; follow maps, schema versions and the voice rules, with
 * their samples and removals, are traced on single examples.
 */
#include "tamsu/phone_sync/group_merge.hpp"

#include <gtest/gtest.h>

namespace tamsu::phone_sync {
namespace {

using records::Contact;
using records::ContactsFile;
using records::Sample;
using records::Tag;
using records::TagsFile;
using records::Tombstone;
using records::Voice;
using records::VoicesFile;

// `updated` has no default because a missing one matters: a deletion is then measured against
// `created`, and the choice of survivor counts it as 0.
Tag tag(std::string id, std::string name, std::optional<std::int64_t> updated,
        std::int64_t created = 1) {
  Tag t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.created_at_unix_seconds = created;
  t.updated_at_unix_seconds = updated;
  return t;
}

Contact contact(std::string id, std::string name, std::vector<std::string> emails,
                std::int64_t updated = 1) {
  Contact c;
  c.id = std::move(id);
  c.display_name = std::move(name);
  c.emails = std::move(emails);
  c.created_at_unix_seconds = 1;
  c.updated_at_unix_seconds = updated;
  return c;
}

// The session is the only part of the key set here, so samples with the same session string count
// as one sample in the merge.
Sample sample(std::string session, std::int64_t at, std::string v = "AAAAAA==") {
  Sample s;
  s.key.session = std::move(session);
  s.model = std::string(records::kVoiceSampleModel);
  s.v = std::move(v);
  s.at = at;
  return s;
}

// Leaves the update time unset, so the edit time is the newest sample's or `created`, whichever is
// later.
Voice voice(std::string id, std::optional<std::string> contact_id, std::vector<Sample> samples,
            std::int64_t created = 1) {
  Voice v;
  v.id = std::move(id);
  v.display_name = "V";
  v.contact_id = std::move(contact_id);
  v.created_at_unix_seconds = created;
  v.samples = std::move(samples);
  return v;
}

std::vector<std::string> tag_ids(const TagsFile& file) {
  std::vector<std::string> ids;
  for (const Tag& t : file.tags) ids.push_back(t.id);
  return ids;
}

// `kept` lists the ids in the order of the merged file, which is sorted by id.
struct TagCase {
  const char* what;
  TagsFile desktop;
  TagsFile phone;
  std::vector<std::string> kept;
  IdMap retired;
};

TEST(GroupMerge, TagCases) {
  // The first two rows mark the boundary: a deletion at 100 beats an edit at 100 but not one at
  // 101. In the third, 50 is the created time and outlasts a deletion at 40. The survivor rows
  // then go down the tie rules: desktop before phone at equal updates, the desktop's even though
  // it was created at 90 against 10, and within one side x before y. In the sigma rows upper-case
  // ΟΔΟΣ lowers to a word-final ς, so it meets οδος but not οδοσ.
  const TagCase cases[] = {
      {"a deletion as recent as the edit wins",
       {1, {}, {{"t1", 100, std::nullopt, {}}}, {}},
       {1, {tag("t1", "x", 100)}, {}, {}},
       {},
       {}},
      {"a later edit outlives the deletion",
       {1, {}, {{"t1", 100, std::nullopt, {}}}, {}},
       {1, {tag("t1", "x", 101)}, {}, {}},
       {"t1"},
       {}},
      {"without an update the created time is the edit time",
       {1, {}, {{"t1", 40, std::nullopt, {}}}, {}},
       {1, {tag("t1", "x", std::nullopt, 50)}, {}, {}},
       {"t1"},
       {}},
      {"equal update times keep the desktop's",
       {1, {tag("a", "Work", 10)}, {}, {}},
       {1, {tag("b", "work", 10)}, {}, {}},
       {"a"},
       {{"b", "a"}}},
      {"no update times: the desktop's whatever the created times",
       {1, {tag("b", "Work", std::nullopt, 90)}, {}, {}},
       {1, {tag("a", "work", std::nullopt, 10)}, {}, {}},
       {"b"},
       {{"a", "b"}}},
      {"one side, equal times: the smaller id",
       {},
       {1, {tag("y", "TAG", 5), tag("x", "Tag", 5)}, {}, {}},
       {"x"},
       {{"y", "x"}}},
      {"final sigma: one group",
       {1, {tag("a", "ΟΔΟΣ", 1)}, {}, {}},
       {1, {tag("b", "οδος", 2)}, {}, {}},
       {"b"},
       {{"a", "b"}}},
      {"a medial sigma is another name",
       {1, {tag("a", "ΟΔΟΣ", 1)}, {}, {}},
       {1, {tag("b", "οδοσ", 2)}, {}, {}},
       {"a", "b"},
       {}},
      {"nameless tags stay apart",
       {1, {tag("a", "", 1), tag("b", "  ", 1)}, {}, {}},
       {},
       {"a", "b"},
       {}},
  };
  for (const TagCase& c : cases) {
    auto merged = merge_tag_records(c.desktop, c.phone);
    EXPECT_EQ(tag_ids(merged.file), c.kept) << c.what;
    EXPECT_EQ(merged.retired, c.retired) << c.what;
  }
}

TEST(GroupMerge, ARetiredTagLeavesADeletionAndFollowMaps) {
  TagsFile desktop{1, {tag("a", "Work", 10)}, {}, {}};
  TagsFile phone{1, {tag("b", " work ", 20)}, {}, {}};
  auto merged = merge_tag_records(desktop, phone);
  // Trimmed and lowered, both names are "work"; b wins with the update at 20. The deletion of a
  // carries the later of the two edit times, max(10, 20) = 20, and names b.
  ASSERT_EQ(tag_ids(merged.file), std::vector<std::string>{"b"});
  EXPECT_EQ(merged.retired, (IdMap{{"a", "b"}}));
  EXPECT_EQ(merged.file.deleted, (std::vector<Tombstone>{{"a", 20, "b", {}}}));
  EXPECT_EQ(merged.desktop_follow, (IdMap{{"a", "b"}}));
  // Only the desktop held a, so the phone has nothing to follow.
  EXPECT_TRUE(merged.phone_follow.empty());

  // The same id on both sides: one record, the later edit's, no retirement.
  auto same = merge_tag_records({1, {tag("k", "A", 3)}, {}, {}}, {1, {tag("k", "B", 4)}, {}, {}});
  // Equal ids join although the names A and B differ, and 4 beats 3.
  ASSERT_EQ(same.file.tags.size(), 1u);
  EXPECT_EQ(same.file.tags[0].name, "B");
  EXPECT_TRUE(same.retired.empty());
  EXPECT_TRUE(same.file.deleted.empty());

  // Versions: 0 and 0 give 1; 2 and 3 give 3.
  EXPECT_EQ(merge_tag_records({0, {}, {}, {}}, {0, {}, {}, {}}).file.schema_version, 1u);
  EXPECT_EQ(merge_tag_records({2, {}, {}, {}}, {3, {}, {}, {}}).file.schema_version, 3u);

  // An empty desktop takes the phone's records minus its own deletions.
  auto fresh = merge_tag_records(
      {}, {1, {tag("p", "P", 5), tag("q", "Q", 5)}, {{"q", 9, std::nullopt, {}}}, {}});
  // q was edited at 5 and deleted at 9, so it goes; p has no deletion.
  EXPECT_EQ(tag_ids(fresh.file), std::vector<std::string>{"p"});
  EXPECT_TRUE(fresh.retired.empty());
}

TEST(GroupMerge, ContactCases) {
  struct Case {
    const char* what;
    std::vector<Contact> desktop;
    std::vector<Contact> phone;
    std::size_t kept;
  };
  // Only the number of contacts is checked. In the last row a and b do not match each other, but c
  // has no address and matches both, which leaves one group of three.
  const Case cases[] = {
      {"a shared address joins whatever the names",
       {contact("a", "Ann", {"a@x.org"})},
       {contact("b", "Bob", {" A@X.ORG "})},
       1},
      {"nameless contacts stay apart", {contact("a", "", {}), contact("b", "", {})}, {}, 2},
      {"empty addresses join nothing", {contact("a", "A", {""}), contact("b", "B", {""})}, {}, 2},
      {"namesakes with other addresses are two people",
       {contact("a", "John Smith", {"j@a"})},
       {contact("b", "John Smith", {"k@b"})},
       2},
      {"a namesake without an address joins",
       {contact("a", "John Smith", {"j@a"})},
       {contact("b", "john smith ", {})},
       1},
      {"a third namesake without an address joins the two that differ",
       {contact("a", "John Smith", {"j@a"}), contact("b", "John Smith", {"k@b"})},
       {contact("c", "John Smith", {})},
       1},
  };
  for (const Case& c : cases) {
    auto merged = merge_contact_records({1, c.desktop, {}, {}}, {1, c.phone, {}, {}});
    EXPECT_EQ(merged.file.contacts.size(), c.kept) << c.what;
  }
  auto joined = merge_contact_records({1, {contact("a", "Ann", {"a@x.org"}, 5)}, {}, {}},
                                      {1, {contact("b", "Bob", {" A@X.ORG ", "b@y"}, 2)}, {}, {}});
  ASSERT_EQ(joined.file.contacts.size(), 1u);
  // a was updated at 5 and b at 2, so a survives. b's first address equals a's once normalised and
  // is skipped; its second is added.
  EXPECT_EQ(joined.file.contacts[0].id, "a");
  EXPECT_EQ(joined.file.contacts[0].emails, (std::vector<std::string>{"a@x.org", "b@y"}));
  EXPECT_EQ(joined.phone_follow, (IdMap{{"b", "a"}}));
}

TEST(GroupMerge, VoiceCases) {
  // Two voices of one contact are one group; the retirement has no target.
  auto linked = merge_voice_records(
      {1, {voice("v1", "c", {sample("s1", 5)}), voice("v2", "c", {sample("s2", 6)})}, {}, {}, {}},
      {});
  // Neither voice has an update time and both are on the desktop, so the smaller id v1 survives
  // and takes over the sample of v2.
  ASSERT_EQ(linked.file.voices.size(), 1u);
  EXPECT_EQ(linked.file.voices[0].samples.size(), 2u);
  ASSERT_EQ(linked.file.deleted.size(), 1u);
  EXPECT_FALSE(linked.file.deleted[0].into);

  auto unlinked =
      merge_voice_records({1, {voice("v1", "", {}), voice("v2", "", {})}, {}, {}, {}}, {});
  EXPECT_EQ(unlinked.file.voices.size(), 2u);

  // A deletion at 100 takes the samples up to it; all of them: the voice.
  auto outlived = merge_voice_records(
      {1, {voice("v", std::nullopt, {sample("old", 90), sample("new", 120)})}, {}, {}, {}},
      {1, {}, {}, {{"v", 100, std::nullopt, {}}}, {}});
  // The edit time is 120, that of the newest sample, so the voice outlives the deletion at 100 but
  // loses the sample at 90.
  ASSERT_EQ(outlived.file.voices.size(), 1u);
  ASSERT_EQ(outlived.file.voices[0].samples.size(), 1u);
  EXPECT_EQ(outlived.file.voices[0].samples[0].at, 120);
  auto dropped = merge_voice_records(
      {1, {voice("v", std::nullopt, {sample("old", 90), sample("new", 100)})}, {}, {}, {}},
      {1, {}, {}, {{"v", 100, std::nullopt, {}}}, {}});
  // Here the newest sample is at 100, no later than the deletion, so the whole voice goes.
  EXPECT_TRUE(dropped.file.voices.empty());

  // One sample key on both sides: the later `at`; a tie: the desktop's;
  // within one side: the smaller `v`.
  auto pick = [](std::vector<Sample> desktop, std::vector<Sample> phone) {
    auto merged =
        merge_voice_records({1, {voice("v", std::nullopt, std::move(desktop))}, {}, {}, {}},
                            {1, {voice("v", std::nullopt, std::move(phone))}, {}, {}, {}});
    return merged.file.voices.at(0).samples.at(0).v;
  };
  EXPECT_EQ(pick({sample("k", 5, "AAAA")}, {sample("k", 6, "BBBB")}), "BBBB");
  EXPECT_EQ(pick({sample("k", 6, "AAAA")}, {sample("k", 6, "BBBB")}), "AAAA");
  EXPECT_EQ(pick({sample("k", 6, "CCCC"), sample("k", 6, "BBBB")}, {}), "BBBB");

  // A removal the phone recorded against a voice retired into the
  // desktop's applies to the survivor.
  VoicesFile desktop{1, {voice("v1", "c", {sample("K", 120), sample("L", 50)})}, {}, {}, {}};
  VoicesFile phone{1, {voice("v2", "c", {})}, {}, {}, {}};
  records::Removed removal;
  removal.voice = "v2";
  removal.key.session = "K";
  removal.at = 130;
  phone.removed.push_back(removal);
  auto removed = merge_voice_records(desktop, phone);
  ASSERT_EQ(removed.file.voices.size(), 1u);
  // With no update times the desktop's v1 wins over v2, and the removal is moved from v2 to v1.
  // Its time 130 covers sample K at 120; L has no removal and stays.
  EXPECT_EQ(removed.file.voices[0].id, "v1");
  ASSERT_EQ(removed.file.voices[0].samples.size(), 1u);
  EXPECT_EQ(removed.file.voices[0].samples[0].key.session, "L");
  ASSERT_EQ(removed.file.removed.size(), 1u);
  // The removal itself remains in the merged file, now under the survivor's id.
  EXPECT_EQ(removed.file.removed[0].voice, "v1");
}

}  // namespace
}  // namespace tamsu::phone_sync
