// The input of one summary run: a meeting's transcript, notes, metadata and
// the directives that steer the summary. The prompt builder, the token budget
// and the inputs hash read it; nothing here is sent to a model unfenced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/prompts.hpp"

namespace tamsu::summarize {

// The two reply layouts a prompt can ask for: a stored prompt's `output`.
using SummaryShape = records::PromptOutput;

enum class AttendeeRole : std::uint8_t { Self, Other };

struct Attendee {
  std::string display_name;
  AttendeeRole role = AttendeeRole::Other;
  bool operator==(const Attendee&) const = default;
};

// A tag that steers the summary: its own prompt text and its vocabulary.
struct TagDirective {
  std::string name;
  // The tag's prompt text; may be empty.
  std::string directive;
  // The tag's vocabulary terms joined by ", "; may be empty.
  std::string terminology;
  bool operator==(const TagDirective&) const = default;
};

struct SummaryRequest {
  // Copied into the summary; never sent to the model.
  std::string session_id;
  std::vector<Attendee> attendees;
  std::string notes;
  // The transcript Markdown: turns start "[HH:MM:SS] ".
  std::string transcript;
  std::vector<TagDirective> tags;
  // The chosen prompt's directive; may be empty.
  std::string style_directive;
  // Absent and empty differ: an empty title still writes its line.
  std::optional<std::string> title;
  SummaryShape shape = SummaryShape::Classic;
  bool operator==(const SummaryRequest&) const = default;
};

}  // namespace tamsu::summarize
