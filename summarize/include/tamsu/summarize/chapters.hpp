// Asking a model where a meeting's topics change: chapters with a title, the
// timestamp they start at and an optional one-sentence summary. A long
// transcript goes in windows, each request told which part it sees and how
// many chapters it may give; chapters whose start does not literally occur
// in the transcript are dropped, the rest sorted by time without repeats.
//
//   auto chapters = summarize::extract_chapters(transport, markdown, 8192);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::summarize {

inline constexpr std::string_view kChapterToolName = "emit_chapters";

// Which part of a windowed transcript a request carries, and how many
// chapters it may give for it.
struct ChapterPart {
  std::uint64_t number = 1;
  std::uint64_t count = 1;
  std::uint64_t most_chapters = 12;
};

json::JsonValue chapter_output_schema();

// The part line (with a part), then the window, defused, inside
// "<transcript>" fences.
std::string build_chapter_part_prompt(std::string_view window, std::optional<ChapterPart> part);

// The reply's `chapters` list: objects with `title`, `start_hms` and an
// optional `summary`, or arrays of two or three of them in that order.
[[nodiscard]] json::Result<std::vector<records::Chapter>> read_chapter_list(
    const json::JsonValue& chapters);

// `context_tokens` as for a summary run: without it the transcript goes out
// whole in one request. A blank transcript makes no request. Replies that
// named chapters of which none starts at a time of the transcript are the
// unparsable kind; replies that named none give an empty list.
std::expected<std::vector<records::Chapter>, ProviderError> extract_chapters(
    ChatTransport& transport, std::string_view transcript,
    std::optional<std::uint32_t> context_tokens);

}  // namespace tamsu::summarize
