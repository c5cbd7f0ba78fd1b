// The prompt library: the six built-in prompts and the user's own, kept
// together in the profile's `prompts.json`. A load restores what a hand
// edit broke in a built-in (its name and output always, its directive
// unless it is the Summarizer's and keeps 40 characters), puts the
// Summarizer first and writes the file back when it changed anything.
//
//   auto prompts = assistant::load_prompts(state);          // Summarizer first
//   auto saved = assistant::save_prompt(state, request);    // as stored
//   auto prompt = assistant::resolve_summary_prompt(state, std::nullopt);
//
// Every read-merge-write of the file, a restoring load included, holds one
// process-wide lock, so no write is lost to another. The file is read
// through the profile's file cache (a load whose file kept its
// modification time is answered from memory) and every write drops its
// entry there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/records/prompts.hpp"

namespace tamsu::assistant {

// The default summary prompt when the settings name none, and the fallback
// of an id that names no prompt.
inline constexpr std::string_view kSummarizerPromptId = "builtin:tamsu";
// The Summarizer's directive keeps at least this many characters after
// trimming.
inline constexpr std::size_t kSummarizerMinChars = 40;

// Io when the file cannot be read, Config "parse prompts.json: {}" when it
// does not read as the library (never cached: the next load reads again;
// nothing is written over it).
[[nodiscard]] Result<std::vector<records::Prompt>> load_prompts(profile::AppState& state);
// Replaces `prompts.json` whole (version 1) and drops the cached copy.
[[nodiscard]] Result<void> write_prompts_file(profile::AppState& state,
                                              const std::vector<records::Prompt>& prompts);

// The prompt a summary runs: the requested id, else the settings' default
// summary prompt, else the Summarizer; an id that names no prompt falls
// back to the Summarizer.
[[nodiscard]] Result<records::Prompt> resolve_summary_prompt(
    profile::AppState& state, const std::optional<std::string>& requested);

// A new user prompt (a random id, appended) or an edit of one: Config
// "style name is empty", "no style {}", "built-in prompts cannot be edited
// in place", "The Summarizer prompt must be at least 40 characters — it
// drives every summary.". A user prompt keeps its output; the Summarizer
// keeps its name and output.
[[nodiscard]] Result<records::Prompt> save_prompt(profile::AppState& state,
                                                  const records::SavePromptRequest& request);
// Config "built-in prompts cannot be deleted"; an unknown id is no error.
// When it was the default summary prompt, the Summarizer becomes the
// default and the change is announced (a settings file that cannot be
// saved is left as it was, silently).
[[nodiscard]] Result<void> delete_prompt(profile::AppState& state, std::string_view id);
// Config "{} is not a built-in prompt", "no prompt {}".
[[nodiscard]] Result<records::Prompt> reset_prompt(profile::AppState& state, std::string_view id);
// Stored whether or not it names a prompt; Config "save settings: {}".
[[nodiscard]] Result<void> set_default_summary_prompt(profile::AppState& state,
                                                      std::string_view id);

}  // namespace tamsu::assistant
