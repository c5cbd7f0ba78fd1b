#include "tamsu/app/assistant/finalize_stages.hpp"

#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/assistant/chapters.hpp"
#include "tamsu/assistant/summaries.hpp"

namespace tamsu::app {
namespace {

// The context and folder of a stage, or its failure's text.
std::expected<std::pair<assistant::AssistantContext, std::filesystem::path>, std::string>
stage_work(ShellPort& shell, profile::AppState& app, const std::string& session_id,
           const runtime::CancellationToken& stop) {
  auto ctx = assistant_context(shell.states());
  if (!ctx) return std::unexpected(std::string("no profile"));
  ctx->clients.cancelled = [stop] { return stop.is_cancelled(); };
  auto folder = session_dir_for_id(app.profile_dir(), session_id);
  if (!folder) return std::unexpected(fmt_app_error(folder.error()));
  return std::pair(std::move(*ctx), std::move(*folder));
}

}  // namespace

void put_finalize_assistant(ShellPort& shell, profile::AppState& app,
                            finalize::FinalizeServices& services,
                            const runtime::CancellationToken& stop) {
  services.summarize = [&shell, &app, stop](const finalize::FinalizeRequest& request)
      -> std::expected<records::SessionSummary, finalize::StepError> {
    auto work = stage_work(shell, app, request.session_id, stop);
    if (!work) return std::unexpected(work.error());
    assistant::SummaryOptions options;
    options.session_id = request.session_id;
    options.model = request.model;
    options.provider = request.summary_provider;
    auto summary = assistant::generate_session_summary(work->first, work->second, options);
    if (!summary) return std::unexpected(fmt_app_error(app_error_from_assistant(summary.error())));
    return std::move(*summary);
  };
  services.chapters = [&shell, &app, stop](const finalize::FinalizeRequest& request)
      -> std::expected<finalize::ChaptersResult, finalize::StepError> {
    auto work = stage_work(shell, app, request.session_id, stop);
    if (!work) return std::unexpected(work.error());
    auto outcome = assistant::generate_session_chapters(
        work->first, work->second,
        records::ChaptersRequest{request.session_id, request.summary_provider, request.model});
    if (!outcome) return std::unexpected(fmt_app_error(app_error_from_assistant(outcome.error())));
    return finalize::ChaptersResult{outcome->chapters.size(), outcome->skipped,
                                    outcome->reason.value_or(std::string())};
  };
}

}  // namespace tamsu::app
