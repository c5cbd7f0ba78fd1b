// `summary.json`: the structured summary of one meeting with its Markdown.
// The current layout carries `v` 2 and its body flat at the top level; the
// first layout (`schema_version` 1, body under `structured`) is still read
// and upgraded. The body is read leniently in its shapes, since it may come
// from an older build or another device; its texts come back as they were
// stored, only trimmed and cut to `kSummaryTextLimit`. They were cleaned once,
// when the model's reply was read, and are the meeting's words now: cleaning
// them again on a read would turn "Use &lt;div&gt;" into "Use <div>" on one
// read and into "Use " on the next, and every rewrite would keep the loss.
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
// that is not an unsigned decimal counts 0. A sum beyond 32 bits saturates:
// a wrapped value would put an absurd start near the meeting's beginning.
std::uint32_t parse_hms(std::string_view text);

// The lenient reading of a model's summary reply: the field readers never
// fail, they take whatever shape a model strayed into and give an empty
// value where nothing usable is found. `parse_session_summary` reads a stored
// body by the same rules, with its texts only trimmed and cut.
//
// Every text of a reply: tag-shaped runs ("<", an optional "/", an ASCII letter, up to
// the next ">") dropped, other "<" and ">" kept as text, the common entities
// decoded, trimmed, and cut to `kSummaryTextLimit` characters.
std::string clean_model_text(std::string_view text);
// The entries of one text that stands for a list: "<item ...>" elements,
// else its lines without leading bullet marks, else the text itself.
std::vector<std::string> split_items(std::string_view text);
// One list entry: a cleaned string, a scalar's JSON text, or an object read
// through its `text`, `item` or `value` member (else its own JSON text);
// none for null, an array and what cleans to nothing.
std::optional<std::string> item_text(const json::JsonValue& value);
// A text field: a string cleaned, null empty, anything else its JSON text
// cleaned.
std::string read_text_field(const json::JsonValue& value);
// A list of texts: an array entry by entry, a string (or a scalar's or an
// object's JSON text) through `split_items`.
std::vector<std::string> read_text_list(const json::JsonValue& value);
// `action_items`: an array entry by entry, a string through `split_items`
// (tasks alone); empty for anything else.
std::vector<ActionItem> read_action_items(const json::JsonValue& value);
// One element of `action_items`; none when it has no usable task.
std::optional<ActionItem> action_item_from_value(const json::JsonValue& value);
// The five body members of an object; only `tldr` is required.
[[nodiscard]] json::Result<SummaryStructured> read_summary_body(
    const json::JsonValue::Object& object);

}  // namespace tamsu::records
