/*
 * Serves the assistant's commands: summaries, chapters, analyses, prompts and chats. A row from
 * assistant_command_rows describes a command's arguments and handler; handlers that work on a
 * session get its folder and an AssistantContext from session_work, call into the assistant
 * library, and turn the result into JSON or a command failure. Regenerating a summary and
 * extracting chapters follow a fixed order: enter the profile's writer gate, list an AI job, wait
 * for session edits, then generate. Other rows that write have the gate wrapped around their
 * handler by writes_profile. The same generation calls are also handed out as plain callbacks for
 * repair and for prompt analyses.
 */
#include "tamsu/app/assistant/assistant_commands.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "assistant_rows.hpp"
#include "tamsu/app/assistant/questions.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/assistant/analyses.hpp"
#include "tamsu/assistant/chapters.hpp"
#include "tamsu/assistant/prompt_library.hpp"
#include "tamsu/assistant/summaries.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/analysis.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/prompts.hpp"
#include "tamsu/runtime/worker_thread.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

using namespace assistant_rows;

namespace fs = std::filesystem;
using assistant::AssistantError;

constexpr std::string_view kSummaryTarget = "commands::summary";
constexpr std::string_view kJobsTarget = "commands::ai_jobs";

// A resolution that finds nothing: no kind selected, the vault locked, no
// built-in model, no installation id.
providers_http::ResolutionInputs no_provider_found() {
  providers_http::ResolutionInputs inputs;
  // Each callback is given a body that reports nothing found, since calling an empty std::function
  // would throw instead of giving the assistant an answer it can handle.
  inputs.selected_kind = [] { return std::optional<records::ProviderKind>(); };
  inputs.read_keys = [](const auto&) { return false; };
  // This one answers with an error that carries the text to show, so a request for the built-in
  // model ends with an explanation and not merely with nothing.
  inputs.builtin_verdict =
      []() -> std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError> {
    return std::unexpected(
        providers_http::AiError::config(std::string(providers_http::kBuiltinUnsupportedText)));
  };
  inputs.install_id = [] { return std::optional<std::string>(); };
  return inputs;
}

// The library's tags, through its store's cached reader.
assistant::Result<std::vector<assistant::GuidanceTag>> library_tags(profile::AppState& state) {
  auto file = library::load_tags(state.profile_dir());
  if (!file) {
    // An Io failure stays Io; every other kind of library error becomes Config with its text kept.
    // The distinction later decides the error code the user sees.
    return std::unexpected(file.error().kind == library::LibraryError::Kind::Io
                               ? AssistantError::io(file.error().text)
                               : AssistantError::config(file.error().text));
  }
  std::vector<assistant::GuidanceTag> guidance;
  // The texts are moved out of the loaded tags, so file->tags must not be read after this loop.
  for (records::Tag& tag : file->tags) {
    // Filled by position: id, name, prompt and vocabulary have to stay in the order in which
    // GuidanceTag declares its fields. Swapping two of them would still compile if they are all
    // strings.
    guidance.push_back({std::move(tag.id), std::move(tag.name), std::move(tag.prompt_md),
                        std::move(tag.vocab_md)});
  }
  return guidance;
}

// The session's folder and the assistant's context, for a row.
struct SessionWork {
  assistant::AssistantContext ctx;
  fs::path folder;
};

std::expected<SessionWork, AppError> session_work(const StateRegistry& states,
                                                  std::string_view session_id) {
  // The context comes first, so a missing profile is reported as "no profile" before the session
  // id is looked at.
  auto ctx = assistant_context(states);
  if (!ctx) return std::unexpected(AppError::config("no profile"));
  auto folder = session_dir_for_id(ctx->state.profile_dir(), session_id);
  // The id's own error is passed on unchanged, so the caller can still tell what was wrong with
  // it.
  if (!folder) return std::unexpected(folder.error());
  return SessionWork{std::move(*ctx), std::move(*folder)};
}

