/*
 * Drives the workflow engine against real queue and history files in a temporary folder, with a
 * fake clock and faked ports, and then calls the step runner directly with faked services. An
 * engine test writes the queue file, starts the engine, wakes it, waits for final events and reads
 * both files back to see what was recorded and what stayed queued. Callbacks reach the test from
 * other threads, so what they share with it is atomic or kept under a mutex. Tests that replace a
 * port do so before the engine starts. The step tests need neither engine nor queue: they hand
 * over a run and compare the returned record, the posts made and the files written.
 */
#include "tamsu/workflows/engine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tamsu/common/writer_gate.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::PushIntegrationStep;
using records::QueuedRun;
using records::RunPromptStep;
using records::WorkflowRunProgress;
using records::WorkflowRunRecord;

// Real time, unlike the engine's interval, which the tests move on with the fake clock.
constexpr auto kLimit = 10s;

// Zero steps gives an empty action list, which is a valid run of its own and also the base for
// tests that set their own actions. The steps are identical, so tests tell them apart by index.
QueuedRun queued(std::string id, std::size_t steps, std::uint32_t attempts = 0) {
  QueuedRun run;
  run.run_id = std::move(id);
  run.workflow_id = "w";
  run.workflow_name = "W";
  run.session_id = "tamsu-17";
  run.attempts = attempts;
  for (std::size_t i = 0; i < steps; ++i) run.actions.push_back(PushIntegrationStep{"i"});
  return run;
}

// Fixture for the engine on a real queue file. The default ports replace step execution with a
// fake runner whose work a test supplies through step, and collect the engine's events for the
// test to count.
class WorkflowEngineTest : public ::testing::Test {
 protected:
  WorkflowEngineTest() {
    ports_.queue.profile_dir = dir_.path();
    ports_.queue.clock = &clock_;
    ports_.clock = &clock_;
    // Short against the 50 ms and 100 ms sleeps with which tests show that nothing starts.
    ports_.poll = 20ms;
    ports_.vault_unlocked = [this] { return unlocked_.load(); };
    // The event is stored before on_final runs, but finals() needs the same lock, so a wait on
    // finals() ends only after the handler has returned and what it wrote can be read. The mutex
    // is not recursive: a handler must not call events() or finals().
    ports_.emit = [this](const WorkflowRunProgress& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      if (event.status != "running") on_final(event);
    };
    // Counts the start before any step, so a step can ask whether starts_ is 1 to act on the first
    // start alone. Each step is reported before its work is done, and one that returns counts as
    // "ok". An exception from step leaves the runner without a record, which is how a test makes a
    // run blow up.
    ports_.run_steps = [this](const QueuedRun& run, const StepReporter& report) {
      ++starts_;
      std::vector<records::StepRecord> steps;
      for (std::size_t i = 0; i < run.actions.size(); ++i) {
        report(i, "step " + std::to_string(i));
        // Calling an empty std::function throws, and a test that sets no step would then look like
        // one whose run failed.
        if (step) step(run, i);
        steps.push_back({"step " + std::to_string(i), "ok", 0});
      }
      WorkflowRunRecord record;
      record.run_id = run.run_id;
      record.status = run_status(steps);
      record.steps = std::move(steps);
      return record;
    };
  }
  // The ports' callbacks capture this fixture, so the engine is stopped before the members go. The
  // pointer is null when a test ends before start().
  ~WorkflowEngineTest() override {
    if (engine_) engine_->stop();
  }
  // Replaces the whole queue. A failed assertion returns from this helper only, not from the test
  // that called it.
  void queue(std::vector<QueuedRun> runs) {
    records::QueueFile file;
    file.runs = std::move(runs);
    ASSERT_TRUE(save_workflow_queue(ports_.queue, file));
  }
  // Adds runs behind those queued.
  bool enqueue_raw(std::vector<QueuedRun> runs) {
    // Load and save are two separate calls, so this is for moments when the engine has nothing to
    // write: a change made in between would be overwritten. Its caller adds runs after the earlier
    // ones have ended.
    auto file = load_workflow_queue(ports_.queue);
    if (!file) return false;
    for (QueuedRun& run : runs) file->runs.push_back(std::move(run));
    return save_workflow_queue(ports_.queue, *file).has_value();
  }
  // A queue that cannot be loaded comes back as an empty list, the same as one with no runs.
  std::vector<QueuedRun> queued_runs() {
    auto file = load_workflow_queue(ports_.queue);
    return file ? file->runs : std::vector<QueuedRun>{};
  }
  void start() { engine_ = WorkflowEngine::start(*runtime_, ports_); }
  // The page size caps the count at 5000, well above the 100 records of the largest test here.
  std::size_t history_size() { return read_workflow_history(dir_.path(), 5000, 0).size(); }
  std::vector<WorkflowRunProgress> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts runs that ended with an event. A run that is given up adds to the history but not to
  // this count, so tests that expect one look for it in the history.
  std::size_t finals() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [](const WorkflowRunProgress& e) { return e.status != "running"; }));
  }
  // Moves the engine's clock past its interval.
  void tick() {
    // The clock moves first, so that the look which notify() brings about already finds the
    // interval over.
    clock_.advance(kEngineInterval + 1s);
    engine_->notify();
  }

  // Called with the lock held at each final event.
  std::function<void(const WorkflowRunProgress&)> on_final = [](const WorkflowRunProgress&) {};
  // Each step's work in the fake runner.
  std::function<void(const QueuedRun&, std::size_t)> step;

  tamsu::testing::TempDir dir_{"tamsu-workflow-engine"};
  common::FakeClock clock_;
  // Held by pointer so that a test can shut one runtime down and put a new one in its place, as a
  // restarted program would.
  std::unique_ptr<runtime::Runtime> runtime_ = [] {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    options.max_blocking_threads = 4;
    return std::make_unique<runtime::Runtime>(std::move(*runtime::Runtime::create(options)));
  }();
  EnginePorts ports_;
  std::atomic<bool> unlocked_{true};
  std::atomic<int> starts_{0};
  std::mutex mutex_;
  std::vector<WorkflowRunProgress> events_;
  // Declared last and so released first, while the runtime, the ports and the state used by their
  // callbacks still exist.
  std::shared_ptr<WorkflowEngine> engine_;
};

