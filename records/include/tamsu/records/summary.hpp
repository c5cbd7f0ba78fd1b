// `summary.json`: the structured summary of one meeting with its Markdown.
// The current layout carries `v` 2 and its body flat at the top level; the
// first layout (`schema_version` 1, body under `structured`) is still read
// and upgraded. The body's texts are read leniently, since they come from a
// language model's reply or an older build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

inline constexpr std::uint32_t kSummaryVersion = 2;
// Longest body text kept, in characters.
inline constexpr std::size_t kSummaryTextLimit = 2000;

struct ProducedBy {
  std::string device;
  std::string provider;
  std::string model;
  bool operator==(const ProducedBy&) const = default;
};

struct ActionItem {
  std::string task;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  bool operator==(const ActionItem&) const = default;
};

struct SummaryChapter {
  std::string title;
  // Milliseconds from the start of the meeting.
  std::optional<std::uint64_t> start_ms;
  std::optional<std::string> summary;
  bool operator==(const SummaryChapter&) const = default;
};

struct SkippedWindow {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SkippedWindow&) const = default;
};

struct SummaryStructured {
  std::string tldr;
  std::vector<ActionItem> action_items;
  std::vector<std::string> decisions;
  std::vector<std::string> open_questions;
  std::vector<std::string> key_topics;
  bool operator==(const SummaryStructured&) const = default;
};

struct SessionSummary {
  std::uint32_t v = kSummaryVersion;
  std::string session_id;
  std::int64_t generated_at_unix_seconds = 0;
  ProducedBy produced_by;
  // Written flat at the top level.
  SummaryStructured structured;
  std::vector<SummaryChapter> chapters;
  std::string markdown;
  bool user_edited = false;
  std::vector<SkippedWindow> skipped;
  std::uint32_t turn_count = 0;
  std::optional<std::string> source_inputs_hash;
  std::optional<std::string> language;
  bool operator==(const SessionSummary&) const = default;
};

// The file text (pretty).
std::string summary_to_json(const SessionSummary& summary);
// The interface text (compact), same members.
std::string serialize_session_summary(const SessionSummary& summary);
void write_session_summary(json::Writer& w, const SessionSummary& summary);

// Decodes either layout; the legacy one comes back upgraded to `v` 2.
[[nodiscard]] json::Result<SessionSummary> parse_session_summary(std::string_view bytes);
// True only for an object whose `v` is the integer 2: false means a loader
// should write the upgraded record back.
bool summary_is_current_layout(std::string_view bytes);

// Whole seconds of "H:M:S"; any other number of parts gives 0, and a part
// that is not an unsigned decimal counts 0.
std::uint32_t parse_hms(std::string_view text);
// Markup tags dropped, the common entities decoded, trimmed, and cut to
// `kSummaryTextLimit` characters.
std::string sanitize_summary_text(std::string_view text);
// A cleaned text from a string, a scalar's text, or an object's `text`,
// `item` or `value` member; none for anything else.
std::optional<std::string> read_lenient_text(const json::JsonValue& value);
// An action item from one element of `action_items`; none when it has no
// non-empty task.
std::optional<ActionItem> read_action_item(const json::JsonValue& value);

}  // namespace tamsu::records
