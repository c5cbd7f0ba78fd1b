/*
 * Runs one summary from request to stored record. summarize_meeting builds the schema, estimates
 * whether the transcript fits the model's context, and makes either one ask or one ask per window.
 * Each ask can send up to three requests, as it repeats itself once for a reply that does not fit
 * the schema and once for one that breaks a size limit. The partial records of several windows are
 * folded into one without asking the model. Both shapes end as Markdown plus a structured record,
 * stamped with a hash of the inputs.
 */
#include "tamsu/summarize/summary_run.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "schema_values.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/summarize/fold.hpp"
#include "tamsu/summarize/limits.hpp"
#include "tamsu/summarize/markdown.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/summarize/windows.hpp"

namespace tamsu::summarize {
namespace {

using json::JsonValue;

constexpr std::string_view kTarget = "summarize::engine";

JsonValue type_of(std::string_view type) { return JsonValue::Object{{"type", JsonValue(type)}}; }

JsonValue string_list() {
  return JsonValue::Object{{"type", "array"}, {"items", type_of("string")}};
}

JsonValue optional_text(std::uint64_t max_length) {
  // Null is allowed as a type, so the model can say that nothing is known without making up a
  // text.
  return JsonValue::Object{{"type", text_list({"string", "null"})}, {"maxLength", max_length}};
}

JsonValue action_item_list() {
  JsonValue::Object properties{
      {"text", type_of("string")}, {"owner", optional_text(100)}, {"due", optional_text(60)}};
  // Only the text is required, so an item without an owner or a due date still fits the schema.
  JsonValue::Object item{
      {"type", "object"}, {"required", text_list({"text"})}, {"properties", std::move(properties)}};
  return JsonValue::Object{{"type", "array"}, {"items", std::move(item)}};
}

JsonValue classic_schema() {
  // The names must match the fields that reply.cpp reads. The schema is stricter than the reader:
  // it requires all five, while the reader fills in every one but tldr.
  JsonValue::Object properties{{"tldr", type_of("string")},
                               {"action_items", action_item_list()},
                               {"decisions", string_list()},
                               {"open_questions", string_list()},
                               {"key_topics", string_list()}};
  return JsonValue::Object{{"type", "object"},
                           {"required", text_list({"tldr", "action_items", "decisions",
                                                   "open_questions", "key_topics"})},
                           {"properties", std::move(properties)}};
}

JsonValue sectioned_schema() {
  JsonValue::Object section_properties{
      {"heading", type_of("string")}, {"bullets", type_of("boolean")}, {"content", string_list()}};
  JsonValue::Object section{{"type", "object"},
                            {"required", text_list({"heading", "bullets", "content"})},
                            {"properties", std::move(section_properties)}};
  // As with the classic schema, the names must stay in step with the reader in reply.cpp, those of
  // the section members included.
  JsonValue::Object properties{
      {"exec_summary", type_of("string")},
      {"sections", JsonValue::Object{{"type", "array"}, {"items", std::move(section)}}},
      {"action_items", action_item_list()}};
  return JsonValue::Object{{"type", "object"},
                           {"required", text_list({"exec_summary", "sections", "action_items"})},
                           {"properties", std::move(properties)}};
}

std::expected<SummaryStructured, ProviderError> attempt_structured(const AskContext& context,
                                                                   std::string_view prompt) {
  // One request and one reading, with no retry; the retries belong to ask, which gets this
  // function as its attempt.
  auto reply =
      context.transport.complete(kSummarySystemPrompt, prompt, kSummaryToolName, context.schema);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_structured_reply(*reply);
}

std::expected<SectionedSummary, ProviderError> attempt_sectioned(const AskContext& context,
                                                                 std::string_view prompt) {
  return request_sectioned_summary(
      SectionedRequestContext{context.transport, kSummaryToolName, context.schema}, prompt);
}

// The ask of either shape: `attempt` makes one request and reads it,
// `clip` and `validate` hold the limits.
template <class Record, class Attempt, class Clip, class Validate>
std::expected<Record, ProviderError> ask(const AskContext& context, std::string_view user_prompt,
                                         Attempt attempt, Clip clip, Validate validate) {
  auto record = attempt(context, user_prompt);
  // Only a reply that could not be read is worth a second try with a hint. Any other error, such
  // as a failed connection, goes back to the caller at once.
  if (!record && record.error().kind() == ProviderError::Kind::Parse) {
    const std::string problem = record.error().to_string();
    TAMSU_WARN(kTarget, "summary reply did not fit the schema, asking once more: {}", problem);
    // Repeats the whole prompt, since the new request does not carry the earlier one. The problem
    // text comes from the Parse error, and reply_hint is the caller's advice on how to answer.
    const std::string again =
        fmt::format("{}\n\n[Your previous response did not fit the schema ({}). {}]", user_prompt,
                    problem, context.reply_hint);
    record = attempt(context, again);
  }
  // Reached with an error after a failure of another kind or after the second unreadable reply.
  if (!record) return record;
  // Clipping comes first, so an overlong reply that can be shortened does not cost another
  // request; validate reports what is left.
  clip(*record);
  const std::optional<std::string> broken = validate(*record);
  if (!broken) return record;
  TAMSU_WARN(kTarget, "summary reply broke a size limit, asking once more: {}", *broken);
  // The reminder goes on the prompt the ask was given, not on the schema
  // re-ask's.
  const std::string reminder = fmt::format(
      "{}\n\n[Reminder: output MUST satisfy the schema and size limits. Previous attempt failed: "
      "{}]",
      user_prompt, *broken);
  // The last attempt. A reply that cannot be read now is returned as an error and not asked for
  // again, which limits one ask to three requests.
  record = attempt(context, reminder);
  if (!record) return record;
  clip(*record);
  // The second breach is final and turns into a Validation error that carries the broken rule.
  if (auto still = validate(*record)) return std::unexpected(ProviderError::validation(*still));
  return record;
}

// The request with another transcript, without copying the whole one.
SummaryRequest with_transcript(const SummaryRequest& request, std::string_view transcript) {
  // Copies member by member so that a long transcript is not duplicated for each window. A member
  // added to SummaryRequest has to be added here too, or the window prompts and the overhead
  // estimate will lack it.
  SummaryRequest copy;
  copy.session_id = request.session_id;
  copy.attendees = request.attendees;
  copy.notes = request.notes;
  copy.transcript = std::string(transcript);
  copy.tags = request.tags;
  copy.style_directive = request.style_directive;
  copy.title = request.title;
  copy.shape = request.shape;
  return copy;
}

std::string window_prompt(const SummaryRequest& request, std::string_view window, std::size_t index,
                          std::size_t count) {
  // The index counts from zero and the prompt from one: index 0 of 3 windows reads as part 1 of 3.
  return build_fenced_user_prompt(with_transcript(request, window), PromptPart{index + 1, count});
}

// The windows, in order, each asked through `ask_window`; the first failure
// ends the run. Several partials are folded, then clipped (to whole
// sentences of the fold) and validated once (no re-ask: nothing was sent
// for the fold).
template <class Record, class AskWindow, class Fold, class Clip, class Validate>
std::expected<Record, ProviderError> windowed_run(const std::vector<std::string>& windows,
                                                  AskWindow ask_window, Fold fold, Clip clip,
                                                  Validate validate) {
  std::vector<Record> partials;
  partials.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto partial = ask_window(windows[i], i, windows.size());
    // Partials already gathered are discarded, so a summary does not silently miss a stretch of
    // the meeting.
    if (!partial) return std::unexpected(std::move(partial.error()));
    partials.push_back(std::move(*partial));
  }
  // A single partial has been clipped and validated by its own ask, so it skips the fold. The
  // caller makes sure that there is at least one window.
  if (partials.size() == 1) return std::move(partials.front());
  Record folded = fold(partials);
  clip(folded);
  if (auto broken = validate(folded)) return std::unexpected(ProviderError::validation(*broken));
  return folded;
}

}  // namespace

