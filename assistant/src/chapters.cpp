/*
 * Asks a language model for the chapters of a recorded session and keeps them in two places:
 * chapters.json and, when there is one, the chapter list inside summary.json. Generation goes from
 * checks on the folder and transcript through the provider choice to the model call, during which
 * this code holds no lock. The writes come last, under the live-session lock and then the summary
 * files' lock. attach_locked does the copy into the summary, both for generation and for callers
 * that bring their own chapters.
 */
#include "tamsu/assistant/chapters.hpp"

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/assistant/summaries.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/summarize/chapters.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;

// A skip is a successful outcome with no chapters and its flag set, so callers can tell it from a
// failure.
records::ChaptersOutcome skipped(std::string reason) {
  return records::ChaptersOutcome{{}, true, std::move(reason)};
}

// With the summary files' lock held.
Result<void> attach_locked(const fs::path& folder, const std::vector<records::Chapter>& chapters) {
  const fs::path path = folder / kSummaryFile;
  auto bytes = read_session_text(path);
  // A summary that is missing or does not read is left alone and counts as success, since chapters
  // can exist before any summary does; one that reads but does not parse is an error.
  if (!bytes || !*bytes) return {};
  auto summary = records::parse_session_summary(**bytes);
  if (!summary)
    return std::unexpected(
        AssistantError::config(fmt::format("parse summary.json: {}", summary.error().to_string())));
  summary_step("read");
  // Replaces the list and does not add to it, so attaching the same chapters twice leaves one
  // copy.
  summary->chapters.clear();
  for (const records::Chapter& chapter : chapters)
    summary->chapters.push_back(records::to_summary_chapter(chapter));
  return write_session_text(path, records::summary_to_json(*summary));
}

}  // namespace

Result<records::ChaptersOutcome> generate_session_chapters(
    const AssistantContext& ctx, const fs::path& folder, const records::ChaptersRequest& request) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(AssistantError::session_not_found(request.session_id));
  if (auto keyed = require_folder_key(ctx.sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  // Two levels: an error means the file did not read, an empty optional means there is none.
  auto transcript = read_session_text(folder / "transcript.md");
  // Deleted since the look above: the session is gone, not its transcript
  // unreadable or empty.
  if ((!transcript || !*transcript) && recording::session_folder_deleted(folder))
    return std::unexpected(AssistantError::session_not_found(request.session_id));
  if (!transcript)
    return std::unexpected(AssistantError::config(
        fmt::format("read transcript.md: {}", transcript.error().display())));
  // In a session that still exists, a missing transcript becomes empty text and so ends as a skip
  // below, not as an error.
  const std::string text = transcript->value_or(std::string());
  if (!common::is_valid_utf8(text))
    return std::unexpected(
        AssistantError::config("read transcript.md: stream did not contain valid UTF-8"));
  if (common::trim_white_space(text).empty()) return skipped("transcript is empty");

  auto choice = providers_http::resolve_ai_backend(ctx.resolution, request.provider, "chapters");
  if (!choice) return std::unexpected(AssistantError::from_ai(choice.error()));
  if (!*choice) return skipped("no AI provider configured");
  const providers_http::AiBackendChoice& chosen = **choice;

  // The name stored with the chapters: a fixed one for the gateway, otherwise the one resolved
  // from the request's model and the provider's configuration.
  std::string model;
  if (chosen.kind == records::ProviderKind::TamsuGateway) {
    model = "tamsu_gateway";
  } else {
    auto endpoint = providers_http::provider_base_url(chosen.kind, request.model, std::nullopt,
                                                      chosen.config ? &*chosen.config : nullptr,
                                                      ctx.resolution.environment);
    if (!endpoint) return std::unexpected(AssistantError::config(endpoint.error().message));
    model = endpoint->model;
  }
  auto transport = providers_http::resolve_chat_transport(chosen, ctx.clients);
  if (!transport) return std::unexpected(AssistantError::from_ai(transport.error()));

  auto chapters =
      summarize::extract_chapters(**transport, text, providers_http::task_context_tokens(chosen));
  if (!chapters)
    return std::unexpected(
        AssistantError::config(fmt::format("chapter extraction: {}", chapters.error())));

  // Takes a copy of the chapters, because the list is used again for the summary and then moved
  // into the outcome.
  const records::SessionChapters stored{records::kChaptersVersion, request.session_id, model,
                                        now_unix_seconds(ctx.state), *chapters};
  // Held for the writes: a session deleted while the model was asked is
  // told as such, and nothing of it is written.
  auto live = recording::lock_live_session(folder);
  if (!live) return std::unexpected(AssistantError::session_not_found(request.session_id));
  // One hold for both files: a summary written meanwhile takes these
  // chapters or is given them, never the ones before.
  auto lock = lock_summary_files(folder);
  if (auto written =
          write_session_text(folder / kChaptersFile, records::serialize_session_chapters(stored));
      !written)
    return std::unexpected(written.error());
  if (auto attached = attach_locked(folder, *chapters); !attached)
    return std::unexpected(attached.error());
  return records::ChaptersOutcome{std::move(*chapters), false, std::nullopt};
}

// No chapters file, or one that does not read, gives an empty optional; content that reads but
// does not parse is an error.
Result<std::optional<records::SessionChapters>> load_session_chapters(
    sealfile::SealingState& sealing, const fs::path& folder) {
  if (auto keyed = require_folder_key(sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  auto bytes = read_session_text(folder / kChaptersFile);
  if (!bytes || !*bytes) return std::optional<records::SessionChapters>();
  auto chapters = records::deserialize_session_chapters(**bytes);
  if (!chapters)
    return std::unexpected(AssistantError::config(
        fmt::format("parse chapters.json: {}", chapters.error().to_string())));
  return std::optional(std::move(*chapters));
}

Result<void> attach_chapters_to_summary(const fs::path& folder,
                                        const std::vector<records::Chapter>& chapters) {
  // attach_locked takes no lock itself, so this entry point must; generate_session_chapters calls
  // it inside the hold it already has.
  auto lock = lock_summary_files(folder);
  return attach_locked(folder, chapters);
}

}  // namespace tamsu::assistant
