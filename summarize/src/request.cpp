/*
 * Converts the summary shape to its text and back; matching is exact, and unknown text gives
 * nullopt instead of a default.
 */
#include "tamsu/summarize/request.hpp"

namespace tamsu::summarize {

std::string_view summary_shape_text(SummaryShape shape) {
  return shape == SummaryShape::Sectioned ? "sectioned" : "classic";
}

std::optional<SummaryShape> parse_summary_shape(std::string_view text) {
  if (text == "classic") return SummaryShape::Classic;
  if (text == "sectioned") return SummaryShape::Sectioned;
  return std::nullopt;
}

}  // namespace tamsu::summarize
