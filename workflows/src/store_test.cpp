/*
 * Runs the workflow store against a real workflows.json in a temporary folder, with a settable
 * clock and counted ids so that the bytes written can be predicted. Calls go through helpers that
 * flatten a result into one string, either the id or the error text, which lets tables of cases
 * compare them directly. Most tests then read the file back, either parsed or as raw bytes,
 * because a refused change must leave it exactly as it was. Ids and file contents carry over from
 * step to step within a test, so the order of the steps matters.
 */
#include "tamsu/workflows/store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using records::ConditionNode;
using records::PushIntegrationStep;
using records::RunPromptStep;
using records::Workflow;
using records::WorkflowTrigger;

// GoogleTest builds a new fixture object for each test, so the folder, the clock and the id
// counter start afresh every time.
class WorkflowStoreTest : public ::testing::Test {
 protected:
  // The store holds a pointer to the fixture's clock and a lambda over its counter, so neither may
  // go away before the store. The counter is raised before use, which makes the first id "id-1".
  WorkflowStoreTest() {
    store_.profile_dir = dir_.path();
    store_.clock = &clock_;
    store_.new_id = [this] { return "id-" + std::to_string(++ids_); };
  }
  fs::path file() const { return dir_.path() / kWorkflowsFile; }
  // A missing file yields an empty string here, not a failure.
  std::string bytes() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on file before the next call reads it.
  void write(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }

  // A valid request that breaks no rule. It sets no id, so a save treats it as new, and the
  // creation time of 99 is there to show that the store puts its own in its place.
  static Workflow request(std::string name = "Plan") {
    Workflow workflow;
    workflow.name = std::move(name);
    workflow.condition = ConditionNode::all();
    workflow.actions = {PushIntegrationStep{"i1"}};
    workflow.created_at_unix_seconds = 99;
    return workflow;
  }
  // Gives the saved id, or "error: " and the message, so one string comparison covers both
  // outcomes.
  std::string upsert(Workflow workflow, const UpsertSteps& steps = {}) {
    auto saved = upsert_workflow(store_, std::move(workflow), steps);
    return saved ? saved->workflow.id : "error: " + saved.error().text;
  }
  std::string listed() const {
    auto file = load_workflows(dir_.path());
    return file ? records::serialize_workflow_list(file->workflows) : "error: " + file.error().text;
  }

  tamsu::testing::TempDir dir_{"tamsu-workflows"};
  common::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  int ids_ = 0;
  // Declared last and so destroyed first, while the clock and the counter it refers to still
  // exist.
  StoreContext store_;
};

// Reading a store that has no file gives an empty list and must not create one; only the save
// does.
TEST_F(WorkflowStoreTest, AFirstSaveCreatesTheFile) {
  EXPECT_EQ(listed(), "[]");
  EXPECT_FALSE(fs::exists(file()));
  Workflow workflow = request();
  workflow.actions = {RunPromptStep{"p1", std::nullopt, std::nullopt}};
  EXPECT_EQ(upsert(workflow), "id-1");
  // The whole text is compared, which pins the layout, the member order and unset options written
  // as null. The time is the clock's 1700000000, not the request's 99.
  EXPECT_EQ(bytes(), R"({
  "schema_version": 1,
  "workflows": [
    {
      "id": "id-1",
      "name": "Plan",
      "enabled": true,
      "trigger": "finalized",
      "condition": {
        "type": "all",
        "children": []
      },
      "actions": [
        {
          "type": "run_prompt",
          "prompt_id": "p1",
          "send_to_integration": null,
          "write_to_dir": null
        }
      ],
      "created_at_unix_seconds": 1700000000
    }
  ]
})");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Before 1970 the creation time is 0.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-50)));
  EXPECT_EQ(upsert(request("Early")), "id-2");
  EXPECT_EQ(load_workflows(dir_.path())->workflows.at(1).created_at_unix_seconds, 0);
}

// An envelope without a version is written back as version 1, while a version already there, such
// as 7, survives the rewrite instead of being reset to 1.
TEST_F(WorkflowStoreTest, TheEnvelopeKeepsItsVersion) {
  write("{}");
  EXPECT_EQ(listed(), "[]");
  ASSERT_EQ(upsert(request()), "id-1");
  EXPECT_EQ(load_workflows(dir_.path())->schema_version, 1u);
  write(R"({"schema_version":7})");
  ASSERT_EQ(upsert(request()), "id-2");
  EXPECT_EQ(load_workflows(dir_.path())->schema_version, 7u);
}

