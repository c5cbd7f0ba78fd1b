// One meeting summary through a language model: the budget decides between
// one request and a windowed run, each ask re-asks at most once for a reply
// that does not fit the schema and once for one that breaks a size limit,
// the windows' records are folded, and the result is a `SessionSummary`
// stamped with the inputs hash.
//
//   auto summary = summarize::summarize_meeting(transport, "ollama", "llama3.1", request,
//                                               now_unix, 4096, summarize::kJsonOnlyReplyHint);
//
// Blocks until its last model request has returned; requests go out one at
// a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/provider.hpp"
#include "tamsu/summarize/request.hpp"

namespace tamsu::summarize {

// The reply hints the backends pass; quoted only when a reply did not fit the
// schema and the model is asked once more.
inline constexpr std::string_view kJsonOnlyReplyHint =
    "Respond with a single JSON object only \u2014 every list field must be a JSON array, with "
    "no XML/HTML tags inside the values.";
inline constexpr std::string_view kAnthropicReplyHint =
    "Emit ONLY the structured object the tool expects \u2014 every list field must be a JSON "
    "array, with no XML/HTML tags inside the values.";

// Every request of a summary run names this tool.
inline constexpr std::string_view kSummaryToolName = "emit_summary";

// `context_tokens` is the model's context length when it is known (local
// servers and the built-in model); without it the transcript goes out whole
// in one request.
std::expected<records::SessionSummary, ProviderError> summarize_meeting(
    ChatTransport& transport, std::string_view provider, std::string_view model,
    const SummaryRequest& request, std::int64_t generated_at_unix_seconds,
    std::optional<std::uint32_t> context_tokens, std::string_view reply_hint);

}  // namespace tamsu::summarize
