// A session's summary: made by a language model from its transcript, notes,
// title, attendees and tags in the chosen prompt's style, stamped with this
// computer's device id and stored as `summary.json` with its Markdown in
// `summary.md`; reused as it is while its inputs have not changed; edited
// by the user in its Markdown.
//
//   auto summary = assistant::generate_session_summary(ctx, folder, {.session_id = id});
//   auto stored = assistant::summary_load(ctx.sealing, folder);     // none: no summary yet
//   auto saved = assistant::summary_save_edit(ctx, folder, id, markdown);
//
// Blocking: a generation waits for the model, minutes on a slow one; run it
// off the window thread and off the runtime's workers. Files go through the
// session-file layer (sealed in a sealed session, replaced atomically).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/request.hpp"

namespace tamsu::assistant {

struct SummaryOptions {
  std::string session_id;
  // None: the provider configuration's model, else the provider's default.
  std::optional<std::string> model = std::nullopt;
  // None: the default summary prompt.
  std::optional<std::string> prompt_id = std::nullopt;
  // Asks the model even when the stored summary's inputs are unchanged.
  bool force = false;
  // None: the provider the settings choose.
  std::optional<records::ProviderKind> provider = std::nullopt;
};

inline constexpr std::string_view kSummaryFile = "summary.json";
inline constexpr std::string_view kSummaryMarkdownFile = "summary.md";

// The summary as stored, with the chapters the session keeps. VaultLocked
// before anything is read of a sealed session whose key is not had; Config
// "session {}: no transcript.md — run transcribe + dedup first" before any
// provider is chosen (SessionNotFound instead when the session's folder is
// gone by then); Config "No AI provider configured. …" without one;
// Config "summarize: {}" when the model fails. A stored summary whose
// inputs hash is the backend's for the same inputs is answered without a
// model request (unless forced). A `chapters.json` that cannot be read is
// logged and the summary answered without chapters.
[[nodiscard]] Result<records::SessionSummary> generate_session_summary(
    const AssistantContext& ctx, const std::filesystem::path& folder,
    const SummaryOptions& options);

// `summary.json`, then `summary.md` unless the summary is the user's edit.
[[nodiscard]] Result<void> write_session_summary(const std::filesystem::path& folder,
                                                 const records::SessionSummary& summary);

// None when the session has no `summary.json`; Config "parse summary.json:
// {}"; a file of the first layout is written back upgraded.
[[nodiscard]] Result<std::optional<records::SessionSummary>> summary_load(
    sealfile::SealingState& sealing, const std::filesystem::path& folder);

// The user's Markdown: into the stored summary (made by "user" when there
// is none), marked edited, its inputs hash kept; `summary.md` holds the
// text byte for byte. SessionNotFound when the session's folder is gone
// (deleted meanwhile).
[[nodiscard]] Result<void> summary_save_edit(const AssistantContext& ctx,
                                             const std::filesystem::path& folder,
                                             std::string_view session_id,
                                             std::string_view markdown);

// For each of the session's tag ids in order, the first tag of that id:
// its prompt (`prompt_md` when not empty) and its vocabulary terms joined
// by ", "; unknown ids and tags with neither are left out.
std::vector<summarize::TagDirective> collect_tag_directives(const std::vector<std::string>& tag_ids,
                                                            const std::vector<GuidanceTag>& tags);

}  // namespace tamsu::assistant
