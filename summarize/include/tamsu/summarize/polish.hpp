// Asking a model to clean up speech-recognition segments (punctuation,
// casing, obvious mis-hearings, fillers, spoken secrets redacted), one text
// back per segment. Wherever the reply gives nothing usable for a segment,
// the segment keeps its own text; echoed position numbers and labels are
// taken off.
//
//   auto texts = summarize::polish_segments(transport, {{"Me", "um so yeah"}, {"Them", "ok"}});
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::summarize {

inline constexpr std::string_view kPolishToolName = "emit_polished";

struct PolishSegment {
  // Shown in parentheses: the speaker or the track ("Me", "Them").
  std::string label;
  std::string text;
};

// `{"cleaned": exactly count strings}`.
json::JsonValue polish_output_schema(std::size_t count);
// The segments numbered from 0 inside "<segments>" fences; texts defused,
// labels as they are.
std::string build_polish_prompt(const std::vector<PolishSegment>& segments);
// One entry of the reply for `segment`: trimmed, an echoed "[n]" and label
// with its separator taken off; the segment's own text when nothing is left.
std::string clean_polished_entry(std::string_view entry, const PolishSegment& segment);

// One text per segment, in order; at most one request (none for no
// segments). A reply without a `cleaned` array is the unparsable kind.
std::expected<std::vector<std::string>, ProviderError> polish_segments(
    ChatTransport& transport, const std::vector<PolishSegment>& segments);

}  // namespace tamsu::summarize