// A shape other than Sectioned gets the classic schema, the same default that summary_shape_text
// has.
JsonValue summary_output_schema(SummaryShape shape) {
  return shape == SummaryShape::Sectioned ? sectioned_schema() : classic_schema();
}

ContextBudget context_budget(std::uint32_t context_tokens, std::uint64_t overhead) {
  // Single precision, as the budgets were tuned with.
  const float scaled = static_cast<float>(context_tokens) * 0.9f;
  // A tenth of the context is held back and the rest rounded down: 8192 tokens leave 7372.
  const auto usable = static_cast<std::uint64_t>(std::floor(scaled));
  // A quarter of the context is kept aside, within limits: 8192 gives 2048, 2048 is raised from
  // 512 to 1536, and from 32768 upward it stays at 8192.
  const std::uint64_t reserve =
      std::clamp<std::uint64_t>(context_tokens / 4, std::uint64_t{1536}, std::uint64_t{8192});
  // The comparisons keep the unsigned subtractions from wrapping to a huge budget. With an
  // overhead of 1000, a context of 8192 leaves 7372 - 2048 - 1000 = 4324, while one of 2048 leaves
  // 1843 - 1536 = 307 and then 0.
  std::uint64_t available = usable > reserve ? usable - reserve : 0;
  available = available > overhead ? available - overhead : 0;
  return ContextBudget{reserve, available};
}

std::uint64_t estimate_prompt_overhead(const SummaryRequest& request, const JsonValue& schema) {
  // Measures what every window has to carry besides its text: system prompt, schema, and the user
  // prompt with an empty transcript. The part line is included because window prompts have one.
  // Long notes or tags therefore shrink the room for the transcript.
  return estimate_tokens(kSummarySystemPrompt) + estimate_tokens(json::write_json_compact(schema)) +
         estimate_tokens(build_fenced_user_prompt(with_transcript(request, ""), PromptPart{1, 1})) +
         kPromptOverheadSlack;
}