// A locked vault keeps three runs waiting through clock ticks and wakes. Once it opens, a single
// wake is enough for all three, in queue order.
TEST_F(WorkflowEngineTest, RunsWaitForTheVaultThenRunBackToBack) {
  unlocked_ = false;
  queue({queued("a", 3), queued("b", 3), queued("c", 0)});
  std::vector<std::string> seen_at_final;
  on_final = [&](const WorkflowRunProgress& event) {
    // The run is recorded and gone from the queue before its final event.
    auto history = read_workflow_history(dir_.path(), 10, 0);
    // History pages begin with the newest record, so the run that has just ended must be at the
    // front.
    const bool recorded = !history.empty() && history.front().run_id == event.run_id;
    bool still_queued = false;
    for (const QueuedRun& run : queued_runs()) still_queued |= run.run_id == event.run_id;
    // The handler runs on the engine's side, so it notes its finding as text, and the test thread
    // compares the whole list at the end.
    seen_at_final.push_back(event.run_id + (recorded && !still_queued ? " ok" : " early"));
  };
  start();
  for (int i = 0; i < 3; ++i) tick();
  engine_->wake();
  std::this_thread::sleep_for(50ms);  // several looks at the locked vault
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(queued_runs().size(), 3u);

  unlocked_ = true;
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 3; }, kLimit));
  EXPECT_TRUE(queued_runs().empty());
  EXPECT_EQ(history_size(), 3u);
  auto all = events();
  // Runs a and b each give three "running" events and one final one, and c, with no steps, gives
  // just its final one: nine events, with c's at index 8.
  ASSERT_EQ(all.size(), 4u + 4u + 1u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].status, "running");
    EXPECT_EQ(all[i].step_index, i);
    EXPECT_EQ(all[i].step_count, 3u);
  }
  EXPECT_EQ(all[3].status, "ok");
  // The final event's index equals the step count, one past the last step, and it carries no
  // label.
  EXPECT_EQ(all[3].step_index, 3u);
  EXPECT_EQ(all[3].step_label, "");
  // No steps: no "running" event, one final one at 0 of 0.
  EXPECT_EQ(all[8].run_id, "c");
  EXPECT_EQ(all[8].status, "ok");
  EXPECT_EQ(all[8].step_index, 0u);
  EXPECT_EQ(all[8].step_count, 0u);
  EXPECT_EQ(seen_at_final, (std::vector<std::string>{"a ok", "b ok", "c ok"}));
}

