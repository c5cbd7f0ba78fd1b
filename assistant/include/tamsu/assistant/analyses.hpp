// One prompt run over one finished session, its answer kept beside the
// session: a prompt of the library by id, or a directive typed for this one
// run ("adhoc"). Always the sectioned shape, over `transcript.md`; the
// session keeps one analysis per prompt in its `analyses` folder, as
// "{stem}.md" (the Markdown) and "{stem}.json" (the result), replaced by
// the next run of the same prompt.
//
//   auto result = assistant::analyze_session(ctx, folder, request);
//   auto stored = assistant::load_analysis(ctx.sealing, folder, "builtin:pm");
//
// Blocking, as a summary is. Nothing is written before the model answered,
// so a failed run leaves the previous analysis in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/assistant/context.hpp"
#include "tamsu/records/analysis.hpp"

namespace tamsu::assistant {

// VaultLocked while the vault is; SessionNotFound when the session's
// folder is gone once `transcript.md` did not read, and when it went while
// the model was asked; Config "session {}: no transcript.md (run
// transcribe first)", "unknown prompt: {} (was it deleted?)", "provide a
// prompt_id or a non-empty directive", "analysis: {}" (the engine's
// failure); Io when the folder or a file cannot be written. A manifest that
// cannot be read leaves out the title and attendees.
[[nodiscard]] Result<records::AnalysisResult> analyze_session(
    const AssistantContext& ctx, const std::filesystem::path& folder,
    const records::RunAnalysisRequest& request);

// None when the prompt was never run on the session or its file does not
// read as a result; Io when it cannot be read.
[[nodiscard]] Result<std::optional<records::AnalysisResult>> load_analysis(
    sealfile::SealingState& sealing, const std::filesystem::path& folder,
    std::string_view prompt_id);

// Each character but ASCII letters, digits, "-", "." and "_" becomes one
// "-": "builtin:pm" gives "builtin-pm".
std::string analysis_file_stem(std::string_view prompt_id);

}  // namespace tamsu::assistant