// A row that reads one stored record of the session `sessionId`: `load`
// gives it, none, or the failure; `write` makes its reply; none is null.
template <class Load, class Write>
CommandResult load_stored(CommandContext& ctx, Load load, Write write) {
  // Both template parameters are called before this function returns, so callers may pass lambdas
  // that capture their locals by reference.
  auto work = session_work(ctx.shell().states(), ctx.text("sessionId"));
  if (!work) return assistant_failure(work.error());
  auto stored = load(work->ctx.sealing, work->folder);
  // Two layers are peeled off here. The outer one says whether reading failed; the inner one says
  // whether there is a record at all. A session that never had a summary passes this test with an
  // empty inner value and is answered with null on the next line, not with an error.
  if (!stored) return assistant_failure(stored.error());
  if (!*stored) return assistant_null();
  // The first * opens the result, the second the optional in it; both were tested above.
  return JsonText{write(**stored)};
}

using RegenerateOutcome = assistant::Result<records::SessionSummary>;

// A free function taking its arguments by value, because a coroutine's frame keeps copies of its
// parameters, while the captures of a lambda coroutine would end with the lambda object. The
// runtime is a bare pointer and has to outlive the wait.
boost::asio::awaitable<void> wait_for_worker(
    runtime::Runtime* rt, std::function<RegenerateOutcome()> work,
    std::shared_ptr<std::optional<std::expected<RegenerateOutcome, runtime::WorkerError>>> outcome,
    runtime::CancellationToken token) {
  // The token goes along so that cancelling the task can end the wait. If that happens before the
  // assignment below, *outcome stays empty, and the caller reads this as a cancelled wait.
  auto waiting = runtime::run_on_worker_thread(*rt, "tamsu-summary", std::move(work), token);
  *outcome = co_await std::move(waiting);
}

// The regeneration on a named thread of its own, waited for from the
// runtime's blocking pool; without a runtime, on this thread.
std::expected<RegenerateOutcome, AppError> on_summary_thread(
    runtime::Runtime* rt, std::function<RegenerateOutcome()> work) {
  // Without a runtime the work runs right here. An exception is turned into the provider error a
  // failed worker thread would be reported as, so it does not escape into the command.
  if (rt == nullptr) {
    try {
      // A failed generation is also returned as a value: the outer result just says that the work
      // ran to its end.
      return work();
    } catch (...) {
      return std::unexpected(AppError::provider("os thread panicked"));
    }
  }
  // Three layers hold three different endings: an empty optional means the wait did not finish, an
  // inner WorkerError means the thread failed, and a RegenerateOutcome is what the generation
  // itself returned. The object is shared, so the task can write to it without pointing into this
  // frame.
  auto outcome =
      std::make_shared<std::optional<std::expected<RegenerateOutcome, runtime::WorkerError>>>();
  auto task = rt->spawn("summary_regenerate",
                        [rt, work = std::move(work), outcome](runtime::CancellationToken token) {
                          // The lambda is not mutable, so its captures are copied into the
                          // coroutine's parameters, which then live independently of it.
                          return wait_for_worker(rt, work, outcome, std::move(token));
                        });
  (void)task.join();
  // Read after the join, when the task no longer writes to it. The layers must be tested from the
  // outside in, since opening an empty one is undefined.
  if (!*outcome) return std::unexpected(AppError::provider("blocking-pool join error: cancelled"));
  if (!**outcome) return std::unexpected(AppError::provider((**outcome).error().text));
  // The stars go through the shared pointer, the optional and the expected in turn. What is left
  // may still hold an AssistantError, which the caller tests.
  return std::move(***outcome);
}

constexpr std::string_view kAiTaskWriting = "an AI task is running \u2014 wait until it is done";

// Called once the job is listed, before the transcript is read. A cut or
// split holds the session lifecycle lock from its busy test to its end, and
// that test sees the job: once the lock has been had, no cut is under way
// that the summary or chapters could land after, and none starts before
// they are written.
void wait_for_session_edits() { auto edits = recording::lock_session_lifecycle(); }