// The bad run throws on both its starts and is then given up, which leaves a "gave-up" record and
// no final event. That is why one final event, the good run's, ends the wait while the history
// holds two records. The single wake covers the retry too: the clock is not moved here.
TEST_F(WorkflowEngineTest, AThrowingRunIsGivenUpAfterTwoStartsAndTheNextStillRuns) {
  std::atomic<int> bad_starts{0};
  step = [&](const QueuedRun& run, std::size_t) {
    if (run.run_id == "bad") {
      ++bad_starts;
      throw std::runtime_error("step blew up");
    }
  };
  queue({queued("bad", 1), queued("good", 1)});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  EXPECT_EQ(bad_starts, 2);
  auto history = read_workflow_history(dir_.path(), 10, 0);
  ASSERT_EQ(history.size(), 2u);
  // Newest first: the bad run was given up before the good one ran, so it comes second.
  EXPECT_EQ(history[1].run_id, "bad");
  EXPECT_EQ(history[1].status, "gave-up");
  EXPECT_EQ(history[0].run_id, "good");
  EXPECT_TRUE(queued_runs().empty());
}

// When a finished run cannot be taken off the queue, it is still first and would be claimed again
// at once. The engine waits out its interval instead: 29 s is too soon, 29 + 2 = 31 s is enough.
TEST_F(WorkflowEngineTest, AFailedRemovalHoldsTheNextClaimForTheInterval) {
  std::unique_ptr<syncsafe::testing::WriteFaults> faults;
  step = [&](const QueuedRun&, std::size_t) {
    // Set up from inside the step, when the claim is already in the file, so that the fault meets
    // the removal and not the claim.
    if (starts_ == 1) faults = std::make_unique<syncsafe::testing::WriteFaults>(dir_.path(), 1);
  };
  bool told = false;
  on_final = [&](const WorkflowRunProgress&) {
    // Lifted at the final event, so the second start's claim and removal succeed. The clock moves
    // on the first final event only, since exchange returns false just once.
    faults.reset();
    // The hold counts from the failed removal, which comes before the
    // run's final event: time passing before the engine looks again (a
    // loaded machine) is part of it.
    if (!std::exchange(told, true)) clock_.advance(29s);
  };
  queue({queued("r", 1)});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  // The run is still first: wakes and 29 s bring no claim.
  engine_->wake();
  engine_->notify();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts_, 1);
  ASSERT_EQ(queued_runs().size(), 1u);
  // The claim of the first start is still in the file, because the write that would have removed
  // the run failed.
  EXPECT_EQ(queued_runs()[0].attempts, 1u);
  clock_.advance(2s);
  engine_->notify();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 2; }, kLimit));
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(queued_runs().empty());
}

// A disk that takes the queue's renames but fails the folder's flush after
// each: every claim and removal is in the file all the same, so each run
// starts once, on its first attempt, and none is given up unstarted.
TEST_F(WorkflowEngineTest, FailedFolderFlushesNeitherCountAStartTwiceNorGiveUpARun) {
  // Noted as run id and attempt number, so that a second start and a start on a raised count both
  // show.
  std::vector<std::string> started;
  step = [&](const QueuedRun& run, std::size_t) {
    // The step runs after its report has returned, outside emit, so taking the fixture's mutex
    // here does not lock it twice.
    std::lock_guard lock(mutex_);
    started.push_back(run.run_id + ":" + std::to_string(run.attempts));
  };
  queue({queued("a", 1), queued("b", 1)});
  // Made after queue(), so the set-up write is not counted. Three failures cover the queue's
  // writes in this test, as a removal also claims the next run: the claim of a, the removal of a
  // with the claim of b, and the removal of b.
  syncsafe::testing::FlushFaults disk(dir_.path(), {std::string(kQueueFile)}, 3);
  start();
  engine_->wake();
  const auto given_up = [&] {
    auto history = read_workflow_history(dir_.path(), 10, 0);
    return static_cast<std::size_t>(
        std::count_if(history.begin(), history.end(),
                      [](const WorkflowRunRecord& r) { return r.status == kGaveUpStatus; }));
  };
  // The clock is moved on at each look, so a claim the engine took as
  // failed is tried again.
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] {
        tick();
        // Either outcome ends the wait, so a run wrongly given up shows in the checks below and
        // not as a timeout.
        return queued_runs().empty() && finals() + given_up() == 2;
      },
      kLimit));
  EXPECT_EQ(disk.flushes_failed(), 3u);
  EXPECT_EQ(given_up(), 0u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(started, (std::vector<std::string>{"a:1", "b:1"}));
}

