#include "tamsu/workflows/queue.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using records::ConditionNode;
using records::PushIntegrationStep;
using records::QueuedRun;
using records::Workflow;
using records::WorkflowTrigger;

class WorkflowQueueTest : public ::testing::Test {
 protected:
  WorkflowQueueTest() {
    queue_.profile_dir = dir_.path();
    queue_.clock = &clock_;
    queue_.new_id = [this] { return "run-" + std::to_string(++ids_); };
    queue_.on_damaged = [this](std::string_view name) { damaged_.emplace_back(name); };
  }
  fs::path queue_file() const { return dir_.path() / kQueueFile; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write(const fs::path& path, std::string_view text) const {
    std::ofstream(path, std::ios::binary) << text;
  }
  static Workflow workflow(std::string id, WorkflowTrigger trigger = WorkflowTrigger::Finalized,
                           ConditionNode condition = ConditionNode::all(), bool enabled = true) {
    Workflow w;
    w.id = id;
    w.name = "Flow " + id;
    w.enabled = enabled;
    w.trigger = trigger;
    w.condition = std::move(condition);
    w.actions = {PushIntegrationStep{"i1"}};
    return w;
  }
  void store(std::vector<Workflow> workflows) const {
    records::WorkflowsFile file;
    file.workflows = std::move(workflows);
    ASSERT_TRUE(save_workflows(dir_.path(), file));
  }
  static SessionSnapshot session(std::optional<std::string> title = "Plan review") {
    SessionSnapshot facts;
    facts.session_id = "tamsu-1";
    facts.title = std::move(title);
    facts.tag_ids = {"t1", "t2"};
    return facts;
  }
  static QueuedRun queued(std::string id, std::uint32_t attempts) {
    QueuedRun run;
    run.run_id = std::move(id);
    run.workflow_id = "w";
    run.workflow_name = "W";
    run.session_id = "tamsu-1";
    run.attempts = attempts;
    return run;
  }
  std::vector<std::string> history_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read(dir_.path() / kHistoryFolder / "current.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  tamsu::testing::TempDir dir_{"tamsu-workflow-queue"};
  common::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  QueueContext queue_;
  int ids_ = 0;
  std::vector<std::string> damaged_;
};

TEST_F(WorkflowQueueTest, DispatchQueuesTheMatchingWorkflowsInFileOrder) {
  store({workflow("a"), workflow("off", WorkflowTrigger::Finalized, ConditionNode::all(), false),
         workflow("del", WorkflowTrigger::Deleted),
         workflow("nope", WorkflowTrigger::Finalized, ConditionNode::has_tag("t9")),
         workflow("b", WorkflowTrigger::Finalized, ConditionNode::title_contains("PLAN"))});
  auto added = enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session());
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);
  auto file = load_workflow_queue(queue_);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->runs.size(), 2u);
  EXPECT_EQ(file->runs[0].workflow_id, "a");
  EXPECT_EQ(file->runs[1].workflow_id, "b");
  EXPECT_NE(file->runs[0].run_id, file->runs[1].run_id);
  for (const QueuedRun& run : file->runs) {
    EXPECT_EQ(run.attempts, 0u);
    EXPECT_EQ(run.created_at_unix_seconds, 1'700'000'000);
    EXPECT_EQ(run.tag_ids, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(run.session_title, "Plan review");
  }

  // None applying: the queue is not written at all.
  fs::remove(queue_file());
  auto none = enqueue_workflow_runs(queue_, WorkflowTrigger::Imported, session());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(queue_file()));

  // Titles: none stays none, an empty one stays empty.
  store({workflow("a")});
  ASSERT_TRUE(enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session(std::nullopt)));
  ASSERT_TRUE(enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session("")));
  file = load_workflow_queue(queue_);
  ASSERT_EQ(file->runs.size(), 2u);
  EXPECT_EQ(file->runs[0].session_title, std::nullopt);
  EXPECT_EQ(file->runs[1].session_title, "");
  EXPECT_NE(read(queue_file()).find("\"session_title\": null"), std::string::npos);

  // An unreadable store queues nothing and says why.
  write(dir_.path() / kWorkflowsFile, "{");
  auto broken = enqueue_workflow_runs(queue_, WorkflowTrigger::Deleted, session());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("parse workflows.json: ")) << broken.error().text;
  EXPECT_EQ(load_workflow_queue(queue_)->runs.size(), 2u);
}

