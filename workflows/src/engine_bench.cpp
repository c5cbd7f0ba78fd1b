// The run queue and the history at the sizes the engine meets: a
// "finalized" dispatch (50 workflows, 10 of them matching) onto a queue of
// 1,000 waiting runs, beside one synced write of such a queue alone; and a
// page of the history over a full store (five files of 400 KiB), from its
// newest end and 1,800 records in.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsu/runtime/runtime.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/workflows/engine.hpp"
#include "tamsu/workflows/queue.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;

records::QueuedRun waiting_run(int index) {
  records::QueuedRun run;
  run.run_id = "0b7d5f7e-3f0b-4e5c-9a8e-" + std::to_string(100000000000 + index);
  run.workflow_id = "workflow-" + std::to_string(index % 50);
  run.workflow_name = "Weekly planning follow-up " + std::to_string(index % 50);
  run.session_id = "tamsu-" + std::to_string(1700000000 + index);
  run.session_title = "Quarterly planning review";
  run.tag_ids = {"tag-1", "tag-2"};
  run.actions = {records::RunPromptStep{"builtin:pm", "integration-1", "/home/user/notes"},
                 records::PushIntegrationStep{"integration-2"}};
  run.created_at_unix_seconds = 1'700'000'000 + index;
  return run;
}

records::QueueFile full_queue() {
  records::QueueFile file;
  for (int i = 0; i < 1000; ++i) file.runs.push_back(waiting_run(i));
  return file;
}

void BM_QueueWriteAlone(benchmark::State& state) {
  tamsu::testing::TempDir dir{"tamsu-queue-bench"};
  const std::string bytes = records::serialize_queue_file(full_queue());
  for (auto _ : state) {
    if (!syncsafe::write_atomic_synced(dir.path() / workflows::kQueueFile,
                                       syncsafe::as_bytes(bytes)))
      std::abort();
  }
}
BENCHMARK(BM_QueueWriteAlone)->Unit(benchmark::kMillisecond);

void BM_DispatchOntoAFullQueue(benchmark::State& state) {
  tamsu::testing::TempDir dir{"tamsu-queue-bench"};
  records::WorkflowsFile stored;
  for (int i = 0; i < 50; ++i) {
    records::Workflow workflow;
    workflow.id = "workflow-" + std::to_string(i);
    workflow.name = "Workflow " + std::to_string(i);
    workflow.condition =
        i % 5 == 0 ? records::ConditionNode::all() : records::ConditionNode::has_tag("never");
    workflow.actions = {records::PushIntegrationStep{"integration-1"}};
    stored.workflows.push_back(workflow);
  }
  if (!workflows::save_workflows(dir.path(), stored)) std::abort();
  workflows::QueueContext queue;
  queue.profile_dir = dir.path();
  const records::QueueFile full = full_queue();
  workflows::SessionSnapshot facts;
  facts.session_id = "tamsu-1";
  facts.title = "Quarterly planning review";
  for (auto _ : state) {
    state.PauseTiming();
    if (!workflows::save_workflow_queue(queue, full)) std::abort();
    state.ResumeTiming();
    auto added =
        workflows::enqueue_workflow_runs(queue, records::WorkflowTrigger::Finalized, facts);
    if (!added || *added != 10) std::abort();
  }
}
BENCHMARK(BM_DispatchOntoAFullQueue)->Unit(benchmark::kMillisecond);

struct FullHistory {
  FullHistory() {
    // About 2,400 records of ~170 bytes: four rolled files and a current one.
    for (int i = 0; i < 12000; ++i) {
      records::WorkflowRunRecord record;
      record.run_id = "0b7d5f7e-3f0b-4e5c-9a8e-" + std::to_string(100000000000 + i);
      record.at_unix_seconds = 1'700'000'000 + i;
      record.workflow_id = "workflow-1";
      record.workflow_name = "Weekly planning follow-up";
      record.session_id = "tamsu-" + std::to_string(1700000000 + i);
      record.status = "ok";
      record.steps = {{"Run prompt: Project manager", "ok", 1200}};
      if (!workflows::append_workflow_history(dir.path(), record)) std::abort();
    }
  }
  tamsu::testing::TempDir dir{"tamsu-history-bench"};
};

FullHistory& full_history() {
  static FullHistory history;
  return history;
}