// The order of the first steps matters: gate, then job, then the wait for edits. Gate and job are
// kept in locals, so they last until the handler returns, also on its early returns.
CommandResult summary_regenerate(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto writing = common::profile_writer_gate().enter(std::string(kAiTaskWriting));
  // A refusal by the gate comes as plain text and is reported as a Config error, whose text
  // reaches the user without a sentence in front.
  if (!writing) return std::unexpected(AppError::config(std::move(writing.error())));
  // Can refuse, for instance because another AI task is running; nothing has been read or written
  // by then.
  auto job =
      assistant::begin_ai_job(ctx.state<assistant::AiJobs>(), id, records::AiJobKind::Summary);
  if (!job) return assistant_failure(job.error());
  // Has to follow the listing of the job. Were the lock taken first, a cut could begin between the
  // two steps, find no job, and change the session while its summary is being made.
  wait_for_session_edits();
  auto work = session_work(ctx.shell().states(), id);
  if (!work) return assistant_failure(work.error());
  assistant::SummaryOptions options;
  options.session_id = id;
  // Absent means that the prompt is left to the default of SummaryOptions; no empty id is put in
  // its place.
  if (const std::string* prompt = ctx.optional_text("promptId")) options.prompt_id = *prompt;
  // Set for this explicit request; the repair callback further down leaves force at its default.
  options.force = true;
  // May be null, in which case the choice below passes no runtime and the summary is made on the
  // calling thread.
  auto services = ctx.state<AssistantServices>();
  // The thread owns what it works with: a wait cut short by a shutdown
  // leaves it nothing of this frame's.
  auto made = on_summary_thread(
      services ? services->runtime : nullptr, [work = std::move(*work), options, id]() {
        TAMSU_INFO(kSummaryTarget, "summary regenerate: starting for {}", id);
        // Runs on the worker thread and uses the captured copies of context, folder, options and
        // id. Capturing ctx or id by reference here would tie the thread to a frame that may be
        // gone.
        auto summary = assistant::generate_session_summary(work.ctx, work.folder, options);
        if (summary) {
          TAMSU_INFO(kSummaryTarget, "summary regenerate: done for {}", id);
        } else {
          // Converted to an AppError just for its wording in the log; the original error is
          // returned and converted again for the reply.
          TAMSU_WARN(kSummaryTarget, "summary regenerate: failed for {}: {}", id,
                     fmt_app_error(app_error_from_assistant(summary.error())));
        }
        return summary;
      });
  // A thread or wait that failed shows up here, a generation that failed on the next line. Testing
  // the outer one first is required, because *made may be opened just when it holds a value.
  if (!made) return assistant_failure(made.error());
  if (!*made) return assistant_failure(made->error());
  // Sent after success alone, so a view that reloads on this event finds the new summary and is
  // not stirred by a failed attempt.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  return JsonText{records::serialize_session_summary(**made)};
}

// Takes the same three steps as summary_regenerate, in the same order and for the same reason, but
// does the generation on the calling thread inside guarded_assistant_job.
CommandResult extract_session_chapters(CommandContext& ctx) {
  const auto& request = ctx.record<records::ChaptersRequest>("req");
  auto writing = common::profile_writer_gate().enter(std::string(kAiTaskWriting));
  if (!writing) return std::unexpected(AppError::config(std::move(writing.error())));
  auto job = assistant::begin_ai_job(ctx.state<assistant::AiJobs>(), request.session_id,
                                     records::AiJobKind::Chapters);
  if (!job) return assistant_failure(job.error());
  wait_for_session_edits();
  // The body captures by reference, which is sound as long as it is run before this function
  // returns; gate and job are still held while it runs.
  return guarded_assistant_job("chapters", [&]() -> CommandResult {
    auto work = session_work(ctx.shell().states(), request.session_id);
    if (!work) return assistant_failure(work.error());
    auto outcome = assistant::generate_session_chapters(work->ctx, work->folder, request);
    if (!outcome) return assistant_failure(outcome.error());
    return JsonText{records::serialize_chapters_outcome(*outcome)};
  });
}

// Enters no gate itself: its row wraps it in writes_profile. Called from elsewhere, it would write
// without that. It lists no AI job either and does not wait for session edits.
CommandResult run_analysis(CommandContext& ctx) {
  const auto& request = ctx.record<records::RunAnalysisRequest>("req");
  return guarded_assistant_job("analysis", [&]() -> CommandResult {
    auto work = session_work(ctx.shell().states(), request.session_id);
    if (!work) return assistant_failure(work.error());
    auto result = assistant::analyze_session(work->ctx, work->folder, request);
    if (!result) return assistant_failure(result.error());
    return JsonText{records::serialize_analysis_result(*result)};
  });
}