// The first step locks the vault as it succeeds, so the two pushes after it fail. One "ok" and two
// errors make the run "partial". A run that went through its steps has ended, whatever their
// results, so it leaves the queue after one final event.
TEST_F(WorkflowEngineTest, TheVaultLockedMidRunFailsTheRestAndTheRunIsNotRetried) {
  // Without a runner of its own, the engine carries out the real steps through ports_.steps.
  ports_.run_steps = nullptr;
  ports_.steps.clock = &clock_;
  ports_.steps.analyze =
      [this](std::string_view,
             std::string_view) -> std::expected<records::AnalysisResult, std::string> {
    unlocked_ = false;
    return records::AnalysisResult{"p", "P", "text", 0};
  };
  ports_.steps.push_session = [this](std::string_view, std::string_view, std::string_view,
                                     std::string_view) -> std::expected<void, std::string> {
    if (!unlocked_) return std::unexpected("vault is locked");
    return {};
  };
  QueuedRun run = queued("r", 0);
  run.actions = {RunPromptStep{"p", {}, {}}, PushIntegrationStep{"i"}, PushIntegrationStep{"j"}};
  queue({run});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  auto history = read_workflow_history(dir_.path(), 10, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "partial");
  ASSERT_EQ(history[0].steps.size(), 3u);
  EXPECT_EQ(history[0].steps[0].status, "ok");
  EXPECT_EQ(history[0].steps[1].status, "error: vault is locked");
  EXPECT_EQ(history[0].steps[2].status, "error: vault is locked");
  EXPECT_TRUE(queued_runs().empty());
}

// Four threads add 25 runs each while the engine removes finished ones from the same file. A lost
// update on either side would leave the count short of 100 or bring a run back.
TEST_F(WorkflowEngineTest, EnqueuesFromFourThreadsWhileRunsGoOnLoseNone) {
  records::WorkflowsFile workflows;
  records::Workflow flow;
  flow.id = "w";
  flow.name = "W";
  flow.actions = {PushIntegrationStep{"i"}};
  workflows.workflows = {flow};
  ASSERT_TRUE(save_workflows(dir_.path(), workflows));
  std::atomic<int> ids{0};
  // Called from four threads at once, hence the atomic counter. The ids must differ for the set
  // below to count runs.
  ports_.queue.new_id = [&] { return "run-" + std::to_string(++ids); };
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      SessionSnapshot facts;
      facts.session_id = "tamsu-1";
      for (int i = 0; i < kEach; ++i) {
        if (enqueue_workflow_runs(ports_.queue, records::WorkflowTrigger::Finalized, facts))
          engine_->wake();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Longer than kLimit, because each of the 100 runs costs several synced file writes.
  ASSERT_TRUE(
      tamsu::testing::wait_until([&] { return finals() == std::size_t{kThreads * kEach}; }, 120s));
  std::set<std::string> seen;
  for (const WorkflowRunRecord& record : read_workflow_history(dir_.path(), 5000, 0))
    seen.insert(record.run_id);
  // 100 distinct ids among 100 records means that each run was carried out exactly once: the set
  // alone would hide a repeat, the size alone a loss.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(history_size(), std::size_t{kThreads * kEach});
  EXPECT_TRUE(queued_runs().empty());
}

// Covers both ends of an exit during a step: the process cut off there, and the step finishing
// late while the runtime winds down.
TEST_F(WorkflowEngineTest, AnExitDuringABlockedStepLeavesTheRunForTheNextStart) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> blocked{false};
  step = [&](const QueuedRun&, std::size_t) {
    // Only the first start blocks, so the run can go through when it is taken again.
    if (starts_ == 1) {
      blocked = true;
      std::lock_guard wait(gate);
    }
  };
  queue({queued("r", 1)});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return blocked.load(); }, kLimit));
  const auto before = std::chrono::steady_clock::now();
  engine_->stop();
  // stop() must return although the step's thread is still blocked on the gate, which the test
  // keeps locked until later.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // What a process cut off here leaves: the run queued, its start counted.
  ASSERT_EQ(queued_runs().size(), 1u);
  EXPECT_EQ(queued_runs()[0].attempts, 1u);
  EXPECT_EQ(history_size(), 0u);
  const fs::path queue_file = dir_.path() / kQueueFile;
  std::ostringstream cut_off;
  // Kept because the late finish below takes the run off the queue. Writing these bytes back
  // recreates what a process killed at this point would have left.
  cut_off << std::ifstream(queue_file).rdbuf();

  // A step that ends after the stop, as the program winds down, ends its
  // run: recorded and gone from the queue, so that the next start does not
  // carry it out again (it was left queued, and posted twice).
  held.unlock();
  // Gives the released step up to 5 s to end its run, so the files can be checked right after.
  runtime_->shutdown(5s);
  EXPECT_TRUE(queued_runs().empty());
  EXPECT_EQ(history_size(), 1u);

  // The next start after the cut-off takes it again.
  std::ofstream(queue_file, std::ios::trunc) << cut_off.str();
  // The old runtime has been shut down, so the next start needs a new one.
  runtime_ = std::make_unique<runtime::Runtime>(std::move(*runtime::Runtime::create({})));
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  // One start before the cut-off and one after it. The step does not block the second time.
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(queued_runs().empty());
}

