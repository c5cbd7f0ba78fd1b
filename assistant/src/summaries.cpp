#include "tamsu/assistant/summaries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/assistant/chapters.hpp"
#include "tamsu/assistant/prompt_library.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/sessions/notes.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/summarize/markdown.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/transcript/vocabulary.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "assistant::summaries";

constexpr std::string_view kNoProviderForSummary =
    "No AI provider configured. Set one up in Settings \u2192 Providers \u2014 or copy the "
    "transcript and paste it into any LLM yourself.";

std::vector<summarize::Attendee> attendees_for_summary(const records::SessionManifest& manifest,
                                                       const records::Settings& settings) {
  std::vector<summarize::Attendee> attendees;
  bool has_self = false;
  for (const records::Attendee& attendee : manifest.attendees) {
    const bool self = attendee.role == records::AttendeeRole::Self;
    has_self = has_self || self;
    attendees.push_back({attendee.display_name,
                         self ? summarize::AttendeeRole::Self : summarize::AttendeeRole::Other});
  }
  // The user is in every meeting they record, under the name the settings
  // give them.
  const std::string display = settings.user_display_name.value_or(std::string());
  const std::string_view name = common::trim_white_space(display);
  if (!has_self && !name.empty())
    attendees.push_back({std::string(name), summarize::AttendeeRole::Self});
  return attendees;
}

}  // namespace

std::vector<summarize::TagDirective> collect_tag_directives(const std::vector<std::string>& tag_ids,
                                                            const std::vector<GuidanceTag>& tags) {
  std::vector<summarize::TagDirective> directives;
  for (const std::string& id : tag_ids) {
    auto tag = std::ranges::find(tags, id, &GuidanceTag::id);
    if (tag == tags.end()) continue;
    std::string prompt = tag->prompt_md.value_or(std::string());
    std::string terms;
    if (tag->vocab_md) {
      for (const std::string& term : transcript::split_vocabulary_terms(*tag->vocab_md)) {
        if (!terms.empty()) terms.append(", ");
        terms.append(term);
      }
    }
    if (prompt.empty() && terms.empty()) continue;
    directives.push_back({tag->name, std::move(prompt), std::move(terms)});
  }
  return directives;
}

namespace {

// The stored summary, read with the summary files' lock held; a file of the
// first layout is brought up to date once.
Result<std::optional<records::SessionSummary>> load_summary_locked(const fs::path& folder) {
  const fs::path path = folder / kSummaryFile;
  auto bytes = read_session_text(path);
  if (!bytes) return std::unexpected(AssistantError::from_io(bytes.error()));
  if (!*bytes) return std::optional<records::SessionSummary>();
  auto summary = records::parse_session_summary(**bytes);
  if (!summary)
    return std::unexpected(
        AssistantError::config(fmt::format("parse summary.json: {}", summary.error().to_string())));
  if (!records::summary_is_current_layout(**bytes)) {
    if (auto written = write_session_text(path, records::summary_to_json(*summary)); !written)
      return std::unexpected(written.error());
  }
  return std::optional(std::move(*summary));
}

// What a summary says, its chapters aside: a chapter extraction that
// copied its chapters in has not replaced the summary.
std::optional<std::string> content_of(std::optional<records::SessionSummary> summary) {
  if (!summary) return std::nullopt;
  summary->chapters.clear();
  return records::summary_to_json(*summary);
}

// Puts the summary's Markdown back into `summary.md` where a write that
// stopped between the two files left another text there.
Result<void> markdown_beside(const fs::path& folder, const records::SessionSummary& summary) {
  auto lock = lock_summary_files(folder);
  auto now = load_summary_locked(folder);
  if (!now) return std::unexpected(now.error());
  if (!*now || records::summary_to_json(**now) != records::summary_to_json(summary)) return {};
  auto markdown = read_session_text(folder / kSummaryMarkdownFile);
  if (markdown && *markdown && **markdown == summary.markdown) return {};
  return write_session_text(folder / kSummaryMarkdownFile, summary.markdown);
}

}  // namespace