// The parsed request travels in a std::any, so the type stored here has to be exactly the one the
// handler names in ctx.record<...>. A failed parse becomes text, and the handler has no request to
// work on. The two readers below follow the same pattern for their types.
std::expected<std::any, std::string> read_chapters_request(const json::JsonValue& value) {
  auto request = records::chapters_request_from_value(value);
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}
std::expected<std::any, std::string> read_save_prompt_request(const json::JsonValue& value) {
  auto request = records::save_prompt_request_from_value(value);
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}
std::expected<std::any, std::string> read_run_analysis_request(const json::JsonValue& value) {
  auto request = records::run_analysis_request_from_value(value);
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}

}  // namespace

// The callbacks keep a reference to the shell, which therefore has to outlive them. They look up
// profile, vault and services at each call, so a state registered or replaced after this function
// ran is seen. Unlike the commands, they enter no gate and list no job themselves.
RepairGenerators repair_generators(ShellPort& shell) {
  RepairGenerators generators;
  generators.summary = [&shell](std::string_view session_id) -> std::expected<void, AppError> {
    auto work = session_work(shell.states(), session_id);
    if (!work) return std::unexpected(work.error());
    // Just the session id is set, so prompt and force keep their defaults.
    assistant::SummaryOptions options;
    options.session_id = std::string(session_id);
    auto summary = assistant::generate_session_summary(work->ctx, work->folder, options);
    if (!summary) return std::unexpected(app_error_from_assistant(summary.error()));
    // The summary itself is dropped; the caller learns whether it worked.
    return {};
  };
  generators.chapters = [&shell](std::string_view session_id) -> std::expected<void, AppError> {
    auto work = session_work(shell.states(), session_id);
    if (!work) return std::unexpected(work.error());
    records::ChaptersRequest request;
    // The view is copied into the request, which owns its strings.
    request.session_id = std::string(session_id);
    auto outcome = assistant::generate_session_chapters(work->ctx, work->folder, request);
    if (!outcome) return std::unexpected(app_error_from_assistant(outcome.error()));
    return {};
  };
  return generators;
}

// Offers what run_analysis does to callers inside the app, with an AppError in place of a command
// reply. The shell is held by reference and has to outlive the returned callback; each call
// resolves the context anew.
PromptAnalysis prompt_analysis(ShellPort& shell) {
  return [&shell](std::string_view session_id,
                  std::string_view prompt_id) -> std::expected<records::AnalysisResult, AppError> {
    auto work = session_work(shell.states(), session_id);
    if (!work) return std::unexpected(work.error());
    records::RunAnalysisRequest request;
    request.session_id = std::string(session_id);
    request.prompt_id = std::string(prompt_id);
    auto result = assistant::analyze_session(work->ctx, work->folder, request);
    if (!result) return std::unexpected(app_error_from_assistant(result.error()));
    return std::move(*result);
  };
}

// The rows store the addresses of these three readers, so they need static lifetime; a local in
// assistant_command_rows would leave the rows with dangling pointers.
const RecordReader kChaptersRequestArg{"ChaptersRequest", read_chapters_request};
const RecordReader kSavePromptRequestArg{"SavePromptRequest", read_save_prompt_request};
const RecordReader kRunAnalysisRequestArg{"RunAnalysisRequest", read_run_analysis_request};

// The kind decides code and wording, so it is carried over one to one. VaultLocked and AiJobBusy
// drop their text, as those errors have fixed sentences. For example, a Provider error with text
// "401" becomes the message "provider: 401".
AppError app_error_from_assistant(const AssistantError& error) {
  switch (error.kind) {
    case AssistantError::Kind::SessionNotFound:
      return AppError::session_not_found(error.text);
    case AssistantError::Kind::Io:
      return AppError::io(error.text);
    case AssistantError::Kind::Provider:
      return AppError::provider(error.text);
    case AssistantError::Kind::VaultLocked:
      return AppError::vault_locked();
    case AssistantError::Kind::AiJobBusy:
      return AppError::ai_job_busy();
    // Leaves the switch for the return below, which also catches a value that matches no case.
    // With no default label, compilers can warn when a new kind is not handled.
    case AssistantError::Kind::Config:
      break;
  }
  return AppError::config(error.text);
}

// The listener refers to the shell, which has to outlive the returned job list.
std::shared_ptr<assistant::AiJobs> make_ai_jobs(ShellPort& shell, const common::Clock& clock) {
  return std::make_shared<assistant::AiJobs>(
      [&shell](const std::vector<records::AiJob>& jobs) {
        // Sends the list it was handed as a whole, not a difference, so a receiver can replace
        // what it shows and a lost event is made good by the next one.
        auto sent = shell.emit_all("ai-jobs:changed", records::serialize_ai_job(jobs));
        // A failed send is logged and goes no further: an AI job does not fail because a window
        // could not be told about it.
        if (!sent) TAMSU_WARN(kJobsTarget, "emit ai-jobs:changed: {}", sent.error().message);
      },
      clock);
}