TEST_F(WorkflowQueueTest, TheFileKeepsItsVersionAndDropsWhatItDoesNotKnow) {
  // No file: a claim and a recovery write nothing.
  EXPECT_FALSE(claim_next_run(queue_));
  EXPECT_TRUE(recover_startup(queue_));
  EXPECT_FALSE(fs::exists(queue_file()));

  store({workflow("a")});
  write(queue_file(), "[7]");
  EXPECT_EQ(load_workflow_queue(queue_)->schema_version, 7u);
  ASSERT_TRUE(enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session()));
  EXPECT_TRUE(read(queue_file()).starts_with("{\n  \"schema_version\": 7,\n"))
      << read(queue_file());

  // An extra top-level member loads and is gone at the next save.
  std::string text = read(queue_file());
  text.insert(1, "\n  \"extra\": {\"deep\": [1]},");
  write(queue_file(), text);
  auto loaded = load_workflow_queue(queue_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->runs.size(), 1u);
  ASSERT_TRUE(claim_next_run(queue_));
  EXPECT_EQ(read(queue_file()).find("extra"), std::string::npos);

  // A recovery that gives a run up writes version 1.
  ASSERT_TRUE(claim_next_run(queue_));  // attempts 2
  ASSERT_TRUE(recover_startup(queue_));
  EXPECT_TRUE(read(queue_file()).starts_with("{\n  \"schema_version\": 1,\n"));
  EXPECT_TRUE(load_workflow_queue(queue_)->runs.empty());
  EXPECT_TRUE(damaged_.empty());
}

TEST_F(WorkflowQueueTest, ADirectoryInPlaceOfTheFileLoadsEmptyAndRefusesEverySave) {
  fs::create_directory(queue_file());
  auto loaded = load_workflow_queue(queue_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->runs.empty());
  store({workflow("a")});
  auto added = enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, WorkflowError::Kind::Io);
  auto removed = remove_queued_run(queue_, "x");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, WorkflowError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(queue_file()));
}

TEST_F(WorkflowQueueTest, ADamagedQueueIsSetAsideOnceAndTheRunsLandInAFreshFile) {
  write(queue_file(), "{\"runs\": [garbage");
  store({workflow("a")});
  auto added = enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session());
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1u);
  const std::string aside = "workflow_queue.json.corrupt-1700000000";
  EXPECT_EQ(damaged_, std::vector<std::string>{aside});
  EXPECT_EQ(read(dir_.path() / aside), "{\"runs\": [garbage");
  auto file = load_workflow_queue(queue_);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->runs.size(), 1u);
  EXPECT_EQ(damaged_.size(), 1u);

  // Damaged again within the same second: the first copy stays as it was.
  write(queue_file(), "[1, 2, 3]");
  ASSERT_TRUE(enqueue_workflow_runs(queue_, WorkflowTrigger::Finalized, session()));
  EXPECT_EQ(damaged_, (std::vector<std::string>{aside, aside + "-2"}));
  EXPECT_EQ(read(dir_.path() / aside), "{\"runs\": [garbage");
  EXPECT_EQ(read(dir_.path() / (aside + "-2")), "[1, 2, 3]");
}

TEST_F(WorkflowQueueTest, ClaimsRemovalsAndTheStartUpRecovery) {
  records::QueueFile file;
  file.runs = {queued("r0", 0), queued("r1", 1), queued("r2", 2), queued("r3", 3)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  ASSERT_TRUE(recover_startup(queue_));
  auto kept = load_workflow_queue(queue_);
  ASSERT_EQ(kept->runs.size(), 2u);
  EXPECT_EQ(kept->runs[0].run_id, "r0");
  EXPECT_EQ(kept->runs[1].run_id, "r1");
  auto lines = history_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"run_id":"r2","at_unix_seconds":1700000000,"workflow_id":"w","workflow_name":"W",)"
            R"("session_id":"tamsu-1","session_title":null,"trigger":"finalized",)"
            R"("status":"gave-up","steps":[]})");
  EXPECT_NE(lines[1].find("\"r3\""), std::string::npos);

  // All below the limit: nothing is written.
  const auto before = fs::last_write_time(queue_file());
  const std::string bytes = read(queue_file());
  ASSERT_TRUE(recover_startup(queue_));
  EXPECT_EQ(read(queue_file()), bytes);
  EXPECT_EQ(fs::last_write_time(queue_file()), before);

  // A claim raises the first run and keeps both; a first run started twice
  // is given up and the next one claimed.
  auto claimed = claim_next_run(queue_);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->run_id, "r0");
  EXPECT_EQ(claimed->attempts, 1u);
  claimed = claim_next_run(queue_);
  EXPECT_EQ(claimed->run_id, "r0");
  claimed = claim_next_run(queue_);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->run_id, "r1");
  EXPECT_EQ(claimed->attempts, 2u);
  EXPECT_EQ(history_lines().size(), 3u);
  EXPECT_EQ(load_workflow_queue(queue_)->runs.size(), 1u);

  // One removal drops every run of the id.
  file.runs = {queued("same", 0), queued("other", 0), queued("same", 1)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  ASSERT_TRUE(remove_queued_run(queue_, "same"));
  kept = load_workflow_queue(queue_);
  ASSERT_EQ(kept->runs.size(), 1u);
  EXPECT_EQ(kept->runs[0].run_id, "other");
}