std::expected<SummaryStructured, ProviderError> ask_structured_summary(
    const AskContext& context, std::string_view user_prompt) {
  return ask<SummaryStructured>(context, user_prompt, attempt_structured, clip_structured_reply,
                                validate_structured_reply);
}

std::expected<SectionedSummary, ProviderError> ask_sectioned_summary(const AskContext& context,
                                                                     std::string_view user_prompt) {
  return ask<SectionedSummary>(context, user_prompt, attempt_sectioned, clip_sectioned_reply,
                               validate_sectioned_reply);
}

std::expected<SummaryStructured, ProviderError> summarize_window_structured(
    const AskContext& context, const SummaryRequest& request, std::string_view window,
    std::size_t index, std::size_t count) {
  // Every window prompt repeats the notes, tags and metadata; only the transcript and the part
  // number differ.
  return ask_structured_summary(context, window_prompt(request, window, index, count));
}

std::expected<SectionedSummary, ProviderError> summarize_window_sectioned(
    const AskContext& context, const SummaryRequest& request, std::string_view window,
    std::size_t index, std::size_t count) {
  return ask_sectioned_summary(context, window_prompt(request, window, index, count));
}

std::expected<records::SessionSummary, ProviderError> summarize_meeting(
    ChatTransport& transport, std::string_view provider, std::string_view model,
    const SummaryRequest& request, std::int64_t generated_at_unix_seconds,
    std::optional<std::uint32_t> context_tokens, std::string_view reply_hint) {
  const JsonValue schema = summary_output_schema(request.shape);
  const AskContext context{transport, schema, reply_hint};

  // None: one request with the whole transcript.
  std::optional<std::vector<std::string>> windows;
  // Without a known context length nothing is estimated, and the whole transcript goes out in one
  // request.
  if (context_tokens) {
    const std::uint64_t overhead = estimate_prompt_overhead(request, schema);
    const ContextBudget budget = context_budget(*context_tokens, overhead);
    // A transcript that just fits is sent whole, without a part line.
    if (estimate_tokens(request.transcript) > budget.available) {
      // Checked only once splitting is needed, so a short transcript still goes through on a small
      // context. The error names the sum of the reserve, the overhead and the least window, so
      // that the user knows what to raise the setting to.
      if (budget.available < kLeastWindowBudget) {
        return std::unexpected(ProviderError::context_too_small(
            *context_tokens, budget.reserve + overhead + kLeastWindowBudget));
      }
      // The budget is for the transcript text alone, as the overhead has been taken off already.
      windows = window_transcript(request.transcript, budget.available);
      // A transcript of headings alone leaves no window: ask once about the
      // empty meeting rather than fail without asking.
      if (windows->empty()) windows->emplace_back();
    }
  }

  SummaryStructured structured;
  std::string markdown;
  if (request.shape == SummaryShape::Sectioned) {
    // The folded record gets its own clip function, but the same validation as a direct reply.
    std::expected<SectionedSummary, ProviderError> record =
        windows
            ? windowed_run<SectionedSummary>(
                  *windows,
                  [&](std::string_view window, std::size_t i, std::size_t n) {
                    return summarize_window_sectioned(context, request, window, i, n);
                  },
                  fold_sectioned_summaries, clip_folded_sectioned_reply, validate_sectioned_reply)
            : ask_sectioned_summary(context, build_fenced_user_prompt(request));
    if (!record) return std::unexpected(std::move(record.error()));
    // The Markdown comes from the sectioned record itself, before the conversion to the structured
    // form that is stored beside it.
    markdown = render_sectioned_markdown(*record, request.title);
    structured = sectioned_to_structured(*record);
  } else {
    std::expected<SummaryStructured, ProviderError> record =
        windows ? windowed_run<SummaryStructured>(
                      *windows,
                      [&](std::string_view window, std::size_t i, std::size_t n) {
                        return summarize_window_structured(context, request, window, i, n);
                      },
                      fold_structured_summaries, clip_folded_structured_reply,
                      validate_structured_reply)
                : ask_structured_summary(context, build_fenced_user_prompt(request));
    if (!record) return std::unexpected(std::move(record.error()));
    // Must come before the move below, which empties the record.
    markdown = render_classic_markdown(*record, request.title);
    structured = std::move(*record);
  }

  // The hash covers the request as given, with its full transcript, so it does not depend on
  // whether windows were used.
  SummaryOrigin origin{request.session_id, std::string(provider), std::string(model),
                       generated_at_unix_seconds, summary_inputs_hash(request, provider, model)};
  return new_session_summary(origin, std::move(structured), std::move(markdown));
}

}  // namespace tamsu::summarize