// One bad entry fails the listing, the save and the deletion with the same message. If a change
// took such a file for an empty one, it would overwrite the workflows still in it.
TEST_F(WorkflowStoreTest, AnUnreadableFileFailsEverythingAndStays) {
  const std::string broken =
      R"({"workflows":[{"id":"a","name":"n","enabled":true,"trigger":"deleted",
"condition":{"type":"all","children":[]},"actions":[]}]})";
  // With 128 levels there are 127 opening brackets after the five characters of the envelope's
  // start, so the last one stands at column 132, the place the expected error names.
  auto nested = [](std::size_t levels) {
    // The envelope and the unknown member's lists: `levels` in all.
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {broken, "parse workflows.json: missing field `created_at_unix_seconds` at line 2 column 54"},
      {nested(128), "parse workflows.json: recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(listed(), "error: " + c.error);
    EXPECT_EQ(upsert(request()), "error: " + c.error);
    EXPECT_EQ(delete_workflow(store_, "a").error().text, c.error);
    EXPECT_EQ(bytes(), c.text);
  }
  // One level fewer is the deepest that reads, and the unknown member is then passed over.
  write(nested(127));
  EXPECT_EQ(listed(), "[]");
}

// The cases share one store and run in order. Refused saves use up no id, so the first accepted
// case gets "id-1" although four refusals come before it.
TEST_F(WorkflowStoreTest, SavesKeepToTheRules) {
  auto with = [](auto change) {
    Workflow workflow = request();
    change(workflow);
    return workflow;
  };
  struct Case {
    Workflow workflow;
    std::string result;
  };
  // The second name is an ideographic space and a tab, so the blank test must know Unicode white
  // space and not just ASCII.
  const Case cases[] = {
      {request("   "), "error: workflow needs a name"},
      {request("\u3000\t"), "error: workflow needs a name"},
      {with([](Workflow& w) { w.actions.clear(); }), "error: workflow needs at least one action"},
      {with([](Workflow& w) {
         // The trigger alone is allowed, as a later case shows with only the push step; it is the
         // prompt step beside it that is refused.
         w.trigger = WorkflowTrigger::Deleted;
         w.actions.push_back(RunPromptStep{"p", std::nullopt, std::nullopt});
       }),
       "error: Run-prompt steps need a transcript — only available on the \"Recording finalized\" "
       "trigger"},
      {with([](Workflow& w) { w.trigger = WorkflowTrigger::Deleted; }), "id-1"},
      {with([](Workflow& w) { w.id = "nope"; }), "error: no such workflow: nope"},
      {request(" Plan "), "id-2"},
  };
  for (const Case& c : cases) {
    const std::string before = fs::exists(file()) ? bytes() : "";
    const std::string result = upsert(c.workflow);
    EXPECT_EQ(result, c.result) << c.workflow.name;
    if (result.starts_with("error")) {
      EXPECT_EQ(fs::exists(file()) ? bytes() : "", before);
    }
  }
  // Blanks count only in the test for an empty name; the name itself is stored with its spaces.
  EXPECT_EQ(load_workflows(dir_.path())->workflows.at(1).name, " Plan ");
}

