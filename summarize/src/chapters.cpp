/*
 * Asks a language model for a transcript's chapters and settles the replies into one list in time
 * order. extract_chapters weighs the transcript against the context budget, sends it whole or in
 * windows, one request after another, and reads each reply with read_tool_output. The gathered
 * chapters then go through settle, which checks their starts against the whole transcript, so a
 * chapter is judged by the meeting and not by the window it came from. A part that fails ends the
 * run, and the chapters gathered before it are not returned.
 */
#include "tamsu/summarize/chapters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "prompt_texts.hpp"
#include "schema_values.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/summarize/summary_run.hpp"
#include "tamsu/summarize/windows.hpp"

namespace tamsu::summarize {
namespace {

using json::JsonValue;

// The number of chapters aimed at for one meeting, shared out among its parts. It steers the
// prompt; the gathered list is not cut to it.
constexpr std::uint64_t kMostChapters = 12;

constexpr json::Field kToolOutputFields[] = {{"chapters"}};
constexpr json::RecordSpec kToolOutputSpec{"ToolOutput", kToolOutputFields};

// The reply as the record the tool names: an object with `chapters`, or an
// array holding just the list.
json::Result<std::vector<records::Chapter>> read_tool_output(const JsonValue& reply) {
  std::vector<records::Chapter> chapters;
  json::Reader reader = json::Reader::over_value(reply);
  reader.read_record(kToolOutputSpec, [&](std::size_t) {
    // A chapter is appended before it is read, so a failing one leaves an unfinished entry.
    // finish() then reports the failure and the vector is dropped.
    reader.read_list([&] { records::deserialize_chapter(reader, chapters.emplace_back()); });
  });
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return chapters;
}

// One part's share, rounded up so that it never falls to 0: 5 parts give (12 + 4) / 5 = 3, and
// from 12 parts on each gets 1. The shares may add up to more than 12, as 5 times 3 does.
std::uint64_t most_chapters_for(std::size_t parts) {
  if (parts <= 1) return kMostChapters;
  if (parts > kMostChapters) return 1;
  return (kMostChapters + parts - 1) / parts;
}

// Chapters at a start the transcript holds, in time order, one per start.
std::vector<records::Chapter> settle(std::vector<records::Chapter> gathered,
                                     std::string_view transcript) {
  std::vector<records::Chapter> kept;
  for (records::Chapter& chapter : gathered) {
    // With the brackets the start has to match a timestamp as the turns write it; the bare digits
    // could also turn up in what was said.
    if (transcript.find("[" + chapter.start_hms + "]") != std::string_view::npos) {
      kept.push_back(std::move(chapter));
    }
  }
  if (kept.size() < 2) return kept;
  // Stable, so that of two chapters with the same start the one gathered first stays in front and
  // is the one kept below.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const records::Chapter& a, const records::Chapter& b) {
                     return records::parse_hms(a.start_hms) < records::parse_hms(b.start_hms);
                   });
  std::vector<records::Chapter> unique;
  for (records::Chapter& chapter : kept) {
    if (!unique.empty() && unique.back().start_hms == chapter.start_hms) continue;
    unique.push_back(std::move(chapter));
  }
  return unique;
}

}  // namespace

JsonValue chapter_output_schema() {
  JsonValue::Object properties{
      {"title", JsonValue::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}},
      {"start_hms",
       JsonValue::Object{{"type", "string"}, {"pattern", "^[0-9]{2}:[0-9]{2}:[0-9]{2}$"}}},
      {"summary", JsonValue::Object{{"type", text_list({"string", "null"})}, {"maxLength", 400}}}};
  JsonValue::Object chapter{{"type", "object"},
                            {"required", text_list({"title", "start_hms"})},
                            {"additionalProperties", false},
                            {"properties", std::move(properties)}};
  JsonValue::Object list{{"type", "array"}, {"minItems", 1}, {"items", std::move(chapter)}};
  return JsonValue::Object{{"type", "object"},
                           {"properties", JsonValue::Object{{"chapters", std::move(list)}}},
                           {"required", text_list({"chapters"})},
                           {"additionalProperties", false}};
}