// Just the profile state is required. Without a vault or services the context is still made, so
// stored records can be read even when no provider can be reached.
std::optional<assistant::AssistantContext> assistant_context(const StateRegistry& states) {
  auto state = states.get<profile::AppState>();
  if (!state) return std::nullopt;
  auto vault = states.get<vault::VaultState>();
  auto services = states.get<AssistantServices>();
  // The vault's sealing state is preferred when a vault is registered; otherwise the shared one is
  // used.
  assistant::AssistantContext ctx{*state, vault ? vault->sealing() : sealfile::sealing_state()};
  // Both tests are needed: services can be registered with an empty resolution function, and
  // calling that would throw. In either case requests find no provider.
  ctx.resolution = services && services->resolution ? services->resolution() : no_provider_found();
  if (services) {
    ctx.clients = services->clients;
    ctx.device_id = services->device_id;
  }
  if (services && services->tags) {
    // The capture holds shared ownership of the state, so the callback stays valid after this
    // function's local is gone. Tags are read when the callback is called, not now, and so reflect
    // the library at that moment.
    ctx.tags = [tags = services->tags, state] { return tags(*state); };
  } else {
    ctx.tags = [state] { return library_tags(*state); };
  }
  return ctx;
}

std::vector<CommandDef> assistant_command_rows() {
  // The rows that write prompts, a summary or a chat into the profile:
  // never while it moves.
  constexpr std::string_view kSavingAssistant =
      "your change is being saved \u2014 try again in a moment";
  std::vector<CommandDef> rows;
  // The handler dereferences AiJobs without a test, so that state has to be registered before this
  // row is called.
  rows.push_back(CommandDef{
      .name = "ai_jobs_list",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"AiJobs"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        return JsonText{records::serialize_ai_job(
            assistant::snapshot_ai_jobs(*ctx.state<assistant::AiJobs>()))};
      },
      .reply = "AiJob[]",
  });
  rows.push_back(CommandDef{
      .name = "analysis_load",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}, {"promptId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        // A reference is enough, because load_stored calls the lambda that uses it before this
        // handler returns.
        const std::string& prompt = ctx.text("promptId");
        // The lambda adds the prompt id, as load_stored calls its loader with just sealing state
        // and folder. Loaders that need no more are passed directly in the rows below.
        return load_stored(
            ctx,
            [&](sealfile::SealingState& sealing, const fs::path& folder) {
              return assistant::load_analysis(sealing, folder, prompt);
            },
            records::serialize_analysis_result);
      },
      .reply = "AnalysisResult | null",
  });
  rows.push_back(CommandDef{
      .name = "delete_prompt",
      .mode = CommandMode::Async,
      .args = {{"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant,
                                [](CommandContext& ctx) -> CommandResult {
                                  if (auto deleted = assistant::delete_prompt(
                                          assistant_app_state(ctx), ctx.text("id"));
                                      !deleted)
                                    return assistant_failure(deleted.error());
                                  return assistant_null();
                                }),
      .reply = "null",
  });
  // Not wrapped in writes_profile, because extract_session_chapters enters the writer gate itself,
  // ahead of listing its job. The wrapper would enter the gate a second time.
  rows.push_back(CommandDef{
      .name = "extract_session_chapters",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kChaptersRequestArg}},
      .states = {"AiJobs"},
      .plain_errors = false,
      .handler = extract_session_chapters,
      .reply = "ChaptersOutcome",
  });
  rows.push_back(CommandDef{
      .name = "list_prompts",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        auto prompts = assistant::load_prompts(assistant_app_state(ctx));
        if (!prompts) return assistant_failure(prompts.error());
        return JsonText{records::serialize_prompt_list(*prompts)};
      },
      .reply = "Prompt[]",
  });
  rows.push_back(CommandDef{
      .name = "load_session_chapters",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        // The loader answers with an empty value when there are no chapters, which load_stored
        // turns into the null of the reply type.
        return load_stored(ctx, assistant::load_session_chapters,
                           records::serialize_session_chapters_compact);
      },
      .reply = "SessionChapters | null",
  });
  rows.push_back(CommandDef{
      .name = "reset_prompt",
      .mode = CommandMode::Async,
      .args = {{"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant,
                                [](CommandContext& ctx) -> CommandResult {
                                  auto reset = assistant::reset_prompt(assistant_app_state(ctx),
                                                                       ctx.text("id"));
                                  if (!reset) return assistant_failure(reset.error());
                                  // Replies with the prompt as it is after the reset, so the
                                  // caller need not load the list again to show it.
                                  return JsonText{records::serialize_prompt(*reset)};
                                }),
      .reply = "Prompt",
  });
  // Names no state: the handler looks the profile up through session_work, and a missing one comes
  // back as the Config error "no profile".
  rows.push_back(CommandDef{
      .name = "run_analysis",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kRunAnalysisRequestArg}},
      .states = {},
      .plain_errors = false,
      .handler = writes_profile(kAiTaskWriting, run_analysis),
      .reply = "AnalysisResult",
  });
  rows.push_back(CommandDef{
      .name = "save_prompt",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kSavePromptRequestArg}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant,
                                [](CommandContext& ctx) -> CommandResult {
                                  // The type has to match what read_save_prompt_request stored, or
                                  // the request cannot be taken out again.
                                  auto saved = assistant::save_prompt(
                                      assistant_app_state(ctx),
                                      ctx.record<records::SavePromptRequest>("req"));
                                  if (!saved) return assistant_failure(saved.error());
                                  return JsonText{records::serialize_prompt(*saved)};
                                }),
      .reply = "Prompt",
  });
  rows.push_back(CommandDef{
      .name = "set_default_summary_prompt",
      .mode = CommandMode::Async,
      .args = {{"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant,
                                [](CommandContext& ctx) -> CommandResult {
                                  if (auto set = assistant::set_default_summary_prompt(
                                          assistant_app_state(ctx), ctx.text("id"));
                                      !set)
                                    return assistant_failure(set.error());
                                  return assistant_null();
                                }),
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "summary_load",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        return load_stored(ctx, assistant::summary_load, records::serialize_session_summary);
      },
      .reply = "SessionSummary | null",
  });
  // promptId may be left out. Like the chapters row, this one has no wrapper, since its handler
  // enters the gate first thing.
  rows.push_back(CommandDef{
      .name = "summary_regenerate",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}, {"promptId", ArgType::OptionalText}},
      .states = {"AiJobs"},
      .plain_errors = false,
      .handler = summary_regenerate,
      .reply = "SessionSummary",
  });
  rows.push_back(CommandDef{
      .name = "summary_save_edit",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}, {"markdown", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant,
                                [](CommandContext& ctx) -> CommandResult {
                                  // Used three times: to find the folder, to save the edit and to
                                  // name the session in the event.
                                  const std::string& id = ctx.text("sessionId");
                                  auto work = session_work(ctx.shell().states(), id);
                                  if (!work) return assistant_failure(work.error());
                                  if (auto saved = assistant::summary_save_edit(
                                          work->ctx, work->folder, id, ctx.text("markdown"));
                                      !saved)
                                    return assistant_failure(saved.error());
                                  // Follows the save, so whoever reloads on the event reads the
                                  // edited text; a failed save returns before it.
                                  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
                                  return assistant_null();
                                }),
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "live_chat_delete",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingAssistant, live_chat_delete),
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "live_chat_load",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = live_chat_load,
      .reply = "CallChat",
  });
  // Gets a channel beside the request, so parts of the answer can be sent while the command is
  // still running. The wrapper's text speaks of an AI task, not of a change being saved, because
  // generating is what takes the time here.
  rows.push_back(CommandDef{
      .name = "live_chat_send_stream",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kLiveChatSendRequestArg}, {"onToken", ArgType::Channel}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = writes_profile(kAiTaskWriting, live_chat_send_stream),
      .reply = "LiveChatSendResponse",
  });
  rows.push_back(CommandDef{
      .name = "qa_ask_stream",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kQaAskRequestArg}, {"onToken", ArgType::Channel}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = writes_profile(kAiTaskWriting, qa_ask_stream),
      .reply = "QaAskResponse",
  });
  return rows;
}

}  // namespace tamsu::app
