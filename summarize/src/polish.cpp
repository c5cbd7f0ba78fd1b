/*
 * Polishes a batch of transcript segments with one chat request and returns one text per segment,
 * in input order. polish_segments builds the prompt and the schema from the same vector, then
 * pairs each returned entry with the segment at the same index. clean_polished_entry strips a
 * prompt prefix that the model echoed. An entry that is absent, not a string or empty after
 * cleaning falls back to the segment's raw text.
 */
#include "tamsu/summarize/polish.hpp"

#include <fmt/format.h>

#include "prompt_texts.hpp"
#include "schema_values.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/summarize/prompts.hpp"

namespace tamsu::summarize {
namespace {

using json::JsonValue;

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Changes only ASCII letters, so the byte length stays the same and an offset found in the lowered
// copy also fits the original.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text after a leading "[digits]", or the text itself.
std::string_view without_position(std::string_view text) {
  if (!text.starts_with('[')) return text;
  const std::size_t close = text.find(']');
  // A close of 1 is "[]", which holds no digits.
  if (close == std::string_view::npos || close < 2) return text;
  for (std::size_t i = 1; i < close; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return common::trim_white_space_start(text.substr(close + 1));
}

}  // namespace

JsonValue polish_output_schema(std::size_t count) {
  JsonValue::Object cleaned{{"type", "array"},
                            {"minItems", count},
                            {"maxItems", count},
                            {"items", JsonValue::Object{{"type", "string"}}}};
  return JsonValue::Object{{"type", "object"},
                           {"properties", JsonValue::Object{{"cleaned", std::move(cleaned)}}},
                           {"required", text_list({"cleaned"})}};
}

std::string build_polish_prompt(const std::vector<PolishSegment>& segments) {
  std::string out =
      "Polish the following ASR segments. Return EXACTLY one cleaned string per input, in the "
      "same order.\n\n<segments>\n";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Defusing turns a spoken "</segments>" into "&lt;/segments&gt;", so it cannot end the block
    // early.
    fmt::format_to(std::back_inserter(out), "  [{}] ({}): {}\n", i, segments[i].label,
                   defuse_fence_tags(segments[i].text));
  }
  out.append("</segments>\n");
  return out;
}

std::string clean_polished_entry(std::string_view entry, const PolishSegment& segment) {
  const std::string_view trimmed = common::trim_white_space(entry);
  const std::string_view unnumbered = without_position(trimmed);
  const std::string lowered = ascii_lower(unnumbered);
  const std::string label = ascii_lower(segment.label);
  // Starts from the entry with its number: "[2] plain" has no label after it, so the bracket may
  // be real content and stays.
  std::string_view result = trimmed;
  // For label "Me", "[0] (Me): hi" is matched as "(me)" at the start of "(me): hi"; four bytes go,
  // then the colon, leaving "hi".
  for (const std::string& candidate : {"(" + label + ")", "[" + label + "]", label}) {
    if (!std::string_view(lowered).starts_with(candidate)) continue;
    std::string_view rest = common::trim_white_space_start(unnumbered.substr(candidate.size()));
    if (rest.starts_with(':') || rest.starts_with('-')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with(kEmDash)) {
      // The dash takes three bytes in UTF-8; removing one would leave a broken character.
      rest.remove_prefix(kEmDash.size());
    } else {
      // The label is only the first word of a sentence.
      continue;
    }
    result = common::trim_white_space_start(rest);
    break;
  }
  if (result.empty()) return segment.text;
  return std::string(result);
}

std::expected<std::vector<std::string>, ProviderError> polish_segments(
    ChatTransport& transport, const std::vector<PolishSegment>& segments) {
  std::vector<std::string> texts;
  if (segments.empty()) return texts;
  auto reply = transport.complete(kPolishSystemPrompt, build_polish_prompt(segments),
                                  kPolishToolName, polish_output_schema(segments.size()));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const JsonValue* cleaned = reply->find("cleaned");
  const JsonValue::List* entries = cleaned ? cleaned->as_list() : nullptr;
  if (!entries) return std::unexpected(ProviderError::parse("polish: missing `cleaned` array"));
  texts.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A short reply leaves the tail segments raw, and surplus entries are never read.
    const std::string* entry = i < entries->size() ? (*entries)[i].as_string() : nullptr;
    texts.push_back(entry ? clean_polished_entry(*entry, segments[i]) : segments[i].text);
  }
  return texts;
}

}  // namespace tamsu::summarize