void BM_HistoryPage(benchmark::State& state) {
  const auto skip = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto page = workflows::read_workflow_history(full_history().dir.path(), 200, skip);
    if (page.size() != 200) std::abort();
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(1800)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// 500 runs of one step that does nothing, carried out by the engine, beside
// what each run costs the files alone: a claim's, a removal's and an
// enqueue's queue rewrite (here three synced writes of a one-run queue) and
// one history append. Times are per run.
void BM_EngineRunsOfANoOpStep(benchmark::State& state) {
  constexpr int kRuns = 500;
  auto runtime = runtime::Runtime::create({});
  if (!runtime) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    tamsu::testing::TempDir dir{"tamsu-engine-bench"};
    workflows::EnginePorts ports;
    ports.queue.profile_dir = dir.path();
    ports.vault_unlocked = [] { return true; };
    ports.run_steps = [](const records::QueuedRun& run, const workflows::StepReporter& report) {
      report(0, "no-op");
      records::WorkflowRunRecord record;
      record.run_id = run.run_id;
      record.status = "ok";
      record.steps = {{"no-op", "ok", 0}};
      return record;
    };
    std::mutex mutex;
    std::condition_variable ended;
    int finals = 0;
    ports.emit = [&](const records::WorkflowRunProgress& event) {
      if (event.status == "running") return;
      std::lock_guard lock(mutex);
      ++finals;
      ended.notify_all();
    };
    records::QueueFile file;
    for (int i = 0; i < kRuns; ++i) {
      records::QueuedRun run = waiting_run(i);
      run.actions = {records::PushIntegrationStep{"none"}};
      file.runs.push_back(std::move(run));
    }
    if (!workflows::save_workflow_queue(ports.queue, file)) std::abort();
    auto engine = workflows::WorkflowEngine::start(*runtime, ports);
    state.ResumeTiming();
    engine->wake();
    {
      std::unique_lock lock(mutex);
      ended.wait(lock, [&] { return finals == kRuns; });
    }
    state.PauseTiming();
    engine->stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_EngineRunsOfANoOpStep)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FilesOfOneRunAlone(benchmark::State& state) {
  tamsu::testing::TempDir dir{"tamsu-engine-bench"};
  records::QueueFile one;
  one.runs = {waiting_run(0)};
  const std::string bytes = records::serialize_queue_file(one);
  records::WorkflowRunRecord record;
  record.run_id = one.runs[0].run_id;
  record.status = "ok";
  record.steps = {{"no-op", "ok", 0}};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (!syncsafe::write_atomic_synced(dir.path() / workflows::kQueueFile,
                                         syncsafe::as_bytes(bytes)))
        std::abort();
    }
    if (!workflows::append_workflow_history(dir.path(), record)) std::abort();
  }
}
BENCHMARK(BM_FilesOfOneRunAlone)->Unit(benchmark::kMillisecond);

// The files of the engine's 500 runs alone, at the sizes the engine writes
// them: for each run, the queue as its claim leaves it (the run and those
// behind it, its attempts raised), the queue as its removal leaves it, and
// its history line. Each queue's bytes are made with the timer paused, so
// only the synced writes and the append are timed; per run.
void BM_FilesOfTheEnginesRunsAlone(benchmark::State& state) {
  constexpr int kRuns = 500;
  records::QueueFile file;
  for (int i = 0; i < kRuns; ++i) {
    records::QueuedRun run = waiting_run(i);
    run.actions = {records::PushIntegrationStep{"none"}};
    file.runs.push_back(std::move(run));
  }
  for (auto _ : state) {
    state.PauseTiming();
    tamsu::testing::TempDir dir{"tamsu-engine-bench"};
    const fs::path target = dir.path() / workflows::kQueueFile;
    records::QueueFile left = file;
    state.ResumeTiming();
    for (int i = 0; i < kRuns; ++i) {
      state.PauseTiming();
      ++left.runs.front().attempts;
      const std::string claimed = records::serialize_queue_file(left);
      records::WorkflowRunRecord record;
      record.run_id = left.runs.front().run_id;
      record.status = "ok";
      record.steps = {{"no-op", "ok", 0}};
      left.runs.erase(left.runs.begin());
      const std::string removed = records::serialize_queue_file(left);
      state.ResumeTiming();
      if (!syncsafe::write_atomic_synced(target, syncsafe::as_bytes(claimed)) ||
          !workflows::append_workflow_history(dir.path(), record) ||
          !syncsafe::write_atomic_synced(target, syncsafe::as_bytes(removed)))
        std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_FilesOfTheEnginesRunsAlone)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
