// The program quitting while a run's steps go on: the step under way ends
// its run, the steps after it are not started, and a run whose first step
// had not started waits for the next start.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/workflows/engine.hpp"

namespace tamsu::workflows {
namespace {

using namespace std::chrono_literals;
using records::QueuedRun;

class WorkflowEngineExitTest : public ::testing::Test {
 protected:
  WorkflowEngineExitTest() {
    ports_.queue.profile_dir = dir_.path();
    ports_.poll = 20ms;
    ports_.vault_unlocked = [] { return true; };
    // The real steps: three notices to one destination.
    ports_.steps.integration_name = [this](std::string_view) -> std::optional<std::string> {
      if (hold_label_) wait_here();
      return "Hook";
    };
    ports_.steps.post = [this](std::string_view, std::string_view, const std::string&,
                               std::string_view,
                               std::string_view) -> std::expected<void, std::string> {
      ++posts_;
      if (posts_ == 1 && !hold_label_) wait_here();
      return {};
    };
    QueuedRun run;
    run.run_id = "r";
    run.workflow_id = "w";
    run.workflow_name = "W";
    run.session_id = "tamsu-1";
    run.trigger = records::WorkflowTrigger::Deleted;
    run.actions.assign(3, records::PushIntegrationStep{"i"});
    records::QueueFile file;
    file.runs = {run};
    EXPECT_TRUE(save_workflow_queue(ports_.queue, file));
  }

  // Blocks the step's thread until the test lets it go.
  void wait_here() {
    reached_ = true;
    std::lock_guard wait(gate_);
  }

  // Starts the engine, waits for the held step, quits, then lets it go.
  void quit_while_held() {
    std::unique_lock held(gate_);
    auto engine = WorkflowEngine::start(*runtime_, ports_);
    engine->wake();
    ASSERT_TRUE(tamsu::testing::wait_until([&] { return reached_.load(); }, 10s));
    engine->stop();
    held.unlock();
    runtime_->shutdown(5s);
  }

  std::vector<QueuedRun> queued() {
    auto file = load_workflow_queue(ports_.queue);
    return file ? file->runs : std::vector<QueuedRun>{};
  }

  tamsu::testing::TempDir dir_{"tamsu-workflow-exit"};
  std::unique_ptr<runtime::Runtime> runtime_ =
      std::make_unique<runtime::Runtime>(std::move(*runtime::Runtime::create({})));
  EnginePorts ports_;
  std::mutex gate_;
  std::atomic<bool> reached_{false};
  std::atomic<int> posts_{0};
  bool hold_label_ = false;
};

TEST_F(WorkflowEngineExitTest, AQuitDuringAStepEndsTheRunWithoutStartingTheStepsAfterIt) {
  quit_while_held();
  EXPECT_EQ(posts_.load(), 1);
  EXPECT_TRUE(queued().empty());
  auto history = read_workflow_history(dir_.path(), 10, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "partial");
  std::vector<std::string> statuses;
  for (const records::StepRecord& step : history[0].steps) statuses.push_back(step.status);
  const std::string not_run = "error: " + std::string(kNotRunText);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", not_run, not_run}));
}

TEST_F(WorkflowEngineExitTest, AQuitBeforeTheFirstStepLeavesTheRunQueuedAsItWas) {
  hold_label_ = true;
  quit_while_held();
  EXPECT_EQ(posts_.load(), 0);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].attempts, 0u);
  EXPECT_TRUE(read_workflow_history(dir_.path(), 10, 0).empty());
}

}  // namespace
}  // namespace tamsu::workflows
