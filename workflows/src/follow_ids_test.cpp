/*
 * Checks the rewriting of joined ids at two levels: on a single condition tree in memory, and on
 * the workflows file of a temporary profile. The tree tests compare both the returned flag and the
 * resulting tree. The file tests compare the stored bytes before and after, since a run with
 * nothing to change, or one that fails, must leave the file as it was.
 */
#include "tamsu/workflows/follow_ids.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using records::ConditionNode;

// Fills only the joined ids; the deleted ones stay empty.
library::IdRedirects joined(std::map<std::string, std::string> map) {
  library::IdRedirects redirects;
  redirects.joined = std::move(map);
  return redirects;
}

TEST(FollowMergedIdsInCondition, LeavesTakeTheSurvivorsOfTheirOwnKind) {
  struct Case {
    const char* what;
    ConditionNode before;
    ConditionNode after;
    bool changed;
  };
  // The two maps share no ids, so a leaf looked up in the wrong one would show as an unexpected
  // result.
  const library::IdRedirects tags = joined({{"t1", "t2"}, {"t3", "t4"}});
  const library::IdRedirects contacts = joined({{"c1", "c2"}});
  // Ids are followed by the kind of leaf, not by their spelling: "t1" changes in a tag leaf, but
  // not in a participant leaf or a title needle. The second case has more ids to follow after the
  // first hit, so a walk that stopped at the first change would leave t3 behind.
  const Case cases[] = {
      {"nested tag and participant",
       ConditionNode::all({ConditionNode::has_tag("t1"),
                           ConditionNode::any({ConditionNode::has_participant("c1")})}),
       ConditionNode::all({ConditionNode::has_tag("t2"),
                           ConditionNode::any({ConditionNode::has_participant("c2")})}),
       true},
      {"every child after a change",
       ConditionNode::any({ConditionNode::has_tag("t1"), ConditionNode::has_tag("t3"),
                           ConditionNode::all({ConditionNode::has_tag("t1")})}),
       ConditionNode::any({ConditionNode::has_tag("t2"), ConditionNode::has_tag("t4"),
                           ConditionNode::all({ConditionNode::has_tag("t2")})}),
       true},
      {"a tag id among the contacts, a contact id among the tags",
       ConditionNode::all({ConditionNode::has_tag("c1"), ConditionNode::has_participant("t1")}),
       ConditionNode::all({ConditionNode::has_tag("c1"), ConditionNode::has_participant("t1")}),
       false},
      {"a title needle that reads like an id", ConditionNode::title_contains("t1"),
       ConditionNode::title_contains("t1"), false},
      {"the survivor itself", ConditionNode::has_tag("t2"), ConditionNode::has_tag("t2"), false},
      {"an empty branch", ConditionNode::any(), ConditionNode::any(), false},
  };
  for (const Case& c : cases) {
    // The walk edits the node it is given, so it works on a copy of the table's entry.
    ConditionNode node = c.before;
    EXPECT_EQ(follow_merged_ids_in_condition(node, tags, contacts), c.changed) << c.what;
    EXPECT_EQ(node, c.after) << c.what;
  }
}

// An id that was deleted without a survivor has nothing to be replaced by, so the leaf keeps it
// and no change is reported.
TEST(FollowMergedIdsInCondition, DeletedIdsStay) {
  library::IdRedirects gone;
  gone.gone["t1"] = 5;
  ConditionNode node = ConditionNode::all({ConditionNode::has_tag("t1")});
  EXPECT_FALSE(follow_merged_ids_in_condition(node, gone, gone));
  EXPECT_EQ(node, ConditionNode::all({ConditionNode::has_tag("t1")}));
}

class FollowMergedIdsInWorkflowsTest : public ::testing::Test {
 protected:
  FollowMergedIdsInWorkflowsTest() {
    store_.profile_dir = dir_.path();
    // A fixed id is enough, as each test stores one workflow at most.
    store_.new_id = [] { return "w1"; };
  }
  fs::path file() const { return dir_.path() / kWorkflowsFile; }
  // Gives an empty string when the file cannot be read.
  std::string bytes() const {
    auto read = syncsafe::read_retrying(file());
    return read ? std::string(syncsafe::as_text(*read)) : std::string();
  }
  // ASSERT leaves only this helper on failure, not the test that called it.
  void store_one(ConditionNode condition) {
    records::Workflow workflow;
    workflow.name = "Plan";
    workflow.condition = std::move(condition);
    workflow.actions = {records::PushIntegrationStep{"i1"}};
    ASSERT_TRUE(upsert_workflow(store_, workflow));
  }

  tamsu::testing::TempDir dir_{"tamsu-workflows-follow"};
  StoreContext store_;
};

// Comparing the result with false also fails on an error, so this covers success and no change at
// once.
TEST_F(FollowMergedIdsInWorkflowsTest, NothingIsWrittenWhenNoConditionNamesAJoinedId) {
  // No file at all: none is created.
  EXPECT_EQ(follow_merged_ids_in_workflows(store_, joined({{"t1", "t2"}}), {}), false);
  EXPECT_FALSE(fs::exists(file()));

  store_one(ConditionNode::all({ConditionNode::has_tag("t9")}));
  const std::string before = bytes();
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  const std::int64_t written = tamsu::testing::mtime_ns(file());
  EXPECT_EQ(follow_merged_ids_in_workflows(store_, joined({{"t1", "t2"}}), joined({{"c1", "c2"}})),
            false);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(tamsu::testing::mtime_ns(file()), written);
}

TEST_F(FollowMergedIdsInWorkflowsTest, AnUnreadableOrUnwritableFileIsTheError) {
  // This is valid JSON, but the entry has nothing besides its id and is refused as a workflow,
  // which makes it a Config error rather than Io.
  std::ofstream(file(), std::ios::binary) << R"({"workflows":[{"id":"w1"}]})";
  const std::string unreadable = bytes();
  auto read = follow_merged_ids_in_workflows(store_, joined({{"t1", "t2"}}), {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, WorkflowError::Kind::Config);
  EXPECT_TRUE(read.error().text.starts_with("parse workflows.json: ")) << read.error().text;
  EXPECT_EQ(bytes(), unreadable);

  // The refused file is taken away so that the next part starts from a readable store.
  fs::remove(file());
  store_one(ConditionNode::has_tag("t1"));
  const std::string stored = bytes();
  // Set up only after store_one, so the fault meets the rewrite and not the first save.
  syncsafe::testing::WriteFaults faults(dir_.path(), 1);
  auto written = follow_merged_ids_in_workflows(store_, joined({{"t1", "t2"}}), {});
  // Shows that the error below came from the injected fault and not from something earlier.
  EXPECT_TRUE(faults.fired());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, WorkflowError::Kind::Io);
  // The failed write leaves the earlier content whole, still naming t1.
  EXPECT_EQ(bytes(), stored);
}

}  // namespace
}  // namespace tamsu::workflows