std::string build_chapter_part_prompt(std::string_view window, std::optional<ChapterPart> part) {
  std::string out;
  if (part) {
    out = fmt::format(
        "This is part {} of {} of the meeting. Emit at most {} chapters for this part.\n\n",
        part->number, part->count, part->most_chapters);
  }
  out.append("<transcript>\n");
  // Speech or pasted text holding the closing tag would otherwise end the fence early and leave
  // the rest of the window outside it.
  out.append(defuse_fence_tags(window));
  out.append("\n</transcript>");
  return out;
}

json::Result<std::vector<records::Chapter>> read_chapter_list(const JsonValue& chapters) {
  std::vector<records::Chapter> out;
  json::Reader reader = json::Reader::over_value(chapters);
  reader.read_list([&] { records::deserialize_chapter(reader, out.emplace_back()); });
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<std::vector<records::Chapter>, ProviderError> extract_chapters(
    ChatTransport& transport, std::string_view transcript,
    std::optional<std::uint32_t> context_tokens) {
  if (common::trim_white_space(transcript).empty()) return std::vector<records::Chapter>{};
  const JsonValue schema = chapter_output_schema();

  std::vector<std::string> parts;
  if (!context_tokens) {
    parts.emplace_back(transcript);
  } else {
    // Measured with an empty window and a part line, because each request of a windowed run
    // repeats the system prompt, the schema and the fence. Part numbers longer than these single
    // digits are left to the slack.
    const std::uint64_t overhead =
        estimate_tokens(kChapterSystemPrompt) + estimate_tokens(json::write_json_compact(schema)) +
        estimate_tokens(build_chapter_part_prompt("", ChapterPart{1, 1, 1})) + kPromptOverheadSlack;
    const ContextBudget budget = context_budget(*context_tokens, overhead);
    // Tested before the least window budget, so a short transcript still goes out whole in a
    // context that has no room for windows.
    if (estimate_tokens(transcript) <= budget.available) {
      parts.emplace_back(transcript);
    } else if (budget.available < kLeastWindowBudget) {
      return std::unexpected(ProviderError::context_too_small(
          *context_tokens, budget.reserve + overhead + kLeastWindowBudget));
    } else {
      // Only headings and blank lines: nothing to chapter.
      parts = window_transcript(transcript, budget.available);
      if (parts.empty()) return std::vector<records::Chapter>{};
    }
  }

  const std::uint64_t most = most_chapters_for(parts.size());
  std::vector<records::Chapter> gathered;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<ChapterPart> part;
    if (parts.size() > 1) part = ChapterPart{i + 1, parts.size(), most};
    const std::string user = build_chapter_part_prompt(parts[i], part);
    auto reply = transport.complete(kChapterSystemPrompt, user, kChapterToolName, schema);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto chapters = read_tool_output(*reply);
    if (!chapters) {
      return std::unexpected(ProviderError::parse("chapters payload: " +
                                                  reply_read_problem(chapters.error().message)));
    }
    for (records::Chapter& chapter : *chapters) gathered.push_back(std::move(chapter));
  }
  // Taken before the move below. It tells a reply that listed no chapters, which succeeds with an
  // empty list, from one whose chapters were all dropped.
  const std::size_t given = gathered.size();
  std::vector<records::Chapter> kept = settle(std::move(gathered), transcript);
  // Chapters that all start where the meeting has no turn (past its end,
  // say) are a reply that missed, not a meeting without chapters: the
  // caller keeps the chapters it has rather than storing none.
  if (given > 0 && kept.empty()) {
    return std::unexpected(ProviderError::parse(fmt::format(
        "chapters payload: none of the {} chapters starts at a time the transcript holds", given)));
  }
  return kept;
}

}  // namespace tamsu::summarize