TEST_F(WorkflowStoreTest, AReplacedWorkflowKeepsItsTimeAndPlace) {
  ASSERT_EQ(upsert(request("a")), "id-1");
  // Moves the clock so that a wrongly renewed time would show: a replacement stamped afresh would
  // carry 1'700'000'060.
  clock_.advance(std::chrono::seconds(60));
  ASSERT_EQ(upsert(request("b")), "id-2");
  Workflow changed = request("a2");
  changed.id = "id-1";
  // A caller can't change the creation time: the stored one wins over this 5, both in the returned
  // workflow and in the file.
  changed.created_at_unix_seconds = 5;
  auto saved = upsert_workflow(store_, changed);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->workflow.created_at_unix_seconds, 1'700'000'000);
  auto file = load_workflows(dir_.path());
  ASSERT_EQ(file->workflows.size(), 2u);
  EXPECT_EQ(file->workflows[0].name, "a2");
  EXPECT_EQ(file->workflows[0].created_at_unix_seconds, 1'700'000'000);
  EXPECT_EQ(file->workflows[1].created_at_unix_seconds, 1'700'000'060);
}

TEST_F(WorkflowStoreTest, DeletingRemovesEveryWorkflowOfTheId) {
  records::WorkflowsFile twins;
  Workflow one = request("one");
  one.id = "dup";
  Workflow two = request("two");
  two.id = "dup";
  Workflow other = request("other");
  other.id = "keep";
  // The twins are kept apart by another workflow, so a deletion that stopped at the first match,
  // or took only neighbours, would leave one behind.
  twins.workflows = {one, other, two};
  // Written directly, since an upsert refuses an id that the store does not hold yet and so could
  // not set up this file.
  ASSERT_TRUE(save_workflows(dir_.path(), twins));

  // A save replaces only the first.
  Workflow renamed = request("renamed");
  renamed.id = "dup";
  ASSERT_EQ(upsert(renamed), "dup");
  auto file = load_workflows(dir_.path());
  EXPECT_EQ(file->workflows[0].name, "renamed");
  EXPECT_EQ(file->workflows[2].name, "two");

  const std::string before = bytes();
  EXPECT_EQ(delete_workflow(store_, "gone").error().text, "no such workflow: gone");
  EXPECT_EQ(bytes(), before);
  ASSERT_TRUE(delete_workflow(store_, "dup"));
  file = load_workflows(dir_.path());
  ASSERT_EQ(file->workflows.size(), 1u);
  EXPECT_EQ(file->workflows[0].id, "keep");
}

TEST_F(WorkflowStoreTest, ConcurrentSavesAllLand) {
  std::atomic<int> counter = 0;
  // Both threads draw ids through this function, so it counts with an atomic instead of the
  // fixture's plain int.
  store_.new_id = [&] { return "id-" + std::to_string(++counter); };
  auto saver = [&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(upsert_workflow(store_, request()));
  };
  std::thread first(saver);
  std::thread second(saver);
  first.join();
  second.join();
  // Two threads of 50 saves each. If two saves read the same state and both wrote, one workflow
  // would be lost and the count would fall below 100.
  EXPECT_EQ(load_workflows(dir_.path())->workflows.size(), 100u);
}

// A change reuses what this process last wrote only while the file still
// holds those bytes: whatever else lies there is read as it stands.
TEST_F(WorkflowStoreTest, ChangesReadWhatTheFileHoldsNow) {
  ASSERT_EQ(upsert(request("A")), "id-1");
  ASSERT_EQ(upsert(request("B")), "id-2");
  const std::string two = bytes();

  // Another writer leaves only A, laid out its own way.
  write(R"({"workflows":[{"id":"id-1","name":"A","enabled":true,"trigger":"finalized",)"
        R"("condition":{"type":"all","children":[]},)"
        R"("actions":[{"type":"push_integration","integration_id":"i1"}],)"
        R"("created_at_unix_seconds":1700000000}]})");
  // Must append to the one workflow now in the file. Working from the remembered state would bring
  // B back.
  ASSERT_EQ(upsert(request("C")), "id-3");
  EXPECT_EQ(listed(), records::serialize_workflow_list(
                          std::vector<Workflow>{[] {
                                                  Workflow a = request("A");
                                                  a.id = "id-1";
                                                  a.created_at_unix_seconds = 1'700'000'000;
                                                  return a;
                                                }(),
                                                [] {
                                                  Workflow c = request("C");
                                                  c.id = "id-3";
                                                  c.created_at_unix_seconds = 1'700'000'000;
                                                  return c;
                                                }()}));

  // The same bytes put back by someone else read as before.
  write(two);
  // The restored file holds A and B, so id-2 is found again. Removing it and adding D leaves two;
  // C went with the bytes that were replaced.
  ASSERT_TRUE(delete_workflow(store_, "id-2"));
  ASSERT_EQ(upsert(request("D")), "id-4");
  EXPECT_EQ(load_workflows(dir_.path())->workflows.size(), 2u);

  // A tree deeper than the file's nesting limit is saved by the store
  // (the commands refuse it first), and then the file no longer reads: the
  // next change fails on it, as it would in a process that never saved it.
  Workflow deep = request("Deep");
  // Each level adds an object and its children list, two levels of nesting in the file, so 70
  // rounds give 140, past the 127 that still read.
  for (int level = 0; level < 70; ++level) deep.condition = ConditionNode::any({deep.condition});
  ASSERT_EQ(upsert(deep), "id-5");
  const std::string unreadable = bytes();
  const std::string error = upsert(request("E"));
  // Only the start is compared, as the position that follows depends on the layout of the file.
  EXPECT_TRUE(error.starts_with("error: parse workflows.json: recursion limit exceeded")) << error;
  EXPECT_EQ(bytes(), unreadable);
}

// A missing profile folder is an error for the caller, and the failed save leaves no folder
// behind.
TEST_F(WorkflowStoreTest, ASaveNeverMakesTheProfileFolder) {
  const fs::path missing = dir_.path() / "no-profile";
  EXPECT_FALSE(save_workflows(missing, records::WorkflowsFile{}));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WorkflowStoreTest, AFailedSaveStoresNothing) {
  ASSERT_EQ(upsert(request()), "id-1");
  fs::remove(file());
  fs::create_directory(file());
  auto saved = upsert_workflow(store_, request());
  // The path is no regular file, so the store reads as empty and the
  // replacement fails.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, WorkflowError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(file()));
}

// A disk that takes the rename of workflows.json but fails the folder's
// flush after it: every reader finds the change, so it is made. Told it
// failed, the user would save the new workflow again (a second copy of it)
// or be refused the deletion's retry as of no such workflow.
TEST_F(WorkflowStoreTest, AChangeInPlaceIsMadeThoughTheFolderFlushFailed) {
  struct Case {
    const char* name;
    std::function<std::string()> change;
    std::string told;
    // The ids expected in the file afterwards, in file order.
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"new", [&] { return upsert(request("Second")); }, "id-2", {"id-1", "id-2"}},
      {"replaced",
       [&] {
         Workflow renamed = request("Renamed");
         renamed.id = "id-1";
         return upsert(renamed);
       },
       "id-1",
       {"id-1"}},
      {"deleted",
       [&] {
         auto deleted = delete_workflow(store_, "id-1");
         return deleted ? std::string("deleted") : "error: " + deleted.error().text;
       },
       "deleted",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    // The cases share one fixture, so the file and the counter are both reset; otherwise the first
    // workflow would not be "id-1" in the later cases.
    ids_ = 0;
    ASSERT_EQ(upsert(request()), "id-1");
    std::string told;
    {
      // The fault lasts only for this block, so the setup before it and the reading after it run
      // on a working disk.
      syncsafe::testing::FlushFaults disk(dir_.path(), {std::string(kWorkflowsFile)}, 1);
      told = c.change();
      // Proves that the flush really failed during the change; without this the case could pass
      // with no fault met.
      EXPECT_EQ(disk.flushes_failed(), 1u);
    }
    EXPECT_EQ(told, c.told);
    auto stored = load_workflows(dir_.path());
    ASSERT_TRUE(stored);
    std::vector<std::string> ids;
    for (const Workflow& workflow : stored->workflows) ids.push_back(workflow.id);
    EXPECT_EQ(ids, c.left);
  }
}

// The order is folder check, then rules, then approval, then the write. Each stage is made to fail
// in turn to show that the later ones did not happen.
TEST_F(WorkflowStoreTest, OutputFoldersAreCheckedBeforeTheRulesAndApprovedBeforeTheSave) {
  const fs::path picked = dir_.path() / "out";
  fs::create_directory(picked);
  std::vector<std::string> checked;
  std::vector<std::string> approved;
  bool refuse = true;
  UpsertSteps steps;
  steps.check_folders = [&](std::span<const std::string> folders) -> Result<void> {
    checked.assign(folders.begin(), folders.end());
    if (refuse) return std::unexpected(WorkflowError::config("not picked"));
    return {};
  };
  steps.approve_folders = [&](std::span<const std::string> folders) -> Result<void> {
    approved.assign(folders.begin(), folders.end());
    return {};
  };
  // The blank name breaks a rule as well, so the error that comes back tells which test ran first.
  Workflow workflow = request("   ");
  workflow.actions = {RunPromptStep{"p", std::nullopt, picked.string()},
                      RunPromptStep{"q", std::nullopt, picked.string()}};
  EXPECT_EQ(upsert(workflow, steps), "error: not picked");
  // Two steps name the same folder, yet the check is handed it once.
  EXPECT_EQ(checked, std::vector<std::string>{picked.string()});
  EXPECT_FALSE(fs::exists(file()));

  refuse = false;
  EXPECT_EQ(upsert(workflow, steps), "error: workflow needs a name");
  // A workflow refused by the rules must not leave its folder approved.
  EXPECT_TRUE(approved.empty());
  workflow.name = "Out";
  ASSERT_EQ(upsert(workflow, steps), "id-1");
  EXPECT_EQ(approved, std::vector<std::string>{picked.string()});

  // The same folder again needs no pick; a further one does.
  checked.clear();
  // Now a replacement of the stored workflow, whose folders count as already picked.
  workflow.id = "id-1";
  ASSERT_EQ(upsert(workflow, steps), "id-1");
  EXPECT_TRUE(checked.empty());
  workflow.actions.push_back(RunPromptStep{"r", std::nullopt, "/elsewhere"});
  refuse = true;
  EXPECT_EQ(upsert(workflow, steps), "error: not picked");
  // Only the added folder is passed to the check, not the one the stored workflow already had.
  EXPECT_EQ(checked, std::vector<std::string>{"/elsewhere"});

  // A failed key write stores nothing.
  refuse = false;
  const std::string before = bytes();
  // Approval comes before the write, so its failure must stop the save with the file untouched.
  steps.approve_folders = [](std::span<const std::string>) -> Result<void> {
    return std::unexpected(WorkflowError::io("key set not written"));
  };
  EXPECT_EQ(upsert(workflow, steps), "error: key set not written");
  EXPECT_EQ(bytes(), before);
}

TEST_F(WorkflowStoreTest, ApprovalsAreCanonicalFolders) {
  const fs::path real = dir_.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir_.path() / "link");
  records::DecryptedKeys keys;
  keys.workflow_output_dirs = {canonical_output_folder((dir_.path() / "link").string())};
  // Compared with the canonical form of the real folder, since the temporary folder's own path may
  // run through a link too.
  EXPECT_EQ(keys.workflow_output_dirs[0], fs::canonical(real).string());
  EXPECT_TRUE(output_folder_approved(keys, real.string()));
  // The folder asked about is resolved as well, so another spelling of an approved folder matches.
  EXPECT_TRUE(output_folder_approved(keys, (dir_.path() / "link" / ".").string()));
  // Approving a folder does not approve its parent.
  EXPECT_FALSE(output_folder_approved(keys, dir_.path().string()));
  EXPECT_FALSE(output_folder_approved(records::DecryptedKeys{}, real.string()));
}

// Redirects reach ids at any depth of the condition, here a tag at the top and a participant one
// level down, and both kinds are replaced by a single call.
TEST_F(WorkflowStoreTest, MergedIdsAreFollowedInOneSave) {
  Workflow workflow = request();
  workflow.condition = ConditionNode::all(
      {ConditionNode::has_tag("t1"), ConditionNode::any({ConditionNode::has_participant("c1")})});
  ASSERT_EQ(upsert(workflow), "id-1");
  library::IdRedirects gone_only;
  // An id that is gone without having joined another has nothing to be replaced by, so the
  // condition keeps it.
  gone_only.gone["t1"] = 5;
  const auto before_write = fs::last_write_time(file());
  const std::string before = bytes();
  EXPECT_EQ(follow_merged_ids_in_workflows(store_, gone_only, gone_only), false);
  EXPECT_EQ(bytes(), before);
  // Equal bytes alone would not show a needless rewrite of the same text; the unchanged write time
  // does.
  EXPECT_EQ(fs::last_write_time(file()), before_write);

  library::IdRedirects tags;
  tags.joined["t1"] = "t2";
  library::IdRedirects contacts;
  contacts.joined["c1"] = "c2";
  EXPECT_EQ(follow_merged_ids_in_workflows(store_, tags, contacts), true);
  EXPECT_EQ(load_workflows(dir_.path())->workflows.at(0).condition,
            ConditionNode::all({ConditionNode::has_tag("t2"),
                                ConditionNode::any({ConditionNode::has_participant("c2")})}));
  // The old ids no longer occur, so following the same redirects again changes nothing and reports
  // false.
  EXPECT_EQ(follow_merged_ids_in_workflows(store_, tags, contacts), false);
}

}  // namespace
}  // namespace tamsu::workflows
