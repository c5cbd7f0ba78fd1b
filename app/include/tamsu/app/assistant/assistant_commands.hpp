// The assistant as commands: a session's summary (loaded, edited,
// regenerated), its chapters, the prompt library, prompt analyses and the
// list of running AI jobs. The work is the assistant library's; these rows
// bring it the profile, the vault's sealing state and the provider
// resolution, and turn its errors into the command layer's.
//
// Rows: summary_load, summary_save_edit, summary_regenerate,
// load_session_chapters, extract_session_chapters, list_prompts,
// save_prompt, delete_prompt, reset_prompt, set_default_summary_prompt,
// run_analysis, analysis_load, ai_jobs_list, and the questions and the
// chat (questions.hpp): live_chat_delete, live_chat_load,
// live_chat_send_stream, qa_ask_stream. Events: "ai-jobs:changed" (the list),
// "library:changed" ("updated" after a regeneration or an edit).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/assistant/ai_jobs.hpp"
#include "tamsu/assistant/context.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/records/analysis.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::app {

// What the assistant needs of the other subsystems; the program fills it.
// A port left empty answers as this build does without the subsystem.
struct AssistantServices {
  static constexpr std::string_view state_name = "AssistantServices";

  // Where a task's provider is found (the providers' resolution inputs).
  // Empty: no provider is configured.
  std::function<providers_http::ResolutionInputs()> resolution;
  // Where the clients go; tests point the gateway at a server of their own.
  providers_http::ClientSetup clients;
  // This computer's sync device id. Empty: "" (no phone sync yet).
  std::function<std::string()> device_id;
  // The profile's tags. Empty: the library's tag store.
  std::function<assistant::Result<std::vector<assistant::GuidanceTag>>(profile::AppState&)> tags;
  // The regeneration's own thread is waited for on this runtime's blocking
  // pool. Null: it runs on the command's thread.
  runtime::Runtime* runtime = nullptr;
};

// SessionNotFound, Io, Config, Provider, VaultLocked and AiJobBusy, one to
// one.
AppError app_error_from_assistant(const assistant::AssistantError& error);

// The job list that announces "ai-jobs:changed" with the list after every
// change (a failed send is logged, never returned).
std::shared_ptr<assistant::AiJobs> make_ai_jobs(ShellPort& shell,
                                                const common::Clock& clock = common::real_clock());

// The assistant's surroundings from the registered states: the profile, the
// vault's sealing state and the services' ports. None without a profile.
std::optional<assistant::AssistantContext> assistant_context(const StateRegistry& states);

extern const RecordReader kChaptersRequestArg;
extern const RecordReader kSavePromptRequestArg;
extern const RecordReader kRunAnalysisRequestArg;

// The summary and chapter generators a session repair may use, over the
// states the shell holds when the repair runs: a request naming only the
// session (the default prompt, the settings' provider), stored by the
// generator; no AI job is registered.
struct RepairGenerators {
  std::function<std::expected<void, AppError>(std::string_view session_id)> summary;
  std::function<std::expected<void, AppError>(std::string_view session_id)> chapters;
};
RepairGenerators repair_generators(ShellPort& shell);

// The analysis a workflow's prompt step runs: the run_analysis row's, over a
// request naming only the session and the prompt, kept with the session.
using PromptAnalysis = std::function<std::expected<records::AnalysisResult, AppError>(
    std::string_view session_id, std::string_view prompt_id)>;
PromptAnalysis prompt_analysis(ShellPort& shell);

std::vector<CommandDef> assistant_command_rows();

}  // namespace tamsu::app
