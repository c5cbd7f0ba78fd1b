// What a summary request says to the model, and the measures around it:
// the system prompt, the fenced user prompt, the defusing of fence tags in
// every text placed inside a fence, the token estimate that every budget
// uses, the inputs hash that tells whether a stored summary is still fresh,
// and the six built-in summary styles.
//
//   std::string user = summarize::build_fenced_user_prompt(request, summarize::PromptPart{2, 5});
//   std::uint64_t cost = summarize::estimate_tokens(user);
//   std::string hash = summarize::summary_inputs_hash(request, "ollama", "llama3.1");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/prompts.hpp"
#include "tamsu/summarize/request.hpp"

namespace tamsu::summarize {

// Sent as the system text of every summary request and re-ask (2419 bytes).
extern const std::string_view kSummarySystemPrompt;

// The tag names that fence a prompt's sections; user text naming one is
// defused so it can neither close a section nor open one.
inline constexpr std::string_view kFenceTagNames[] = {
    "excerpt",        "question",        "transcript",       "user_notes",
    "tag_directives", "style_directive", "meeting_metadata", "segments",
};

// Which window of a windowed run a prompt carries, counted from 1.
struct PromptPart {
  std::uint64_t number = 1;
  std::uint64_t count = 1;
};

// A summary prompt of the prompt library.
using records::Prompt;

// The meeting metadata, the style and tag directives, the notes and the
// transcript in their fenced sections; every text from the request defused.
std::string build_fenced_user_prompt(const SummaryRequest& request,
                                     std::optional<PromptPart> part = std::nullopt);

// The text with each tag-like run naming a fence tag ("<", white space, an
// optional "/", the name in any case, up to the next ">") written with
// "&lt;" and "&gt;"; everything else unchanged.
std::string defuse_fence_tags(std::string_view text);

// Tokens a language model would count, estimated from character classes:
// a character of a script written without spaces counts one, any other a
// third of one (0.34). An ill-formed byte counts as an ordinary character.
// One pass, no allocation.
std::uint64_t estimate_tokens(std::string_view text);

// SHA-256 over the summary's inputs (transcript, notes, tags in name order,
// shape, style directive, provider, model), each text length-prefixed, as 64
// lower-case hex digits. Title, attendees and session id do not count.
std::string summary_inputs_hash(const SummaryRequest& request, std::string_view provider,
                                std::string_view model);

// The six built-in styles, the standard summary first; built afresh on each
// call.
std::vector<Prompt> builtin_styles();

}  // namespace tamsu::summarize