// A start-up that cannot write the queue gives up nothing yet: the next
// start records each run it gives up once.
TEST_F(WorkflowQueueTest, AGivenUpRunIsRecordedOnceWhenTheFirstRecoveryCannotSave) {
  records::QueueFile file;
  file.runs = {queued("r0", 0), queued("r2", 2)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  {
    syncsafe::testing::WriteFaults faults(queue_file(), 1);
    ASSERT_FALSE(recover_startup(queue_));
    ASSERT_TRUE(faults.fired());
  }
  EXPECT_EQ(load_workflow_queue(queue_)->runs.size(), 2u);
  ASSERT_TRUE(recover_startup(queue_));
  ASSERT_EQ(history_lines().size(), 1u);
  EXPECT_NE(history_lines()[0].find("\"r2\""), std::string::npos);
  ASSERT_EQ(load_workflow_queue(queue_)->runs.size(), 1u);
}

// The engine's step from one run to the next: the removal and the next
// claim in one rewrite, a first run started twice given up on the way;
// nothing of either when the queue cannot be written.
TEST_F(WorkflowQueueTest, ARemovalClaimsTheNextRunInTheSameRewrite) {
  records::QueueFile file;
  file.runs = {queued("done", 1), queued("tired", 2), queued("next", 0), queued("last", 0)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  auto claimed = remove_and_claim_next(queue_, "done");
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->run_id, "next");
  EXPECT_EQ((*claimed)->attempts, 1u);
  auto left = load_workflow_queue(queue_);
  ASSERT_EQ(left->runs.size(), 2u);
  EXPECT_EQ(left->runs[0].run_id, "next");
  EXPECT_EQ(left->runs[0].attempts, 1u);
  const auto lines = history_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("run_id":"tired")"), std::string::npos) << lines[0];

  claimed = remove_and_claim_next(queue_, "next");
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->run_id, "last");
  claimed = remove_and_claim_next(queue_, "last");
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  EXPECT_TRUE(load_workflow_queue(queue_)->runs.empty());

  ASSERT_TRUE(save_workflow_queue(queue_, file));
  fs::remove(queue_file());
  fs::create_directory(queue_file());
  claimed = remove_and_claim_next(queue_, "done");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, WorkflowError::Kind::Io);
  EXPECT_EQ(history_lines().size(), 1u);
}