Result<std::optional<records::SessionSummary>> summary_load(sealfile::SealingState& sealing,
                                                            const fs::path& folder) {
  if (auto keyed = require_folder_key(sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  auto lock = lock_summary_files(folder);
  return load_summary_locked(folder);
}

Result<void> write_session_summary(const fs::path& folder, const records::SessionSummary& summary) {
  // The Markdown goes first: `summary.json` carries the inputs hash the
  // reuse check trusts, so a run stopped between the two leaves the old
  // hash, and the next run writes both again.
  if (!summary.user_edited) {
    if (auto written = write_session_text(folder / kSummaryMarkdownFile, summary.markdown);
        !written)
      return written;
  }
  // The user's own text stays as they wrote it.
  return write_session_text(folder / kSummaryFile, records::summary_to_json(summary));
}

namespace {

Result<void> save_user_edit(const AssistantContext& ctx, const fs::path& folder,
                            std::string_view session_id, std::string_view markdown) {
  auto lock = lock_summary_files(folder);
  auto stored = load_summary_locked(folder);
  if (!stored) return std::unexpected(stored.error());
  summary_step("read");
  records::SessionSummary summary =
      *stored ? std::move(**stored)
              : summarize::summary_from_user_edit(session_id, "user", markdown,
                                                  now_unix_seconds(ctx.state));
  // Everything else stays, the inputs hash included: an unchanged meeting
  // keeps the user's text until a summary is asked for on purpose.
  summary.markdown = std::string(markdown);
  summary.user_edited = true;
  if (auto written = write_session_text(folder / kSummaryMarkdownFile, markdown); !written)
    return written;
  return write_session_summary(folder, summary);
}

}  // namespace

Result<void> summary_save_edit(const AssistantContext& ctx, const fs::path& folder,
                               std::string_view session_id, std::string_view markdown) {
  if (auto keyed = require_folder_key(ctx.sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  auto saved = save_user_edit(ctx, folder, session_id, markdown);
  // Deleted meanwhile: the user's own deletion, no disk fault. Asked once
  // the summary files' lock is let go, as the check takes the lifecycle
  // lock, which comes before it.
  if (!saved && recording::session_folder_deleted(folder))
    return std::unexpected(AssistantError::session_not_found(std::string(session_id)));
  return saved;
}

Result<records::SessionSummary> generate_session_summary(const AssistantContext& ctx,
                                                         const fs::path& folder,
                                                         const SummaryOptions& options) {
  const std::string& id = options.session_id;
  // A sealed session is not read without its key: a locked vault is said
  // as such, not as the manifest's read failing.
  if (auto keyed = require_folder_key(ctx.sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  auto manifest = sessions::read_manifest_checked(folder, id);
  if (!manifest) return std::unexpected(AssistantError::from_session(manifest.error()));
  std::optional<std::string> transcript =
      sessions::read_session_markdown(folder, sessions::MarkdownMode::Raw);
  if (!transcript) {
    // Deleted since its manifest was read: the session is gone, no step of
    // it left undone.
    if (recording::session_folder_deleted(folder))
      return std::unexpected(AssistantError::session_not_found(id));
    return std::unexpected(AssistantError::config(
        fmt::format("session {}: no transcript.md \u2014 run transcribe + dedup first", id)));
  }
  auto notes = sessions::load_session_notes(ctx.sealing, folder);
  if (!notes) return std::unexpected(AssistantError::from_session(notes.error()));
  const records::Settings settings =
      profile::load_settings_file(ctx.state.settings_path(), ctx.state.clock()).settings;

  auto choice = providers_http::resolve_ai_backend(ctx.resolution, options.provider, "summary");
  if (!choice) return std::unexpected(AssistantError::from_ai(choice.error()));
  if (!*choice) return std::unexpected(AssistantError::config(std::string(kNoProviderForSummary)));

  std::vector<GuidanceTag> tags;
  if (ctx.tags) {
    auto loaded = ctx.tags();
    if (!loaded) return std::unexpected(loaded.error());
    tags = std::move(*loaded);
  }
  auto prompt = resolve_summary_prompt(ctx.state, options.prompt_id);
  if (!prompt) return std::unexpected(prompt.error());

  summarize::SummaryRequest request;
  request.session_id = id;
  request.attendees = attendees_for_summary(*manifest, settings);
  request.notes = std::move(*notes);
  request.transcript = std::move(*transcript);
  request.tags = collect_tag_directives(manifest->tag_ids, tags);
  request.style_directive = prompt->directive_md;
  request.title = manifest->title;
  request.shape = prompt->output;

  // The backend names the provider and model the engine stamps into the
  // summary's inputs hash; the reuse check compares with the same names, so
  // an unchanged meeting is never summarized (and a user's edit never
  // replaced) again. Building it asks nothing of the provider.
  const providers_http::AiBackendChoice& chosen = **choice;
  const records::ProviderConfig* config = chosen.config ? &*chosen.config : nullptr;
  auto backend = providers_http::build_summary_backend(
      chosen.kind, options.model, config ? config->base_url : std::optional<std::string>(), config,
      chosen.registration ? &*chosen.registration : nullptr, chosen.builtin, ctx.clients);
  if (!backend) return std::unexpected(AssistantError::from_ai(backend.error()));
  const std::string hash =
      summarize::summary_inputs_hash(request, (*backend)->provider(), (*backend)->model());
  // What is stored now: reused when its inputs are these, and what the new
  // summary is to replace. A forced run also replaces a file that does not
  // read.
  auto stored = summary_load(ctx.sealing, folder);
  if (!stored && !options.force) return std::unexpected(stored.error());
  if (stored && *stored && !options.force && (*stored)->source_inputs_hash == hash) {
    if (auto kept = markdown_beside(folder, **stored); !kept) return std::unexpected(kept.error());
    return std::move(**stored);
  }
  const std::optional<std::string> base =
      stored ? content_of(std::move(*stored)) : std::optional<std::string>();

  auto made = (*backend)->summarize(request, now_unix_seconds(ctx.state));
  if (!made)
    return std::unexpected(AssistantError::config(fmt::format("summarize: {}", made.error())));
  records::SessionSummary summary = std::move(*made);
  summary.produced_by.device = ctx.device_id ? ctx.device_id() : std::string();
  summary_step("answered");

  // Held for the writes: a session deleted while the model was asked is
  // told as such, and nothing of it is written.
  auto live = recording::lock_live_session(folder);
  if (!live) return std::unexpected(AssistantError::session_not_found(id));
  auto lock = lock_summary_files(folder);
  auto now = load_summary_locked(folder);
  if (!now && !options.force) return std::unexpected(now.error());
  // Someone wrote a summary while the model was asked: the user's edit
  // stays, and so does another run's unless this one was asked for on
  // purpose.
  if (now && *now && content_of(**now) != base && (!options.force || (*now)->user_edited)) {
    TAMSU_INFO(kTarget, "summary for {}: a newer one was stored meanwhile; kept", id);
    return std::move(**now);
  }
  summary_step("read");
  // The chapters found before stay with the new summary.
  auto chapters = load_session_chapters(ctx.sealing, folder);
  if (!chapters) {
    TAMSU_WARN(kTarget, "summary for {}: stored chapters left out: {}", id, chapters.error().text);
  } else if (*chapters) {
    for (const records::Chapter& chapter : (*chapters)->chapters)
      summary.chapters.push_back(records::to_summary_chapter(chapter));
  }
  if (auto written = write_session_summary(folder, summary); !written)
    return std::unexpected(written.error());
  return summary;
}

}  // namespace tamsu::assistant