// A run claimed with the last one's removal just as the vault locks is
// started after the opening on that one claim, and an exit before then
// gives the claim back: only real starts count towards giving a run up
// (it started with two, and a crash during it gave it up).
TEST_F(WorkflowEngineTest, ARunClaimedAsTheVaultLocksCountsOnlyItsRealStarts) {
  std::mutex seen_mutex;
  std::vector<std::uint32_t> attempts_at_start;
  step = [&](const QueuedRun& run, std::size_t) {
    std::lock_guard lock(seen_mutex);
    if (run.run_id == "b") attempts_at_start.push_back(run.attempts);
  };
  on_final = [&](const WorkflowRunProgress& event) {
    // The final event of a or c comes when its removal has already claimed the run behind it, so
    // locking here catches b or d claimed but not started. The end of b leaves the vault open, so
    // that c can start.
    if (event.run_id == "a" || event.run_id == "c") unlocked_ = false;
  };
  queue({queued("a", 1), queued("b", 1)});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  // Past the interval with the vault still locked: a second claim of b made here would show as two
  // attempts at its start.
  tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts_, 1);
  unlocked_ = true;
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 2; }, kLimit));
  {
    std::lock_guard lock(seen_mutex);
    // A single entry of 1: b started once, on the claim it was given when a was removed.
    EXPECT_EQ(attempts_at_start, std::vector<std::uint32_t>{1});
  }

  ASSERT_TRUE(enqueue_raw({queued("c", 1), queued("d", 1)}));
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 3; }, kLimit));
  engine_->stop();
  ASSERT_EQ(queued_runs().size(), 1u);
  EXPECT_EQ(queued_runs()[0].run_id, "d");
  // d was claimed when c was removed but never started, so stop() brings its count from 1 back to
  // 0.
  EXPECT_EQ(queued_runs()[0].attempts, 0u);
}

// An exit while a finished run's removal has just claimed the next one:
// the next was never started, so its claim is given back whoever sees the
// exit first (it kept the claim, and one interruption later it was given
// up without ever having been cut off twice).
TEST_F(WorkflowEngineTest, AnExitAsARunEndsGivesBackTheClaimOfTheNext) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> ending{false};
  // Blocks inside emit, which holds the fixture's mutex. Until the gate opens, finals() and
  // events() would block as well, so the test waits on its own flag instead.
  on_final = [&](const WorkflowRunProgress& event) {
    if (event.run_id != "a") return;
    ending = true;
    std::lock_guard wait(gate);
  };
  queue({queued("a", 1), queued("b", 1)});
  start();
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return ending.load(); }, kLimit));
  // The exit comes while the engine's thread is held in the final event of a, after b was claimed.
  // That thread goes on only once the gate is unlocked, and the shutdown gives it time to end.
  engine_->stop();
  held.unlock();
  runtime_->shutdown(5s);
  EXPECT_EQ(starts_, 1);
  ASSERT_EQ(queued_runs().size(), 1u);
  EXPECT_EQ(queued_runs()[0].run_id, "b");
  // Back at 0, so b still has both its starts at the next launch.
  EXPECT_EQ(queued_runs()[0].attempts, 0u);
}