// A disk that takes the queue's rename but cannot flush the folder after
// it: the file holds the change, so each operation goes on from what it
// holds. Were the change taken as not made, the next claim would count the
// same start again (a run given up that never ran), and the runs a claim or
// a recovery gave up would leave the file without their history lines.
TEST_F(WorkflowQueueTest, AChangeInPlaceWhoseFolderFlushFailedIsTheOneTheFileHolds) {
  store({workflow("a")});
  const struct {
    std::string_view name;
    std::vector<QueuedRun> before;
    std::function<std::optional<std::string>(QueueContext&)> change;
    // What the change told, the runs left as "{id}:{attempts}", and the
    // runs given up.
    std::string told;
    std::vector<std::string> left;
    std::vector<std::string> gave_up;
  } cases[] = {
      {"claim",
       {queued("r0", 0)},
       [](QueueContext& q) -> std::optional<std::string> {
         auto run = claim_next_run(q);
         if (!run) return std::nullopt;
         return run->run_id + ":" + std::to_string(run->attempts);
       },
       "r0:1",
       {"r0:1"},
       {}},
      {"claim past a run started twice",
       {queued("tired", 2), queued("next", 0)},
       [](QueueContext& q) -> std::optional<std::string> {
         auto run = claim_next_run(q);
         if (!run) return std::nullopt;
         return run->run_id + ":" + std::to_string(run->attempts);
       },
       "next:1",
       {"next:1"},
       {"tired"}},
      {"removal and the next claim",
       {queued("done", 1), queued("tired", 2), queued("next", 0)},
       [](QueueContext& q) -> std::optional<std::string> {
         auto run = remove_and_claim_next(q, "done");
         if (!run || !*run) return std::nullopt;
         return (*run)->run_id + ":" + std::to_string((*run)->attempts);
       },
       "next:1",
       {"next:1"},
       {"tired"}},
      {"recovery",
       {queued("r0", 0), queued("r2", 2)},
       [](QueueContext& q) -> std::optional<std::string> {
         if (!recover_startup(q)) return std::nullopt;
         return "recovered";
       },
       "recovered",
       {"r0:0"},
       {"r2"}},
      {"enqueue",
       {queued("r0", 0)},
       [](QueueContext& q) -> std::optional<std::string> {
         auto added = enqueue_workflow_runs(q, WorkflowTrigger::Finalized, session());
         if (!added) return std::nullopt;
         return std::to_string(*added) + " added";
       },
       "1 added",
       {"r0:0", "run-1:0"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ids_ = 0;
    fs::remove_all(dir_.path() / kHistoryFolder);
    records::QueueFile file;
    file.runs = c.before;
    ASSERT_TRUE(save_workflow_queue(queue_, file));
    std::optional<std::string> result;
    {
      syncsafe::testing::FlushFaults disk(dir_.path(), {std::string(kQueueFile)}, 1);
      result = c.change(queue_);
      EXPECT_EQ(disk.flushes_failed(), 1u);
    }
    EXPECT_EQ(result, c.told);
    std::vector<std::string> left;
    const auto after = load_workflow_queue(queue_);
    ASSERT_TRUE(after);
    for (const QueuedRun& run : after->runs)
      left.push_back(run.run_id + ":" + std::to_string(run.attempts));
    EXPECT_EQ(left, c.left);
    std::vector<std::string> gave_up;
    for (const auto& record : read_workflow_history(dir_.path(), 10, 0)) {
      EXPECT_EQ(record.status, kGaveUpStatus);
      gave_up.push_back(record.run_id);
    }
    EXPECT_EQ(gave_up, c.gave_up);
  }

  // A claim whose rename never landed is not made: the file keeps the run
  // as it was.
  records::QueueFile file;
  file.runs = {queued("r0", 0)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  {
    syncsafe::testing::WriteFaults faults(queue_file(), 1);
    EXPECT_FALSE(claim_next_run(queue_));
    ASSERT_TRUE(faults.fired());
  }
  EXPECT_EQ(load_workflow_queue(queue_)->runs.at(0).attempts, 0u);
}

// The queue this process wrote last is kept parsed, but never in place of
// what the file holds: bytes changed behind its back, of the same length and
// within the same clock tick, are what the next change works on.
TEST_F(WorkflowQueueTest, AQueueChangedBehindItsBackIsReadAgain) {
  records::QueueFile file;
  file.runs = {queued("r1", 0), queued("r2", 0)};
  ASSERT_TRUE(save_workflow_queue(queue_, file));
  std::string text = read(queue_file());
  text.replace(text.find("\"r1\""), 4, "\"r7\"");
  {
    std::fstream in_place(queue_file(), std::ios::in | std::ios::out | std::ios::binary);
    in_place << text;
  }
  auto claimed = claim_next_run(queue_);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->run_id, "r7");
  ASSERT_TRUE(remove_queued_run(queue_, "r7"));
  auto left = load_workflow_queue(queue_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->runs.size(), 1u);
  EXPECT_EQ(left->runs[0].run_id, "r2");

  // Gone behind its back: the queue is empty, not what was kept.
  fs::remove(queue_file());
  EXPECT_FALSE(claim_next_run(queue_));
  EXPECT_TRUE(load_workflow_queue(queue_)->runs.empty());
}

TEST_F(WorkflowQueueTest, HistoryPagesNewestFirstWithoutTitles) {
  EXPECT_TRUE(read_workflow_history(dir_.path(), 10, 0).empty());
  for (int i = 0; i < 30; ++i) {
    records::WorkflowRunRecord record;
    record.run_id = "r" + std::to_string(i);
    record.session_title = "Secret title";
    record.status = "ok";
    ASSERT_TRUE(append_workflow_history(dir_.path(), record));
  }
  EXPECT_EQ(history_lines().size(), 30u);
  EXPECT_EQ(history_lines()[0].find("Secret"), std::string::npos);
  auto page = read_workflow_history(dir_.path(), 10, 5);
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(page.front().run_id, "r24");
  EXPECT_EQ(page.back().run_id, "r15");
  EXPECT_EQ(page.front().session_title, std::nullopt);
  EXPECT_TRUE(read_workflow_history(dir_.path(), 10, 30).empty());
  EXPECT_TRUE(read_workflow_history(dir_.path(), 0, 0).empty());
}

}  // namespace
}  // namespace tamsu::workflows
