/*
 * Checks how deletions added by a merge become redirects, and how tag memberships follow a joined
 * id. The first test runs a table through redirects_after_merge and then checks
 * newly_removed_entries directly; the second feeds a hand-built redirect to the library.
 */
#include "tamsu/phone_sync/follow_ids.hpp"

#include <gtest/gtest.h>

#include "tamsu/records/session_meta.hpp"

namespace tamsu::phone_sync {
namespace {

using records::Tombstone;

TEST(FollowIds, RedirectsOfTheEntriesAMergeAdded) {
  struct Case {
    const char* what;
    std::vector<Tombstone> merged;
    std::vector<Tombstone> previous;
    std::set<std::string> live;
    library::IdRedirects expected;
  };
  // Rows read merged, previous, live, expected, with joined ids before gone ones in the result. In
  // the chain a to b to c only c is live, so both a and b map to c; in the loop neither end is
  // live, so both are gone with their deletion times.
  const Case cases[] = {
      {"nothing new", {{"a", 5, "b", {}}}, {{"a", 5, "b", {}}}, {"b"}, {}},
      {"the same id deleted later is new",
       {{"a", 6, "b", {}}},
       {{"a", 5, "b", {}}},
       {"b"},
       {{{"a", "b"}}, {}}},
      {"a loop leads nowhere",
       {{"a", 1, "b", {}}, {"b", 2, "a", {}}},
       {},
       {"z"},
       {{}, {{"a", 1}, {"b", 2}}}},
      {"a chain leads to its live end",
       {{"a", 1, "b", {}}, {"b", 2, "c", {}}},
       {},
       {"c"},
       {{{"a", "c"}, {"b", "c"}}, {}}},
      {"an id live again is skipped", {{"a", 1, std::nullopt, {}}}, {}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirects_after_merge(c.merged, c.previous, c.live), c.expected) << c.what;
  }
  const std::vector<Tombstone> merged = {{"a", 5, "b", {}}, {"c", 1, std::nullopt, {}}};
  const std::vector<Tombstone> previous = {{"c", 1, std::nullopt, {}}};
  auto fresh = newly_removed_entries(merged, previous);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]->id, "a");
}

TEST(FollowIds, AJoinedMembershipKeepsTheLaterCell) {
  library::IdRedirects joined;
  // t1 is joined into t2 and both have a cell: the one stamped 9 wins over the one stamped 5, here
  // t1's and below t2's own.
  joined.joined["t1"] = "t2";
  records::SessionMeta meta;
  meta.tag_ids["t1"] = records::Membership{true, 9, {}};
  meta.tag_ids["t2"] = records::Membership{false, 5, {}};
  library::follow_redirects(meta, library::RecordKind::Tags, joined);
  ASSERT_EQ(meta.tag_ids.size(), 1u);
  EXPECT_EQ(meta.tag_ids.at("t2"), (records::Membership{true, 9, {}}));

  meta.tag_ids = {{"t1", {true, 5, {}}}, {"t2", {false, 9, {}}}};
  library::follow_redirects(meta, library::RecordKind::Tags, joined);
  EXPECT_EQ(meta.tag_ids, (records::MembershipMap{{"t2", {false, 9, {}}}}));
}

}  // namespace
}  // namespace tamsu::phone_sync
