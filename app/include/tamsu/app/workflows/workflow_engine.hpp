// The workflow engine in the running program: its handle (state
// "WorkflowEngineHandle"), the dispatch each raiser of a library event
// calls on its own thread, the steps' services over the assistant and the
// webhook destinations, and the rows that show the history and the queue
// (`workflow_history_read`, `workflow_queue_state`).
//
//   dispatch_session_workflows(shell, WorkflowTrigger::Imported, session_id);
//   auto engine = start_workflow_engine(shell, runtime);   // set-up
//
// Events: "workflow:run" (a step starts, a run ends) and
// "workflow:queue-damaged" ({"file": …}, a queue that no longer parsed was
// set aside).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/integrations/integrations.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/workflows.hpp"
#include "tamsu/workflows/engine.hpp"
#include "tamsu/workflows/facts.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::app {

// What the workflows need of the other subsystems; the program fills it
// (state "WorkflowPorts"). An empty member answers as a build without the
// subsystem would.
struct WorkflowPorts {
  static constexpr std::string_view state_name = "WorkflowPorts";
  // The prompt analysis of the `run_analysis` row: its result, or the
  // failure's display text.
  std::function<std::expected<records::AnalysisResult, std::string>(std::string_view session_id,
                                                                    std::string_view prompt_id)>
      analyze;
  // A delivery failure's display text.
  std::function<std::string(const integrations::IntegrationError&)> delivery_error_text;
  // The titles the library knows, by session id.
  std::function<std::map<std::string, std::string>(const profile::AppState&)> titles;
};

// Empty until set-up starts the engine; kept for the exit.
class WorkflowEngineHandle {
 public:
  static constexpr std::string_view state_name = "WorkflowEngineHandle";

  void set(std::shared_ptr<workflows::WorkflowEngine> engine);
  // Nothing while no engine runs.
  void wake() const;
  // Claims nothing more; a run in progress stays queued.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<workflows::WorkflowEngine> engine_;
};

// The queue of the program's profile; a damaged one is announced.
workflows::QueueContext workflow_queue_context(ShellPort& shell,
                                               const std::filesystem::path& profile_dir);

// The facts of a session for the conditions; none (logged without the
// reader's message, which may quote the manifest) when they cannot be read.
std::optional<workflows::SessionSnapshot> workflow_snapshot(ShellPort& shell,
                                                            std::string_view session_id);

// Queues the runs of the trigger for the session and wakes the engine when
// one was added. A failure is logged ("workflow dispatch (Finalized): …"),
// never returned: the event's raiser has already done its work.
void dispatch_workflows(ShellPort& shell, records::WorkflowTrigger trigger,
                        const workflows::SessionSnapshot& snapshot);
// With the session's facts taken now; nothing when they cannot be.
void dispatch_session_workflows(ShellPort& shell, records::WorkflowTrigger trigger,
                                std::string_view session_id);

// The steps' services over the registered states.
workflows::StepServices workflow_step_services(ShellPort& shell);

// Recovers the queue and starts the loop on the runtime.
std::shared_ptr<workflows::WorkflowEngine> start_workflow_engine(ShellPort& shell,
                                                                 runtime::Runtime& runtime);

// At most `limit` (500 at most) finished runs after the `skip` newest, with
// the titles the library knows.
std::vector<records::WorkflowRunRecord> workflow_history_page(ShellPort& shell,
                                                              const profile::AppState& state,
                                                              std::uint64_t limit,
                                                              std::uint64_t skip);

}  // namespace tamsu::app