// A profile move copies the files, so a run must not write beside it: a
// run in progress holds the move off, and no run starts while one goes on.
TEST_F(WorkflowEngineTest, ARunAndAProfileMoveExcludeEachOther) {
  common::WriterGate& gate = common::profile_writer_gate();
  std::atomic<int> looks{0};
  // Counts the engine's looks, which is the one sign that it tried at all while the gate is closed
  // and nothing may start.
  ports_.vault_unlocked = [&] {
    ++looks;
    return true;
  };
  std::mutex held;
  std::unique_lock holding(held);
  std::atomic<bool> blocked{false};
  step = [&](const QueuedRun&, std::size_t) {
    blocked = true;
    std::lock_guard wait(held);
  };
  queue({queued("first", 1)});
  {
    // The gate stays closed for as long as this object lives, so the end of the block lets runs
    // start again.
    auto moving = gate.close();
    ASSERT_TRUE(moving);
    start();
    // A second look comes only once the first has given up its claim.
    for (int look = 1; look <= 2; ++look) {
      engine_->wake();
      ASSERT_TRUE(tamsu::testing::wait_until([&] { return looks >= look; }, kLimit));
    }
    EXPECT_EQ(starts_, 0);
    ASSERT_EQ(queued_runs().size(), 1u);
    // Neither look may leave a mark: an attempt counted without a start would bring the run closer
    // to being given up.
    EXPECT_EQ(queued_runs()[0].attempts, 0u);
  }
  // The looks under the closed gate came to nothing, so the engine is woken again now that it is
  // open.
  engine_->wake();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return blocked.load(); }, kLimit));
  auto refused = gate.close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a workflow is running \u2014 wait until it is done");
  holding.unlock();
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return finals() == 1; }, kLimit));
  EXPECT_TRUE(queued_runs().empty());
  // The pass goes with the run.
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return gate.close().has_value(); }, kLimit));
}

// Fixture for run_workflow_steps alone. The fakes know one prompt, "builtin:pm", one destination,
// "hook", and one approved folder, out_. Other ids and folders bring out the error paths.
class WorkflowStepsTest : public ::testing::Test {
 protected:
  WorkflowStepsTest() {
    services_.clock = &clock_;
    // An id with no name falls back to the id itself in the step's label, as in "Run prompt:
    // gone".
    services_.prompt_name = [](std::string_view id) -> std::optional<std::string> {
      if (id == "builtin:pm") return "Project manager";
      return std::nullopt;
    };
    services_.integration_name = [](std::string_view id) -> std::optional<std::string> {
      if (id == "hook") return "Team hook";
      return std::nullopt;
    };
    // Reads markdown_ at each call, so a test can change the analysis between two runs.
    services_.analyze =
        [this](std::string_view,
               std::string_view prompt) -> std::expected<records::AnalysisResult, std::string> {
      if (prompt != "builtin:pm") return std::unexpected("config: unknown prompt: gone");
      return records::AnalysisResult{"builtin:pm", "Project manager", markdown_, 0};
    };
    services_.post = [this](std::string_view, std::string_view id, const std::string& document,
                            std::string_view key,
                            std::string_view) -> std::expected<void, std::string> {
      // Recorded before the destination is checked, so refused posts are in the list too and count
      // in the tests' totals.
      posts_.push_back(std::string(id) + " " + std::string(key) + " " + document);
      if (id != "hook") return std::unexpected("config: no such destination: " + std::string(id));
      return {};
    };
    services_.folder_approved = [this](std::string_view folder) { return folder == out_.string(); };
    fs::create_directories(out_);
  }
  // The session is "tamsu-17", from queued(). This and the default title go into the output file
  // names that the tests expect.
  QueuedRun run(std::vector<records::ActionStep> actions,
                std::optional<std::string> title = "Q3: Plan / Review") {
    QueuedRun run = queued("run-1", 0);
    run.session_title = std::move(title);
    run.tag_ids = {"t1"};
    run.actions = std::move(actions);
    return run;
  }
  RunPromptStep write_step(std::string folder, std::optional<std::string> send = std::nullopt) {
    return RunPromptStep{"builtin:pm", std::move(send), std::move(folder)};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_))
      names.push_back(entry.path().filename().string());
    return names;
  }
  // Binary, so the comparison is byte for byte. A file that cannot be opened reads as an empty
  // string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  tamsu::testing::TempDir dir_{"tamsu-workflow-steps"};
  // Built from dir_, so it must be declared after it.
  fs::path out_ = dir_.path() / "out";
  // 2026-01-05T10:00:00Z
  common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767607200))};
  std::string markdown_ = "# Notes\n\nPlan it.\n";
  std::vector<std::string> posts_;
  StepServices services_;
};

