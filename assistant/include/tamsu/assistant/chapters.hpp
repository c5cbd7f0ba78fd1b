// A session's chapters: titled, timed topics a language model finds in its
// transcript, stored as `chapters.json` and copied into its summary.
//
//   auto outcome = assistant::generate_session_chapters(ctx, folder, request);
//   if (outcome && outcome->skipped) ... outcome->reason   // no transcript, no provider
//   auto stored = assistant::load_session_chapters(ctx.sealing, folder);
//
// A blank transcript or no provider is no failure but a skipped outcome, so
// finalization and imports go on. Blocking, as a summary is.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/records/chapters.hpp"

namespace tamsu::assistant {

inline constexpr std::string_view kChaptersFile = "chapters.json";

// SessionNotFound when the folder is not there (also when it went before
// `transcript.md` was read); VaultLocked before any read
// of a sealed session whose key is not had; Config "read transcript.md:
// {}" for a transcript that cannot be read; skipped "transcript is empty" or
// "no AI provider configured" with nothing written; Config "chapter
// extraction: {}" when the model fails. The gateway's chapters carry the
// model "tamsu_gateway".
[[nodiscard]] Result<records::ChaptersOutcome> generate_session_chapters(
    const AssistantContext& ctx, const std::filesystem::path& folder,
    const records::ChaptersRequest& request);

// None when `chapters.json` cannot be read, for whatever reason; Config
// "parse chapters.json: {}" when it does not parse.
[[nodiscard]] Result<std::optional<records::SessionChapters>> load_session_chapters(
    sealfile::SealingState& sealing, const std::filesystem::path& folder);

// Replaces the summary's chapters (their starts in milliseconds); nothing
// to do without a readable `summary.json`. `summary.md` is left alone.
[[nodiscard]] Result<void> attach_chapters_to_summary(
    const std::filesystem::path& folder, const std::vector<records::Chapter>& chapters);

}  // namespace tamsu::assistant
