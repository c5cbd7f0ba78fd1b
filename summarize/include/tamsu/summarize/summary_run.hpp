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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/provider.hpp"
#include "tamsu/summarize/reply.hpp"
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

// The JSON Schema of a reply of the shape; members in key order, as its
// compact text (which the budget counts) lists them.
json::JsonValue summary_output_schema(SummaryShape shape);

// How a context length is shared: a quarter kept for the reply (at least
// 1536, at most 8192 tokens), 90 % of the rest usable, less the request's
// fixed overhead; each subtraction stops at 0. The chapterer uses the same.
struct ContextBudget {
  std::uint64_t reserve = 0;
  std::uint64_t available = 0;
};
ContextBudget context_budget(std::uint32_t context_tokens, std::uint64_t overhead);
// Tokens added to a request's estimated overhead for what the estimate
// misses.
inline constexpr std::uint64_t kPromptOverheadSlack = 64;
// A budget below this leaves no room for a transcript window.
inline constexpr std::uint64_t kLeastWindowBudget = 1000;

// What a request carries besides the transcript: the system prompt, the
// schema's compact text, the user prompt of an empty transcript (part 1 of
// 1) and 64 tokens of slack.
std::uint64_t estimate_prompt_overhead(const SummaryRequest& request,
                                       const json::JsonValue& schema);

// What every ask of one run shares.
struct AskContext {
  ChatTransport& transport;
  const json::JsonValue& schema;
  std::string_view reply_hint;
};

// One ask: up to three requests (the first, one re-ask for a reply that
// does not fit the schema, one for a reply that breaks a size limit); the
// record comes back clipped and valid.
std::expected<SummaryStructured, ProviderError> ask_structured_summary(
    const AskContext& context, std::string_view user_prompt);
std::expected<SectionedSummary, ProviderError> ask_sectioned_summary(const AskContext& context,
                                                                     std::string_view user_prompt);

// One window of a windowed run: its prompt names part index + 1 of count.
std::expected<SummaryStructured, ProviderError> summarize_window_structured(
    const AskContext& context, const SummaryRequest& request, std::string_view window,
    std::size_t index, std::size_t count);
std::expected<SectionedSummary, ProviderError> summarize_window_sectioned(
    const AskContext& context, const SummaryRequest& request, std::string_view window,
    std::size_t index, std::size_t count);

// `context_tokens` is the model's context length when it is known (local
// servers and the built-in model); without it the transcript goes out whole
// in one request.
std::expected<records::SessionSummary, ProviderError> summarize_meeting(
    ChatTransport& transport, std::string_view provider, std::string_view model,
    const SummaryRequest& request, std::int64_t generated_at_unix_seconds,
    std::optional<std::uint32_t> context_tokens, std::string_view reply_hint);

}  // namespace tamsu::summarize
