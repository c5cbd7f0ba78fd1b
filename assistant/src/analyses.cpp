/*
 * Runs one prompt over a session's transcript and stores the answer inside the session folder, and
 * reads a stored answer back. A request passes the vault check, the transcript read, the choice of
 * prompt and the choice of provider before the model is asked, so a refusal at one of these costs
 * no model call. The slow model call runs under the session's work mark alone; the live-session
 * lock is taken afterwards, just for the writes. Saving and loading meet through the file stem
 * derived from the prompt id, so both must derive it the same way.
 */
#include "tamsu/assistant/analyses.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/assistant/prompt_library.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/summarize/summary_run.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnalysesFolder = "analyses";

// ASCII only, whatever the locale. Neither '/' nor '\\' is in the set, so a stem stays a single
// path component.
bool keeps_in_stem(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The prompt an analysis runs: its id, name and directive.
struct AnalysisPrompt {
  std::string id;
  std::string name;
  std::string directive;
};

Result<AnalysisPrompt> analysis_prompt(profile::AppState& state,
                                       const records::RunAnalysisRequest& request) {
  // A prompt id wins over a directive sent with it: an unknown id is an error and does not fall
  // back to the directive.
  if (request.prompt_id) {
    auto prompts = load_prompts(state);
    if (!prompts) return std::unexpected(prompts.error());
    auto found = std::ranges::find(*prompts, *request.prompt_id, &records::Prompt::id);
    if (found == prompts->end()) {
      return std::unexpected(AssistantError::config(fmt::format(
          "unknown prompt: {} (was it deleted?)", common::echoed_text(*request.prompt_id))));
    }
    // Copied, because the loaded prompts end with this block.
    return AnalysisPrompt{found->id, found->name, found->directive_md};
  }
  // Trimming only decides whether there is anything to run; the directive itself goes on with its
  // white space. Every ad hoc run shares the id "adhoc", so a session keeps just the latest one.
  if (request.directive_md && !common::trim_white_space(*request.directive_md).empty())
    return AnalysisPrompt{"adhoc", "Ad Hoc", *request.directive_md};
  return std::unexpected(AssistantError::config("provide a prompt_id or a non-empty directive"));
}

}  // namespace

// Replaces each character outside the kept set with one '-', so "builtin:pm" becomes "builtin-pm".
// The mapping cannot be reversed: "a:b" and "a b" both give "a-b".
std::string analysis_file_stem(std::string_view prompt_id) {
  std::string stem;
  std::size_t at = 0;
  while (at < prompt_id.size()) {
    // Steps by whole characters, not bytes: a two-byte letter such as U+00E9 gives one dash rather
    // than two.
    const common::Utf8Step step = common::decode_utf8_at(prompt_id, at);
    if (keeps_in_stem(step.code_point)) {
      stem.append(prompt_id.substr(at, step.length));
    } else {
      stem.push_back('-');
    }
    at += step.length;
  }
  return stem;
}