TEST_F(WorkflowStepsTest, StatusesLabelsAndTheRunsOutcome) {
  std::vector<std::pair<std::size_t, std::string>> reported;
  StepReporter report = [&](std::size_t index, std::string_view label) {
    reported.emplace_back(index, std::string(label));
  };
  auto record = run_workflow_steps(run({PushIntegrationStep{"hook"}, RunPromptStep{"gone", {}, {}},
                                        RunPromptStep{"builtin:pm", {}, {}}}),
                                   services_, report);
  // "partial" needs at least one step of each kind: the unknown prompt fails and the last step
  // succeeds.
  EXPECT_EQ(record.status, "partial");
  ASSERT_EQ(record.steps.size(), 3u);
  EXPECT_EQ(record.steps[0].label, "Send to Team hook");
  EXPECT_EQ(record.steps[1].label, "Run prompt: gone");
  EXPECT_EQ(record.steps[1].status, "error: config: unknown prompt: gone");
  EXPECT_EQ(record.steps[2].label, "Run prompt: Project manager");
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2], (std::pair<std::size_t, std::string>{2, "Run prompt: Project manager"}));
  EXPECT_EQ(record.at_unix_seconds, 1767607200);
  // A "finalized"-less notice: the meeting facts only, keys in order, one
  // key per step.
  ASSERT_EQ(posts_.size(), 0u);  // the finalized push goes through push_session
  auto deleted = run({PushIntegrationStep{"hook"}, PushIntegrationStep{"other"}}, std::nullopt);
  deleted.trigger = records::WorkflowTrigger::Deleted;
  // An empty reporter is accepted, so steps can run with nobody listening.
  record = run_workflow_steps(deleted, services_, {});
  EXPECT_EQ(record.status, "partial");
  EXPECT_EQ(record.steps[1].label, "Send to other");
  // Both posts were attempted: the failure at "other" is a status on its own step.
  ASSERT_EQ(posts_.size(), 2u);
  // The key is the run id and the step's index, so the second post below carries run-1:1. A run
  // without a title sends null and keeps the field.
  EXPECT_EQ(posts_[0],
            R"(hook run-1:0 {"at_unix_seconds":1767607200,"event":"deleted","meeting":)"
            R"({"session_id":"tamsu-17","tag_ids":["t1"],"title":null},"source":"tamsu"})");
  EXPECT_TRUE(posts_[1].starts_with("other run-1:1 "));

  // Every step failing: "error"; long and many-line failures on one line;
  // addresses cut to their origin.
  services_.push_session = [](std::string_view, std::string_view, std::string_view,
                              std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("provider: POST https://hooks.example/T0/secret: refused");
  };
  services_.analyze = [](std::string_view,
                         std::string_view) -> std::expected<records::AnalysisResult, std::string> {
    return std::unexpected(std::string(150, 'x') + "\n" + std::string(150, 'y'));
  };
  record = run_workflow_steps(run({PushIntegrationStep{"hook"}, RunPromptStep{"p", {}, {}}}),
                              services_, {});
  EXPECT_EQ(record.status, "error");
  // The cut reaches to the next space, so the colon that touched the path goes with it.
  EXPECT_EQ(record.steps[0].status, "error: provider: POST https://hooks.example refused");
  // The line break becomes a space and the text is cut to 200 characters, not counting the "error:
  // " prefix: 150 + 1 + 49.
  EXPECT_EQ(record.steps[1].status, "error: " + std::string(150, 'x') + " " + std::string(49, 'y'));
  // A run without steps has nothing that failed.
  EXPECT_EQ(run_status({}), "ok");
}

