// The one background worker that carries out queued workflow runs, one at
// a time and in queue order, and only while the vault is open; and the
// steps of one run over the services the program lends them.
//
//   auto engine = workflows::WorkflowEngine::start(runtime, ports);
//   engine->wake();      // after a dispatch or the vault's opening
//   engine->stop();      // at exit: a run in progress stays queued
//
// The engine's loop and each run go to the runtime's blocking pool; the
// loop waits for a run, never inside one, so the exit is not held up by a
// step waiting on a model or a webhook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/analysis.hpp"
#include "tamsu/records/workflows.hpp"
#include "tamsu/workflows/queue.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::workflows {

// What the steps need of the other subsystems. Each failure is the display
// text of the program's error ("vault is locked", "config: …"). An unset
// port fails its step with "config: {what} is not available".
struct StepServices {
  // The names the labels show; none when not found.
  std::function<std::optional<std::string>(std::string_view prompt_id)> prompt_name;
  std::function<std::optional<std::string>(std::string_view integration_id)> integration_name;
  // Runs the prompt over the session and keeps its result with it.
  std::function<std::expected<records::AnalysisResult, std::string>(std::string_view session_id,
                                                                    std::string_view prompt_id)>
      analyze;
  // Posts a document to a destination, refusing a switched-off one, and
  // leaves a line in the delivery history naming the run.
  std::function<std::expected<void, std::string>(
      std::string_view session_id, std::string_view integration_id, const std::string& document,
      std::string_view idempotency_key, std::string_view run_id)>
      post;
  // Delivers the session's own payload and marks it sent.
  std::function<std::expected<void, std::string>(
      std::string_view session_id, std::string_view integration_id,
      std::string_view idempotency_key, std::string_view run_id)>
      push_session;
  // Whether the user picked the folder for a workflow's output; the
  // failure when the approvals cannot be read ("vault is locked").
  std::function<std::expected<bool, std::string>(std::string_view folder)> folder_approved;
  // The output file's date and the notices' time.
  const common::Clock* clock = &common::real_clock();
  // The program is quitting: a step not started by then is not started
  // (one started then would be cut off with the process, and the next
  // start would carry out again the steps done before it).
  std::function<bool()> quitting;
};

inline constexpr std::string_view kOutputFolderText =
    "workflow output folder {} is not an existing absolute folder";
inline constexpr std::string_view kUnapprovedFolderText =
    "workflow output folder {} was not chosen in Tamsu's folder picker";
// A step's failure when the program quit before it started.
inline constexpr std::string_view kNotRunText = "not run: Tamsu was quitting";

// A step starting: its index and label.
using StepReporter = std::function<void(std::size_t index, std::string_view label)>;

// Carries out every step of the run in order, each whatever the one before
// did, and gives the run's record; once `quitting` holds, the steps left
// are recorded as not run, unreported. Never fails as a whole.
records::WorkflowRunRecord run_workflow_steps(const records::QueuedRun& run,
                                              const StepServices& services,
                                              const StepReporter& report);

// A step's status from its failure: addresses cut to their origin, then
// "error: " and the first 200 characters on one line.
std::string step_failure_status(std::string_view display);
// "ok" when every step is, "error" when none is, "partial" otherwise.
std::string run_status(const std::vector<records::StepRecord>& steps);
// "{date}-{title}-{session}-{prompt}.md", the title part left out when empty.
std::string output_file_name(const common::Clock& clock,
                             const std::optional<std::string>& session_title,
                             std::string_view session_id, std::string_view prompt_id);

// The engine's wake-up: keeps at most one pending wake, so several while a
// run goes on count as one.
class WakeSignal {
 public:
  void wake();
  void stop();
  bool stopping() const;
  // Looks at `done` again (an injected clock moved, a run ended).
  void notify();
  // Until a wake (consumed when `take_wake`), the stop, or `done()` holds;
  // `done` is looked at on every notify and at least every `poll`. Whether
  // it ended by a wake.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds poll,
            bool take_wake = true);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool stopping_ = false;
};

struct EnginePorts {
  QueueContext queue;
  // The vault open: runs start only then.
  std::function<bool()> vault_unlocked;
  StepServices steps;
  // The run's steps; unset: `run_workflow_steps` over `steps`. Tests put
  // steps of their own here.
  std::function<records::WorkflowRunRecord(const records::QueuedRun&, const StepReporter&)>
      run_steps;
  // One "workflow:run" event.
  std::function<void(const records::WorkflowRunProgress&)> emit;
  // The 30 s waits are timed on this clock.
  const common::Clock* clock = &common::real_clock();
  // How often a wait looks at the clock when nothing notifies it.
  std::chrono::milliseconds poll{1000};
};

// The time the engine waits between looks at the queue, and after a run
// whose removal from the queue failed.
inline constexpr std::chrono::seconds kEngineInterval{30};

class WorkflowEngine {
 public:
  // Recovers the queue, then loops on the runtime's blocking pool.
  static std::shared_ptr<WorkflowEngine> start(runtime::Runtime& runtime, EnginePorts ports);
  ~WorkflowEngine();

  void wake();
  // An injected clock moved.
  void notify();
  // Claims nothing more and waits up to `timeout` for the loop to end; a
  // run whose step is still working is left to its thread and stays
  // queued.
  void stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  struct State;

 private:
  explicit WorkflowEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tamsu::workflows