Result<records::AnalysisResult> analyze_session(const AssistantContext& ctx, const fs::path& folder,
                                                const records::RunAnalysisRequest& request) {
  if (!vault_is_open(ctx)) return std::unexpected(AssistantError::vault_locked());
  // A trim or split refuses while the analysis runs: written once the model
  // answers, it would describe what the cut removed. One that found the
  // session free before the mark holds the lifecycle lock until it is done,
  // so the transcript is read only after it.
  const recording::SessionWorkMark working(folder);
  { const auto settled = recording::lock_session_lifecycle(); }
  auto transcript = read_session_text(folder / sessions::kTranscriptMarkdownFile);
  // Three cases end here alike: a failed read, no file, and text that is not valid UTF-8.
  if (!transcript || !*transcript || !common::is_valid_utf8(**transcript)) {
    // A deleted session also has no transcript, so it is told apart first; advice to transcribe
    // would make no sense for it.
    if (recording::session_folder_deleted(folder))
      return std::unexpected(AssistantError::session_not_found(request.session_id));
    return std::unexpected(AssistantError::config(
        fmt::format("session {}: no transcript.md (run transcribe first)", request.session_id)));
  }
  auto prompt = analysis_prompt(ctx.state, request);
  if (!prompt) return std::unexpected(prompt.error());
  // The analysis goes on without the meeting's title and attendees.
  auto manifest = sessions::read_manifest_checked(folder, request.session_id);

  auto choice = providers_http::require_ai_provider(ctx.resolution, std::nullopt, "analysis");
  if (!choice) return std::unexpected(AssistantError::from_ai(choice.error()));
  auto transport = providers_http::resolve_chat_transport(*choice, ctx.clients);
  if (!transport) return std::unexpected(AssistantError::from_ai(transport.error()));
  const std::string_view provider = records::provider_kind_text(choice->kind);
  const auto defaults = providers_http::provider_defaults(provider);
  // A provider without an entry in the defaults table is asked for "local-model".
  const std::string model(defaults ? defaults->model : std::string_view("local-model"));

  summarize::SummaryRequest engine_request;
  engine_request.session_id = request.session_id;
  if (manifest) {
    for (const records::Attendee& attendee : manifest->attendees) {
      engine_request.attendees.push_back(
          {attendee.display_name, attendee.role == records::AttendeeRole::Self
                                      ? summarize::AttendeeRole::Self
                                      : summarize::AttendeeRole::Other});
    }
    engine_request.title = manifest->title;
  }
  // The transcript is moved out, not copied; the local must not be read below this line.
  engine_request.transcript = std::move(**transcript);
  engine_request.style_directive = prompt->directive;
  // The shape is fixed here, whichever prompt runs; the prompt steers the reply through its
  // directive only.
  engine_request.shape = summarize::SummaryShape::Sectioned;
  auto summary = summarize::summarize_meeting(
      **transport, provider, model, engine_request, now_unix_seconds(ctx.state),
      providers_http::task_context_tokens(*choice), summarize::kJsonOnlyReplyHint);
  if (!summary)
    return std::unexpected(AssistantError::config(fmt::format("analysis: {}", summary.error())));

  records::AnalysisResult result{prompt->id, prompt->name, std::move(summary->markdown),
                                 summary->generated_at_unix_seconds};
  // Held for the writes only: the folder for the analyses is made inside
  // the session, and a session deleted while the model was asked must not
  // come back as a folder that holds the analysis.
  auto live = recording::lock_live_session(folder);
  if (!live) return std::unexpected(AssistantError::session_not_found(request.session_id));
  const fs::path analyses = folder / kAnalysesFolder;
  if (auto made = syncsafe::create_dir_all_retrying(analyses); !made)
    return std::unexpected(AssistantError::from_io(made.error()));
  const std::string stem = analysis_file_stem(result.prompt_id);
  // The .md goes first and load_analysis looks only at the .json, so a failed .md write returns
  // before the entry it would find has changed.
  if (auto written = write_session_text(analyses / (stem + ".md"), result.markdown); !written)
    return std::unexpected(written.error());
  if (auto written = write_session_text(analyses / (stem + ".json"),
                                        records::serialize_analysis_file_entry(result));
      !written)
    return std::unexpected(written.error());
  return result;
}

// Keeps "none" apart from "failed": a missing key or a failed read is an error, while an absent
// file or one that does not parse is an empty optional.
Result<std::optional<records::AnalysisResult>> load_analysis(sealfile::SealingState& sealing,
                                                             const fs::path& folder,
                                                             std::string_view prompt_id) {
  // Checked before the file is looked for, so a folder whose key cannot be had reports that error
  // even when nothing was ever stored in it.
  if (auto keyed = require_folder_key(sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  const fs::path path = folder / kAnalysesFolder / (analysis_file_stem(prompt_id) + ".json");
  if (!syncsafe::is_regular(path)) return std::optional<records::AnalysisResult>();
  auto bytes = read_session_text(path);
  if (!bytes) return std::unexpected(AssistantError::from_io(bytes.error()));
  if (!*bytes) return std::optional<records::AnalysisResult>();
  auto result = records::deserialize_analysis_result(**bytes);
  // The parse error is dropped: to the caller a damaged entry looks like an analysis that was
  // never run.
  if (!result) return std::optional<records::AnalysisResult>();
  return std::optional(std::move(*result));
}

}  // namespace tamsu::assistant