TEST_F(WorkflowStepsTest, OutputFilesAreNamedAfterTheRunAndWrittenPrivately) {
  // Letters and digits stay and other characters become one hyphen each, so the colon and space
  // after Q3 give two. The count is by character and not by byte: the accented letter, the cup and
  // the two spaces around it give four. Hyphens at the ends are dropped, so "!!!" leaves nothing
  // and the name is the same as for no title.
  const struct {
    std::optional<std::string> title;
    std::string file;
  } cases[] = {
      {"Q3: Plan / Review", "2026-01-05-Q3--Plan---Review-tamsu-17-builtin-pm.md"},
      {"Caf\u00e9 \u2615 talk", "2026-01-05-Caf----talk-tamsu-17-builtin-pm.md"},
      {"!!!", "2026-01-05-tamsu-17-builtin-pm.md"},
      {std::nullopt, "2026-01-05-tamsu-17-builtin-pm.md"},
      {std::string(59, 'a') + " b",
       "2026-01-05-" + std::string(59, 'a') + "-tamsu-17-builtin-pm.md"},
  };
  // The last case has 61 characters. Cut to 60, it ends in the hyphen made from the space, which
  // is then dropped, so 59 letters remain; trimming before the cut would leave that hyphen in
  // place.
  for (const auto& c : cases) {
    EXPECT_EQ(output_file_name(clock_, c.title, "tamsu-17", "builtin:pm"), c.file);
  }
  const fs::path target = out_ / cases[0].file;
  const fs::path elsewhere = dir_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep me";
  // A link waits where the output belongs. The write must replace the link itself, not follow it
  // and overwrite the file it points to.
  fs::create_symlink(elsewhere, target);
  auto record = run_workflow_steps(run({write_step(out_.string())}), services_, {});
  ASSERT_EQ(record.steps[0].status, "ok");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read(target), markdown_);
  EXPECT_EQ(read(elsewhere), "keep me");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  markdown_ = "second run";
  record = run_workflow_steps(run({write_step(out_.string())}), services_, {});
  EXPECT_EQ(read(target), "second run");
  // Same day, title, session and prompt give the same name, so the second run replaces the first
  // one's file.
  EXPECT_EQ(files().size(), 1u);
}

// A disk that takes the rename of the output file but fails the folder's
// flush after it: the notes are there for the user to open, so the step is
// done. Its history line said it failed though the file stood.
TEST_F(WorkflowStepsTest, AnOutputFileInPlaceThoughItsFolderFlushFailedIsWritten) {
  // The fault applies to a file by name, so the name is worked out from the same title, session
  // and prompt that run() uses.
  const std::string name = output_file_name(clock_, "Q3: Plan / Review", "tamsu-17", "builtin:pm");
  // Declared outside the block so that the record outlives the fault.
  std::optional<records::WorkflowRunRecord> record;
  {
    syncsafe::testing::FlushFaults disk(out_, {name}, 1);
    record = run_workflow_steps(run({write_step(out_.string())}), services_, {});
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  EXPECT_EQ(record->steps[0].status, "ok");
  EXPECT_EQ(record->status, "ok");
  EXPECT_EQ(read(out_ / name), markdown_);
}

// The first four cases are refused for their folder: relative, a plain file, not there, and
// existing but not approved. The fifth has a good folder but a destination that refuses the post.
TEST_F(WorkflowStepsTest, AFolderThatIsNoneOrNotPickedOrAFailedSendWritesNothing) {
  std::ofstream(dir_.path() / "plain") << "x";
  fs::create_directories(dir_.path() / "typed");
  const std::string relative = "out";
  const std::string plain = (dir_.path() / "plain").string();
  const std::string missing = (dir_.path() / "missing").string();
  const std::string typed = (dir_.path() / "typed").string();
  const struct {
    RunPromptStep step;
    std::string status;
  } cases[] = {
      {write_step(relative),
       "error: config: workflow output folder out is not an existing absolute folder"},
      {write_step(plain),
       "error: config: workflow output folder " + plain + " is not an existing absolute folder"},
      {write_step(missing),
       "error: config: workflow output folder " + missing + " is not an existing absolute folder"},
      {write_step(typed), "error: config: workflow output folder " + typed +
                              " was not chosen in Tamsu's folder picker"},
      {write_step(out_.string(), "nowhere"), "error: config: no such destination: nowhere"},
  };
  for (const auto& c : cases) {
    auto record = run_workflow_steps(run({c.step}), services_, {});
    // Statuses are cut in length and the temporary paths can be long, so only the first 200
    // characters of each are compared.
    EXPECT_EQ(record.steps[0].status.substr(0, 200), c.status.substr(0, 200))
        << c.step.write_to_dir.value_or("");
  }
  // Also covers the failed send: its folder was fine, but the send comes before the write and its
  // failure ends the step.
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "typed"));
  // With the send going through, the analysis travels first.
  auto record = run_workflow_steps(run({write_step(out_.string(), "hook")}), services_, {});
  EXPECT_EQ(record.steps[0].status, "ok");
  // The first post is the refused one to "nowhere" from the last case above, so this run's post is
  // at index 1.
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_TRUE(posts_[1].starts_with(
      R"(hook run-1:0 {"analysis":{"markdown":"# Notes\n\nPlan it.\n","prompt_id":"builtin:pm",)"
      R"("prompt_name":"Project manager"},"meeting":{"session_id":"tamsu-17")"))
      << posts_[1];
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace tamsu::workflows
